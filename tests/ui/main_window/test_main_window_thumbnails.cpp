// Fetching every missing thumbnail and clearing the thumbnail cache from the main window.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QTest>

#include "qor/core/settings/user_config.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/browser/thumbnail_loader.h"
#include "qor/ui/widgets/thread_keeper.h"
#include "tests/support/bridge_client.h"
#include "tests/support/http_fake.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/modal_driver.h"
#include "tests/support/queued_spy.h"
#include "tests/ui/main_window/window_fixture.h"

namespace {

namespace fs = std::filesystem;
using qor::core::Json;
using qor::test::FakeReply;
using qor::ui::ThumbnailLoader;

class ThumbnailsTest : public qor::test::WindowTest {
protected:
    // A material whose preview lives on the fake at /t/<id>.jpg.
    void add(const std::string& id, bool with_preview = true)
    {
        Json record{{"id", id}, {"source", "ambientcg"}, {"name", "Thumb " + id}};
        if (with_preview)
            record["preview_url"] = fake.url("/t/" + id + ".jpg");
        db->upsert_materials_batch({record});
    }

    void serve(const std::string& id) { fake.on("GET", "/t/" + id + ".jpg", FakeReply{200, {}, jpeg, "image/jpeg"}); }

    // Serves the material's preview once the returned flag is set (or the test has ended).
    std::shared_ptr<std::atomic<bool>> hold(const std::string& id)
    {
        auto release = std::make_shared<std::atomic<bool>>(false);
        m_releases.push_back(release);
        fake.on("GET", "/t/" + id + ".jpg", [release, body = jpeg](const qor::test::RecordedRequest&) {
            for (int i = 0; i < 20000 && !*release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return FakeReply{200, {}, body, "image/jpeg"};
        });
        return release;
    }

    void TearDown() override
    {
        for (const auto& release : m_releases)
            *release = true;
        WindowTest::TearDown();
    }

    static fs::path thumbs() { return qor::ui::get_thumb_cache_dir(); }

    // Fetch All Missing, up to the status line that says what it queued: its catalogue walk
    // runs on a thread of its own.
    static void fetch_all(qor::ui::MainWindow& w)
    {
        settle(w);
        w.fetch_all_thumbnails();
        wait_for_walk(w);
    }

    // The start's catalogue syncs end, so that their status line comes before the fetch's.
    static void settle(qor::ui::MainWindow& w)
    {
        const auto running = [](QThread* thread) { return thread != nullptr && thread->isRunning(); };
        ASSERT_TRUE(QTest::qWaitFor([&] { return !running(w.sync_thread()) && !running(w.tw_sync_thread()); }, 10000));
        QCoreApplication::processEvents();
    }

    static void wait_for_walk(qor::ui::MainWindow& w)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.missing_thumbnails_walk_running(); }, 10000));
    }

    // Every worker thread has ended and what it handed to the GUI thread has arrived: a walk's
    // result, had it not been dropped, would have queued its fetches by now.
    static void wait_for_threads()
    {
        ASSERT_TRUE(QTest::qWaitFor([] { return qor::ui::ThreadKeeper::instance().running_count() == 0; }, 10000));
        QCoreApplication::processEvents();
    }

    std::set<std::string> fetched_paths() const
    {
        std::set<std::string> paths;
        for (const auto& request : fake.requests())
            paths.insert(request.path);
        return paths;
    }

    static void put_on_disk(const std::string& name)
    {
        fs::create_directories(thumbs());
        qor::test::write_file(thumbs() / name, qor::test::jpeg_bytes(4, 4));
    }

    qor::test::HttpFake fake;
    const std::string jpeg = qor::test::jpeg_bytes(16, 16);

private:
    std::vector<std::shared_ptr<std::atomic<bool>>> m_releases;
};

// Counts the times a widget is hidden, whether or not its window is on screen, and runs a
// check at each.
class HideCounter : public QObject {
public:
    explicit HideCounter(QWidget* widget, std::function<void()> at_hide = {}) : m_at_hide(std::move(at_hide))
    {
        widget->installEventFilter(this);
    }
    int hides = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::HideToParent) {
            ++hides;
            if (m_at_hide)
                m_at_hide();
        }
        return false;
    }

private:
    std::function<void()> m_at_hide;
};

