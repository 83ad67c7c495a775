/*
 * Checks that copy_file_replacing puts a full copy in place of whatever file or link is at the
 * target, and carries over time and mode. Directory entry counts show that neither success nor
 * failure leaves a temporary file behind.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "qor/platform/file_copy.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using qor::platform::copy_file_replacing;

TEST(FileCopy, ReplacesAReadOnlyCopyAndKeepsTimeAndMode)
{
    qor::test::TempDir dir;
    qor::test::write_file(dir / "a/map.png", "first");
    qor::test::write_file(dir / "b/map.png", "second");
    fs::permissions(dir / "a/map.png", fs::perms(0444));
    fs::permissions(dir / "b/map.png", fs::perms(0750));
    // Two days back, so a copy stamped with the current time could not match by chance.
    const auto stamp = fs::last_write_time(dir / "b/map.png") - std::chrono::hours(48);
    fs::last_write_time(dir / "b/map.png", stamp);
    fs::create_directories(dir / "out");

    copy_file_replacing(dir / "a/map.png", dir / "out/map.png");
    // The source's 0444 gains the owner's write bit 0200 and becomes 0644; 0750 below already has
    // that bit and stays as it is.
    EXPECT_EQ(fs::status(dir / "out/map.png").permissions(), fs::perms(0644));  // owner may write
    copy_file_replacing(dir / "b/map.png", dir / "out/map.png");
    EXPECT_EQ(qor::test::read_file(dir / "out/map.png"), "second");
    EXPECT_EQ(fs::status(dir / "out/map.png").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::last_write_time(dir / "out/map.png"), stamp);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
}

TEST(FileCopy, ReplacesALinkAtTheTargetWithoutWritingThroughIt)
{
    qor::test::TempDir dir;
    qor::test::write_file(dir / "elsewhere.txt", "keep");
    qor::test::write_file(dir / "src.png", "new");
    fs::create_symlink(dir / "elsewhere.txt", dir / "target.png");

    copy_file_replacing(dir / "src.png", dir / "target.png");
    // symlink_status looks at the entry itself, where status would follow a link and hide it.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "target.png")));
    EXPECT_EQ(qor::test::read_file(dir / "target.png"), "new");
    EXPECT_EQ(qor::test::read_file(dir / "elsewhere.txt"), "keep");
}

TEST(FileCopy, FailureLeavesTheTargetAndNoTemporaryFile)
{
    qor::test::TempDir dir;
    qor::test::write_file(dir / "out/map.png", "old");
    EXPECT_THROW(copy_file_replacing(dir / "missing.png", dir / "out/map.png"), fs::filesystem_error);
    fs::create_directories(dir / "folder");
    // A folder as the source fails like a missing one, and the old target survives both.
    EXPECT_THROW(copy_file_replacing(dir / "folder", dir / "out/map.png"), fs::filesystem_error);
    EXPECT_EQ(qor::test::read_file(dir / "out/map.png"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
}
