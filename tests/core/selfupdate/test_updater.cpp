/*
 * Drives an UpdateManager through whole update rounds against an UpdateWorld, which supplies a
 * scripted update service, an install folder on disk and a recording launcher. A typical test sets
 * the service's reply, attaches signal spies, runs a check on the worker thread, then compares
 * signals, log text, requests and installed files. Spies have to be attached before the check, and
 * the event loop has to run before they are counted. Staging and installing are checked as
 * separate steps, since a staged update leaves the installed files alone until
 * restart_and_install() or install_on_quit().
 */
#include "qor/core/selfupdate/updater.h"

#include <cerrno>
#include <fstream>
#include <functional>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/core/selfupdate/update_service.h"

using namespace qor::core;
using namespace qor::test;
using updater::UpdateManager;
namespace fs = std::filesystem;

namespace {

// The one-hour intervals outlast any test here, so no recheck or cleanup fires in the middle of
// one. Tests that need another interval or a stop_wait bound change a field of the returned copy.
UpdateManager::Timing quick()
{
    UpdateManager::Timing t;
    t.first_check = std::chrono::milliseconds(20);
    t.recheck = std::chrono::hours(1);
    t.cleanup_delay = std::chrono::hours(1);
    return t;
}

// Runs one check and waits for its worker to end.
void check_and_wait(UpdateManager& m)
{
    // A failed ASSERT in this helper returns from the helper only; the calling test carries on
    // after it.
    m.check_now();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m.is_checking(); }, 10000));
    // Delivers what is still queued for this thread once checking has ended, so callers can count
    // signals at once.
    QCoreApplication::processEvents();
}

// Records signals from construction onwards, so it must be built before the check it observes. The
// downloading signal is not covered and does not count towards total().
struct Spies {
    explicit Spies(UpdateManager* m)
        : available(m, &UpdateManager::available), progress(m, &UpdateManager::progress),
          ready(m, &UpdateManager::ready), failed(m, &UpdateManager::failed)
    {
    }
    int total() const { return int(available.count() + progress.count() + ready.count() + failed.count()); }
    QSignalSpy available, progress, ready, failed;
};

}  // namespace

// Four outcomes that must not disturb the user: no manifest, the same version, an older one, and a
// newer one whose files are already in place.
TEST(UpdateManagerTest, SilentChecksChangeNothing)
{
    UpdateWorld w;
    UpdateManager m("2.3.0", w.ctx, quick());
    Spies spies(&m);
    EXPECT_TRUE(m.version().isEmpty());
    EXPECT_TRUE(m.notes().isEmpty());
    EXPECT_FALSE(m.is_ready());

    check_and_wait(m);  // 404
    w.publish("2.3.0", {{"qorvane", "same version"}});
    check_and_wait(m);
    w.publish("2.2.0", {{"qorvane", "older"}});
    check_and_wait(m);
    w.publish("2.4.0", {{"qorvane", "old exe"}});  // newer, but the files already match
    check_and_wait(m);
    EXPECT_EQ(spies.total(), 0);
    // Four requests prove that each check really reached the service, so the zero signals do not
    // come from skipped checks.
    EXPECT_EQ(w.service.requests("/v1/update/qor/linux").size(), 4u);
    EXPECT_TRUE(m.version().isEmpty());
    EXPECT_FALSE(m.is_ready());
}

TEST(UpdateManagerTest, TimersStartChecksAndStopEndsThem)
{
    UpdateWorld w;
    UpdateManager::Timing t = quick();
    // Short enough to see repeats: with the first check at 20 ms, reaching three requests takes
    // two further rounds from the recheck timer.
    t.recheck = std::chrono::milliseconds(150);
    UpdateManager m("2.3.0", w.ctx, t);
    m.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.service.requests("/v1/update/qor/linux").size() >= 3; }, 10000));
    m.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m.is_checking(); }, 5000));
    // Counted only after the worker has ended, because a check in flight when stop() was called
    // could still add a request.
    const std::size_t after_stop = w.service.requests("/v1/update/qor/linux").size();
    // Longer than two recheck intervals of 150 ms, so a timer that was still alive would show up
    // as an extra request.
    QTest::qWait(400);
    EXPECT_EQ(w.service.requests("/v1/update/qor/linux").size(), after_stop);
}

