#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "qor/core/library/layout.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qor::test::read_file;
using qor::test::TempDir;
using qor::test::write_file;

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
        EXPECT_EQ(qor::core::usage_text(c.bytes), c.text) << c.bytes;

    TempDir dir;
    EXPECT_EQ(qor::core::usage_line(dir / "missing"), "Directory does not exist yet (will be created)");
    EXPECT_EQ(qor::core::usage_line(dir.path()), "Current usage: 0 MB");
    // Files at every depth count (a sparse file gives its full size); folders and links do not.
    write_file(dir / "materials/a/big.bin", "");
    fs::resize_file(dir / "materials/a/big.bin", 1073741824 - 10);
    write_file(dir / "thumbnails/t.jpg", "0123456789");
    fs::create_symlink(dir / "thumbnails", dir / "link");
    EXPECT_EQ(qor::core::usage_line(dir.path()), "Current usage: 1.0 GB");
}

TEST(LibraryProbe, CreatesItsOwnFileNeverThroughALink)
{
    TempDir dir;
    const fs::path folder = dir / "lib";
    const fs::path probe = folder / qor::core::WRITE_PROBE;
    write_file(dir / "precious", "keep me");

    // Nothing there yet, a stale probe, a link to a file, and a link to nothing (which a plain
    // create would follow and make).
    qor::core::probe_writable(folder / "fresh");
    EXPECT_FALSE(fs::exists(folder / "fresh" / qor::core::WRITE_PROBE));

    write_file(probe, "left from a crash");
    qor::core::probe_writable(folder);
    EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));

    fs::create_symlink(dir / "precious", probe);
    qor::core::probe_writable(folder);
    EXPECT_EQ(read_file(dir / "precious"), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));

    fs::create_symlink(dir / "made-through-link", probe);
    qor::core::probe_writable(folder);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "made-through-link")));

    // A folder in the way is not removed: the probe fails.
    fs::create_directories(probe / "inside");
    EXPECT_THROW(qor::core::probe_writable(folder), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(probe / "inside"));
}

// Two library folders may lie one inside the other; a data folder of one may not be, or lie
// in, a data folder of the other, names resolved.
TEST(LibraryFolders, TwoLibrariesMayNestButNotTheirDataFolders)
{
    TempDir dir;
    const fs::path lib = dir / "Materials";
    fs::create_directories(lib / "materials");
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(lib / "materials", dir / "elsewhere/link");
    const struct {
        fs::path old_dir;
        fs::path new_dir;
        const char* clash;  // none when the move may go
        bool of_old;
    } cases[] = {
        {lib, dir / "Other", nullptr, false},
        {lib, lib / "Qorvane", nullptr, false},
        {lib / "Qorvane", lib, nullptr, false},
        {lib, lib / "materials", "materials", true},
        {lib, lib / "thumbnails/sub", "thumbnails", true},
        {lib, lib / "materials/../downloads/x", "downloads", true},
        {lib, dir / "elsewhere/link/inner", "materials", true},
        {lib / "downloads/old", lib, "downloads", false},
    };
    for (const auto& c : cases) {
        const auto clash = qor::core::data_folders_clash(c.old_dir, c.new_dir);
        EXPECT_EQ(clash.has_value(), c.clash != nullptr) << c.old_dir << " -> " << c.new_dir;
        if (clash && c.clash) {
            EXPECT_EQ(clash->name, c.clash) << c.old_dir << " -> " << c.new_dir;
            EXPECT_EQ(clash->of_old, c.of_old) << c.old_dir << " -> " << c.new_dir;
        }
    }
}

}  // namespace
