/*
 * Covers the dialog that edits the Unreal settings, the one that offers console lines to copy, and
 * the function that builds such a line from a path. Saving writes the same values twice, to the
 * "ue5" block of the user config and to a JSON file of the plugin's own, and the tests read both
 * back from disk. The settings dialog fills its fields when it is constructed, so a stored block
 * has to be in place before that. Fields left empty are saved as defaults.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "qor/ui/settings/ue5_dialogs.h"
#include "tests/support/qt_print.h"
#include "tests/ui/settings/settings_fixture.h"

namespace {

using namespace std::chrono_literals;
using qor::core::Json;
using qor::test::ModalDriver;
using qor::test::read_file;
using qor::test::SettingsTest;
using qor::ui::settings::UE5SettingsDialog;
using qor::ui::settings::UE5SetupDialog;
namespace fs = std::filesystem;

class UE5DialogTest : public SettingsTest {
protected:
    fs::path ue5_file() const { return home / "data/qor/ue5_config.json"; }

    // Replaces the "ue5" key alone and keeps the rest of the file. The file is written without
    // going through the config object, so that object has to be reset, or the next dialog could
    // still see the old values.
    void store_block(const Json& block)
    {
        Json file = stored();
        file["ue5"] = block;
        qor::test::write_file(config_file(), file.dump());
        qor::core::reset_user_config_for_tests();
    }

    // The texts come in the order of roles(), which the expected lists depend on: diffuse,
    // roughness, metalness, normal, ao, displacement.
    static std::vector<std::string> param_texts(const UE5SettingsDialog& d)
    {
        std::vector<std::string> out;
        for (const auto& role : UE5SettingsDialog::roles())
            out.push_back(d.param_edit(role.role)->text().toStdString());
        return out;
    }

    static void clear_all(UE5SettingsDialog& d)
    {
        d.parent_edit()->clear();
        // Blanks instead of clear(), so that a field holding nothing but spaces is tested as an
        // empty one too.
        d.import_path_edit()->setText("   ");
        for (const auto& role : UE5SettingsDialog::roles())
            d.param_edit(role.role)->clear();
    }

    static void save(UE5SettingsDialog& d)
    {
        ModalDriver::click(&d, "Save");
    }
};

TEST_F(UE5DialogTest, OpensWithTheDefaultsAndSavesThemWhole)
{
    UE5SettingsDialog d;
    EXPECT_EQ(d.windowTitle(), "Configure Unreal Engine Project");
    EXPECT_EQ(d.parent_edit()->text(), "/Game/Materials/M_PBR_Master");
    EXPECT_EQ(d.import_path_edit()->text(), "/Game/QOR");
    EXPECT_EQ(param_texts(d),
              (std::vector<std::string>{"Base Color", "Roughness", "Metallic", "Normal", "", "Height"}));
    // The ao field opens empty and shows its default only as a placeholder, unlike the other
    // roles, yet saving still writes "Ambient Occlusion".
    EXPECT_EQ(d.param_edit("ao")->placeholderText(), "Ambient Occlusion");
    EXPECT_EQ(d.substrate_combo()->currentText(), "Legacy MP_* nodes (default)");

    // Emptied fields save as their defaults, ao included; surrounding blanks go, inner stay.
    clear_all(d);
    d.param_edit("diffuse")->setText("  Base  Colour ");
    // Entries are chosen by position: 1 saves "substrate" here, and MaterialSystemChoices uses 2
    // for "auto". Reordering the combo box breaks both tests.
    d.substrate_combo()->setCurrentIndex(1);
    save(d);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    const Json expected{
        {"parent_material", "/Game/Materials/M_PBR_Master"},
        {"import_path", "/Game/QOR"},
        {"substrate_mode", "substrate"},
        {"parameter_names",
         {{"diffuse", "Base  Colour"}, {"roughness", "Roughness"}, {"metalness", "Metallic"}, {"normal", "Normal"},
          {"ao", "Ambient Occlusion"}, {"displacement", "Height"}}},
    };
    EXPECT_EQ(stored()["ue5"], expected);
    // The plugin's own file, byte for byte.
    EXPECT_EQ(read_file(ue5_file()),
              "{\n"
              "  \"parent_material\": \"/Game/Materials/M_PBR_Master\",\n"
              "  \"import_path\": \"/Game/QOR\",\n"
              "  \"substrate_mode\": \"substrate\",\n"
              "  \"parameter_names\": {\n"
              "    \"diffuse\": \"Base  Colour\",\n"
              "    \"roughness\": \"Roughness\",\n"
              "    \"metalness\": \"Metallic\",\n"
              "    \"normal\": \"Normal\",\n"
              "    \"ao\": \"Ambient Occlusion\",\n"
              "    \"displacement\": \"Height\"\n"
              "  }\n"
              "}");
}

TEST_F(UE5DialogTest, MaterialSystemChoices)
{
    // The stored mode is a Json value so that one case can hold a number. Apart from "substrate",
    // each of these opens as the legacy entry, and saving without touching the combo box rewrites
    // it: "nanite" is shown as legacy and stored as "legacy".
    const struct {
        Json stored_mode;
        const char* shown;
        const char* saved;
    } cases[] = {
        {"substrate", "Substrate \u2014 Alpha (UE 5.5+, opt-in)", "substrate"},
        {"auto", "Legacy MP_* nodes (default)", "legacy"},  // "auto" reads back as legacy
        {"nanite", "Legacy MP_* nodes (default)", "legacy"},
        {7, "Legacy MP_* nodes (default)", "legacy"},
    };
    for (const auto& c : cases) {
        store_block({{"substrate_mode", c.stored_mode}});
        // A new dialog for each case, since the stored mode is read at construction.
        UE5SettingsDialog d;
        EXPECT_EQ(d.substrate_combo()->currentText(), c.shown) << c.stored_mode.dump();
        save(d);
        EXPECT_EQ(stored()["ue5"]["substrate_mode"], c.saved) << c.stored_mode.dump();
    }
    // Choosing auto stores it in both files.
    UE5SettingsDialog d;
    d.substrate_combo()->setCurrentIndex(2);
    save(d);
    EXPECT_EQ(stored()["ue5"]["substrate_mode"], "auto");
    EXPECT_EQ(qor::core::json_text::loads(read_file(ue5_file()))["substrate_mode"], "auto");
}

TEST_F(UE5DialogTest, MissingRolesOpenEmptyAndSaveAsDefaults)
{
    // One usable name, one of the wrong type and four roles absent, plus a null path. The number 3
    // is treated like a missing name, and a partial block is not filled up with defaults on
    // opening; that happens on saving.
    store_block({{"parameter_names", {{"diffuse", "Albedo"}, {"normal", 3}}}, {"import_path", nullptr}});
    UE5SettingsDialog d;
    EXPECT_EQ(param_texts(d), (std::vector<std::string>{"Albedo", "", "", "", "", ""}));
    EXPECT_EQ(d.import_path_edit()->text(), "");
    save(d);
    EXPECT_EQ(stored()["ue5"]["parameter_names"],
              (Json{{"diffuse", "Albedo"}, {"roughness", "Roughness"}, {"metalness", "Metallic"},
                    {"normal", "Normal"}, {"ao", "Ambient Occlusion"}, {"displacement", "Height"}}));
    EXPECT_EQ(stored()["ue5"]["import_path"], "/Game/QOR");
}

TEST_F(UE5DialogTest, CancelWritesNothingAndAFailedWriteStaysOpen)
{
    {
        // The inner scope destroys this dialog before the second one is built. Neither of the two
        // files may show a trace of the cancelled edit.
        UE5SettingsDialog d;
        d.parent_edit()->setText("/Game/Other");
        ModalDriver::click(&d, "Cancel");
        EXPECT_EQ(stored().dump().find("/Game/Other"), std::string::npos);
        EXPECT_FALSE(fs::exists(ue5_file()));
    }
    // The plugin's file cannot be written: the dialog says so and stays open.
    fs::create_directories(ue5_file() / "blocker");
    // The plugin file's path is now a directory with a child in it, so it can neither be opened as
    // a file nor replaced by one.
    UE5SettingsDialog d;
    // Needed for the visibility check below, since save() only clicks the button and never shows
    // the dialog.
    d.show();
    QString text;
    ModalDriver driver;
    driver.then([&](QWidget* box) {
        EXPECT_EQ(box->windowTitle(), "Settings Not Saved");
        text = SettingsTest::box_text(box);
        ModalDriver::click(box, "OK");
    });
    save(d);
    // The press returns after the error box is closed, so the callback has run and text is filled
    // in.
    ASSERT_TRUE(driver.done());
    EXPECT_TRUE(text.contains(QString::fromStdString(ue5_file().string()))) << text.toStdString();
    EXPECT_TRUE(d.isVisible());
    // Still the initial result; accepting would have set it to 1 and hidden the dialog.
    EXPECT_EQ(d.result(), 0);
}

TEST(UE5Console, LineLoadsThePluginFile)
{
    const struct {
        const char* path;
        const char* line;
    } cases[] = {
        {"/home/me/Documents/QOR/qor_ue5_plugin.py", R"(exec(open(r"/home/me/Documents/QOR/qor_ue5_plugin.py").read()))"},
        {R"(C:\Users\A B\Documents\QOR\qor_ue5_plugin.py)", R"(exec(open(r"C:\Users\A B\Documents\QOR\qor_ue5_plugin.py").read()))"},
        // Paths a raw literal cannot hold get an escaped ordinary one.
        {R"(/home/say "hi"/qor_ue5_plugin.py)", R"(exec(open("/home/say \"hi\"/qor_ue5_plugin.py").read()))"},
        {R"(C:\odd\)", R"(exec(open("C:\\odd\\").read()))"},
        {"/a\nb.py", R"(exec(open("/a\nb.py").read()))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qor::ui::settings::ue5_console_line(QString::fromUtf8(c.path)), c.line) << c.path;
}

TEST_F(UE5DialogTest, CopyShowsCopiedThenComesBack)
{
    // Created with new because the test deletes it partway through. The 150 ms is how long a
    // button keeps saying "Copied!".
    auto* setup = new UE5SetupDialog(R"(D:\UE\qor_ue5_plugin.py)", nullptr, 150ms);
    QPointer<UE5SetupDialog> guard(setup);
    setup->show();
    QLabel* location = nullptr;
    for (auto* label : setup->findChildren<QLabel*>())
        if (label->text().startsWith("Location: "))
            location = label;
    ASSERT_NE(location, nullptr);
    // Plain text shows a path containing markup characters literally.
    EXPECT_EQ(location->textFormat(), Qt::PlainText);

    // The dialog may hold other buttons, so only those labelled "Copy" are kept. remove_if
    // preserves their order: the first copies the exec line, the second "connect()".
    auto copies = setup->findChildren<QPushButton*>();
    copies.erase(std::remove_if(copies.begin(), copies.end(), [](QPushButton* b) { return b->text() != "Copy"; }),
                 copies.end());
    ASSERT_EQ(copies.size(), 2);
    copies[0]->click();
    EXPECT_EQ(QApplication::clipboard()->text(), R"(exec(open(r"D:\UE\qor_ue5_plugin.py").read()))");
    EXPECT_EQ(copies[0]->text(), "Copied!");
    EXPECT_FALSE(copies[0]->isEnabled());
    EXPECT_TRUE(QTest::qWaitFor([&] { return copies[0]->text() == "Copy"; }, 2000));
    EXPECT_TRUE(copies[0]->isEnabled());

    // Closed and gone before the moment is over: nothing happens at its end.
    copies[1]->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "connect()");
    // Deleted right after the press, with the change back to "Copy" still pending. Waiting 300 ms,
    // twice the delay, gives a leftover callback time to fire and touch the deleted button if it
    // were not tied to the dialog's lifetime.
    delete setup;
    QTest::qWait(300);
    EXPECT_TRUE(guard.isNull());
}

}  // namespace
