/*
 * Drives the settings dialog through changing, resetting, browsing and measuring the library
 * folder, and checks files, stored settings and catalogue rows after each outcome. The tests share
 * one fixture that builds small libraries on disk with matching rows, queues answers to the modal
 * boxes before Save is pressed, and compares folder snapshots taken before and after. Failures are
 * produced by hooks that the dialog's move calls while it copies, places entries and writes its
 * journal, so a test must install them before it opens the dialog. The interrupted moves are
 * picked up by running the start-up worker on the same catalogue, once after killing a child
 * process and once after a journal write that fails. The last tests cover the usage line, whose
 * folder walk runs in the background and may still be going when the dialog closes.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "qor/providers/ambientcg.h"
#include "qor/core/library/library_move.h"
#include "qor/ui/settings/move_progress.h"
#include "qor/ui/startup/init_worker.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_print.h"
#include "tests/ui/settings/library_checks.h"
#include "tests/ui/settings/settings_fixture.h"

namespace {

using qor::core::Json;
using qor::test::ModalDriver;
using qor::test::read_file;
using qor::test::SettingsTest;
using qor::test::TempDir;
using qor::test::write_file;
namespace fs = std::filesystem;
namespace settings = qor::ui::settings;

// A library with a downloaded material, its thumbnail, a leftover download and a file of the
// user's own, and the catalogue row of that material.
class LibraryTest : public SettingsTest {
protected:
    // Only the material folder and its row depend on the id; the thumbnail and the zip have fixed
    // names. notes.txt lies outside the three data folders, so tests use it to show that a move
    // leaves foreign files alone.
    void fill_library(const fs::path& lib, const std::string& id = "Oak_2K")
    {
        write_file(lib / "materials" / id / "textures/color.jpg", "color of " + id);
        write_file(lib / "materials" / id / (id + ".mtlx"), "<materialx/>");
        write_file(lib / "thumbnails/Oak.jpg", "thumb");
        write_file(lib / "downloads/Oak_2K-JPG.zip", "zip");
        write_file(lib / "notes.txt", "mine");
        downloaded(id, lib);
    }

    // Writes the row only, so the caller has to create the files. Both paths are stored in full:
    // for Oak_2K in /x they are /x/materials/Oak_2K and /x/materials/Oak_2K/Oak_2K.mtlx, which is
    // why a move has to rewrite them.
    void downloaded(const std::string& id, const fs::path& lib)
    {
        const std::string folder = (lib / "materials" / id).string();
        db->upsert_material({{"id", id},
                             {"name", id},
                             {"is_downloaded", 1},
                             {"cache_path", folder},
                             {"mtlx_path", folder + "/" + id + ".mtlx"}});
    }

    // A missing row and a path that is not a string both give "", so a comparison with the
    // expected folder fails with a readable value instead of throwing.
    std::string cache_path(const std::string& id)
    {
        const auto record = db->get_material(id);
        return record && (*record)["cache_path"].is_string() ? (*record)["cache_path"].get<std::string>() : "";
    }

    // Queues the answer to the move question and keeps its text.
    void answer_move(ModalDriver& driver, const char* button, QString* text = nullptr)
    {
        // The pointers are copied into the step, which runs later, inside the Save click; the
        // QString behind them must therefore outlive the driver. The text is read before the
        // click, since the click ends the box.
        driver.then([button, text](QWidget* box) {
            EXPECT_EQ(box->windowTitle(), "Move Existing Data?");
            if (text != nullptr)
                *text = SettingsTest::box_text(box);
            EXPECT_TRUE(ModalDriver::click(box, button));
        });
    }

    // Changes the text of the field and nothing else: the folder takes effect only when Save is
    // clicked.
    void set_field(const fs::path& folder)
    {
        w().lib_path_edit->setText(QString::fromStdString(folder.string()));
    }

    // A library of three downloaded materials (64 KiB maps), thumbnails and a file in the
    // downloads folder, each file of its own bytes, with the materials' catalogue rows.
    void fill_sized(const fs::path& lib, const std::string& prefix = "S")
    {
        // A material takes 65536 + 30000 + 12 = 95548 bytes, so the three make 286644. With three
        // thumbnails of 16384 and the 8192 in downloads the library comes to 343988 bytes in 13
        // files, the total from which the tests work out where to stop a copy.
        for (const char* letter : {"A", "B", "C"}) {
            const std::string id = prefix + letter + "_2K";
            write_file(lib / "materials" / id / "textures/color.png", std::string(65536, letter[0]));
            // The fill byte shifts with the kind of file: for A the maps hold 'A' and 'B' and the
            // thumbnail 'C'. Where two kinds share a byte, as B's color map and A's rough map do,
            // their lengths differ, so a mix-up shows in a snapshot.
            write_file(lib / "materials" / id / "textures/rough.png", std::string(30000, letter[0] + 1));
            write_file(lib / "materials" / id / (id + ".mtlx"), "<materialx/>");
            write_file(lib / "thumbnails" / (prefix + letter + ".jpg"), std::string(16384, letter[0] + 2));
            downloaded(id, lib);
        }
        // Not named as an archive of a download try, which a start removes as a leftover.
        write_file(lib / "downloads" / (prefix + "-kept.bin"), std::string(8192, 'z'));
    }

    // Counts regular files only, so folders add nothing to the total. The folder must exist,
    // because the iterator throws on a missing one.
    static std::uintmax_t bytes_under(const fs::path& folder)
    {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                total += entry.file_size();
        return total;
    }

    // Faults injected into the dialog's moves, read afresh by every move.
    struct Faults {
        // The largest value stands for no fault, as no copy reaches that many bytes.
        std::uintmax_t fail_after = UINTMAX_MAX;  // copied bytes at which a copy step fails
        std::string fail_at;                      // a step of putting entries in place that fails
        std::uintmax_t free = UINTMAX_MAX;        // free bytes at the new place
        // On by default because the test folders usually share a volume, where entries could be
        // renamed; the faults that count copied bytes need real copying to act on.
        bool copy_all = true;                     // every entry copied, as across volumes
        std::function<void(std::uintmax_t)> on_copied;

        // Restores the four settings that make a move fail or copy, and leaves on_copied as it is.
        void reset()
        {
            fail_after = UINTMAX_MAX;
            fail_at.clear();
            free = UINTMAX_MAX;
            copy_all = true;
        }
    };
    // The hooks hold a reference and look at the fields when they are called. A test can therefore
    // change a fault between two saves without injecting again, but the Faults object has to
    // outlive the moves.
    void inject(Faults& faults)
    {
        auto& hooks = services.move_hooks;
        hooks.crosses_volumes = [&faults](const fs::path&, const fs::path&) { return faults.copy_all; };
        hooks.free_space = [&faults](const fs::path&) { return faults.free; };
        // Receives the running total of copied bytes. The test's own callback comes first, so it
        // also sees the report at which the copy is made to fail. The ENOSPC code gives the error
        // its "No space left on device" text, which the tests look for in the message box.
        hooks.copied = [&faults](std::uintmax_t copied) {
            if (faults.on_copied)
                faults.on_copied(copied);
            if (copied >= faults.fail_after)
                throw std::system_error(ENOSPC, std::generic_category(), "cannot write");
        };
        // The move names the step it has reached, and the throw at the matching one simulates an
        // entry that was copied or renamed into the new folder but could not be put in place.
        hooks.committing = [&faults](std::string_view step) {
            if (step == faults.fail_at)
                throw std::system_error(EIO, std::generic_category(), "cannot put in place");
        };
    }

    // The progress notice is modal like the message boxes, so a driver that waits for the closing
    // box needs this test to tell the two apart.
    static bool is_notice(QWidget* modal) { return qobject_cast<settings::MoveProgressDialog*>(modal) != nullptr; }

    // Starts the program's start-up steps on the catalogue in this home (no catalogue service,
    // no plugins to refresh) and answers how many downloads it found missing.
    std::size_t start_program()
    {
        qor::ui::StartupDeps deps;
        deps.check_update = [](const std::string&, const qor::core::selfupdate::ProgressFn&) {
            return std::optional<qor::core::selfupdate::Decision>();
        };
        // Opens the catalogue file anew, as a fresh program would, instead of handing over the
        // fixture's open database.
        deps.make_database = [this] { return std::make_shared<qor::core::Database>(home / "library.db"); };
        // Throwing here makes the start run without a provider, so the test needs no network.
        deps.make_provider = [](qor::core::Database&) -> std::shared_ptr<qor::providers::AmbientCGProvider> {
            throw std::runtime_error("offline");
        };
        deps.refresh_plugins = [] { return std::vector<std::string>(); };
        // Stays unset until the worker reports, which keeps "never finished" apart from "finished
        // with none missing".
        std::optional<std::size_t> missing;
        qor::ui::InitWorker worker(nullptr, std::move(deps));
        // The direct connection runs the lambda in the thread that emits. A queued call would wait
        // for this thread's event loop, which does not turn while wait() blocks below. Reading the
        // result afterwards needs no lock, because wait() returns only when the thread has ended.
        QObject::connect(
            &worker, &qor::ui::InitWorker::finished_init, &worker,
            [&](const qor::ui::InitResult& result) { missing = result.orphaned.size(); }, Qt::DirectConnection);
        worker.start();
        if (!worker.wait(30000))
            worker.wait();  // never destroy a running thread
        EXPECT_TRUE(missing) << "the start did not finish";
        // The callers expect 0, so an unfinished start must give some other number.
        return missing.value_or(999);
    }
};

TEST_F(LibraryTest, ANewLibraryInsideAnOldDataFolderIsRefused)
{
    const fs::path lib = home / "lib";
    fill_library(lib);
    config().set_library_dir(lib.string());
    open();
    // Covers a data folder itself, a folder below one, and a path that names materials but leads
    // through ".." into downloads. The last is caught only if the path is resolved before it is
    // compared.
    for (const fs::path& inside : {lib / "materials", lib / "thumbnails/sub", lib / "materials/../downloads/x"}) {
        set_field(inside);
        QString text;
        ModalDriver driver;
        driver.then([&](QWidget* box) {
            EXPECT_EQ(box->windowTitle(), "Invalid Path");
            text = SettingsTest::box_text(box);
            ModalDriver::click(box, "OK");
        });
        // The click returns after the box has been answered, so the driver has to be set up before
        // it.
        w().save_btn->click();
        EXPECT_TRUE(driver.done()) << inside;
        EXPECT_TRUE(text.startsWith("Cannot write to the selected directory:\n")) << text.toStdString();
        // A refused folder changes nothing that is stored, and the dialog stays open so that
        // another one can be entered.
        EXPECT_EQ(stored()["library_path"], lib.string());
        EXPECT_TRUE(dialog->isVisible());
    }
    // The refusal has to come before any folder is created; otherwise a rejected choice would
    // leave empty folders inside the library.
    EXPECT_FALSE(fs::exists(lib / "thumbnails/sub"));
    EXPECT_FALSE(fs::exists(lib / "downloads/x"));
    // Beside the data folders is fine.
    set_field(lib / "library-2");
    {
        // Being inside the library is no obstacle by itself. This folder lies next to materials,
        // thumbnails and downloads, so Save goes on to the move question, and "No" stores the
        // folder without moving anything.
        ModalDriver driver;
        answer_move(driver, "No");
        w().save_btn->click();
        EXPECT_TRUE(driver.done());
    }
    EXPECT_EQ(stored()["library_path"], (lib / "library-2").string());

    // A current library inside a data folder of the chosen one is refused the same way.
    const fs::path outer = home / "outer";
    // The nesting is reversed here: the library in use lies in the downloads folder of the one to
    // be chosen, so a move would carry a data folder into a place that contains it.
    const fs::path inner = outer / "downloads/inner";
    fill_library(inner, "Elm_2K");
    config().set_library_dir(inner.string());
    open();
    set_field(outer);
    QString text;
    ModalDriver driver;
    driver.then([&](QWidget* box) {
        EXPECT_EQ(box->windowTitle(), "Invalid Path");
        text = SettingsTest::box_text(box);
        ModalDriver::click(box, "OK");
    });
    w().save_btn->click();
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(text.contains("The current library lies inside the \"downloads\" folder of the chosen one"))
        << text.toStdString();
    EXPECT_EQ(stored()["library_path"], inner.string());
}

TEST_F(LibraryTest, ResetThenSaveMovesTheDataFoldersAndRebasesTheCatalogue)
{
    const fs::path custom = home / "custom";
    fill_library(custom);
    config().set_library_dir(custom.string());
    open();
    // The files made by fill_library are a few bytes each, which the label shows as 0 MB.
    EXPECT_EQ(w().lib_size_label->text(), "Current usage: 0 MB");

    // Reset empties the field, which stands for the default folder. Nothing has been moved or
    // stored at this point.
    w().lib_reset_btn->click();
    EXPECT_TRUE(w().lib_path_edit->text().isEmpty());
    EXPECT_EQ(w().lib_path_edit->placeholderText(), "Using default location");

    QString question;
    ModalDriver driver;
    answer_move(driver, "Yes", &question);
    qor::test::LogCapture log;
    w().save_btn->click();
    ASSERT_TRUE(driver.done());
    // Read after the save, when the stored path is null and the configuration answers with its
    // default folder.
    const fs::path fallback = config().get_library_dir();
    EXPECT_NE(fallback, custom);
    EXPECT_EQ(question, QString::fromStdString("You changed the library location.\n\nOld: " + custom.string() + "\nNew: "
                                               + fallback.string()
                                               + "\n\nWould you like to move existing cached data to the new location?\n"
                                                 "(Choose 'No' to start fresh \u2014 old data will remain but won't be used)"));
    // The default is stored as null and not as the path it currently resolves to.
    EXPECT_TRUE(stored()["library_path"].is_null());
    EXPECT_EQ(read_file(fallback / "materials/Oak_2K/textures/color.jpg"), "color of Oak_2K");
    EXPECT_EQ(read_file(fallback / "thumbnails/Oak.jpg"), "thumb");
    EXPECT_EQ(read_file(fallback / "downloads/Oak_2K-JPG.zip"), "zip");
    // The user's own file is outside the data folders: it stays behind and does not appear in the
    // new library.
    EXPECT_EQ(read_file(custom / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(fallback / "notes.txt"));
    EXPECT_FALSE(fs::exists(custom / "materials"));
    EXPECT_EQ(cache_path("Oak_2K"), (fallback / "materials/Oak_2K").string());
    EXPECT_EQ(db->get_material("Oak_2K")->value("mtlx_path", ""), (fallback / "materials/Oak_2K/Oak_2K.mtlx").string());
    // The three items are one from each data folder, as each holds a single entry; notes.txt is
    // not counted.
    EXPECT_TRUE(log.contains("Moved 3 items from " + custom.string() + " to " + fallback.string()));
}

TEST_F(LibraryTest, SavingTheSameFolderAsksNothing)
{
    const fs::path lib = home / "lib";
    fill_library(lib);
    config().set_library_dir(lib.string());
    open();
    QSignalSpy changed(dialog.data(), &qor::ui::settings::SettingsDialog::settings_changed);
    // The short limit is enough because no box should come at all; the queued step runs only if
    // one does, and fails the test.
    ModalDriver driver(std::chrono::milliseconds(300));
    driver.then([](QWidget* box) { ADD_FAILURE() << "unexpected box " << box->windowTitle().toStdString(); });
    w().save_btn->click();
    // Waits longer than the driver's 300 ms, so that a box that opens late would still be noticed
    // before the count is checked.
    QTest::qWait(400);
    EXPECT_EQ(driver.handled(), 0);
    // Saving an unchanged folder still counts as a save and is announced once.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(fs::exists(lib / "materials/Oak_2K"));
    EXPECT_EQ(cache_path("Oak_2K"), (lib / "materials/Oak_2K").string());
    // Checking that the folder can be written must leave no trace in the user's library.
    EXPECT_FALSE(fs::exists(lib / qor::core::WRITE_PROBE));
}

TEST_F(LibraryTest, AnOldLibraryWithOnlyUnrelatedFilesMovesNothing)
{
    const fs::path old_lib = home / "old";
    write_file(old_lib / "notes.txt", "mine");
    config().set_library_dir(old_lib.string());
    open();
    set_field(home / "new");
    ModalDriver driver;
    // The question depends on the changed folder and not on what the old one contains, so it is
    // asked here too. Only one answer is queued: a move of nothing ends without a closing box.
    answer_move(driver, "Yes");
    qor::test::LogCapture log;
    w().save_btn->click();
    ASSERT_TRUE(driver.done());
    EXPECT_TRUE(log.contains("Moved 0 items from " + old_lib.string() + " to " + (home / "new").string()));
    EXPECT_TRUE(fs::exists(old_lib / "notes.txt"));
}

TEST_F(LibraryTest, MergingIntoExistingFoldersOverwritesNothingAndSaysWhatStayed)
{
    const fs::path old_lib = home / "old";
    const fs::path new_lib = home / "new";
    fill_library(old_lib, "Oak_2K");
    // Pine exists in both folders with different contents, so reading the file afterwards tells
    // which copy survived.
    write_file(old_lib / "materials/Pine_2K/p.mtlx", "old pine");
    downloaded("Pine_2K", old_lib);
    write_file(new_lib / "materials/Pine_2K/p.mtlx", "new pine");
    write_file(new_lib / "thumbnails/Oak.jpg", "new thumb");
    write_file(new_lib / "thumbnails/Other.jpg", "other");
    config().set_library_dir(old_lib.string());
    open();
    set_field(new_lib);
    QString note;
    ModalDriver driver;
    answer_move(driver, "Yes");
    // Save first shows the question, then possibly the progress notice, then this box. The notice
    // is passed over, so the step meets the closing box whether or not the notice appears.
    driver.pass_over(is_notice).then([&](QWidget* box) {
        EXPECT_EQ(box->windowTitle(), "Library Moved");
        note = SettingsTest::box_text(box);
        ModalDriver::click(box, "OK");
    });
    qor::test::LogCapture log;
    save_with(driver);

    // Oak's folder was missing there and moved; Pine's and the thumbnail stood there and stay.
    EXPECT_EQ(read_file(new_lib / "materials/Oak_2K/textures/color.jpg"), "color of Oak_2K");
    EXPECT_EQ(read_file(new_lib / "materials/Pine_2K/p.mtlx"), "new pine");
    EXPECT_EQ(read_file(old_lib / "materials/Pine_2K/p.mtlx"), "old pine");
    EXPECT_EQ(read_file(new_lib / "thumbnails/Oak.jpg"), "new thumb");
    EXPECT_EQ(read_file(old_lib / "thumbnails/Oak.jpg"), "thumb");
    EXPECT_EQ(read_file(new_lib / "downloads/Oak_2K-JPG.zip"), "zip");
    // The two items are Oak's material folder and the zip's side of downloads. The materials
    // folder could not move whole, as the new library already had one, so its entries are decided
    // one by one.
    EXPECT_TRUE(log.contains("Moved 2 items from"));
    // The order in which the two leftovers are listed is not fixed, so the expected text follows
    // the order found in the note; everything else has to match exactly.
    EXPECT_EQ(note, QString::fromStdString("The library now lives in:\n" + new_lib.string()
                                           + "\n\n2 item(s) stayed in the old folder, because the new folder "
                                             "already holds items of the same name:\n")
                  + (note.contains("materials/Pine_2K\nthumbnails") ? "materials/Pine_2K\nthumbnails/Oak.jpg"
                                                                     : "thumbnails/Oak.jpg\nmaterials/Pine_2K"));
    // The catalogue follows the library as a whole: a material whose folder of the same name
    // stood in the new library already is found there.
    EXPECT_EQ(cache_path("Oak_2K"), (new_lib / "materials/Oak_2K").string());
    // Pine's row points to the new folder although its old files stayed behind. Leaving the row
    // alone would split the catalogue between two libraries.
    EXPECT_EQ(cache_path("Pine_2K"), (new_lib / "materials/Pine_2K").string());
    EXPECT_EQ(stored()["library_path"], new_lib.string());
    qor::test::expect_library_consistent(*db, new_lib);
}

TEST_F(LibraryTest, AnsweringNoMovesNothingButKeepsTheNewFolder)
{
    const fs::path old_lib = home / "old";
    fill_library(old_lib);
    config().set_library_dir(old_lib.string());
    open();
    set_field(home / "new");
    ModalDriver driver;
    answer_move(driver, "No");
    w().save_btn->click();
    ASSERT_TRUE(driver.done());
    // Answering "No" separates the setting from the data: the new folder is stored, while the
    // files and the rows that point to them remain with the old one.
    EXPECT_EQ(stored()["library_path"], (home / "new").string());
    EXPECT_TRUE(fs::exists(old_lib / "materials/Oak_2K"));
    EXPECT_EQ(cache_path("Oak_2K"), (old_lib / "materials/Oak_2K").string());
}

// Another volume for the old library: the RAM disk, when the machine has one apart from the
// temporary folder's.
std::optional<fs::path> other_volume(const fs::path& than)
{
    struct stat a {}, b {};
    // Equal device numbers mean one volume, where a rename would do and the copying would not be
    // tested. A failed stat on either path likewise gives no second volume.
    if (::stat("/dev/shm", &a) != 0 || ::stat(than.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        return std::nullopt;
    return fs::path("/dev/shm");
}

TEST_F(LibraryTest, AcrossVolumesAnEntryThatCannotBeCopiedUndoesTheMoveAndLinksArriveAsLinks)
{
    const auto volume = other_volume(home.path());
    if (!volume)
        GTEST_SKIP() << "no second volume here";
    // The folder on the other volume borrows the unique name of a temporary one, so runs at the
    // same time do not collide.
    TempDir old_holder;  // for its name only
    const fs::path old_lib = *volume / ("qor-settings-test-" + old_holder.path().filename().string());
    // The library lies outside the test's home and is not removed with it. The destructor also
    // runs when an ASSERT leaves the test early, and the error code keeps remove_all from throwing
    // there.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { std::error_code ec; fs::remove_all(path, ec); }
    } cleanup{old_lib};

    fill_library(old_lib);
    // Thumbnails carry a link, which must arrive as a link; materials hold a pipe, which
    // cannot be carried to another volume.
    fs::create_symlink("Oak.jpg", old_lib / "thumbnails/Oak-alias.jpg");
    // Must succeed, because without the pipe the copy would go through and the first half of the
    // test would check nothing.
    ASSERT_EQ(::mkfifo((old_lib / "materials/Oak_2K/pipe").c_str(), 0600), 0);
    // Taken after the link and the pipe are added, so the comparison after the undone move covers
    // them as well.
    const auto before = qor::test::snapshot(old_lib);

    config().set_library_dir(old_lib.string());
    open();
    const fs::path new_lib = home / "new";
    set_field(new_lib);
    QString text;
    ModalDriver driver;
    answer_move(driver, "Yes");
    driver.pass_over(is_notice).then([&](QWidget* box) {
        EXPECT_EQ(box->windowTitle(), "Library Not Moved");
        text = SettingsTest::box_text(box);
        ModalDriver::click(box, "OK");
    });
    save_with(driver);

    EXPECT_TRUE(text.startsWith(QString::fromStdString(
        "The library could not be moved, so everything was put back where it was.\n\nThe library stays in:\n"
        + old_lib.string() + "\n\nNo settings were saved.\n\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains("cannot copy an entry that is no file, folder or link")) << text.toStdString();
    EXPECT_EQ(qor::test::snapshot(old_lib), before);
    // is_empty throws for a missing path, so this also states that the new folder itself remains,
    // without any partial copies in it.
    EXPECT_TRUE(fs::is_empty(new_lib));
    EXPECT_EQ(stored()["library_path"], old_lib.string());
    EXPECT_TRUE(dialog->isVisible());
    qor::test::expect_library_consistent(*db, old_lib);

    // Without the pipe it goes across, links as links, and the old data folders go.
    fs::remove(old_lib / "materials/Oak_2K/pipe");
    // The refused save left the dialog open with the new folder in the field, so pressing Save
    // again asks the question again without setting the field.
    ModalDriver again;
    answer_move(again, "Yes");
    save_with(again);
    EXPECT_EQ(read_file(new_lib / "materials/Oak_2K/textures/color.jpg"), "color of Oak_2K");
    EXPECT_EQ(read_file(new_lib / "thumbnails/Oak.jpg"), "thumb");
    // is_symlink looks at the entry itself and does not follow it, so a copy of the thumbnail
    // under the link's name would fail here. The relative target is kept and now leads to the
    // thumbnail in the new folder.
    EXPECT_TRUE(fs::is_symlink(new_lib / "thumbnails/Oak-alias.jpg"));
    EXPECT_EQ(fs::read_symlink(new_lib / "thumbnails/Oak-alias.jpg"), "Oak.jpg");
    EXPECT_EQ(read_file(new_lib / "downloads/Oak_2K-JPG.zip"), "zip");
    for (const char* name : {"materials", "thumbnails", "downloads"})
        EXPECT_FALSE(fs::exists(old_lib / name)) << name;
    EXPECT_EQ(read_file(old_lib / "notes.txt"), "mine");
    EXPECT_EQ(stored()["library_path"], new_lib.string());
    EXPECT_EQ(cache_path("Oak_2K"), (new_lib / "materials/Oak_2K").string());
    qor::test::expect_library_consistent(*db, new_lib);
}

TEST_F(LibraryTest, AMoveThatCannotCompleteIsUndoneAndSaysWhy)
{
    const fs::path old_lib = home / "old";
    const fs::path new_lib = home / "new";
    fill_sized(old_lib);
    const auto before = qor::test::snapshot(old_lib);
    // 286644 bytes here; the cases below place their copy failures in relation to it.
    const std::uintmax_t materials_bytes = bytes_under(old_lib / "materials");
    Faults faults;
    inject(faults);
    config().set_library_dir(old_lib.string());
    open();

    // The trigger aborts any update of cache_path, which makes the rebase fail at the database
    // while reading rows still works. It lives in the catalogue itself, so it has to be dropped
    // before the next case.
    const auto refuse_rebase = [this](bool on) {
        db->connect([on](qor::core::Connection& c) {
            c.execute(on ? "CREATE TRIGGER refuse_rebase BEFORE UPDATE OF cache_path ON materials "
                           "BEGIN SELECT RAISE(ABORT, 'the catalogue is read-only'); END"
                         : "DROP TRIGGER refuse_rebase");
        });
    };
    // A move of an earlier run that a start could not end, as it waits in its journal: this
    // program's, or another version's.
    const auto waiting = [&](int version) {
        // The journal lists no steps and names folders other than those of this test, so what
        // follows depends on its version and state. Version 2 is reported as waiting for the next
        // start, version 3 as one this program cannot end.
        const Json journal = {{"version", version},
                              {"state", "storing"},
                              {"old", (home / "earlier-old").string()},
                              {"new", (home / "earlier-new").string()},
                              {"mark", ".qor-move-0123456789ab"},
                              {"steps", Json::array()},
                              {"roots", Json::array()}};
        write_file(qor::core::move_journal_path(), qor::core::json_text::dumps(journal));
    };
    // The faults are set by numbers: 4096 free bytes against 343988 needed; a failure at the first
    // reported byte; one at 143322, half of the materials; and one at 286645, a total that cannot
    // be reached by the materials alone. Turning copy_all off sends entries through the rename
    // path, so undoing is checked for renamed entries as well as for copies.
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* title;
        // A std::string because some of the expected texts contain paths that are known only at
        // run time.
        std::string says;
    } cases[] = {
        {"short of space", [&] { faults.free = 4096; }, "Not Enough Space", "and only 0 MB is free"},
        {"a copy step fails at once", [&] { faults.fail_after = 1; }, "Library Not Moved", "No space left on device"},
        {"a copy step fails halfway through the materials", [&] { faults.fail_after = materials_bytes / 2; },
         "Library Not Moved", "No space left on device"},
        {"a copy step fails in the thumbnails", [&] { faults.fail_after = materials_bytes + 1; }, "Library Not Moved",
         "No space left on device"},
        {"a renamed entry cannot take its place", [&] { faults.copy_all = false; faults.fail_at = "placed"; },
         "Library Not Moved", "cannot put in place"},
        {"a copy cannot take its place", [&] { faults.fail_at = "placed"; }, "Library Not Moved", "cannot put in place"},
        {"the catalogue refuses the new paths", [&] { refuse_rebase(true); }, "Library Not Moved",
         "The catalogue could not be updated: the catalogue is read-only"},
        {"an earlier move waits for the next start", [&] { waiting(2); }, "Library Not Moved",
         "The library was not moved.\n\nAn earlier library move, from:\n" + (home / "earlier-old").string() + "\nto:\n"
             + (home / "earlier-new").string()
             + "\nis not finished yet. The program tries again to finish it at its next start; the library can be "
               "moved once that is done.\n\nThe library stays in"},
        {"a move written down by another version waits", [&] { waiting(3); }, "Library Not Moved",
         "The library was not moved.\n\nA library move written down by another version of the program is waiting:\n"
             + qor::core::move_journal_path().string() + "\nThis version cannot end it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's faults before this one sets its own; in the other order the
        // reset would wipe them out.
        faults.reset();
        c.arrange();
        set_field(new_lib);
        QString text;
        qor::test::LogCapture log;
        ModalDriver driver;
        answer_move(driver, "Yes");
        driver.pass_over(is_notice).then([&](QWidget* box) {
            EXPECT_EQ(box->windowTitle(), c.title);
            text = SettingsTest::box_text(box);
            ModalDriver::click(box, "OK");
        });
        save_with(driver);
        // Dropped as soon as the save is over, as the cases that follow and the final move have to
        // update the catalogue.
        if (std::string(c.name) == "the catalogue refuses the new paths")
            refuse_rebase(false);
        // Matches the two cases with a waiting journal. The move was refused before it touched
        // anything, so the text must not speak of putting things back. The refused move leaves the
        // journal alone; the test removes it, or the next case would be refused too.
        if (std::string(c.name).find("waits") != std::string::npos) {
            EXPECT_FALSE(text.contains("put back")) << text.toStdString();
            fs::remove(qor::core::move_journal_path());
        }
        if (std::string(c.name) == "short of space") {
            // The box shows rounded megabytes, 0 MB for 4096 bytes, while the log keeps the exact
            // count.
            EXPECT_TRUE(log.contains("bytes, 4096 are free")) << "the log gives the space asked and free";
            EXPECT_FALSE(log.contains("it needs 0 bytes"));
        }

        EXPECT_TRUE(text.contains(QString::fromStdString(c.says))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromStdString("The library stays in:\n" + old_lib.string()
                                                         + "\n\nNo settings were saved.")))
            << text.toStdString();
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(stored()["library_path"], old_lib.string());
        EXPECT_EQ(config().get_library_dir(), old_lib);
        // Holds for failures at any stage: the old library is compared entry by entry with its
        // state before the first case, so damage from one case would also show in the later ones.
        EXPECT_EQ(qor::test::snapshot(old_lib), before);
        // Some refusals come before the new folder is made and others after, so both a missing and
        // an empty folder are accepted.
        EXPECT_TRUE(!fs::exists(new_lib) || fs::is_empty(new_lib));
        EXPECT_FALSE(fs::exists(qor::core::move_journal_path()));
        EXPECT_EQ(cache_path("SA_2K"), (old_lib / "materials/SA_2K").string());
        qor::test::expect_library_consistent(*db, old_lib);
    }

    // Nothing in the way any more: the same folder is offered again, and the move completes.
    faults.reset();
    set_field(new_lib);
    ModalDriver driver;
    answer_move(driver, "Yes");
    save_with(driver);
    // The old library held nothing but data folders, so the new one has to match its snapshot
    // completely.
    EXPECT_EQ(qor::test::snapshot(new_lib), before);
    EXPECT_EQ(stored()["library_path"], new_lib.string());
    EXPECT_EQ(cache_path("SA_2K"), (new_lib / "materials/SA_2K").string());
    qor::test::expect_library_consistent(*db, new_lib);
}

TEST_F(LibraryTest, CancelShowsProgressStopsAtTheNextFileAndPutsEverythingBack)
{
    const fs::path old_lib = home / "old";
    const fs::path new_lib = home / "new";
    fill_sized(old_lib);
    const auto before = qor::test::snapshot(old_lib);
    // Half of 343988 is 171994 bytes, far enough in for some data to have arrived and some to be
    // outstanding when the copy halts.
    const std::uintmax_t half = bytes_under(old_lib) / 2;
    Faults faults;
    inject(faults);
    // The copy halts once halfway, until the test has pressed cancel.
    std::atomic<bool> halted{false};
    // Set by the test while the copy polls it from another thread, hence atomic.
    std::atomic<bool> released{false};
    faults.on_copied = [&](std::uintmax_t copied) {
        // Reports below half return without touching the flag. The first one at or past half sets
        // it and goes on to wait; exchange hands the later ones true, so they pass straight
        // through and the undoing is not held up.
        if (copied < half || halted.exchange(true))
            return;
        // The deadline lets the copy go on after ten seconds if a failed check keeps the test from
        // releasing it, so the run does not hang.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!released && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    config().set_library_dir(old_lib.string());
    open();

    // The three ways to dismiss the notice have to behave alike. Each round begins from the state
    // the previous cancel restored, so an incomplete undo would disturb the next one.
    for (const std::string how : {"Cancel", "Escape", "close"}) {
        SCOPED_TRACE(how);
        halted = false;
        released = false;
        set_field(new_lib);
        QString text;
        ModalDriver driver(std::chrono::seconds(10));
        answer_move(driver, "Yes");
        // This step takes the notice itself, where other tests pass it over, because the cancel
        // has to happen while the copy is halted.
        driver.then([&](QWidget* modal) {
            auto* notice = qobject_cast<settings::MoveProgressDialog*>(modal);
            ASSERT_NE(notice, nullptr);
            // Cancelling before the halt could hit a moment when nothing has been copied yet, and
            // there would be nothing to put back.
            ASSERT_TRUE(QTest::qWaitFor([&] { return halted.load(); }, 5000));
            // What the copy reported before it halted reaches the notice.
            const QRegularExpression moving("^Moving library data\u2026 \\d+ MB of \\d+ MB \\(\\d+ of \\d+ files\\)$");
            // The first report may still say 0 bytes: wait for one that shows copied data.
            EXPECT_TRUE(QTest::qWaitFor([&] {
                return moving.match(notice->label()->text()).hasMatch() && notice->bar()->value() > 0;
            }, 5000)) << notice->label()->text().toStdString();
            EXPECT_LT(notice->bar()->value(), notice->bar()->maximum());
            if (how == "Cancel")
                notice->cancel_button()->click();
            else if (how == "Escape")
                ModalDriver::press_escape(notice);
            else
                notice->close();
            EXPECT_TRUE(notice->isVisible());  // it stays until everything is back
            // The copy is still halted here, so the disabled button and the text are the notice's
            // immediate answer to the cancel and not the result of a finished undo.
            EXPECT_FALSE(notice->cancel_button()->isEnabled());
            EXPECT_EQ(notice->label()->text(), "Cancelling: putting everything back where it was\u2026");
            // Only now can the copy return from the hook and notice that it was cancelled.
            released = true;
        });
        driver.then([&](QWidget* box) {
            EXPECT_EQ(box->windowTitle(), "Move Cancelled");
            text = SettingsTest::box_text(box);
            ModalDriver::click(box, "OK");
        });
        save_with(driver);

        EXPECT_EQ(text, QString::fromStdString("The library move was cancelled, and everything was put back where it "
                                               "was.\n\nThe library stays in:\n"
                                               + old_lib.string() + "\n\nNo settings were saved."));
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(stored()["library_path"], old_lib.string());
        EXPECT_EQ(qor::test::snapshot(old_lib), before);
        EXPECT_TRUE(fs::is_empty(new_lib));
        qor::test::expect_library_consistent(*db, old_lib);
    }
}

// A move killed by the system part-way (run in a process of its own), then a start of the
// program: what was not yet stored is undone, what was stored is finished, and either way the
// start finds its library whole and the move's partial copies gone, for a library moved beside
// itself, into a folder inside it or into its parent. Marked folders that no journal names
// stay, as they may hold the only copy of something.
TEST_F(LibraryTest, AMoveKilledPartWayIsEndedByTheNextStart)
{
    // The byte count for "copy:" is added below. A move stopped before its result was stored goes
    // back to the old library; one stopped at "stored" is carried through to the new one.
    const struct {
        const char* stop_at;
        bool stays_old;
    } cases[] = {{"copy:", true}, {"placed", true}, {"stored", false}};
    enum class Layout { Apart, IntoItsOwnFolder, IntoItsParent };
    const fs::path outside = home / "outside";
    // A link planted in the new stray folder leads here, so the file would be lost if removing
    // that folder followed the link.
    write_file(outside / "keep.txt", "not ours");
    int index = 0;
    for (const Layout layout : {Layout::Apart, Layout::IntoItsOwnFolder, Layout::IntoItsParent})
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.stop_at << ", layout " << int(layout));
            // All rounds share one catalogue, so the prefix keeps their material ids apart: round
            // 0 uses K0A_2K, round 3 uses K3A_2K.
            const std::string prefix = "K" + std::to_string(index);
            fs::path old_lib = home / ("old" + std::to_string(index));
            fs::path new_lib = home / ("new" + std::to_string(index));
            // One library is put inside the other here, which means that neither folder can be
            // moved or removed as a whole without affecting its neighbour.
            if (layout == Layout::IntoItsOwnFolder)
                new_lib = old_lib / "Qorvane";
            else if (layout == Layout::IntoItsParent)
                old_lib = new_lib / "Qorvane";
            ++index;
            // What a library holds of its own, without the other one lying inside it.
            const auto own = [&](const fs::path& lib) {
                auto files = qor::test::snapshot(lib);
                const fs::path other = lib == old_lib ? new_lib : old_lib;
                // With new3 set to old3/Qorvane the path relative to old3 is "Qorvane", and that
                // entry and what lies below it are left out. For libraries side by side it is
                // "../new0", and seen from the inner library "..", neither of which matches an
                // entry, so nothing is dropped.
                const std::string inner = other.lexically_relative(lib).string();
                std::erase_if(files, [&](const auto& entry) {
                    // The slash keeps a neighbour whose name merely begins with the same letters
                    // from being dropped too.
                    return entry.first == inner || entry.first.starts_with(inner + "/");
                });
                return files;
            };
            fill_sized(old_lib, prefix);
            const auto before = own(old_lib);
            config().set_library_dir(old_lib.string());
            std::string stop_at = c.stop_at;
            // Half of the library's 343988 bytes gives "copy:171994", a point at which the copies
            // are incomplete.
            if (stop_at == "copy:")
                stop_at += std::to_string(bytes_under(old_lib) / 2);

            // The child creates this file when it has halted. Waiting for it ties the kill to a
            // known step of the move instead of to a delay.
            const fs::path marker = home / ("halted-" + prefix);
            QProcess child;
            child.start(QStringLiteral(QOR_BINARY_DIR "/tests/tools/qor_move_child"),
                        {QString::fromStdString((home / "library.db").string()),
                         QString::fromStdString(old_lib.string()), QString::fromStdString(new_lib.string()),
                         QString::fromStdString(stop_at), QString::fromStdString(marker.string())});
            ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(marker); }, 20000))
                << child.readAllStandardError().toStdString();
            // Ends the process at once, without destructors or handlers, so the child gets no
            // chance to tidy up or to undo its move.
            child.kill();
            ASSERT_TRUE(child.waitForFinished(5000));
            // Halted where asked: a hidden copy in the new folder, or entries already in place.
            if (std::string(c.stop_at) == "copy:") {
                bool hidden_copy = false;
                for (const auto& entry : fs::directory_iterator(new_lib))
                    hidden_copy = hidden_copy || entry.path().filename().string().starts_with(".qor-move-");
                EXPECT_TRUE(hidden_copy);
            }
            // Without the journal the next start could not tell which folders were involved or how
            // far the move had got.
            EXPECT_TRUE(fs::exists(qor::core::move_journal_path()));

            // The start after: settings read afresh, the start-up steps of the program.
            const fs::path library = c.stays_old ? old_lib : new_lib;
            // These folders carry the prefix of a move's own folders, but the journal does not
            // name them. One lies at the top of the library and one inside materials, so both
            // places are checked.
            write_file(library / ".qor-move-stray/inside.bin", "partial");
            fs::create_symlink(outside, library / ".qor-move-stray/outside-link");
            write_file(library / "materials/.qor-move-x/file", "partial");
            // The child changed the stored settings from outside, so the copy held in this process
            // has to be dropped before the start reads them.
            qor::core::reset_user_config_for_tests();
            {
                qor::test::LogCapture log;
                EXPECT_EQ(start_program(), 0u);  // no download found missing
                for (const fs::path& stray : {library / ".qor-move-stray", library / "materials/.qor-move-x"}) {
                    EXPECT_TRUE(log.contains("Kept " + stray.string() + ": ")) << stray;
                    EXPECT_TRUE(fs::is_directory(stray)) << stray;
                    // Removed by the test before the library is compared with its earlier
                    // snapshot, which did not contain them. remove_all deletes a link without
                    // following it.
                    fs::remove_all(stray);
                }
            }

            EXPECT_EQ(config().get_library_dir(), library);
            EXPECT_EQ(own(library), before);
            const fs::path other = c.stays_old ? new_lib : old_lib;
            // Whichever way the move was ended, the data folders must exist in one library only.
            for (const char* name : {"materials", "thumbnails", "downloads"})
                EXPECT_FALSE(fs::exists(other / name)) << other / name;
            EXPECT_FALSE(fs::exists(qor::core::move_journal_path()));
            EXPECT_EQ(read_file(outside / "keep.txt"), "not ours");
            EXPECT_EQ(cache_path(prefix + "A_2K"), (library / "materials" / (prefix + "A_2K")).string());
            qor::test::expect_library_consistent(*db, library);
            if (fs::exists(other))
                for (const auto& entry : fs::directory_iterator(other))
                    if (entry.path() != library)
                        ADD_FAILURE() << "left in the other folder: " << entry.path();
        }

    // After the undone moves the user can move the library again: the same folder is offered
    // and asked about again, beside it or inside it, and from there back into the parent.
    const struct {
        fs::path from;
        fs::path to;
        const char* id;
    } again[] = {{home / "old0", home / "new0", "K0A_2K"},
                 {home / "old3", home / "old3/Qorvane", "K3A_2K"},
                 {home / "old3/Qorvane", home / "old3", "K3A_2K"}};
    for (const auto& move : again) {
        SCOPED_TRACE(move.to.string());
        // The rounds above ended with a different library in the settings, so the one to be moved
        // is set again before the dialog opens.
        config().set_library_dir(move.from.string());
        open();
        set_field(move.to);
        ModalDriver driver;
        answer_move(driver, "Yes");
        save_with(driver);
        EXPECT_EQ(stored()["library_path"], move.to.string());
        EXPECT_EQ(cache_path(move.id), (move.to / "materials" / move.id).string());
        for (const char* name : {"materials", "thumbnails", "downloads"})
            EXPECT_FALSE(fs::exists(move.from / name)) << move.from / name;
        qor::test::expect_library_consistent(*db, move.to);
    }
}

// A move whose clean-up could not be written down completes, and the user goes on in the new
// folder; then another library folder is chosen in the Settings without moving, and the program
// starts again. The start finishes the move whatever folder is chosen: the choice stays, the new
// folder keeps everything (a download made after the move too), the old copies go, and no
// download is missing.
TEST_F(LibraryTest, AMoveLeftToTheNextStartIsFinishedWhateverFolderIsChosenSince)
{
    enum class Chosen { Old, Third, Default };
    Faults faults;
    inject(faults);
    // Replaces the writing of the journal. Earlier states are written as usual, but the step to
    // "cleaning" fails as on a full disk, so the file keeps its previous state and the old copies
    // are left for the next start.
    services.move_hooks.write_journal = [](const fs::path& journal, const std::string& text) {
        if (qor::core::json_text::loads(text).value("state", "") == "cleaning")
            throw fs::filesystem_error("cannot replace", journal, std::make_error_code(std::errc::no_space_on_device));
        write_file(journal, text);
    };
    int index = 0;
    for (const Chosen chosen : {Chosen::Old, Chosen::Third, Chosen::Default}) {
        SCOPED_TRACE(testing::Message() << "chosen " << int(chosen));
        const std::string prefix = "F" + std::to_string(index);
        const fs::path old_lib = home / ("old" + std::to_string(index));
        const fs::path new_lib = home / ("new" + std::to_string(index));
        const fs::path third = home / ("third" + std::to_string(index));
        ++index;
        // The injected faults leave copy_all on, so the entries are copied and the old ones still
        // exist when the clean-up fails.
        fill_sized(old_lib, prefix);
        config().set_library_dir(old_lib.string());
        open();
        set_field(new_lib);
        {
            QString text;
            ModalDriver driver;
            answer_move(driver, "Yes");
            driver.pass_over(is_notice).then([&](QWidget* box) {
                EXPECT_EQ(box->windowTitle(), "Library Moved");
                text = SettingsTest::box_text(box);
                ModalDriver::click(box, "OK");
            });
            save_with(driver);
            // The move counts as done although its clean-up is outstanding, and the box tells the
            // user when that will happen.
            EXPECT_TRUE(text.contains("at its next start")) << text.toStdString();
        }
        ASSERT_EQ(stored()["library_path"], new_lib.string());
        // This material exists only in the new folder and appeared after the move, so neither the
        // journal nor the old library knows it. The start must not take it for a leftover.
        const std::string later = prefix + "D_2K";
        write_file(new_lib / "materials" / later / (later + ".mtlx"), "<materialx/>");
        write_file(new_lib / "thumbnails" / (prefix + "D.jpg"), "thumb");
        downloaded(later, new_lib);

        open();
        if (chosen == Chosen::Default)
            w().lib_reset_btn->click();
        else
            set_field(chosen == Chosen::Old ? old_lib : third);
        {
            ModalDriver driver;
            // "No" leaves the data and the rows with new_lib while the setting points elsewhere,
            // so the folder in force and the folder of the unfinished move differ from here on.
            answer_move(driver, "No");
            save_with(driver);
        }
        const fs::path in_force = config().get_library_dir();
        ASSERT_NE(in_force, new_lib);
        // All the new folder holds but the move's emptied copy folder, which the start removes.
        auto in_new = qor::test::snapshot(new_lib);
        // Done before the start runs: what remains in the list is exactly what has to be there
        // afterwards, the later download included.
        std::erase_if(in_new, [](const auto& entry) { return entry.first.starts_with(qor::core::MOVE_MARK); });

        qor::core::reset_user_config_for_tests();
        {
            qor::test::LogCapture log;
            // The rows are looked up by their own paths in new_lib, so choosing another folder
            // does not make the downloads count as missing.
            EXPECT_EQ(start_program(), 0u);  // no download found missing
            EXPECT_TRUE(log.contains("Finished the interrupted library move from " + old_lib.string() + " to "
                                     + new_lib.string() + "; the library folder in force is " + in_force.string()));
        }
        EXPECT_EQ(config().get_library_dir(), in_force);
        EXPECT_EQ(qor::test::snapshot(new_lib), in_new);
        // This holds for the round that chose the old folder again, too: its copies are leftovers
        // of the move, and the choice does not turn them back into the library.
        for (const char* name : {"materials", "thumbnails", "downloads"})
            EXPECT_FALSE(fs::exists(old_lib / name)) << old_lib / name;
        EXPECT_FALSE(fs::exists(qor::core::move_journal_path()));
        EXPECT_EQ(cache_path(prefix + "A_2K"), (new_lib / "materials" / (prefix + "A_2K")).string());
        EXPECT_EQ(cache_path(later), (new_lib / "materials" / later).string());
        qor::test::expect_library_consistent(*db, new_lib);
    }
}

TEST_F(LibraryTest, BrowseAndOpenUseTheField)
{
    QString asked_start;
    QString answer;
    // Stands in for the folder chooser. It returns whatever answer holds at the time, which is
    // nothing for the first click and so acts as a cancelled chooser.
    services.choose_folder = [&](QWidget*, const QString& caption, const QString& start) {
        EXPECT_EQ(caption, "Choose Library Location");
        asked_start = start;
        return answer;
    };
    std::vector<QString> opened;
    bool opens = true;
    services.open_folder = [&](const QString& path) {
        opened.push_back(path);
        return opens;
    };
    open();

    // Cancelled: the field keeps its text; a missing folder is no start.
    set_field(home / "missing");
    w().lib_browse_btn->click();
    // The folder in the field does not exist, so the chooser is given no start folder.
    EXPECT_EQ(asked_start, "");
    EXPECT_EQ(w().lib_path_edit->text().toStdString(), (home / "missing").string());
    answer = QString::fromStdString((home / "picked").string());
    set_field(home.path());
    w().lib_browse_btn->click();
    EXPECT_EQ(asked_start.toStdString(), home.path().string());
    EXPECT_EQ(w().lib_path_edit->text(), answer);

    // Open follows the field as it stands, saved or not: first the picked folder, then, once Reset
    // has emptied the field, the default one.
    w().lib_open_btn->click();
    w().lib_reset_btn->click();
    w().lib_open_btn->click();
    // Stops the test on a wrong count, as the two lines below index into the list.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], answer);
    EXPECT_EQ(opened[1].toStdString(), config().get_library_dir().string());

    // From here the hook reports failure, as for a folder that cannot be opened, and the dialog
    // has to explain that in a box.
    opens = false;
    ModalDriver driver;
    driver.then([](QWidget* box) {
        EXPECT_EQ(box->windowTitle(), "Folder Not Found");
        EXPECT_EQ(SettingsTest::box_text(box), "The library folder doesn't exist yet. It will be created the first "
                                               "time you download a material.");
        ModalDriver::click(box, "OK");
    });
    w().lib_open_btn->click();
    EXPECT_TRUE(driver.done());
    // Nothing of this group is stored before Save.
    EXPECT_TRUE(stored()["library_path"].is_null());
}

}  // namespace

TEST_F(LibraryTest, UsageLineReadsCalculatingUntilTheWalkEnds)
{
    write_file(home / "lib-full/materials/a/big.bin", "");
    // Sets the length to 3 × 1048576 = 3145728 bytes without writing that much data; the label
    // counts a megabyte as 1048576 bytes, so it reads 3 MB.
    fs::resize_file(home / "lib-full/materials/a/big.bin", 3 * 1048576);
    const struct {
        const char* library;
        const char* line;
    } cases[] = {
        {"lib-full", "Current usage: 3 MB"},
        {"lib-missing", "Directory does not exist yet (will be created)"},
    };
    for (const auto& c : cases) {
        config().set_library_dir((home / c.library).string());
        // Built directly instead of through open(), because the label has to be read before the
        // walk's answer is delivered.
        dialog = new settings::SettingsDialog(nullptr, db.get(), nullptr, services);
        EXPECT_EQ(w().lib_size_label->text(), "Calculating…") << c.library;
        dialog->show();
        // Lets the walk end and its answer reach the label, which must have changed by the next
        // line.
        settle();
        EXPECT_EQ(w().lib_size_label->text(), c.line) << c.library;
        dialog->reject();
        // The dialog deletes itself after closing, and the pointer turns null by then. Waiting for
        // it keeps two dialogs from overlapping when the next case assigns a new one.
        ASSERT_TRUE(QTest::qWaitFor([this] { return dialog.isNull(); }, 10000)) << c.library;
    }
}

TEST_F(LibraryTest, AWalkThatThrowsSaysTheUsageIsUnknown)
{
    // The exception is thrown while the walk runs; it has to end up as a line in the label and not
    // escape into the program.
    services.walk_usage = [](const fs::path&, const std::atomic<bool>&) -> QString {
        throw std::runtime_error("the disk went away");
    };
    open();
    EXPECT_EQ(w().lib_size_label->text(), "Current usage: unknown");
}

TEST_F(LibraryTest, ClosingBeforeTheUsageWalkEndsStopsItAndDropsItsAnswer)
{
    // A walk as long as the library is large: it ends only when asked to stop.
    auto asked_to_stop = std::make_shared<std::atomic<bool>>(false);
    auto walking = std::make_shared<std::atomic<bool>>(false);
    // The flags are shared pointers captured by value, so they stay valid even if the walk
    // outlives the dialog that started it.
    services.walk_usage = [asked_to_stop, walking](const fs::path&, const std::atomic<bool>& cancelled) {
        walking->store(true);
        // At most 1000 × 10 ms, about ten seconds. A walk that is not told to stop still ends and
        // stores false below, which fails the test instead of hanging it.
        for (int i = 0; i < 1000 && !cancelled; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        asked_to_stop->store(cancelled.load());
        return QStringLiteral("Current usage: 9.9 GB");
    };
    // Closing the window and rejecting the dialog are separate ways out, and both have to stop the
    // walk.
    for (const bool through_frame : {true, false}) {
        walking->store(false);
        asked_to_stop->store(false);
        dialog = new settings::SettingsDialog(nullptr, db.get(), nullptr, services);
        dialog->show();
        // Without this wait the dialog could close before the walk had begun, and stopping it
        // would not be tested.
        ASSERT_TRUE(QTest::qWaitFor([&] { return walking->load(); }, 10000));
        EXPECT_EQ(w().lib_size_label->text(), "Calculating…");
        EXPECT_TRUE(dialog->busy());
        if (through_frame)
            dialog->close();
        else
            dialog->reject();
        ASSERT_TRUE(QTest::qWaitFor([this] { return dialog.isNull(); }, 10000)) << through_frame;
        // The dialog may be gone while its thread is still ending. Only when no thread is running
        // has the walk stored its flag, so the check below must come after this.
        ASSERT_TRUE(QTest::qWaitFor([] { return qor::ui::ThreadKeeper::instance().running_count() == 0; }, 10000));
        // Delivers anything the walk may still have queued, so an answer sent to the deleted
        // dialog would show up here.
        QApplication::processEvents();
        EXPECT_TRUE(asked_to_stop->load()) << through_frame;
    }
}
