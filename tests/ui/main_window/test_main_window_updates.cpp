/*
 * Checks how the main window reports program updates on its button and status line, and how it
 * checks for a vision server at start and after settings are saved. The update tests set the state
 * of a fake update control, emit its signals and read the button back through look(). The settings
 * tests put a FakeSettings factory or a HeldCheck function into deps(), which has to happen before
 * open() because the first check starts with the window. Dialogs run modally, so the steps that
 * answer them are registered before the call that opens them. Tests that loop over cases with a
 * window each reset it at the end of a pass.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <QAction>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QLabel>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include "qor/ai_tagging/tagger.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/detail/detail_panel.h"
#include "qor/ui/settings/settings_dialog.h"
#include "qor/ui/widgets/swatch.h"
#include "qor/ui/widgets/thread_keeper.h"
#include "tests/support/bridge_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/modal_driver.h"
#include "tests/support/vision_server_fake.h"
#include "tests/ui/main_window/window_fixture.h"

namespace {

using namespace std::chrono_literals;
using qor::test::BridgeTestClient;
using qor::test::LogCapture;
using qor::test::ModalDriver;
using qor::test::WindowTest;

// One character, U+2026; three separate dots would not compare equal to the button's text.
const QString kEllipsis = QStringLiteral("\u2026");

// A copy of what the button shows at one moment. The case table uses the same type for the
// expected look.
struct ButtonLook {
    QString text;
    QString tooltip;
    bool enabled;
    bool visible;
};

// The fake's flag of the same name hides the signal.
void emit_ready(qor::ui::UpdateControl& control, const QString& version)
{
    // Name lookup goes by the static type, so through the base reference this is the signal even
    // when the caller passes the fake.
    emit control.ready(version, QStringLiteral("notes"));
}

ButtonLook look(qor::ui::MainWindow& w)
{
    QPushButton* b = w.update_button();
    // isVisibleTo tells whether the button would show if the window did. These windows are not put
    // on screen, where isVisible would be false whatever the button's own state.
    return {b->text(), b->toolTip(), b->isEnabled(), b->isVisibleTo(&w)};
}

// The update manager's reports, one step at a time, as they reach the window.
TEST_F(WindowTest, UpdateButtonFollowsTheReports)
{
    using Step = std::function<void(qor::test::FakeUpdateControl&)>;
    // The offered version is stored before the signal goes out, so the control's state already
    // agrees with the report when the window's slot runs.
    const auto available = [](qor::test::FakeUpdateControl& u) {
        u.offered = "2.4.0";
        emit u.available("2.4.0", "Faster grid");
    };
    const auto downloading = [](qor::test::FakeUpdateControl& u) {
        u.offered = "2.4.0";
        emit u.downloading("2.4.0");
    };
    // Builds a step from two byte counts. The progress signal carries no version, so the one in
    // the button's text has to come from elsewhere: the hidden case below gets it from the
    // control's offered field alone.
    const auto progress = [](qint64 done, qint64 total) {
        return [done, total](qor::test::FakeUpdateControl& u) { emit u.progress(done, total); };
    };
    // The reason is expected in the log only; the button just disappears.
    const auto failed = [](qor::test::FakeUpdateControl& u) { emit u.failed("manifest signature invalid"); };
    const QString downloading_tip = QStringLiteral("The update downloads in the background. Keep working.");
    const QString offered_tip = QStringLiteral("QOR 2.4.0 is available. Click for details.");

    // Percentages are rounded down: 512 of 1000 is 51.2 and shows 51%, 999 of 1000 is 99.9 and
    // shows 99%, not 100%. 3 << 30 is 3221225472, more than a signed 32-bit integer holds, so the
    // 75% case fails if the counts are narrowed. A total of 0 gives no percentage and leaves the
    // earlier 51% standing.
    const struct {
        const char* name;
        std::vector<Step> steps;
        ButtonLook expected;
        bool warned;
    } cases[] = {
        {"nothing reported", {}, {"", "", true, false}, false},
        {"offered", {available}, {"Update 2.4.0", offered_tip, true, true}, false},
        {"downloading", {downloading}, {"Downloading 2.4.0" + kEllipsis, downloading_tip, false, true}, false},
        {"512 of 1000", {downloading, progress(512, 1000)},
         {"Downloading 2.4.0" + kEllipsis + " 51%", downloading_tip, false, true}, false},
        {"999 of 1000", {downloading, progress(999, 1000)},
         {"Downloading 2.4.0" + kEllipsis + " 99%", downloading_tip, false, true}, false},
        {"beyond 2 GiB", {downloading, progress(3LL << 30, 4LL << 30)},
         {"Downloading 2.4.0" + kEllipsis + " 75%", downloading_tip, false, true}, false},
        {"total 0 changes nothing", {downloading, progress(512, 1000), progress(700, 0)},
         {"Downloading 2.4.0" + kEllipsis + " 51%", downloading_tip, false, true}, false},
        {"progress while hidden", {[](auto& u) { u.offered = "2.4.0"; }, progress(512, 1000)},
         {"Downloading 2.4.0" + kEllipsis + " 51%", "", true, false}, false},
        {"failed after the offer", {available, failed}, {"Update 2.4.0", offered_tip, true, false}, true},
        {"offered again after a failure", {downloading, failed, available},
         {"Update 2.4.0", offered_tip, true, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& w = open(0);
        // Taken before the first step, to prove below that none of these reports touches the
        // status line.
        const QString status = w.status_label()->text();
        LogCapture log;
        for (const auto& step : c.steps)
            step(*updates);
        const ButtonLook got = look(w);
        EXPECT_EQ(got.text, c.expected.text);
        EXPECT_EQ(got.tooltip, c.expected.tooltip);
        EXPECT_EQ(got.enabled, c.expected.enabled);
        EXPECT_EQ(got.visible, c.expected.visible);
        // Compared in both directions: a case that does not fail must not log the line either.
        EXPECT_EQ(log.contains("Update download failed: manifest signature invalid"), c.warned);
        if (c.warned) {
            EXPECT_FALSE(log.messages(QtWarningMsg).empty());
        }
        EXPECT_EQ(w.status_label()->text(), status);
        // The next case needs a fresh window whose button has not yet seen a report.
        window.reset();
    }
}

// Runs a download to its end and on to the staged state, the one report here that also writes to
// the status line.
TEST_F(WindowTest, AStagedUpdateAsksForARestart)
{
    auto& w = open(0);
    updates->offered = "2.5.0";
    emit updates->downloading("2.5.0");
    emit updates->progress(1000, 1000);
    updates->ready = true;
    emit_ready(*updates, "2.5.0");
    const ButtonLook got = look(w);
    EXPECT_EQ(got.text, "Restart to update");
    EXPECT_EQ(got.tooltip, "QOR 2.5.0 is ready.\nRestart now, or it installs when you next quit.");
    // The download had disabled the button, so the ready report has to enable it again.
    EXPECT_TRUE(got.enabled);
    EXPECT_TRUE(got.visible);
    EXPECT_EQ(w.status_label()->text(), "QOR 2.5.0 is ready. It installs when you restart or quit.");
}

// The new program opens the bridge on the same port, so this one lets go of it before the
// swap; staying on this version takes it back.
TEST_F(WindowTest, RestartingIntoTheUpdateFreesTheBridgeFirst)
{
    auto& w = open(0);
    updates->ready = true;
    updates->offered = "2.5.0";
    emit_ready(*updates, "2.5.0");
    // Starts as true so that the check below fails if the restart callback never runs.
    bool listening_at_restart = true;
    // Runs inside the click, at the moment of the restart, and so sees whether the bridge was
    // already stopped by then. Returning true means the restart went ahead.
    updates->on_restart = [&] {
        listening_at_restart = w.bridge().is_running();
        return true;
    };
    w.update_button()->click();
    EXPECT_EQ(updates->restarts, 1);
    EXPECT_FALSE(listening_at_restart);
    EXPECT_TRUE(w.is_closing());
    EXPECT_EQ(updates->installs_on_quit, 0);  // already applied: not again on the way out
    EXPECT_EQ(updates->stops, 1);
}

// A restart can fail by returning false or by throwing. Either way the window stays open with its
// button, and the bridge listens again. Only the exception brings a message of its own, which
// replaces the ready notice.
TEST_F(WindowTest, AFailedRestartListensAgainAndKeepsTheButton)
{
    const struct {
        const char* name;
        std::function<bool()> restart;
        QString status;  // empty: the ready notice stays
    } cases[] = {
        {"false", [] { return false; }, {}},
        {"throws", []() -> bool { throw std::runtime_error("The update journal names no executable to start"); },
         "Restart into the update failed: The update journal names no executable to start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& w = open(0);
        updates->ready = true;
        BridgeTestClient before(w.bridge().port());
        ASSERT_TRUE(before.hello("houdini"));
        // The greeting arrives through the event loop. Without this wait the chip could still say
        // that no app is connected, and the check for that text after the failed restart would
        // prove nothing.
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.connection_button()->text() == "Houdini (karma)"; }, 5000));
        emit_ready(*updates, "2.5.0");
        // Read after the ready report, since this is the text the plain false case must leave in
        // place.
        const QString ready_status = w.status_label()->text();

        bool listening_at_restart = true;
        updates->on_restart = [&] {
            listening_at_restart = w.bridge().is_running();
            return c.restart();
        };
        w.update_button()->click();
        EXPECT_FALSE(listening_at_restart);
        EXPECT_FALSE(w.is_closing());
        EXPECT_EQ(w.status_label()->text(), c.status.isEmpty() ? ready_status : c.status);
        EXPECT_EQ(look(w).text, "Restart to update");
        EXPECT_TRUE(look(w).visible);
        // Stopping dropped the client without a word: the chip no longer claims it.
        EXPECT_EQ(w.connection_button()->text(), "No app connected");

        ASSERT_TRUE(w.bridge().is_running());
        // A second client with another name shows that the bridge really accepts connections again
        // and that the chip follows the new one.
        BridgeTestClient after(w.bridge().port());
        ASSERT_TRUE(after.hello("blender", "cycles"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.connection_button()->text() == "Blender (cycles)"; }, 5000));
        window.reset();
    }
}

// With an offer that is not ready yet, a click opens a dialog instead of restarting. The signal
// and the control carry different notes, so the text found in the dialog tells which of them it
// used.
TEST_F(WindowTest, AnOfferNotStagedOpensTheUpdateDialogWithTheManagersNotes)
{
    auto& w = open(0);
    updates->offered = "2.4.0";
    updates->offered_notes = "Faster grid & fewer crashes";
    emit updates->available("2.4.0", "stale notes from the signal");
    QStringList labels;
    QWidget* parent = nullptr;
    ModalDriver driver;
    // The click below returns only after the dialog has closed, so the parent and the label texts
    // are collected here while it is open.
    driver.then([&](QWidget* dialog) {
        parent = dialog->parentWidget();
        for (QLabel* label : dialog->findChildren<QLabel*>())
            labels << label->text();
        ModalDriver::press_escape(dialog);
    });
    w.update_button()->click();
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(parent, &w);
    EXPECT_EQ(updates->restarts, 0);
    const QString all = labels.join('\n');
    EXPECT_TRUE(all.contains("2.4.0")) << all.toStdString();
    // Both spellings pass: a label with rich text holds the ampersand escaped, a plain one holds
    // it as it is.
    EXPECT_TRUE(all.contains("Faster grid &amp; fewer crashes") || all.contains("Faster grid & fewer crashes"))
        << all.toStdString();
    EXPECT_FALSE(all.contains("stale notes"));
}

// ---------------------------------------------------------------------------------------
// Settings and the vision-server check

// A check the test holds until it lets go; unless it honours being asked to stop, it waits
// on as a server that does not answer would.
struct HeldCheck {
    // The members are atomic because the check runs on a worker thread while the test reads and
    // changes them.
    std::atomic<int> calls{0};
    // Holds back the first call only. Tests that do not need the wait clear it before they open
    // the window.
    std::atomic<bool> hold_first{true};
    std::atomic<bool> honour_stop{false};
    std::atomic<bool> first_answer{true};
    std::atomic<bool> later_answer{false};

    // The returned function keeps a pointer to this object, which therefore has to outlive any
    // call still in progress.
    std::function<bool(const std::function<bool()>&)> check()
    {
        return [this](const std::function<bool()>& cancelled) {
            // The incremented value numbers this call, so two overlapping calls cannot both take
            // themselves for the first.
            const int n = ++calls;
            if (n == 1) {
                // Ends when the test clears hold_first, or on a stop request if honour_stop is
                // set. With honour_stop false the request is not even looked at.
                while (hold_first && !(honour_stop && cancelled()))
                    QThread::msleep(5);
                return first_answer.load();
            }
            return later_answer.load();
        };
    }
};

// A settings dialog that saves as soon as it runs and then releases itself, as the real one
// does.
struct FakeSettings {
    // The count and the pointers below record the factory's latest call, for comparison with the
    // window's own objects.
    int made = 0;
    QWidget* parent = nullptr;
    qor::core::Database* db = nullptr;
    qor::ui::UpdateControl* updates = nullptr;
    // Turns null when the dialog is deleted, which is how a test sees that it released itself.
    QPointer<QDialog> last;
    // Read when the dialog runs, not when it is made: true reports a save and accepts, false
    // rejects without calling saved.
    bool save = true;

    auto factory()
    {
        return [this](QWidget* p, qor::core::Database& d, qor::ui::UpdateControl& u,
                      qor::ui::settings::LibraryHold, std::function<void()> saved) -> QDialog* {
            ++made;
            parent = p;
            db = &d;
            updates = &u;
            auto* dialog = new QDialog(p);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            last = dialog;
            // The zero timer fires once the dialog's event loop runs. With the dialog as its
            // context it is dropped if the dialog is gone first. The callback is captured by value
            // because the factory's parameter ends with the call.
            QTimer::singleShot(0, dialog, [dialog, saved, this] {
                if (save)
                    saved();
                save ? dialog->accept() : dialog->reject();
                dialog->close();
            });
            return dialog;
        };
    }
};

// Asks about the button relative to its panel, so the answer does not depend on the panel or
// window being on screen. A detail panel of another type counts as not shown.
bool ai_button_shown(qor::ui::MainWindow& w)
{
    auto* panel = qobject_cast<qor::ui::DetailPanel*>(w.detail_panel());
    return panel != nullptr && panel->widgets().ai->isVisibleTo(panel);
}

// A save must do three things: name the library folder and point the cache manager at it, query
// the catalogue again, and start another vision check.
TEST_F(WindowTest, SavedSettingsPointTheLibraryRefreshAndCheckAgain)
{
    const auto library = home / "Library Folder";
    qor::core::get_user_config().set_library_dir(library.string());
    seed(2);
    FakeSettings settings;
    HeldCheck held;
    held.hold_first = false;
    auto d = deps();
    d.make_settings_dialog = settings.factory();
    d.check_vision = held.check();
    auto& w = open(2, std::move(d));
    // Once the start's own check is counted, a second call can only come from the save.
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.calls == 1; }, 5000));
    seed(5);  // three more rows appear only through a new query

    w.open_settings();
    EXPECT_EQ(settings.made, 1);
    EXPECT_EQ(settings.parent, &w);
    EXPECT_EQ(settings.db, &w.db());
    EXPECT_EQ(settings.updates, &w.updates());
    EXPECT_TRUE(QTest::qWaitFor([&] { return settings.last.isNull(); }, 2000));  // released itself

    EXPECT_EQ(w.status_label()->text(), "Settings saved. Library: " + QString::fromStdString(library.string()));
    EXPECT_EQ(w.cache_manager().cache_dir, library);
    EXPECT_TRUE(std::filesystem::is_directory(library));
    EXPECT_EQ(w.browser()->model()->rowCount(), 5);
    EXPECT_TRUE(QTest::qWaitFor([&] { return held.calls == 2; }, 5000));

    // A cancelled dialog changes nothing.
    settings.save = false;
    w.status_label()->setText("before");
    w.open_settings();
    EXPECT_EQ(settings.made, 2);
    EXPECT_EQ(w.status_label()->text(), "before");
    // Gives a check started by mistake time to be counted before the number is compared.
    QTest::qWait(50);
    EXPECT_EQ(held.calls, 2);
}

// The program's own dialog, opened from the File menu: Cancel leaves everything as it was,
// Save reaches the window before the dialog closes, and each dialog releases itself.
TEST_F(WindowTest, TheSettingsEntryRunsTheSettingsDialogOverTheWindow)
{
    const auto library = home / "lib";
    qor::core::get_user_config().set_library_dir(library.string());
    auto& w = open(0);
    // The start's catalogue line has to come first, or it could overwrite the text set below and
    // upset the comparison.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.status_label()->text().startsWith("Catalog loaded"); }, 5000));
    QAction* entry = nullptr;
    for (QAction* menu : w.header_menu_bar()->actions())
        for (QAction* a : menu->menu()->actions())
            if (a->text() == "&Settings...")
                entry = a;
    ASSERT_NE(entry, nullptr);

    // Cancel goes first, so that the unchanged status is seen before a save writes to it.
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "save" : "cancel");
        w.status_label()->setText("before");
        QPointer<QDialog> shown;
        ModalDriver driver;
        driver.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<qor::ui::settings::SettingsDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            shown = dialog;
            EXPECT_EQ(dialog->parentWidget(), &w);
            (save ? dialog->widgets().save_btn : dialog->widgets().cancel_btn)->click();
        });
        entry->trigger();
        EXPECT_TRUE(driver.done());
        EXPECT_TRUE(driver.problems().empty());
        EXPECT_EQ(w.status_label()->text(),
                  save ? "Settings saved. Library: " + QString::fromStdString(library.string()) : QString("before"));
        // The deletion may need another turn of the event loop after the dialog closes, hence the
        // wait.
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown.isNull(); }, 5000));
    }
}

TEST_F(WindowTest, ALibraryFolderThatCannotBeMadeIsNamedAndTheRestStillRuns)
{
    // A plain file as the parent makes creating the folder fail whatever the user's rights, which
    // a folder without write permission would not do for root.
    qor::test::write_file(home / "plain-file", "x");
    const auto library = home / "plain-file" / "library";
    qor::core::get_user_config().set_library_dir(library.string());
    seed(1);
    FakeSettings settings;
    HeldCheck held;
    held.hold_first = false;
    auto d = deps();
    d.make_settings_dialog = settings.factory();
    d.check_vision = held.check();
    auto& w = open(1, std::move(d));
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.calls == 1; }, 5000));
    seed(3);

    w.open_settings();
    const QString status = w.status_label()->text();
    EXPECT_TRUE(status.contains(QString::fromStdString(library.string()))) << status.toStdString();
    EXPECT_TRUE(status.endsWith(": Not a directory")) << status.toStdString();
    // The failure is only reported: the new query and the second check still happen.
    EXPECT_EQ(w.browser()->model()->rowCount(), 3);
    EXPECT_TRUE(QTest::qWaitFor([&] { return held.calls == 2; }, 5000));
}

// A check still waiting when the settings are saved is replaced: its late answer no longer
// counts, it lives on in the keeper, and closing waits only for the new one.
TEST_F(WindowTest, AReplacedCheckIsOutvotedByTheNewOne)
{
    // Lets debug lines of the window's category through to the log capture; the end of the test
    // restores the default rules.
    QLoggingCategory::setFilterRules(QStringLiteral("qor.ui.main_window.debug=true"));
    FakeSettings settings;
    HeldCheck held;
    // The two checks give opposite answers, so the button and the log show which one counted.
    held.first_answer = true;
    held.later_answer = false;
    auto d = deps();
    d.make_settings_dialog = settings.factory();
    d.check_vision = held.check();
    auto& w = open(0, std::move(d));
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.calls == 1; }, 5000));
    qor::ui::OllamaCheckWorker* first = w.ollama_checker();
    QPointer<qor::ui::OllamaCheckWorker> first_alive(first);

    LogCapture log;
    w.open_settings();
    EXPECT_TRUE(QTest::qWaitFor([&] { return held.calls == 2; }, 5000));
    // Comparing addresses is sound here: the first worker is still held and not yet deleted, so
    // its address cannot have been reused.
    EXPECT_NE(w.ollama_checker(), first);
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.contains("Ollama not detected"); }, 5000));
    EXPECT_FALSE(ai_button_shown(w));

    held.hold_first = false;  // the replaced check answers "available" now, too late
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.contains("replaced vision-server check answered yes"); }, 5000));
    EXPECT_FALSE(log.contains("Ollama is available"));
    EXPECT_FALSE(ai_button_shown(w));
    EXPECT_TRUE(QTest::qWaitFor([&] { return first_alive.isNull(); }, 5000));  // the keeper deleted it
    QLoggingCategory::setFilterRules(QString());
}

// A check that honours the request has ended by the time the window is gone, leaving the keeper
// with 0 threads. One that ignores it leaves 1, and closing still returns within the limit.
TEST_F(WindowTest, ClosingAsksTheCheckToStopAndLeavesAHangingOneToTheKeeper)
{
    for (const bool honours : {true, false}) {
        SCOPED_TRACE(honours ? "honours the stop" : "hangs");
        HeldCheck held;
        held.honour_stop = honours;
        auto d = deps();
        d.check_vision = held.check();
        auto& w = open(0, std::move(d));
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.calls == 1; }, 5000));
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        w.close();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        window.reset();  // a running check is not destroyed with the window
        EXPECT_EQ(qor::ui::ThreadKeeper::instance().running_count(), honours ? 0 : 1);
        // The hanging check has to end inside this pass, because it uses the local held object.
        held.hold_first = false;
        EXPECT_TRUE(qor::ui::ThreadKeeper::instance().stop_all(5s));
        // An answer still queued for the GUI thread gets its chance to arrive before the log is
        // searched.
        QTest::qWait(20);
        EXPECT_FALSE(log.contains("Ollama"));  // a closed window shows no answer
    }
}

// The real check against a scripted vision server: the button follows the server and the
// model, and tagging switched off wins over both.
TEST_F(WindowTest, TheVisionCheckShowsTheTagButtonOnlyForAServerWithTheModel)
{
    qor::test::VisionServerFake with_model, without_model;
    with_model.list_models({"qwen3-vl:2b", "llava:7b"});
    without_model.list_models({"llava:7b"});
    // Listening lets the system pick a free port, and closing it again leaves an address where
    // nothing answers.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const std::string no_server = "http://127.0.0.1:" + std::to_string(closed.serverPort());
    closed.close();

    const struct {
        const char* name;
        std::string host;
        bool tagging_off;
        bool shown;
    } cases[] = {
        {"server with the model", with_model.base_url(), false, true},
        {"server without the model", without_model.base_url(), false, false},
        {"no server", no_server, false, false},
        {"tagging switched off", with_model.base_url(), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored before the window opens, since its first check starts right away.
        qor::core::get_user_config().set_ai_settings(
            qor::core::Json{{"ollama_host", c.host}, {"ollama_model", "qwen3-vl:2b"}});
        auto d = deps();
        d.check_vision = nullptr;  // the program's own check
        if (c.tagging_off)
            d.check_vision = [](const std::function<bool()>&) {
                // The switch is passed in as an environment object, so the process's real
                // environment stays as it is.
                qor::ai_tagging::TaggerEnvironment off;
                off.enabled = false;
                return qor::ai_tagging::VisionTagger({}, {}, 0, 0, off).is_available();
            };
        // The first case already sent requests to this server, so the last one compares against
        // the count so far instead of zero.
        const auto asked_before = with_model.requests().size();
        LogCapture log;
        auto& w = open(0, std::move(d));
        const char* line = c.shown ? "Ollama is available \u2014 AI tagging enabled"
                                   : "Ollama not detected \u2014 AI tagging disabled (Help Setup shown)";
        // The answer comes from another thread. Without waiting for its log line, the cases that
        // expect no button could pass before the check had finished.
        ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains(line); }, 15000));
        EXPECT_EQ(ai_button_shown(w), c.shown);
        if (c.tagging_off) {
            EXPECT_EQ(with_model.requests().size(), asked_before);
        }
        window.reset();
    }
}

}  // namespace