// When staging is ruled out, by the environment variable or by a folder that is not an install
// root, the manager emits available with version and notes and does not become ready.
TEST(UpdateManagerTest, AnnouncesWhatItCannotStage)
{
    UpdateWorld w;
    w.publish("2.4.0", {{"qorvane", "new exe"}});
    {
        ScopedEnv env;
        env.set("QOR_DEV_NO_SELF_UPDATE", "1");
        UpdateManager m("2.3.0", w.ctx, quick());
        Spies spies(&m);
        check_and_wait(m);
        ASSERT_EQ(spies.available.count(), 1);
        EXPECT_EQ(spies.available[0][0].toString(), "2.4.0");
        EXPECT_EQ(spies.available[0][1].toString(), "Notes of 2.4.0");
        EXPECT_FALSE(m.is_ready());
    }
    fs::remove(w.root / "unins000.exe");  // no install root
    UpdateManager m("2.3.0", w.ctx, quick());
    Spies spies(&m);
    check_and_wait(m);
    check_and_wait(m);  // and later ticks check again
    // The same version is announced by both checks: nothing was staged, so checking stays open and
    // the announcement is not held back as a repeat.
    EXPECT_EQ(spies.available.count(), 2);
    EXPECT_EQ(m.version(), "2.4.0");
    EXPECT_EQ(m.notes(), "Notes of 2.4.0");

    // A failure after the announcement keeps what was announced.
    SigningKey stranger;
    Json payload = w.publish("2.5.0", {{"qorvane", "newer exe"}});
    // Replaces the reply that publish() has just set with the same payload signed by a key other
    // than the world's, so the signature is the only thing wrong.
    w.service.on("GET", "/v1/update/qor/linux", FakeReply::json(signed_document(payload, stranger)));
    LogCapture log;
    check_and_wait(m);
    ASSERT_EQ(spies.failed.count(), 1);
    EXPECT_EQ(spies.failed[0][0].toString(), "Update manifest signature is not valid");
    EXPECT_TRUE(log.contains("Background update check failed: Update manifest signature is not valid"));
    // Still 2.4.0 and not 2.5.0: a manifest that fails its signature check must not alter the
    // announced version.
    EXPECT_EQ(m.version(), "2.4.0");

    // Unlike a 404, which passes silently, a 500 is reported through failed.
    w.service.on("GET", "/v1/update/qor/linux", FakeReply::status_only(500));
    check_and_wait(m);
    ASSERT_EQ(spies.failed.count(), 2);
    EXPECT_TRUE(spies.failed[1][0].toString().startsWith("500 Server Error"));
}

// An error of any kind in the check thread fails the check; nothing leaves the thread.
TEST(UpdateManagerTest, AnErrorOfAnyKindFailsTheCheck)
{
    UpdateWorld w;
    w.publish("2.4.0", {{"qorvane", "new exe"}});
    // An int is not a std::exception, so only a catch-all handler stops it. An exception escaping
    // a thread would end the process.
    w.ctx.headers = []() -> qor::core::selfupdate::HeaderList { throw 42; };
    UpdateManager m("2.3.0", w.ctx, quick());
    Spies spies(&m);
    LogCapture log;
    check_and_wait(m);
    ASSERT_EQ(spies.failed.count(), 1);
    EXPECT_EQ(spies.failed[0][0].toString(), "Unknown error");
    EXPECT_TRUE(log.contains("Background update check failed: unknown error"));
    EXPECT_FALSE(m.is_ready());
}

