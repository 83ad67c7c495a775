/*
 * Runs DCCCaptureWorker on payloads with good, missing, odd and wrongly typed values, and checks
 * the files, catalogue row, warnings and thumbnail that result. CaptureImport wraps a run so that
 * a test gives a payload and an id and gets back an Outcome with the steps, the labels and either
 * the completed id or the failure text. The id names the material folder, its documents and the
 * row, so the checks find everything through it. The CaptureRules tests call the swatch and
 * formatting functions directly, without a worker or database.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <QImage>
#include <gtest/gtest.h>

#include "qor/core/common/json_text.h"
#include "qor/ui/dialogs/dcc_capture_worker.h"
#include "qor/ui/dialogs/import_rules.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/ui/import_fixture.h"

namespace fs = std::filesystem;
using qor::core::Json;
using qor::core::json_text::loads;
using qor::ui::DCCCaptureWorker;

namespace {

// Directory iteration has no defined order, so the names are sorted to make them comparable.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Scaling and encoding can shift a colour slightly. For a red of 200, 203 still counts as near and
// 204 does not.
bool near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3
        && std::abs(a.blue() - b.blue()) <= 3;
}

}  // namespace

class CaptureImport : public ImportTest {
protected:
    // The worker lives only for this call, so tests judge a run by the returned Outcome and by
    // what is on disk and in the database.
    Outcome capture(const Json& payload, const std::string& id, const std::string& name = "Captured Material")
    {
        DCCCaptureWorker worker(*db, payload, id, name, "Metal", {"dcc"});
        return run(worker);
    }
    Json row(const std::string& id) { return db->get_material(id).value_or(Json()); }
    std::string path(const fs::path& p) const { return p.string(); }
};

TEST_F(CaptureImport, AnEmptyCaptureStillMakesAMaterial)
{
    const std::string id = "dcc_captured_material_000001";
    const Outcome out = capture(Json::object(), id);
    ASSERT_EQ(out.completed, id) << out.failed;
    // The six steps are reported once each and in order, even when a step has nothing to work on.
    EXPECT_EQ(out.steps, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(out.labels, (std::vector<std::string>{"Copying textures", "Analysing copies", "Generating MaterialX",
                                                    "Generating USD", "Generating thumbnail", "Saving to library"}));
    EXPECT_TRUE(fs::is_empty(material_dir(id) / "textures"));
    // Custom takes the place of a resolution when no texture name gives one, in the file names as
    // well as in the row.
    EXPECT_TRUE(fs::exists(material_dir(id) / (id + "_Custom.mtlx")));
    EXPECT_TRUE(fs::exists(material_dir(id) / (id + "_Custom.usda")));
    EXPECT_FALSE(fs::exists(thumbnail(id)));
    const Json r = row(id);
    EXPECT_EQ(r["available_maps"], Json::array());
    EXPECT_EQ(r["cached_resolution"], "Custom");
    EXPECT_EQ(r["resolutions"], Json::array({"Custom"}));
    // With neither a map nor a base colour there is no thumbnail, and the row holds an empty path
    // instead of naming a file that does not exist.
    EXPECT_EQ(r["local_thumb_path"], "");
    EXPECT_EQ(r["source"], "local");
    EXPECT_EQ(r["is_downloaded"], 1);
}

TEST_F(CaptureImport, CopiesWhatExistsAndUsesTheMatchersChannels)
{
    const fs::path dcc = home / "dcc/4K";  // a token in a DCC-side folder is not seen
    // The image is only 64 pixels wide, so the 4K recorded below comes from the file name and not
    // from the pixels.
    qor::test::write_image(dcc / "wood-4k-color.png", QSize(64, 32), QColor(200, 50, 50));
    qor::test::write_image(dcc / "Oak_Roughness.png", QSize(64, 64));
    qor::test::write_file(dcc / "tex3.png", "unrecognised");
    // A read-only source must not stop the import.
    fs::permissions(dcc / "wood-4k-color.png", fs::perms(0444));
    // The slots cover three outcomes: three files exist and are copied, two paths lead nowhere and
    // are warned about, and the empty string and the number are passed over without a warning.
    const Json payload = {
        {"name", "Wood"},
        {"textures",
         {{"diffuse", path(dcc / "wood-4k-color.png")},
          {"roughness", path(dcc / "Oak_Roughness.png")},
          {"extra", path(dcc / "tex3.png")},
          {"normal", path(home / "gone/normal.png")},
          {"ao", "relative/ao.png"},
          {"opacity", ""},
          {"emission", 5}}},
        {"params", {{"roughness", 0.4}}},
    };
    const std::string id = "dcc_wood_000002";
    qor::test::LogCapture log;
    const Outcome out = capture(payload, id, "Wood");
    ASSERT_EQ(out.completed, id) << out.failed;

    // The list is exact, so a warning for opacity or emission would fail the test. The order
    // follows the payload, with normal before ao.
    EXPECT_EQ(log.messages(QtWarningMsg),
              (std::vector<std::string>{"Texture not found, skipping: " + path(home / "gone/normal.png"),
                                        "Texture not found, skipping: relative/ao.png"}));
    EXPECT_EQ(names_in(material_dir(id) / "textures"),
              (std::vector<std::string>{"Oak_Roughness.png", "tex3.png", "wood-4k-color.png"}));
    const Json r = row(id);
    // tex3.png is copied but gets no channel: once other copies are recognised by name, the slot
    // name "extra" is not used for it.
    EXPECT_EQ(r["available_maps"], Json::array({"diffuse", "roughness"}));
    EXPECT_EQ(r["cached_resolution"], "4K");
    EXPECT_EQ(r["mtlx_path"], path(material_dir(id) / (id + "_4K.mtlx")));
    // The recorded size equals that of the finished folder, so it has to be measured after the
    // documents are written.
    EXPECT_EQ(r["cache_size_bytes"], qor::ui::folder_size(material_dir(id)));
    EXPECT_EQ(r["local_thumb_path"], path(thumbnail(id)));
    const QImage thumb(QString::fromStdString(thumbnail(id).string()));
    // The longer side is scaled to 256 and the ratio is kept: 64 by 32 becomes 256 by 128.
    EXPECT_EQ(thumb.size(), QSize(256, 128));
    // The colour is that of the diffuse image, which shows that it was chosen over the roughness
    // map.
    EXPECT_TRUE(near(thumb.pixelColor(128, 64), QColor(200, 50, 50)));
}

TEST_F(CaptureImport, UnrecognisedCopiesKeepTheCapturesSlotNames)
{
    const fs::path a = home / "a", b = home / "b";
    // Names such as tex1 say nothing about a channel, so here the slot names from the payload
    // decide.
    qor::test::write_image(a / "tex1.png", QSize(8, 8));
    qor::test::write_image(b / "tex2.png", QSize(8, 8));
    const std::string id = "dcc_slots_000003";
    const Outcome out = capture({{"textures", {{"diffuse", path(a / "tex1.png")}, {"normal", path(b / "tex2.png")}}}}, id);
    ASSERT_EQ(out.completed, id) << out.failed;
    EXPECT_EQ(row(id)["available_maps"], Json::array({"diffuse", "normal"}));
    const std::string mtlx = qor::test::read_file(material_dir(id) / (id + "_Custom.mtlx"));
    EXPECT_NE(mtlx.find("textures/tex1.png"), std::string::npos);
    EXPECT_NE(mtlx.find("textures/tex2.png"), std::string::npos);

    // Two files of one name: the later slot's file replaces the earlier one, even a read-only copy.
    qor::test::write_file(a / "tex.png", "first");
    qor::test::write_file(b / "tex.png", "second");
    fs::permissions(a / "tex.png", fs::perms(0444));
    const std::string id2 = "dcc_same_000004";
    const Outcome out2 = capture({{"textures", {{"diffuse", path(a / "tex.png")}, {"normal", path(b / "tex.png")}}}}, id2);
    ASSERT_EQ(out2.completed, id2) << out2.failed;
    EXPECT_EQ(qor::test::read_file(material_dir(id2) / "textures/tex.png"), "second");
    // Both slots stay listed although they now share the single remaining file.
    EXPECT_EQ(row(id2)["available_maps"], Json::array({"diffuse", "normal"}));
}

TEST_F(CaptureImport, AnythingButARegularFileFailsTheImportUnopened)
{
    qor::test::write_image(home / "dcc/Oak_Color.png", QSize(8, 8));
    qor::test::make_fifo(home / "dcc/pipe.png");
    fs::create_directories(home / "dcc/folder.png");
    int n = 0;
    // A folder, a pipe and a device. Reading /dev/zero never reaches an end, so a copy that opened
    // it would not finish.
    for (const fs::path& bad : {home / "dcc/folder.png", home / "dcc/pipe.png", fs::path("/dev/zero")}) {
        const std::string id = "dcc_bad_00000" + std::to_string(n++);
        // The good texture comes first, so the failure may follow a finished copy, and still no
        // material folder may be left behind.
        const Json payload = {{"textures", {{"diffuse", path(home / "dcc/Oak_Color.png")}, {"normal", path(bad)}}}};
        const Outcome out = capture(payload, id);  // a FIFO opened for reading would hang here
        // Only step 0 was reported, so the run stopped while copying and wrote no documents.
        EXPECT_EQ(out.steps, std::vector<int>{0}) << bad;
        EXPECT_NE(out.failed, "") << bad;
        EXPECT_FALSE(fs::exists(material_dir(id))) << bad;
        EXPECT_FALSE(db->get_material(id).has_value());
    }
}

// Wherever the run stops (an error, or the program ending while it runs), the library holds
// nothing that looks like the material until the catalogue records it.
TEST_F(CaptureImport, NothingLooksLikeTheMaterialUntilItIsRecorded)
{
    qor::test::write_image(home / "dcc/Oak_Color.png", QSize(8, 8));
    const std::string id = "dcc_oak_000002";
    DCCCaptureWorker worker(*db, Json{{"textures", {{"diffuse", path(home / "dcc/Oak_Color.png")}}}}, id, "Oak",
                            "Metal", {});
    // Step 5 is announced before the row is saved and still shows none; the folder becomes visible
    // only with completion.
    EXPECT_EQ(library_while_running(worker, id),
              (std::vector<std::string>{"step 0: none", "step 1: none", "step 2: none", "step 3: none",
                                        "step 4: none", "step 5: none", "completed: folder"}));
}

TEST_F(CaptureImport, ValuesOfTheWrongKindCountAsAbsent)
{
    // Lists, a string, nulls and a number stand where objects or text belong, and the last payload
    // is not an object at all. Id and name are passed separately, so the import can still
    // complete.
    const char* payloads[] = {
        R"({"textures": ["/tmp/a.png"], "params": [0.5]})",
        R"({"textures": "/tmp/a.png", "params": "red"})",
        R"({"textures": null, "params": null, "name": 7, "renderer": null})",
        R"([1, 2, 3])",
    };
    int n = 0;
    for (const char* text : payloads) {
        const std::string id = "dcc_kinds_00000" + std::to_string(n++);
        const Outcome out = capture(loads(text), id);
        ASSERT_EQ(out.completed, id) << text << ": " << out.failed;
        EXPECT_EQ(row(id)["available_maps"], Json::array()) << text;
    }

    // Constants that are not numbers are dropped with a warning; the rest reach the document.
    qor::test::LogCapture log;
    const std::string id = "dcc_colours_000009";
    const Outcome out = capture(loads(R"({"params": {"diffuse": "red", "roughness": 0.4,
        "base_color": [0.1, "x", 0.3], "metalness": true, "emission": [1, 0.5, 0.25]}})"), id);
    ASSERT_EQ(out.completed, id) << out.failed;
    // One warning each for the word "red", the base_color holding "x" and the boolean metalness. A
    // single bad component drops its whole colour; roughness and emission remain.
    EXPECT_EQ(log.messages(QtWarningMsg).size(), 3u);
    const std::string mtlx = qor::test::read_file(material_dir(id) / (id + "_Custom.mtlx"));
    EXPECT_NE(mtlx.find("0.400000"), std::string::npos);
    EXPECT_NE(mtlx.find("1.000000, 0.500000, 0.250000"), std::string::npos);
    EXPECT_EQ(mtlx.find("red"), std::string::npos);
}

TEST(CaptureRules, SwatchColour)
{
    // Components are clamped to 0..1, multiplied by 255 and cut, not rounded: 0.5 gives 127.5 and
    // so 127, while 1.2 gives 255. A fourth component is ignored. A base_color of 0 or an empty
    // list gives way to diffuse, but 0.8 or a list of two does not and yields no colour.
    const struct {
        const char* constants;
        std::optional<QColor> colour;
    } cases[] = {
        {R"({"base_color": [0.5, 0.25, 1.2]})", QColor(127, 63, 255)},
        {R"({"base_color": [0.2, 0.4, 0.6, 1.0]})", QColor(51, 102, 153)},
        {R"({"base_color": 0, "diffuse": [0.9, 0.1, 0.1]})", QColor(229, 25, 25)},
        {R"({"base_color": [], "diffuse": [0.9, 0.1, 0.1]})", QColor(229, 25, 25)},
        {R"({"diffuse": [-1, 2, 0.999]})", QColor(0, 255, 254)},
        {R"({"base_color": 0.8, "diffuse": [0.9, 0.1, 0.1]})", std::nullopt},
        {R"({"base_color": [0.5, 0.5]})", std::nullopt},
        {R"({"roughness": 0.5})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qor::ui::swatch_color(loads(c.constants)), c.colour) << c.constants;
}

TEST_F(CaptureImport, ThumbnailFromAMapElseASwatch)
{
    const fs::path dcc = home / "dcc";
    qor::test::write_corrupt_image(dcc / "broken_diffuse.png");
    qor::test::write_image(dcc / "Oak_Roughness.png", QSize(32, 32), QColor(20, 200, 20));
    // A case without a colour expects no thumbnail file and an empty path in the row.
    const struct {
        const char* name;
        Json payload;
        std::optional<QColor> colour;
    } cases[] = {
        {"swatch", {{"params", {{"base_color", {0.5, 0.25, 1.2}}}}}, QColor(127, 63, 255)},
        {"diffuse swatch", {{"params", {{"base_color", 0}, {"diffuse", {0.9, 0.1, 0.1}}}}}, QColor(229, 25, 25)},
        {"undecodable diffuse", {{"textures", {{"diffuse", path(dcc / "broken_diffuse.png")}}},
                                 {"params", {{"base_color", {0.5, 0.5, 0.5}}}}}, std::nullopt},
        {"roughness map", {{"textures", {{"roughness", path(dcc / "Oak_Roughness.png")}}},
                           {"params", {{"base_color", {0.9, 0.1, 0.1}}}}}, QColor(20, 200, 20)},
    };
    // Gives each case its own id, so no case can find the thumbnail or row of an earlier one.
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "dcc_thumb_00000" + std::to_string(n++);
        const Outcome out = capture(c.payload, id);
        ASSERT_EQ(out.completed, id) << c.name << ": " << out.failed;
        // The undecodable diffuse has a usable base_color beside it and still gets no thumbnail:
        // the swatch serves captures without a map, not those whose map cannot be read. In the
        // roughness case the map likewise wins over the base colour.
        if (c.colour) {
            const QImage thumb(QString::fromStdString(thumbnail(id).string()));
            // Swatches are 256 square, and the 32 pixel map is enlarged to the same size.
            EXPECT_EQ(thumb.size(), QSize(256, 256)) << c.name;
            EXPECT_TRUE(near(thumb.pixelColor(100, 100), *c.colour)) << c.name << " " << thumb.pixelColor(100, 100).name().toStdString();
            EXPECT_EQ(row(id)["local_thumb_path"], path(thumbnail(id))) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(thumbnail(id))) << c.name;
            EXPECT_EQ(row(id)["local_thumb_path"], "") << c.name;
        }
    }
}

TEST(CaptureRules, FormatParam)
{
    // The JSON type decides the form: 1.0 is a float and gets four decimals, 2 is an integer and
    // stays bare. A list of three or four numbers shows its first three with three decimals, while
    // a list of two is printed as a list. Other values follow Python's spelling, as in True, None
    // and single quotes inside lists.
    const struct {
        const char* value;
        const char* text;
    } cases[] = {
        {"[0.8, 0.2, 0.1]", "(0.800, 0.200, 0.100)"},
        {"[1, 0.5, 0, 1]", "(1.000, 0.500, 0.000)"},
        {"0.45", "0.4500"},
        {"1.23456", "1.2346"},
        {"1.0", "1.0000"},
        {"2", "2"},
        {"-7", "-7"},
        {"[0.5, 0.25]", "[0.5, 0.25]"},
        {"1e16", "10000000000000000.0000"},
        {"[\"a\", \"b\", \"c\"]", "['a', 'b', 'c']"},
        {"\"text\"", "text"},
        {"true", "True"},
        {"null", "None"},
        {"{\"a\": [1, 2.5]}", "{'a': [1, 2.5]}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qor::ui::format_param(loads(c.value)).toStdString(), c.text) << c.value;
}
