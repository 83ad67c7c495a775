/*
 * Pins down the fixed tables and path rules of the configuration: the category map, the data
 * folder lookup, the texture matching rules and the accepted extensions. The tables are checked by
 * size and by sample entries, so an added, lost or regrouped entry shows up here. Folder lookup
 * runs on real temporary folders, because its result depends on what exists on disk.
 */
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "qor/core/settings/config.h"
#include "qor/core/common/pytext.h"
#include "tests/support/temp_dir.h"

using namespace qor::core;
namespace fs = std::filesystem;

TEST(Config, CategoryMapKeepsTheProgramsGrouping)
{
    EXPECT_EQ(AMBIENTCG_CATEGORY_MAP.size(), 104u);
    std::set<std::string> categories;
    for (const auto& [word, category] : AMBIENTCG_CATEGORY_MAP)
        categories.insert(category);
    EXPECT_EQ(categories.size(), 20u);

    // Keys are case-sensitive: the map knows "Grass", but neither "wood" nor "WOOD" is found.
    const struct {
        const char* word;
        const char* category;  // "" when the word is not a key
    } cases[] = {
        {"Grass", "Ground/Terrain"},      {"Misc", "Uncategorized"},     {"Painting", "Fabric/Textile"},
        {"Sign", "Metal"},                {"Foil", "Paper/Packaging"},   {"Roofing", "Stone/Masonry"},
        {"RoofingTiles", "Ceramic/Porcelain"}, {"ThatchedRoof", "Plants/Foliage"}, {"Rocks", "Stone/Masonry"},
        {"Ivory", "Organic (Hard)"},      {"Sticker", "Adhesives/Labels/Decals"}, {"wood", ""}, {"WOOD", ""},
    };
    for (const auto& c : cases) {
        // A missing word is turned into an empty string, so one comparison serves both found and
        // absent keys.
        const auto it = AMBIENTCG_CATEGORY_MAP.find(c.word);
        EXPECT_EQ(it == AMBIENTCG_CATEGORY_MAP.end() ? std::string() : it->second, c.category) << c.word;
    }
}

TEST(Config, DataFolderBesideTheExecutableElseInItsParent)
{
    qor::test::TempDir root;
    const fs::path exe = root / "app/bin";
    fs::create_directories(exe);

    // Nothing exists: the parent's data folder, unchecked.
    EXPECT_EQ(derive_data_dir(exe, std::nullopt), root / "app/data");
    EXPECT_EQ(derive_package_dir(exe), exe / "qor");

    // Once a data folder exists beside the executable it wins over the parent's.
    fs::create_directories(exe / "data");
    EXPECT_EQ(derive_data_dir(exe, std::nullopt), exe / "data");

    // A self-extracting form always takes its unpack folder, even with data beside the exe.
    EXPECT_EQ(derive_data_dir(exe, root / "unpacked"), root / "unpacked/data");

    // A file named data is not a data folder.
    qor::test::TempDir other;
    qor::test::write_file(other / "bin/data", "x");
    EXPECT_EQ(derive_data_dir(other / "bin", std::nullopt), other / "data");

    EXPECT_EQ(assets_dir(), data_dir().parent_path() / "assets");
}

TEST(Config, TextureRulesFindWholeTokensOnly)
{
    ASSERT_EQ(TEXTURE_RULES.size(), 9u);
    // A token must stand alone between separators, while a keyword may sit inside a word:
    // "wood_colorful" has the keyword but no token. The reverse happens too, as "wood.COL" matches
    // as a token and not as a keyword.
    const struct {
        const char* rule;
        const char* stem;
        bool token;
        bool keyword;
    } cases[] = {
        {"diffuse", "Bricks076_2K_Color", true, true},
        {"diffuse", "albedo", false, true},
        {"diffuse", "wood_colorful", false, true},
        {"diffuse", "wood.COL", true, false},
        {"diffuse", "wood_color\n", false, true},  // a trailing line break is no end of stem
        {"normal", "rock_NormalGL", true, true},
        {"normal", "rock_bump", true, true},
        {"displacement", "rock_NormalGL", false, false},
        {"displacement", "rock_bump", false, false},
        {"displacement", "rock-height-2k", true, true},
        {"ao", "cacao_color", false, true},
        {"opacity", "leaf_mask", true, true},
    };
    for (const auto& c : cases) {
        // Asserted before use, since an unknown rule id would give a null pointer to dereference.
        const TextureRule* rule = find_texture_rule(c.rule);
        ASSERT_NE(rule, nullptr) << c.rule;
        EXPECT_EQ(rule->matches_token(c.stem), c.token) << c.rule << " " << c.stem;
        EXPECT_EQ(rule->matches_keyword(c.stem), c.keyword) << c.rule << " " << c.stem;
    }

    // With an empty token list no regex is built, so no token can match; keywords still work and
    // ignore case.
    const TextureRule bare("custom", "Custom", "Raw", {}, {"thing"});
    EXPECT_FALSE(bare.compiled_regex.has_value());
    EXPECT_FALSE(bare.matches_token("a_thing"));
    EXPECT_TRUE(bare.matches_keyword("A_THING"));

    // Colour images are sRGB; the other rules must not be, or their data would be
    // colour-converted.
    for (const auto& rule : TEXTURE_RULES)
        EXPECT_EQ(rule.color_space == "sRGB", rule.id == "diffuse" || rule.id == "emission") << rule.id;
}

TEST(Config, TextureExtensions)
{
    // Case is folded before the lookup. The bare name "png" has no suffix and is therefore
    // refused.
    const struct {
        const char* file;
        bool allowed;
    } cases[] = {{"a.PNG", true}, {"a.jpeg", true}, {"a.Tx", true}, {"a.jxl", false}, {"a.bmp", false}, {"png", false}};
    for (const auto& c : cases)
        EXPECT_EQ(ALLOWED_TEXTURE_EXTENSIONS.count(pytext::ascii_lower(pytext::suffix(c.file))) == 1, c.allowed) << c.file;
}
