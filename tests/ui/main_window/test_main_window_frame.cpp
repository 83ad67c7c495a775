/*
 * Checks the main window as a whole: start-up and sync, menus and layout, filters and empty
 * states, theme, stored geometry and closing. The fixture's script steers and counts the sync
 * runs, while updates and welcomes count what the window asks of the updater and the guide. open
 * takes the number of materials counted beforehand: with 0 the window syncs the catalogue at once,
 * with more it shows the stored cards. Sync results and typed searches arrive through the event
 * loop, so tests wait for them. Settings that should act at start-up are written before open.
 */
#include <chrono>

#include <gtest/gtest.h>
#include <QAction>
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QTcpServer>
#include <QTest>
#include <QTextBrowser>

#include "qor/core/settings/config.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/detail/detail_panel_base.h"
#include "qor/ui/dialogs/onboarding.h"
#include "qor/ui/widgets/swatch.h"
#include "qor/core/common/json_text.h"
#include "qor/ui/widgets/thread_keeper.h"
#include "tests/support/modal_driver.h"
#include "tests/ui/main_window/window_fixture.h"

namespace {

using namespace std::chrono_literals;
using qor::test::WindowTest;

// Turns a menu into a list of texts with "---" for separators, so that one comparison covers the
// wording, the order, the mnemonics and the grouping. A submenu appears by its title alone.
QStringList action_texts(QMenu* menu)
{
    QStringList out;
    for (QAction* a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    return out;
}

TEST_F(WindowTest, EmptyCatalogueSyncsAtOnceAndIgnoresTheOrphans)
{
    script->count = 0;
    // The orphan names a material that the empty catalogue does not have; the status must still go
    // from syncing to loaded as if it had not been passed.
    auto& w = open(0, {}, std::vector<qor::core::OrphanedDownload>{{"M1", "/gone", "2K"}});
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Qorvane \u2014 ") + QString::fromLatin1(qor::core::VERSION));
    EXPECT_EQ(w.status_label()->text(), QStringLiteral("Syncing catalog..."));
    EXPECT_TRUE(QTest::qWaitFor([&] { return script->runs == 2; }, 5000));  // ambientCG and the maker
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.status_label()->text() == "Catalog loaded: 0 materials"; }, 5000));
    EXPECT_EQ(updates->starts, 0);  // no update check before start_updates
    w.start_updates();
    EXPECT_EQ(updates->starts, 1);
}

TEST_F(WindowTest, CountedMaterialsShowAtOnceAndTheMakerSyncFollowsItsSetting)
{
    const struct {
        const char* block;
        // With 3 counted materials ambientCG is not synced, so this counts the maker's sync alone:
        // 1 when the setting is missing or on, 0 when it is off. The row without a block has to
        // come first, because the later rows store one that stays.
        int runs;
    } cases[] = {{nullptr, 1}, {R"({"enabled": true})", 1}, {R"({"enabled": false})", 0}};
    seed(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block ? c.block : "no block");
        script->runs = 0;
        if (c.block)
            qor::core::get_user_config().set_tarnwick_settings(qor::core::json_text::loads(c.block));
        auto& w = open(3);
        EXPECT_EQ(w.status_label()->text(), QStringLiteral("Catalog loaded: 3 materials"));
        EXPECT_EQ(w.browser()->model()->rowCount(), 3);
        EXPECT_EQ(w.provider_actions().at("tarnwick")->isChecked(), c.runs == 1);
        // Nothing signals that a sync did not start, so the test gives an unwanted one 100 ms to
        // show itself.
        QTest::qWait(100);
        EXPECT_EQ(script->runs.load(), c.runs);
        window.reset();
    }
}

