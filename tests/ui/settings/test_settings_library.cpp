#include <filesystem>
#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "qor/ui/settings/library_move.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_print.h"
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
    void fill_library(const fs::path& lib, const std::string& id = "Oak_2K")
    {
        write_file(lib / "materials" / id / "textures/color.jpg", "color of " + id);
        write_file(lib / "materials" / id / (id + ".mtlx"), "<materialx/>");
        write_file(lib / "thumbnails/Oak.jpg", "thumb");
        write_file(lib / "downloads/Oak_2K-JPG.zip", "zip");
        write_file(lib / "notes.txt", "mine");
        downloaded(id, lib);
    }

    void downloaded(const std::string& id, const fs::path& lib)
    {
        const std::string folder = (lib / "materials" / id).string();
        db->upsert_material({{"id", id},
                             {"name", id},
                             {"is_downloaded", 1},
                             {"cache_path", folder},
                             {"mtlx_path", folder + "/" + id + ".mtlx"}});
    }

    std::string cache_path(const std::string& id) { return db->get_material(id)->value("cache_path", ""); }

    // Queues the answer to the move question and keeps its text.
    void answer_move(ModalDriver& driver, const char* button, QString* text = nullptr)
    {
        driver.then([button, text](QWidget* box) {
            EXPECT_EQ(box->windowTitle(), "Move Existing Data?");
            if (text != nullptr)
                *text = SettingsTest::box_text(box);
            EXPECT_TRUE(ModalDriver::click(box, button));
        });
    }

    void set_field(const fs::path& folder)
    {
        w().lib_path_edit->setText(QString::fromStdString(folder.string()));
    }
};

TEST(LibraryUsage, Figures)
{
    const struct {
        std::uintmax_t bytes;
        const char* text;
    } cases[] = {
        {0, "Current usage: 0 MB"},
        {1048575, "Current usage: 1 MB"},
        {1073741823, "Current usage: 1024 MB"},
        {1073741824, "Current usage: 1.0 GB"},
        {1610612736, "Current usage: 1.5 GB"},
        {1099511627776ull, "Current usage: 1024.0 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(settings::usage_text(c.bytes), c.text) << c.bytes;

    TempDir dir;
    EXPECT_EQ(settings::usage_line(dir / "missing"), "Directory does not exist yet (will be created)");
    EXPECT_EQ(settings::usage_line(dir.path()), "Current usage: 0 MB");
    // Files at every depth count (a sparse file gives its full size); folders and links do not.
    write_file(dir / "materials/a/big.bin", "");
    fs::resize_file(dir / "materials/a/big.bin", 1073741824 - 10);
    write_file(dir / "thumbnails/t.jpg", "0123456789");
    fs::create_symlink(dir / "thumbnails", dir / "link");
    EXPECT_EQ(settings::usage_line(dir.path()), "Current usage: 1.0 GB");
}

TEST(LibraryProbe, CreatesItsOwnFileNeverThroughALink)
{
    TempDir dir;
    const fs::path folder = dir / "lib";
    const fs::path probe = folder / settings::WRITE_PROBE;
    write_file(dir / "precious", "keep me");

    // Nothing there yet, a stale probe, a link to a file, and a link to nothing (which a plain
    // create would follow and make).
    settings::probe_writable(folder / "fresh");
    EXPECT_FALSE(fs::exists(folder / "fresh" / settings::WRITE_PROBE));

    write_file(probe, "left from a crash");
    settings::probe_writable(folder);
    EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));

    fs::create_symlink(dir / "precious", probe);
    settings::probe_writable(folder);
    EXPECT_EQ(read_file(dir / "precious"), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));

    fs::create_symlink(dir / "made-through-link", probe);
    settings::probe_writable(folder);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "made-through-link")));

    // A folder in the way is not removed: the probe fails.
    fs::create_directories(probe / "inside");
    EXPECT_THROW(settings::probe_writable(folder), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(probe / "inside"));
}

TEST_F(LibraryTest, ANewLibraryInsideAnOldDataFolderIsRefused)
{
    const fs::path lib = home / "lib";
    fill_library(lib);
    config().set_library_dir(lib.string());
    open();
    for (const fs::path& inside : {lib / "materials", lib / "thumbnails/sub", lib / "materials/../downloads/x"}) {
        set_field(inside);
        QString text;
        ModalDriver driver;
        driver.then([&](QWidget* box) {
            EXPECT_EQ(box->windowTitle(), "Invalid Path");
            text = SettingsTest::box_text(box);
            ModalDriver::click(box, "OK");
        });
        w().save_btn->click();
        EXPECT_TRUE(driver.done()) << inside;
        EXPECT_TRUE(text.startsWith("Cannot write to the selected directory:\n")) << text.toStdString();
        EXPECT_EQ(stored()["library_path"], lib.string());
        EXPECT_TRUE(dialog->isVisible());
    }
    EXPECT_FALSE(fs::exists(lib / "thumbnails/sub"));
    EXPECT_FALSE(fs::exists(lib / "downloads/x"));
    // Beside the data folders is fine.
    set_field(lib / "library-2");
    ModalDriver driver;
    answer_move(driver, "No");
    w().save_btn->click();
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(stored()["library_path"], (lib / "library-2").string());
}

