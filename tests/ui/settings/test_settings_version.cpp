/*
 * Exercises the update button of the settings dialog, from the press to the window that answers
 * it. Each test gives the HTTP fake a reply, opens the dialog through the fixture and calls
 * check(), which presses the button while a ModalDriver waits to read and close what comes up. The
 * press runs the check_version hook, which asks the provider. The reply, or the lack of one, then
 * leads to one of four titles, and for a newer version the state of FakeUpdates decides between
 * two of them.
 */
#include <memory>
#include <optional>
#include <string>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "qor/core/settings/config.h"
#include "qor/providers/tarnwick.h"
#include "qor/ui/widgets/update_control.h"
#include "tests/support/http_fake.h"
#include "tests/support/qt_print.h"
#include "tests/ui/settings/settings_fixture.h"

namespace {

using qor::core::Json;
using qor::test::FakeReply;
using qor::test::HttpFake;
using qor::test::ModalDriver;
using qor::test::SettingsTest;

// The window's update control, as far as the dialog reads it.
class FakeUpdates : public qor::ui::UpdateControl {
public:
    // Tests set these two directly before opening a dialog. Either one being true is enough for
    // the "Updating" answer; with both false the update dialog opens instead.
    bool ready = false;
    bool checking = false;

    void start() override {}
    void stop() override {}
    void check_now() override {}
    bool is_checking() const override { return checking; }
    bool is_ready() const override { return ready; }
    QString version() const override { return {}; }
    QString notes() const override { return {}; }
    bool restart_and_install() override { return false; }
    void install_on_quit() override {}
};

// The version check against the maker service's fake on loopback, with its shared key set.
class VersionCheckTest : public SettingsTest {
protected:
    // The base fixture comes first. The key must be set because without one the check fails before
    // any request is sent, which FailuresAllSayTheSame relies on.
    void SetUp() override
    {
        SettingsTest::SetUp();
        m_keys.set("QOR_TARNWICK_SECRET", "k3y-for-the-version-check");
        use_service(fake.base_url());
    }

    void use_service(const std::string& base)
    {
        // Base and path are captured by value, since the hook runs long after this call's argument
        // has gone. Each run opens its own Database on worker.db and builds a new provider, so
        // nothing is shared between checks.
        services.check_version = [base, db_path = home / "worker.db"]() -> std::optional<Json> {
            qor::core::Database own(db_path);
            qor::providers::ServiceConfig config;
            config.default_url = base;
            config.trusted_hosts = {"127.0.0.1"};
            config.allow_loopback_http = true;
            qor::providers::TarnwickProvider provider(own, base, config);
            return provider.check_version();
        };
    }

    // Presses the button and records the box or dialog that the answer opens.
    struct Outcome {
        QString title;
        QString text;
    };
    Outcome check()
    {
        Outcome out;
        // Armed before the press, so that the answering window cannot come up without anyone there
        // to close it.
        ModalDriver driver(std::chrono::seconds(10));
        driver.then([&](QWidget* modal) {
            out.title = modal->windowTitle();
            out.text = box_text(modal);
            // An empty box text means the window is not a plain message box, as with the update
            // dialog, so its labels are joined instead, one per line.
            if (out.text.isEmpty())
                for (auto* label : modal->findChildren<QLabel*>())
                    out.text += label->text() + "\n";
            // A message box is a QDialog too, so this one cast closes both kinds of window.
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
        });
        w().update_btn->click();
        // click() returns while the check is still pending, so the busy state can be read here,
        // before the event loop runs again.
        EXPECT_FALSE(w().update_btn->isEnabled());
        EXPECT_EQ(w().update_btn->text(), "Checking...");
        // A second press while the check runs starts nothing.
        w().update_btn->click();
        // The wait outlasts the driver's 10 seconds. The callback writes to out by reference, so
        // it has to be finished before this function returns.
        EXPECT_TRUE(QTest::qWaitFor([&] { return driver.done(); }, 15000));
        settle();
        EXPECT_TRUE(w().update_btn->isEnabled());
        EXPECT_EQ(w().update_btn->text(), "Check for Updates");
        return out;
    }