// A window given its own catalogue, provider and cache must use those very objects, hence the
// comparison of addresses. A missing catalogue is refused with an exception.
TEST_F(WindowTest, HandedOverPartsAreUsedUnchanged)
{
    auto provider = std::make_shared<qor::providers::AmbientCGProvider>(*db, home / "manifest.json");
    auto cache = std::make_unique<qor::core::CacheManager>(*db, home / "library");
    // Kept for the comparison, as the unique_ptr is empty after the move below.
    auto* cache_ptr = cache.get();
    auto d = deps();
    // Throws, so that building a second catalogue would fail the test.
    d.make_database = [] () -> std::shared_ptr<qor::core::Database> { throw std::logic_error("made a catalogue"); };
    window = std::make_unique<qor::ui::MainWindow>(db, provider, std::move(cache), 0, std::nullopt, std::move(d));
    EXPECT_EQ(&window->db(), db.get());
    EXPECT_EQ(&window->provider(), provider.get());
    EXPECT_EQ(&window->cache_manager(), cache_ptr);
    EXPECT_THROW(qor::ui::MainWindow(nullptr, provider), std::invalid_argument);
}

TEST_F(WindowTest, StoredCardScaleReachesFilterBarAndGrid)
{
    const struct {
        // JSON source text, pasted into the settings as it stands, which is why the string case
        // carries its own quotes.
        const char* stored;
        int button;
        // The stored scale picks the button and the button the card size: 2 gives 184. Text that
        // is no number falls back to scale 1, and 99 is cut to the highest scale, 3, so 256.
        int size;
    } cases[] = {{"1", 1, 128}, {"2", 2, 184}, {"\"abc\"", 1, 128}, {"99", 3, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        write_settings(std::string(R"({"server_port": 0, "icon_scale": )") + c.stored + "}");
        auto& w = open(0);
        EXPECT_EQ(w.filter_bar()->size_group()->checkedId(), c.button);
        EXPECT_EQ(w.browser()->model()->icon_size(), c.size);
        window.reset();
    }
}

TEST_F(WindowTest, ATakenPortShowsTheBridgeErrorOnTheChip)
{
    // Holds its port until the test ends, so the window's server cannot take it. Listening without
    // naming a port lets the system choose a free one, which avoids a clash with other programs.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    qor::core::get_user_config().set_server_port(taken.serverPort());
    auto& w = open(0);
    EXPECT_EQ(w.connection_button()->text(), QStringLiteral("Bridge server error"));
    EXPECT_TRUE(w.connection_button()->toolTip().contains(QStringLiteral("Failed to start server on port")));
    EXPECT_EQ(w.connection_swatch()->token(), QStringLiteral("danger"));
    EXPECT_TRUE(w.connection_swatch()->filled());
}

TEST_F(WindowTest, LayoutAndMenusStandInTheHeader)
{
    auto& w = open(0);
    w.show();
    // The splitter has its real sizes once the window is shown and the layout events have run.
    QApplication::processEvents();
    const QList<int> sizes = w.splitter()->sizes();
    ASSERT_EQ(sizes.size(), 3);
    EXPECT_EQ(sizes[0], 228);
    EXPECT_EQ(sizes[2], 352);
    // The default width of 1440 less 228 and 352 leaves 860.
    EXPECT_NEAR(sizes[1], 860, 4);  // less the splitter handles
    w.resize(1800, 900);
    QApplication::processEvents();
    EXPECT_EQ(w.splitter()->sizes()[0], 228);  // only the grid widens
    EXPECT_EQ(w.splitter()->sizes()[2], 352);
    // The menu bar is a child of the filter bar's header and not the main window's own menu
    // widget, so both places are checked.
    EXPECT_EQ(w.menuWidget(), nullptr);
    ASSERT_NE(w.header_menu_bar(), nullptr);
    EXPECT_EQ(w.header_menu_bar()->parentWidget(), w.filter_bar()->header());
    EXPECT_FALSE(w.update_button()->isVisibleTo(&w));
    // Status lines can carry material names, and plain text shows markup in a name literally.
    EXPECT_EQ(w.status_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(w.connection_button()->text(), QStringLiteral("No app connected"));
    EXPECT_FALSE(w.brand_mark()->pixmap().isNull());

    const auto menus = w.header_menu_bar()->actions();
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(action_texts(menus[0]->menu()),
              (QStringList{"&Refresh Catalog", "Sync from &API", "&Import Local Material...", "---", "&Thumbnails", "---",
                           "&Providers", "---", "&Settings...", "---", "&Quit"}));
    EXPECT_EQ(action_texts(menus[1]->menu()), (QStringList{"Show &Favorites Only", "Show &Downloaded Only"}));
    EXPECT_EQ(action_texts(menus[2]->menu()), (QStringList{"&Getting Started...", "&Keyboard Shortcuts", "---",
                                                         "&Licence", "---", "&About"}));
}

// The guide sends the user to a menu entry that exists.
TEST_F(WindowTest, GettingStartedNamesAMenuEntryThatExists)
{
    auto& w = open(0);
    qor::ui::WelcomeDialog guide;
    // Joins the wrapped lines with single spaces, so that a line break inside the sentence does
    // not defeat the pattern.
    const QString text = guide.text()->toPlainText().simplified();
    const auto step = QRegularExpression(QStringLiteral("Go to File \u2192 (.+?) in the menu bar")).match(text);
    ASSERT_TRUE(step.hasMatch()) << text.toStdString();
    QStringList entries;
    // The guide writes entries without mnemonics, so the ampersands go before the comparison. The
    // rest, dots included, must be equal.
    for (QAction* action : w.header_menu_bar()->actions().at(0)->menu()->actions())
        entries << action->text().remove(QLatin1Char('&'));
    EXPECT_TRUE(entries.contains(step.captured(1))) << step.captured(1).toStdString();
}

TEST_F(WindowTest, BrandMarkFollowsTheDevicePixelRatio)
{
    const struct {
        double ratio;
        // The side is 22 times the ratio with the fraction cut: 1.25 gives 27.5 and so 27. A ratio
        // of 0 is treated as 1.
        int side;
    } cases[] = {{1.0, 22}, {1.25, 27}, {2.0, 44}, {0.0, 22}};
    for (const auto& c : cases) {
        const QPixmap mark = qor::ui::MainWindow::brand_pixmap(c.ratio);
        EXPECT_EQ(mark.width(), c.side) << c.ratio;
    }
    // Comes last because the sizes above need the real assets. A folder without the image gives a
    // null pixmap, not an error.
    qor::ui::set_assets_dir(home.path());
    EXPECT_TRUE(qor::ui::MainWindow::brand_pixmap(1.0).isNull());
}

// The menu action and the sidebar button mirror each other, which could echo the change back; the
// count of 1 shows that one click makes one refresh. The favourites go from action to button, the
// downloads from button to action, and clearing resets both actions.
TEST_F(WindowTest, ViewActionsMirrorTheSidebarTogglesWithOneRefreshEach)
{
    seed(4);
    qor::core::get_user_config().add_favorite("M1");
    db->set_favorite("M1", true);
    auto& w = open(4);
    QSignalSpy refreshes(w.filter_bar(), &qor::ui::FilterBar::filters_changed);

    w.favorites_action()->trigger();
    EXPECT_TRUE(w.filter_bar()->favorites_button()->isChecked());
    EXPECT_EQ(refreshes.count(), 1);
    EXPECT_EQ(w.browser()->model()->rowCount(), 1);

    w.filter_bar()->downloaded_button()->click();
    EXPECT_TRUE(w.downloaded_action()->isChecked());

    w.clear_all_filters();
    EXPECT_FALSE(w.favorites_action()->isChecked());
    EXPECT_FALSE(w.downloaded_action()->isChecked());
    EXPECT_EQ(w.browser()->model()->rowCount(), 4);
}

TEST_F(WindowTest, EmptyStatesAndFacetsFollowTheQuery)
{
    auto& w = open(0);
    // Waits for the start-up sync to end, so that its result cannot arrive in the middle of the
    // steps below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.status_label()->text().startsWith("Catalog loaded"); }, 5000));
    EXPECT_EQ(w.browser()->empty_label()->text(),
              QStringLiteral("No materials loaded yet.\nCheck your connection, then refresh the catalog."));
    EXPECT_EQ(w.browser()->empty_action_button()->text(), QStringLiteral("Refresh Catalog"));

    seed(4);
    // The materials were added behind the window's back; this call makes it query them as after a
    // real sync.
    w.on_sync_finished(4);
    EXPECT_EQ(w.browser()->model()->rowCount(), 4);
    w.filter_bar()->search_field()->setText(QStringLiteral("nothingmatches"));
    // A typed search is applied after a short delay, so the result is waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.browser()->model()->rowCount() == 0; }, 3000));
    EXPECT_TRUE(w.filters_active());
    EXPECT_EQ(w.browser()->empty_label()->text(), QStringLiteral("No materials match your current filters."));
    EXPECT_EQ(w.browser()->empty_action_button()->text(), QStringLiteral("Clear Filters"));
    w.browser()->empty_action_button()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.browser()->model()->rowCount() == 4; }, 3000));
    EXPECT_TRUE(w.filter_bar()->get_query().isEmpty());
}

