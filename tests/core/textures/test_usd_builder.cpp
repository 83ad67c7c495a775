/*
 * Checks the USD text that UsdBuilder makes from a set of channel textures. Tests of build() write
 * a stage into a temporary folder, read it back and compare it with a stored file or search it for
 * lines, and they watch the log at the same time. Tests of build_usda() search the returned text
 * without touching the disk. The finished stages are also handed to keep_for_readers() under fixed
 * names.
 */
#include <string>

#include <gtest/gtest.h>

#include "qor/core/textures/usd_builder.h"
#include "tests/core/textures/document_dump.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using qor::core::TextureSet;
using qor::core::UsdBuilder;

namespace {

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" is found twice
    // in "aaa", at 0 and at 1.
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

}  // namespace

TEST(UsdBuilder, WritesTheWorkedExample)
{
    qor::test::TempDir dir;
    const fs::path mat = dir / "materials/Brick_Wall-01_2K";
    // The textures lie below the folder of the stage, so their paths can be written relative to
    // it. Otherwise the text would change with the temporary folder and could not equal a stored
    // file. The test creates none of these images, as the builder gets only their paths.
    const TextureSet set = {
        {"diffuse", (mat / "textures/Brick_Color.png").string()},
        {"roughness", (mat / "textures/Brick_Roughness.png").string()},
        {"glossiness", (mat / "textures/Brick_Gloss.png").string()},
        {"displacement", (mat / "textures/Brick_Displacement.png").string()},
    };
    const fs::path out = mat / "Brick Wall-01_2K.usda";
    qor::test::LogCapture log;
    EXPECT_EQ(UsdBuilder().build("Brick Wall-01", set, "Brick Wall-01_2K.mtlx", out), out.string());
    EXPECT_EQ(qor::test::read_file(out), qor::test::read_file(fs::path(QOR_TEST_DATA_DIR) / "materials/brick_wall_01.usda"));
    EXPECT_TRUE(log.contains("Generated USD stage: " + out.string()));
    keep_for_readers(out, "golden_brick_wall_01.usda");

    // Written again over the old file, the same stage.
    UsdBuilder().build("Brick Wall-01", set, "", out);
    // The third argument was a file name in the first call and is empty here, yet the same text is
    // expected, so that argument must not influence the stage.
    EXPECT_EQ(qor::test::read_file(out), qor::test::read_file(fs::path(QOR_TEST_DATA_DIR) / "materials/brick_wall_01.usda"));
}

TEST(UsdBuilder, ChannelsColourSpacesAndOutputs)
{
    const TextureSet all = {
        {"diffuse", "t/d.png"}, {"roughness", "t/r.png"}, {"glossiness", "t/g.png"}, {"metalness", "t/m.png"},
        {"normal", "t/n.png"},  {"displacement", "t/h.png"}, {"emission", "t/e.png"}, {"opacity", "t/o.png"},
        {"ao", "t/a.png"},
    };
    const std::string text = UsdBuilder::build_usda("M", all);
    // Seven of the nine channels feed the surface shader. Displacement is left out here because it
    // goes to an output of its own, and glossiness because it is not written at all.
    const char* expected_inputs[] = {
        "color3f inputs:diffuseColor.connect = </MaterialLibrary/M/M_diffuse_tex.outputs:rgb>",
        "float inputs:roughness.connect = </MaterialLibrary/M/M_roughness_tex.outputs:r>",
        "float inputs:metallic.connect = </MaterialLibrary/M/M_metalness_tex.outputs:r>",
        "normal3f inputs:normal.connect = </MaterialLibrary/M/M_normal_tex.outputs:rgb>",
        "color3f inputs:emissiveColor.connect = </MaterialLibrary/M/M_emission_tex.outputs:rgb>",
        "float inputs:opacity.connect = </MaterialLibrary/M/M_opacity_tex.outputs:r>",
        "float inputs:occlusion.connect = </MaterialLibrary/M/M_ao_tex.outputs:r>",
    };
    std::size_t last = 0;
    for (const char* line : expected_inputs) {
        // The twelve leading blanks and the line break pin down a whole line at the right depth,
        // so a longer line that merely contains the text does not pass.
        const auto at = text.find(std::string("            ") + line + "\n");
        ASSERT_NE(at, std::string::npos) << line;
        // Each position must lie behind the one before it, which fixes the order of the inputs and
        // not only their presence.
        EXPECT_GT(at, last) << "out of order: " << line;
        last = at;
    }
    EXPECT_EQ(count(text, "sourceColorSpace = \"sRGB\""), 2u);
    EXPECT_EQ(count(text, "sourceColorSpace = \"raw\""), 6u);  // five maps and the displacement
    EXPECT_EQ(text.find("glossiness"), std::string::npos);
    // Every texture shader carries one colour space: 2 sRGB and 6 raw make 8, which is the nine
    // channels less glossiness.
    EXPECT_EQ(count(text, "info:id = \"UsdUVTexture\""), 8u);

    // The text expected for the empty set runs on to the closing braces, so it proves that nothing
    // follows the surface output. A material without textures is still a complete one.
    const struct { const char* what; TextureSet set; std::vector<std::string> present, absent; } cases[] = {
        {"empty set", {}, {"            uniform token info:id = \"UsdPreviewSurface\"\n            token outputs:surface\n        }\n    }\n}\n"},
         {"UsdUVTexture", "outputs:displacement"}},
        {"diffuse only", {{"diffuse", "d.png"}}, {"@d.png@"}, {"DisplacementShader", "outputs:displacement"}},
        {"displacement only", {{"displacement", "h.png"}},
         {"uniform token info:id = \"UsdPreviewSurface\"\n            token outputs:surface\n",
          "token outputs:displacement.connect", "def Shader \"M_displacement_tex\""},
         {"_tex.outputs:rgb"}},
        {"glossiness changes nothing", {{"glossiness", "g.png"}}, {}, {"UsdUVTexture", "g.png"}},
    };
    for (const auto& c : cases) {
        const std::string t = UsdBuilder::build_usda("M", c.set);
        for (const std::string& p : c.present)
            EXPECT_NE(t.find(p), std::string::npos) << c.what << ": " << p;
        for (const std::string& a : c.absent)
            EXPECT_EQ(t.find(a), std::string::npos) << c.what << ": " << a;
    }
    // Comparing the whole texts catches a trace of glossiness that the searches above would not
    // look for.
    EXPECT_EQ(UsdBuilder::build_usda("M", {}), UsdBuilder::build_usda("M", {{"glossiness", "g.png"}}));
}