TEST_F(ThumbnailsTest, FetchShowsProgressAndCountsWhatFailed)
{
    for (const char* id : {"A", "B", "C", "D"})
        add(id);
    add("Local", false);  // no preview address: not an item
    serve("A");
    serve("B");  // C answers 404
    put_on_disk("D.jpg");
    auto& w = open(5);

    fetch_all(w);
    EXPECT_EQ(w.status_label()->text(), "Fetching 3 thumbnails (1 already cached)...");
    EXPECT_FALSE(w.progress_bar()->isHidden());
    EXPECT_EQ(w.progress_bar()->maximum(), 3);
    EXPECT_EQ(w.progress_bar()->value(), 0);

    ASSERT_TRUE(QTest::qWaitFor([&] { return w.progress_bar()->isHidden(); }, 10000));
    EXPECT_EQ(w.status_label()->text(), "Thumbnails cached: 2 downloaded, 1 failed");
    EXPECT_TRUE(fs::exists(thumbs() / "A.jpg"));
    EXPECT_TRUE(fs::exists(thumbs() / "B.jpg"));
    EXPECT_FALSE(fs::exists(thumbs() / "C.jpg"));

    // The one that failed is queued again by the next fetch.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.browser()->thumb_loader()->queued_count() == 0; }, 5000));
    fetch_all(w);
    EXPECT_EQ(w.status_label()->text(), "Fetching 1 thumbnails (3 already cached)...");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.progress_bar()->isHidden(); }, 10000));
    EXPECT_EQ(w.status_label()->text(), "Thumbnails cached: 0 downloaded, 1 failed");
}

TEST_F(ThumbnailsTest, NothingToFetchNamesEveryItem)
{
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::vector<std::string> on_disk;
        QString text;
    };
    const std::vector<Case> cases = {
        {"empty catalogue", {}, {}, "All 0 thumbnails already cached"},
        {"every file on disk", {"A", "B", "C"}, {"A.jpg", "B.jpg", "C.jpg"}, "All 3 thumbnails already cached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& id : c.ids)
            add(id);
        for (const auto& file : c.on_disk)
            put_on_disk(file);
        auto& w = open(static_cast<int>(c.ids.size()));
        fetch_all(w);
        EXPECT_EQ(w.status_label()->text(), c.text);
        EXPECT_TRUE(w.progress_bar()->isHidden());
        EXPECT_TRUE(fake.requests().empty());
        window.reset();
    }
}

// The walk off the GUI thread fetches what the walk on it did: materials with a safe id and a
// web preview address whose thumbnail is neither on disk nor in the memory cache.
TEST_F(ThumbnailsTest, FetchAllMissingFetchesEveryMaterialWithoutAThumbnail)
{
    const struct {
        const char* id;
        const char* preview;  // nullptr: the fake's address for the id
        bool on_disk;
        bool in_memory;
        bool fetched;
    } cases[] = {
        {"Missing1", nullptr, false, false, true},
        {"Missing2", nullptr, false, false, true},
        {"OnDisk", nullptr, true, false, false},
        {"InMemory", nullptr, false, true, false},
        {"NoAddress", "", false, false, false},
        {"NotWeb", "file:///tmp/x.jpg", false, false, false},
        {"Unsafe id", nullptr, false, false, false},
    };
    for (const auto& c : cases) {
        Json record{{"id", c.id}, {"source", "ambientcg"}, {"name", c.id}};
        const std::string address = c.preview ? c.preview : fake.url(std::string("/t/") + c.id + ".jpg");
        if (!address.empty())
            record["preview_url"] = address;
        db->upsert_materials_batch({record});
        serve(c.id);
        if (c.on_disk)
            put_on_disk(std::string(c.id) + ".jpg");
    }
    db->upsert_materials_batch({Json{{"id", "Mine"}, {"source", "local"}, {"name", "Mine"}}});
    auto& w = open(static_cast<int>(std::size(cases)) + 1);
    QPixmap pixmap(4, 4);
    pixmap.fill(Qt::red);
    w.browser()->thumb_loader()->store_pixmap("InMemory", pixmap);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.browser()->thumb_loader()->queued_count() == 0; }, 5000));
    fake.clear_requests();

    fetch_all(w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.progress_bar()->isHidden(); }, 10000));
    std::set<std::string> expected;
    for (const auto& c : cases)
        if (c.fetched)
            expected.insert(std::string("/t/") + c.id + ".jpg");
    EXPECT_EQ(fetched_paths(), expected);
    EXPECT_EQ(w.status_label()->text(), "Thumbnails cached: 2 downloaded");
}

