/*
 * Drives the dialog that imports a folder of texture maps, from choosing the folder to the stored
 * row. A folder arrives by drop, by the browse button or by a direct call; a scan on another
 * thread then fills the map table, the preview and the status, and enables the import button.
 * Pressing that starts a worker which reports its steps and outcome through the event loop. Most
 * tests therefore start something, turn the loop until it is done, and then read the widgets.
 * Locks and a held scanner stop the background work at known points, so that closing and
 * superseding can be tested without races.
 */
#include <condition_variable>
#include <memory>
#include <mutex>

#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include "qor/core/textures/texture_matcher.h"
#include "qor/ui/dialogs/import_dialog.h"
#include "qor/ui/dialogs/local_import_worker.h"
#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/thread_keeper.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/modal_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/import_fixture.h"

namespace fs = std::filesystem;
using namespace qor::ui;
using qor::core::Json;
using qor::test::ModalDriver;

namespace {

QUrl url_of(const fs::path& path)
{
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

// Sends the widget a drag-enter event and tells whether it took it. An empty list stands for a
// drag without any URLs, so the data then carries plain text instead.
bool drag_accepted(QWidget& target, const QList<QUrl>& urls)
{
    QMimeData mime;
    if (!urls.isEmpty())
        mime.setUrls(urls);
    else
        mime.setText(QStringLiteral("just text"));
    QDragEnterEvent event(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // Ignored beforehand, so that a true result can come only from a handler that accepted the
    // event.
    event.ignore();
    QApplication::sendEvent(&target, &event);
    return event.isAccepted();
}

// The application hands a drop only to the target of a running drag; tests call the handler.
struct DropTarget : LocalImportDialog {
    using LocalImportDialog::LocalImportDialog;
    // Returns whether the handler accepted the drop. An accepted folder is scanned in the
    // background, so callers wait for the scan before they read the widgets.
    bool drop(const QList<QUrl>& urls)
    {
        QMimeData mime;
        mime.setUrls(urls);
        QDropEvent event(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        event.ignore();
        dropEvent(&event);
        return event.isAccepted();
    }
};

// Turns the event loop until the dialog shows the scan of its folder.
void wait_for_scan(const LocalImportDialog& dialog)
{
    // A timeout ends this helper alone, not the test that called it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.scanning(); }, 10000));
}

// Must not be used for a folder whose scan is being held back, since it waits for the result to be
// shown.
void scan(LocalImportDialog& dialog, const QString& folder)
{
    dialog.take_folder(folder);
    wait_for_scan(dialog);
}

// Column 1 holds the file found for each kind of map, or a dash.
QStringList file_column(const LocalImportDialog& dialog)
{
    QStringList out;
    for (int row = 0; row < dialog.widgets().map_table->rowCount(); ++row)
        out << dialog.widgets().map_table->item(row, 1)->text();
    return out;
}

}  // namespace

class LocalDialog : public ImportTest {
protected:
    // Makes a folder with two maps, hence the detected count of 2 in several tests. The folder's
    // name matters as well: it becomes the suggested material name and, through that, part of the
    // id.
    fs::path maps_folder(const std::string& name = "Oak Planks")
    {
        const fs::path folder = home / name;
        qor::test::write_image(folder / "Oak_Color.png", QSize(64, 64), QColor(180, 120, 60));
        qor::test::write_image(folder / "Oak_Normal.png", QSize(64, 64), QColor(128, 128, 255));
        return folder;
    }
    QString text_of(const fs::path& p) const { return QString::fromStdString(p.string()); }
};

TEST_F(LocalDialog, StartsEmptyAndOffersTheCataloguesCategories)
{
    // Wood comes twice and must be offered once; the empty category and the one of the local
    // material are left out. The order is case-sensitive, so "metal" follows "Wood".
    const std::pair<const char*, const char*> materials[] = {
        {"Wood", "ambientcg"}, {"metal", "tarnwick"}, {"Brick", "ambientcg"}, {"Wood", "tarnwick"},
        {"Mine", "local"},     {"", "ambientcg"},
    };
    int n = 0;
    // The ids run from m0 to m5, so that no upsert replaces an earlier row.
    for (const auto& [category, source] : materials)
        db->upsert_material({{"id", "m" + std::to_string(n++)}, {"source", source}, {"name", "x"}, {"category", category}});

    LocalImportDialog dialog(*db);
    const auto& ui = dialog.widgets();
    EXPECT_EQ(dialog.windowTitle(), "Import Local Material");
    EXPECT_EQ(dialog.minimumWidth(), 560);
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
    EXPECT_TRUE(dialog.acceptDrops());
    QStringList categories;
    for (int i = 0; i < ui.cat_combo->count(); ++i)
        categories << ui.cat_combo->itemText(i);
    EXPECT_EQ(categories, QStringList({"Uncategorised", "Brick", "Wood", "metal"}));
    EXPECT_EQ(ui.cat_combo->currentText(), "Uncategorised");
    EXPECT_EQ(file_column(dialog), QStringList(9, QStringLiteral("—")));
    EXPECT_EQ(ui.map_table->item(2, 0)->text(), "Glossiness → Roughness");
    EXPECT_EQ(ui.map_table->height(), 216);
    EXPECT_EQ(ui.preview_label->objectName(), "previewBox");
    EXPECT_TRUE(ui.import_btn->property("primary").toBool());
    EXPECT_TRUE(ui.import_btn->isDefault());
    EXPECT_FALSE(ui.import_btn->isEnabled());
    EXPECT_TRUE(ui.progress_bar->isHidden());
    EXPECT_EQ(ui.status_label->text(), "");

    // Enter before any scan does nothing.
    dialog.show();
    // The import button is the default one but still disabled, so Return has nothing to press and
    // must not close the dialog either.
    QSignalSpy finished(&dialog, &QDialog::finished);
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(finished.count(), 0);
}

TEST_F(LocalDialog, DragsAndDropsLookOnlyAtTheFirstUrl)
{
    const fs::path folder = maps_folder();
    qor::test::write_file(home / "file.txt", "x");
    DropTarget dialog(*db);
    // The first URL decides alone: a folder behind a file or a web link does not rescue the drag,
    // and a second folder does not spoil it.
    const struct {
        const char* name;
        QList<QUrl> urls;
        bool accepted;
    } cases[] = {
        {"folder", {url_of(folder)}, true},
        {"two folders", {url_of(folder), url_of(home.path())}, true},
        {"file first", {url_of(home / "file.txt"), url_of(folder)}, false},
        {"web link first", {QUrl("https://example.invalid/maps"), url_of(folder)}, false},
        {"missing folder", {url_of(home / "missing")}, false},
        {"no urls", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(drag_accepted(dialog, c.urls), c.accepted) << c.name;

    EXPECT_FALSE(dialog.drop({url_of(home / "file.txt"), url_of(folder)}));
    EXPECT_EQ(dialog.widgets().folder_edit->text(), "");
    // With two folders the first is taken and its name fills the empty name field.
    EXPECT_TRUE(dialog.drop({url_of(folder), url_of(home.path())}));
    wait_for_scan(dialog);
    EXPECT_EQ(dialog.widgets().folder_edit->text(), text_of(folder));
    EXPECT_EQ(dialog.widgets().name_edit->text(), "Oak Planks");
    EXPECT_TRUE(dialog.widgets().import_btn->isEnabled());

    // A name already typed, even blanks alone, stays.
    dialog.widgets().name_edit->setText(QStringLiteral("   "));
    EXPECT_TRUE(dialog.drop({url_of(folder)}));
    wait_for_scan(dialog);
    EXPECT_EQ(dialog.widgets().name_edit->text(), "   ");
}

TEST_F(LocalDialog, ScanShowsTheMapsFoundAndAPreview)
{
    // The maps lie one and two levels below the chosen folder, so the scan has to go into
    // subfolders. Roughness belongs to row 1 and normal to row 4 of the table.
    const fs::path two = home / "two";
    qor::test::write_image(two / "sub/Oak_Normal.png", QSize(64, 64), QColor(128, 128, 255));
    qor::test::write_image(two / "sub/deeper/Oak_Rough.png", QSize(64, 32), QColor(30, 200, 40));
    LocalImportDialog dialog(*db);
    const auto& ui = dialog.widgets();
    scan(dialog, text_of(two));

    QStringList expected(9, QStringLiteral("—"));
    expected[1] = QStringLiteral("✓  Oak_Rough.png");
    expected[4] = QStringLiteral("✓  Oak_Normal.png");
    EXPECT_EQ(file_column(dialog), expected);
    // Found maps in the main text colour, missing ones in the quiet one: each reads against the
    // table and its hovered rows, in either theme.
    for (const char* theme : {"dark", "light"}) {
        qor::ui::set_current_theme(theme);
        // Scanned again under each theme, so that the colours read below come from rows filled
        // while that theme was set.
        scan(dialog, text_of(two));
        const QColor found = ui.map_table->item(1, 1)->foreground().color();
        const QColor missing = ui.map_table->item(0, 1)->foreground().color();
        EXPECT_NE(found, missing) << theme;
        for (const char* ground : {"paper", "hover"}) {
            for (const QColor& text : {found, missing})
                EXPECT_GE(qor::ui::contrast_ratio(text, qor::ui::color(ground)), 4.5)
                    << theme << ": " << text.name().toStdString() << " on " << ground;
        }
    }
    // The theme is shared by the whole process, so it must not stay light for the tests that
    // follow.
    qor::ui::set_current_theme("dark");
    EXPECT_EQ(ui.status_label->text(), "2 map(s) detected.");
    EXPECT_TRUE(ui.import_btn->isEnabled());
    const QImage preview = ui.preview_label->pixmap().toImage();
    EXPECT_EQ(preview.size(), QSize(96, 48));  // the roughness map comes first in channel order
    EXPECT_EQ(preview.pixelColor(48, 24), QColor(30, 200, 40));

    // A folder without maps clears what the previous scan had shown and disables the import button
    // again.
    const fs::path none = home / "none";
    qor::test::write_file(none / "readme.txt", "no maps");
    scan(dialog, text_of(none));
    EXPECT_EQ(file_column(dialog), QStringList(9, QStringLiteral("—")));
    EXPECT_EQ(ui.map_table->item(1, 1)->foreground().color(), qor::ui::map_row_color(false));
    EXPECT_EQ(ui.preview_label->text(), "No\npreview");
    EXPECT_EQ(ui.status_label->text(), "No PBR maps detected in this folder.");
    EXPECT_FALSE(ui.import_btn->isEnabled());

    // Maps are detected by file name, not by content, so a corrupt picture still counts as one.
    // The preview then has neither a pixmap nor a text.
    const fs::path broken = home / "broken";
    qor::test::write_corrupt_image(broken / "Oak_Color.png");
    scan(dialog, text_of(broken));
    EXPECT_TRUE(ui.preview_label->pixmap().isNull());
    EXPECT_EQ(ui.preview_label->text(), "");
    EXPECT_EQ(ui.status_label->text(), "1 map(s) detected.");
}

TEST_F(LocalDialog, BrowseTakesTheChosenFolder)
{
    const fs::path folder = maps_folder();
    LocalImportDialog dialog(*db);
    QString answer;
    int asked = 0;
    // Takes the place of the real folder dialog, which would block the test. The answer is
    // captured by reference, so changing it between clicks changes what is chosen; an empty answer
    // means the user cancelled.
    dialog.set_folder_chooser([&](QWidget* parent) {
        EXPECT_EQ(parent, &dialog);
        ++asked;
        return answer;
    });
    dialog.widgets().browse_btn->click();  // cancelled: nothing changes
    EXPECT_EQ(dialog.widgets().folder_edit->text(), "");
    answer = text_of(folder);
    dialog.widgets().name_edit->setText(QStringLiteral("Typed"));
    dialog.widgets().browse_btn->click();
    wait_for_scan(dialog);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(dialog.widgets().folder_edit->text(), answer);
    // The chosen folder is called "Oak Planks", but a name typed before is kept.
    EXPECT_EQ(dialog.widgets().name_edit->text(), "Typed");
    EXPECT_EQ(dialog.detected_paths().size(), 2u);
}

TEST_F(LocalDialog, ImportRunsToTheEndThenReleasesTheDialog)
{
    const fs::path folder = maps_folder();
    // On the heap, because the dialog deletes itself after the run. The widget pointers are copied
    // out, and must not be used once it is gone.
    QPointer<LocalImportDialog> dialog = new LocalImportDialog(*db);
    const auto ui = dialog->widgets();
    scan(*dialog, text_of(folder));
    // A blank name falls back to the folder's name. The category is trimmed and need not be in the
    // list.
    ui.name_edit->setText(QStringLiteral("   "));
    ui.cat_combo->setEditText(QStringLiteral("  Stone  "));
    ui.tags_edit->setText(QStringLiteral(", a ,  , B, a"));
    QSignalSpy imported(dialog.data(), &ImportRunDialog::imported);
    std::vector<std::pair<int, QString>> bar;
    QObject::connect(dialog.data(), &ImportRunDialog::worker_started, [&](QThread* thread) {
        auto* worker = qobject_cast<LocalImportWorker*>(thread);
        ASSERT_NE(worker, nullptr);
        // Copies the bar's state at each progress step. The bar as context object brings the
        // lambda to the GUI thread, where widgets may be read. Slots run in the order they were
        // connected, so the values are up to date only because the dialog connects its own slot
        // before it emits worker_started.
        QObject::connect(worker, &LocalImportWorker::progress, ui.progress_bar, [&bar, ui] {
            bar.emplace_back(ui.progress_bar->value(), ui.progress_bar->format());
        });
    });

    ModalDriver driver;
    driver.then([&](QWidget*) {
        // The checks after the click run before the event loop turns again, so they see the
        // starting state even if the worker is already ahead.
        ui.import_btn->click();
        EXPECT_FALSE(ui.import_btn->isEnabled());
        EXPECT_EQ(ui.import_btn->text(), "Importing…");
        EXPECT_EQ(ui.status_label->text(), "Starting…");
        EXPECT_TRUE(ui.progress_bar->isVisible());
        EXPECT_EQ(ui.progress_bar->maximum(), 7);
        EXPECT_FALSE(ui.browse_btn->isEnabled());
    });
    // Nobody closes the dialog here: a finished run accepts it, which ends exec.
    EXPECT_EQ(dialog->exec(), QDialog::Accepted);
    EXPECT_TRUE(driver.problems().empty());

    ASSERT_EQ(imported.count(), 1);
    const std::string id = imported.first().at(0).toString().toStdString();
    EXPECT_TRUE(QRegularExpression("^local_oak_planks_[0-9a-f]{6}$").match(QString::fromStdString(id)).hasMatch()) << id;
    ASSERT_EQ(bar.size(), 7u);
    EXPECT_EQ(bar.front(), std::make_pair(1, QStringLiteral("Detecting maps")));
    EXPECT_EQ(bar.back(), std::make_pair(7, QStringLiteral("Saving to library")));
    const Json row = db->get_material(id).value_or(Json());
    EXPECT_EQ(row["name"], "Oak Planks");
    EXPECT_EQ(row["category"], "Stone");
    // Blank tags are dropped, while order, letter case and duplicates are kept.
    EXPECT_EQ(row["tags"], Json::array({"a", "B", "a"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 5000));
}

TEST_F(LocalDialog, AFailedRunShowsTheErrorAndAllowsAnother)
{
    const fs::path folder = maps_folder();
    LocalImportDialog dialog(*db);
    const auto& ui = dialog.widgets();
    scan(dialog, text_of(folder));
    // The run looks into the folder again instead of relying on the earlier scan, so it finds no
    // maps and fails.
    fs::remove_all(folder);  // the maps are gone by the time Import is pressed
    std::vector<std::string> ids;
    QObject::connect(&dialog, &ImportRunDialog::worker_started, [&](QThread* thread) {
        ids.push_back(qobject_cast<LocalImportWorker*>(thread)->material_id());
    });
    for (int run = 0; run < 2; ++run) {
        ui.import_btn->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return ui.import_btn->isEnabled(); }, 10000));
        EXPECT_EQ(ui.status_label->text(), "Error: No recognisable PBR texture maps found in this folder.");
        EXPECT_TRUE(ui.progress_bar->isHidden());
        EXPECT_EQ(ui.import_btn->text(), "Import");
        EXPECT_TRUE(ui.browse_btn->isEnabled());
        EXPECT_EQ(ui.folder_edit->text(), text_of(folder));
        // The failure leaves the earlier scan's result in place, and with it the button, so the
        // next try needs no new scan.
        EXPECT_EQ(dialog.detected_paths().size(), 2u);
    }
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    // The button is enabled before the worker is gone. The dialog is on the stack, so the test
    // waits for the worker before leaving the scope.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.worker() == nullptr; }, 5000));
}

TEST_F(LocalDialog, ARunOutlivesItsDialogAndStillReports)
{
    // Closing through the window frame waits a while for the run, whereas Cancel returns without
    // such a check on its time. In both cases the run goes on, stores the material and reports it.
    for (const bool through_frame : {true, false}) {
        const fs::path folder = maps_folder(through_frame ? "Framed" : "Cancelled");
        CatalogueLock lock(db->db_path());  // the run waits at the catalogue write
        QPointer<LocalImportDialog> dialog = new LocalImportDialog(*db);
        const auto ui = dialog->widgets();
        scan(*dialog, text_of(folder));
        QSignalSpy imported(dialog.data(), &ImportRunDialog::imported);
        QPointer<QThread> worker;
        QObject::connect(dialog.data(), &ImportRunDialog::worker_started, [&](QThread* t) { worker = t; });

        // Stays -1 if the step below stops early, so that the check on the waiting time cannot
        // pass by accident.
        qint64 waited = -1;
        bool running_after_close = false;
        ModalDriver driver(std::chrono::seconds(15));
        driver.then([&](QWidget*) {
            ui.import_btn->click();
            ASSERT_TRUE(QTest::qWaitFor([&] { return ui.status_label->text() == "Saving to library"; }, 10000));
            EXPECT_FALSE(ui.browse_btn->isEnabled());
            EXPECT_FALSE(drag_accepted(*dialog, {url_of(folder)}));  // no new folder during a run
            QElapsedTimer timer;
            timer.start();
            if (through_frame)
                dialog->close();
            else
                ModalDriver::click(dialog, QStringLiteral("Cancel"));
            waited = timer.elapsed();
            // Has to be read inside the step, while the lock still holds the run. The QPointer is
            // tested first because it turns null when the thread object is deleted.
            running_after_close = worker && worker->isRunning();
        });
        EXPECT_EQ(dialog->exec(), QDialog::Rejected);
        EXPECT_TRUE(running_after_close) << through_frame;
        if (through_frame)
            EXPECT_GE(waited, 1900);  // the frame close waited for the run, within its bound
        EXPECT_FALSE(dialog.isNull());  // kept while its worker runs

        // Released right before the wait: the spy notices only a signal that arrives while it
        // turns the loop itself.
        lock.release();
        ASSERT_TRUE(imported.wait(15000)) << through_frame;
        const std::string id = imported.first().at(0).toString().toStdString();
        EXPECT_TRUE(db->get_material(id).has_value());
        // Dialog and worker are both deleted through the event loop once the run has reported.
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull() && worker.isNull(); }, 5000)) << through_frame;
    }
}

