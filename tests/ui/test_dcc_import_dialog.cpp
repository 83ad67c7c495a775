/*
 * Drives the import dialog for captured materials with hand-made JSON payloads and reads the
 * result back from its widgets. Labels, tables and status are filled in the constructor, while the
 * preview picture arrives later through the event loop, so tests wait for it before they look at
 * the pixmap. The last test starts real runs: the button launches a worker, its progress and
 * outcome come back through the event loop, and the stored row is looked up in the fixture's
 * database. There a catalogue lock holds the run at its last step, so that the dialog can be
 * closed at a known point.
 */
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "qor/core/common/json_text.h"
#include "qor/ui/dialogs/dcc_capture_worker.h"
#include "qor/ui/dialogs/dcc_import_dialog.h"
#include "qor/ui/dialogs/import_dialog.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/modal_driver.h"
#include "tests/ui/import_fixture.h"

namespace fs = std::filesystem;
using namespace qor::ui;
using qor::core::Json;
using qor::core::json_text::loads;
using qor::test::ModalDriver;

namespace {

// Reads the texts of one column from top to bottom. Each row needs an item in that column:
// QTableWidget::item returns null for a cell that was never given one, and reading its text would
// crash.
QStringList column(const QTableWidget* table, int col)
{
    QStringList out;
    for (int row = 0; row < table->rowCount(); ++row)
        out << table->item(row, col)->text();
    return out;
}

// Turns the event loop until the dialog's preview is decoded and shown.
void wait_for_preview(const DCCImportDialog& dialog)
{
    // On a timeout the ASSERT leaves this helper alone. The calling test goes on and checks
    // whatever the dialog shows by then.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.loading_preview(); }, 10000));
}

}  // namespace

class CaptureDialog : public ImportTest {
protected:
    // Payloads carry paths as JSON strings, so a path is turned into text before it goes in.
    std::string path(const fs::path& p) const { return p.string(); }
};

