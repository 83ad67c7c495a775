/*
 * Runs the program's entry code inside the test process and checks what it leaves behind: its
 * status, log lines, stored settings, windows and launched programs. Each test prepares files
 * under the fixture's home, takes a set of dependencies from deps(), replaces the ones it cares
 * about, and calls run(), which returns only when the start or the window's loop has ended.
 * Answers to dialogs must therefore be queued in a ModalDriver, and hooks such as on_window set,
 * before run() is called. The fixture's counters and log go on across several runs in one test, so
 * loops reset them or compare with a value taken earlier. One test also starts the built program
 * as a child process, to have a real first copy.
 */
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include "qor/core/library/library_move.h"
#include "qor/providers/tarnwick.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/thumbnail_loader.h"
#include "qor/ui/dialogs/onboarding.h"
#include "qor/ui/main_window/main_window.h"
#include "qor/ui/startup/splash_screen.h"
#include "qor/ui/startup/instance_lock.h"
#include "qor/ui/widgets/thread_keeper.h"
#include "tests/app/app_fixture.h"
#include "tests/support/http_fake.h"
#include "tests/support/library_check.h"
#include "tests/support/modal_driver.h"
#include "tests/support/scoped_env.h"

namespace {

using qor::core::selfupdate::Decision;
using qor::core::selfupdate::ProgressFn;
using qor::test::AppTest;
using qor::test::ModalDriver;
namespace fs = std::filesystem;

// Splits at newlines without keeping them. A last line with no newline still counts, a newline at
// the very end adds no empty line, and empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Log lines written by the entry code itself.
std::vector<std::string> entry_lines(const std::string& log)
{
    // Lines are picked by the logger's tag with a space on both sides. A message that runs over
    // several lines counts once, since its later lines carry no tag.
    std::vector<std::string> out;
    for (const std::string& line : lines_of(log))
        if (line.find(" [__main__] ") != std::string::npos)
            out.push_back(line);
    return out;
}

// Looks through the application's top-level widgets whether shown or not, so a splash screen that
// was only hidden and not destroyed still counts as left.
bool splash_left()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<qor::ui::SplashScreen*>(w))
            return true;
    return false;
}

TEST_F(AppTest, AnUpdateFinishedFromThePreviousRunEndsTheStartAtOnce)
{
    // The light theme differs from the dark one expected at the end, so a start that got as far as
    // applying the settings would be noticed.
    write_settings(R"({"theme": "light"})");
    stage_update(true);
    EXPECT_EQ(run(deps()), 0);
    const auto calls = launcher->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].detached);
    // The program is launched by its resolved path, so the expected path is built from the
    // canonical root. With a temporary folder reached through a symbolic link, the plain path
    // would not compare equal.
    EXPECT_EQ(calls[0].request.program, fs::canonical(root) / "qorvane");
    // This argument makes the new copy wait for the one before it to let go of the lock, instead
    // of reporting that the program is already running.
    EXPECT_EQ(calls[0].request.arguments, std::vector<std::string>{"--after-update"});
    EXPECT_EQ(qor::test::read_file(root / "qorvane"), "new program");
    // Nothing of the interface was started: no theme, no splash, no window.
    EXPECT_EQ(qor::ui::current_theme(), QStringLiteral("dark"));
    EXPECT_EQ(windows, 0);
    EXPECT_FALSE(splash_left());
    // Logging was set up first, so the swap is in the log file.
    EXPECT_NE(qor::test::read_file(log_path()).find("Update 2.4.0 applied"), std::string::npos);
}

TEST_F(AppTest, ANormalStartHandsTheCatalogueToTheWindowAndEndsWithTheLoopsStatus)
{
    // The start-up sync reads this saved manifest, and its two materials are the count of 2 that
    // the window is handed further down.
    qor::test::write_file(home / "data/qor/ambientcg_manifest.json",
                          R"({"materials": [{"id": "Bricks1"}, {"id": "Wood2"}]})");
    // A status other than 0 shows that the loop's own result is passed through, as a start that
    // ends early with 0 could not be mistaken for it.
    exit_status = 3;
    EXPECT_EQ(run(deps()), 3);
    EXPECT_EQ(windows, 1);
    EXPECT_TRUE(got_db);
    EXPECT_TRUE(got_provider);
    EXPECT_TRUE(got_cache_manager);
    EXPECT_EQ(got_count, 2);
    ASSERT_NE(updates, nullptr);
    EXPECT_EQ(updates->starts, 1);
    EXPECT_EQ(updates->installs_on_quit, 1);  // the window closed down in order
    EXPECT_FALSE(splash_left());
    EXPECT_TRUE(hard_exits.empty());
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("Qorvane"));
    EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral("2.3.0"));
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("qorvane"));
    // An ordinary start is silent in the entry code's own log; the update test below relies on
    // this when it counts error lines.
    EXPECT_TRUE(entry_lines(qor::test::read_file(log_path())).empty());
}

