// The system asking the program to end (SIGTERM when the desktop session ends, SIGINT or SIGHUP
// from a terminal) closes it as the window's close button does, whatever is open at that moment.
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include <signal.h>

#include <gtest/gtest.h>
#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

#include "qor/server/bridge.h"
#include "qor/ui/dialogs/onboarding.h"
#include "tests/app/app_fixture.h"
#include "tests/support/modal_driver.h"

namespace {

using qor::test::ModalDriver;
namespace fs = std::filesystem;

int count_of(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class SessionEndTest : public qor::test::AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        // Only a close ends the program's loop.
        may_end = [] { return false; };
    }

    std::string log() const { return qor::test::read_file(log_path()); }

    // What a close in order leaves: the bridge stopped once, every connection of the catalogue
    // closed (so no write-ahead log beside it), and the signals handled as before the start.
    void expect_closed_in_order()
    {
        EXPECT_EQ(count_of(log(), "Bridge server stopped"), 1);
        EXPECT_TRUE(fs::exists(home / "data/qor/library.db"));
        EXPECT_FALSE(fs::exists(home / "data/qor/library.db-wal"));
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction now {};
            sigaction(signal, nullptr, &now);
            EXPECT_EQ(now.sa_handler, SIG_DFL) << signal;
        }
    }

    // Runs `act` once the program's own loop runs the window.
    void when_window_runs(std::function<void(qor::ui::MainWindow&)> act)
    {
        on_window = [act = std::move(act)](qor::ui::MainWindow& w) {
            QTimer::singleShot(0, &w, [&w, act] { act(w); });
        };
    }
};

// Each signal closes the open window as its close button does: the closing steps run (the update
// staged on disk is installed as on any quit) and the program ends with 0.
TEST_F(SessionEndTest, ASignalClosesTheWindowAsItsCloseButtonDoes)
{
    const struct {
        const char* name;
        int signal;  // 0: the close button
    } cases[] = {{"the close button", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log_path());
        when_window_runs([signal = c.signal](qor::ui::MainWindow& w) {
            if (signal == 0)
                w.close();
            else
                std::raise(signal);
        });
        EXPECT_EQ(run(deps()), 0);
        EXPECT_EQ(windows, 1);
        ASSERT_NE(updates, nullptr);
        EXPECT_EQ(updates->installs_on_quit, 1);
        expect_closed_in_order();
        EXPECT_EQ(count_of(log(), " received: closing as the window's close button does"), c.signal == 0 ? 0 : 1);
        windows = 0;
    }
}

// A dialog or a menu open over the window is closed as its close button or Escape would close
// it, with the answer that changes nothing, and then the window.
TEST_F(SessionEndTest, WhatIsOpenOverTheWindowIsClosedFirst)
{
    const struct {
        const char* name;
        std::function<QString(qor::ui::MainWindow&)> open;  // the answer
    } cases[] = {
        {"a question",
         [](qor::ui::MainWindow& w) {
             const auto answer = QMessageBox::question(&w, QStringLiteral("Delete"), QStringLiteral("Delete it?"),
                                                       QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes);
             return answer == QMessageBox::Yes ? QStringLiteral("Yes") : QStringLiteral("no");
         }},
        {"a menu",
         [](qor::ui::MainWindow& w) {
             QMenu menu(&w);
             menu.addAction(QStringLiteral("Delete"));
             QAction* chosen = menu.exec(w.geometry().center());
             return chosen != nullptr ? chosen->text() : QStringLiteral("no");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log_path());
        QString answer;
        when_window_runs([&](qor::ui::MainWindow& w) { answer = c.open(w); });
        ModalDriver driver;
        driver.then([](QWidget*) { std::raise(SIGTERM); });
        EXPECT_EQ(run(deps()), 0);
        EXPECT_TRUE(driver.done());
        EXPECT_TRUE(driver.problems().empty()) << driver.problems().front();
        EXPECT_EQ(answer, QStringLiteral("no"));
        EXPECT_EQ(updates->installs_on_quit, 1);
        expect_closed_in_order();
    }
}

// Under the terms dialog the request ends the program as declining does: nothing recorded,
// nothing installed, the window closed down in order.
TEST_F(SessionEndTest, TheTermsDialogIsClosedAsDeclined)
{
    write_settings(R"({"server_port": 0, "tos_version_accepted": "3", "welcome_shown": false})");
    ModalDriver driver;
    driver.then([](QWidget* w) {
        EXPECT_NE(qobject_cast<qor::ui::TosDialog*>(w), nullptr);
        std::raise(SIGTERM);
    });
    EXPECT_EQ(run(deps()), 0);
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(driver.problems().empty()) << driver.problems().front();
    EXPECT_EQ(stored("tos_version_accepted"), "3");
    EXPECT_EQ(stored("welcome_shown"), false);
    EXPECT_EQ(updates->installs_on_quit, 0);
    expect_closed_in_order();
}

// During the start-up steps the request lets the steps end and opens no window.
TEST_F(SessionEndTest, DuringTheStartNoWindowOpens)
{
    auto d = deps();
    d.startup.refresh_plugins = [] {
        std::raise(SIGTERM);
        return std::vector<std::string>{};
    };
    EXPECT_EQ(run(std::move(d)), 0);
    EXPECT_EQ(windows, 0);
    EXPECT_NE(log().find("The start ends without opening the window"), std::string::npos);
    EXPECT_FALSE(fs::exists(home / "data/qor/library.db-wal"));
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// More requests while the program closes, at once and from inside the closing steps, change
// nothing: the steps run once.
TEST_F(SessionEndTest, FurtherSignalsWhileClosingChangeNothing)
{
    when_window_runs([](qor::ui::MainWindow& w) {
        QObject::connect(&w.bridge(), &qor::server::BridgeServer::server_stopped, [] { std::raise(SIGTERM); });
        std::raise(SIGTERM);
        std::raise(SIGINT);
    });
    EXPECT_EQ(run(deps()), 0);
    EXPECT_GE(count_of(log(), "received while the program is already closing"), 1);
    EXPECT_EQ(updates->installs_on_quit, 1);
    EXPECT_EQ(updates->stops, 1);
    expect_closed_in_order();
}

}  // namespace