TEST_F(CaptureDialog, ShowsWhereTheCaptureCameFromAsPlainText)
{
    qor::test::write_image(home / "dcc/wood_diff.png", QSize(64, 32), QColor(200, 40, 40));
    // Mixes usable and unusable values. Of the five textures, the empty roughness and the numeric
    // normal do not count, which leaves diffuse, glossiness and base_color: the 3 in the status
    // line below. The parameters are parsed from text, so 1 stays an integer while 0.45 is a
    // float, a difference the table shows.
    const Json payload = {
        {"name", "<img src=x>"},
        {"renderer", "<img src=y> & co"},
        {"textures",
         {{"diffuse", path(home / "dcc/wood_diff.png")},
          {"roughness", ""},
          {"glossiness", "/elsewhere/gloss.png"},
          {"base_color", "/elsewhere/base.png"},
          {"normal", 12}}},
        {"params", loads(R"({"diffuse": [0.8, 0.2, 0.1], "roughness": 0.45, "specular_roughness": 1, "ior": 1.5})")},
    };
    DCCImportDialog dialog(*db, QStringLiteral("xyz"), payload);
    const auto& ui = dialog.widgets();
    wait_for_preview(dialog);
    EXPECT_EQ(dialog.windowTitle(), "Import from XYZ");
    EXPECT_EQ(dialog.minimumWidth(), 580);
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
    EXPECT_EQ(ui.source_label->textFormat(), Qt::RichText);
    // The renderer is upper-cased first and escaped afterwards; the other way round, the letters
    // of the entities would be upper-cased too. The label is rich text for its bold parts, so
    // payload text left unescaped would be read as markup.
    EXPECT_EQ(ui.source_label->text(),
              "Source: <b>XYZ</b>  |  Renderer: <b>&lt;IMG SRC=Y&gt; &amp; CO</b>");
    EXPECT_EQ(ui.name_edit->text(), "<img src=x>");
    EXPECT_EQ(ui.tags_edit->placeholderText(), "tag1, tag2, …  (optional)");

    // Eight map rows, with a dash where no file is shown. The status line counts 3 textures
    // because it counts path strings; the two paths under /elsewhere tick no row.
    QStringList files(8, QStringLiteral("—"));
    files[0] = QStringLiteral("✓  wood_diff.png");
    EXPECT_EQ(column(ui.tex_table, 1), files);
    EXPECT_EQ(ui.tex_table->item(0, 1)->foreground().color(), qor::ui::map_row_color(true));
    EXPECT_EQ(ui.tex_table->item(1, 1)->foreground().color(), qor::ui::map_row_color(false));
    EXPECT_EQ(ui.tex_table->height(), 178);

    ASSERT_NE(ui.param_table, nullptr);
    EXPECT_EQ(column(ui.param_table, 0), QStringList({"Base Color", "Roughness", "Specular Roughness", "IOR"}));
    // A list of three numbers becomes a tuple with three decimals, a float gets four decimals and
    // an integer is shown bare.
    EXPECT_EQ(column(ui.param_table, 1), QStringList({"(0.800, 0.200, 0.100)", "0.4500", "1", "1.5000"}));
    EXPECT_EQ(ui.status_label->text(), "3 texture(s) detected, 4 constant parameter(s)");
    // This label also shows run errors that end in a file path, so its text must not be
    // interpreted as markup.
    EXPECT_EQ(ui.status_label->textFormat(), Qt::PlainText);
    // The 64 x 32 source is enlarged to the 96 pixel box with its 2:1 shape kept, which gives 96 x
    // 48.
    EXPECT_EQ(ui.preview_label->pixmap().size(), QSize(96, 48));
    EXPECT_EQ(ui.import_btn->text(), "Import to Library");
    EXPECT_TRUE(ui.import_btn->isDefault());
    EXPECT_TRUE(ui.import_btn->property("primary").toBool());
    EXPECT_TRUE(ui.progress_bar->isHidden());
    EXPECT_EQ(ui.progress_bar->maximum(), 6);
}

// A value of the wrong JSON type is treated as missing and gets the default, and must not throw.
// An empty string is a proper value and stays: name 7 gives "Captured Material", name "" gives an
// empty field. A payload that is no object at all, such as [], behaves like an empty one.
TEST_F(CaptureDialog, DefaultsForMissingOrMistypedValues)
{
    const struct {
        const char* dcc;
        const char* payload;
        const char* title;
        const char* source;
        const char* name;
        const char* status;
    } cases[] = {
        {"maya", "{}", "Import from Maya", "Source: <b>Maya</b>  |  Renderer: <b>UNKNOWN</b>", "Captured Material",
         "No textures or parameters found — import may produce a blank material."},
        {"ue5", R"({"name": 7, "renderer": null, "textures": ["/a.png"], "params": [1]})", "Import from Unreal Engine 5",
         "Source: <b>Unreal Engine 5</b>  |  Renderer: <b>UNKNOWN</b>", "Captured Material",
         "No textures or parameters found — import may produce a blank material."},
        {"c4d", R"({"name": "", "renderer": "redshift", "textures": "x", "params": {"ior": 1.45}})",
         "Import from Cinema 4D", "Source: <b>Cinema 4D</b>  |  Renderer: <b>REDSHIFT</b>", "",
         "0 texture(s) detected, 1 constant parameter(s)"},
        {"Blender", "[]", "Import from BLENDER", "Source: <b>BLENDER</b>  |  Renderer: <b>UNKNOWN</b>", "Captured Material",
         "No textures or parameters found — import may produce a blank material."},
    };
    for (const auto& c : cases) {
        DCCImportDialog dialog(*db, QString::fromUtf8(c.dcc), loads(c.payload));
        EXPECT_EQ(dialog.windowTitle(), c.title) << c.payload;
        EXPECT_EQ(dialog.widgets().source_label->text(), c.source) << c.payload;
        EXPECT_EQ(dialog.widgets().name_edit->text(), c.name) << c.payload;
        EXPECT_EQ(dialog.widgets().status_label->text(), c.status) << c.payload;
        EXPECT_EQ(column(dialog.widgets().tex_table, 1), QStringList(8, QStringLiteral("—"))) << c.payload;
        // No wait is needed: without a usable texture path the label says so straight from the
        // constructor, with no loading phase.
        EXPECT_EQ(dialog.widgets().preview_label->text(), "No\npreview");
    }
}

