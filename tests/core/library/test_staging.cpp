#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qor/core/library/staging.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using qor::core::sweep_interrupted_work;
using qor::test::read_file;
using qor::test::TempDir;
using qor::test::write_file;

namespace {

bool present(const fs::path& p)
{
    return fs::exists(fs::symlink_status(p));
}

// A library as a crash leaves it: unfinished folders of a download and an import, archives of
// interrupted tries, a material caught halfway through being replaced and one whose replacement
// arrived; beside them entries the sweep must leave alone: finished materials, names that are
// not the program's, links of the program's names (one reaching a folder outside the library),
// and a link inside an unfinished folder.
TEST(Sweep, RemovesOnlyTheProgramsOwnLeftoversAndNeverFollowsALink)
{
    TempDir tmp;
    const fs::path lib = tmp / "lib";
    const fs::path m = lib / "materials";
    const fs::path d = lib / "downloads";
    write_file(tmp / "outside/keep.png", "outside");
    write_file(tmp / "outside2/keep.png", "outside");

    write_file(m / ".Bricks001_2K.partial/textures/a.png", "half");
    fs::create_symlink(tmp / "outside2", m / ".Bricks001_2K.partial/textures/linked");
    write_file(m / ".local_oak_a1b2c3.partial/textures/b.png", "half");
    write_file(m / ".Wood002_4K.old/textures/c.png", "the only copy");   // Wood002_4K is gone
    write_file(m / ".Wood003_1K.old/textures/c.png", "the old copy");    // Wood003_1K arrived
    write_file(m / "Wood003_1K/textures/c.png", "the new copy");
    write_file(d / "Bricks001_2K-JPG.zip", "half an archive");
    write_file(d / "Bricks001_4K-JXL.zip", "half an archive");

    const char* kept[] = {"materials/Bricks001_2K/textures/a.png", "materials/.hidden/x",
                          "materials/.not an id.partial/x", "materials/.-lead.partial/x",
                          "downloads/notes.txt", "downloads/Bricks001_2K-JPG.zip.keep",
                          "downloads/Bricks001_2K.zip", "downloads/folder_2K-JPG.zip/x"};
    for (const char* rel : kept)
        write_file(lib / rel, "keep");
    fs::create_symlink(tmp / "outside", m / ".Linked001_2K.partial");
    fs::create_symlink(tmp / "outside/keep.png", d / "Linked001_2K-PNG.zip");

    EXPECT_EQ(sweep_interrupted_work(lib), 6);

    EXPECT_FALSE(present(m / ".Bricks001_2K.partial"));
    EXPECT_FALSE(present(m / ".local_oak_a1b2c3.partial"));
    EXPECT_FALSE(present(d / "Bricks001_2K-JPG.zip"));
    EXPECT_FALSE(present(d / "Bricks001_4K-JXL.zip"));
    EXPECT_EQ(read_file(m / "Wood002_4K/textures/c.png"), "the only copy");
    EXPECT_FALSE(present(m / ".Wood002_4K.old"));
    EXPECT_EQ(read_file(m / "Wood003_1K/textures/c.png"), "the new copy");
    EXPECT_FALSE(present(m / ".Wood003_1K.old"));
    for (const char* rel : kept)
        EXPECT_EQ(read_file(lib / rel), "keep") << rel;
    EXPECT_TRUE(fs::is_symlink(m / ".Linked001_2K.partial"));
    EXPECT_TRUE(fs::is_symlink(d / "Linked001_2K-PNG.zip"));
    EXPECT_EQ(read_file(tmp / "outside/keep.png"), "outside");
    EXPECT_EQ(read_file(tmp / "outside2/keep.png"), "outside");

    // A library that has neither folder yet is nothing to tidy.
    EXPECT_EQ(sweep_interrupted_work(tmp / "empty"), 0);
}

}  // namespace