// A second Fetch All Missing while the first still walks replaces it: one run is queued and
// every thumbnail fetched once. A window closed or destroyed while its walk runs fetches nothing.
TEST_F(ThumbnailsTest, AWalkReplacedOrOutlivedByItsWindowIsDropped)
{
    for (const char* id : {"A", "B", "C"}) {
        add(id);
        serve(id);
    }
    auto& w = open(3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.browser()->thumb_loader()->queued_count() == 0; }, 5000));
    fake.clear_requests();
    settle(w);
    w.fetch_all_thumbnails();
    EXPECT_EQ(w.status_label()->text(), "Looking for missing thumbnails…");
    EXPECT_FALSE(w.progress_bar()->isHidden());
    w.fetch_all_thumbnails();
    wait_for_walk(w);
    EXPECT_EQ(w.status_label()->text(), "Fetching 3 thumbnails (0 already cached)...");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.progress_bar()->isHidden(); }, 10000));
    EXPECT_EQ(fake.requests().size(), 3u);
    EXPECT_EQ(fetched_paths(), (std::set<std::string>{"/t/A.jpg", "/t/B.jpg", "/t/C.jpg"}));

    for (const auto& f : fs::directory_iterator(thumbs()))
        fs::remove(f.path());
    w.browser()->thumb_loader()->clear_memory_cache();
    fake.clear_requests();
    w.fetch_all_thumbnails();
    w.close();
    wait_for_threads();
    EXPECT_NE(w.status_label()->text().left(8), "Fetching");
    EXPECT_EQ(w.browser()->thumb_loader()->bulk_counters(), std::make_pair(0, 0));
    EXPECT_TRUE(fake.requests().empty());

    window.reset();
    auto& again = open(3);
    again.fetch_all_thumbnails();
    window.reset();
    wait_for_threads();
    EXPECT_TRUE(fake.requests().empty());
}

// A fetch brings more pictures than the memory caches hold. The cards in view keep theirs while
// it runs: repainted (a dialog opened and closed over the grid), they still show them.
TEST_F(ThumbnailsTest, CardsInViewKeepTheirPicturesWhileAFetchRuns)
{
    const std::string picture = qor::test::jpeg_bytes(256, 256, Qt::red);
    const int count = 100 + static_cast<int>(qor::ui::MaterialListModel::MAX_CACHE_BYTES / (256 * 256 * 4));
    std::vector<qor::core::MaterialRecord> records;
    for (int i = 0; i < count; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "M%04d", i);
        records.push_back(Json{{"id", id}, {"source", "ambientcg"}, {"name", id},
                               {"preview_url", fake.url(std::string("/t/") + id + ".jpg")}});
        if (i + 1 < count)
            fake.on("GET", std::string("/t/") + id + ".jpg", FakeReply{200, {}, picture, "image/jpeg"});
    }
    db->upsert_materials_batch(records);
    // The fetch's last picture waits until the test has looked (or left).
    const auto release = std::make_shared<std::atomic<bool>>(false);
    const std::unique_ptr<void, std::function<void(void*)>> released(release.get(), [release](void*) { *release = true; });
    const std::string last = records.back()["id"];
    fake.on("GET", "/t/" + last + ".jpg", [release, picture](const qor::test::RecordedRequest&) {
        for (int i = 0; i < 20000 && !*release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return FakeReply{200, {}, picture, "image/jpeg"};
    });
    auto& w = open(count);
    w.resize(1200, 800);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QListView* grid = w.browser()->list_view();
    auto* model = w.browser()->model();
    const auto rows_in_view = [&] {
        std::vector<int> rows;
        for (int row = 0; row < model->rowCount(); ++row)
            if (grid->visualRect(model->index(row, 0)).intersects(grid->viewport()->rect()))
                rows.push_back(row);
        return rows;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto rows = rows_in_view();
        return !rows.empty() && std::all_of(rows.begin(), rows.end(), [&](int row) {
            return model->has_thumbnail(model->id_at(row));
        });
    }, 10000));

    fetch_all(w);
    // The worker takes one item at a time: once it holds the last one, the others are done.
    ThumbnailLoader* loader = w.browser()->thumb_loader();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return !fake.requests("/t/" + last + ".jpg").empty() && loader->queued_count() == 0;
    }, 30000));
    QCoreApplication::processEvents();  // what the fetch sent so far has arrived

    const QImage shown = grid->viewport()->grab().toImage();
    for (const int row : rows_in_view()) {
        const QRect cell = grid->visualRect(model->index(row, 0));
        const QPoint centre(cell.center().x(), cell.top() + 10 + model->icon_size() / 2);
        if (!shown.rect().contains(centre))
            continue;
        const QColor pixel = shown.pixelColor(centre);
        EXPECT_TRUE(pixel.red() > 200 && pixel.green() < 60 && pixel.blue() < 60)
            << "row " << row << ": " << pixel.name().toStdString();
    }
    *release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.progress_bar()->isHidden(); }, 10000));
}