TEST_F(CaptureDialog, ParameterTableHeight)
{
    // Each row adds 28 pixels to a further 28, up to a cap of 120: 1, 2 and 3 entries give 56, 84
    // and 112, while 4 would give 140 and is cut to 120. The cap limits the height alone; all
    // 10000 rows are still in the table.
    for (const int entries : {1, 2, 3, 4, 10000}) {
        Json params = Json::object();
        for (int i = 0; i < entries; ++i)
            params["p" + std::to_string(i)] = i * 0.5;
        DCCImportDialog dialog(*db, QStringLiteral("houdini"), {{"params", params}});
        ASSERT_NE(dialog.widgets().param_table, nullptr);
        EXPECT_EQ(dialog.widgets().param_table->height(), std::min(28 * entries + 28, 120)) << entries;
        EXPECT_EQ(dialog.widgets().param_table->rowCount(), entries);
    }
    // Underscores become spaces and each word is title-cased, with a new capital after a digit:
    // "COAT_ior2x" gives "Coat Ior2X". The spelling IOR applies when it is the whole name, not a
    // part of one.
    EXPECT_EQ(DCCImportDialog::param_label(QStringLiteral("specular_roughness")), "Specular Roughness");
    EXPECT_EQ(DCCImportDialog::param_label(QStringLiteral("COAT_ior2x")), "Coat Ior2X");
    EXPECT_EQ(DCCImportDialog::param_label(QStringLiteral("ior")), "IOR");
}

// Bad sources must end in a message, not in a hang or a huge allocation. The vast PNG merely
// declares 60000 x 60000 pixels, so it has to be refused from its header.
TEST_F(CaptureDialog, PreviewReadsOnlyRegularFiles)
{
    qor::test::write_image(home / "dcc/rough.png", QSize(32, 32), QColor(20, 200, 20));
    qor::test::write_corrupt_image(home / "dcc/broken.png");
    qor::test::make_fifo(home / "dcc/pipe.png");
    qor::test::write_file(home / "dcc/vast.png", qor::test::png_declaring(60000, 60000));
    const struct {
        const char* name;
        Json textures;
        bool preview;
        // Empty where a picture is expected, because a QLabel that holds a pixmap has no text.
        const char* text;
    } cases[] = {
        {"first non-empty path", {{"diffuse", ""}, {"roughness", path(home / "dcc/rough.png")}}, true, ""},
        {"unreadable", {{"diffuse", path(home / "dcc/broken.png")}}, false, "No\npreview"},
        // would block the preview's thread for good if opened
        {"FIFO", {{"diffuse", path(home / "dcc/pipe.png")}}, false, "No\npreview"},
        {"relative", {{"diffuse", "dcc/rough.png"}}, false, "No\npreview"},
        {"folder", {{"diffuse", path(home / "dcc")}}, false, "No\npreview"},
        {"header beyond the preview's bound", {{"diffuse", path(home / "dcc/vast.png")}}, false, "Too large\nto preview"},
    };
    for (const auto& c : cases) {
        DCCImportDialog dialog(*db, QStringLiteral("houdini"), {{"textures", c.textures}});
        const QLabel* preview = dialog.widgets().preview_label;
        // Checked before the event loop turns again. The loading text appears even for paths that
        // end up refused, since they are not judged in the constructor.
        EXPECT_EQ(preview->text(), "Loading\npreview…") << c.name;
        wait_for_preview(dialog);
        EXPECT_EQ(!preview->pixmap().isNull(), c.preview) << c.name;
        EXPECT_EQ(preview->text(), c.text) << c.name;
    }
}