// A new search or filter shows its result from the top, or from the selected card when the
// result still holds it; the grid does not stay where the old result was scrolled to.
TEST_F(WindowTest, ANewSearchOrFilterOpensAtTheStartOfItsResult)
{
    // Enough cards that the grid has to scroll at this window size.
    seed(300);
    auto& w = open(300);
    w.resize(1200, 800);
    w.show();
    QListView* view = w.browser()->list_view();
    QScrollBar* bar = view->verticalScrollBar();
    QSignalSpy changed(w.filter_bar(), &qor::ui::FilterBar::filters_changed);
    const auto scroll_to_end = [&] {
        // Lets the pending layout run first, since the bar's maximum is that of the old result
        // until then. The assertion leaves just this lambda, not the test.
        QApplication::processEvents();
        bar->setValue(bar->maximum());
        ASSERT_GT(bar->value(), 0);
    };
    // True when the card lies wholly inside the viewport; a card cut off at the edge does not
    // count.
    const auto in_view = [&](int row) {
        return view->viewport()->rect().contains(view->visualRect(view->model()->index(row, 0)));
    };

    scroll_to_end();
    w.filter_bar()->search_field()->setText(QStringLiteral("material"));
    ASSERT_TRUE(changed.wait(3000));
    EXPECT_EQ(bar->value(), 0);
    EXPECT_TRUE(in_view(0));

    scroll_to_end();
    w.filter_bar()->category_list()->select_key(QStringLiteral("Wood"));
    // No wait is needed here: a sidebar choice sends its signal within the call, unlike typed
    // text. Half of the 300 materials are Wood, hence 150 rows.
    ASSERT_GE(changed.count(), 2);
    EXPECT_EQ(w.browser()->model()->rowCount(), 150);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_TRUE(in_view(0));

    // A card selected near the end stays in the next result: that result opens on it.
    const int row = *w.browser()->model()->row_of(QStringLiteral("M295"));
    view->setCurrentIndex(view->model()->index(row, 0));
    // Making the card current scrolls to it, so the bar is put back to the top. A position above 0
    // afterwards must then come from the new result opening on M295.
    bar->setValue(0);
    w.filter_bar()->search_field()->setText(QStringLiteral("material 2"));
    ASSERT_TRUE(changed.wait(3000));
    const auto shown = w.browser()->model()->row_of(QStringLiteral("M295"));
    ASSERT_TRUE(shown.has_value());
    QApplication::processEvents();
    EXPECT_TRUE(in_view(*shown));
    EXPECT_GT(bar->value(), 0);
}

