// Catalogue text from the services is cut to sane lengths before it is stored.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "qor/core/common/json_text.h"
#include "qor/core/common/pytext.h"
#include "qor/providers/ambientcg.h"
#include "qor/providers/tarnwick.h"
#include "tests/providers/provider_fixture.h"
#include "tests/support/log_capture.h"

using qor::core::Json;
using qor::providers::AmbientCGConfig;
using qor::providers::AmbientCGProvider;
using qor::providers::TarnwickProvider;
using qor::test::LogCapture;
namespace pytext = qor::core::pytext;

namespace {

// Joins whole copies of the piece, so no character is split: repeat(E_ACUTE, 256) has 512 bytes
// but 256 code points.
std::string repeat(const std::string& piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The limits count code points, and these two pieces show it: 256 of E_ACUTE must pass uncut
// although they take 512 bytes, and 64 of SMILE remain from 70 although they take 256.
const std::string E_ACUTE = "\xC3\xA9";        // two bytes, one code point
const std::string SMILE = "\xF0\x9F\x98\x80";  // four bytes, one code point

}  // namespace

class CatalogueTextTest : public ProviderTest {};

// Each row converts one entry, checks one field of the record and counts the log lines. The
// conversions touch no file; the sync at the end shows that the same cut reaches the stored row.
TEST_F(CatalogueTextTest, LongTextIsCutInCodePointsWithOneLinePerEntry)
{
    AmbientCGConfig acg;
    acg.media_host = "https://media.example";
    AmbientCGProvider ambient(*db, home / "m.json", acg);
    TarnwickProvider maker(*db);

    Json many_tags = Json::array();
    for (int i = 0; i < 250; ++i)
        many_tags.push_back(i == 0 ? repeat(SMILE, 70) : "t" + std::to_string(i));
    // A number among the texts must come through as 7, neither cut nor dropped, and it still takes
    // one of the 200 places, which is why the last tag kept is t199.
    many_tags[1] = 7;

    const struct {
        const char* what;
        // These functions hold ambient and maker by reference, so both providers have to be
        // declared before the table and outlive it.
        std::function<std::optional<Json>(const Json&)> convert;
        Json entry;
        const char* key;
        std::function<void(const Json&)> check;
        bool logged;
    } cases[] = {
        {"a name at the bound is kept", [&](const Json& e) { return ambient.to_db_record(e); },
         {{"id", "Rock1"}, {"display_name", repeat(E_ACUTE, 256)}}, "display_name",
         [](const Json& v) { EXPECT_EQ(v, repeat(E_ACUTE, 256)); }, false},
        {"a name of 1 MiB", [&](const Json& e) { return ambient.to_db_record(e); },
         {{"id", "Rock1"}, {"display_name", repeat(E_ACUTE, 1 << 19)}}, "display_name",
         [](const Json& v) { EXPECT_EQ(v, repeat(E_ACUTE, 256)); }, true},
        {"tags: the first 200, each cut, other kinds kept", [&](const Json& e) { return ambient.to_db_record(e); },
         {{"id", "Rock1"}, {"tags", many_tags}}, "tags",
         [](const Json& v) {
             // A failed ASSERT returns from this lambda only, which is enough to keep the index
             // reads below off a shorter array.
             ASSERT_EQ(v.size(), 200u);
             EXPECT_EQ(v[0], repeat(SMILE, 64));
             EXPECT_EQ(v[1], 7);
             EXPECT_EQ(v[199], "t199");
         },
         true},
        {"maps", [&](const Json& e) { return ambient.to_db_record(e); },
         {{"id", "Rock1"}, {"maps", {repeat("m", 65)}}}, "available_maps",
         [](const Json& v) { EXPECT_EQ(v, Json::array({repeat("m", 64)})); }, true},
        {"a description-length metadata text", [&](const Json& e) { return ambient.to_db_record(e); },
         {{"id", "Rock1"}, {"creation_method", repeat("x", 5000)}}, "metadata",
         [](const Json& v) { EXPECT_EQ(pytext::length(v["creation_method"].get<std::string>()), 4000u); }, true},
        {"the maker's category and sub-category", [&](const Json& e) { return maker.to_db_record(e); },
         {{"id", "Rock1"}, {"category", repeat("c", 300)}, {"sub_category", repeat(SMILE, 257)}}, "category",
         [](const Json& v) { EXPECT_EQ(v, repeat("c", 256)); }, true},
        {"the maker's tags given as one text", [&](const Json& e) { return maker.to_db_record(e); },
         {{"id", "Rock1"}, {"tags", repeat("w", 100) + ", oak"}}, "tags",
         [](const Json& v) { EXPECT_EQ(v, Json::array({repeat("w", 64), "oak"})); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so the count below covers a single conversion.
        LogCapture log;
        const auto record = c.convert(c.entry);
        ASSERT_TRUE(record);
        c.check(record->at(c.key));
        const auto lines = log.messages();
        // One line per entry, however many of its values were cut: the maker's row shortens a
        // category of 300 and a sub-category of 257 and still logs once.
        EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
        if (c.logged && !lines.empty()) {
            EXPECT_NE(lines[0].find("Cut the long text of"), std::string::npos) << lines[0];
        }
    }

    // Stored as cut: the catalogue never holds the long value.
    qor::test::write_file(home / "m.json", qor::core::json_text::dumps(Json::array(
                                               {{{"id", "Rock1"}, {"display_name", repeat("n", 100000)}}})));
    // The manifest was written after the provider was built, so the sync has to read the file when
    // it is called.
    EXPECT_EQ(ambient.sync(), 1);
    EXPECT_EQ(db->get_material("Rock1")->at("display_name"), repeat("n", 256));
}
