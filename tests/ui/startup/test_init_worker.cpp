/*
 * Runs the start-up worker from end to end in a private home and checks the texts it emits, the
 * record it hands over and what it leaves on disk. A test first prepares settings, manifest,
 * catalogue or library files, replaces single start-up parts through StartupDeps, and then runs
 * the worker; the parts it leaves unset are the program's own. Events are compared as text, so the
 * step number, the detail and the order are all part of what is checked. The settings are shared
 * through get_user_config, so a test that writes config.json by hand has to reset them before the
 * worker starts, and again before it reads back what was stored.
 */
#include <algorithm>
#include <chrono>
#include <semaphore>
#include <stdexcept>

#include <gtest/gtest.h>


#include "tests/support/damaged_catalogue.h"
#include "tests/support/fake_drives.h"
#include "tests/support/http_fake.h"
#include "tests/support/library_check.h"
#include "tests/support/log_capture.h"
#include "tests/ui/startup/startup_fixture.h"

namespace {

using qor::core::selfupdate::Decision;
using qor::core::selfupdate::ProgressFn;
using qor::test::LogCapture;
using qor::test::StartupTest;
using qor::ui::InitWorker;
using qor::ui::StartupDeps;
using Events = std::vector<std::string>;

// A provider whose sync fails after it was made.
class FailingProvider : public qor::providers::AmbientCGProvider {
public:
    using AmbientCGProvider::AmbientCGProvider;
    qor::providers::SyncReport sync_report(const ProgressCallback&) override
    {
        // Thrown from the sync and not from the constructor, so the worker already holds a
        // provider when step 3 fails. The text has to turn up twice, in the failed event and in
        // the critical log line.
        throw std::runtime_error("catalogue locked");
    }
};

// The ambientCG provider's proxy at that address (loopback http allowed).
qor::providers::AmbientCGConfig proxy_at(const std::string& base)
{
    qor::providers::AmbientCGConfig config;
    config.proxy_base = base;
    config.allow_loopback_http = true;
    // A path that does not exist, so no shipped list of materials can stand in for the proxy's
    // answer.
    config.bundled_manifest = "/nonexistent/qor/shipped.json";
    return config;
}

// True when a message of exactly this severity contains the text somewhere. The same words at
// another level do not count, and a beginning such as "Cache integrity check failed: " is enough
// where the rest comes from the system.
bool logged(const LogCapture& log, QtMsgType type, const std::string& text)
{
    for (const auto& m : log.messages(type))
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

// The whole event list is compared here, so one event too many, too few or out of place fails the
// test; most other tests look only for the events of their own step.
TEST_F(StartupTest, CleanRunReportsEveryStepInOrder)
{
    // A manifest on disk gives the sync step its materials without a request, which fixes the
    // count in step 3 at 3.
    write_manifest(3);
    const auto run = run_worker();
    ASSERT_TRUE(run.result);
    const std::string library = (home / "data/qor/library").string();
    // Steps 2 and 6 end with an empty detail, so their events keep the blank after the colon that
    // run_worker puts there. The status "Ready" comes before the last step is done, not after it.
    EXPECT_EQ(run.events, (Events{"active 0", "done 0: up to date", "active 1", "done 1: " + library, "active 2",
                                  "done 2: ", "active 3", "done 3: 3 materials", "active 4", "done 4: all clean",
                                  "active 5", "done 5: all current", "active 6", "status: Ready", "done 6: ",
                                  "finished"}));
    const auto& r = *run.result;
    EXPECT_TRUE(r.has_entries);
    ASSERT_TRUE(r.db);
    EXPECT_TRUE(r.provider);
    EXPECT_EQ(r.material_count, 3);
    EXPECT_TRUE(r.orphaned.empty());
    EXPECT_FALSE(r.update);
    EXPECT_EQ(r.db->get_all_materials().size(), 3u);
    // The catalogue opened on the worker thread serves the GUI thread on its own connection.
    EXPECT_EQ(r.db->get_material("Bricks1").value()["display_name"], "Bricks 1");
}

TEST_F(StartupTest, AnUnchangedCatalogueIsStampedOnceTheWindowIsUp)
{
    write_manifest(3);
    ASSERT_TRUE(run_worker().result);  // the first start writes the catalogue and its mark
    // Opens its own Database on the file at each call, so it reads what is stored there and not
    // something the worker's connection holds.
    const auto stamp = [this] {
        qor::core::Database db(db_path());
        return db.get_material("Bricks1").value()["date_added"].get<std::string>();
    };
    const std::string synced = stamp();

    // What the catalogue held when the record was handed over, read on the worker's thread.
    struct AtHandOver {
        bool pending = false;
        std::string stamp;
    } at_hand_over;
    std::binary_semaphore handed_over{0};  // a standard one, so that a sanitizer sees the hand-over
    // Driven by hand because run_worker calls release right after start. Here the catalogue has to
    // be looked at between the hand-over and the release, while the new stamp is still waiting.
    InitWorker worker(nullptr, {});
    // The direct connection runs the slot on the worker's thread, in the middle of the emit. A
    // queued one would need this thread's event loop, which does not run while the test waits for
    // the semaphore.
    QObject::connect(
        &worker, &InitWorker::finished_init, &worker,
        [&](const qor::ui::InitResult& result) {
            // An exception must not get past the release below, or the test would wait its full 30
            // seconds. After a failed read the stamp stays empty and the comparison with the first
            // one fails.
            try {
                at_hand_over.pending = result.db && result.db->restamp_pending();
                at_hand_over.stamp = result.db->get_material("Bricks1").value()["date_added"].get<std::string>();
            } catch (const std::exception&) {
            }
            handed_over.release();
        },
        Qt::DirectConnection);
    worker.start();
    ASSERT_TRUE(handed_over.try_acquire_for(std::chrono::seconds(30)));
    EXPECT_TRUE(at_hand_over.pending);
    EXPECT_EQ(at_hand_over.stamp, synced);
    // The stamp left for later is written only after this call. That is why the value read at the
    // hand-over must still equal the first start's, and the one read after the wait must be
    // greater.
    worker.release();
    ASSERT_TRUE(worker.wait(30000));
    const std::string restamped = stamp();
    // The stamps are compared as text. This gives the order in time because they are written from
    // the year down to the smallest unit, as in 2025-09-01T08:00:00.000000Z.
    EXPECT_GT(restamped, synced);
    // Every row holds the new stamp, and the mark knows it: the next start stamps again.
    {
        qor::core::Database db(db_path());
        // All three rows of the manifest must carry the new stamp; had only Bricks1 been stamped,
        // the count would be 1.
        EXPECT_EQ(db.connect([&](qor::core::Connection& c) {
            return c.execute("SELECT count(*) AS n FROM materials WHERE date_added = ?", {restamped});
        }).front()["n"], 3);
        EXPECT_TRUE(db.restamp_synced_catalogue(qor::providers::ambientcg::SOURCE_KEY,
                                                qor::providers::AmbientCGProvider(db).manifest_fingerprint(
                                                    qor::test::read_file(manifest_path()))));
    }
}

// The four actions differ only in the detail of step 0. After it the run goes the same way for
// each of them: one status, then "finished", with no step 1 and nothing but the decision in the
// record.
TEST_F(StartupTest, AnUpdateDecisionEndsTheRunAfterItsStep)
{
    const struct {
        const char* action;
        const char* detail;
    } cases[] = {{"restart", "installing 2.4.0"},
                 {"installer", "installing"},
                 {"handoff", "opening the installed copy"},
                 {"later", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        StartupDeps deps;
        // The action, the version and the root are set so that the decision can be followed into
        // the result; the version also shows in the "restart" detail, "installing 2.4.0".
        deps.check_update = [&](const std::string& current, const ProgressFn&) {
            EXPECT_EQ(current, "2.3.0");
            Decision d{c.action, "2.4.0"};
            d.root = home.path();
            return std::optional<Decision>(d);
        };
        // A run that went on past step 0 would end up here and report a failed step 2, which the
        // exact event list below does not contain.
        deps.make_database = [] () -> std::shared_ptr<qor::core::Database> { throw std::logic_error("not reached"); };
        const auto run = run_worker(deps);
        EXPECT_EQ(run.events, (Events{"active 0", std::string("done 0: ") + c.detail,
                                      "status: Restarting into the new version\u2026", "finished"}));
        ASSERT_TRUE(run.result);
        ASSERT_TRUE(run.result->update);
        EXPECT_EQ(run.result->update->action, c.action);
        EXPECT_EQ(run.result->update->root, home.path());
        EXPECT_FALSE(run.result->db);
        EXPECT_FALSE(run.result->provider);
        EXPECT_EQ(run.result->material_count, 0);
        EXPECT_TRUE(run.result->orphaned.empty());
    }
}

TEST_F(StartupTest, UpdateCheckReportsProgressAndAFailedCheckCountsAsUpToDate)
{
    StartupDeps deps;
    deps.check_update = [](const std::string&, const ProgressFn& progress) -> std::optional<Decision> {
        // A total of 0 must show as 0% and not be divided by. Then 1 of 3 gives 33% and 50 of 200
        // gives 25%, so the shown figure may also fall when a new count begins.
        progress(0, 0);
        progress(1, 3);
        progress(50, 200);
        throw std::runtime_error("service unreachable");
    };
    LogCapture log;
    const auto run = run_worker(deps);
    ASSERT_GE(run.events.size(), 5u);
    // Only the events up to the end of step 0 are compared. For the later steps it is enough that
    // the run finishes and has a catalogue, which shows that the failed check did not stop it.
    EXPECT_EQ(Events(run.events.begin(), run.events.begin() + 5),
              (Events{"active 0", "status: Updating\u2026 0%", "status: Updating\u2026 33%",
                      "status: Updating\u2026 25%", "done 0: up to date"}));
    EXPECT_TRUE(logged(log, QtWarningMsg, "Update step failed: service unreachable"));
    EXPECT_EQ(run.events.back(), "finished");
    EXPECT_TRUE(run.result->db);  // the other steps ran
    // The percentage is not cut off at 100: 3 of 2 gives 150.
    EXPECT_EQ(InitWorker::progress_text(3, 2), QStringLiteral("Updating\u2026 150%"));
}

TEST_F(StartupTest, SettingsOrCatalogueFailureEndsTheRunWithoutACatalogue)
{
    const auto fail = [] { throw std::runtime_error("disk full"); };
    StartupDeps settings_fails;
    // The call of fail() always throws, so the return after it is never reached and only gives the
    // lambda a value of the right type. The same goes for the empty pointer in the database case.
    settings_fails.settings = [&]() -> qor::core::UserConfig& { fail(); return qor::core::get_user_config(); };
    StartupDeps database_fails;
    database_fails.make_database = [&] { fail(); return std::shared_ptr<qor::core::Database>(); };
    const struct {
        const char* name;
        StartupDeps deps;
        int step;
        const char* log;
    } cases[] = {{"settings", settings_fails, 1, "Failed to load config: disk full"},
                 {"database", database_fails, 2, "Failed to initialize database: disk full"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const auto run = run_worker(c.deps);
        ASSERT_TRUE(run.result);
        ASSERT_GE(run.events.size(), 3u);
        // Counted from the end, because the number of events before the failure depends on the
        // step: the settings fail after step 0 alone, the catalogue after steps 0 and 1. Nothing
        // but "finished" may follow the failed event.
        EXPECT_EQ(run.events[run.events.size() - 3], "active " + std::to_string(c.step));
        EXPECT_EQ(run.events[run.events.size() - 2], "failed " + std::to_string(c.step) + ": disk full");
        EXPECT_EQ(run.events.back(), "finished");
        EXPECT_TRUE(logged(log, QtCriticalMsg, c.log));
        // The record says true even though no catalogue was opened, so has_entries alone does not
        // tell that db is set.
        EXPECT_TRUE(run.result->has_entries);
        EXPECT_FALSE(run.result->db);
        EXPECT_FALSE(run.result->provider);
        EXPECT_EQ(run.result->material_count, 0);
        EXPECT_TRUE(run.result->orphaned.empty());
        EXPECT_FALSE(run.result->update);
    }
}

TEST_F(StartupTest, FailedSyncLeavesNoProviderAndTheCacheCheckStillRuns)
{
    write_manifest(2);
    // One download without a folder, which the cache check must count as missing. "done 4: 1
    // missing" therefore proves that step 4 really looked at the catalogue after step 3 had
    // failed.
    seed_downloads({std::nullopt});
    StartupDeps deps;
    deps.make_provider = [](qor::core::Database& db) { return std::make_shared<FailingProvider>(db); };
    LogCapture log;
    const auto run = run_worker(deps);
    ASSERT_TRUE(run.result);
    EXPECT_NE(std::find(run.events.begin(), run.events.end(), "failed 3: catalogue locked"), run.events.end());
    EXPECT_NE(std::find(run.events.begin(), run.events.end(), "done 4: 1 missing"), run.events.end());
    EXPECT_TRUE(logged(log, QtCriticalMsg, "Catalog sync failed: catalogue locked"));
    EXPECT_TRUE(run.result->db);
    EXPECT_FALSE(run.result->provider);
    // The manifest holds two materials, but the sync threw before it could report a number, so the
    // count stays at 0.
    EXPECT_EQ(run.result->material_count, 0);
    EXPECT_EQ(run.result->orphaned.size(), 1u);
    EXPECT_EQ(run.events.back(), "finished");
}

TEST_F(StartupTest, TheSyncStepSaysWhenTheServiceCouldNotBeRead)
{
    qor::test::HttpFake fake;
    fake.on("GET", "/v1/acg-catalog", qor::test::FakeReply::json(R"({"assets": []})"));
    // Both cases end with no materials and with a provider. Only the event of step 3 tells an
    // empty answer from a service that gave none.
    const struct {
        std::string proxy;
        const char* event;
    } cases[] = {
        {fake.base_url(), "done 3: 0 materials"},  // the service answered: really nothing
        {"http://127.0.0.1:9", "failed 3: could not reach the service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        StartupDeps deps;
        deps.make_provider = [&](qor::core::Database& db) {
            return std::make_shared<qor::providers::AmbientCGProvider>(db, home / "m.json", proxy_at(c.proxy));
        };
        const auto run = run_worker(deps);
        ASSERT_TRUE(run.result);
        EXPECT_NE(std::find(run.events.begin(), run.events.end(), c.event), run.events.end());
        // Unlike a sync that throws, a service that cannot be reached leaves the provider in the
        // record, although the step is marked as failed in both cases.
        EXPECT_TRUE(run.result->provider);
        EXPECT_EQ(run.result->material_count, 0);
        EXPECT_EQ(run.events.back(), "finished");
    }
}

TEST_F(StartupTest, BeforeTheTermsAreAcceptedTheStepsSendNothing)
{
    qor::test::HttpFake fake;
    // The service would answer with one material, so a request sent by mistake would show in the
    // fake's list and could also turn the expected count of 0 into 1.
    fake.on("GET", "/v1/acg-catalog", qor::test::FakeReply::json(R"({"assets": [{"id": "Bricks1"}]})"));
    // The round with nothing saved has to come first: the manifest written for the second round
    // stays in the home until the test ends.
    for (const int saved : {0, 2}) {
        SCOPED_TRACE(saved);
        if (saved)
            write_manifest(saved);
        int checks = 0;
        StartupDeps deps;
        deps.may_send = false;
        // With may_send off the check must not even be called. It counts its calls because
        // returning no decision would otherwise look just like a normal check that found nothing.
        deps.check_update = [&](const std::string&, const ProgressFn&) -> std::optional<Decision> {
            ++checks;
            return std::nullopt;
        };
        deps.make_provider = [&](qor::core::Database& db) {
            // Without a path the provider uses the user's own manifest, the file write_manifest
            // fills, which is how the second round comes to its 2 materials.
            return std::make_shared<qor::providers::AmbientCGProvider>(db, std::nullopt, proxy_at(fake.base_url()));
        };
        const auto run = run_worker(deps);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(checks, 0);
        EXPECT_TRUE(fake.requests().empty());
        EXPECT_EQ(run.events[1], "done 0: after the terms");
        // Not being allowed to send does not keep the step from reading what is on disk. With two
        // materials saved it reports them, and only with nothing saved does it say that it waits
        // for the terms.
        const std::string step3 = saved ? "done 3: 2 materials" : "done 3: after the terms";
        EXPECT_NE(std::find(run.events.begin(), run.events.end(), step3), run.events.end());
        EXPECT_EQ(run.result->material_count, saved);
        EXPECT_TRUE(run.result->provider);
    }
}

TEST_F(StartupTest, DownloadsWithoutTheirFolderAreOrphanedUnlessTheirDriveIsAway)
{
    qor::test::write_file(home / "library/present/file.png", "x");
    const std::string away = (home / "media/usb/library/D5").string();
    // Declares a drive at a place where this test makes no folder, so D5 lies on a drive that is
    // away. Without this D5 would be one more missing download and the count would be 5.
    const qor::test::ScopedDrives drives({home / "media/usb"});
    // The index gives the id: D0 has an empty path, D1 and D4 have none, D2's folder exists, D3's
    // is gone and D5's lies on the absent drive. That leaves D0, D1, D3 and D4, so 4 of the 6 are
    // missing.
    seed_downloads({std::string(), std::nullopt, (home / "library/present").string(),
                    (home / "library/gone").string(), std::nullopt, away});
    LogCapture log;
    const auto run = run_worker();
    ASSERT_TRUE(run.result);
    EXPECT_NE(std::find(run.events.begin(), run.events.end(), "done 4: 4 missing"), run.events.end());
    EXPECT_TRUE(logged(log, QtWarningMsg, "Found 4 orphaned downloads (files missing)"));
    const auto& orphaned = run.result->orphaned;
    ASSERT_EQ(orphaned.size(), 4u);
    std::vector<std::string> ids;
    for (const auto& o : orphaned)
        ids.push_back(o.id);
    // Sorted so that the check does not depend on the order in which the catalogue returns its
    // rows.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (Events{"D0", "D1", "D3", "D4"}));
    for (const auto& o : orphaned) {
        EXPECT_EQ(o.cached_resolution, "2K");
        // An empty path and a null one both count as missing but stay different in the record, so
        // code that reads cache_path has to deal with both.
        if (o.id == "D0")
            EXPECT_EQ(o.cache_path, "");
        if (o.id == "D1")
            EXPECT_EQ(o.cache_path, std::nullopt);
        if (o.id == "D3")
            EXPECT_EQ(o.cache_path, (home / "library/gone").string());
    }
}

// A crash left an unfinished download folder, its archive, and a downloaded material halfway
// through being replaced: the start removes the first two and puts the material back before
// it looks for missing downloads.
TEST_F(StartupTest, AStartTidiesWhatACrashLeftInTheLibrary)
{
    const std::filesystem::path library = home / "data/qor/library";
    qor::test::write_file(library / "materials/.Bricks001_2K.partial/textures/a.png", "half");
    qor::test::write_file(library / "downloads/Bricks001_2K-JPG.zip", "half");
    qor::test::write_file(library / "materials/.D0_2K.old/textures/a.png", "the material");
    // The catalogue knows the material under its final name, D0_2K, while only .D0_2K.old is on
    // disk. If the missing downloads were looked for before the tidying, step 4 would report 1
    // missing instead of "all clean".
    seed_downloads({(library / "materials/D0_2K").string()});

    const auto run = run_worker();
    ASSERT_TRUE(run.result);
    EXPECT_NE(std::find(run.events.begin(), run.events.end(), "done 4: all clean"), run.events.end());
    EXPECT_FALSE(std::filesystem::exists(library / "materials/.Bricks001_2K.partial"));
    EXPECT_FALSE(std::filesystem::exists(library / "downloads/Bricks001_2K-JPG.zip"));
    EXPECT_EQ(qor::test::read_file(library / "materials/D0_2K/textures/a.png"), "the material");
    EXPECT_TRUE(qor::test::library_is_consistent(db_path(), library));
}

// Settings that could not be read name no library folder: the start takes it back from where
// the catalogue's downloads and own thumbnails lie, and stores it, instead of starting over in
// the default folder (every thumbnail fetched again, downloads landing elsewhere).
TEST_F(StartupTest, UnreadableSettingsKeepTheLibraryTheCatalogueLiesIn)
{
    namespace fs = std::filesystem;
    const fs::path chosen = home / "usb/Library";
    const fs::path other = home / "old/Lib";
    // The folder get_library_dir gives when the settings name none, so it is the expected result
    // both when nothing was found and when nothing had to be looked for.
    const fs::path fallback = home / "data/qor/library";
    // A catalogue row: a download's folder (is_downloaded 1) or an own thumbnail, made on disk
    // when `there`.
    struct Row {
        fs::path path;
        bool thumbnail;
        bool there;
    };
    // Broken JSON, an array in place of an object and an object behind a byte order mark all count
    // as unreadable. The object with only a theme is readable, so the default folder stands
    // although the catalogue points to the chosen one. In the third case the other folder holds
    // one item and the chosen one two, a download and a thumbnail, so the chosen one wins although
    // its rows come later.
    const struct {
        const char* name;
        const char* settings;
        std::vector<Row> rows;
        fs::path library;
    } cases[] = {
        {"downloads in a chosen folder", "GARBAGE{",
         {{chosen / "materials/D0_2K", false, true}, {chosen / "materials/D1", false, true}}, chosen},
        {"own thumbnails only", "\xef\xbb\xbf{}", {{chosen / "thumbnails/D0.jpg", true, true}}, chosen},
        {"the folder holding the most wins",
         "[1]",
         {{other / "materials/D0_2K", false, true},
          {chosen / "materials/D1_2K", false, true},
          {chosen / "thumbnails/D2.jpg", true, true}},
         chosen},
        {"recorded folders that are gone count for nothing",
         "GARBAGE{",
         {{chosen / "materials/D0_2K", false, false}, {other / "materials/D1_2K", false, true}},
         other},
        {"nothing recorded is there", "GARBAGE{", {{chosen / "materials/D0_2K", false, false}}, fallback},
        {"a folder outside a library's materials", "GARBAGE{", {{chosen / "elsewhere/D0_2K", false, true}},
         fallback},
        {"settings that were read are left alone", "{\"theme\": \"light\"}",
         {{chosen / "materials/D0_2K", false, true}}, fallback},
        {"the catalogue's data in the default folder", "GARBAGE{", {{fallback / "materials/D0_2K", false, true}},
         fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home, so the catalogue and the library folders of the case before
        // must go, or their files would count as evidence in this one.
        start_over_with_settings(c.settings);
        {
            // Lives only in this block, so its connection is gone before the worker opens the same
            // file.
            qor::core::Database db(db_path());
            std::vector<qor::core::MaterialRecord> records;
            for (std::size_t i = 0; i < c.rows.size(); ++i)
                records.push_back(qor::core::Json{{"id", "D" + std::to_string(i)}, {"source", "local"}, {"name", "D"}});
            db.upsert_materials_batch(records);
            db.connect([&](qor::core::Connection& conn) {
                for (std::size_t i = 0; i < c.rows.size(); ++i)
                    conn.execute(c.rows[i].thumbnail
                                     ? "UPDATE materials SET local_thumb_path = ? WHERE id = ?"
                                     : "UPDATE materials SET is_downloaded = 1, cache_path = ? WHERE id = ?",
                                 {c.rows[i].path.string(), "D" + std::to_string(i)});
            });
        }
        for (const Row& row : c.rows) {
            // A thumbnail row names a file and a download row a folder, so the folder gets a file
            // inside it. Rows that are not there stay in the catalogue with a path that leads
            // nowhere.
            if (row.there && row.thumbnail)
                qor::test::write_file(row.path, "jpeg");
            else if (row.there)
                qor::test::write_file(row.path / "textures/a.png", "png");
        }

        std::optional<fs::path> tidied;
        StartupDeps deps;
        // Notes the folder instead of tidying it. This shows that the library was already settled
        // when the tidying began; had it run first, it would have worked in the default folder.
        deps.tidy_library = [&](const fs::path& library) { tidied = library; };
        const auto run = run_worker(deps);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(tidied, c.library);
        EXPECT_EQ(qor::core::get_user_config().get_library_dir(), c.library);
        // Stored in the new settings file, and only when it is not the default folder anyway.
        qor::core::reset_user_config_for_tests();
        // Read after the reset, so the value comes from config.json and not from the object the
        // worker changed in memory.
        const qor::core::Json stored = qor::core::get_user_config().value("library_path");
        if (c.library == fallback)
            EXPECT_TRUE(stored.is_null()) << stored.dump();
        else
            EXPECT_EQ(stored, c.library.string());
    }
}

// After the user started afresh in a new library folder, the old one still holds most of what
// the catalogue records; with the settings lost, the start takes the folder of the latest
// download, import or capture back, whatever the order of the rows.
TEST_F(StartupTest, UnreadableSettingsKeepTheFolderOfTheLatestDownloadOrImport)
{
    namespace fs = std::filesystem;
    const fs::path old = home / "old/Lib";
    const fs::path fresh = home / "usb/Library";
    // A synced material downloaded at 2K, requested at `when`, or an own material imported (or
    // captured) at `when`, with its thumbnail; in the order of the catalogue's rows.
    struct Row {
        fs::path library;
        bool imported;
        const char* when;
        const char* later_request = nullptr;  // a request at 4K that never completed
    };
    // The sync stamps its rows at every start: later than anything the user did.
    const char* const synced_at = "2025-09-01T08:00:00.000000Z";
    // In the first case the old folder holds three of the four materials, yet the one download of
    // April in the fresh folder wins over March. In the third a single second decides, 10:00:01
    // against 10:00:00. In the fourth the request of May is for 4K while the material is there at
    // 2K, so the old folder's latest download is still the one of March.
    const struct {
        const char* name;
        std::vector<Row> rows;
        fs::path library;
    } cases[] = {
        {"started afresh, then a download",
         {{old, false, "2025-03-01T10:00:00Z"}, {old, false, "2025-03-02T10:00:00Z"},
          {old, true, "2025-03-03T10:00:00Z"}, {fresh, false, "2025-04-01T10:00:00Z"}},
         fresh},
        {"started afresh, then an import",
         {{old, false, "2025-03-01T10:00:00Z"}, {old, false, "2025-03-02T10:00:00Z"},
          {old, false, "2025-03-03T10:00:00Z"}, {fresh, true, "2025-04-01T10:00:00Z"}},
         fresh},
        {"one each: the later wins, not the first found",
         {{old, false, "2025-03-01T10:00:00Z"}, {fresh, false, "2025-03-01T10:00:01Z"}}, fresh},
        {"a request that never completed is no download",
         {{fresh, false, "2025-04-01T10:00:00Z"}, {old, false, "2025-03-01T10:00:00Z", "2025-05-01T10:00:00Z"}},
         fresh},
        {"the old folder after a return to it",
         {{fresh, true, "2025-04-01T10:00:00Z"}, {old, false, "2025-03-01T10:00:00Z"},
          {old, false, "2025-05-01T10:00:00Z"}},
         old},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over_with_settings("GARBAGE{");
        {
            qor::core::Database db(db_path());
            db.connect([&](qor::core::Connection& conn) {
                for (std::size_t i = 0; i < c.rows.size(); ++i) {
                    const Row& row = c.rows[i];
                    const std::string id = "M" + std::to_string(i);
                    // An own material's folder is its bare id and a download's also carries the
                    // resolution, for example materials/M3 against materials/M0_2K.
                    const fs::path folder = row.library / "materials" / (row.imported ? id : id + "_2K");
                    const fs::path thumbnail = row.library / "thumbnails" / (id + ".jpg");
                    // Written with plain SQL so that the test sets date_added itself. For an own
                    // material this is the time of the import, but for a synced one it is the
                    // sync's stamp, later than every other date here. A start that took it for the
                    // time of the download would rank the synced materials wrongly; their time has
                    // to come from the download queue.
                    conn.execute("INSERT INTO materials (id, source, name, is_downloaded, cached_resolution, "
                                 "cache_path, local_thumb_path, date_added) VALUES (?, ?, 'M', 1, '2K', ?, ?, ?)",
                                 {id, row.imported ? "local" : "ambientcg", folder.string(),
                                  row.imported ? qor::core::Json(thumbnail.string()) : qor::core::Json(),
                                  row.imported ? row.when : synced_at});
                    // The resolution equals the cached_resolution of the row above, which makes
                    // this the request that led to the download.
                    if (!row.imported)
                        conn.execute("INSERT INTO download_queue (material_id, resolution, queued_at) "
                                     "VALUES (?, '2K', ?)",
                                     {id, row.when});
                    if (row.later_request)
                        conn.execute("INSERT INTO download_queue (material_id, resolution, queued_at) "
                                     "VALUES (?, '4K', ?)",
                                     {id, row.later_request});
                    // The folder must really exist, as recorded paths that are gone count for
                    // nothing when the library is looked for.
                    qor::test::write_file(folder / "textures/a.png", "png");
                    if (row.imported)
                        qor::test::write_file(thumbnail, "jpeg");
                }
            });
        }

        StartupDeps deps;
        // Does nothing, so the folders stay as the test made them; the folder that was found is
        // read from the settings instead.
        deps.tidy_library = [](const fs::path&) {};
        const auto run = run_worker(deps);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(qor::core::get_user_config().get_library_dir(), c.library);
    }
}

// With config.json unreadable, the settings' last good copy gives the folder in force back
// exactly, with every other setting, where the catalogue's evidence points elsewhere; only
// when the copy is lost too does the start take the folder from the catalogue, and then it
// says what told it.
TEST_F(StartupTest, UnreadableSettingsComeBackFromTheirLastGoodCopyElseFromTheCatalogue)
{
    namespace fs = std::filesystem;
    using By = qor::ui::InitResult::LibraryFound::By;
    const fs::path first = home / "old/Lib";
    const fs::path second = home / "usb/Library";
    const fs::path third = home / "usb/Other";
    const fs::path fallback = home / "data/qor/library";
    // A synced material downloaded at 2K and requested at `when` (none: its request was lost to
    // a salvage), or an own material imported at `when`.
    struct Row {
        fs::path library;
        bool imported;
        const char* when;
    };
    // The settings in force name the first folder, but the latest download lies in the second. The
    // copy of the settings and the catalogue thus give different answers, and the result shows
    // which of them was used.
    const std::vector<Row> back_in_the_first = {{first, false, "2025-03-01T10:00:00Z"},
                                                {first, false, "2025-03-02T10:00:00Z"},
                                                {second, false, "2025-04-01T10:00:00Z"}};
    // Here the latest evidence is the import of May in the third folder, so without the copy
    // neither the first folder, which holds the most, nor the second, with the latest download,
    // may win.
    const std::vector<Row> two_others_then_the_first = {{first, false, "2025-03-01T10:00:00Z"},
                                                        {first, false, "2025-03-02T10:00:00Z"},
                                                        {second, false, "2025-04-01T10:00:00Z"},
                                                        {third, true, "2025-05-01T10:00:00Z"}};
    const struct {
        const char* name;
        std::vector<Row> rows;
        std::optional<fs::path> in_force;  // none: the default folder
        bool copy_readable;
        fs::path library;
        // Empty when the folder came from the last good copy. It is set only when the catalogue
        // had to tell, and then names the kind of evidence that decided.
        std::optional<By> found_by;
    } cases[] = {
        {"back in the first folder, nothing new made there", back_in_the_first, first, true, first, {}},
        {"a download in a new folder after a salvage",
         {{first, true, "2025-03-01T10:00:00Z"}, {second, false, nullptr}, {second, false, nullptr}}, second, true,
         second, {}},
        {"a download and an import in two other folders, then back in the first", two_others_then_the_first, first,
         true, first, {}},
        {"back to the default folder",
         {{fallback, false, "2025-03-01T10:00:00Z"}, {second, false, "2025-04-01T10:00:00Z"}}, std::nullopt, true,
         fallback, {}},
        {"the copy lost too: the latest download", back_in_the_first, first, false, second, By::LatestDownload},
        {"the copy lost too: the latest import", two_others_then_the_first, first, false, third,
         By::LatestOwnMaterial},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over_with_settings("{}");
        {
            // Saving through the settings object leaves the folder, the theme and the favourite in
            // config.json and in its last good copy. Only afterwards is config.json overwritten,
            // so the copy still holds all three.
            qor::core::UserConfig& settings = qor::core::get_user_config();
            settings.set_library_dir(c.in_force ? std::optional<std::string>(c.in_force->string()) : std::nullopt);
            settings.set_theme("light");
            settings.add_favorite("M0");
        }
        qor::test::write_file(home / "cfg/qor/config.json", "GARBAGE{");
        // Cut off in the middle of an object, so the copy exists but cannot be parsed and the
        // start has to turn to the catalogue.
        if (!c.copy_readable)
            qor::test::write_file(home / "cfg/qor/config.last-good.json", "{\"theme\": ");
        // Without this the worker would go on with the settings still in memory and never read the
        // broken file.
        qor::core::reset_user_config_for_tests();
        {
            qor::core::Database db(db_path());
            db.connect([&](qor::core::Connection& conn) {
                for (std::size_t i = 0; i < c.rows.size(); ++i) {
                    const Row& row = c.rows[i];
                    const std::string id = "M" + std::to_string(i);
                    const fs::path folder = row.library / "materials" / (row.imported ? id : id + "_2K");
                    conn.execute("INSERT INTO materials (id, source, name, is_downloaded, cached_resolution, "
                                 "cache_path, date_added) VALUES (?, ?, 'M', 1, '2K', ?, ?)",
                                 {id, row.imported ? "local" : "ambientcg", folder.string(),
                                  row.imported ? row.when : "2025-09-01T08:00:00Z"});
                    // A synced material without a time gets no queue row, so nothing in the
                    // catalogue says when it was downloaded; its date_added is only the sync's
                    // stamp.
                    if (!row.imported && row.when)
                        conn.execute("INSERT INTO download_queue (material_id, resolution, queued_at) "
                                     "VALUES (?, '2K', ?)",
                                     {id, row.when});
                    qor::test::write_file(folder / "textures/a.png", "png");
                }
            });
        }

        std::optional<fs::path> tidied;
        StartupDeps deps;
        // The folder handed to the tidying must already be the recovered one, whether it came from
        // the copy or from the catalogue.
        deps.tidy_library = [&](const fs::path& library) { tidied = library; };
        const auto run = run_worker(deps);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(tidied, c.library);
        qor::core::UserConfig& settings = qor::core::get_user_config();
        EXPECT_EQ(settings.get_library_dir(), c.library);
        // The failed read stays on record after the recovery, so later code can still tell that
        // config.json was lost and, by from_last_good, what replaced it.
        ASSERT_TRUE(settings.unreadable());
        EXPECT_EQ(settings.unreadable()->from_last_good, c.copy_readable);
        // The catalogue can give back only the folder. Without the copy the theme is "dark" again,
        // the value in force when none is stored, and the favourite M0 is lost.
        EXPECT_EQ(settings.get_theme(), c.copy_readable ? "light" : "dark");
        EXPECT_EQ(settings.is_favorite("M0"), c.copy_readable);
        // Stops the test here if only one of the two is set, since the lines below read the found
        // record without asking again.
        ASSERT_EQ(run.result->library_found.has_value(), c.found_by.has_value());
        if (c.found_by) {
            EXPECT_EQ(run.result->library_found->folder, c.library);
            EXPECT_EQ(run.result->library_found->by, *c.found_by);
        }
        // The next start reads the same folder from config.json.
        qor::core::reset_user_config_for_tests();
        // A readable file at this point means that the worker wrote good settings over the broken
        // text, and did not just correct the ones in memory.
        EXPECT_FALSE(qor::core::get_user_config().unreadable());
        EXPECT_EQ(qor::core::get_user_config().get_library_dir(), c.library);
    }
}

TEST_F(StartupTest, AFailedCacheCheckIsMarkedAndThePluginStepStillRuns)
{
    // A folder name longer than the file system allows cannot be tested for existence.
    seed_downloads({(home / std::string(300, 'x')).string()});
    LogCapture log;
    const auto run = run_worker();
    ASSERT_TRUE(run.result);
    // Only the beginning is compared, because the rest of the message is the system's own error
    // text.
    const auto failed = std::find_if(run.events.begin(), run.events.end(),
                                     [](const std::string& e) { return e.rfind("failed 4: ", 0) == 0; });
    ASSERT_NE(failed, run.events.end());
    // The plugin step has to follow the failed event directly: a failure in step 4 is marked and
    // the run goes on, unlike one in step 1 or 2, which ends it.
    EXPECT_EQ(*(failed + 1), "active 5");
    EXPECT_TRUE(logged(log, QtCriticalMsg, "Cache integrity check failed: "));
    // A check that failed names no material as missing, so a path that could not be tested is not
    // taken for a lost download.
    EXPECT_TRUE(run.result->orphaned.empty());
    EXPECT_EQ(run.events.back(), "finished");
}

TEST_F(StartupTest, PluginStepNamesWhatItUpdatedAndNeverFails)
{
    const struct {
        const char* name;
        std::function<std::vector<std::string>()> refresh;
        const char* detail;
    } cases[] = {
        {"two updated", [] { return std::vector<std::string>{"Maya", "Blender"}; }, "done 5: 2 updated: Maya, Blender"},
        {"raises", []() -> std::vector<std::string> { throw std::runtime_error("no permission"); }, "done 5: "},
    };
    write_manifest(1);  // the sync step reads it and sends nothing
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartupDeps deps;
        deps.refresh_plugins = c.refresh;
        LogCapture log;
        const auto run = run_worker(deps);
        // The whole event is compared, so for the refresh that throws this also proves that the
        // detail is empty. The error text goes to the log and not to the splash.
        EXPECT_NE(std::find(run.events.begin(), run.events.end(), c.detail), run.events.end());
        EXPECT_EQ(std::count_if(run.events.begin(), run.events.end(),
                                [](const std::string& e) { return e.rfind("failed", 0) == 0; }),
                  0);
        // Both sides are booleans, so the test fails when the warning is absent after the throw
        // and also when it appears after a refresh that worked.
        EXPECT_EQ(logged(log, QtWarningMsg, "Plugin auto-update failed: no permission"),
                  std::string(c.name) == "raises");
        EXPECT_EQ(run.events.back(), "finished");
    }
}

TEST_F(StartupTest, AnErrorOutsideTheStepGuardsEndsTheRunWithoutARecord)
{
    StartupDeps deps;
    // An int is no std::exception, so it passes the guard that turns other failures of this step
    // into "failed 1" and reaches only the outermost one.
    deps.settings = []() -> qor::core::UserConfig& { throw 42; };
    LogCapture log;
    const auto run = run_worker(deps);
    // The thread still comes to its end although finished_init is not emitted. Code that waits for
    // that signal alone would not learn that this run is over.
    EXPECT_TRUE(run.ended);
    EXPECT_FALSE(run.result);
    // Step 1 is left active: neither a done nor a failed event follows it, and no "finished"
    // either.
    EXPECT_EQ(run.events, (Events{"active 0", "done 0: up to date", "active 1"}));
    EXPECT_TRUE(logged(log, QtCriticalMsg, "Start-up worker failed"));
}

}  // namespace

namespace {

// Starting anew from a damaged catalogue: the splash says the damaged file is being read while
// it is, and a new catalogue that cannot be made (a full disk) puts the damaged file back where
// it was, so that the next start finds it and asks again.
TEST_F(StartupTest, StartingAnewReadsTheDamagedFileAndPutsItBackWhenNoNewCatalogueIsMade)
{
    const std::string reading = "status: Reading the damaged catalogue\u2026";
    for (const bool made : {true, false}) {
        SCOPED_TRACE(made ? "the new catalogue is made" : "the disk is full");
        const std::filesystem::path folder = db_path().parent_path();
        // Clears away the first round's new catalogue and the damaged file kept beside it, which
        // would otherwise be found again when the second round counts the kept files.
        std::filesystem::remove_all(folder);
        qor::test::make_user_catalogue(db_path());
        qor::test::damage_catalogue(db_path(), qor::test::Damage::FirstPage);
        // Taken after the damage, so the later comparisons demand the very bytes the worker found,
        // damage included.
        const std::string damaged = qor::test::read_file(db_path());
        StartupDeps deps;
        deps.may_send = false;
        deps.start_anew_from = db_path();
        // In the other round make_database stays unset and the program's own part creates the new
        // catalogue.
        if (!made)
            deps.make_database = [this]() -> std::shared_ptr<qor::core::Database> {
                qor::test::write_file(db_path(), "");  // what the failed attempt left
                qor::test::write_file(db_path().string() + "-wal", "a new journal");
                throw qor::core::OperationalError("database or disk is full", 13 /* SQLITE_FULL */);
            };
        LogCapture log;
        const auto run = run_worker(deps);
        ASSERT_TRUE(run.result);
        const auto active = std::find(run.events.begin(), run.events.end(), "active 2");
        ASSERT_NE(active, run.events.end());
        // Takes at most the three events after "active 2". The min keeps the end of the range
        // inside the list when the run stopped early, so a short run fails the comparison instead
        // of reading past the end.
        const Events step(active + 1, active + std::min<std::ptrdiff_t>(4, run.events.end() - active));
        // The empty status takes the reading text off the splash again. It has to come before the
        // step's outcome in both rounds, also when the new catalogue then fails.
        EXPECT_EQ(step, (Events{reading, "status: ", made ? "done 2: " : "failed 2: database or disk is full"}));

        std::vector<std::filesystem::path> kept;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().rfind("library.damaged-", 0) == 0)
                kept.push_back(entry.path());
        if (made) {
            ASSERT_TRUE(run.result->rebuilt);
            EXPECT_EQ(run.result->rebuilt->saved.notes, 2);
            ASSERT_EQ(kept.size(), 1u);
            // Compared inside EXPECT_TRUE, so a mismatch does not print two whole database files.
            EXPECT_TRUE(qor::test::read_file(kept[0]) == damaged);
            continue;
        }
        EXPECT_FALSE(run.result->db);
        EXPECT_FALSE(run.result->rebuilt);
        // The user is asked again about the file back in its place, and told why.
        ASSERT_TRUE(run.result->damaged);
        EXPECT_EQ(run.result->damaged->path, db_path());
        // The text in brackets is the message of the exception thrown above, passed on unchanged
        // so that the user learns the cause.
        EXPECT_EQ(run.result->damaged->reason, "no new catalogue could be made beside it (database or disk is full)");
        EXPECT_TRUE(kept.empty());
        EXPECT_TRUE(qor::test::read_file(db_path()) == damaged);
        const std::string wal = db_path().string() + "-wal";
        // A -wal file beside the catalogue counts as that catalogue's own log, so the one left by
        // the failed attempt must not stay next to the file that was put back. Having no log there
        // at all is fine too.
        EXPECT_TRUE(!std::filesystem::exists(wal) || qor::test::read_file(wal) != "a new journal");
        EXPECT_TRUE(logged(log, QtCriticalMsg, "the damaged catalogue is back at " + db_path().string()));
    }
}

// Work since the last checkpoint, only in the damaged catalogue's write-ahead log, comes over
// into the new catalogue, and the log is kept aside with the file as it was.
TEST_F(StartupTest, StartingAnewCarriesOverTheWorkInTheLog)
{
    qor::test::make_user_catalogue(db_path());
    qor::test::write_recent_work_to_log(db_path(), [](qor::core::Database& db) {
        db.set_material_note(qor::test::synced_id(10), "recent");
        const std::string floors = db.create_collection("Floors");
        db.add_to_collection(floors, qor::test::synced_id(12));
    });
    // The damage comes last, because writing the recent work opens the catalogue as a normal
    // database.
    qor::test::damage_catalogue(db_path(), qor::test::Damage::FirstPage);
    // Read before the run, since the worker moves the log away together with the damaged file.
    const std::string log = qor::test::read_file(db_path().string() + "-wal");
    StartupDeps deps;
    deps.may_send = false;
    deps.start_anew_from = db_path();
    const auto run = run_worker(deps);
    ASSERT_TRUE(run.result);
    ASSERT_TRUE(run.result->rebuilt);
    // The user catalogue alone yields 2 notes, as the test before this one shows, so the third can
    // only be "recent" from the log. The counts of collections and members likewise include
    // "Floors" and its one material.
    EXPECT_EQ(run.result->rebuilt->saved.notes, 3);
    EXPECT_EQ(run.result->rebuilt->saved.collections, 2);
    EXPECT_EQ(run.result->rebuilt->saved.members, 3);
    std::vector<std::string> kept_logs;
    // The extension begins at the last dot, so a kept log ends in ".db-wal" as a whole. This
    // leaves out the kept database itself, which has the same beginning.
    for (const auto& entry : std::filesystem::directory_iterator(db_path().parent_path()))
        if (entry.path().filename().string().rfind("library.damaged-", 0) == 0
            && entry.path().extension() == ".db-wal")
            kept_logs.push_back(qor::test::read_file(entry.path()));
    ASSERT_EQ(kept_logs.size(), 1u);
    EXPECT_TRUE(kept_logs[0] == log);
}

}  // namespace
