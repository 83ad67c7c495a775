/*
 * Builds MaterialX documents from texture maps and constants and compares the text with what is
 * expected. Small cases take the text from document_text(), and shader_inputs() cuts the
 * standard_surface inputs out of it, so that a case lists a few lines instead of a whole document.
 * Cases about files go through build(), which writes into a temporary folder, and check the
 * written file and the captured log. A LogCapture has to exist before the call whose messages it
 * checks.
 */
#include <clocale>
#include <locale>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "qor/core/textures/materialx_builder.h"
#include "tests/core/textures/document_dump.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using qor::core::Json;
using qor::core::MaterialXBuilder;
using qor::core::TextureSet;

namespace {

// The inputs of the document's standard_surface, one line each, without indentation.
std::string shader_inputs(const std::string& text)
{
    // A document with no shader gives an empty string and a shader without a closing tag gives a
    // marker text, so a failed comparison tells the two apart.
    const auto begin = text.find("<standard_surface");
    const auto end = text.find("</standard_surface>");
    if (begin == std::string::npos)
        return "";
    if (end == std::string::npos)
        return "(childless shader)";
    // The block starts after the line break that follows the opening tag, which must therefore
    // stand on one line, and it still holds the spaces that indent the closing tag.
    std::string block = text.substr(text.find('\n', begin) + 1, end - text.find('\n', begin) - 1);
    std::string out;
    std::size_t pos = 0;
    while (pos < block.size()) {
        const auto nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl - pos);
        // For a line of spaces the search returns npos, and erasing npos characters empties the
        // line, so the closing tag's indentation adds nothing.
        line.erase(0, line.find_first_not_of(' '));
        if (!line.empty())
            out += line + "\n";
        pos = nl == std::string::npos ? block.size() : nl + 1;
    }
    return out;
}

}  // namespace

TEST(MaterialXBuilder, WritesTheGoldenDocument)
{
    qor::test::TempDir dir;
    const fs::path tex = dir / "materials/Wood-Floor_02_2K/textures";
    const TextureSet set = {
        {"normal", (tex / "Wood_NormalGL.jpg").string()},   {"diffuse", (tex / "Wood_Color.jpg").string()},
        {"roughness", (tex / "Wood_Roughness.jpg").string()}, {"glossiness", (tex / "Wood_Gloss.jpg").string()},
        {"ao", (tex / "Wood_AO.jpg").string()},             {"emission", (tex / "Wood_Emission.jpg").string()},
        {"displacement", (tex / "Wood_Displacement.png").string()},
    };
    const fs::path out = dir / "materials/Wood-Floor_02_2K/Wood-Floor_02_2K.mtlx";
    qor::test::LogCapture log;
    // The path has a doubled slash and a dot in it, and the returned path must have neither. The
    // folders and texture files do not exist, so build() has to create the folders and treat the
    // texture paths as text.
    const std::string written = MaterialXBuilder().build("Wood-Floor 02", set, dir.path().string() + "/materials//./Wood-Floor_02_2K/Wood-Floor_02_2K.mtlx");
    EXPECT_EQ(written, out.string());
    EXPECT_EQ(qor::test::read_file(out), qor::test::read_file(fs::path(QOR_TEST_DATA_DIR) / "materials/wood_floor_02.mtlx"));
    EXPECT_TRUE(log.contains("Generated MaterialX: " + out.string() + " (7 texture maps)"));
    keep_for_readers(out, "golden_wood_floor_02.mtlx");
}