namespace {

// A folder scanner that holds the scan of one folder until the test lets it go; other folders
// are scanned at once by the texture matcher. Its state outlives it, as the scan's thread may.
class HeldScan {
public:
    explicit HeldScan(fs::path held) : m_state(std::make_shared<State>()) { m_state->held = std::move(held); }
    // Lets the scan go even when an ASSERT leaves the test early; its thread would otherwise wait
    // without end.
    ~HeldScan() { release(); }

    LocalImportDialog::FolderScanner scanner() const
    {
        // The lambda holds its own shared pointer to the state, so mutex and condition stay valid
        // for a scan that ends after this object is destroyed.
        return [state = m_state](const fs::path& folder) {
            if (folder == state->held) {
                std::unique_lock lock(state->mutex);
                state->entered = true;
                state->changed.notify_all();
                // The wait gives up the mutex while it sleeps, so release() can take it. Once
                // released, later scans of the same folder pass straight through.
                state->changed.wait(lock, [&] { return state->released; });
            }
            return qor::core::TextureMatcher::get_best_paths(folder);
        };
    }
    // Waits until the held scan has begun on its thread.
    bool wait_entered()
    {
        std::unique_lock lock(m_state->mutex);
        // Tests the flag before sleeping, so a scan that began before this call is noticed as
        // well. Returns false after 10 seconds.
        return m_state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_state->entered; });
    }
    // May be called more than once: tests call it, and the destructor does so again.
    void release()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->released = true;
        m_state->changed.notify_all();
    }

