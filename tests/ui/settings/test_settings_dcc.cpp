/*
 * Tests the list of detected DCC programs and the installing and removing of plugins through it. A
 * test lays out folders on a pretend machine, picks an operating system's detection rules and
 * opens the dialog, whose rows the helpers then read back. Reactions to modal boxes are queued
 * before the click that raises them, because the click returns only after the box is closed. Most
 * changes end in a rescan that builds new rows, so row pointers have to be fetched again
 * afterwards.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "qor/ui/settings/ue5_dialogs.h"
#include "qor/ui/widgets/log_file.h"
#include "tests/support/qt_print.h"
#include "tests/ui/settings/settings_fixture.h"

namespace {

using qor::test::ModalDriver;
using qor::test::read_file;
using qor::test::SettingsTest;
using qor::test::write_file;
namespace fs = std::filesystem;

// The DCC list on a pretend machine whose program folder carries every plugin.
class DccListTest : public SettingsTest {
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        // Each plugin file gets its own text, so that a test can tell from an installed copy which
        // source it came from.
        const fs::path src = machine.exe_dir() / "qor_plugins";
        write_file(src / "maya/qor_maya_plugin.py", "maya plugin\n");
        write_file(src / "houdini/qor_houdini_plugin.py", "houdini plugin\n");
        write_file(src / "ue5/qor_ue5_plugin.py", "ue5 plugin\n");
    }

    // Swaps in an installer that follows the named system's rules. It is called before open(), and
    // folders made later are still found by a refresh.
    void use_rules(const std::string& os_name)
    {
        services.installer = std::make_shared<const qor::server::Installer>(machine.context(os_name));
    }

    std::vector<QWidget*> entries() const
    {
        std::vector<QWidget*> out;
        QLayout* layout = w().dcc_buttons_layout;
        // Layout items without a widget, such as spacers, give null here and are passed over. The
        // layout's order is kept, so comparing the result also checks the order on screen.
        for (int i = 0; i < layout->count(); ++i)
            if (QWidget* widget = layout->itemAt(i)->widget())
                out.push_back(widget);
        return out;
    }

    // The label text of each entry: a plain label's text, or a row's DCC name.
    std::vector<std::string> entry_texts() const
    {
        std::vector<std::string> out;
        for (QWidget* entry : entries()) {
            // An entry that is itself a label is a plain message; otherwise it is a row whose
            // first label holds the name. The "row " prefix keeps the two kinds apart in
            // comparisons.
            if (auto* label = qobject_cast<QLabel*>(entry))
                out.push_back(label->text().toStdString());
            else
                out.push_back("row " + entry->findChild<QLabel*>()->text().toStdString());
        }
        return out;
    }

    // Gives null when no row has that name. Plain labels are ruled out first, so a message with
    // the same text is never taken for a row.
    QWidget* row(const QString& label) const
    {
        for (QWidget* entry : entries())
            if (!qobject_cast<QLabel*>(entry) && entry->findChild<QLabel*>()->text() == label)
                return entry;
        return nullptr;
    }

    // The list includes the prompt at index 0, so the first version stands at index 1.
    static QStringList items(QWidget* row)
    {
        QStringList out;
        auto* combo = row->findChild<QComboBox*>();
        for (int i = 0; i < combo->count(); ++i)
            out << combo->itemText(i);
        return out;
    }

    // Gives null when no button has that text, and states() relies on both of its buttons being
    // there.
    static QPushButton* button(QWidget* row, const QString& text)
    {
        for (auto* b : row->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }

    // The order is Install, then Uninstall, as in the pairs the tests compare with.
    static std::pair<bool, bool> states(QWidget* row)
    {
        return {button(row, "Install")->isEnabled(), button(row, "Uninstall")->isEnabled()};
    }
};

// The note heads the list in the tests that read all the entries, even when nothing was found or
// the scan failed.
const std::string NOTE = qor::server::MIN_VERSION_NOTE;

TEST_F(DccListTest, NothingDetected)
{
    open();
    EXPECT_EQ(entry_texts(), (std::vector<std::string>{NOTE, "No supported DCC installations detected."}));
    // The Unreal buttons stay usable although no engine was detected, since they do not depend on
    // a row.
    EXPECT_TRUE(w().ue5_settings_btn->isEnabled());
    EXPECT_TRUE(w().ue5_setup_btn->isEnabled());
}

TEST_F(DccListTest, OneRowPerDetectedDccInFixedOrder)
{
    // Houdini comes first on disk, so an order by discovery would put it at the top after the
    // refresh.
    machine.mkdir(machine.home() / "houdini20.5");
    use_rules("Linux");
    open();
    EXPECT_EQ(entry_texts(), (std::vector<std::string>{NOTE, "row Houdini"}));

    machine.mkdir(machine.home() / "maya/2025");
    machine.mkdir(machine.home() / ".config/blender/5.0");
    w().dcc_refresh_btn->click();
    // Maya and Blender were added later yet stand before Houdini: the order is fixed and owes
    // nothing to when a folder appeared.
    EXPECT_EQ(entry_texts(), (std::vector<std::string>{NOTE, "row Maya", "row Blender", "row Houdini"}));
}

TEST_F(DccListTest, VersionChoiceDecidesTheButtons)
{
    // The two versions are found in different places: 2026 by its program folder, 2025 by its
    // folder under the user's home. The plugin file in the latter is what marks 2025 as installed.
    machine.mkdir(machine.root() / "usr/autodesk/maya2026");
    write_file(machine.home() / "maya/2025/scripts/qor_maya_plugin.py", "older install\n");
    use_rules("Linux");
    open();
    QWidget* maya = row("Maya");
    ASSERT_NE(maya, nullptr);
    // The newest version comes first, so index 1 is 2026 and index 2 is 2025 with its mark.
    EXPECT_EQ(items(maya), (QStringList{"Select version...", "2026", "2025  [installed]"}));
    auto* combo = maya->findChild<QComboBox*>();
    // With the prompt still selected there is no version to act on, so both buttons are off.
    EXPECT_EQ(states(maya), std::make_pair(false, false));
    // Index 2 is installed and can only be removed, index 1 can only be installed, and index 0
    // allows neither. The last step returns to 1 to show that passing over the prompt leaves
    // nothing stuck.
    const struct {
        int index;
        bool install, uninstall;
    } cases[] = {{2, false, true}, {1, true, false}, {0, false, false}, {1, true, false}};
    for (const auto& c : cases) {
        combo->setCurrentIndex(c.index);
        EXPECT_EQ(states(maya), std::make_pair(c.install, c.uninstall)) << c.index;
    }
    // A rescan starts every row afresh.
    w().dcc_refresh_btn->click();
    // The row is looked up again because the refresh replaced the one that maya points to.
    QWidget* again = row("Maya");
    EXPECT_EQ(again->findChild<QComboBox*>()->currentIndex(), 0);
    EXPECT_EQ(states(again), std::make_pair(false, false));
}

TEST_F(DccListTest, InstallAndUninstallReportAndRescan)
{
    machine.mkdir(machine.home() / "maya/2025");
    use_rules("Linux");
    open();
    // Without a chosen version Install stays disabled, and a click on a disabled button does
    // nothing.
    row("Maya")->findChild<QComboBox*>()->setCurrentIndex(1);

    QString installed_text;
    ModalDriver driver;
    // The step has to be queued first: the box opens inside the click below and would otherwise
    // wait for an answer.
    driver.then([&](QWidget* box) {
        EXPECT_EQ(box->windowTitle(), "Plugin Installed");
        installed_text = SettingsTest::box_text(box);
        ModalDriver::click(box, "OK");
    });
    button(row("Maya"), "Install")->click();
    ASSERT_TRUE(driver.done());
    const fs::path target = machine.home() / "maya/2025/scripts";
    EXPECT_EQ(installed_text.toStdString(), "QOR plugin installed to Maya 2025.\n\nLocation: " + target.string()
                                                + "\n\nRestart Maya 2025 to activate.");
    EXPECT_EQ(read_file(target / "qor_maya_plugin.py"), "maya plugin\n");
    // The mark shows that the list was scanned again after the install.
    EXPECT_EQ(items(row("Maya")), (QStringList{"Select version...", "2025  [installed]"}));

    // No keeps everything as it is, without a rescan.
    QWidget* maya = row("Maya");
    // The rescan put the new row back on its prompt, so the version is chosen once more.
    maya->findChild<QComboBox*>()->setCurrentIndex(1);
    ModalDriver decline;
    decline.then([](QWidget* box) {
        EXPECT_EQ(box->windowTitle(), "Uninstall Plugin");
        EXPECT_EQ(SettingsTest::box_text(box), "Remove QOR plugin from Maya 2025?");
        ModalDriver::click(box, "No");
    });
    button(maya, "Uninstall")->click();
    ASSERT_TRUE(decline.done());
    // The same pointer means the row was not rebuilt, and the next line shows that its selection
    // was kept as well.
    EXPECT_EQ(row("Maya"), maya);
    EXPECT_EQ(maya->findChild<QComboBox*>()->currentIndex(), 1);
    EXPECT_TRUE(fs::exists(target / "qor_maya_plugin.py"));

    // One click raises two boxes here, and the steps answer them in the order they were queued:
    // first the question, then the report.
    ModalDriver confirm;
    confirm.then([](QWidget* box) { ModalDriver::click(box, "Yes"); });
    confirm.then([](QWidget* box) {
        EXPECT_EQ(box->windowTitle(), "Plugin Removed");
        EXPECT_EQ(SettingsTest::box_text(box), "QOR plugin removed from Maya 2025.");
        ModalDriver::click(box, "OK");
    });
    button(maya, "Uninstall")->click();
    ASSERT_TRUE(confirm.done());
    EXPECT_FALSE(fs::exists(target / "qor_maya_plugin.py"));
    // The version is still listed because its own folder remains; only the mark goes with the
    // plugin file.
    EXPECT_EQ(items(row("Maya")), (QStringList{"Select version...", "2025"}));
}

TEST_F(DccListTest, UnrealEngineInstallShowsTheSetUpDialog)
{
    machine.mkdir(machine.root() / "Users/Shared/Epic Games/UE_5.4");
    machine.mkdir(machine.root() / "Users/Shared/Epic Games/UE_5.3");
    use_rules("Darwin");
    open();
    QWidget* ue = row("Unreal Engine");
    ASSERT_NE(ue, nullptr);
    // With 5.4 listed first, index 2 is version 5.3.
    ue->findChild<QComboBox*>()->setCurrentIndex(2);

    // The plugin goes to the user's documents, not into the folder of the chosen engine version.
    const fs::path plugin = machine.home() / "Documents/QOR/qor_ue5_plugin.py";
    ModalDriver driver;
    driver.then([&](QWidget* modal) {
        // The cast gives null for any other kind of window, so an ordinary message box would fail
        // here.
        EXPECT_TRUE(qobject_cast<qor::ui::settings::UE5SetupDialog*>(modal));
        EXPECT_EQ(modal->windowTitle(), "Unreal Engine Plugin Installed");
        bool found = false;
        for (auto* label : modal->findChildren<QLabel*>())
            found = found || label->text().toStdString() == "Location: " + plugin.string();
        EXPECT_TRUE(found);
        ModalDriver::click(modal, "Done");
    });
    button(ue, "Install")->click();
    ASSERT_TRUE(driver.done());
    // One modal in all: the set-up dialog stands in for the usual report and does not come on top
    // of it.
    EXPECT_EQ(driver.handled(), 1);
    EXPECT_TRUE(fs::exists(plugin));
    // Every version shares the folder, so all show the plugin now.
    EXPECT_EQ(items(row("Unreal Engine")), (QStringList{"Select version...", "5.4  [installed]", "5.3  [installed]"}));
}

TEST_F(DccListTest, AFailedInstallNamesTheLogLast)
{
    machine.mkdir(machine.home() / "houdini20.5");
    // The program's folder still gets detected, but there is no plugin source left to copy, so the
    // install itself has to fail.
    fs::remove_all(machine.exe_dir() / "qor_plugins");
    use_rules("Linux");
    open();
    row("Houdini")->findChild<QComboBox*>()->setCurrentIndex(1);
    QString text;
    ModalDriver driver;
    driver.then([&](QWidget* box) {
        EXPECT_EQ(box->windowTitle(), "Installation Failed");
        text = SettingsTest::box_text(box);
        ModalDriver::click(box, "OK");
    });
    // The row is remembered so that it can be compared with the one found after the attempt.
    QWidget* before = row("Houdini");
    button(before, "Install")->click();
    ASSERT_TRUE(driver.done());
    EXPECT_EQ(text.toStdString(), "Failed to install plugin to Houdini 20.5.\n\nCheck the log for details:\n"
                                      + qor::ui::log_file().string());
    // A failed install rescans too, unlike an answer of No to the uninstall question.
    EXPECT_NE(row("Houdini"), before);
}

TEST_F(DccListTest, ADetectionErrorIsShownInTheList)
{
    // The link's relative target is its own name, so following it never ends and the system
    // reports an error instead of a missing folder.
    fs::create_symlink("loop", machine.dir / "loop");
    machine.env["MAYA_APP_DIR"] = (machine.dir / "loop").string();
    use_rules("Linux");
    open();
    const auto texts = entry_texts();
    // The note and the error are all there is; no rows are shown beside the message.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], NOTE);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // The rest is the reason for the failure, whose wording is left open.
    EXPECT_EQ(texts[1].rfind("Could not scan for DCCs: ", 0), 0u) << texts[1];
}

TEST_F(DccListTest, SetUpInstructionsPointAtTheDocumentsFolder)
{
    qor::server::InstallerContext context = machine.context("Linux");
    // The documents folder is moved away from the home folder, so a path built from the home
    // folder would fail the comparisons below.
    context.documents = machine.dir / "Elsewhere/Docs";
    services.installer = std::make_shared<const qor::server::Installer>(context);
    open();
    const fs::path plugin = machine.dir / "Elsewhere/Docs/QOR/qor_ue5_plugin.py";

    // Holds copies of the texts, because the dialog has been closed by the time they are compared.
    struct Shown {
        QString title;
        QStringList labels;
        QString location;
        QString console;
    };
    // The queued step fills a local by reference, which is sound because the step runs inside the
    // click, before the lambda returns.
    auto show = [this] {
        Shown shown;
        ModalDriver driver;
        driver.then([&](QWidget* modal) {
            shown.title = modal->windowTitle();
            for (auto* label : modal->findChildren<QLabel*>()) {
                shown.labels << label->text();
                if (label->text().startsWith("Location: "))
                    shown.location = label->text();
            }
            // The console command is expected in the dialog's first line edit, so another one
            // placed before it would break this.
            shown.console = modal->findChildren<QLineEdit*>().at(0)->text();
            ModalDriver::click(modal, "Done");
        });
        w().ue5_setup_btn->click();
        EXPECT_TRUE(driver.done());
        return shown;
    };

    // No plugin file yet: not told as installed, with the way to install it, and the same
    // instructions for afterwards.
    const Shown missing = show();
    EXPECT_EQ(missing.title, "Unreal Engine Plugin Not Installed");
    EXPECT_TRUE(missing.labels.contains("The QOR plugin is not installed yet.")) << missing.labels.join(" | ").toStdString();
    EXPECT_FALSE(missing.labels.contains("QOR plugin installed successfully.")) << missing.labels.join(" | ").toStdString();
    // filter() keeps the labels that contain the text, so this asks for exactly one that names the
    // section to install from.
    EXPECT_TRUE(missing.labels.filter("DCC Plugin Installation").size() == 1) << missing.labels.join(" | ").toStdString();
    EXPECT_EQ(missing.location.toStdString(), "Location: " + plugin.string());
    // The path sits in a Python raw string, so backslashes in a path would reach open() unchanged.
    EXPECT_EQ(missing.console.toStdString(), "exec(open(r\"" + plugin.string() + "\").read())");

    // The file's presence is the one thing that changes between the two calls, so it alone decides
    // the title and the wording.
    write_file(plugin, "ue5 plugin\n");
    const Shown present = show();
    EXPECT_EQ(present.title, "Unreal Engine Plugin Installed");
    EXPECT_TRUE(present.labels.contains("QOR plugin installed successfully.")) << present.labels.join(" | ").toStdString();
    EXPECT_TRUE(present.labels.filter("DCC Plugin Installation").isEmpty()) << present.labels.join(" | ").toStdString();
    // Location and command must be the same before and after the install, so instructions copied
    // early stay valid.
    EXPECT_EQ(present.location, missing.location);
    EXPECT_EQ(present.console, missing.console);
}

}  // namespace
