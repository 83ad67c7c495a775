/*
 * Checks what the main window shows during and after its catalogue runs: the ambientCG sync, the
 * API fetch, the delayed stale refresh and the maker's sync. The fixture's scripts or lambdas put
 * in deps stand in for the runs, so a test chooses the count, failure or delay. Runs work on their
 * own threads and their results arrive through the event loop, so tests wait for a status text, a
 * row count or a run counter before checking the rest. Material written after open shows whether a
 * list or the grid was queried again. Loops over cases destroy the window before the next case
 * begins.
 */
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>
#include <QAction>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "qor/core/common/json_text.h"
#include "qor/providers/tarnwick.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/browser/index_list.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/widgets/thread_keeper.h"
#include "tests/support/log_capture.h"
#include "tests/support/modal_driver.h"
#include "tests/ui/main_window/window_fixture.h"

namespace {

using namespace std::chrono_literals;
using qor::core::Json;
using qor::test::ModalDriver;
using qor::test::WindowTest;

QString status(qor::ui::MainWindow& w)
{
    return w.status_label()->text();
}

QStringList keys(qor::ui::IndexList* list)
{
    QStringList out;
    // Rows for which key_of gives nothing are left out, so the result can be shorter than the
    // list.
    for (int i = 0; i < list->count(); ++i)
        if (const auto key = qor::ui::IndexList::key_of(list->item(i)))
            out << *key;
    return out;
}

bool wait_status(qor::ui::MainWindow& w, const QString& text)
{
    // Processes events while it waits and needs the exact text. A text that is replaced between
    // two polls can be missed, so wait for one that stays.
    return QTest::qWaitFor([&] { return status(w) == text; }, 5000);
}

// A downloaded material whose folder is gone.
void add_orphan(qor::core::Database& db, const std::string& id, const std::string& category = "Wood")
{
    // The category lets a test see whether the category list was rebuilt: callers pass "Bricks"
    // and look for it among the keys.
    db.upsert_material(Json{{"id", id}, {"source", "ambientcg"}, {"name", id}, {"category", category}});
    db.mark_downloaded(id, "2K", "/nonexistent/qor/" + id, "", "", 1);
}

void disable_maker()
{
    // Leaves a single catalogue sync, so that run counts and status texts cannot come from the
    // maker's run.
    qor::core::get_user_config().set_tarnwick_settings(Json{{"enabled", false}});
}

TEST_F(WindowTest, RefreshSyncsTheMakerCatalogueUnlessItIsDisabled)
{
    const struct {
        const char* block;
        // Both catalogues count in the same script, so 2 means ambientCG and the maker, and 1
        // means ambientCG alone. Missing settings count as enabled.
        int runs;
    } cases[] = {{nullptr, 2}, {R"({"enabled": true})", 2}, {R"({"enabled": false})", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block ? c.block : "no block");
        qor::core::get_user_config().set_tarnwick_settings(c.block ? qor::core::json_text::loads(c.block)
                                                                   : Json::object());
        script->runs = 0;
        // Opening with 0 materials makes the window sync by itself, so the counter must reach its
        // target once here and, after being reset, again for the explicit sync.
        auto& w = open(0);
        ASSERT_TRUE(wait_status(w, "Catalog loaded: 0 materials"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return script->runs == c.runs; }, 5000));
        script->runs = 0;
        w.sync_catalog();
        EXPECT_TRUE(QTest::qWaitFor([&] { return script->runs == c.runs; }, 5000));
        // The wait above ends as soon as the count is reached; this pause gives a surplus run time
        // to show up.
        QTest::qWait(50);
        EXPECT_EQ(script->runs.load(), c.runs);
        window.reset();
    }
}

TEST_F(WindowTest, TwoQuickSyncsBothReportAndTheLastToFinishNamesTheCount)
{
    disable_maker();
    seed(1);
    std::atomic<int> started{0};
    std::atomic<bool> hold_first{true};
    auto d = deps();
    d.run_sync = [&](qor::providers::MaterialProvider&) {
        // Whichever run enters first is held and later reports 5, the other reports 7 at once. The
        // result does not depend on which thread gets here first.
        if (++started == 1) {
            while (hold_first)
                QThread::msleep(5);
            return 5;
        }
        return 7;
    };
    auto& w = open(1, std::move(d));
    w.sync_catalog();
    auto* first = w.sync_thread();
    w.sync_catalog();
    EXPECT_NE(w.sync_thread(), first);  // the window now holds the newer run
    // Only an EXPECT: leaving the test here would skip the release below and the first run would
    // go on looping.
    EXPECT_TRUE(wait_status(w, "Catalog loaded: 7 materials"));
    hold_first = false;  // the replaced run still reports, and its count is the last one shown
    EXPECT_TRUE(wait_status(w, "Catalog loaded: 5 materials"));
    EXPECT_EQ(started.load(), 2);
}