// A second Fetch All Missing while the first runs adds what it finds to it: the bar keeps one
// total that its count never passes and hides once, when every item is done, and the end says
// what the whole fetch did. A picture that failed in it is tried again as the same item.
TEST_F(ThumbnailsTest, ASecondFetchWhileOneRunsJoinsIt)
{
    for (const char* id : {"A", "B", "C", "D"})
        add(id);
    const auto release = hold("B");  // A answers 404
    serve("C");
    serve("D");
    auto& w = open(4);
    ThumbnailLoader* loader = w.browser()->thumb_loader();
    fetch_all(w);
    EXPECT_EQ(w.status_label()->text(), "Fetching 4 thumbnails (0 already cached)...");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.requests("/t/B.jpg").empty(); }, 10000));

    add("E");  // a material that came meanwhile
    serve("E");
    fetch_all(w);
    EXPECT_EQ(w.status_label()->text(), "Fetching 5 thumbnails (0 already cached)...");
    EXPECT_FALSE(w.progress_bar()->isHidden());
    EXPECT_EQ(w.progress_bar()->maximum(), 5);
    EXPECT_EQ(w.progress_bar()->value(), 0);

    int most = 0;
    QObject::connect(w.progress_bar(), &QProgressBar::valueChanged, [&](int value) { most = std::max(most, value); });
    std::size_t requests_at_hide = 0;
    HideCounter hidden(w.progress_bar(), [&] {
        requests_at_hide = fake.requests().size();
        EXPECT_EQ(loader->queued_count(), 0);
    });
    *release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.progress_bar()->isHidden(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return loader->queued_count() == 0 && !loader->busy(); }, 10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(hidden.hides, 1);
    EXPECT_EQ(requests_at_hide, 6u);  // A twice, B, C, D and E
    EXPECT_EQ(most, 5);
    EXPECT_EQ(w.status_label()->text(), "Thumbnails cached: 4 downloaded, 1 failed");
}

TEST_F(ThumbnailsTest, ProgressReportsMoveTheBarAndTheLastEndsIt)
{
    auto& w = open(0);
    w.progress_bar()->setMaximum(3);
    w.progress_bar()->show();

    struct Report {
        int completed, total, failed;
        bool shown_before;
        bool hidden;
        QString text;
        int value;
    };
    const std::vector<Report> reports = {
        {1, 3, 1, true, false, "Fetching", 1},
        {3, 3, 1, true, true, "Thumbnails cached: 2 downloaded, 1 failed", 3},
        {3, 3, 0, true, true, "Thumbnails cached: 3 downloaded", 3},
        // Once the bar is hidden, a late report (the fetch was stopped) tells nothing; nor does
        // one sent before a second fetch joined the first, with the old total.
        {4, 3, 1, false, true, "Fetching", 3},
        {2, 2, 0, true, false, "Fetching", 3},
    };
    for (const auto& r : reports) {
        SCOPED_TRACE(r.completed);
        w.status_label()->setText("Fetching");
        if (r.shown_before)
            w.progress_bar()->show();
        w.on_bulk_thumb_progress(r.completed, r.total, r.failed);
        EXPECT_EQ(w.progress_bar()->isHidden(), r.hidden);
        EXPECT_EQ(w.status_label()->text(), r.text);
        EXPECT_EQ(w.progress_bar()->value(), r.value);
    }
}