// An error leaves loaded cards in place and reports itself in the status line; with an empty grid
// it also turns the button into Retry.
TEST_F(WindowTest, SyncErrorKeepsCardsOrOffersRetry)
{
    auto& w = open(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.status_label()->text().startsWith("Catalog loaded"); }, 5000));
    w.on_sync_error(QStringLiteral("timed out"));
    EXPECT_EQ(w.status_label()->text(), QStringLiteral("Sync error: timed out"));
    EXPECT_EQ(w.browser()->empty_action_button()->text(), QStringLiteral("Retry"));
    // Set back to 0 so that the runs of the start-up sync do not count for the retry.
    script->runs = 0;
    w.browser()->empty_action_button()->click();
    EXPECT_EQ(w.status_label()->text(), QStringLiteral("Syncing catalog..."));
    EXPECT_TRUE(QTest::qWaitFor([&] { return script->runs >= 1; }, 5000));

    seed(2);
    w.on_sync_finished(2);
    w.on_sync_error(QStringLiteral("again"));
    EXPECT_EQ(w.browser()->model()->rowCount(), 2);
    EXPECT_EQ(w.status_label()->text(), QStringLiteral("Sync error: again"));
}

TEST_F(WindowTest, UncheckingAProviderDropsItsSourceRow)
{
    seed(2, "ambientcg");
    db->upsert_material(qor::core::Json{{"id", "L1"}, {"source", "local"}, {"name", "Mine"}});
    auto& w = open(3);
    w.provider_actions().at("ambientcg")->trigger();
    QStringList keys;
    auto* list = w.filter_bar()->source_list();
    for (int i = 0; i < list->count(); ++i)
        if (const auto key = qor::ui::IndexList::key_of(list->item(i)))
            keys << *key;
    // The provider's row leaves the sidebar, while the local one stays although it belongs to no
    // provider action used here.
    EXPECT_FALSE(keys.contains("ambientcg"));
    EXPECT_TRUE(keys.contains("local"));
    EXPECT_EQ(w.browser()->model()->rowCount(), 3);  // the query itself is not restricted
}