TEST_F(LibraryTest, ResetThenSaveMovesTheDataFoldersAndRebasesTheCatalogue)
{
    const fs::path custom = home / "custom";
    fill_library(custom);
    config().set_library_dir(custom.string());
    open();
    EXPECT_EQ(w().lib_size_label->text(), "Current usage: 0 MB");

    w().lib_reset_btn->click();
    EXPECT_TRUE(w().lib_path_edit->text().isEmpty());
    EXPECT_EQ(w().lib_path_edit->placeholderText(), "Using default location");

    QString question;
    ModalDriver driver;
    answer_move(driver, "Yes", &question);
    qor::test::LogCapture log;
    w().save_btn->click();
    ASSERT_TRUE(driver.done());
    const fs::path fallback = config().get_library_dir();
    EXPECT_NE(fallback, custom);
    EXPECT_EQ(question, QString::fromStdString("You changed the library location.\n\nOld: " + custom.string() + "\nNew: "
                                               + fallback.string()
                                               + "\n\nWould you like to move existing cached data to the new location?\n"
                                                 "(Choose 'No' to start fresh \u2014 old data will remain but won't be used)"));
    EXPECT_TRUE(stored()["library_path"].is_null());
    EXPECT_EQ(read_file(fallback / "materials/Oak_2K/textures/color.jpg"), "color of Oak_2K");
    EXPECT_EQ(read_file(fallback / "thumbnails/Oak.jpg"), "thumb");
    EXPECT_EQ(read_file(fallback / "downloads/Oak_2K-JPG.zip"), "zip");
    EXPECT_EQ(read_file(custom / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(fallback / "notes.txt"));
    EXPECT_FALSE(fs::exists(custom / "materials"));
    EXPECT_EQ(cache_path("Oak_2K"), (fallback / "materials/Oak_2K").string());
    EXPECT_EQ(db->get_material("Oak_2K")->value("mtlx_path", ""), (fallback / "materials/Oak_2K/Oak_2K.mtlx").string());
    EXPECT_TRUE(log.contains("Moved 3 items from " + custom.string() + " to " + fallback.string()));
}

TEST_F(LibraryTest, SavingTheSameFolderAsksNothing)
{
    const fs::path lib = home / "lib";
    fill_library(lib);
    config().set_library_dir(lib.string());
    open();
    QSignalSpy changed(dialog.data(), &qor::ui::settings::SettingsDialog::settings_changed);
    ModalDriver driver(std::chrono::milliseconds(300));
    driver.then([](QWidget* box) { ADD_FAILURE() << "unexpected box " << box->windowTitle().toStdString(); });
    w().save_btn->click();
    QTest::qWait(400);
    EXPECT_EQ(driver.handled(), 0);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(fs::exists(lib / "materials/Oak_2K"));
    EXPECT_EQ(cache_path("Oak_2K"), (lib / "materials/Oak_2K").string());
    EXPECT_FALSE(fs::exists(lib / settings::WRITE_PROBE));
}

TEST_F(LibraryTest, AnOldLibraryWithOnlyUnrelatedFilesMovesNothing)
{
    const fs::path old_lib = home / "old";
    write_file(old_lib / "notes.txt", "mine");
    config().set_library_dir(old_lib.string());
    open();
    set_field(home / "new");
    ModalDriver driver;
    answer_move(driver, "Yes");
    qor::test::LogCapture log;
    w().save_btn->click();
    ASSERT_TRUE(driver.done());
    EXPECT_TRUE(log.contains("Moved 0 items from " + old_lib.string() + " to " + (home / "new").string()));
    EXPECT_TRUE(fs::exists(old_lib / "notes.txt"));
}

TEST_F(LibraryTest, MergingIntoExistingFoldersOverwritesNothingAndRebasesWhatMoved)
{
    const fs::path old_lib = home / "old";
    const fs::path new_lib = home / "new";
    fill_library(old_lib, "Oak_2K");
    write_file(old_lib / "materials/Pine_2K/p.mtlx", "old pine");
    downloaded("Pine_2K", old_lib);
    write_file(new_lib / "materials/Pine_2K/p.mtlx", "new pine");
    write_file(new_lib / "thumbnails/Oak.jpg", "new thumb");
    write_file(new_lib / "thumbnails/Other.jpg", "other");
    config().set_library_dir(old_lib.string());
    open();
    set_field(new_lib);
    ModalDriver driver;
    answer_move(driver, "Yes");
    qor::test::LogCapture log;
    w().save_btn->click();
    ASSERT_TRUE(driver.done());

    // Oak's folder was missing there and moved; Pine's and the thumbnail stood there and stay.
    EXPECT_EQ(read_file(new_lib / "materials/Oak_2K/textures/color.jpg"), "color of Oak_2K");
    EXPECT_EQ(read_file(new_lib / "materials/Pine_2K/p.mtlx"), "new pine");
    EXPECT_EQ(read_file(old_lib / "materials/Pine_2K/p.mtlx"), "old pine");
    EXPECT_EQ(read_file(new_lib / "thumbnails/Oak.jpg"), "new thumb");
    EXPECT_EQ(read_file(old_lib / "thumbnails/Oak.jpg"), "thumb");
    EXPECT_EQ(read_file(new_lib / "downloads/Oak_2K-JPG.zip"), "zip");
    EXPECT_TRUE(log.contains("Moved 2 items from"));
    // Only what moved is rebased.
    EXPECT_EQ(cache_path("Oak_2K"), (new_lib / "materials/Oak_2K").string());
    EXPECT_EQ(cache_path("Pine_2K"), (old_lib / "materials/Pine_2K").string());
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
    EXPECT_EQ(stored()["library_path"], (home / "new").string());
    EXPECT_TRUE(fs::exists(old_lib / "materials/Oak_2K"));
    EXPECT_EQ(cache_path("Oak_2K"), (old_lib / "materials/Oak_2K").string());
}

// Another volume for the old library: the RAM disk, when the machine has one apart from the
// temporary folder's.
std::optional<fs::path> other_volume(const fs::path& than)
{
    struct stat a {}, b {};
    if (::stat("/dev/shm", &a) != 0 || ::stat(than.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        return std::nullopt;
    return fs::path("/dev/shm");
}

TEST_F(LibraryTest, AcrossVolumesAFailedEntryKeepsItsSourceAndLeavesNoCopy)
{
    const auto volume = other_volume(home.path());
    if (!volume)
        GTEST_SKIP() << "no second volume here";
    TempDir old_holder;  // for its name only
    const fs::path old_lib = *volume / ("qor-settings-test-" + old_holder.path().filename().string());
    struct Cleanup {
        fs::path path;
        ~Cleanup() { std::error_code ec; fs::remove_all(path, ec); }
    } cleanup{old_lib};

    fill_library(old_lib);
    // Thumbnails carry a link, which must arrive as a link; materials hold a pipe, which
    // cannot be carried to another volume.
    fs::create_symlink("Oak.jpg", old_lib / "thumbnails/Oak-alias.jpg");
    ASSERT_EQ(::mkfifo((old_lib / "materials/Oak_2K/pipe").c_str(), 0600), 0);

    config().set_library_dir(old_lib.string());
    open();
    const fs::path new_lib = home / "new";
    set_field(new_lib);
    ModalDriver driver;
    answer_move(driver, "Yes");
    qor::test::LogCapture log;
    w().save_btn->click();
    ASSERT_TRUE(driver.done());

    EXPECT_TRUE(log.contains("Failed to move materials: "));
    EXPECT_TRUE(fs::exists(old_lib / "materials/Oak_2K/textures/color.jpg"));
    EXPECT_FALSE(fs::exists(new_lib / "materials"));
    for (const auto& entry : fs::directory_iterator(new_lib))
        EXPECT_EQ(entry.path().filename().string().rfind(".qor-move-", 0), std::string::npos) << entry.path();
    EXPECT_EQ(cache_path("Oak_2K"), (old_lib / "materials/Oak_2K").string());

    EXPECT_EQ(read_file(new_lib / "thumbnails/Oak.jpg"), "thumb");
    EXPECT_TRUE(fs::is_symlink(new_lib / "thumbnails/Oak-alias.jpg"));
    EXPECT_EQ(fs::read_symlink(new_lib / "thumbnails/Oak-alias.jpg"), "Oak.jpg");
    EXPECT_FALSE(fs::exists(old_lib / "thumbnails"));
    EXPECT_EQ(read_file(new_lib / "downloads/Oak_2K-JPG.zip"), "zip");
    EXPECT_TRUE(log.contains("Moved 2 items from"));
}

TEST_F(LibraryTest, BrowseAndOpenUseTheField)
{
    QString asked_start;
    QString answer;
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
    EXPECT_EQ(asked_start, "");
    EXPECT_EQ(w().lib_path_edit->text().toStdString(), (home / "missing").string());
    answer = QString::fromStdString((home / "picked").string());
    set_field(home.path());
    w().lib_browse_btn->click();
    EXPECT_EQ(asked_start.toStdString(), home.path().string());
    EXPECT_EQ(w().lib_path_edit->text(), answer);

    w().lib_open_btn->click();
    w().lib_reset_btn->click();
    w().lib_open_btn->click();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], answer);
    EXPECT_EQ(opened[1].toStdString(), config().get_library_dir().string());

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
