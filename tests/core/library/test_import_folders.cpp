/*
 * Checks the helpers an import uses to name, measure and copy material files, and the folder set
 * that holds an import until it is recorded. The first two tests work on strings alone: a name
 * becomes a slug, and the slug becomes the middle of a material id with a random tail. The others
 * each build their files, links and pipes in a fresh TempDir. The last two follow MaterialFolders
 * from constructor to destructor, so their inner scopes matter: what stays on disk is checked
 * after a scope has ended.
 */
#include <chrono>
#include <filesystem>
#include <string>

#include <QRegularExpression>
#include <gtest/gtest.h>

#include "qor/core/library/import_folders.h"
#include "qor/core/settings/safety.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace qor::core;
using qor::test::TempDir;

TEST(ImportFolders, Slug)
{
    // Each run of characters outside a-z and 0-9 becomes one underscore, with none left at either
    // end. In "Café Crème" the é and the space form one run and the è another, which gives
    // "caf_cr_me".
    const struct {
        const char* text;
        const char* slug;
    } cases[] = {
        {"Old Oak Floor 02", "old_oak_floor_02"},
        {"  Oak--Floor  ", "oak_floor"},
        {"MiXeD_Case-Name", "mixed_case_name"},
        {"Brick/Wall (old)", "brick_wall_old"},
        {"Café Crème", "caf_cr_me"},
        {"___", ""},
        {"ÄÖÜ", ""},
        {"", ""},
        {"\u212A2", "k2"},  // the Kelvin sign lower-cases to an ASCII k
        {"Wood 😀 Floor", "wood_floor"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(slug(c.text), c.slug) << c.text;
}

TEST(ImportFolders, MaterialIdsAreRandomAndStaySafe)
{
    const QRegularExpression local_re(QStringLiteral("^local_old_oak_floor_02_[0-9a-f]{6}$"));
    const std::string a = make_material_id(LOCAL_ID_PREFIX, "Old Oak Floor 02");
    const std::string b = make_material_id(LOCAL_ID_PREFIX, "Old Oak Floor 02");
    EXPECT_TRUE(local_re.match(QString::fromStdString(a)).hasMatch()) << a;
    // The tail has six hex digits, at most 16,777,216 values, so two equal ids are very unlikely
    // but not impossible.
    EXPECT_NE(a, b);
    // "!?" has an empty slug, so the underscores around it meet. Such an id is still accepted.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^dcc__[0-9a-f]{6}$"))
                    .match(QString::fromStdString(make_material_id(DCC_ID_PREFIX, "!?"))).hasMatch());

    // A slug past the limit is cut so the id keeps to 128 characters; a cut that ends on "_"
    // loses it.
    std::string long_name;
    // The slug has an underscore at every fifth place. "local_" and the seven characters of the
    // tail leave 128 - 13 = 115 for it, and place 115 is an underscore, so this name reaches the
    // trimmed cut.
    for (int i = 0; i < 2000; ++i)
        long_name += "abcd ";
    for (const char* prefix : {LOCAL_ID_PREFIX, DCC_ID_PREFIX}) {
        for (const std::string& name : {std::string(10000, 'x'), long_name}) {
            const std::string id = make_material_id(prefix, name);
            EXPECT_LE(id.size(), 128u) << prefix;
            EXPECT_TRUE(qor::core::is_safe_id(id)) << id;
            EXPECT_EQ(id.find("__"), std::string::npos) << id;
        }
    }
    // A slug of x alone has no underscore to lose at the cut, so the limit is met exactly.
    EXPECT_EQ(make_material_id(LOCAL_ID_PREFIX, std::string(10000, 'x')).size(), 128u);
    EXPECT_EQ(make_material_id(DCC_ID_PREFIX, std::string(10000, 'x')).size(), 128u);
}

TEST(ImportFolders, ResolutionTokenOfAFolder)
{
    // The token must stand apart from letters, digits and underscores on both sides, in any
    // script: "Oak-2K" counts, "Oak_2K" and "Oakä2K" do not. The file type plays no part, as the
    // .txt case shows.
    const struct {
        const char* entry;
        const char* token;
    } cases[] = {
        {"Oak-Color-2K.png", "2K"}, {"Oak 2K.png", "2K"},         {"Oak.2k.png", "2K"},
        {"Oak(2K).png", "2K"},      {"Oak 4K 2K.png", "4K"},      {"Oak-8k.tif", "8K"},
        {"readme 1K.txt", "1K"},    {"Oak_Color_2K.png", "Custom"}, {"2K_Oak.png", "Custom"},
        {"Oak_2K-JPG_Color.jpg", "Custom"}, {"Oak2K.png", "Custom"}, {"Oak-2KB.png", "Custom"},
        {"Oak-12K.png", "Custom"},  {"Oak-16K.png", "Custom"},    {"Oak-3K.png", "Custom"},
        {"Oakä2K.png", "Custom"},   {"Oak-٣2K.png", "Custom"},     {"Oak.png", "Custom"},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        // A folder for each case, so that a single entry decides the result.
        const fs::path folder = dir / std::to_string(n++);
        qor::test::write_file(folder / c.entry, "x");
        EXPECT_EQ(detect_resolution(folder), c.token) << c.entry;
    }
    // Sub-folders count by their own names, their contents not at all.
    fs::create_directories(dir / "sub/4K");
    qor::test::write_file(dir / "nested/maps/Oak-2K.png", "x");
    EXPECT_EQ(detect_resolution(dir / "sub"), "4K");
    EXPECT_EQ(detect_resolution(dir / "nested"), "Custom");
    fs::create_directories(dir / "empty");
    EXPECT_EQ(detect_resolution(dir / "empty"), "Custom");
    // An empty folder has an answer, but a missing one is an error.
    EXPECT_THROW(detect_resolution(dir / "missing"), fs::filesystem_error);
}

TEST(ImportFolders, FolderSizeCountsRegularFilesOnly)
{
    TempDir dir;
    qor::test::write_file(dir / "m/a.png", std::string(100, 'a'));
    qor::test::write_file(dir / "m/textures/b.png", std::string(50, 'b'));
    qor::test::write_file(dir / "outside.bin", std::string(1000, 'c'));
    fs::create_symlink(dir / "outside.bin", dir / "m/link.bin");
    // This link leads back above "m", so a walk that followed it would meet the same files again.
    // The expected 150 is 100 + 50, without the 1000 bytes behind link.bin.
    fs::create_directory_symlink(dir.path(), dir / "m/textures/loop");
    EXPECT_EQ(folder_size(dir / "m"), 150);
}

TEST(ImportFolders, CopiesOnlyRegularFilesAndReplacesLinksAtTheTarget)
{
    TempDir dir;
    fs::create_directories(dir / "textures");
    qor::test::write_file(dir / "src/Oak_Color.png", "map");
    qor::test::write_file(dir / "elsewhere.png", "keep");
    // A copy that wrote through this link would overwrite elsewhere.png, which must still read
    // "keep" afterwards.
    fs::create_symlink(dir / "elsewhere.png", dir / "textures/Oak_Color.png");
    EXPECT_EQ(copy_texture(dir / "src/Oak_Color.png", dir / "textures"), dir / "textures/Oak_Color.png");
    EXPECT_EQ(qor::test::read_file(dir / "textures/Oak_Color.png"), "map");
    EXPECT_EQ(qor::test::read_file(dir / "elsewhere.png"), "keep");

    qor::test::make_fifo(dir / "src/pipe.png");
    fs::create_directories(dir / "src/folder.png");
    // The type has to be checked before reading: opening a pipe with no writer can block, and
    // /dev/zero never ends.
    for (const fs::path& p : {dir / "src/pipe.png", dir / "src/folder.png", fs::path("/dev/zero")})
        EXPECT_THROW(copy_texture(p, dir / "textures"), std::runtime_error) << p;
    EXPECT_FALSE(fs::exists(dir / "textures/pipe.png"));
    EXPECT_FALSE(fs::exists(dir / "textures/zero"));

}

TEST(ImportFolders, MaterialFoldersRefuseUnsafeIdsAndLinks)
{
    TempDir dir;
    {
        const MaterialFolders folders(dir.path(), "local_oak_abc123");
        EXPECT_EQ(folders.material(), dir / "materials/local_oak_abc123");
        EXPECT_EQ(folders.build(), dir / "materials/.local_oak_abc123.partial");
        EXPECT_TRUE(fs::is_directory(folders.textures()));
        EXPECT_EQ(folders.thumbnail(), dir / "thumbnails/local_oak_abc123.jpg");
    }
    EXPECT_THROW(MaterialFolders(dir.path(), "../escape"), std::runtime_error);
    // One character past the limit of 128.
    EXPECT_THROW(MaterialFolders(dir.path(), std::string(129, 'a')), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir / "escape"));

    fs::create_directories(dir / "elsewhere");
    // The materials folder needed here is left from the first block, whose destructor does not
    // remove it.
    fs::create_directory_symlink(dir / "elsewhere", dir / "materials/local_link_abc123");
    EXPECT_THROW(MaterialFolders(dir.path(), "local_link_abc123"), std::runtime_error);
    // A link at the name of the folder being built is replaced, never built into.
    fs::create_directory_symlink(dir / "elsewhere", dir / "materials/.local_tex_abc123.partial");
    const MaterialFolders folders(dir.path(), "local_tex_abc123");
    EXPECT_FALSE(fs::is_symlink(folders.build()));
    // Checked while the folders still exist, so an empty target shows that the textures folder was
    // not made through the link.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// Until the catalogue records it, whatever an import made goes with its folders: the folder
// being built and the installed material.
TEST(ImportFolders, MaterialFoldersTakeAnUnrecordedImportWithThem)
{
    TempDir dir;
    // The pass without keep() comes first and must leave nothing behind, since the second uses the
    // same id and expects no installed material before install().
    for (const bool kept : {false, true}) {
        {
            MaterialFolders folders(dir.path(), "local_oak_abc123");
            qor::test::write_file(folders.textures() / "Oak_Color.png", "map");
            EXPECT_FALSE(fs::exists(folders.material()));
            folders.install();
            EXPECT_EQ(qor::test::read_file(folders.material() / "textures/Oak_Color.png"), "map");
            if (kept)
                folders.keep();
        }
        EXPECT_EQ(fs::exists(dir / "materials/local_oak_abc123"), kept);
        EXPECT_FALSE(fs::exists(dir / "materials/.local_oak_abc123.partial"));
    }
}