TEST_F(WindowTest, EscapeClearsTheSearchAndReturnNeedsAConnectedApp)
{
    seed(2);
    // M0 counts as downloaded, so what stops the sending is the missing app and not missing files.
    db->mark_downloaded("M0", "2K", (home / "library/materials/M0_2K").string(), "", "", 0);
    auto& w = open(2);
    w.filter_bar()->search_field()->setText(QStringLiteral("mat"));
    w.on_escape();
    EXPECT_TRUE(w.filter_bar()->get_query().isEmpty());
    w.browser()->focus_grid();
    // No card was chosen before, and the action ends with M0, the first one, in the detail panel.
    w.grid_primary_action();
    ASSERT_NE(w.detail_panel()->current_material(), nullptr);
    EXPECT_EQ(w.detail_panel()->current_material()->value("id", ""), "M0");
    EXPECT_EQ(w.status_label()->text(), QStringLiteral("Connect a DCC to send this material (press D to re-download)"));
}

TEST_F(WindowTest, ShortcutReferenceIsTheFixedTable)
{
    // The start and the end are compared word for word and the middle by its counts of 4 headings
    // and 12 rows, so a new shortcut means changing these numbers.
    const QString html = qor::ui::MainWindow::shortcuts_html();
    EXPECT_TRUE(html.startsWith("<div style='font-size:11pt;'><h3 style='margin:10px 0 4px 0;'>Search</h3>"
                                "<table cellspacing='0' cellpadding='3'><tr><td style='padding-right:18px;'>"
                                "<b>Ctrl+F  /  /</b></td><td>Focus the search box</td></tr>"));
    EXPECT_EQ(html.count("<h3"), 4);
    EXPECT_EQ(html.count("<tr>"), 12);
    EXPECT_TRUE(html.endsWith("<b>F1</b></td><td>This shortcut list</td></tr></table></div>"));

    auto& w = open(0);
    qor::test::ModalDriver driver;
    // Queued before show_shortcuts, which does not return until the dialog closes. The checks sit
    // inside the step, so done() below is what shows that they ran.
    driver.then([](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Keyboard Shortcuts"));
        EXPECT_GE(dialog->minimumWidth(), 420);
        qor::test::ModalDriver::press_escape(dialog);
    });
    w.show_shortcuts();
    EXPECT_TRUE(driver.done());
}

TEST(WindowGeometry, HexIsReadStrictly)
{
    using qor::ui::MainWindow;
    EXPECT_EQ(MainWindow::geometry_to_hex(QByteArray("\x01\xab", 2)), QStringLiteral("01ab"));
    const struct {
        const char* text;
        // Whitespace may stand between pairs of digits but not inside one: "01 ab" reads as two
        // bytes, "0 1ab" is refused. An odd number of digits is refused too. Empty text is
        // accepted, and its bytes are not compared. Capitals are read, though writing gives lower
        // case.
        bool ok;
    } cases[] = {{"01ab", true},  {"01AB", true},  {"01 ab", true}, {" 01\tab\n", true}, {"", true},
                 {"01a", false},  {"0g", false},   {"0 1ab", false}, {"01-ab", false}};
    for (const auto& c : cases) {
        const auto bytes = MainWindow::geometry_from_hex(QString::fromLatin1(c.text));
        EXPECT_EQ(bytes.has_value(), c.ok) << c.text;
        if (c.ok && *c.text)
            EXPECT_EQ(*bytes, QByteArray("\x01\xab", 2)) << c.text;
    }
}

