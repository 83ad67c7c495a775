/*
 * Drives a main window against a private library folder and a seeded catalogue to check how
 * materials are deleted and imported. Deletion tests store rows and files, call the window's
 * delete methods, and compare disk, rows, panel, grid and status text afterwards; a modal driver
 * queued beforehand answers the questions. Import tests swap both import dialogs for a scripted
 * one and reach the window through a bridge client or a direct call. The script object is shared
 * between the test and its dialogs, so it must be filled in before an import starts and can be
 * read once the dialog has opened.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QEventLoop>

#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/browser/index_list.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/detail/detail_panel_base.h"
#include "qor/ui/dialogs/import_run_dialog.h"
#include "qor/ui/main_window/delete_boxes.h"
#include "tests/support/bridge_client.h"
#include "tests/support/library_check.h"
#include "tests/support/log_capture.h"
#include "tests/support/modal_driver.h"
#include "tests/ui/main_window/window_fixture.h"

namespace {

namespace fs = std::filesystem;
using qor::core::Json;
using qor::test::LogCapture;
using qor::test::ModalDriver;
using qor::test::read_file;
using qor::test::write_file;
using qor::test::WindowTest;

// Every key of the filter bar's source list.
QStringList source_keys(qor::ui::FilterBar* bar)
{
    // Rows for which key_of gives nothing are skipped, so the result may be shorter than the list.
    // rows_of further down keeps such rows under "(none)" instead.
    QStringList keys;
    for (int i = 0; i < bar->source_list()->count(); ++i)
        if (const auto key = qor::ui::IndexList::key_of(bar->source_list()->item(i)))
            keys << *key;
    return keys;
}

// Counts messages, not occurrences: a warning that holds the text twice still adds one. The tests
// rely on the exact number to tell one refusal from none or from a repeated one.
int warnings_containing(const LogCapture& log, const std::string& text)
{
    int n = 0;
    for (const auto& m : log.messages(QtWarningMsg))
        n += m.find(text) != std::string::npos;
    return n;
}

// Materials M0 … M4 from a provider shown at once; no maker sync behind the test's back; the
// library folder in the private home.
class ImportDeleteTest : public WindowTest {
protected:
    // The base set-up runs first because seeding needs its catalogue. The library folder is
    // created before the setting names it, so a window opened later finds an existing path.
    void SetUp() override
    {
        WindowTest::SetUp();
        seed(5);
        auto& settings = qor::core::get_user_config();
        settings.set_tarnwick_settings(Json{{"enabled", false}});
        fs::create_directories(library);
        settings.set_library_dir(library.string());
    }

    // Fills in the fixture's own dependencies when the caller gave no run_sync. In that case the
    // two dialog factories are the sole fields carried over from the argument; anything else set
    // in it is lost. With run_sync set, the argument is used exactly as passed.
    qor::ui::MainWindow& open_window(qor::ui::MainWindowDeps d = {})
    {
        if (!d.run_sync) {
            auto base = deps();
            // Moved across even when empty, so a plain open_window() replaces whatever factories
            // the fixture's dependencies held with empty ones.
            base.make_dcc_import_dialog = std::move(d.make_dcc_import_dialog);
            base.make_local_import_dialog = std::move(d.make_local_import_dialog);
            d = std::move(base);
        }
        return open(5, std::move(d));
    }

    // An imported material with a folder of its own (holding one file) and a thumbnail.
    void add_local(const std::string& id, const std::string& cache_path, const std::string& name = "")
    {
        // An empty name becomes "Local " plus the id, so L1 is called "Local L1", the text the
        // deletion tests expect back. The folder named by cache_path is not created here; tests
        // that need files in it write them themselves.
        db->upsert_materials_batch({Json{{"id", id}, {"source", "local"}, {"name", name.empty() ? "Local " + id : name}}});
        db->connect([&](qor::core::Connection& c) {
            return c.execute("UPDATE materials SET cache_path = ? WHERE id = ?", {cache_path, id});
        });
        write_file(library / "thumbnails" / (id + ".jpg"), "jpg");
    }

    bool has_row(const std::string& id) { return db->get_material(id).has_value(); }

    // The inherited home is constructed before this initializer runs, so the path can be built
    // from it here.
    fs::path library = home / "lib";
};

// ---------------------------------------------------------------------------------------
// Removing a material's files

TEST_F(ImportDeleteTest, FoldersThatAreNoMaterialFolderOfTheIdStayButThumbnailAndRowGo)
{
    auto& w = open_window();
    const std::string home_dir = home.path().string();
    const struct {
        std::string cache_path;
        std::string probe;  // a file that must survive
    } cases[] = {
        {"/", "/proc/self"},
        {home_dir, home_dir + "/library.db"},
        {(library / "stuff/L1").string(), (library / "stuff/L1/keep.txt").string()},
        {(library / "materials/L1_2k").string(), (library / "materials/L1_2k/keep.txt").string()},
        {(library / "materials/L1_123K").string(), (library / "materials/L1_123K/keep.txt").string()},
        {(library / "materials/L1_foo").string(), (library / "materials/L1_foo/keep.txt").string()},
        {(library / "materials/L1_\u0662K").string(), (library / "materials/L1_\u0662K/keep.txt").string()},
        {(library / "materials/L2").string(), (library / "materials/L2/keep.txt").string()},  // another id's
        {(library / "materials/L1/..").string(), (library / "materials/keep.txt").string()},
    };
    // The path ending in "L1/.." resolves on disk only while L1 exists. Without this folder that
    // case would name nothing, and keep.txt beside it would not be at risk.
    fs::create_directories(library / "materials/L1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache_path);
        if (c.probe.rfind(library.string(), 0) == 0)
            write_file(c.probe, "keep");
        // The previous round removed the row and the thumbnail, so both are made anew for each
        // path.
        add_local("L1", c.cache_path);
        LogCapture log;
        // The name comes back although the folder was refused: a refused folder does not make the
        // deletion fail, and the row and thumbnail still go.
        ASSERT_EQ(w.delete_material_files("L1"), QString("Local L1"));
        EXPECT_TRUE(fs::exists(c.probe));
        // The warning quotes the path as stored, so "L1/.." must appear unresolved. The log is
        // captured afresh in each round, which keeps the expected count at one.
        EXPECT_EQ(warnings_containing(log, "Not deleting " + c.cache_path + ": not a material cache folder"), 1);
        EXPECT_FALSE(fs::exists(library / "thumbnails/L1.jpg"));
        EXPECT_FALSE(has_row("L1"));
    }
}

TEST_F(ImportDeleteTest, MaterialFoldersGoWholeWithoutFollowingLinks)
{
    // A folder named by the id alone or by the id with "_2K" or "_16K" is accepted, also with a
    // trailing "/" or "/." in the stored path. Inside each lies a link to a folder elsewhere: the
    // deletion has to remove the link and leave what it points to.
    auto& w = open_window();
    const fs::path outside = home / "elsewhere";
    write_file(outside / "precious.txt", "precious");
    const struct {
        const char* folder;
        const char* spelled;  // appended to the folder in cache_path
    } cases[] = {{"L1", ""}, {"L1_2K", ""}, {"L1_16K", "/"}, {"L1", "/."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + c.spelled);
        const fs::path folder = library / "materials" / c.folder;
        write_file(folder / "textures/basecolor.png", "png");
        // This call throws if the link is already there. The fourth case uses the same folder as
        // the first, so it depends on the first round having removed it whole.
        fs::create_directory_symlink(outside, folder / "linked");
        add_local("L1", folder.string() + c.spelled);
        LogCapture log;
        EXPECT_EQ(w.delete_material_files("L1"), QString("Local L1"));
        // symlink_status looks at the entry itself, so even a dangling link left at this path
        // would count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
        EXPECT_EQ(read_file(outside / "precious.txt"), "precious");
        EXPECT_EQ(warnings_containing(log, "Not deleting"), 0);
        EXPECT_FALSE(has_row("L1"));
    }
}

TEST_F(ImportDeleteTest, AMaterialFolderThatIsALinkIsLeftAlone)
{
    // With a trailing "/" or "/." a status query goes through the link and reports the directory
    // behind it. A link check on the path as stored would therefore miss two of the three
    // spellings, and the real files would be at stake.
    auto& w = open_window();
    const fs::path target = home / "other/materials/L1";
    write_file(target / "basecolor.png", "png");
    fs::create_directories(library / "materials");
    for (const char* spelled : {"", "/", "/."}) {
        SCOPED_TRACE(spelled);
        const fs::path link = library / "materials/L1";
        fs::create_directory_symlink(target, link);
        add_local("L1", link.string() + spelled);
        LogCapture log;
        EXPECT_TRUE(w.delete_material_files("L1"));
        EXPECT_EQ(read_file(target / "basecolor.png"), "png");
        EXPECT_TRUE(fs::is_symlink(link));
        // One warning is expected for each spelling, while the row goes as it does for any other
        // refused folder.
        EXPECT_EQ(warnings_containing(log, "Not deleting"), 1);
        EXPECT_FALSE(has_row("L1"));
        // Removes the link, not its target, so the next round can create it again and still find
        // basecolor.png behind it.
        fs::remove(link);
    }
}

TEST_F(ImportDeleteTest, ThumbnailsAreLookedForOnlyUnderTheCurrentLibraryAndOnlyForSafeIds)
{
    auto& w = open_window();
    // An unsafe id never becomes part of a path: "../L9" would name lib/L9.jpg.
    write_file(library / "L9.jpg", "not a thumbnail");
    // The helper builds its thumbnail path from the id as well, so for this id it writes to the
    // same lib/L9.jpg. The check below therefore asks whether the file exists, not what it holds.
    add_local("../L9", "");
    EXPECT_TRUE(w.delete_material_files("../L9"));
    EXPECT_TRUE(fs::exists(library / "L9.jpg"));
    EXPECT_FALSE(has_row("../L9"));

    // A thumbnail left under an earlier library folder stays.
    add_local("L1", "");
    // add_local wrote this thumbnail while the first library folder was still configured.
    const fs::path earlier = library / "thumbnails/L1.jpg";
    const fs::path current = home / "lib2";
    fs::create_directories(current);
    // The setting changes while the window is already open. That the thumbnail under lib2 then
    // goes shows that the folder is read at the time of deletion, not remembered from when the
    // window opened.
    qor::core::get_user_config().set_library_dir(current.string());
    write_file(current / "thumbnails/L1.jpg", "jpg");
    EXPECT_TRUE(w.delete_material_files("L1"));
    EXPECT_TRUE(fs::exists(earlier));
    EXPECT_FALSE(fs::exists(current / "thumbnails/L1.jpg"));

    // No record: nothing is touched.
    write_file(current / "thumbnails/M9.jpg", "jpg");
    // The seeded ids end at M4, so M9 has no row. Its thumbnail has a harmless name and lies in
    // the current library, yet must stay: the missing record stops the deletion before files are
    // touched.
    EXPECT_FALSE(w.delete_material_files("M9"));
    EXPECT_TRUE(fs::exists(current / "thumbnails/M9.jpg"));
}

// ---------------------------------------------------------------------------------------
// The questions

TEST_F(ImportDeleteTest, SingleDeleteAsksAndOnlyYesDeletes)
{
    // Enter counts as a refusal because the default button is Cancel, so a hasty key press keeps
    // the material. Escape must end the same way.
    const struct {
        const char* answer;
        bool deleted;
    } cases[] = {{"Yes", true}, {"Cancel", false}, {"Escape", false}, {"Enter", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The name carries a tag and an entity on purpose. In a rich-text box they would turn into
        // bold text and a bare ampersand; the expected question shows them literally.
        add_local("L1", (library / "materials/L1").string(), "Rust <b>&amp;</b> Dust");
        write_file(library / "materials/L1/basecolor.png", "png");
        auto& w = open_window();
        w.detail_panel()->set_material(*db->get_material("L1"));
        w.status_label()->setText("before");
        // Attached after the window has opened, so resets from its first load are not counted.
        QSignalSpy resets(w.browser()->model(), &QAbstractItemModel::modelReset);
        ModalDriver driver;
        // The answer is queued before the deletion starts, because on_delete_material does not
        // return until the question has been answered. The lambda runs inside that call, so its
        // references to locals are still valid.
        driver.then([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            ASSERT_TRUE(box);
            EXPECT_EQ(box->windowTitle(), "Delete Material");
            EXPECT_EQ(box->text(), "Permanently delete 'Rust <b>&amp;</b> Dust' from your library?\n\n"
                                   "This removes all files and cannot be undone.");
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
            EXPECT_EQ(box->parentWidget(), window.get());
            if (std::string(c.answer) == "Escape")
                ModalDriver::press_escape(box);
            else if (std::string(c.answer) == "Enter")
                ModalDriver::press_enter(box);
            else
                ModalDriver::click(box, c.answer);
        });
        w.on_delete_material("L1");
        EXPECT_EQ(driver.handled(), 1);
        // Row, folder and panel have to agree: after Yes the three are gone, after any other
        // answer the three are still there.
        EXPECT_EQ(has_row("L1"), !c.deleted);
        EXPECT_EQ(fs::exists(library / "materials/L1"), !c.deleted);
        EXPECT_EQ(w.detail_panel()->has_material(), !c.deleted);
        // A deletion reloads the grid once, and a refusal not at all.
        EXPECT_EQ(resets.count(), c.deleted ? 1 : 0);
        EXPECT_EQ(w.status_label()->text(),
                  c.deleted ? QString("Deleted 'Rust <b>&amp;</b> Dust' from library.") : QString("before"));
        // The next round opens its own window, so this one is destroyed first. The reference w
        // must not be used after this point.
        window.reset();
    }
}

TEST_F(ImportDeleteTest, BatchDeleteTakesOnlyImportedMaterials)
{
    add_local("L1", (library / "materials/L1").string());
    add_local("L2", (library / "materials/L2").string());
    write_file(library / "materials/L1/a.png", "png");
    write_file(library / "materials/L2/a.png", "png");
    // Mixes seeded ids, an id without a row and the two imported ones, out of order. Of these
    // five, L1 and L2 should be counted in the question and deleted.
    const QStringList five = {"M0", "L2", "gone", "M1", "L1"};
    // The imported rows and files are made once, before the loop, so the case that really deletes
    // them has to stay last.
    const struct {
        const char* what;
        QStringList ids;
        const char* answer;  // null: no question
        bool deleted;
    } cases[] = {
        {"none local", {"M0", "M1", "gone"}, nullptr, false},
        {"cancel", five, "Cancel", false},
        {"escape", five, "Escape", false},
        {"yes", five, "Yes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& w = open_window();
        w.detail_panel()->set_material(*db->get_material("M0"));
        w.status_label()->setText("before");
        QSignalSpy resets(w.browser()->model(), &QAbstractItemModel::modelReset);
        // Where no question is expected the driver gets 300 ms in place of 5000. Should a box
        // appear all the same, the handler presses Cancel, and the count of handled boxes then
        // fails the test.
        ModalDriver driver(std::chrono::milliseconds(c.answer ? 5000 : 300));
        driver.then([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            ASSERT_TRUE(box);
            EXPECT_EQ(box->windowTitle(), "Delete Materials");
            EXPECT_EQ(box->text(), "Permanently delete 2 imported material(s) from your library?\n\n"
                                   "This removes all files and cannot be undone.");
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
            if (std::string(c.answer ? c.answer : "") == "Escape")
                ModalDriver::press_escape(box);
            else
                ModalDriver::click(box, c.answer ? c.answer : "Cancel");
        });
        w.on_batch_delete(c.ids);
        EXPECT_EQ(driver.handled(), c.answer ? 1 : 0);
        for (const char* id : {"L1", "L2"})
            EXPECT_EQ(has_row(id), !c.deleted) << id;
        EXPECT_EQ(fs::exists(library / "materials/L1"), !c.deleted);
        // M0 and M1 were in the list passed in, yet their rows must survive even when the answer
        // is Yes.
        for (const char* id : {"M0", "M1"})
            EXPECT_TRUE(has_row(id)) << id;
        EXPECT_EQ(w.detail_panel()->has_material(), !c.deleted);  // emptied though it showed M0
        // One reset for two deleted materials: the grid is reloaded once for the batch, not once
        // per material.
        EXPECT_EQ(resets.count(), c.deleted ? 1 : 0);
        EXPECT_EQ(w.status_label()->text(), c.deleted ? QString("Deleted 2 materials from library.") : QString("before"));
        window.reset();
    }
}

// The failure is provoked in the catalogue, after the user has agreed. The row must remain, the
// panel must keep showing the material, and the database's own message must reach the status line.
TEST_F(ImportDeleteTest, ACatalogueErrorStopsTheDeletionAndIsShown)
{
    add_local("L1", "");
    auto& w = open_window();
    w.detail_panel()->set_material(*db->get_material("L1"));
    db->connect([](qor::core::Connection& c) {
        // RAISE(ABORT) makes the DELETE statement fail and undoes its changes, so the row survives
        // and "disk is full" arrives as the error text without the disk being involved.
        c.execute_script("CREATE TRIGGER fail_deletes BEFORE DELETE ON materials BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
        return 0;
    });
    ModalDriver driver;
    driver.then([](QWidget* box) { ModalDriver::click(box, "Yes"); });
    w.on_delete_material("L1");
    EXPECT_TRUE(has_row("L1"));
    EXPECT_TRUE(w.detail_panel()->has_material());
    EXPECT_TRUE(w.status_label()->text().startsWith("Deleting the material failed: "));
    EXPECT_TRUE(w.status_label()->text().contains("disk is full"));
}

// ---------------------------------------------------------------------------------------
// Imports and captures

// Stands in for both import dialogs: records how it was opened, lets the test act while it is
// open (a nested capture arrives then), and ends as the user chose: Cancel, or an import that
// stores a local material and signals it before closing.
struct ImportScript {
    // What the dialog noted when it was opened. depth counts the dialogs open at that moment
    // including itself, so an outermost one has 1. window_active tells whether the parent window
    // was the active one.
    struct Opened {
        QString dcc_type;
        Json payload;
        int depth;
        bool window_active;
    };
    std::vector<Opened> opened;
    // Called with the dialog's zero-based place in the order of opening. It may block in a wait of
    // its own, which keeps that dialog open while another opens above it.
    std::function<void(int index)> while_open;
    QString import_id;  // empty: Cancel
    QColor thumbnail;   // when valid, the import writes the material's thumbnail in this colour
    int open_now = 0;
};

// Holds the script by reference, so nested dialogs share one counter and one list, and the script
// must outlive them.
class ScriptedImportDialog : public qor::ui::ImportRunDialog {
public:
    ScriptedImportDialog(ImportScript& script, qor::core::Database& db, QString dcc_type, Json payload, QWidget* parent)
        : ImportRunDialog(parent), m_script(script), m_db(db), m_dcc_type(std::move(dcc_type)), m_payload(std::move(payload))
    {
    }
    // Overrides the modal call itself, so the dialog is never shown and needs no clicks. It notes
    // how it was opened, lets the test act in a nested loop, then either returns Rejected or
    // stores a material, signals it and returns Accepted.
    int exec() override
    {
        // Read before the wait below, which handles events. It matches this dialog's place in the
        // list as long as no other dialog opens during that wait.
        const int index = static_cast<int>(m_script.opened.size());
        ++m_script.open_now;
        // Activation reaches the application as a window-system event, so it may trail a little.
        const bool active = QTest::qWaitFor([this] { return QApplication::activeWindow() == parentWidget(); }, 2000);
        m_script.opened.push_back({m_dcc_type, m_payload, m_script.open_now, active});
        // A modal loop of its own, as a real dialog runs, in which the test acts.
        QEventLoop loop;
        // The timer fires after loop.exec() has started; a quit before that would have no effect.
        // The loop ends when while_open returns, so a dialog opened from within it closes before
        // this one does.
        QTimer::singleShot(0, &loop, [&] {
            if (m_script.while_open)
                m_script.while_open(index);
            loop.quit();
        });
        loop.exec();
        --m_script.open_now;
        int result = Rejected;
        if (!m_script.import_id.isEmpty()) {
            const std::string id = m_script.import_id.toStdString();
            // Row and thumbnail are written before imported is emitted, so whoever handles the
            // signal can already find both.
            m_db.upsert_materials_batch({Json{{"id", id}, {"source", "local"}, {"name", "Imported " + id}, {"category", "Stone"}}});
            // A default QColor is invalid, so a script that sets no colour writes no thumbnail.
            if (m_script.thumbnail.isValid()) {
                QImage picture(64, 64, QImage::Format_RGB32);
                picture.fill(m_script.thumbnail);
                fs::create_directories(qor::ui::get_thumb_cache_dir());
                picture.save(QString::fromStdString((qor::ui::get_thumb_cache_dir() / (id + ".jpg")).string()), "JPG");
            }
            emit imported(m_script.import_id);
            result = Accepted;
        }
        // Deletion waits for a later turn of the event loop, so the object is still alive while
        // exec() returns to its caller.
        deleteLater();  // released as the real dialogs release themselves
        return result;
    }

private:
    ImportScript& m_script;
    qor::core::Database& m_db;
    QString m_dcc_type;
    Json m_payload;
};

class CaptureTest : public ImportDeleteTest {
protected:
    // run_sync is left empty, so open_window adds the fixture's own dependencies to these two
    // factories. The window is shown because the dialog waits for its parent to become the active
    // window.
    qor::ui::MainWindow& open_scripted()
    {
        qor::ui::MainWindowDeps d;
        // The factories refer to script_ inside the fixture, so a test may assign a new script in
        // place and the next dialog will use it.
        d.make_dcc_import_dialog = [this](qor::core::Database& catalogue, const QString& dcc_type, const Json& payload,
                                          QWidget* parent) {
            return new ScriptedImportDialog(script_, catalogue, dcc_type, payload, parent);
        };
        d.make_local_import_dialog = [this](qor::core::Database& catalogue, QWidget* parent) {
            return new ScriptedImportDialog(script_, catalogue, QString(), Json(), parent);
        };
        auto& w = open_window(std::move(d));
        w.show();
        return w;
    }

    // A DCC client on the window's bridge, registered as Houdini.
    std::unique_ptr<qor::test::BridgeTestClient> connect_client()
    {
        // Waits until the window reports the connection, so a later change of the status text
        // cannot come from it. EXPECT is used because ASSERT cannot leave a function that returns
        // a value.
        auto client = std::make_unique<qor::test::BridgeTestClient>(window->bridge().port());
        EXPECT_TRUE(client->hello("houdini"));
        EXPECT_TRUE(client->read_json());
        EXPECT_TRUE(QTest::qWaitFor([this] { return window->status_label()->text().contains("connected"); }, 5000));
        return client;
    }

    // The reply confirms that the command arrived, not that a dialog has opened; callers wait for
    // that separately. A failed ASSERT leaves this helper alone, and the calling test goes on.
    void capture(qor::test::BridgeTestClient& client, const std::string& name)
    {
        ASSERT_TRUE(client.send_command("capture_material", {{"name", name}, {"renderer", "karma"}, {"params", {{"ior", 1.5}}}}));
        ASSERT_TRUE(client.read_json());  // acknowledged
    }

    ImportScript script_;
};

TEST_F(CaptureTest, CapturesNestThreeDeepAndAFourthIsDropped)
{
    auto& w = open_scripted();
    auto client = connect_client();
    // Another widget takes the activation first. The first dialog can then record its parent as
    // active only if the window was brought forward for the capture.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &other; }, 5000));
    LogCapture log;
    // Runs inside each open dialog. Index 0 sends Capture 2 and waits for a second dialog, index 1
    // sends Capture 3 and waits for a third, and index 2 sends Capture 4 and waits for the status
    // line to say it was dropped. Since each wait happens inside the callback, the outer dialogs
    // stay open meanwhile.
    script_.while_open = [&](int index) {
        if (index < 3) {
            capture(*client, "Capture " + std::to_string(index + 2));
            const auto wanted = static_cast<std::size_t>(index + 2);
            // The next capture opens over this one; the fourth is dropped instead.
            const bool arrived = QTest::qWaitFor(
                [&] { return index < 2 ? script_.opened.size() >= wanted : w.status_label()->text().contains("dropped"); },
                5000);
            EXPECT_TRUE(arrived) << "capture " << index + 2;
        }
    };
    capture(*client, "Capture 1");
    // A dialog enters the list when it opens, so three entries do not yet mean that the nest has
    // closed; open_imports() must fall back to 0 as well.
    ASSERT_TRUE(QTest::qWaitFor([&] { return script_.opened.size() == 3 && w.open_imports() == 0; }, 10000));
    ASSERT_EQ(script_.opened.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(script_.opened[i].dcc_type, "houdini");
        EXPECT_EQ(script_.opened[i].depth, i + 1);
        EXPECT_EQ(script_.opened[i].payload["name"], "Capture " + std::to_string(i + 1));
        EXPECT_EQ(script_.opened[i].payload["params"], (Json{{"ior", 1.5}}));
    }
    EXPECT_TRUE(script_.opened[0].window_active);
    EXPECT_EQ(w.status_label()->text(), "Capture from Houdini dropped: finish the open imports first.");
    EXPECT_EQ(warnings_containing(log, "Capture from houdini dropped"), 1);
    EXPECT_EQ(db->get_material_count(), 5);  // every dialog was cancelled

    // Once they are closed, captures open again; the fourth was dropped, not kept for later.
    script_.while_open = nullptr;
    capture(*client, "Capture 5");
    ASSERT_TRUE(QTest::qWaitFor([&] { return script_.opened.size() == 4; }, 5000));
    EXPECT_EQ(script_.opened[3].payload["name"], "Capture 5");
}

TEST_F(CaptureTest, AnImportShowsTheNewMaterialAndListsTheLocalSource)
{
    // The imported material is a "Stone"; a grid filtered to another category does not list it,
    // but the panel still shows it.
    const struct {
        const char* how;
        bool capture;
        const char* category;
    } cases[] = {{"capture", true, nullptr}, {"local import", false, nullptr}, {"import under a filter", false, "Wood"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Takes out the material imported in the previous round, so the new window starts without
        // a local source and its appearance can be checked.
        db->connect([](qor::core::Connection& conn) { return conn.execute("DELETE FROM materials WHERE source = 'local'"); });
        script_ = ImportScript{};
        script_.import_id = "Imported1";
        auto& w = open_scripted();
        EXPECT_FALSE(source_keys(w.filter_bar()).contains("local"));
        if (c.category)
            w.filter_bar()->category_list()->select_key(QString(c.category));
        std::unique_ptr<qor::test::BridgeTestClient> client;
        if (c.capture) {
            client = connect_client();
            capture(*client, "Stone");
            // The dialog runs nested inside this wait, which cannot test its condition again until
            // that dialog has returned. Once it succeeds, the import is finished and the checks
            // below need no further waiting.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !script_.opened.empty(); }, 5000));
        } else {
            w.import_local_material();
            ASSERT_EQ(script_.opened.size(), 1u);
        }
        EXPECT_EQ(w.status_label()->text(), "Imported: Imported1");
        EXPECT_TRUE(source_keys(w.filter_bar()).contains("local"));
        ASSERT_TRUE(w.detail_panel()->has_material());
        EXPECT_EQ((*w.detail_panel()->current_material())["id"], "Imported1");
        // The grid lists the new material exactly when no category filter was set; under "Wood"
        // the "Stone" material has no row.
        EXPECT_EQ(w.browser()->model()->row_of("Imported1").has_value(), c.category == nullptr);
        window.reset();
    }
}

// A capture that arrives as the window closes reaches it while the close handler lets the
// closing notice paint; it opens nothing.
TEST_F(CaptureTest, ACaptureArrivingWhileTheWindowClosesIsDropped)
{
    auto& w = open_scripted();
    auto client = connect_client();
    std::atomic<bool> emitted{false};
    // A direct connection runs the lambda in whichever thread emits, so the flag is set without
    // events being handled here. That is also why it is atomic.
    QObject::connect(&w.bridge(), &qor::server::BridgeServer::material_capture_received, &w.bridge(),
                     [&] { emitted = true; }, Qt::DirectConnection);
    capture(*client, "Late");
    // Waits without handling events, so that the capture is still queued when the close begins.
    for (int i = 0; i < 500 && !emitted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(emitted);
    LogCapture log;
    w.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("Capture from houdini dropped: the window is closing"); }, 5000));
    EXPECT_TRUE(script_.opened.empty());
    EXPECT_EQ(w.open_imports(), 0);
    EXPECT_TRUE(qor::test::library_is_consistent(db->db_path(), library));
}

// The panel shows the imported material with its own thumbnail at once, never the picture of
// the material shown before, also when the search leaves the new card out of the grid.
TEST_F(CaptureTest, AnImportShowsItsOwnThumbnailUnderASearch)
{
    auto& w = open_scripted();
    QPixmap red(64, 64);
    red.fill(Qt::red);
    // Gives M0 a known picture under its id, so a preview that is still red after the import would
    // be the old one.
    w.browser()->thumb_loader()->store_pixmap("M0", red);
    w.on_material_selected(*db->get_material("M0"));
    // Grabs the widget as it is painted, so the checks see the colour on display rather than a
    // stored image.
    const auto centre_colour = [&] {
        QWidget* preview = w.detail_panel()->preview();
        return preview->grab().toImage().pixelColor(preview->width() / 2, preview->width() / 2);
    };
    ASSERT_EQ(centre_colour(), QColor(Qt::red));
    w.filter_bar()->search_field()->setText("000");
    // The search takes effect with a delay. Waiting for M1 to leave the grid makes sure the filter
    // is in force before the import begins.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.browser()->model()->row_of("M1"); }, 5000));

    script_.import_id = "Imported1";
    script_.thumbnail = QColor(0, 0, 255);
    w.import_local_material();
    EXPECT_EQ((*w.detail_panel()->current_material())["id"], "Imported1");
    EXPECT_FALSE(w.browser()->model()->row_of("Imported1").has_value());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // JPEG is lossy, so the blue is matched by limits and not exactly. The old red, with
            // blue at 0, fails them.
            const QColor c = centre_colour();
            return c.blue() > 200 && c.red() < 60;
        },
        5000))
        << centre_colour().name().toStdString();
}

namespace {

// A sidebar list's rows: key and count (-1 where the row shows none).
std::map<QString, qlonglong> rows_of(const qor::ui::IndexList* list)
{
    // A map orders the rows by key, so comparisons do not depend on the order in the sidebar. A
    // missing count becomes -1, which keeps it apart from a real count of 0.
    std::map<QString, qlonglong> rows;
    for (int i = 0; i < list->count(); ++i) {
        const QVariant count = list->item(i)->data(qor::ui::IndexList::ROLE_COUNT);
        rows[qor::ui::IndexList::key_of(list->item(i)).value_or("(none)")] = count.isValid() ? count.toLongLong() : -1;
    }
    return rows;
}

}  // namespace

// The sidebar's Source and Category rows and their counts follow imports, captures and
// deletions, and the grid keeps no card selected once the panel is emptied.
TEST_F(CaptureTest, TheSidebarFollowsImportsAndDeletions)
{
    add_local("L1", (library / "materials/L1").string());
    auto& w = open_scripted();
    const auto sources = [&] { return rows_of(w.filter_bar()->source_list()); };
    const auto categories = [&] { return rows_of(w.filter_bar()->category_list()); };
    using Rows = std::map<QString, qlonglong>;
    // Five seeded materials and L1 make six. The import below raises the total and the local count
    // by one each.
    EXPECT_EQ(sources(), (Rows{{"All", 6}, {"ambientcg", 5}, {"local", 1}}));

    script_.import_id = "Imported1";
    w.import_local_material();
    EXPECT_EQ(sources(), (Rows{{"All", 7}, {"ambientcg", 5}, {"local", 2}}));
    // L1 was stored without a category and counts as "Uncategorized": 3 + 1 + 1 + 2 = 7. Once it
    // is deleted that row disappears instead of staying with a count of 0.
    EXPECT_EQ(categories(), (Rows{{"All", 7}, {"Metal", 3}, {"Stone", 1}, {"Uncategorized", 1}, {"Wood", 2}}));

    ModalDriver driver;
    driver.then([](QWidget* box) { ModalDriver::click(box, "Yes"); });
    w.on_delete_material("L1");
    EXPECT_EQ(sources(), (Rows{{"All", 6}, {"ambientcg", 5}, {"local", 1}}));
    EXPECT_EQ(categories(), (Rows{{"All", 6}, {"Metal", 3}, {"Stone", 1}, {"Wood", 2}}));

    // M0 is selected too but is not deleted. The selection must still end up empty, so clearing it
    // is not limited to the cards that went.
    w.browser()->select_silently({"M0", "Imported1"});
    driver.then([](QWidget* box) { ModalDriver::click(box, "Yes"); });
    w.on_batch_delete({"Imported1"});
    EXPECT_EQ(sources(), (Rows{{"All", 5}, {"ambientcg", 5}}));
    EXPECT_EQ(categories(), (Rows{{"All", 5}, {"Metal", 3}, {"Wood", 2}}));
    EXPECT_TRUE(w.browser()->selected_ids().isEmpty());
    EXPECT_TRUE(driver.done());
}

// The script's import_id is left empty, so the dialog returns Rejected without storing or
// signalling anything.
TEST_F(CaptureTest, ACancelledCaptureChangesNothing)
{
    auto& w = open_scripted();
    auto client = connect_client();
    // Set after the client has connected, because connecting writes to the same label.
    w.status_label()->setText("before");
    QSignalSpy resets(w.browser()->model(), &QAbstractItemModel::modelReset);
    capture(*client, "Dropped");
    ASSERT_TRUE(QTest::qWaitFor([&] { return script_.opened.size() == 1 && w.open_imports() == 0; }, 5000));
    EXPECT_EQ(w.status_label()->text(), "before");
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(db->get_material_count(), 5);
    EXPECT_FALSE(w.detail_panel()->has_material());
}

}  // namespace