TEST(MaterialXBuilder, SmallSetsAndConstants)
{
    const std::string base = "<input name=\"base\" type=\"float\" value=\"1.0\" />\n";
    // Each row is compared as one string, so the order of the inputs counts. In the row of
    // unusable values, a single number for opacity, a one-entry list for roughness and a two-entry
    // colour are dropped, while " 1.45 " is read as 1.45 and the fourth emission value is ignored.
    // An emission constant adds no emission weight; a texture does.
    const struct {
        const char* what;
        TextureSet set;
        Json constants;
        std::string inputs;
    } cases[] = {
        {"nothing at all", {}, nullptr, base},
        {"diffuse only", {{"diffuse", "d.png"}}, Json::object(),
         base + "<input name=\"base_color\" type=\"color3\" nodename=\"M_diffuse_img\" />\n"},
        {"ao replaces the base value", {{"ao", "a.png"}}, nullptr,
         "<input name=\"base\" type=\"float\" nodename=\"M_ao_img\" />\n"},
        {"constants in their order after base",
         {}, Json::parse(R"({"roughness": 0.35, "diffuse": [0.8, 0.5, 0.2], "unknown": 3})"),
         base + "<input name=\"specular_roughness\" type=\"float\" value=\"0.350000\" />\n"
                "<input name=\"base_color\" type=\"color3\" value=\"0.800000, 0.500000, 0.200000\" />\n"},
        {"a texture wins over a constant, base_color included",
         {{"diffuse", "d.png"}, {"roughness", "r.png"}},
         Json::parse(R"({"roughness": 0.5, "base_color": [1, 1, 1], "metalness": 1})"),
         base + "<input name=\"base_color\" type=\"color3\" nodename=\"M_diffuse_img\" />\n"
                "<input name=\"specular_roughness\" type=\"float\" nodename=\"M_roughness_img\" />\n"
                "<input name=\"metalness\" type=\"float\" value=\"1.000000\" />\n"},
        {"unusable values are skipped; text numbers and long colour lists are read",
         {}, Json::parse(R"({"opacity": 0.5, "ior": " 1.45 ", "metalness": "shiny", "roughness": [0.2],
                             "emission": [0.1, 0.2, 0.3, 0.4], "diffuse": [1, 2]})"),
         base + "<input name=\"ior\" type=\"float\" value=\"1.450000\" />\n"
                "<input name=\"emission_color\" type=\"color3\" value=\"0.100000, 0.200000, 0.300000\" />\n"},
        {"an emission texture adds the emission weight", {{"emission", "e.png"}}, nullptr,
         base + "<input name=\"emission_color\" type=\"color3\" nodename=\"M_emission_img\" />\n"
                "<input name=\"emission\" type=\"float\" value=\"1.0\" />\n"},
        {"diffuse and base_color constants: the first given is kept",
         {}, Json::parse(R"({"base_color": [0.1, 0.1, 0.1], "diffuse": [0.9, 0.9, 0.9]})"),
         base + "<input name=\"base_color\" type=\"color3\" value=\"0.100000, 0.100000, 0.100000\" />\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shader_inputs(MaterialXBuilder().document_text("M", c.set, c.constants)), c.inputs) << c.what;
}

TEST(MaterialXBuilder, NonFiniteNumbersNeverReachTheText)
{
    Json constants = Json::object();
    constants["roughness"] = std::numeric_limits<double>::quiet_NaN();
    constants["ior"] = "inf";
    constants["diffuse"] = Json::array({1.0, std::numeric_limits<double>::infinity(), 0.0});
    constants["metalness"] = 1e300;
    const std::string text = MaterialXBuilder().document_text("M", {}, constants);
    // The search covers the whole document, so the letters nan and inf may not occur in a tag or
    // name either.
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
    EXPECT_EQ(shader_inputs(text).find("specular_roughness"), std::string::npos);
    // Huge finite numbers are written whole, as Python's "%.6f" does.
    const auto at = text.find("name=\"metalness\" type=\"float\" value=\"1000000000000000052504760255204420248704468581108");
    ASSERT_NE(at, std::string::npos);
    // The text from name= to the opening quote of the value is 37 characters long, so at + 37 is
    // the first digit and the next quote closes the value. The seven characters before it are the
    // point and six decimals.
    EXPECT_EQ(text.substr(text.find('"', at + 37) - 7, 7), ".000000");
}

TEST(MaterialXBuilder, NumbersIgnoreTheLocale)
{
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // The locale object owns the new facet and frees it. The global locale applies to the whole
    // process, so it is put back before the check.
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new Comma));
    const std::string text = MaterialXBuilder().document_text("M", {}, Json::parse(R"({"roughness": 0.35})"));
    std::locale::global(before);
    EXPECT_NE(text.find("value=\"0.350000\""), std::string::npos);
}

TEST(MaterialXBuilder, ColourConstantHoldingTextFailsWithoutWriting)
{
    qor::test::TempDir dir;
    const fs::path out = dir / "new/M.mtlx";
    // Text inside a colour list throws, unlike a list of the wrong length, which is skipped.
    EXPECT_THROW(MaterialXBuilder().build("M", {}, out, Json::parse(R"({"diffuse": [0.5, "red", 0.5]})")),
                 std::invalid_argument);
    EXPECT_FALSE(fs::exists(out));
}

TEST(MaterialXBuilder, OutsideAndHostileTexturePaths)
{
    qor::test::TempDir dir;
    const fs::path out = dir / "mat/X-1.mtlx";
    // Paths below the document's folder are written relative to it; the other two stay as given.
    // Three entries are left out: the one with a newline, the one with a run of @ signs, and the
    // one with the byte 0xff, which is not valid UTF-8.
    const TextureSet set = {
        {"diffuse", (dir / "mat/textures/a&b\"c<d>e'f.png").string()},
        {"roughness", "/srv/shared/Rough ness.png"},
        {"metalness", (dir / "mat/textures/evil\nname.png").string()},
        {"opacity", (dir / "mat/textures/x@@@y.png").string()},
        {"normal", (dir / "mat/textures/n\xff.png").string()},
        {"ao", "relative/elsewhere_AO.png"},
    };
    qor::test::LogCapture log;
    MaterialXBuilder().build("X-1", set, out);
    const std::string text = qor::test::read_file(out);
    EXPECT_NE(text.find("value=\"textures/a&amp;b&quot;c&lt;d&gt;e'f.png\""), std::string::npos);
    EXPECT_NE(text.find("value=\"/srv/shared/Rough ness.png\""), std::string::npos);
    EXPECT_NE(text.find("value=\"relative/elsewhere_AO.png\""), std::string::npos);
    for (const char* left_out : {"X_1_metalness_img", "X_1_opacity_img", "X_1_normal"})
        EXPECT_EQ(text.find(left_out), std::string::npos) << left_out;
    EXPECT_EQ(log.messages(QtWarningMsg).size(), 3u);
    EXPECT_TRUE(log.contains("Leaving metalness texture out of X-1.mtlx: its path holds control characters"));
    // The count is the size of the set, with the three left-out maps included.
    EXPECT_TRUE(log.contains("(6 texture maps)"));
    keep_for_readers(out, "hostile_paths.mtlx");

    // An existing document is replaced whole.
    MaterialXBuilder().build("X-1", {}, out, Json::parse(R"({"ior": 1.5, "diffuse": [0.25, 0.5, 1]})"));
    EXPECT_EQ(qor::test::read_file(out).find("tiledimage"), std::string::npos);
    keep_for_readers(out, "constants_only.mtlx");
}
