/*
 * Drives the AI tagging controls of the settings dialog: the server test, the network search and
 * the setup guide. Fake servers on 127.x addresses stand for localhost and the LAN, and the saved
 * settings or the discover hook are put in place before the dialog opens. Test and search write to
 * the same status label, so each helper presses its button, checks the busy text, lets the work
 * settle and leaves the final text for the test to read.
 */
#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "qor/ai_tagging/discovery.h"
#include "qor/build_config.h"
#include "qor/core/settings/config.h"
#include "tests/support/qt_print.h"
#include "tests/support/vision_server_fake.h"
#include "tests/ui/settings/settings_fixture.h"

namespace {

using qor::test::ModalDriver;
using qor::test::SettingsTest;
using qor::test::VisionServerFake;

class VisionToolsTest : public SettingsTest {
protected:
    // isVisibleTo asks whether the widget would show if the dialog did, so the result does not
    // depend on the dialog being on screen.
    bool batch_shown() const { return w().ai_batch_container->isVisibleTo(dialog); }
    bool help_shown() const { return w().ai_setup_btn->isVisibleTo(dialog); }

    // The busy state is checked before settle(), which lets the answer in and replaces the text.
    void run_test()
    {
        w().ai_test_btn->click();
        EXPECT_FALSE(w().ai_test_btn->isEnabled());
        EXPECT_EQ(w().ai_status_label->text(), "Testing...");
        settle();
        EXPECT_TRUE(w().ai_test_btn->isEnabled());
    }

    // Searches with this machine's LAN address given as 127.0.0.7, so the whole scan stays on
    // loopback addresses.
    void discover_on(int port)
    {
        services.discover = [port] {
            qor::ai_tagging::DiscoveryHooks hooks;
            hooks.local_ip = [] { return std::optional<std::string>("127.0.0.7"); };
            return qor::ai_tagging::discover_ollama(port, 0.5, hooks);
        };
    }