TEST_F(CaptureDialog, ImportGoesOnAfterCancelAndFailuresCanBeRetried)
{
    // Cancel during the run: the dialog closes at once, the run still stores and reports.
    CatalogueLock lock(db->db_path());
    // Made on the heap because the dialog deletes itself after its run; the QPointer then turns
    // null, which the end of this part waits for. The blank name makes the run fall back to
    // "Captured Material", seen in both the id and the row.
    QPointer<DCCImportDialog> dialog = new DCCImportDialog(*db, QStringLiteral("houdini"), {{"name", "  "}});
    const auto ui = dialog->widgets();
    ui.tags_edit->setText(QStringLiteral(" , metal,  Rough , ,"));
    QSignalSpy imported(dialog.data(), &ImportRunDialog::imported);
    ModalDriver driver;
    driver.then([&](QWidget*) {
        ui.import_btn->click();
        EXPECT_EQ(ui.import_btn->text(), "Importing…");
        EXPECT_FALSE(ui.import_btn->isEnabled());
        EXPECT_EQ(ui.progress_bar->format(), "Starting…");
        // The lock stalls the run at its last step, 6 of 6, so Cancel is sure to come while the
        // run is still under way.
        ASSERT_TRUE(QTest::qWaitFor([&] { return ui.status_label->text() == "Saving to library"; }, 10000));
        EXPECT_EQ(ui.progress_bar->value(), 6);
        ModalDriver::click(dialog, QStringLiteral("Cancel"));
    });
    EXPECT_EQ(dialog->exec(), QDialog::Rejected);
    lock.release();
    // QSignalSpy::wait counts only signals that arrive while it turns the loop. Nothing between
    // the release of the lock and this wait may process events, or the signal could be missed.
    ASSERT_TRUE(imported.wait(15000));
    const QString id = imported.first().at(0).toString();
    EXPECT_TRUE(QRegularExpression("^dcc_captured_material_[0-9a-f]{6}$").match(id).hasMatch()) << id.toStdString();
    const Json row = db->get_material(id.toStdString()).value_or(Json());
    EXPECT_EQ(row["name"], "Captured Material");
    EXPECT_EQ(row["category"], "Uncategorised");
    // Tags are split at commas and trimmed, and blank ones dropped; the letter case stays as
    // typed.
    EXPECT_EQ(row["tags"], Json::array({"metal", "Rough"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 5000));

    // A folder as a texture fails the run; the dialog is ready for another try under a new id.
    fs::create_directories(home / "dcc/folder.png");
    DCCImportDialog failing(*db, QStringLiteral("maya"), {{"textures", {{"diffuse", path(home / "dcc/folder.png")}}}});
    std::vector<std::string> ids;
    // Each click makes a new worker, and its id is read as it starts, because the worker is gone
    // once the run is over.
    QObject::connect(&failing, &ImportRunDialog::worker_started, [&](QThread* thread) {
        ids.push_back(qobject_cast<DCCCaptureWorker*>(thread)->material_id());
    });
    for (int run = 0; run < 2; ++run) {
        failing.widgets().import_btn->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return failing.widgets().import_btn->isEnabled(); }, 10000));
        EXPECT_TRUE(failing.widgets().status_label->text().startsWith("Error: Not a regular file: "));
        EXPECT_TRUE(failing.widgets().progress_bar->isHidden());
        EXPECT_EQ(failing.widgets().import_btn->text(), "Import to Library");
    }
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    // This dialog lives on the stack, so its worker has to be gone before the scope ends and
    // destroys it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return failing.worker() == nullptr; }, 5000));
}
