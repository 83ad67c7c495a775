/*
 * Runs the browser panel with a real catalogue, list view and thumbnail loader, and checks its
 * column layout, the order and sources of thumbnail loading, retries, selection, empty state and
 * tooltips. Most tests store materials, hand their ids to the panel, show it and bring the
 * viewport to a known size, because the rows that are loaded follow from that size. Results of the
 * loader arrive through the event loop, so tests wait with wait_until() instead of sleeping. Where
 * a test needs no real fetch, it emits the loader's signals itself.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QHelpEvent>

#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/theme/styles.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/preview_server.h"
#include "tests/ui/browser/browser_fixture.h"

namespace fs = std::filesystem;
using qor::core::MaterialRecord;
using qor::ui::BrowserPanel;

namespace {

// Ids are the prefix and a number of three digits, "m000", "m001" and so on, so that their
// alphabetical order is also their row order and a test can name a card by its row.
class BrowserPanelTest : public qor::test::BrowserTest {
protected:
    std::vector<MaterialRecord> materials(int count, const std::string& prefix = "m")
    {
        std::vector<MaterialRecord> records;
        for (int i = 0; i < count; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "%s%03d", prefix.c_str(), i);
            records.push_back({{"id", id}, {"name", id}, {"display_name", id}});
        }
        return records;
    }
};

// Resizes the panel until its grid's viewport is w × h.
void size_viewport(BrowserPanel& panel, int w, int h)
{
    // One resize may not be enough: a scroll bar that appears or goes changes the difference
    // between panel and viewport. Each round corrects by what is still missing; a panel 800 wide
    // with a viewport of 780 becomes 1020 for a wanted 1000. Further rounds change nothing once
    // the size is right.
    for (int i = 0; i < 4; ++i) {
        const QSize vp = panel.list_view()->viewport()->size();
        panel.resize(panel.width() + w - vp.width(), panel.height() + h - vp.height());
        QApplication::processEvents();
    }
}

// Returns true as soon as the condition holds, and false once more than `ms` milliseconds have
// passed without it.
bool wait_until(const std::function<bool()>& done, int ms = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        // Runs the event loop while waiting; a plain sleep would keep signals from the loader's
        // thread from being delivered to the panel.
        QTest::qWait(5);
    }
    return true;
}

}  // namespace

TEST_F(BrowserPanelTest, JustifiesColumnsToTheViewportWidth)
{
    BrowserPanel panel(&db());
    panel.set_materials(store(materials(100)));
    panel.show();
    // A card at scale 1 needs 148 pixels, so 1000 pixels hold six columns, widened to 166 each.
    // Scale 2 needs 204, which gives four columns of 249. A viewport narrower than one card keeps
    // a single column at its natural 148. The height never stretches. Scales 0 and 7 lie outside
    // the range and give the grid of scale 1.
    const struct {
        int scale;
        int width;
        QSize grid;
    } cases[] = {
        {1, 1000, {166, 168}}, {2, 1000, {249, 224}}, {1, 100, {148, 168}},
        {0, 1000, {166, 168}}, {7, 1000, {166, 168}}, {3, 1000, {332, 296}},
    };
    for (const auto& c : cases) {
        size_viewport(panel, c.width, 700);
        // The expected grids hold for exactly this width, so a viewport that missed it would make
        // the comparison below meaningless.
        ASSERT_EQ(panel.list_view()->viewport()->width(), c.width);
        panel.set_icon_scale(c.scale);
        EXPECT_EQ(panel.list_view()->gridSize(), c.grid) << "scale " << c.scale << " width " << c.width;
    }
    // The cell adds 20 pixels to the picture's width and 40 to its height.
    EXPECT_EQ(BrowserPanel::cell_size(184), QSize(204, 224));
}

TEST_F(BrowserPanelTest, EveryJustifiedColumnIsShownUnderTheStylesheet)
{
    // The stylesheet pads the grid, and the view keeps room for its scroll bar: the columns
    // must still all fit, leaving no empty column at the right.
    qor::ui::apply_theme("dark");
    BrowserPanel panel(&db());
    panel.set_materials(store(materials(60)));
    panel.show();
    QListView* view = panel.list_view();
    for (int scale : {1, 2, 3}) {
        // Steps of 37 pixels leave a different remainder from one width to the next, so column
        // counts are tried both just before and just after they change.
        for (int width = 600; width <= 1300; width += 37) {
            panel.resize(width, 700);
            panel.set_icon_scale(scale);
            QApplication::processEvents();
            const int top = view->visualRect(view->model()->index(0, 0)).top();
            int shown = 0;
            // Counts the cards that share the top edge of the first one, which is the number of
            // columns really laid out, not the number computed.
            while (shown < 60 && view->visualRect(view->model()->index(shown, 0)).top() == top)
                ++shown;
            const int cell = view->gridSize().width();
            // The space left over must be too small for another column. With a viewport of 1000
            // and cells of 166, six columns leave 4 pixels; had the view wrapped after five, 170
            // would be left and the check would fail.
            EXPECT_LT(view->viewport()->width() - shown * cell, cell) << "scale " << scale << " width " << width;
        }
    }
}

TEST_F(BrowserPanelTest, VisibleRangeCoversALineAboveAndTwoBelow)
{
    BrowserPanel panel(&db());
    // Both ends are inclusive, so an empty model gives an end one below the start and a loop over
    // the range does nothing.
    EXPECT_EQ(panel.visible_range(), std::make_pair(0, -1));
    panel.set_materials(store(materials(100)));
    panel.show();
    size_viewport(panel, 1000, 700);
    ASSERT_EQ(panel.list_view()->gridSize(), QSize(166, 168));
    QScrollBar* bar = panel.list_view()->verticalScrollBar();
    bar->setValue(0);
    EXPECT_EQ(panel.visible_range(), std::make_pair(0, 47));
    bar->setValue(500);
    ASSERT_EQ(bar->value(), 500);
    EXPECT_EQ(panel.visible_range(), std::make_pair(6, 59));
}

TEST_F(BrowserPanelTest, LoadsTheVisibleCardsFromCachesBeforeTheNetwork)
{
    qor::test::PreviewServer server;
    // Each card takes another way: m000 is in the loader's memory, m001 and m002 must be fetched,
    // m003 has a file on disk, and the last one has an id that may not name a file.
    std::vector<MaterialRecord> records = materials(4);
    for (auto& record : records) {
        const std::string id = record["id"];
        record["preview_url"] = server.url(id);
        // m000 is served as well, so that a needless request for it would succeed and show up in
        // the hit count.
        server.serve(id, qor::test::png_bytes(32, 32));
    }
    records[3]["preview_url"] = nullptr;  // imported: its file alone
    fs::create_directories(thumbs());
    qor::test::write_file(thumb_file("m003"), qor::test::png_bytes(40, 20));
    records.push_back({{"id", "bad id"}, {"name", "x"}, {"preview_url", "http://127.0.0.1:9/x"}});

    BrowserPanel panel(&db(), nullptr, {10, 10});
    QPixmap held(16, 16);
    held.fill(Qt::blue);
    // Stored before the panel gets its materials, so that the first pass already finds it.
    panel.thumb_loader()->store_pixmap("m000", held);
    panel.set_materials(store(records));
    panel.show();
    size_viewport(panel, 1000, 700);

    // Four of the five cards can ever get a picture, as "bad id" is refused; waiting for five
    // would run into the time limit.
    ASSERT_TRUE(wait_until([&] { return panel.model()->thumbnail_count() == 4; }));
    EXPECT_EQ(server.hits("m000"), 0u);  // from the loader's memory
    EXPECT_EQ(server.hits("m001"), 1u);
    EXPECT_EQ(server.hits("m002"), 1u);
    EXPECT_EQ(server.total_hits(), 2u);
    EXPECT_TRUE(panel.model()->has_thumbnail("m003"));
    EXPECT_FALSE(panel.model()->has_thumbnail("bad id"));
    // The model now holds every safe card: a further pass asks for nothing and counts the rows.
    EXPECT_EQ(panel.load_visible_thumbnails(), 5);
}

// A bulk fetch brings more pictures than the memory stores hold, and those of the cards in view
// leave them first. When the grid paints those cards again (a dialog closed over it), they ask
// for their pictures again at once, without waiting for a scroll.
TEST_F(BrowserPanelTest, CardsInViewGetTheirPicturesBackAfterABulkFetchPushedThemOut)
{
    fs::create_directories(thumbs());
    std::vector<MaterialRecord> records = materials(12);
    for (const auto& record : records)
        qor::test::write_file(thumb_file(record["id"]), qor::test::png_bytes(32, 32));
    BrowserPanel panel(&db(), nullptr, {10, 10});
    panel.set_materials(store(records));
    panel.show();
    size_viewport(panel, 1000, 700);
    const auto all_shown = [&] {
        for (int row = 0; row < 12; ++row)
            if (!panel.model()->has_thumbnail(panel.model()->id_at(row)))
                return false;
        return true;
    };
    ASSERT_TRUE(wait_until(all_shown));
    QApplication::processEvents();

    const QImage large = qor::test::solid_image(2048, 2048, Qt::red);
    // One picture takes 2048 × 2048 × 4 bytes, that is 16 MiB. The division gives how many fit
    // under the limit, and one more exceeds it whatever the limit is.
    const int pushing = static_cast<int>(qor::ui::MaterialListModel::MAX_CACHE_BYTES / (2048 * 2048 * 4)) + 1;
    for (int i = 0; i < pushing; ++i)
        emit panel.thumb_loader()->thumbnail_ready(QStringLiteral("bulk%1").arg(i), large);
    // Both stores must have lost the card; if the loader still held it, the repaint would prove
    // nothing about loading from the file.
    ASSERT_FALSE(panel.model()->has_thumbnail("m000"));
    ASSERT_FALSE(panel.thumb_loader()->get_cached("m000"));

    // The repaint is the only trigger here: the grid is neither scrolled nor resized.
    panel.list_view()->viewport()->update();
    EXPECT_TRUE(wait_until(all_shown));
    const QImage shown = panel.list_view()->viewport()->grab().toImage();
    const QRect first = panel.list_view()->visualRect(panel.model()->index(0, 0));
    // The bulk pictures are pure red, so this colour shows that the card got its own picture back
    // and not one of those.
    EXPECT_EQ(shown.pixelColor(first.center()), QColor(200, 60, 30));
}

// A preview that failed is asked for again when its back-off ends, while the card is in view,
// with no scroll to set it off.
TEST_F(BrowserPanelTest, AFailedThumbnailIsAskedForAgainWhenItsBackOffEnds)
{
    qor::test::PreviewServer server;
    std::vector<MaterialRecord> records = materials(2);
    for (auto& record : records) {
        const std::string id = record["id"];
        record["preview_url"] = server.url(id);
    }
    server.serve("m000", qor::test::png_bytes(32, 32));
    // The first request for m001 is answered with 503 and the second with a picture, so success
    // depends on asking again.
    server.fake().sequence("GET", qor::test::PreviewServer::path("m001"),
                           {qor::test::FakeReply::status_only(503), qor::test::FakeReply{200, {}, qor::test::png_bytes(32, 32)}});
    // The back-off runs on a clock of the test's, read by the GUI thread and the loader's.
    std::atomic<std::int64_t> now_ms{0};
    qor::ui::ThumbnailLoader::Options options;
    // Far longer than the test runs. The back-off can end only when the test moves the clock,
    // which keeps a slow machine from retrying early.
    options.retry_after_ms = 30'000;
    // Captures the counter by reference; it is declared before the panel and so outlives the
    // loader that calls this.
    options.clock = [&now_ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); };
    BrowserPanel panel(&db(), nullptr, {10, 10}, options);
    panel.set_materials(store(records));
    panel.show();
    size_viewport(panel, 1000, 700);

    ASSERT_TRUE(wait_until([&] { return panel.model()->thumbnail_failed("m001"); }));
    EXPECT_EQ(server.hits("m001"), 1u);
    // Exactly the length of the back-off counts as its end.
    now_ms = 30'000;
    panel.thumb_loader()->check_retries();  // what the loader's timer does when the back-off ends
    EXPECT_TRUE(wait_until([&] { return panel.model()->has_thumbnail("m001"); }));
    EXPECT_EQ(server.hits("m001"), 2u);
    EXPECT_FALSE(panel.model()->thumbnail_failed("m001"));
    // The retry is for the failed card alone; the one already loaded is not fetched again.
    EXPECT_EQ(server.hits("m000"), 1u);
}

// The cards where the user stops load first: after a scroll with a pause halfway, the requests of
// the cards in view go before those of the cards scrolled past, top to bottom, while the picture
// being fetched as the scroll began finishes first.
TEST_F(BrowserPanelTest, TheCardsInViewAfterAScrollLoadBeforeThoseScrolledPast)
{
    qor::test::PreviewServer server;
    std::vector<MaterialRecord> records = materials(400);
    for (auto& record : records) {
        const std::string id = record["id"];
        record["preview_url"] = server.url(id);
        server.serve(id, qor::test::png_bytes(8, 8));
    }
    // The first card's picture is held until the scroll is over.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    // Holds no object, but its deleter still runs when the test is left, also by a failed ASSERT.
    // It is declared after the server and so runs before the server is destroyed, which keeps the
    // handler from going on waiting.
    const std::shared_ptr<void> released(nullptr, [release](void*) { *release = true; });
    server.fake().on("GET", qor::test::PreviewServer::path("m000"), [release](const qor::test::RecordedRequest&) {
        // The limit ends the wait even if nobody releases it.
        for (int i = 0; i < 20000 && !*release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return qor::test::FakeReply{200, {}, qor::test::png_bytes(8, 8)};
    });
    BrowserPanel panel(&db(), nullptr, {10, 10});
    panel.set_materials(store(records));
    panel.show();
    size_viewport(panel, 1000, 700);
    // The scroll must not begin before the first fetch is under way, otherwise m000 would be one
    // more card scrolled past and need not come first.
    ASSERT_TRUE(wait_until([&] { return server.hits("m000") == 1; }));

    QScrollBar* bar = panel.list_view()->verticalScrollBar();
    // The stop at 50 percent queues cards that are then left behind. Without it there would be no
    // older requests for the cards in view to overtake.
    for (const int percent : {50, 70}) {
        bar->setValue(bar->maximum() * percent / 100);
        panel.load_visible_thumbnails();  // what the pass after a scroll step does
    }
    const auto [start, end] = panel.visible_range();
    // Makes sure that the view is well away from the cards of the first pass, so that the two sets
    // cannot overlap.
    ASSERT_GT(start, 100);
    QStringList in_view;
    for (int row = start; row <= end; ++row)
        in_view.push_back(panel.model()->id_at(row));
    *release = true;
    // Waits for the held card and all those in view. Requests for cards scrolled past may follow,
    // and the comparison below leaves them out.
    ASSERT_TRUE(wait_until([&] { return server.total_hits() >= static_cast<std::size_t>(in_view.size()) + 1; }));

    QStringList order;
    // The server lists requests in the order they arrived, and the last part of the path is the
    // card's id.
    for (const auto& request : server.fake().requests())
        order.push_back(QString::fromStdString(request.path).section('/', -1));
    EXPECT_EQ(order.first(), "m000");
    EXPECT_EQ(order.mid(1, in_view.size()), in_view);
    EXPECT_TRUE(wait_until([&] { return panel.model()->has_thumbnail("m000"); }));
}

// A new card size or a new width lays the grid out anew. The selected card stays selected,
// highlighted and in view; with no card selected, the first card in view stays in the first line.
TEST_F(BrowserPanelTest, ACardSizeOrWidthChangeKeepsTheSelectedOrFirstCardInView)
{
    qor::ui::apply_theme("light");
    BrowserPanel panel(&db());
    panel.set_materials(store(materials(300)));
    panel.show();
    size_viewport(panel, 1000, 700);
    QListView* view = panel.list_view();
    const auto rect_of = [&](int row) { return view->visualRect(view->model()->index(row, 0)); };
    const auto in_view = [&](int row) { return view->viewport()->rect().contains(rect_of(row)); };
    // The brand mark before the name of a selected card, as painted.
    const auto highlighted = [&](int row) {
        const QRect cell = rect_of(row);
        const int s = panel.model()->icon_size();
        // The picture is centred in the widened cell and the name starts at its left edge: a 128
        // pixel picture in a cell of 166 starts 19 pixels in, and the pixel probed lies 3 further.
        // These offsets follow the delegate's layout and must change with it.
        const int left = cell.left() + (cell.width() - s) / 2;
        const QRect name_line(left, cell.top() + qor::ui::CARD_PAD + s + 6, s, qor::ui::CARD_TEXT_H - 10);
        const QPoint mark(left + 3, name_line.center().y() + 1);
        return view->viewport()->grab().toImage().pixelColor(mark) == qor::ui::color("brand");
    };
    // Walks down from row 0 to the first card that touches the viewport, even if only in part. At
    // least one card must be in view, or the loop would not end.
    const auto first_in_view = [&] {
        int row = 0;
        while (!rect_of(row).intersects(view->viewport()->rect()))
            ++row;
        return row;
    };
    const struct {
        const char* step;
        int scale;  // 0: the width changes
        // Read only when `scale` is 0.
        QSize viewport;
    } steps[] = {
        {"large", 3, {1000, 700}},   {"small", 1, {1000, 700}}, {"medium", 2, {1000, 700}},
        {"narrow", 0, {420, 500}},   {"large", 3, {420, 500}},  {"wide", 0, {1300, 700}},
        {"small", 1, {1300, 700}},
    };
    const auto apply = [&](const auto& step) {
        if (step.scale != 0)
            panel.set_icon_scale(step.scale);
        else
            size_viewport(panel, step.viewport.width(), step.viewport.height());
        QApplication::processEvents();
    };

    // The click below is sent to a point in the viewport, so the card has to be scrolled there
    // first.
    view->scrollTo(view->model()->index(100, 0), QAbstractItemView::PositionAtCenter);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect_of(100).center());
    ASSERT_EQ(panel.selected_ids(), QStringList{"m100"});
    ASSERT_TRUE(highlighted(100));
    // The steps are applied one after another without scrolling back, so an error in keeping the
    // place would add up.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        apply(step);
        EXPECT_TRUE(in_view(100)) << rect_of(100).top();
        EXPECT_EQ(panel.selected_ids(), QStringList{"m100"});
        EXPECT_TRUE(highlighted(100));
    }

    // From here on nothing is selected, and the panel has to hold on to the first card in view
    // instead.
    view->selectionModel()->clear();
    view->scrollTo(view->model()->index(120, 0), QAbstractItemView::PositionAtTop);
    int first = first_in_view();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        apply(step);
        // Compares lines, not cards: with another number of columns the old first card may stand
        // further along its line, behind a card that is now the first in view.
        EXPECT_EQ(rect_of(first_in_view()).top(), rect_of(first).top()) << first << " " << first_in_view();
        // The next step is measured from the card that is first now, as the panel knows no other
        // once the line has changed.
        first = first_in_view();
    }
}

TEST_F(BrowserPanelTest, RetriesTheFirstPassOnAGrowingDelay)
{
    BrowserPanel panel(&db(), nullptr, {1000, 5});
    panel.set_materials(store(materials(3)));
    // Comes after set_materials() and before the event loop runs, so that the first pass already
    // meets the empty grid.
    panel.list_view()->setGridSize(QSize(0, 0));  // no line of cards: every pass finds nothing
    // Connected after the panel's own handler: sees each pass's re-arming.
    std::vector<int> intervals{panel.initial_load_timer()->interval()};
    QObject::connect(panel.initial_load_timer(), &QTimer::timeout, [&] {
        if (panel.initial_load_timer()->isActive())
            intervals.push_back(panel.initial_load_timer()->interval());
    });
    ASSERT_TRUE(wait_until([&] { return panel.initial_load_retries() == 10; }));
    // Longer than the next delay would be, so an eleventh pass would show in the count.
    QTest::qWait(100);
    EXPECT_EQ(panel.initial_load_retries(), 10);
    EXPECT_FALSE(panel.initial_load_timer()->isActive());
    // The delay after a pass is 5 milliseconds times the number of passes so far: 5 after the
    // first, 45 after the ninth. The tenth does not arm the timer again, which makes ten entries
    // with the starting one.
    EXPECT_EQ(intervals, (std::vector<int>{5, 5, 10, 15, 20, 25, 30, 35, 40, 45}));

    // An empty model stops at once.
    panel.set_materials(std::vector<std::string>{});
    // New materials start the count afresh, so it goes from 10 back to 1.
    ASSERT_TRUE(wait_until([&] { return panel.initial_load_retries() == 1; }));
    QTest::qWait(30);
    EXPECT_EQ(panel.initial_load_retries(), 1);
}

TEST_F(BrowserPanelTest, ReportsSelectionsOfNewlySelectedCards)
{
    BrowserPanel panel(&db());
    panel.set_materials(store(materials(6)));
    panel.show();
    size_viewport(panel, 1000, 700);
    QSignalSpy selected(&panel, &BrowserPanel::material_selected);
    QSignalSpy doubled(&panel, &BrowserPanel::material_double_clicked);
    QListView* view = panel.list_view();
    auto click = [&](int row, Qt::KeyboardModifiers modifiers) {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, view->visualRect(view->model()->index(row, 0)).center());
    };
    auto last_id = [&] { return selected.back().at(0).value<MaterialRecord>()["id"].get<std::string>(); };

    click(1, Qt::NoModifier);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(last_id(), "m001");
    click(3, Qt::ControlModifier);
    ASSERT_EQ(selected.count(), 2);
    EXPECT_EQ(last_id(), "m003");
    // The signal follows cards that become selected, and a selection that merely shrinks has none.
    click(3, Qt::ControlModifier);  // deselects: nothing to report
    EXPECT_EQ(selected.count(), 2);
    click(1, Qt::NoModifier);       // already selected: nothing new
    EXPECT_EQ(selected.count(), 2);
    click(4, Qt::ShiftModifier);    // extends from 1: 2, 3 and 4 are new
    ASSERT_EQ(selected.count(), 3);
    // One signal reports the whole extension. Which of the new cards it names is left open, so the
    // test accepts any of them.
    EXPECT_TRUE(last_id() == "m002" || last_id() == "m003" || last_id() == "m004") << last_id();

    const QPoint fifth = view->visualRect(view->model()->index(5, 0)).center();
    // The view takes a double click only on the card that was pressed last, so an ordinary click
    // on the same card has to come first.
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, fifth);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, fifth);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, fifth);
    ASSERT_EQ(doubled.count(), 1);
    EXPECT_EQ(doubled.at(0).at(0).value<MaterialRecord>()["id"], "m005");
    EXPECT_EQ((*panel.current_material())["id"], "m005");
}

// A new query result keeps the cards selected before wherever it still holds them, without
// announcing them again; a selection whose cards are all gone is dropped.
TEST_F(BrowserPanelTest, SelectionSurvivesANewResultThatStillHoldsIt)
{
    BrowserPanel panel(&db());
    const std::vector<std::string> ids = store(materials(6));
    panel.set_materials(ids);
    panel.show();
    size_viewport(panel, 1000, 700);
    QListView* view = panel.list_view();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(4, 0)).center());
    // The cards are clicked in the order 4, 2, but selected_ids() lists them by row.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      view->visualRect(view->model()->index(2, 0)).center());
    ASSERT_EQ(panel.selected_ids(), (QStringList{"m002", "m004"}));
    QSignalSpy selected(&panel, &BrowserPanel::material_selected);

    // The cases build on each other: each starts from the selection the one before left. In the
    // first one m004 now stands in a row above m002, yet the kept ids stay in their earlier order.
    const struct {
        std::vector<std::string> result;
        QStringList kept;
    } cases[] = {
        {{"m004", "m002", "m005"}, {"m002", "m004"}},  // both still there, in other rows
        {{"m000", "m002"}, {"m002"}},                  // one gone: the other stays
        {{"m001"}, {}},                                // none left: nothing selected
    };
    for (const auto& c : cases) {
        panel.set_materials(c.result);
        EXPECT_EQ(panel.selected_ids(), c.kept);
        if (!c.kept.isEmpty()) {
            // The current card is restored along with the selection, and is the first of the kept
            // ones.
            EXPECT_EQ((*panel.current_material())["id"], c.kept.front().toStdString());
        }
    }
    EXPECT_EQ(selected.count(), 0);
}

TEST_F(BrowserPanelTest, FocusGridMakesTheFirstCardCurrentOnlyWhenNoneIs)
{
    BrowserPanel panel(&db());
    panel.show();
    panel.focus_grid();
    // With no cards there is nothing to make current, and the call must leave the index invalid.
    EXPECT_FALSE(panel.list_view()->currentIndex().isValid());
    EXPECT_FALSE(panel.current_material());

    panel.set_materials(store(materials(3)));
    QSignalSpy selected(&panel, &BrowserPanel::material_selected);
    panel.focus_grid();
    EXPECT_EQ(panel.list_view()->currentIndex().row(), 0);
    // Making the card current also selects it, so it is announced as a click would announce it.
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ((*panel.current_material())["id"], "m000");

    panel.list_view()->setCurrentIndex(panel.model()->index(2, 0));
    panel.focus_grid();
    // A card that is already current is not replaced by the first one.
    EXPECT_EQ(panel.list_view()->currentIndex().row(), 2);
}

TEST_F(BrowserPanelTest, EmptyStateWithAndWithoutItsAction)
{
    BrowserPanel panel(&db());
    panel.show();
    int calls = 0;
    panel.show_empty_state("No <b>materials</b> match", "Clear filters", [&] { ++calls; });
    EXPECT_TRUE(panel.list_view()->isHidden());
    EXPECT_FALSE(panel.empty_box()->isHidden());
    // Plain text keeps the angle brackets in the message visible, where rich text would take them
    // as markup.
    EXPECT_EQ(panel.empty_label()->textFormat(), Qt::PlainText);
    ASSERT_FALSE(panel.empty_action_button()->isHidden());
    EXPECT_EQ(panel.empty_action_button()->text(), "Clear filters");
    QTest::mouseClick(panel.empty_action_button(), Qt::LeftButton);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(panel.visible_count(), 0);

    panel.show_empty_state("Nothing", "Clear filters");
    // A label without a callback gives no button, and below a callback without a label gives none
    // either: both are needed.
    EXPECT_TRUE(panel.empty_action_button()->isHidden());
    // click() works on a hidden button too, so this shows that the callback itself was dropped and
    // not just the button hidden.
    panel.empty_action_button()->click();  // the old callback is gone
    EXPECT_EQ(calls, 1);
    panel.show_empty_state("Nothing", "", [&] { ++calls; });
    EXPECT_TRUE(panel.empty_action_button()->isHidden());

    panel.set_materials(std::vector<std::string>{});  // an empty list leaves the state to the caller
    EXPECT_TRUE(panel.list_view()->isHidden());
    panel.set_materials(store(materials(2)));
    EXPECT_FALSE(panel.list_view()->isHidden());
    EXPECT_TRUE(panel.empty_box()->isHidden());
    EXPECT_EQ(panel.visible_count(), 2);
    EXPECT_EQ(panel.status_label()->text(), "2 materials");
    // The count is kept in the label's text although the label itself is not shown.
    EXPECT_TRUE(panel.status_label()->isHidden());
    panel.set_materials(store(materials(1)));
    EXPECT_EQ(panel.status_label()->text(), "1 material");
}

TEST_F(BrowserPanelTest, TooltipsShowCatalogueTextAsPlainText)
{
    BrowserPanel panel(&db());
    panel.set_materials(store({{{"id", "a"}, {"name", "x"}, {"display_name", "<b>Bold</b> & co"}, {"category", "Wood"}}}));
    panel.show();
    size_viewport(panel, 600, 400);
    QListView* view = panel.list_view();
    const QModelIndex index = view->model()->index(0, 0);
    // The model gives the raw text with line breaks; escaping it is left to the view when the
    // tooltip is shown.
    EXPECT_EQ(index.data(Qt::ToolTipRole).toString().section('\n', 0, 0), "<b>Bold</b> & co");
    const QPoint at = view->visualRect(index).center();
    // Sent directly, since a real tooltip would need the pointer to rest on the card for a while.
    QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &help);
    // The markup characters are escaped and each line break becomes <br>. The enclosing <qt> makes
    // Qt read the whole as rich text, so the name appears exactly as it stands in the catalogue.
    EXPECT_TRUE(QToolTip::text().startsWith("<qt>&lt;b&gt;Bold&lt;/b&gt; &amp; co<br>Wood<br>")) << QToolTip::text().toStdString();
    QToolTip::hideText();
}

TEST_F(BrowserPanelTest, ThumbnailsReachTheModelAndTheLoaderCache)
{
    BrowserPanel panel(&db());
    panel.set_materials(store(materials(1)));
    // The material has no preview address, so the marks checked here come from the emitted signals
    // and not from a fetch.
    emit panel.thumb_loader()->thumbnail_failed("m000");
    EXPECT_TRUE(panel.model()->thumbnail_failed("m000"));
    emit panel.thumb_loader()->thumbnail_ready("m000", qor::test::solid_image(20, 20, Qt::red));
    EXPECT_TRUE(panel.model()->has_thumbnail("m000"));
    // A picture that arrives clears the earlier failure, so the card does not count as failed and
    // loaded at once.
    EXPECT_FALSE(panel.model()->thumbnail_failed("m000"));
    EXPECT_TRUE(panel.thumb_loader()->get_cached("m000"));
    // Stops both timers, so that no further pass starts once the panel is being put away.
    panel.cleanup();
    EXPECT_FALSE(panel.batch_timer()->isActive());
    EXPECT_FALSE(panel.initial_load_timer()->isActive());
}