TEST(UsdBuilder, PrimNames)
{
    // Blanks and hyphens turn into underscores, and a name that starts with a digit gets an
    // underscore in front: "3D-Tiles_01" becomes "_3D_Tiles_01".
    const struct { const char* id; const char* prim; } cases[] = {
        {"Brick Wall-01", "Brick_Wall_01"}, {"3D-Tiles_01", "_3D_Tiles_01"}, {"Wood.Old", "Wood.Old"},
        {"Rock", "Rock"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UsdBuilder::prim_name(c.id), c.prim) << c.id;
}

TEST(UsdBuilder, HostileAndOutsideTexturePaths)
{
    qor::test::TempDir dir;
    // The test does not create new/folder, so reading the stage back also shows that build() makes
    // the folders it needs.
    const fs::path out = dir / "new/folder/3D-Tiles_2K.usda";
    // USD puts asset paths between @ signs, so a path that holds one needs the @@@ form, and a
    // path that holds @@@ itself fits neither. The carriage return in the metalness path is the
    // other case that has to be dropped. A path outside the stage folder stays absolute, and
    // "./rel//ao.png" is tidied to "rel/ao.png".
    const TextureSet set = {
        {"diffuse", (dir / "new/folder/textures/Tiles@2x_Color.png").string()},
        {"roughness", "/srv/Shared Textures/x.png"},
        {"metalness", (dir / "new/folder/textures/m\r.png").string()},
        {"normal", (dir / "new/folder/textures/n@@@.png").string()},
        {"ao", "./rel//ao.png"},
    };
    qor::test::LogCapture log;
    UsdBuilder().build("3D-Tiles", set, "3D-Tiles_2K.mtlx", out);
    const std::string text = qor::test::read_file(out);
    EXPECT_NE(text.find("def Material \"_3D_Tiles\""), std::string::npos);
    EXPECT_NE(text.find("asset inputs:file = @@@textures/Tiles@2x_Color.png@@@\n"), std::string::npos);
    EXPECT_NE(text.find("asset inputs:file = @/srv/Shared Textures/x.png@\n"), std::string::npos);
    EXPECT_NE(text.find("asset inputs:file = @rel/ao.png@\n"), std::string::npos);
    EXPECT_EQ(text.find("_metalness_tex"), std::string::npos);
    EXPECT_EQ(text.find("_normal_tex"), std::string::npos);
    // One warning for each dropped texture, metalness and normal. The rest of the stage is still
    // written.
    EXPECT_EQ(log.messages(QtWarningMsg).size(), 2u);
    EXPECT_TRUE(log.contains("Leaving normal texture out of 3D-Tiles_2K.usda: its path holds \"@@@\""));
    keep_for_readers(out, "hostile_paths.usda");

    const TextureSet all = {{"diffuse", "t/d.png"}, {"roughness", "t/r.png"}, {"metalness", "t/m.png"},
                            {"normal", "t/n.png"},  {"displacement", "t/h.png"}, {"emission", "t/e.png"},
                            {"opacity", "t/o.png"}, {"ao", "t/a.png"}};
    UsdBuilder().build("All-Maps", all, "", dir / "all.usda");
    keep_for_readers(dir / "all.usda", "all_channels.usda");
}