// Covers both kinds of run, over an empty and a filled grid. Cards stay as they are after a
// failure, and only an empty grid shows the message with the Retry button.
TEST_F(WindowTest, AFailedRunKeepsTheCardsOrOffersRetry)
{
    const struct {
        bool api;
        int cards;
    } cases[] = {{false, 0}, {false, 2}, {true, 0}, {true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.api ? "API fetch" : "sync") << " over " << c.cards << " cards");
        disable_maker();
        script->fail = false;
        if (c.cards)
            seed(c.cards);
        auto& w = open(c.cards);
        // The start-up sync of an empty window must finish before a failure is scripted, or it
        // could fail in place of the run under test.
        if (c.cards == 0)
            ASSERT_TRUE(wait_status(w, "Catalog loaded: 0 materials"));
        qor::test::LogCapture log;
        if (c.api) {
            api_script->fail = true;
            w.sync_from_api();
            EXPECT_EQ(status(w), "Fetching from ambientCG API...");
        } else {
            script->fail = true;
            w.sync_catalog();
        }
        ASSERT_TRUE(wait_status(w, "Sync error: catalogue unreachable"));
        EXPECT_TRUE(log.contains("Catalog sync error: catalogue unreachable"));
        // Only the catalogue sync logs its own failure; the API fetch only reports it.
        EXPECT_EQ(log.contains("Catalog sync failed"), !c.api);
        EXPECT_EQ(w.browser()->model()->rowCount(), c.cards);
        if (c.cards == 0) {
            EXPECT_EQ(w.browser()->empty_label()->text(),
                      "Couldn't reach the catalog.\nCheck your internet connection and try again.");
            ASSERT_EQ(w.browser()->empty_action_button()->text(), "Retry");
            // Retry starts a catalogue sync, also after a failed API fetch.
            script->fail = false;
            script->runs = 0;
            api_script->runs = 0;
            w.browser()->empty_action_button()->click();
            EXPECT_EQ(status(w), "Syncing catalog...");
            EXPECT_TRUE(wait_status(w, "Catalog loaded: 0 materials"));
            EXPECT_EQ(script->runs.load(), 1);
            EXPECT_EQ(api_script->runs.load(), 0);
        }
        window.reset();
        api_script->fail = false;
        // Every case after the first gets a database file of its own, so seeded materials do not
        // carry over. After the third case &c - cases is 2, and the fourth runs on library2.db.
        db = std::make_shared<qor::core::Database>(home / ("library" + std::to_string(&c - cases) + ".db"));
    }
}

TEST_F(WindowTest, ARunThatCouldNotReadItsServiceSaysSoAndShowsTheSavedCatalogue)
{
    const struct {
        bool api;
        int cards;
    } cases[] = {{false, 0}, {false, 2}, {true, 0}, {true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.api ? "API fetch" : "sync") << " over " << c.cards << " cards");
        disable_maker();
        script->unreachable = false;
        // The window is told the number of cards while the database has not been seeded for this
        // case, so rows seen later must come from a query made after the run.
        auto& w = open(c.cards);
        if (c.cards == 0)
            ASSERT_TRUE(wait_status(w, "Catalog loaded: 0 materials"));
        // What the catalogue held before the run; the grid has not shown it yet.
        seed(c.cards);
        std::string walls;
        if (c.cards) {
            // Created after the window opened, so the collection can appear in the list only if
            // the failed run rebuilds it.
            walls = db->create_collection("Walls");
            db->add_to_collection(walls, "M0");
        }
        (c.api ? api_script : script)->unreachable = true;
        if (c.api)
            w.sync_from_api();
        else
            w.sync_catalog();
        // The number comes from what is saved, not from the run: 2 cards give "showing 2 saved
        // materials", and none gives a sentence of its own.
        const QString saved = c.cards ? QStringLiteral("showing %1 saved materials").arg(c.cards)
                                      : QStringLiteral("no saved materials to show");
        ASSERT_TRUE(
            wait_status(w, QStringLiteral("Catalog sync failed: could not reach the service \u2014 ") + saved));
        EXPECT_EQ(w.browser()->model()->rowCount(), c.cards);
        // The saved collections show beside the saved cards.
        EXPECT_EQ(keys(w.filter_bar()->collection_list()).contains(QString::fromStdString(walls)), c.cards > 0);
        if (c.cards == 0) {
            EXPECT_EQ(w.browser()->empty_label()->text(),
                      "Couldn't reach the catalog.\nCheck your internet connection and try again.");
            EXPECT_EQ(w.browser()->empty_action_button()->text(), "Retry");
        }
        window.reset();
        script->unreachable = false;
        api_script->unreachable = false;
        db = std::make_shared<qor::core::Database>(home / ("failed" + std::to_string(&c - cases) + ".db"));
    }
}