    HttpFake fake;
    FakeUpdates updates;

private:
    qor::test::ScopedEnv m_keys;
};

TEST_F(VersionCheckTest, NoNewerVersionIsUpToDate)
{
    const std::string up_to_date = std::string("You're running the latest version of QOR (") + qor::core::VERSION + ").";
    // The same version, no version at all, text that is no version, a number in place of a string,
    // and an older version all count as nothing newer, not as a failure.
    for (const char* body : {R"({"latest": "2.3.0"})", R"({"notes": "x"})", R"({"latest": "abc"})",
                             R"({"latest": 231})", R"({"latest": "2.2.9"})"}) {
        fake.on("GET", "/v1/version", FakeReply::json(body));
        open(&updates);
        const Outcome out = check();
        EXPECT_EQ(out.title, "Up to Date") << body;
        EXPECT_EQ(out.text.toStdString(), up_to_date) << body;
        dialog->reject();
        settle();
    }
    // Five bodies give five requests although check() presses twice each time, which proves that
    // the second press sent nothing.
    EXPECT_EQ(fake.requests("/v1/version").size(), 5u);
}

TEST_F(VersionCheckTest, FailuresAllSayTheSame)
{
    const std::string failed = "Could not reach the update server.\nCheck your internet connection and try again.";
    // An error status, JSON that is valid but no object, and a body that is no JSON. An object
    // with an unusable "latest" is different: it counts as up to date.
    for (const FakeReply& reply : {FakeReply::json(R"({"error": "x"})", 500), FakeReply::json(R"(["2.4.0"])"),
                                   FakeReply::json(R"("2.4.0")"), FakeReply::text("not json")}) {
        fake.on("GET", "/v1/version", reply);
        open(&updates);
        const Outcome out = check();
        EXPECT_EQ(out.title, "Update Check Failed") << reply.body;
        EXPECT_EQ(out.text.toStdString(), failed);
        dialog->reject();
        settle();
    }

    // Out of reach, and without the shared key (no request at all).
    use_service(closed_host());
    open(&updates);
    EXPECT_EQ(check().title, "Update Check Failed");
    dialog->reject();
    settle();
    // Forgets the earlier requests, so the emptiness check at the end covers the run without a key
    // alone.
    fake.clear_requests();
    use_service(fake.base_url());
    fake.on("GET", "/v1/version", FakeReply::json(R"({"latest": "9.0.0"})"));
    {
        // The key stays unset for this block, covering both the opening and the check. Had the
        // request gone out, the 9.0.0 reply would have led to "Update Available" instead.
        qor::test::ScopedEnv no_key;
        no_key.unset("QOR_TARNWICK_SECRET");
        open(&updates);
        EXPECT_EQ(check().title, "Update Check Failed");
    }
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(VersionCheckTest, ANewerVersionFollowsTheWindowsUpdates)
{
    fake.on("GET", "/v1/version", FakeReply::json(R"({"latest": "2.3.1", "release_notes": "Faster grid"})"));
    const std::string updating = "QOR 2.3.1 is downloading in the background.\nUse \u201cRestart to update\u201d in the "
                                 "header when it's ready, or it installs next time you quit.";

    // Staged already, or being brought in: the window's update carries it.
    for (const auto& [ready, checking] : {std::pair{true, false}, std::pair{false, true}}) {
        // One flag at a time, so each is shown to be sufficient by itself.
        updates.ready = ready;
        updates.checking = checking;
        open(&updates);
        const Outcome out = check();
        EXPECT_EQ(out.title, "Updating");
        EXPECT_EQ(out.text.toStdString(), updating);
        dialog->reject();
        settle();
    }

    // Idle: the update dialog offers it, with the answer's notes.
    updates.ready = false;
    updates.checking = false;
    open(&updates);
    Outcome out = check();
    EXPECT_EQ(out.title, "Update Available");
    EXPECT_TRUE(out.text.contains("2.3.1")) << out.text.toStdString();
    EXPECT_TRUE(out.text.contains("Faster grid")) << out.text.toStdString();
    dialog->reject();
    settle();

    // No window: the same.
    open(nullptr);
    out = check();
    EXPECT_EQ(out.title, "Update Available");
}

TEST_F(VersionCheckTest, AnAnswerAfterCancelStillShowsAndThenTheDialogGoes)
{
    FakeReply slow = FakeReply::json(R"({"latest": "2.3.0"})");
    // Long enough for Cancel to be pressed while the request is still open. check() cannot be used
    // here, because it reads the button after the box closes, when the dialog may already be
    // deleted.
    slow.delay_before = std::chrono::milliseconds(400);
    fake.on("GET", "/v1/version", slow);
    open(&updates);
    QString title;
    ModalDriver driver(std::chrono::seconds(10));
    driver.then([&](QWidget* modal) {
        title = modal->windowTitle();
        ModalDriver::click(modal, "OK");
    });
    w().update_btn->click();
    w().cancel_btn->click();
    // Cancel during a check must not destroy the dialog yet, as the answer still has to be shown.
    // It goes once the box has been dismissed.
    EXPECT_FALSE(dialog.isNull());
    EXPECT_TRUE(QTest::qWaitFor([&] { return driver.done(); }, 10000));
    EXPECT_EQ(title, "Up to Date");
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 5000));
}

}  // namespace