private:
    struct State {
        fs::path held;
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    std::shared_ptr<State> m_state;
};

// Counts the threads of the whole process, not those of one dialog, so a thread left over from an
// earlier test would hold this up too.
bool no_thread_running()
{
    return QTest::qWaitFor([] { return ThreadKeeper::instance().running_count() == 0; }, 10000);
}

}  // namespace

TEST_F(LocalDialog, ScansBesideTheWindowAndANewerFolderSupersedesTheOlder)
{
    const fs::path slow = maps_folder("Slow");
    const fs::path quick = home / "Quick";
    qor::test::write_image(quick / "Quick_Rough.png", QSize(32, 32), QColor(30, 200, 40));
    HeldScan hold(slow);
    LocalImportDialog dialog(*db);
    dialog.set_folder_scanner(hold.scanner());
    const auto& ui = dialog.widgets();

    // Not the scan() helper, which would wait for the very result that is held back.
    dialog.take_folder(text_of(slow));
    ASSERT_TRUE(hold.wait_entered());
    EXPECT_TRUE(dialog.scanning());
    EXPECT_EQ(ui.status_label->text(), "Scanning…");
    EXPECT_EQ(ui.preview_label->text(), "Loading\npreview…");
    EXPECT_EQ(file_column(dialog), QStringList(9, QStringLiteral("—")));
    EXPECT_FALSE(ui.import_btn->isEnabled());

    QStringList quick_maps(9, QStringLiteral("—"));
    quick_maps[1] = QStringLiteral("✓  Quick_Rough.png");
    // The older scan is still held here, so the dialog must stop counting as scanning once the
    // newer result is shown.
    scan(dialog, text_of(quick));
    EXPECT_EQ(file_column(dialog), quick_maps);
    // The older scan ends later: what it found is never shown.
    hold.release();
    // The wait makes sure the older scan is over, and the extra turn of the loop delivers anything
    // it may have posted. Only then do the checks show that its result was dropped: one map from
    // Quick, not two from Slow.
    ASSERT_TRUE(no_thread_running());
    QApplication::processEvents();
    EXPECT_EQ(file_column(dialog), quick_maps);
    EXPECT_EQ(ui.status_label->text(), "1 map(s) detected.");
    EXPECT_EQ(dialog.detected_paths().size(), 1u);
    EXPECT_FALSE(ui.preview_label->pixmap().isNull());
    EXPECT_TRUE(ui.import_btn->isEnabled());
}