// While the library moves, the thumbnail in work is written before the move may begin, and one
// asked for meanwhile waits and lands in the library folder in force afterwards.
TEST_F(ThumbnailsTest, ThumbnailsWaitWhileTheLibraryMoves)
{
    add("A");
    std::atomic<bool> release{false};
    // The server's thread keeps its own copy of the picture: it may outlive the fixture's.
    fake.on("GET", "/t/A.jpg", [&release, body = jpeg](const qor::test::RecordedRequest&) {
        for (int i = 0; i < 10000 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return FakeReply{200, {}, body, "image/jpeg"};
    });
    serve("C");
    auto& w = open(1);
    ThumbnailLoader* loader = w.browser()->thumb_loader();
    loader->enqueue("A", QString::fromStdString(fake.url("/t/A.jpg")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.requests("/t/A.jpg").empty(); }, 5000));

    const fs::path old_lib = qor::core::get_user_config().get_library_dir();
    bool idle = false;
    w.hold_library_work([&] {
        idle = true;
        EXPECT_TRUE(fs::exists(old_lib / "thumbnails/A.jpg"));
    });
    loader->enqueue("C", QString::fromStdString(fake.url("/t/C.jpg")));
    release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle; }, 10000));
    EXPECT_TRUE(fake.requests("/t/C.jpg").empty());

    // The move, as the settings dialog makes it within one volume.
    const fs::path new_lib = home / "moved-library";
    fs::rename(old_lib, new_lib);
    qor::core::get_user_config().set_library_dir(new_lib.string());
    w.resume_library_work();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(new_lib / "thumbnails/C.jpg"); }, 10000));
    EXPECT_TRUE(fs::exists(new_lib / "thumbnails/A.jpg"));
    EXPECT_FALSE(fs::exists(old_lib));
}

TEST_F(ThumbnailsTest, ClearCacheAsksAndOnlyYesEmptiesEveryCache)
{
    add("A");
    serve("A");
    auto& w = open(1);
    ThumbnailLoader* loader = w.browser()->thumb_loader();
    auto* model = w.browser()->model();

    struct Case {
        const char* name;
        std::function<void(QWidget*)> answer;
        bool cleared;
    };
    const std::vector<Case> cases = {
        {"No", [](QWidget* box) { EXPECT_TRUE(qor::test::ModalDriver::click(box, "No")); }, false},
        {"Escape", [](QWidget* box) { qor::test::ModalDriver::press_escape(box); }, false},
        {"Yes", [](QWidget* box) { EXPECT_TRUE(qor::test::ModalDriver::click(box, "Yes")); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loader holds A as loaded: in its memory cache and in the ids its thread skips.
        put_on_disk("A.jpg");
        put_on_disk("B.jpg");
        put_on_disk("picked.png");  // not counted
        QPixmap pixmap(4, 4);
        pixmap.fill(Qt::red);
        loader->store_pixmap("A", pixmap);
        model->set_thumbnail("A", pixmap);
        w.status_label()->setText("before");

        qor::test::ModalDriver driver;
        driver.then([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle(), "Clear Thumbnail Cache");
            EXPECT_EQ(box->text(), "Delete 2 cached thumbnails?\n\nThumbnails will be re-downloaded as you browse.");
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            c.answer(box);
        });
        w.clear_thumbnail_cache();
        EXPECT_TRUE(driver.done());
        EXPECT_TRUE(driver.problems().empty());

        EXPECT_TRUE(fs::is_directory(thumbs()));
        EXPECT_EQ(fs::exists(thumbs() / "A.jpg"), !c.cleared);
        EXPECT_TRUE(fs::exists(thumbs() / "picked.png"));  // no thumbnail: not the cache's
        EXPECT_EQ(loader->get_cached("A").has_value(), !c.cleared);
        EXPECT_EQ(model->has_thumbnail("A"), !c.cleared);
        EXPECT_EQ(w.status_label()->text(), c.cleared ? "Thumbnail cache cleared" : "before");
    }

    // The loader's thread forgot A as well: a new request is fetched again, not skipped.
    qor::test::QueuedSpy ready(loader, &ThumbnailLoader::thumbnail_ready);
    fake.clear_requests();
    loader->enqueue("A", QString::fromStdString(fake.url("/t/A.jpg")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ready.isEmpty(); }, 10000));
    EXPECT_EQ(ready.first().at(0).toString(), "A");
    EXPECT_TRUE(fs::exists(thumbs() / "A.jpg"));
}

