/*
 * Checks the guards that stand between outside values and the file system: ids, resolutions and
 * formats that become parts of paths, and the tests that a folder is a material folder, lies
 * within a root or has lost its drive. Table rows pair an input with its verdict. The path tests
 * use real folders and symbolic links, because a path that looks right as text may resolve
 * elsewhere.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qor/core/settings/safety.h"
#include "tests/support/fake_drives.h"
#include "tests/support/temp_dir.h"

using namespace qor::core;
namespace fs = std::filesystem;

TEST(Safety, MaterialIds)
{
    // The longest id accepted is 128 characters; the table adds one more to reach the first
    // refused length.
    const std::string longest(128, 'a');
    // The row with the embedded null byte gives its length of 4 explicitly. Built from the literal
    // alone, the string would end at "ab", a valid id, and the case would test nothing.
    const struct {
        std::string id;
        bool safe;
    } cases[] = {
        {"WoodFloor043", true}, {"a", true}, {"7", true}, {"a_b-c", true}, {longest, true},
        {longest + "a", false}, {"", false}, {"_lead", false}, {"-lead", false}, {"../x", false},
        {"a/b", false}, {"a\\b", false}, {"a b", false}, {"a.b", false}, {"abc\n", false},
        {"\nabc", false}, {std::string("ab\0c", 4), false}, {"Caf\xc3\xa9", false},
        {"\xd9\xa2", false},  // an Arabic-Indic digit
        {"/etc/passwd", false}, {"..", false}, {".", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_safe_id(c.id), c.safe) << "id: " << c.id;

    // The Json overload accepts a string by the same rules and refuses other types without
    // converting them, so the number 76 is not read as "76".
    EXPECT_TRUE(is_safe_id(Json("Bricks076")));
    for (const Json& other : {Json(), Json(76), Json(1.5), Json(true), Json::array({"a"}), Json::object()})
        EXPECT_FALSE(is_safe_id(other)) << other.dump();
}

TEST(Safety, Resolutions)
{
    // One or two ASCII digits and a capital K, with nothing before or after. Value is not judged:
    // "0K" and "02K" pass, while "100K" fails for its third digit.
    const struct {
        const char* res;
        bool safe;
    } cases[] = {
        {"2K", true}, {"16K", true}, {"02K", true}, {"0K", true}, {"2k", false}, {"100K", false},
        {"K", false}, {"2 K", false}, {" 2K", false}, {"2K\n", false}, {"2KB", false}, {"", false},
        {"\xd9\xa2K", false},  // Arabic-Indic two
        {"../2K", false}, {"/2K", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_safe_resolution(c.res), c.safe) << "resolution: " << c.res;
    EXPECT_FALSE(is_safe_resolution(Json(2)));
    EXPECT_FALSE(is_safe_resolution(Json()));
}

TEST(Safety, Formats)
{
    // Matching ignores case but not surrounding blanks, so " png" falls back to JPG. "jpeg" and
    // "tif" reach JPG by the same fallback as null or a number.
    const struct {
        Json value;
        const char* format;
    } cases[] = {
        {"png", "PNG"}, {"Png", "PNG"}, {"jpg", "JPG"}, {"JPG", "JPG"}, {"jpeg", "JPG"}, {"tif", "JPG"},
        {" png", "JPG"}, {"png\n", "JPG"}, {"../png", "JPG"}, {"", "JPG"}, {Json(), "JPG"}, {Json(0), "JPG"},
        {Json(false), "JPG"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safe_format(c.value), c.format) << c.value.dump();
    // The fallback is returned as given, neither upper-cased nor checked.
    EXPECT_EQ(safe_format("exr", "whatever"), "whatever");
}

TEST(Safety, MaterialFolders)
{
    qor::test::TempDir lib;
    fs::create_directories(lib / "materials/Bricks076/textures");
    fs::create_directories(lib / "elsewhere");
    // The link's name fits the pattern of id plus resolution, so it can only be refused by
    // following it to its target.
    fs::create_symlink(lib / "elsewhere", lib / "materials/Bricks076_4K");

    // Accepted are a folder named materials directly above, and a last part equal to the id or the
    // id, an underscore and a valid resolution. "Bricks076_2K" passes; "Bricks076_2K-JPG" has text
    // left over after the resolution and fails.
    const struct {
        fs::path path;
        const char* id;
        bool accepted;
    } cases[] = {
        {lib / "materials/Bricks076", "Bricks076", true},
        {lib / "materials/Bricks076/", "Bricks076", true},
        {lib / "materials/Bricks076_2K", "Bricks076", true},  // need not exist
        {lib / "materials/Bricks076_2K-JPG", "Bricks076", false},
        {lib / "materials/Bricks0761", "Bricks076", false},
        {lib / "materials/Bricks076_", "Bricks076", false},
        {lib / "materials/Bricks076_2k", "Bricks076", false},
        {lib / "materials/Bricks076/textures", "Bricks076", false},
        {lib / "materials", "Bricks076", false},
        {lib.path(), "Bricks076", false},  // the library root itself
        {lib / "materials/Bricks076/../../other", "Bricks076", false},
        {lib / "materials/Bricks076_4K", "Bricks076", false},  // a link to a folder outside
        {lib / "Materials/Bricks076", "Bricks076", false},
        {lib / "materials/x", "../x", false},
        {lib / "materials/a b", "a b", false},
        {lib / "materials/..", "..", false},
        {"/", "Bricks076", false},
        {"/materials/Bricks076", "Bricks076", true},  // where the materials folder lies is not checked
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_material_dir(c.path, c.id), c.accepted) << c.path << " " << c.id;

    // A relative path is taken from the current folder.
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it is put back below before other tests
    // run and before the temporary folder goes.
    fs::current_path(lib / "materials");
    EXPECT_TRUE(is_material_dir("Bricks076", "Bricks076"));
    EXPECT_FALSE(is_material_dir(".", "Bricks076"));
    fs::current_path(before);
}

TEST(Safety, DrivesAndOrphans)
{
    qor::test::TempDir dir;
    fs::create_directories(dir / "present");
    // Simulates a drive that is not plugged in; paths below it must be reported as absent.
    qor::test::ScopedDrives drives({"/media/ann/USB"});

    EXPECT_TRUE(drive_present("relative/path"));
    EXPECT_TRUE(drive_present(dir / "present"));
    EXPECT_FALSE(drive_present("/media/ann/USB/lib"));

    // No path at all counts as orphaned.
    EXPECT_TRUE(is_orphaned(std::nullopt));
    EXPECT_TRUE(is_orphaned(std::string()));
    EXPECT_FALSE(is_orphaned((dir / "present").string()));
    EXPECT_TRUE(is_orphaned((dir / "gone").string()));
    // Nothing can be found on an absent drive, yet its materials are not orphaned: they may be
    // there once the drive returns. Treating them as gone would lose entries whenever a drive is
    // unplugged.
    EXPECT_FALSE(is_orphaned(std::string("/media/ann/USB/lib/materials/x_2K")));
}

TEST(Safety, Within)
{
    qor::test::TempDir dir;
    fs::create_directories(dir / "lib/sub");
    // "library" begins with "lib", so a plain text prefix test would wrongly place it inside the
    // root.
    fs::create_directories(dir / "library");
    fs::create_symlink(dir / "library", dir / "lib/escape");

    // The root counts as within itself, and the tail of a path need not exist. Dot-dot parts and
    // links are resolved before comparing.
    const struct {
        fs::path path;
        fs::path root;
        bool within;
    } cases[] = {
        {dir / "lib", dir / "lib", true},
        {dir / "lib/", dir / "lib", true},
        {dir / "lib/sub/new/file", dir / "lib", true},
        {dir / "library/x", dir / "lib", false},
        {dir / "lib/../library", dir / "lib", false},
        {dir / "lib/escape/x", dir / "lib", false},  // a link out of the root
        {dir.path(), dir / "lib", false},
        {dir / "LIB/sub", dir / "lib", false},  // another folder on a case-sensitive file system
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}