TEST_F(WindowTest, GeometrySurvivesARestartAndBadTextIsIgnored)
{
    auto& w = open(0);
    w.resize(1200, 800);
    // Closing is what stores the geometry, so it must come before the settings are read.
    w.close();
    const auto stored = qor::core::get_user_config().get_window_geometry();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(QString::fromStdString(*stored), QString::fromStdString(*stored).toLower());
    window.reset();
    auto& again = open(0);
    EXPECT_EQ(again.size(), QSize(1200, 800));
    window.reset();

    // Text that is not hex is ignored and the window opens at its default size.
    qor::core::get_user_config().set_window_geometry(std::string("zz"));
    EXPECT_EQ(open(0).size(), QSize(1440, 900));
}

TEST_F(WindowTest, ClosingStopsTheUpdatesAndInstallsUnlessQuittingForAnUpdate)
{
    auto& w = open(0);
    w.close();
    // Closing stops the updater and then lets it install; the second close must not repeat the
    // stop, as the work is done once.
    EXPECT_EQ(updates->stops, 1);
    EXPECT_EQ(updates->installs_on_quit, 1);
    EXPECT_TRUE(w.is_closing());
    w.close();  // runs once
    EXPECT_EQ(updates->stops, 1);
    window.reset();

    auto& declined = open(0);
    declined.shut_down(false);
    // The first window left this at 1, so the 0 relies on open starting the counters again.
    EXPECT_EQ(updates->installs_on_quit, 0);
}

TEST_F(WindowTest, AStalledSyncDoesNotHoldTheCloseBeyondItsWait)
{
    script->block = true;
    auto& w = open(0);
    // Both syncs must be stuck before the window closes, or the close would have nothing to wait
    // for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return script->runs == 2; }, 5000));
    const auto start = std::chrono::steady_clock::now();
    w.close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    window.reset();
    // Released before stop_all, which would otherwise wait its 5 s for threads that cannot end.
    // The window is gone by then, so the threads have to outlive it.
    script->block = false;  // the kept threads end now and are deleted by the keeper
    EXPECT_TRUE(qor::ui::ThreadKeeper::instance().stop_all(5s));
}

TEST_F(WindowTest, ThemeToggleSwitchesStoresAndUpdatesTheButton)
{
    auto& w = open(0);
    // The tooltip names the theme a click leads to, not the current one.
    EXPECT_EQ(w.theme_button()->toolTip(), QStringLiteral("Switch to light theme"));
    w.theme_button()->click();
    EXPECT_EQ(qor::ui::current_theme(), QStringLiteral("light"));
    EXPECT_EQ(w.theme_button()->toolTip(), QStringLiteral("Switch to dark theme"));
    EXPECT_EQ(qor::core::get_user_config().get_theme(), "light");
    w.theme_button()->click();
    EXPECT_EQ(qor::core::get_user_config().get_theme(), "dark");

    window.reset();
    // An unknown name is treated as not dark, so one toggle leads to dark and the odd value is
    // gone from the settings.
    qor::core::get_user_config().set_theme("blue");
    auto& odd = open(0);
    odd.toggle_theme();
    EXPECT_EQ(qor::core::get_user_config().get_theme(), "dark");
}

TEST_F(WindowTest, AboutShowsTheLogoOfTheThemeAndTheChipOpensTheGuide)
{
    auto& w = open(0);
    qor::test::ModalDriver driver;
    driver.then([](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("About Qorvane"));
        // The logo is found by its object name, so the label has to keep that name.
        EXPECT_NE(dialog->findChild<QLabel*>(QStringLiteral("aboutLogo")), nullptr);
        qor::test::ModalDriver::press_escape(dialog);
    });
    w.show_about();
    EXPECT_TRUE(driver.done());
    // With no app connected, the chip opens the guide, which the fixture counts instead of
    // showing.
    w.connection_button()->click();
    EXPECT_EQ(welcomes, 1);
}

}  // namespace