// Follows one update from check to staging to restart, and checks that each step can happen only
// once.
TEST(UpdateManagerTest, StagesThenRestartsIntoTheUpdate)
{
    UpdateWorld w;
    Json big = w.blob("lib/big.so", "big library");
    // Above 2147483647, the signed 32-bit maximum, so narrowing to int anywhere on the way would
    // change the reported numbers.
    big["z"] = 3000000000LL;  // a transfer count past 32 bits reaches the window unchanged
    Json payload = {{"product", "qor"}, {"platform", "linux"}, {"version", "2.4.0"}, {"exe", "qorvane"},
                    {"files", Json::array({w.blob("qorvane", "new exe"), big})}};
    w.service.on("GET", "/v1/update/qor/linux", FakeReply::json(signed_document(payload, w.key)));

    UpdateManager m("2.3.0", w.ctx, quick());
    Spies spies(&m);
    QSignalSpy downloading(&m, &UpdateManager::downloading);
    EXPECT_FALSE(m.restart_and_install());  // nothing staged yet
    LogCapture log;
    check_and_wait(m);
    ASSERT_EQ(spies.ready.count(), 1);
    ASSERT_EQ(downloading.count(), 1);
    EXPECT_EQ(downloading[0][0].toString(), "2.4.0");
    EXPECT_EQ(spies.ready[0][0].toString(), "2.4.0");
    EXPECT_EQ(spies.ready[0][1].toString(), "");  // no notes in the manifest
    ASSERT_EQ(spies.progress.count(), 2);
    // The 7 bytes of "new exe" plus 3000000000 give 3000000007; in the last report both arguments
    // have reached that total.
    EXPECT_EQ(spies.progress[1][0].toLongLong(), 3000000007LL);
    EXPECT_EQ(spies.progress[1][1].toLongLong(), 3000000007LL);
    EXPECT_TRUE(log.contains("Update 2.4.0 staged; installs on restart or quit"));
    EXPECT_TRUE(m.is_ready());

    // No further check once staged.
    const std::size_t requests = w.service.requests().size();
    m.check_now();
    // Tested without waiting: a staged manager returns from check_now() without starting a worker.
    EXPECT_FALSE(m.is_checking());
    EXPECT_EQ(w.service.requests().size(), requests);

    // Staging has not touched the installed executable; the swap happens inside
    // restart_and_install().
    EXPECT_EQ(read_file(w.root / "qorvane"), "old exe");
    ASSERT_TRUE(m.restart_and_install());
    EXPECT_EQ(read_file(w.root / "qorvane"), "new exe");
    const auto call = w.launcher->calls().back();
    EXPECT_TRUE(call.detached);
    EXPECT_EQ(call.request.program, w.canonical_root() / "qorvane");
    EXPECT_EQ(call.request.arguments, std::vector<std::string>{"--after-update"});
    // The staged update is used up, so a second press answers false and the launcher still has one
    // call.
    EXPECT_FALSE(m.restart_and_install());
    m.install_on_quit();  // already applied: nothing
    EXPECT_EQ(w.launcher->calls().size(), 1u);
}