// A failure takes precedence over the count: the first case also reports 5, yet the text names the
// 2 saved materials. Refused entries are mentioned together with the 5 stored.
TEST_F(WindowTest, TheMakerSyncSaysWhenItFailedOrRefusedEntries)
{
    const struct {
        bool unreachable;
        int refused;
        const char* shown;
    } cases[] = {
        {true, 0, "Tarnwick catalog sync failed: could not reach the service \u2014 showing 2 saved materials"},
        {false, 3, "Tarnwick catalog: 5 materials stored, 3 entries refused (details in the log)"},
        {false, 0, "Catalog loaded: 2 materials"},  // a sync that went well says nothing of its own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        seed(2);
        std::atomic<int> maker_runs{0};
        auto d = deps();
        d.run_sync = [&](qor::providers::MaterialProvider& provider) {
            qor::providers::SyncReport report;
            // Both catalogues go through run_sync, so the provider's type tells them apart. Any
            // other provider gets an empty report and does not count as a maker run.
            if (!dynamic_cast<qor::providers::TarnwickProvider*>(&provider))
                return report;
            report.count = 5;
            report.refused = c.refused;
            if (c.unreachable)
                report.failure = "could not reach the service";
            ++maker_runs;
            return report;
        };
        auto& w = open(2, std::move(d));  // the maker sync starts with the window
        ASSERT_TRUE(QTest::qWaitFor([&] { return maker_runs == 1; }, 5000));
        EXPECT_TRUE(wait_status(w, QString::fromUtf8(c.shown)));
        window.reset();
        db = std::make_shared<qor::core::Database>(home / ("maker" + std::to_string(&c - cases) + ".db"));
    }
}

TEST_F(WindowTest, AFinishedRunRebuildsTheListsQueriesAndChecksTheLibrary)
{
    for (const bool api : {false, true}) {
        SCOPED_TRACE(api ? "API fetch" : "sync");
        disable_maker();
        seed(2);
        auto& w = open(2);
        // What the run brought, though it reports 0 records written.
        add_orphan(*db, api ? "Gone2" : "Gone1", "Bricks");
        QString asked;
        ModalDriver driver;
        driver.then([&](QWidget* box) {
            asked = box->windowTitle();
            ModalDriver::press_escape(box);
        });
        if (api)
            w.sync_from_api();
        else
            w.sync_catalog();
        // The window opened with 2 materials, so this text can only come from the run that was
        // just started.
        ASSERT_TRUE(wait_status(w, "Catalog loaded: 0 materials"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return driver.done(); }, 5000));
        EXPECT_EQ(asked, "Missing Cached Files");
        EXPECT_TRUE(keys(w.filter_bar()->category_list()).contains("Bricks"));
        EXPECT_EQ(w.browser()->model()->rowCount(), 3);
        window.reset();
        db = std::make_shared<qor::core::Database>(home / "second.db");
    }
}

