#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "qor/core/library/thumbnail_folder.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qor::test::read_file;
using qor::test::TempDir;
using qor::test::write_file;

std::uint64_t own_pictures_of(const std::string& id)
{
    std::uint64_t count = 0;
    qor::core::with_thumbnail_folder([&](qor::core::ThumbnailWrites& writes) { count = writes.own_pictures_of(id); });
    return count;
}

// A picture of the user's own goes in whole under its name, in a folder made for it; a link at
// that name (a library folder may be shared or copied in) is replaced, never written through.
TEST(ThumbnailFolder, AnOwnPictureReplacesALinkAtItsName)
{
    TempDir dir;
    const fs::path folder = dir / "library/thumbnails";
    const std::uint64_t before = own_pictures_of("Mine1");
    qor::core::write_own_thumbnail(folder, "Mine1", "first");
    EXPECT_EQ(read_file(folder / "Mine1.jpg"), "first");
    EXPECT_EQ(own_pictures_of("Mine1"), before + 1);  // a preview download under way leaves it alone

    write_file(dir / "elsewhere.png", "keep");
    fs::create_symlink(dir / "elsewhere.png", folder / "Linked1.jpg");
    qor::core::write_own_thumbnail(folder, "Linked1", "picture");
    EXPECT_FALSE(fs::is_symlink(folder / "Linked1.jpg"));
    EXPECT_EQ(read_file(folder / "Linked1.jpg"), "picture");
    EXPECT_EQ(read_file(dir / "elsewhere.png"), "keep");

    EXPECT_THROW(qor::core::write_own_thumbnail(folder, "../Up", "x"), std::invalid_argument);
    EXPECT_FALSE(fs::exists(dir / "library/Up.jpg"));
}

}  // namespace
