/*
 * Exercises remove_tree_best_effort() on real folders: a whole tree, a link to a tree, a path that
 * does not exist and a tree with a part that cannot be deleted. Tree builds the same layout afresh
 * for each test that needs one, with links to targets outside its root, so files that must survive
 * can be read back afterwards. The function returns true when the path is gone and false when
 * something stayed.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "qor/core/common/remove_tree.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using qor::core::remove_tree_best_effort;
using qor::test::read_file;
using qor::test::TempDir;
using qor::test::write_file;

namespace {

// A tree with nested folders and files, plus links to a folder and a file that lie outside it.
struct Tree {
    TempDir dir;
    fs::path root = dir / "tree";
    fs::path outside = dir / "outside";

    Tree()
    {
        write_file(root / "a.txt", "a");
        write_file(root / "sub/deeper/b.txt", "b");
        write_file(outside / "keep.txt", "keep");
        fs::create_directory_symlink(outside, root / "sub/folder_link");
        fs::create_symlink(outside / "keep.txt", root / "file_link");
        fs::create_symlink(dir / "nowhere", root / "dangling");
    }
};

}  // namespace

TEST(RemoveTree, RemovesEverythingAndUnlinksLinksWithoutFollowingThem)
{
    Tree t;
    EXPECT_TRUE(remove_tree_best_effort(t.root));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.root)));
    EXPECT_EQ(read_file(t.outside / "keep.txt"), "keep");
}

TEST(RemoveTree, AFolderThatIsALinkLosesOnlyTheLink)
{
    // A trailing separator or "." would make the system look through the link.
    for (const char* tail : {"", "/", "/.", "//./"}) {
        SCOPED_TRACE(tail);
        Tree t;
        const fs::path link = t.dir / "link";
        fs::create_directory_symlink(t.root, link);
        EXPECT_TRUE(remove_tree_best_effort(link.string() + tail));
        // symlink_status() looks at the path itself, so a link left behind would be noticed even
        // if its target were gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        EXPECT_EQ(read_file(t.root / "sub/deeper/b.txt"), "b");
    }
}

TEST(RemoveTree, MissingFolderCountsAsGone)
{
    TempDir dir;
    EXPECT_TRUE(remove_tree_best_effort(dir / "missing"));
}

TEST(RemoveTree, GoesOnPastWhatCannotBeRemoved)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop the superuser";
    Tree t;
    write_file(t.root / "locked/stays.txt", "x");
    write_file(t.root / "z_after/goes.txt", "y");
    // Without write permission on the folder its entries cannot be unlinked, although they can
    // still be listed.
    fs::permissions(t.root / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(remove_tree_best_effort(t.root));
    // Write permission comes back before the checks so that the temporary folder can be cleared
    // afterwards.
    fs::permissions(t.root / "locked", fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(t.root / "locked/stays.txt"));
    EXPECT_FALSE(fs::exists(t.root / "a.txt"));
    EXPECT_FALSE(fs::exists(t.root / "z_after"));
    EXPECT_FALSE(fs::exists(t.root / "sub"));
    EXPECT_EQ(read_file(t.outside / "keep.txt"), "keep");
}