// Clearing the cache during a fetch stops the fetch first: its bar hides, and its end is not told
// when the picture it had in hand arrives.
TEST_F(ThumbnailsTest, ClearingTheCacheDuringAFetchEndsTheFetchFirst)
{
    for (const char* id : {"A", "B", "C"})
        add(id);
    const auto release = hold("A");
    serve("B");
    serve("C");
    auto& w = open(3);
    ThumbnailLoader* loader = w.browser()->thumb_loader();
    fetch_all(w);
    EXPECT_EQ(w.status_label()->text(), "Fetching 3 thumbnails (0 already cached)...");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.requests("/t/A.jpg").empty(); }, 10000));

    qor::test::ModalDriver driver;
    driver.then([](QWidget* dialog) { EXPECT_TRUE(qor::test::ModalDriver::click(dialog, "Yes")); });
    w.clear_thumbnail_cache();
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(w.progress_bar()->isHidden());
    EXPECT_EQ(w.status_label()->text(), "Thumbnail cache cleared");
    EXPECT_EQ(loader->bulk_counters(), std::make_pair(0, 0));

    *release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return loader->queued_count() == 0 && !loader->busy(); }, 10000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.progress_bar()->isHidden());
    EXPECT_EQ(w.status_label()->text(), "Thumbnail cache cleared");
}

// Clear Cache answered while a fetch goes on: what the fetch stored while the question was open
// goes too, and so does the picture it had in hand at Yes; only the cards in view fetch theirs
// again. The question's count stays as it was when asked.
TEST_F(ThumbnailsTest, ClearingTheCacheRemovesWhatCameWhileItAsked)
{
    // The grid's first rows have their thumbnails; the fetch's cards are further down, out of view.
    std::vector<std::string> first_rows;
    for (int i = 10; i < 40; ++i)
        first_rows.push_back("V" + std::to_string(i));
    for (const std::string& id : first_rows) {
        db->upsert_materials_batch({Json{{"id", id}, {"source", "ambientcg"}, {"name", "0 " + id},
                                         {"preview_url", fake.url("/t/" + id + ".jpg")}}});
        serve(id);
        put_on_disk(id + ".jpg");
    }
    for (const char* id : {"A", "B", "C", "D"})
        add(id);
    const auto release_a = hold("A");
    serve("B");
    serve("C");
    const auto release_d = hold("D");
    auto& w = open(34);
    ThumbnailLoader* loader = w.browser()->thumb_loader();
    const auto [first, last] = w.browser()->visible_range();
    ASSERT_EQ(first, 0);
    ASSERT_LT(last, 30);
    fetch_all(w);
    EXPECT_EQ(w.status_label()->text(), "Fetching 4 thumbnails (30 already cached)...");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.requests("/t/A.jpg").empty(); }, 10000));

    qor::test::ModalDriver driver(std::chrono::seconds(20));
    driver.then([&](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Delete 30 cached thumbnails?\n\nThumbnails will be re-downloaded as you browse.");
        *release_a = true;
        EXPECT_TRUE(QTest::qWaitFor([&] { return !fake.requests("/t/D.jpg").empty(); }, 10000));
        for (const char* id : {"A", "B", "C"})
            EXPECT_TRUE(fs::exists(thumbs() / (std::string(id) + ".jpg"))) << id;
        qor::test::ModalDriver::click(box, "Yes");
    });
    w.clear_thumbnail_cache();
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(w.status_label()->text(), "Thumbnail cache cleared");
    const auto files = [] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(thumbs()))
            names.insert(entry.path().filename().string());
        return names;
    };
    EXPECT_EQ(files(), std::set<std::string>{});

    // The cards in view ask for theirs again once the grid is rebuilt.
    *release_d = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !files().empty() && loader->queued_count() == 0 && !loader->busy(); }, 10000));
    QCoreApplication::processEvents();
    std::set<std::string> cards;
    for (int row = 0; row <= last; ++row)
        cards.insert(first_rows[static_cast<std::size_t>(row)] + ".jpg");
    EXPECT_EQ(files(), cards);
    EXPECT_EQ(w.status_label()->text(), "Thumbnail cache cleared");
}