TEST_F(LocalDialog, ClosingMidScanReleasesTheDialogAndTheScanEndsUnseen)
{
    const fs::path slow = maps_folder("Slow");
    for (const bool through_frame : {true, false}) {
        HeldScan hold(slow);
        // On the heap, so that the test can see the dialog delete itself while the scan is still
        // held.
        QPointer<LocalImportDialog> dialog = new LocalImportDialog(*db);
        dialog->set_folder_scanner(hold.scanner());
        ModalDriver driver;
        driver.then([&](QWidget*) {
            // Waits until the scan has begun, so that the close falls into the middle of it and
            // not before its start.
            dialog->take_folder(text_of(slow));
            ASSERT_TRUE(hold.wait_entered());
            if (through_frame)
                dialog->close();
            else
                ModalDriver::click(dialog, QStringLiteral("Cancel"));
        });
        EXPECT_EQ(dialog->exec(), QDialog::Rejected);
        EXPECT_TRUE(driver.problems().empty());
        // Released while its scan still runs: the scan's thread is no part of it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 5000)) << through_frame;
        // The held scan keeps its thread running although the dialog is gone.
        EXPECT_GE(ThreadKeeper::instance().running_count(), 1);
        hold.release();
        ASSERT_TRUE(no_thread_running()) << through_frame;
        // Delivers what the late scan may have posted; with the dialog deleted, this must have no
        // effect.
        QApplication::processEvents();
    }
}