TEST_F(AppTest, WindowIconIsThePngElseTheIco)
{
    qor::test::TempDir assets;
    qor::ui::set_assets_dir(assets.path());
    QImage picture(32, 32, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    // The order of the cases matters, because the files pile up in one folder: first nothing, then
    // only the .ico, then the .png beside it.
    const struct {
        const char* name;
        const char* file;
        bool icon;
    } cases[] = {{"none", nullptr, false}, {"ico only", "QOR_Icon.ico", true}, {"png", "QOR_Icon.png", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file)
            ASSERT_TRUE(picture.save(QString::fromStdString((assets.path() / c.file).string())));
        // The icon belongs to the whole application and would otherwise carry over from the
        // previous case.
        QApplication::setWindowIcon(QIcon());
        EXPECT_EQ(run(deps()), 0);
        const QIcon icon = QApplication::windowIcon();
        // An icon made from a file that does not exist is not null in Qt, it merely has no sizes.
        // Both checks are needed to tell a usable icon from an empty one.
        EXPECT_EQ(!icon.isNull() && !icon.availableSizes().isEmpty(), c.icon);
    }
}

TEST_F(AppTest, TermsAreAskedWhenTheirVersionDiffersAndTheGuideOnce)
{
    // The version in force is "4". No stored version gives the first-time header, "3" gives the
    // header about updated terms, and "4" opens no terms dialog. The guide depends only on
    // welcome_shown, so the third case shows it without the terms.
    const struct {
        const char* settings;
        const char* header;  // null: no terms dialog
        bool welcome;
    } cases[] = {
        {R"({"server_port": 0})", "Please read and accept the Terms of Service to continue.", true},
        {R"({"server_port": 0, "tos_version_accepted": "3", "welcome_shown": true})",
         "Our Terms of Service have been updated", false},
        {R"({"server_port": 0, "tos_version_accepted": "4"})", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        write_settings(c.settings);
        QString header;
        bool guide = false;
        // Steps are used up in the order they were added, so the terms have to come before the
        // guide, and a step may be queued only for a dialog this case expects. done() afterwards
        // proves that every queued dialog did open.
        ModalDriver driver;
        if (c.header)
            driver.then([&](QWidget* w) {
                auto* terms = qobject_cast<qor::ui::TosDialog*>(w);
                ASSERT_NE(terms, nullptr);
                EXPECT_TRUE(terms->parentWidget() && terms->parentWidget()->isVisible());  // over the window
                header = terms->header()->text();
                ModalDriver::click(w, QStringLiteral("I Accept"));
            });
        if (c.welcome)
            driver.then([&](QWidget* w) {
                guide = qobject_cast<qor::ui::WelcomeDialog*>(w) != nullptr;
                ModalDriver::press_escape(w);  // closed without "Get Started": still counts as shown
            });
        EXPECT_EQ(run(deps()), 0);
        EXPECT_TRUE(driver.done());
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(driver.problems().empty()) << driver.problems().front();
        if (c.header)
            EXPECT_TRUE(header.startsWith(QString::fromUtf8(c.header))) << header.toStdString();
        EXPECT_EQ(guide, c.welcome);
        // Holds for all three cases: accepting writes the version in force over a missing or older
        // one, and the third case had it from the beginning.
        EXPECT_EQ(stored("tos_version_accepted"), "4");
        EXPECT_EQ(stored("welcome_shown"), true);
        EXPECT_EQ(windows, 1);
        // The fixture adds up windows over all runs of the test, so the count starts again for the
        // next case.
        windows = 0;
    }
}

TEST_F(AppTest, DecliningTheTermsEndsWithZeroAndRecordsNothing)
{
    // Both keys are given values that accepting the terms and showing the guide would change, so
    // finding them as they were proves that nothing was recorded.
    write_settings(R"({"server_port": 0, "tos_version_accepted": "3", "welcome_shown": false})");
    ModalDriver driver;
    driver.then([](QWidget* w) { ModalDriver::click(w, QStringLiteral("Decline")); });
    EXPECT_EQ(run(deps()), 0);
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(stored("tos_version_accepted"), "3");
    EXPECT_EQ(stored("welcome_shown"), false);
    ASSERT_NE(updates, nullptr);
    EXPECT_EQ(updates->starts, 0);  // no update check before the terms are accepted
    EXPECT_GE(updates->stops, 1);   // the window closed down without installing anything
    EXPECT_EQ(updates->installs_on_quit, 0);
    EXPECT_TRUE(hard_exits.empty());
}

TEST_F(AppTest, UpdateDecisionsEitherHandOverOrLetTheStartGoOn)
{
    // Each row gives the decision and its expected outcome. A complete "restart" and a "handoff"
    // with a path start a program and end without a window. In the other rows the start goes on to
    // a window, and only the two failing "installer" rows log an error. The status is 0
    // throughout, so the window count is what tells the outcomes apart.
    const struct {
        const char* name;
        const char* action;
        bool staged_complete;
        bool with_path;
        bool launch_fails;
        int status;
        bool window;
        bool detached;
        bool error_logged;
    } cases[] = {
        {"restart", "restart", true, false, false, 0, false, true, false},
        {"restart incomplete", "restart", false, false, false, 0, true, false, false},
        {"installer raises", "installer", false, true, true, 0, true, false, true},
        {"installer without a path", "installer", false, false, false, 0, true, false, true},
        {"handoff", "handoff", false, true, false, 0, false, false, false},
        {"unknown action", "later", false, true, false, 0, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        windows = 0;
        // Set to true beforehand, so that finding false afterwards proves the window step of this
        // run wrote the values. They are checked only in cases where a window opens.
        got_db = got_cache_manager = true;
        launcher->fail_with(c.launch_fails ? std::optional<int>(ENOENT) : std::nullopt);
        // Neither the launcher's list of calls nor the log file is emptied between cases, so the
        // state before the run is noted and only what was added is judged.
        const std::size_t calls_before = launcher->calls().size();
        const std::size_t log_before = qor::test::read_file(log_path()).size();
        auto d = deps();
        // The lambda holds the current case and the fixture by reference, which is fine because
        // the dependencies are used only by the run in this same pass of the loop.
        d.startup.check_update = [&](const std::string&, const ProgressFn&) {
            // Staged by the check, as the real one does before it answers "restart".
            if (std::string(c.action) == "restart")
                stage_update(c.staged_complete);
            Decision decision{c.action, "2.4.0"};
            if (std::string(c.action) == "restart") {
                decision.root = root;
                decision.exe = "qorvane";
            } else if (c.with_path) {
                // Only the path is passed on; the test creates no file there, as the launcher
                // records the request.
                decision.path = home / "other/qorvane_2.4.0_Linux_Setup.run";
            }
            return std::optional<Decision>(decision);
        };
        EXPECT_EQ(run(d), c.status);
        EXPECT_EQ(windows, c.window ? 1 : 0);
        if (c.window) {
            // The skipped steps leave the window to open its own catalogue and cache manager.
            EXPECT_FALSE(got_db);
            EXPECT_FALSE(got_cache_manager);
            EXPECT_EQ(got_count, 0);
        }
        // A program was started (or tried, when the launch fails) for every action it could take.
        const auto calls = launcher->calls();
        const bool tried = calls.size() > calls_before;
        // With "installer raises" the window opens and the launch fails, so a call is expected.
        // With "installer without a path" the window opens and no launch fails, so the number of
        // calls must not have grown.
        EXPECT_EQ(tried, !c.window || c.launch_fails);
        if (tried)
            EXPECT_EQ(calls.back().detached, c.detached);
        const std::vector<std::string> lines = entry_lines(qor::test::read_file(log_path()).substr(log_before));
        if (c.error_logged) {
            // Exactly one line, for a launch that fails as well as for a missing path: both end in
            // the same message naming the action.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("[__main__] ERROR: Update step installer failed"), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
        // An update left staged would be found by the next case's start, which could then finish
        // it and end before asking for a decision.
        fs::remove_all(qor::core::selfupdate::work_dir(root));
    }
    launcher->fail_with(std::nullopt);
}

TEST_F(AppTest, AWorkerStillRunningAtExitEndsTheProcessWithoutWaiting)
{
    // The worker runs until this is set, which happens only after run() has returned, so it is
    // certain to be busy when the program ends.
    std::atomic<bool> release{false};
    QThread* worker = QThread::create([&release] {
        while (!release)
            QThread::msleep(5);
    });
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    on_window = [&](qor::ui::MainWindow&) {
        worker->start();
        qor::ui::ThreadKeeper::instance().register_worker(worker, {});
    };
    // Starts as true so that the final check also fails if the hook is never called.
    bool log_open_at_exit = true;
    // The fixture calls this where the process would end at once, and the test then goes on. That
    // is why run() can still return the status 5, which is also recorded in hard_exits.
    on_hard_exit = [&](int) {
        // The log file is closed by then: this line reaches standard error only.
        qInfo("after the log was closed");
        log_open_at_exit = qor::test::read_file(log_path()).find("after the log was closed") != std::string::npos;
    };
    exit_status = 5;
    EXPECT_EQ(run(deps()), 5);
    EXPECT_EQ(hard_exits, std::vector<int>{5});
    EXPECT_FALSE(log_open_at_exit);
    release = true;
    // The order matters: the flag is set first, or the worker would not end within the five
    // seconds. The wait itself is needed because the worker reads a variable on this function's
    // stack, which must outlive it.
    EXPECT_TRUE(qor::ui::ThreadKeeper::instance().stop_all(std::chrono::seconds(5)));
}

// The program itself, started in the test's home as a child process, is the first copy. A
// second start beside it says so and ends with 0, having read and written nothing: no window,
// no catalogue, the settings file as it was, no update acted on. A start made by an update
// waits for the copy before it to end (here it is killed, leaving its lock behind) and then
// starts as usual.
TEST_F(AppTest, ASecondCopyTellsTheUserAndEndsWhileAnUpdatedOneWaitsForTheFirst)
{
    // The child inherits the test's own environment, and with it the private home, so both copies
    // share one lock, log and settings file.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QOR_LOOPBACK_ONLY"), QStringLiteral("1"));
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(QStringLiteral(QOR_BINARY_DIR "/qorvane"), {});
    ASSERT_TRUE(first.waitForStarted(10000));
    // Running once its bridge listens: its settings and catalogue are written by then.
    const bool running = QTest::qWaitFor(
        [&] { return qor::test::read_file(log_path()).find("Bridge server started") != std::string::npos; }, 30000);
    ASSERT_TRUE(running) << first.readAllStandardError().toStdString();
    ASSERT_TRUE(fs::exists(qor::ui::InstanceLock::default_path()));
    const fs::path config = home / "cfg/qor/config.json";
    const std::string settings = qor::test::read_file(config);
    // The time is compared as well as the bytes, since a rewrite with the same content would
    // change only the time.
    const auto settings_time = fs::last_write_time(config);
    // Staged only once the first copy is running, so that copy cannot apply it at its own start.
    // The installed program staying unchanged then shows that the second start left the update
    // alone.
    stage_update(true);

    int told = 0;
    auto second = deps();
    second.tell_already_running = [&] { ++told; };
    EXPECT_EQ(run(second), 0);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(windows, 0);
    EXPECT_FALSE(splash_left());
    EXPECT_TRUE(launcher->calls().empty());
    EXPECT_EQ(qor::test::read_file(root / "qorvane"), "installed program");
    EXPECT_EQ(qor::test::read_file(config), settings);
    EXPECT_EQ(fs::last_write_time(config), settings_time);
    EXPECT_NE(qor::test::read_file(log_path()).find("[__main__] INFO: Qorvane is already running"), std::string::npos);

    // Otherwise the updated start would find the staged update and finish it, instead of waiting
    // for the lock and opening a window.
    fs::remove_all(qor::core::selfupdate::work_dir(root));
    // The first copy is killed once the updated start has found the lock held by it: Qt reads
    // who holds a lock it cannot take (a read-only open of the lock file) before it waits.
    const qint64 pid = first.processId();
    // The watch is in place before the updated start begins, so its look at the lock file cannot
    // be missed: inotify keeps the event queued until it is polled for.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, qor::ui::InstanceLock::default_path().c_str(), IN_CLOSE_NOWRITE), 0);
    std::atomic<bool> killed_while_held{false};
    std::thread ending([pid, watch, &killed_while_held] {
        pollfd ready{watch, POLLIN, 0};
        // poll() gives 1 when the event came, 0 after 20 seconds and -1 on an error. The first
        // copy is killed in each case, so the updated start is not left waiting for a living one,
        // but only the first outcome counts as killed while the lock was held.
        killed_while_held = ::poll(&ready, 1, 20000) == 1;
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    });
    auto updated = deps();
    updated.tell_already_running = [&] { ++told; };
    EXPECT_EQ(run(updated, {"--after-update"}), 0);
    // The thread uses the watch's descriptor, so it has to end before that is closed; destroying a
    // thread that was not joined would also end the whole test program.
    ending.join();
    ::close(watch);
    EXPECT_TRUE(killed_while_held);
    // Still 1 from the second copy: the updated start waited and did not report a running program.
    EXPECT_EQ(told, 1);
    EXPECT_EQ(windows, 1);
    first.waitForFinished(10000);
    // The first copy was killed with its catalogue open, so this checks that the catalogue and the
    // library folder still agree after the next start has used them.
    EXPECT_TRUE(qor::test::library_is_consistent(home / "data/qor/library.db",
                                                 qor::core::get_user_config().get_library_dir()));
}

TEST_F(AppTest, NothingIsSentBeforeTheTermsAreAccepted)
{
    // The maker's services, the ambientCG proxy and the thumbnail host all stand at one fake,
    // which records every request.
    qor::test::HttpFake fake;
    fake.on("GET", "/v1/acg-catalog",
            qor::test::FakeReply::json(R"({"assets": [{"id": "Bricks1"}, {"id": "Wood2"}], "total": 2})"));
    fake.on("GET", "/v1/catalog", qor::test::FakeReply::json(R"({"materials": [{"id": "Moss3"}]})"));
    qor::test::ScopedEnv env;
    env.set("QOR_TARNWICK_SECRET", "k3y");
    ctx.api_base = fake.base_url();
    // Catalogue and thumbnail requests both go to the fake, which speaks plain HTTP on the
    // loopback address, hence the permission for it. The bundled manifest names a file this test
    // does not create, so a first start has no list to fall back on.
    qor::providers::AmbientCGConfig acg;
    acg.proxy_base = fake.base_url();
    acg.media_host = fake.base_url();
    acg.allow_loopback_http = true;
    acg.bundled_manifest = home / "shipped.json";
    const qor::providers::ServiceConfig maker{fake.base_url(), {"127.0.0.1"}, true};
    const auto acg_provider = [acg](qor::core::Database& db) {
        return std::make_shared<qor::providers::AmbientCGProvider>(db, std::nullopt, acg);
    };
    constexpr int START_UP_TIMER_MS = 10;
    // Points at the window of the current run and is used only by the terms step, which runs while
    // that window is open. It is cleared before each case.
    qor::ui::MainWindow* shown = nullptr;
    on_window = [&](qor::ui::MainWindow& w) { shown = &w; };
    // Whether a thread the window may start to send something still runs.
    const auto window_thread_runs = [&] {
        // A thread that was never created counts as not running.
        const auto runs = [](const QThread* t) { return t != nullptr && t->isRunning(); };
        return runs(shown->sync_thread()) || runs(shown->tw_sync_thread()) || runs(shown->api_sync_thread())
            || runs(shown->browser()->thumb_loader()) || qor::ui::ThreadKeeper::instance().running_count() > 0;
    };
    // The start and the window each make their own providers, so both sets of dependencies are
    // pointed at the fake. Replacing only one would leave requests that the fake does not see.
    const auto with_fake_services = [&](qor::ui::AppDeps d) {
        d.startup.make_provider = acg_provider;
        adjust_window = [acg_provider, maker](qor::ui::MainWindowDeps& w) {
            w.run_sync = nullptr;
            w.make_provider = acg_provider;
            w.make_tarnwick_provider = [maker](qor::core::Database& db, const qor::core::Json&) {
                return std::make_shared<qor::providers::TarnwickProvider>(db, qor::core::Json(maker.default_url),
                                                                          maker);
            };
            // Shortened so that these timers fire while the terms dialog is still open, which is
            // the period under test.
            w.timing.orphan_prompt_ms = START_UP_TIMER_MS;
            w.timing.stale_refresh_ms = START_UP_TIMER_MS;
            w.timing.thread_wait_ms = 3000;
        };
        return d;
    };
    // A returning user under changed terms: a saved catalogue whose cards show thumbnails, and
    // a download whose folder is gone.
    const auto returning = [&] {
        qor::test::write_file(home / "data/qor/ambientcg_manifest.json",
                              R"({"materials": [{"id": "Bricks1"}, {"id": "Wood2"}]})");
        // The catalogue is closed when this function returns, before the run opens it. The
        // download's folder is never created, so the start finds it missing.
        qor::core::Database db(home / "data/qor/library.db");
        db.upsert_material(qor::core::Json{{"id", "Gone1"}, {"source", "ambientcg"}, {"name", "Gone1"}});
        db.mark_downloaded("Gone1", "2K", (home / "gone").string(), "", "", 1);
    };
    // The names are more than labels: the code below tests whether they begin with "first" or
    // "changed" to choose the set-up and the expectations, so a case cannot be renamed freely.
    const struct {
        const char* name;
        const char* settings;
        bool accept;
    } cases[] = {
        {"first start, accepted", R"({"server_port": 0, "welcome_shown": true})", true},
        {"first start, declined", R"({"server_port": 0, "welcome_shown": true})", false},
        {"changed terms, accepted", R"({"server_port": 0, "welcome_shown": true, "tos_version_accepted": "3"})",
         true},
        {"changed terms, declined", R"({"server_port": 0, "welcome_shown": true, "tos_version_accepted": "3"})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home / "data");
        if (std::string(c.name).starts_with("changed"))
            returning();
        write_settings(c.settings);
        // The vision server stands at the fake too.
        qor::core::get_user_config().set_ai_settings({{"ollama_host", fake.base_url()}});
        // Cleared after the set-up, so every recorded request comes from this case's run.
        fake.clear_requests();
        shown = nullptr;
        // Neither 99 nor the -1 below can match the expected 0, so the checks fail if the dialog
        // step never gets as far as counting.
        std::size_t sent_before = 99;
        int updates_before = -1;
        ModalDriver driver;
        driver.then([&](QWidget* w) {
            ASSERT_NE(qobject_cast<qor::ui::TosDialog*>(w), nullptr);
            // The window's start-up timers have fired (one of the same interval started now
            // fires after them) and whatever they or the start began on a thread has ended.
            QEventLoop timers;
            QTimer::singleShot(START_UP_TIMER_MS, &timers, &QEventLoop::quit);
            timers.exec();
            ASSERT_NE(shown, nullptr);
            EXPECT_TRUE(QTest::qWaitFor([&] { return !window_thread_runs(); }, 10000));
            // Results of the ended threads may still be queued for the window; they are delivered
            // before counting, so a request made in answer to them is included.
            QCoreApplication::processEvents();
            sent_before = fake.requests().size();
            updates_before = updates ? updates->starts : -1;
            ModalDriver::click(w, c.accept ? QStringLiteral("I Accept") : QStringLiteral("Decline"));
        });
        // Queued after the terms because the question about the missing download must come only
        // once they are accepted. The declined case has no such step.
        if (c.accept && std::string(c.name).starts_with("changed"))
            driver.then([](QWidget* box) { ModalDriver::press_escape(box); });  // the missing download
        EXPECT_EQ(run(with_fake_services(deps())), 0);
        EXPECT_TRUE(driver.done());
        EXPECT_EQ(sent_before, 0u);
        EXPECT_EQ(updates_before, 0);
        if (!c.accept) {
            EXPECT_TRUE(fake.requests().empty());
            continue;
        }
        // Accepted: the catalogue is fetched once (a first start), the maker's synced, the
        // update checks start.
        EXPECT_EQ(fake.requests("/v1/catalog").size(), 1u);
        // Expected to be 0 at the dialog and 1 here in both accepted cases, so the count has to
        // begin anew with every run.
        EXPECT_EQ(updates->starts, 1);
        if (std::string(c.name).starts_with("first")) {
            EXPECT_EQ(fake.requests("/v1/acg-catalog").size(), 1u);
            // Bricks1 and Wood2 from the proxy's catalogue and Moss3 from the maker's make 3.
            EXPECT_EQ(qor::core::Database(home / "data/qor/library.db").get_material_count(), 3);
        }
        adjust_window = nullptr;
    }
    // The hook refers to a local variable of this test, so it is removed before that goes out of
    // scope.
    on_window = nullptr;
}


TEST_F(AppTest, AStartUpSyncCutShortSaysSoInTheStatusLine)
{
    // The first page of the catalogue arrives whole; the next one fails or ends the catalogue.
    qor::test::HttpFake fake;
    // Atomic because the test sets it while the fake's reply handler may read it on another
    // thread.
    std::atomic<bool> cut{false};
    fake.on("GET", "/v1/acg-catalog", [&](const qor::test::RecordedRequest& request) {
        // Only an offset of exactly 0 is the first page; every other request gets the failure or
        // the empty page that ends the catalogue.
        const bool first = std::find(request.query.begin(), request.query.end(),
                                     std::pair<std::string, std::string>("offset", "0"))
            != request.query.end();
        if (!first)
            return cut ? qor::test::FakeReply::json("{}", 503)
                       : qor::test::FakeReply::json(R"({"assets": []})");
        qor::core::Json assets = qor::core::Json::array();
        // A full page makes the provider ask for another one. The expected texts and count say
        // 500, so they hold only while PAGE_SIZE is 500.
        for (int i = 0; i < qor::providers::ambientcg::PAGE_SIZE; ++i)
            assets.push_back({{"id", "Bricks" + std::to_string(i)}});
        return qor::test::FakeReply::json(qor::core::Json{{"assets", assets}}.dump());
    });
    qor::providers::AmbientCGConfig acg;
    acg.proxy_base = fake.base_url();
    acg.allow_loopback_http = true;
    acg.bundled_manifest = home / "shipped.json";
    const struct {
        bool cut;
        const char* shown;
    } cases[] = {
        {true, "Catalog sync failed: the service answered HTTP 503 \u2014 showing 500 saved materials"},
        {false, "Catalog loaded: 500 materials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // Without this the second case would begin with the materials the first one saved.
        std::filesystem::remove_all(home / "data");
        cut = c.cut;
        QString shown;
        on_window = [&](qor::ui::MainWindow& window) {
            // Read once the program's loop runs, after everything the start did to the window.
            QTimer::singleShot(0, &window,
                               [&shown, w = &window] { shown = w->status_label()->text(); });
        };
        auto d = deps();
        d.startup.make_provider = [acg](qor::core::Database& db) {
            return std::make_shared<qor::providers::AmbientCGProvider>(db, std::nullopt, acg);
        };
        EXPECT_EQ(run(std::move(d)), 0);
        // The same in both cases: the page that arrived before the failure is kept and handed to
        // the window.
        EXPECT_EQ(got_count, 500);
        EXPECT_EQ(shown.toStdString(), c.shown);
    }
}

// A library move the last run left unfinished, which the start cannot end either (its renames
// fail): the move stays written down, the settings still name the folder in force, the material
// still opens where its files are, and once the window shows the user is told where the files
// are and that the next start tries again. That start, the fault gone, ends the move and tells
// nothing.
TEST_F(AppTest, ALibraryMoveTheStartCannotEndIsToldAndTheNextStartEndsIt)
{
    // The new folder lies inside the old one, so the old folder cannot simply be renamed or
    // removed as a whole.
    const fs::path old_lib = home / "Materials";
    const fs::path new_lib = old_lib / "Qorvane";
    const fs::path placed = new_lib / "materials/Rust001_2K";
    // The files already lie in the new place while the catalogue entry below still names the old
    // one, which is the state a move leaves when it stops halfway.
    qor::test::write_file(placed / "Rust001_2K.mtlx", "<materialx/>");
    qor::test::write_file(old_lib / "thumbnails/Rust001.jpg", "thumb");
    {
        qor::core::Database db(home / "data/qor/library.db");
        db.upsert_materials_batch({qor::core::Json{{"id", "Rust001"}, {"source", "local"}, {"name", "Rust"}}});
        db.mark_downloaded("Rust001", "2K", (old_lib / "materials/Rust001_2K").string(), "",
                           (old_lib / "materials/Rust001_2K/Rust001_2K.mtlx").string(), 12);
    }
    // The path goes through the JSON writer so that it is quoted and escaped properly inside the
    // hand-written text.
    write_settings(R"({"server_port": 0, "tos_version_accepted": "4", "welcome_shown": true, "library_path": )"
                   + qor::core::json_text::dumps(old_lib.string()) + "}");
    // Stopped after its first entry took its place: the next start undoes it.
    const qor::core::Json step = {{"from", (old_lib / "materials").string()},
                                  {"to", (new_lib / "materials").string()},
                                  {"copy", false},
                                  {"entries", {"Rust001_2K"}}};
    // The journal is written by hand in the form the start reads. The step's single entry is the
    // folder already placed, so undoing means renaming it from the new path back to the old one.
    const qor::core::Json journal = {
        {"version", 2},
        {"state", "placing"},
        {"old", old_lib.string()},
        {"new", new_lib.string()},
        {"mark", ".qor-move-0123456789ab"},
        {"steps", qor::core::Json::array({step})},
        {"roots", qor::core::Json::array({qor::core::Json::array({step["from"], step["to"]})})}};
    const fs::path journal_file = qor::core::move_journal_path();
    qor::test::write_file(journal_file, qor::core::json_text::dumps(journal));

    auto d = deps();
    // The replacement returns the error number itself. EIO is what puts "Input/output error" at
    // the end of the expected message.
    d.startup.library_calls.rename = [](const fs::path&, const fs::path&) { return EIO; };
    QString title;
    QString told;
    bool window_shown = false;
    ModalDriver driver;
    driver.then([&](QWidget* box) {
        window_shown = box->parentWidget() != nullptr && box->parentWidget()->isVisible();
        title = box->windowTitle();
        if (auto* message = qobject_cast<QMessageBox*>(box))
            told = message->text();
        ModalDriver::click(box, QStringLiteral("OK"));
    });
    EXPECT_EQ(run(d), 0);
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(window_shown);
    EXPECT_EQ(title, QStringLiteral("Library Move Not Finished"));
    const auto text = [](const fs::path& path) { return QString::fromStdString(path.string()); };
    // The failed rename is named from the new place to the old, as the start was undoing the move.
    // All four values go into one arg() call, so a percent sign with a digit inside a path is not
    // taken for a placeholder.
    const QString expected =
        QStringLiteral("The library move from:\n%1\nto:\n%2\nwas left unfinished when Qorvane last closed, and it "
                       "could not be finished now either.\n\nIts files are now in:\n%2\n\nThe library folder in use "
                       "is:\n%1\n\nQorvane tries again to finish the move at its next start. Until then the library "
                       "cannot be moved again.\n\nCould not move %3 to %4: Input/output error")
            .arg(text(old_lib), text(new_lib), text(placed / "Rust001_2K.mtlx"),
                 text(old_lib / "materials/Rust001_2K/Rust001_2K.mtlx"));
    EXPECT_EQ(told.toStdString(), expected.toStdString());
    EXPECT_TRUE(fs::exists(journal_file));
    EXPECT_EQ(stored("library_path"), old_lib.string());
    // Checked against the new folder although the settings name the old one: the catalogue has to
    // follow the files to where they really are.
    EXPECT_TRUE(qor::test::library_is_consistent(home / "data/qor/library.db", new_lib));

    // The settings object lives as long as the process, so it is dropped to make the second run
    // read the file as a new start would.
    qor::core::reset_user_config_for_tests();
    int told_again = 0;
    // A fresh set of dependencies no longer has the failing rename, which is how the fault goes
    // away for this start.
    d = deps();
    d.tell_move_unfinished = [&](QWidget*, const qor::core::UnfinishedMove&) { ++told_again; };
    EXPECT_EQ(run(d), 0);
    EXPECT_EQ(told_again, 0);
    EXPECT_FALSE(fs::exists(journal_file));
    EXPECT_EQ(stored("library_path"), old_lib.string());
    EXPECT_EQ(qor::test::read_file(old_lib / "materials/Rust001_2K/Rust001_2K.mtlx"), "<materialx/>");
    EXPECT_FALSE(fs::exists(new_lib / "materials"));
    // The reverse of the first run: with the files moved back, the catalogue must agree with the
    // old folder again.
    EXPECT_TRUE(qor::test::library_is_consistent(home / "data/qor/library.db", old_lib));
}

}  // namespace