// Only what can be fetched again is deleted as cache: the thumbnails of imported materials,
// pictures the user chose and materials without a preview address stay, and the question counts
// only what goes.
TEST_F(ThumbnailsTest, ClearCacheKeepsWhatCannotBeFetchedAgain)
{
    add("Fetched");
    add("Chosen");
    add("NoAddress", false);
    db->upsert_materials_batch({Json{{"id", "Mine"}, {"source", "local"}, {"name", "Mine"}}});
    db->set_local_thumb_path("Chosen", (thumbs() / "Chosen.jpg").string());
    for (const char* id : {"Fetched", "Chosen", "NoAddress", "Mine", "Orphan"})
        put_on_disk(std::string(id) + ".jpg");
    auto& w = open(4);

    qor::test::ModalDriver driver;
    driver.then([](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Delete 2 cached thumbnails?\n\nThumbnails will be re-downloaded as you browse.\n"
                               "3 thumbnails of your own materials and pictures you chose are kept.");
        qor::test::ModalDriver::click(box, "Yes");
    });
    w.clear_thumbnail_cache();
    EXPECT_TRUE(driver.done());
    for (const char* id : {"Chosen", "NoAddress", "Mine"})
        EXPECT_TRUE(fs::exists(thumbs() / (std::string(id) + ".jpg"))) << id;
    for (const char* id : {"Fetched", "Orphan"})
        EXPECT_FALSE(fs::exists(thumbs() / (std::string(id) + ".jpg"))) << id;
}

// A capture imported while the question is open (its dialog nests over the question) is the
// user's own by the time Yes is answered: its thumbnail stays, and the cached ones still go.
TEST_F(ThumbnailsTest, AMaterialCapturedWhileTheQuestionIsOpenKeepsItsThumbnail)
{
    add("Fetched");
    put_on_disk("Fetched.jpg");
    qor::test::write_image(home / "houdini/tex/CapWood_BaseColor.png", QSize(64, 64), QColor(150, 100, 50));
    auto& w = open(1);
    w.show();
    qor::test::BridgeTestClient client(w.bridge().port());
    ASSERT_TRUE(client.hello("houdini", "karma"));
    ASSERT_TRUE(client.read_json());

    std::string imported;
    const auto capture_imported = [&] {
        for (const auto& record : db->get_all_materials("local"))
            imported = record.value("id", std::string());
        return !imported.empty();
    };
    qor::test::ModalDriver driver(std::chrono::seconds(30));
    driver.then([&](QWidget* question) {
        auto* box = qobject_cast<QMessageBox*>(question);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Delete 1 cached thumbnails?\n\nThumbnails will be re-downloaded as you browse.");
        const Json payload = {
            {"name", "CapWood"},
            {"renderer", "karma"},
            {"textures", {{"diffuse", (home / "houdini/tex/CapWood_BaseColor.png").string()}}},
        };
        EXPECT_TRUE(client.send_command("capture_material", payload, "c1"));
        EXPECT_TRUE(client.read_json());  // acknowledged
        // The capture's dialog opens over the question, imports and closes.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return capture_imported() && QApplication::activeModalWidget() == box; }, 20000));
        EXPECT_TRUE(fs::exists(thumbs() / (imported + ".jpg")));
        qor::test::ModalDriver::click(box, "Yes");
    });
    driver.then([](QWidget* capture) {
        EXPECT_EQ(capture->windowTitle(), "Import from Houdini");
        EXPECT_TRUE(qor::test::ModalDriver::click(capture, "Import to Library"));
    });
    w.clear_thumbnail_cache();
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(driver.problems().empty());
    ASSERT_FALSE(imported.empty());
    EXPECT_EQ(w.status_label()->text(), "Thumbnail cache cleared");
    EXPECT_TRUE(fs::exists(thumbs() / (imported + ".jpg")));
    EXPECT_FALSE(fs::exists(thumbs() / "Fetched.jpg"));
}

}  // namespace
