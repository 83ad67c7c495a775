/*
 * Runs TextureMatcher on real temporary folders and checks which image file it picks for each
 * channel. The helper match() writes the files, asks for the best paths and cuts the folder
 * prefix, so that the large table can compare plain relative names. The remaining tests call the
 * matcher directly, for the score and note behind a choice, for the spelling of the folder path
 * and for symbolic links.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/core/textures/texture_matcher.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using qor::core::TextureMatcher;
using qor::core::TextureSet;

namespace {

// Matches a folder holding the given files and returns the set with the folder prefix cut.
std::vector<std::pair<std::string, std::string>> match(const std::vector<std::string>& files)
{
    qor::test::TempDir dir;
    for (const std::string& f : files)
        qor::test::write_file(dir / f, "x");
    std::vector<std::pair<std::string, std::string>> out;
    const std::string prefix = dir.path().string() + "/";
    // The pairs keep the order in which the set is walked, and Expected is a vector, so the
    // comparison checks the order of the channels as well as the files.
    for (const auto& [channel, path] : TextureMatcher::get_best_paths(dir.path())) {
        // Searching backwards from position 0 can match only at the front, which makes this a
        // starts-with test.
        EXPECT_EQ(path.rfind(prefix, 0), 0u) << path;
        out.emplace_back(channel, path.substr(prefix.size()));
    }
    return out;
}

using Expected = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(TextureMatcher, SortsRealWorldPacksIntoChannels)
{
    // In the first case NormalDX and NormalGL have names of equal length, and the OpenGL file is
    // expected although the DirectX one is written first. The preview Bricks.png and the .mtlx
    // file land in no channel, and neither do the arm map and the .exr normal map of the second
    // case. In the case of equal scores and lengths, Wood_Col_B is written before Wood_Col_A and
    // still loses, so the order of writing does not decide.
    const struct {
        const char* what;
        std::vector<std::string> files;
        Expected expected;
    } cases[] = {
        {"token-named pack with GL and DX normals and a preview",
         {"Bricks_2K-JPG_NormalDX.jpg", "Bricks_2K-JPG_Color.jpg", "Bricks_2K-JPG_Roughness.jpg",
          "Bricks_2K-JPG_NormalGL.jpg", "Bricks_2K-JPG_AmbientOcclusion.jpg", "Bricks_2K-JPG_Displacement.jpg",
          "Bricks.png", "Bricks_2K-JPG.mtlx"},
         {{"diffuse", "Bricks_2K-JPG_Color.jpg"}, {"roughness", "Bricks_2K-JPG_Roughness.jpg"},
          {"normal", "Bricks_2K-JPG_NormalGL.jpg"}, {"displacement", "Bricks_2K-JPG_Displacement.jpg"},
          {"ao", "Bricks_2K-JPG_AmbientOcclusion.jpg"}}},
        {"lower-case short tokens, resolution last",
         {"rock_wall_diff_2k.jpg", "rock_wall_rough_2k.jpg", "rock_wall_disp_2k.png", "rock_wall_arm_2k.jpg",
          "rock_wall_nor_gl_2k.exr"},
         {{"diffuse", "rock_wall_diff_2k.jpg"}, {"roughness", "rock_wall_rough_2k.jpg"},
          {"displacement", "rock_wall_disp_2k.png"}}},
        {"glossiness workflow, upper-case extension, unlisted maps",
         {"Wood_Albedo.jpg", "Wood_Gloss.jpg", "Wood_Normal.PNG", "Wood_Specular.jpg", "Wood_Cavity.jpg",
          "Wood_Metalness.tif", "Wood_Opacity.tga"},
         {{"diffuse", "Wood_Albedo.jpg"}, {"glossiness", "Wood_Gloss.jpg"}, {"metalness", "Wood_Metalness.tif"},
          {"normal", "Wood_Normal.PNG"}, {"opacity", "Wood_Opacity.tga"}}},
        {"keyword 'ao' inside a word fills ao when nothing better exists",
         {"Cacao_Color.png"}, {{"diffuse", "Cacao_Color.png"}, {"ao", "Cacao_Color.png"}}},
        {"a real ao map beats the keyword inside 'cacao'",
         {"Cacao_Color.png", "Cacao_AO.png"}, {{"diffuse", "Cacao_Color.png"}, {"ao", "Cacao_AO.png"}}},
        {"one file serves two channels", {"Metal_Roughness.png"},
         {{"roughness", "Metal_Roughness.png"}, {"metalness", "Metal_Roughness.png"}}},
        {"token beats keyword; dots separate tokens inside the stem",
         {"BricksColor.png", "Color_Bricks.png", "Rock.Color.png"}, {{"diffuse", "Rock.Color.png"}}},
        {"equal scores: the shorter name wins in any order", {"Wood_Color_2.png", "Wood_Color.png"},
         {{"diffuse", "Wood_Color.png"}}},
        {"equal scores and lengths: the first listed wins", {"Wood_Col_B.png", "Wood_Col_A.png"},
         {{"diffuse", "Wood_Col_A.png"}}},
        {"a sub-folder competes on equal terms", {"Material_Color_Long.png", "maps/m_Color.png"},
         {{"diffuse", "maps/m_Color.png"}}},
        {"JPEG XL and hidden names are not textures", {"Wood_Color.jxl", ".png", "_Color.txt"}, {}},
    };
    // Each case gets a fresh folder from match(), so files of one case cannot compete in another.
    for (const auto& c : cases)
        EXPECT_EQ(match(c.files), c.expected) << c.what;
}

TEST(TextureMatcher, ScoresAndNormalConvention)
{
    qor::test::TempDir dir;
    for (const char* f : {"Bricks_NormalDX.jpg", "Bricks_NormalGL.jpg", "Floor_Color.png"})
        qor::test::write_file(dir / f, "x");
    const auto scores = TextureMatcher::classify(dir.path());
    // Three files give two entries because both normal maps compete for one channel.
    ASSERT_EQ(scores.size(), 2u);
    EXPECT_EQ(scores.begin()->first, "diffuse");
    const auto& normal = scores.at("normal");
    // The score is the bare token weight: the choice of OpenGL over DirectX shows in the note, not
    // in the number.
    EXPECT_EQ(normal.score, TextureMatcher::W_TOKEN);
    EXPECT_EQ(normal.note, "OpenGL");
    EXPECT_EQ(scores.at("diffuse").note, "");

    // A stem that names both conventions, such as dx_gl, counts as DirectX, and one that names
    // neither gets an empty note.
    const struct { const char* stem; const char* note; } notes[] = {
        {"Bricks_NormalDX", "DirectX"}, {"x_nrm_gl", "OpenGL"}, {"dx_gl", "DirectX"}, {"Wood_Normal", ""}};
    for (const auto& n : notes)
        EXPECT_EQ(TextureMatcher::normal_note(n.stem), n.note) << n.stem;
}

TEST(TextureMatcher, FolderFormsAndMissingFolders)
{
    qor::test::TempDir dir;
    qor::test::write_file(dir / "tex/a_Color.png", "x");
    // A missing folder and a path that leads to a file both give an empty set, not an exception.
    EXPECT_TRUE(TextureMatcher::get_best_paths(dir / "missing").empty());
    EXPECT_TRUE(TextureMatcher::get_best_paths(dir / "tex/a_Color.png").empty());

    // The folder comes back as given, with "." and doubled separators dropped.
    const std::string given = dir.path().string() + "/./tex//";
    EXPECT_EQ(TextureMatcher::get_best_paths(given).at("diffuse"), dir.path().string() + "/tex/a_Color.png");

    // A relative folder stays relative.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const TextureSet relative = TextureMatcher::get_best_paths("tex");
    // The working directory belongs to the whole process, so it is put back before anything is
    // checked and before the temporary folder goes away.
    fs::current_path(before);
    EXPECT_EQ(relative.at("diffuse"), "tex/a_Color.png");
}

TEST(TextureMatcher, FollowsFileLinksButNotFolderLinks)
{
    qor::test::TempDir dir;
    qor::test::write_file(dir / "elsewhere/x_Roughness.png", "x");
    qor::test::write_file(dir / "elsewhere/y_Color.png", "x");
    fs::create_directories(dir / "tex");
    fs::create_symlink(dir / "elsewhere/x_Roughness.png", dir / "tex/link_Roughness.png");
    // The linked folder also holds y_Color.png. If the matcher entered it, a diffuse entry would
    // appear and the set would have two entries.
    fs::create_directory_symlink(dir / "elsewhere", dir / "tex/linked");
    const TextureSet set = TextureMatcher::get_best_paths(dir / "tex");
    ASSERT_EQ(set.size(), 1u);
    // The path reported is that of the link itself, not of the file it points to.
    EXPECT_EQ(set.at("roughness"), (dir / "tex/link_Roughness.png").string());
}