// Pressing the restart button never throws: every failure is logged and answered with false.
TEST(UpdateManagerTest, RestartAnswersFalseWhenItCannotRestart)
{
    // Each spoil function runs after staging has succeeded, so the failure falls in the restart
    // itself and not in the check.
    const struct {
        const char* name;
        std::function<void(UpdateWorld&)> spoil;
    } cases[] = {
        {"no executable in the journal",
         [](UpdateWorld& w) {
             Json journal = Json::parse(read_file(selfupdate::journal_path(w.root)));
             journal.erase("exe");
             selfupdate::write_journal(w.root, journal);
         }},
        {"the start fails", [](UpdateWorld& w) { w.launcher->fail_with(ENOENT); }},
        {"the swap fails", [](UpdateWorld& w) { fs::create_directories(w.root / "qor_files.json"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld w;
        w.publish("2.4.0", {{"qorvane", "new exe"}});
        UpdateManager m("2.3.0", w.ctx, quick());
        check_and_wait(m);
        ASSERT_TRUE(m.is_ready());
        c.spoil(w);
        LogCapture log;
        // Starts as true so that a throw, which would skip the assignment, also fails the
        // EXPECT_FALSE below.
        bool restarted = true;
        EXPECT_NO_THROW(restarted = m.restart_and_install());
        EXPECT_FALSE(restarted);
        EXPECT_TRUE(log.contains("Restarting into the update failed: "));
    }
}

// A failed install must not use up the staged update: the same manager has to succeed once the
// obstacle is gone.
TEST(UpdateManagerTest, InstallOnQuitRetriesAndLogsFailures)
{
    UpdateWorld w;
    w.publish("2.4.0", {{"qorvane", "new exe"}, {"lib/a.so", "a"}});
    UpdateManager m("2.3.0", w.ctx, quick());
    check_and_wait(m);
    ASSERT_TRUE(m.is_ready());

    // The journal has gone: the swap-in answers false and the manager stays ready.
    const std::string journal = read_file(selfupdate::journal_path(w.root));
    fs::remove(selfupdate::journal_path(w.root));
    EXPECT_FALSE(m.restart_and_install());
    write_file(selfupdate::journal_path(w.root), journal);

    // A swap-in that fails is logged on quit, and a later quit tries again.
    fs::create_directories(w.root / "qor_files.json");  // the file list cannot be written
    {
        LogCapture log;
        m.install_on_quit();
        EXPECT_TRUE(log.contains("Applying the update on quit failed"));
    }
    fs::remove(w.root / "qor_files.json");
    // Succeeds without a new check, so the staged files have survived the failed attempt.
    m.install_on_quit();
    EXPECT_EQ(read_file(w.root / "lib" / "a.so"), "a");
    EXPECT_EQ(read_file(w.root / "qorvane"), "new exe");
    EXPECT_TRUE(w.launcher->calls().empty());  // quitting starts nothing
}

// stop() must return after stop_wait even if the worker is stuck in a request, and the manager can
// then be deleted while that worker runs on.
TEST(UpdateManagerTest, StopWaitsABoundedTimeForAWorker)
{
    UpdateWorld w;
    FakeReply slow = FakeReply::status_only(404);
    // Thirty times the 100 ms stop_wait below, so the worker is certain to be still waiting for
    // its reply when stop() gives up.
    slow.delay_before = std::chrono::milliseconds(3000);
    w.service.on("GET", "/v1/update/qor/linux", slow);
    UpdateManager::Timing t = quick();
    t.stop_wait = std::chrono::milliseconds(100);
    // Allocated by hand so that the test can choose the moment of destruction, in the middle of
    // the request.
    auto* m = new UpdateManager("2.3.0", w.ctx, t);
    m->stop();  // no worker: only the timers stop
    m->check_now();
    // Makes sure the request has arrived, so that stop() meets a busy worker and not one yet to
    // begin.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.service.requests().empty(); }, 5000));
    m->stop();
    EXPECT_FALSE(m->is_checking());  // given up on and no longer the manager's
    delete m;                        // a running worker is never destroyed
    // Keeps the event loop turning after the delete, so a late event aimed at the destroyed
    // manager would surface here.
    QTest::qWait(1500);
}

// While the worker hashes large installed files for its plan, stop() ends it within its bound
// and the stopped check reports nothing.
TEST(UpdateManagerTest, StopEndsAWorkerThatIsPlanning)
{
    UpdateWorld w;
    Json files = Json::array({w.blob("qorvane", "new exe")});
    for (const char* name : {"data/a.pak", "data/b.pak", "data/c.pak"}) {
        // Holes of the largest size a manifest allows: the size matches, so each is read whole.
        fs::create_directories(w.root / "data");
        { std::ofstream(w.root / name); }
        fs::resize_file(w.root / name, std::uintmax_t(selfupdate::MAX_FILE_BYTES));
        // The made-up hash cannot be ruled out by size, so the worker has to read the whole file
        // to find the mismatch. Three such files keep it busy well past the 100 ms pause below.
        files.push_back(Json({{"p", name}, {"h", std::string(64, 'a')}, {"s", selfupdate::MAX_FILE_BYTES}}));
    }
    const Json payload = {{"product", "qor"}, {"platform", "linux"}, {"version", "2.4.0"}, {"exe", "qorvane"},
                          {"files", files}};
    w.service.on("GET", "/v1/update/qor/linux", FakeReply::json(signed_document(payload, w.key)));

    UpdateManager::Timing t = quick();
    t.stop_wait = std::chrono::milliseconds(500);
    UpdateManager m("2.3.0", w.ctx, t);
    Spies spies(&m);
    LogCapture log;
    m.check_now();
    // The worker is a child of the manager and exists as soon as check_now() returns, so it can be
    // looked up without waiting.
    QPointer<updater::StageWorker> worker = m.findChild<updater::StageWorker*>();
    ASSERT_TRUE(worker);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.service.requests("/v1/update/qor/linux").empty(); }, 5000));
    QTest::qWait(100);  // now hashing
    m.stop();
    ASSERT_TRUE(worker);
    // Finished within the 500 ms bound means the worker broke off its hashing, rather than being
    // abandoned as in the test above.
    EXPECT_TRUE(worker->isFinished());
    // Lets any queued signal arrive first; otherwise a total of zero would prove nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(spies.total(), 0);
    EXPECT_FALSE(log.contains("Background update check failed"));
    if (!worker->isFinished())
        EXPECT_TRUE(QTest::qWaitFor([&] { return worker && worker->isFinished(); }, 30000));  // never leave it running
}