// A refresh that wrote nothing or failed leaves the window as it was. One that wrote something
// rebuilds the lists and the grid, but leaves the status line alone and opens no box.
TEST_F(WindowTest, TheStaleRefreshOnlyShowsWhatItWrote)
{
    const struct {
        const char* name;
        int count;
        bool fail;
        bool shown;
    } cases[] = {{"fresh", 0, false, false}, {"failed", 0, true, false}, {"stale", 4, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        disable_maker();
        seed(2);
        stale_script->count = c.count;
        stale_script->fail = c.fail;
        stale_script->runs = 0;
        auto d = deps();
        d.timing.stale_refresh_ms = 50;
        auto& w = open(2, std::move(d));
        ASSERT_NE(w.stale_refresh_thread(), nullptr);  // made at once, started later
        EXPECT_FALSE(w.stale_refresh_thread()->isRunning());
        // Added before the delayed thread starts, as if the refresh had written it. It shows up
        // only if the window queries again, which separates 3 rows from 2.
        add_orphan(*db, "Gone", "Bricks");
        qor::test::LogCapture log;
        ModalDriver driver;
        driver.then([](QWidget* box) { ModalDriver::press_escape(box); });  // must not be needed

        ASSERT_TRUE(QTest::qWaitFor([&] { return w.stale_refresh_thread()->isFinished(); }, 5000));
        // The thread can be finished before the window has handled its result, so events are
        // processed a little longer.
        QTest::qWait(50);
        EXPECT_EQ(stale_script->runs.load(), 1);
        EXPECT_EQ(status(w), "Catalog loaded: 2 materials");
        EXPECT_FALSE(driver.done());  // no missing-download check after a refresh
        EXPECT_EQ(keys(w.filter_bar()->category_list()).contains("Bricks"), c.shown);
        EXPECT_EQ(w.browser()->model()->rowCount(), c.shown ? 3 : 2);
        // The 4 in the log is the count the script reported, although only one record was really
        // added.
        EXPECT_EQ(log.contains("Background catalog refresh synced 4 materials"), c.shown);
        EXPECT_EQ(log.contains("Background catalog refresh failed: catalogue unreachable"), c.fail);
        window.reset();
        db = std::make_shared<qor::core::Database>(home / (std::string(c.name) + ".db"));
    }
}

TEST_F(WindowTest, AStaleRefreshNotStartedWhenTheWindowClosesNeverRuns)
{
    seed(2);
    auto d = deps();
    d.timing.stale_refresh_ms = 100;
    auto& w = open(2, std::move(d));
    w.close();
    // Three times the refresh delay, so a start that was not cancelled by the close would have
    // happened by now.
    QTest::qWait(300);
    EXPECT_EQ(stale_script->runs.load(), 0);
}

TEST_F(WindowTest, TheMakerSyncOnlyQueriesTheGridAgain)
{
    seed(2);
    auto d = deps();
    d.run_sync = [this](qor::providers::MaterialProvider& provider) {
        if (!dynamic_cast<qor::providers::TarnwickProvider*>(&provider))
            return 0;
        // Brings a new category and a new source, so the two lists would show it if this sync
        // rebuilt them. Only the grid may change, from 2 rows to 3.
        db->upsert_material(Json{{"id", "T1"}, {"source", "tarnwick"}, {"name", "Moss"}, {"category", "Moss"}});
        return 1;
    };
    auto& w = open(2, std::move(d));  // the maker sync starts with the window
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.browser()->model()->rowCount() == 3; }, 5000));
    EXPECT_FALSE(keys(w.filter_bar()->category_list()).contains("Moss"));
    EXPECT_FALSE(keys(w.filter_bar()->source_list()).contains("tarnwick"));
    EXPECT_EQ(status(w), "Catalog loaded: 2 materials");
}

TEST_F(WindowTest, UncheckingTheChosenProviderFallsBackToAllSources)
{
    disable_maker();
    seed(2, "ambientcg");
    db->upsert_material(Json{{"id", "L1"}, {"source", "local"}, {"name", "Mine"}});
    auto& w = open(3);
    w.filter_bar()->source_list()->select_key(QStringLiteral("ambientcg"));
    // Confirms that the filter is in force, with 2 of 3 materials shown, so that the 3 rows
    // expected later prove it was dropped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.browser()->model()->rowCount() == 2; }, 3000));

    QAction* row = w.provider_actions().at("ambientcg");
    // No events are processed between this and the checks below, so the list, the chosen source
    // and the grid must all be updated within the call.
    row->trigger();
    EXPECT_FALSE(row->isChecked());
    EXPECT_FALSE(keys(w.filter_bar()->source_list()).contains("ambientcg"));
    EXPECT_EQ(w.filter_bar()->get_source(), "All");
    EXPECT_EQ(w.browser()->model()->rowCount(), 3);  // ambientCG's materials included

    // The next sync lists every source again; the row stays unchecked.
    w.on_sync_finished(0);
    EXPECT_TRUE(keys(w.filter_bar()->source_list()).contains("ambientcg"));
    EXPECT_FALSE(row->isChecked());
}

TEST_F(WindowTest, ClosingWaitsForTheAPIFetchAndTheStaleRefresh)
{
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale refresh" : "API fetch");
        disable_maker();
        seed(1);
        std::atomic<bool> started{false}, ended{false};
        auto d = deps();
        const auto slow = [&](qor::providers::AmbientCGProvider&) {
            started = true;
            // Long enough for the close to fall inside the run, and well below the 2000 ms the
            // window may wait. ended is set only after the sleep, so it shows whether close
            // returned too early.
            QThread::msleep(200);
            ended = true;
            return 0;
        };
        if (stale)
            d.run_refresh_if_stale = slow;
        else
            d.run_sync_from_api = slow;
        d.timing.stale_refresh_ms = 0;
        d.timing.thread_wait_ms = 2000;
        auto& w = open(1, std::move(d));
        if (!stale)
            w.sync_from_api();
        // Closing before the run has started would test the cancelled start instead of the wait.
        ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, 5000));
        w.close();
        EXPECT_TRUE(ended);  // the close waited for the run
        EXPECT_EQ(w.api_sync_thread(), nullptr);
        EXPECT_EQ(w.stale_refresh_thread(), nullptr);
        window.reset();
    }
}

}  // namespace