TEST_F(LocalDialog, PreviewIsDecodedAtItsSizeOrRefusedFromItsHeader)
{
    const int qt_limit = QImageReader::allocationLimit();
    const fs::path big = home / "Big";
    // Decoded in full at four bytes a pixel, this picture would take 8192 x 8192 x 4 = 268,435,456
    // bytes, for a preview of 96 x 96.
    qor::test::write_large_png(big / "Big_Color.png", 8192, 8192, QColor(10, 120, 230));
    const fs::path vast = home / "Vast";
    qor::test::write_file(vast / "Vast_Color.png", qor::test::png_declaring(60000, 60000));
    LocalImportDialog dialog(*db);
    const auto& ui = dialog.widgets();

    scan(dialog, text_of(big));
    const QImage preview = ui.preview_label->pixmap().toImage();
    EXPECT_EQ(preview.size(), QSize(96, 96));
    EXPECT_EQ(preview.pixelColor(48, 48), QColor(10, 120, 230));
    EXPECT_EQ(ui.preview_label->toolTip(), "");

    // Refusing the preview does not stop the rest: the map still counts, the import stays enabled,
    // and the tooltip gives the declared size as the reason.
    scan(dialog, text_of(vast));
    EXPECT_TRUE(ui.preview_label->pixmap().isNull());
    EXPECT_EQ(ui.preview_label->text(), "Too large\nto preview");
    EXPECT_TRUE(ui.preview_label->toolTip().contains(QStringLiteral("60000 × 60000"))) << ui.preview_label->toolTip().toStdString();
    EXPECT_EQ(ui.status_label->text(), "1 map(s) detected.");
    EXPECT_TRUE(ui.import_btn->isEnabled());
    // Previews never widen what Qt's other image readers may take.
    EXPECT_EQ(QImageReader::allocationLimit(), qt_limit);
}
