#include <filesystem>

#include <gtest/gtest.h>

#include "qor/platform/atomic_file.h"
#include "qor/platform/platform_info.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile)
{
    qor::test::TempDir dir;
    const auto target = dir / "config.json";
    qor::platform::write_file_atomic(target, "old", fs::perms(0600));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
    fs::permissions(target, fs::perms(0640));
    qor::platform::write_file_atomic(target, "new");
    EXPECT_EQ(qor::test::read_file(target), "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));  // a replaced file keeps its mode
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, FailureKeepsTheOldContent)
{
    qor::test::TempDir dir;
    const auto target = dir / "config.json";
    qor::test::write_file(target, "old");
    EXPECT_THROW(qor::platform::write_file_atomic(dir / "missing-folder/x.json", "x"), fs::filesystem_error);
    // A target that is a folder cannot be replaced by a file.
    fs::create_directories(dir / "folder");
    EXPECT_THROW(qor::platform::write_file_atomic(dir / "folder", "x"), fs::filesystem_error);
    EXPECT_EQ(qor::test::read_file(target), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(AtomicFile, ReplacingPutsAFileInPlaceOfALink)
{
    // Without the flush the replacement is the same: a link at the name is replaced, and what
    // it pointed to keeps its content.
    qor::test::TempDir dir;
    qor::test::write_file(dir / "elsewhere.jpg", "keep");
    fs::create_symlink(dir / "elsewhere.jpg", dir / "thumb.jpg");
    qor::platform::replace_file(dir / "thumb.jpg", "new");
    EXPECT_FALSE(fs::is_symlink(dir / "thumb.jpg"));
    EXPECT_EQ(qor::test::read_file(dir / "thumb.jpg"), "new");
    EXPECT_EQ(qor::test::read_file(dir / "elsewhere.jpg"), "keep");
    EXPECT_THROW(qor::platform::replace_file(dir / "missing-folder/x.jpg", "x"), fs::filesystem_error);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(PlatformInfo, Constants)
{
    EXPECT_STREQ(qor::platform::PLATFORM_TAG, "linux");
    EXPECT_STREQ(qor::platform::EXECUTABLE_NAME, "qorvane");
    EXPECT_EQ(qor::platform::os_name(), "Linux");
}

// A settings file or plugin file kept in a dotfiles folder and linked into place: the link
// stays and its target gets the new content.
TEST(AtomicFile, WritesThroughSymbolicLinks)
{
    qor::test::TempDir dir;
    fs::create_directories(dir / "dotfiles");
    fs::create_directories(dir / "app");
    qor::test::write_file(dir / "dotfiles/config.json", "old");
    fs::permissions(dir / "dotfiles/config.json", fs::perms(0600));
    fs::create_symlink("../dotfiles/config.json", dir / "app/config.json");  // relative
    fs::create_symlink(dir / "app/config.json", dir / "app/chained.json");   // a link to a link
    fs::create_symlink(dir / "dotfiles/new.json", dir / "app/dangling.json");

    qor::platform::write_file_atomic(dir / "app/chained.json", "new");
    EXPECT_TRUE(fs::is_symlink(dir / "app/chained.json"));
    EXPECT_TRUE(fs::is_symlink(dir / "app/config.json"));
    EXPECT_EQ(qor::test::read_file(dir / "dotfiles/config.json"), "new");
    EXPECT_EQ(fs::status(dir / "dotfiles/config.json").permissions(), fs::perms(0600));

    qor::platform::write_file_atomic(dir / "app/dangling.json", "made");
    EXPECT_TRUE(fs::is_symlink(dir / "app/dangling.json"));
    EXPECT_EQ(qor::test::read_file(dir / "dotfiles/new.json"), "made");

    // No temporary file is left beside either end of a link.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "app"), fs::directory_iterator()), 3);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dotfiles"), fs::directory_iterator()), 2);

    // A loop of links is refused and changes nothing.
    fs::create_symlink(dir / "app/loop-b", dir / "app/loop-a");
    fs::create_symlink(dir / "app/loop-a", dir / "app/loop-b");
    EXPECT_THROW(qor::platform::write_file_atomic(dir / "app/loop-a", "x"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_symlink(dir / "app/loop-a"));
}