    void run_discovery()
    {
        w().ai_discover_btn->click();
        EXPECT_FALSE(w().ai_discover_btn->isEnabled());
        EXPECT_EQ(w().ai_status_label->text(), "Scanning network for Ollama...");
        settle(20000);
        EXPECT_TRUE(w().ai_discover_btn->isEnabled());
    }
};

TEST_F(VisionToolsTest, CheckAndTestDecideTheBatchBoxAndTheHelp)
{
    // Nothing answers at the stored host.
    open();
    // Opening the dialog runs a check by itself, with no button pressed. The batch box and the
    // setup help are opposites: one shows when the server and model are usable, the other when
    // they are not.
    EXPECT_FALSE(batch_shown());
    EXPECT_TRUE(help_shown());
    dialog->reject();
    settle();

    VisionServerFake server;
    server.list_models({qor::core::OLLAMA_MODEL});
    // Saved before open(), because the check made on opening uses the stored host.
    config().set_ai_settings({{"ollama_host", server.base_url()}, {"timeout", 5}});
    open();
    EXPECT_TRUE(batch_shown());
    EXPECT_FALSE(help_shown());

    // A model the server lacks: the test says so and hides the box again.
    w().ai_model_edit->setText("  llava:7b ");
    run_test();
    // The blanks around the typed name are gone in both places, so "  llava:7b " gives a pull
    // command that can be pasted as it is. A reachable server without the model still counts as
    // not ready.
    EXPECT_EQ(w().ai_status_label->text().toStdString(),
              "Server reachable at " + server.base_url() + "\nModel 'llava:7b' not found \u2014 run: ollama pull llava:7b");
    EXPECT_FALSE(batch_shown());
    EXPECT_TRUE(help_shown());

    // Empty fields test what is saved.
    w().ai_model_edit->clear();
    // A lone blank counts as empty, so the saved host is used. No model was saved, so the built-in
    // default is the one tested.
    w().ai_host_edit->setText(" ");
    run_test();
    EXPECT_EQ(w().ai_status_label->text().toStdString(), "Server reachable at " + server.base_url() + "\nModel '"
                                                             + qor::core::OLLAMA_MODEL
                                                             + "' is available\nReady for tag generation");
    EXPECT_TRUE(batch_shown());

    // A host where nothing listens.
    const std::string closed = closed_host();
    w().ai_host_edit->setText(QString::fromStdString(closed));
    run_test();
    EXPECT_EQ(w().ai_status_label->text().toStdString(), "Cannot reach server at " + closed);
    EXPECT_FALSE(batch_shown());
    // Nothing of it is stored.
    EXPECT_EQ(stored()["ai_settings"]["ollama_host"], server.base_url());
}

TEST_F(VisionToolsTest, DiscoveryFillsTheHostField)
{
    VisionServerFake local;  // 127.0.0.1, on a free port the others share
    // A search tries a single port, so the other fakes must listen on this same one, each at its
    // own address.
    const int port = local.port();
    VisionServerFake lan_a("127.0.0.9", port);
    VisionServerFake lan_b("127.0.0.23", port);
    // A server that gives no version is still listed, with "unknown" in its place.
    lan_b.answer_version(std::nullopt);
    local.answer_version("<a href=x>0.6</a>");
    discover_on(port);
    open();

    run_discovery();
    const QStringList lines = w().ai_status_label->text().split('\n');
    // One heading, three servers and the selected line make five. The assertion stops the test
    // before lines[4] could be read out of range.
    ASSERT_EQ(lines.size(), 5) << w().ai_status_label->text().toStdString();
    const QString first = QStringLiteral("http://localhost:%1").arg(port);
    EXPECT_EQ(lines[0], "Found 3 Ollama servers:");
    EXPECT_EQ(lines[1], "  " + first + " (v<a href=x>0.6</a>)");
    // The localhost server is expected first and becomes the selection; the order of the two LAN
    // servers is left open, so they are looked up anywhere in the list.
    EXPECT_TRUE(lines.contains(QStringLiteral("  http://127.0.0.9:%1 (v0.5.7)").arg(port)));
    EXPECT_TRUE(lines.contains(QStringLiteral("  http://127.0.0.23:%1 (vunknown)").arg(port)));
    EXPECT_EQ(lines[4], "Selected: " + first);
    EXPECT_EQ(w().ai_host_edit->text(), first);
    // Server texts show as they are, never as markup.
    EXPECT_EQ(w().ai_status_label->textFormat(), Qt::PlainText);
}

TEST_F(VisionToolsTest, DiscoveryOfOneAndOfNone)
{
    VisionServerFake lan("127.0.0.9");
    discover_on(lan.port());
    open();
    // Text already in the field shows the difference between the outcomes: a found server replaces
    // it, while an empty search, further down, leaves it alone.
    w().ai_host_edit->setText("typed");
    run_discovery();
    const QString host = QString::fromStdString(lan.base_url());
    EXPECT_EQ(w().ai_status_label->text(), "Found Ollama v0.5.7 at " + host);
    EXPECT_EQ(w().ai_host_edit->text(), host);
    dialog->reject();
    settle();

    const std::string closed = closed_host();
    discover_on(std::stoi(closed.substr(closed.rfind(':') + 1)));
    open();
    w().ai_host_edit->setText("typed");
    run_discovery();
    EXPECT_EQ(w().ai_status_label->text(), "No Ollama servers found on localhost or LAN");
    EXPECT_EQ(w().ai_host_edit->text(), "typed");
}

TEST_F(VisionToolsTest, AFailingSearchEndsWithNothingFound)
{
    services.discover = []() -> std::vector<qor::ai_tagging::DiscoveredServer> {
        // An exception from the search must end like an empty result, and run_discovery() also
        // checks that the button is enabled again afterwards.
        throw std::runtime_error("no sockets");
    };
    open();
    run_discovery();
    EXPECT_EQ(w().ai_status_label->text(), "No Ollama servers found on localhost or LAN");
}

TEST_F(VisionToolsTest, TheGuideRecommendsTheDefaultModel)
{
    open();
    // A different model in the field must not reach the guide, whose command names the default.
    w().ai_model_edit->setText("llava:7b");
    QString command;
    QString link;
    ModalDriver driver;
    driver.then([&](QWidget* guide) {
        EXPECT_EQ(guide->windowTitle(), "Setup AI Tagging");
        command = guide->findChild<QLineEdit*>()->text();
        for (auto* label : guide->findChildren<QLabel*>())
            if (label->text().startsWith("Download from"))
                link = label->text();
        ModalDriver::click(guide, "Done");
    });
    w().ai_setup_btn->click();
    // No wait is needed: the press returns only after the guide has been closed, so the driver has
    // already run.
    ASSERT_TRUE(driver.done());
    EXPECT_EQ(command.toStdString(), std::string("ollama pull ") + qor::core::OLLAMA_MODEL);
    const QString page = QString::fromUtf8(qor::build::VISION_DOWNLOAD_PAGE);
    // Checking both ends shows that the link's target and its visible text are the same page.
    EXPECT_TRUE(link.startsWith("Download from <a href=\"" + page + "\"")) << link.toStdString();
    EXPECT_TRUE(link.endsWith(">" + page + "</a>")) << link.toStdString();
}

}  // namespace
