// The start-up sync over a manifest: whatever path it takes (the manifest read again and written
// row by row, or recognised and only stamped again), the catalogue ends as a full write leaves it.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/providers/ambientcg.h"
#include "qor/providers/manifest_reader.h"
#include "tests/providers/provider_fixture.h"
#include "tests/support/http_fake.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using qor::core::Connection;
using qor::core::Database;
using qor::core::Json;
using qor::providers::AmbientCGConfig;
using qor::providers::AmbientCGProvider;
using qor::test::FakeReply;
using qor::test::HttpFake;
using qor::test::LogCapture;
namespace ambientcg = qor::providers::ambientcg;
namespace json_text = qor::core::json_text;

namespace {

AmbientCGConfig offline_config()
{
    AmbientCGConfig config;
    config.proxy_base = "http://127.0.0.1:9";
    config.allow_loopback_http = true;
    config.media_host = "https://media.example";
    return config;
}

// Every row of a catalogue, each time stamp replaced by its rank among the catalogue's stamps:
// two catalogues that went through the same writes in the same order compare equal.
std::vector<Json> contents(Database& db)
{
    auto rows = db.connect([](Connection& c) { return c.execute("SELECT * FROM materials ORDER BY id"); });
    std::map<std::string, int> rank;
    for (const auto& row : rows)
        rank[row["date_added"].get<std::string>()] = 0;
    int next = 0;
    for (auto& [stamp, r] : rank)
        r = next++;
    for (auto& row : rows) {
        row["date_added"] = rank[row["date_added"].get<std::string>()];
        for (const char* use : {"first_used", "last_used"})
            row[use] = row[use].is_null() ? Json() : Json("set");
    }
    return rows;
}

// The first row where two catalogues differ, "" when none does.
std::string first_difference(const std::vector<Json>& a, const std::vector<Json>& b)
{
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string left = i < a.size() ? a[i].dump() : "(none)";
        const std::string right = i < b.size() ? b[i].dump() : "(none)";
        if (left != right)
            return left + "\n  vs\n" + right;
    }
    return "";
}

// What every start did before it knew a manifest again: the whole document read, converted
// and written.
int full_write(Database& db, AmbientCGProvider& provider, const std::string& text)
{
    Json value = json_text::loads(text);
    if (value.is_object())
        value = value["materials"];
    const auto records = provider.to_db_records(std::vector<Json>(value.begin(), value.end()));
    db.upsert_materials_batch(records);
    return static_cast<int>(records.size());
}

Json entry(int i, const std::string& suffix = "")
{
    return {{"id", "Tiles" + std::to_string(i)},
            {"display_name", "Tiles " + std::to_string(i) + suffix},
            {"tags", {"floor", "caf\u00e9", i % 2 ? "outdoor" : "indoor"}},
            {"maps", {"Color", "Roughness"}},
            {"resolutions", {"1K", "2K", "8K"}},
            {"download_count", i % 3 ? Json(i * 10) : Json(2.5)},
            {"creation_method", "Photogrammetry"},
            {"extra", {{"kept", "in the manifest only"}}}};
}

// A manifest of `count` entries, one of them refused (an unsafe id) and one id twice.
std::string manifest(int count, const std::string& suffix = "", int skip = -1)
{
    Json materials = Json::array();
    for (int i = 0; i < count; ++i) {
        if (i != skip)
            materials.push_back(entry(i, suffix));
    }
    materials.push_back({{"id", "bad id"}});
    materials.push_back(entry(1, " again"));
    return json_text::dumps(Json{{"last_synced", "2026-01-01T00:00:00+00:00"}, {"version", 1},
                                 {"count", materials.size()}, {"materials", materials}},
                            {2, true, std::nullopt, std::nullopt});
}

}  // namespace

class AmbientCGSyncTest : public ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        reference = std::make_unique<Database>(home / "reference.db");
    }
    void TearDown() override
    {
        reference.reset();
        ProviderTest::TearDown();
    }

    std::filesystem::path manifest_path() const { return home / "m.json"; }

    // Syncs the catalogue through the provider and the reference by a full write, from the
    // same manifest; both must answer and hold the same. Whether the provider converted the
    // manifest's entries (it warns about the one it refuses) rather than knowing them again.
    bool sync_both(const std::string& text, const char* step)
    {
        SCOPED_TRACE(step);
        qor::test::write_file(manifest_path(), text);
        AmbientCGProvider provider(*db, manifest_path(), offline_config());
        AmbientCGProvider old_path(*reference, manifest_path(), offline_config());
        int count = 0;
        bool converted = false;
        {
            LogCapture log;
            count = provider.sync();
            converted = log.contains("Skipping catalog entry with unsafe id 'bad id'");
        }
        EXPECT_EQ(count, full_write(*reference, old_path, text));
        EXPECT_EQ(first_difference(contents(*db), contents(*reference)), "");
        EXPECT_NO_THROW(db->connect([](Connection& c) {
            c.execute("INSERT INTO materials_fts(materials_fts, rank) VALUES ('integrity-check', 1)");
        }));
        return converted;
    }

    // The same edit on both catalogues.
    template <typename Edit>
    void edit_both(Edit edit)
    {
        edit(*db);
        edit(*reference);
    }

    std::unique_ptr<Database> reference;
};

TEST_F(AmbientCGSyncTest, EveryStartLeavesWhatAFullWriteLeaves)
{
    EXPECT_TRUE(sync_both(manifest(12), "first start"));
    // Unchanged manifest, rows untouched since: only stamped again, nothing converted.
    EXPECT_FALSE(sync_both(manifest(12), "unchanged"));

    // The user's own columns never stop a restamp.
    edit_both([](Database& d) {
        d.set_favorite("Tiles2", true);
        d.set_material_note("Tiles3", "mine");
        d.track_usage("Tiles4");
    });
    EXPECT_FALSE(sync_both(manifest(12), "unchanged, after the user's edits"));

    // A row removed, a row another writer stamped, a row a download cleared: the manifest is
    // written in full again, which puts every one of them back.
    const std::vector<std::function<void(Database&)>> writers = {
        [](Database& d) { d.delete_material("Tiles5"); },
        [](Database& d) { d.upsert_material({{"id", "Tiles6"}, {"display_name", "Renamed"}}); },
        [](Database& d) {
            d.upsert_material({{"id", "Tiles7"}, {"is_downloaded", 0}, {"cached_resolution", nullptr},
                               {"cache_path", nullptr}, {"usda_path", nullptr}, {"mtlx_path", nullptr},
                               {"cache_size_bytes", 0}});
        },
    };
    for (const auto& writer : writers) {
        edit_both(writer);
        EXPECT_TRUE(sync_both(manifest(12), "unchanged, after a writer"));
        EXPECT_FALSE(sync_both(manifest(12), "unchanged again"));
    }

    // A row removed from the manifest stays in the catalogue with its old stamp.
    EXPECT_TRUE(sync_both(manifest(12, "", 8), "an entry removed"));
    EXPECT_FALSE(sync_both(manifest(12, "", 8), "an entry removed, unchanged"));
    EXPECT_TRUE(sync_both(manifest(14, " v2"), "every entry changed and two added"));
    EXPECT_FALSE(sync_both(manifest(14, " v2"), "changed manifest, unchanged"));
}

// A start shows its window before it stamps an unchanged catalogue. Whatever is written before
// the stamp leaves what it leaves after a start that stamped at once, and the next start decides
// as it would then.
TEST_F(AmbientCGSyncTest, AStampLeftForLaterEndsAsOneWrittenAtOnce)
{
    EXPECT_TRUE(sync_both(manifest(12), "first start"));
    edit_both([](Database& d) { d.upsert_material({{"id", "Mine1"}, {"name", "Mine"}, {"source", "local"}}); });
    const struct {
        const char* what;
        std::function<void(Database&)> write;
        bool next_start_converts;
    } cases[] = {
        {"nothing", [](Database&) {}, false},
        {"the user's columns", [](Database& d) { d.set_favorite("Tiles2", true); }, false},
        {"a row removed", [](Database& d) { d.delete_material("Tiles5"); }, true},
        {"a row another writer stamped",
         [](Database& d) { d.upsert_material({{"id", "Tiles6"}, {"display_name", "Renamed"}}); }, true},
        {"a material of the user's added",
         [](Database& d) { d.upsert_material({{"id", "Mine2"}, {"name", "Mine"}, {"source", "local"}}); }, false},
        {"the whole catalogue written by a newer sync",
         [](Database& d) {
             d.upsert_synced_catalogue("ambientcg", {{{"id", "Tiles1"}, {"name", "New"}, {"source", "ambientcg"}}},
                                       {"newer", 1, 1});
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = manifest(12);
        qor::test::write_file(manifest_path(), text);
        AmbientCGProvider provider(*db, manifest_path(), offline_config());
        provider.set_restamp_later(true);
        AmbientCGProvider old_path(*reference, manifest_path(), offline_config());
        EXPECT_EQ(provider.sync(), full_write(*reference, old_path, text));
        EXPECT_TRUE(db->restamp_pending());
        c.write(*reference);
        c.write(*db);
        db->settle_restamp();
        EXPECT_FALSE(db->restamp_pending());
        EXPECT_EQ(first_difference(contents(*db), contents(*reference)), "");
        EXPECT_EQ(sync_both(manifest(12), "next start"), c.next_start_converts);
    }

    // The eviction order reads the stamps: they are written before it is read.
    qor::test::write_file(manifest_path(), manifest(12));
    AmbientCGProvider provider(*db, manifest_path(), offline_config());
    provider.set_restamp_later(true);
    provider.sync();
    ASSERT_TRUE(db->restamp_pending());
    db->get_eviction_candidates(false);
    EXPECT_FALSE(db->restamp_pending());
}

TEST_F(AmbientCGSyncTest, AnotherManifestOrMediaHostIsWrittenInFull)
{
    qor::test::write_file(manifest_path(), manifest(4));
    EXPECT_EQ(AmbientCGProvider(*db, manifest_path(), offline_config()).sync(), 5);
    LogCapture log;
    // The same entries written out otherwise, and the same bytes converted with another host.
    qor::test::write_file(manifest_path(), json_text::dumps(json_text::loads(manifest(4))));
    EXPECT_EQ(AmbientCGProvider(*db, manifest_path(), offline_config()).sync(), 5);
    EXPECT_TRUE(log.contains("unsafe id"));
    log.clear();
    auto moved = offline_config();
    moved.media_host = "https://media2.example";
    EXPECT_EQ(AmbientCGProvider(*db, manifest_path(), moved).sync(), 5);
    EXPECT_TRUE(log.contains("unsafe id"));
    EXPECT_EQ(db->get_material("Tiles0")->at("preview_url"),
              "https://media2.example/file/ambientCG-Web/media/thumbnail/256-JPG-242424/Tiles0.jpg");
}

TEST_F(AmbientCGSyncTest, AManifestTheProxyServedIsKnownAtTheNextStart)
{
    HttpFake fake;
    Json assets = Json::array();
    for (int i = 0; i < 3; ++i)
        assets.push_back(entry(i));
    assets.push_back({{"id", "bad id"}});
    assets.push_back({{"id", "Rock9"}, {"download_count", 1e300}, {"tags", {"\u00e9t\u00e9 \U0001F600"}}});
    fake.on("GET", "/v1/acg-catalog", FakeReply::json(json_text::dumps(Json{{"assets", assets}})));
    auto config = offline_config();
    config.proxy_base = fake.base_url();

    LogCapture log;
    AmbientCGProvider provider(*db, manifest_path(), config);
    EXPECT_EQ(provider.sync_from_api(), 4);
    const std::string text = qor::test::read_file(manifest_path());
    AmbientCGProvider old_path(*reference, manifest_path(), config);
    full_write(*reference, old_path, text);

    log.clear();
    EXPECT_EQ(provider.sync(), 4);
    EXPECT_FALSE(log.contains("unsafe id"));
    EXPECT_EQ(fake.requests().size(), 1u);
    full_write(*reference, old_path, text);
    EXPECT_EQ(first_difference(contents(*db), contents(*reference)), "");
}

TEST(ManifestReader, GivesTheEntriesAndErrorsOfTheGeneralReader)
{
    const std::string deep = std::string(255, '[') + std::string(255, ']');
    const std::string too_deep = std::string(256, '[') + std::string(256, ']');
    const std::string cases[] = {
        R"({"version": 1, "materials": [{"id": "A1", "tags": ["x", 1, 1.0, -0, 2.5e-3, true, null]}]})",
        R"([{"id": "A1"}, 3, "text", null, [1, 2]])",
        R"({"materials": [{"id": "A1", "id": "B2", "n": {"k": 1, "j": 2, "k": 3}}]})",
        R"({"materials": [{"id": "A1"}], "materials": [{"id": "B2"}]})",
        R"({"materials": [{"big": 18446744073709551615, "bigger": 18446744073709551616, "low": -9223372036854775809}]})",
        R"({"materials": [{"huge": 1e400}]})",
        R"({"materials": [{"tiny": 1e-400, "exp": 1E2, "neg": -1}]})",
        R"({"materials": [{"s": "\u00e9\ud83d\ude00\n\"\\\/\u0000"}]})",
        R"({"materials": [{"s": "\ud800"}]})",
        "{\"materials\": [{\"s\": \"\xC3\x28\"}]}",
        "{\"materials\": [{\"s\": \"\xED\xA0\x80\"}]}",
        "\xEF\xBB\xBF[{\"id\": \"A1\"}]",
        R"({"materials": [{"id": "A1"},]})",
        R"([{"id": "A1"}] x)",
        R"({"materials": [01]})",
        R"([NaN])",
        "",
        "  \n[{\"id\": \"A1\"}]\t",
        R"({"materials": []})",
        R"({"materials": {"id": "A1"}})",
        R"({"id": "A1"})",
        R"("text")",
        "[" + deep + "]",
        "[" + too_deep + "]",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.size() > 200 ? text.substr(0, 40) : text);
        std::string expected;
        try {
            Json value = json_text::loads(text);
            if (value.is_object() && value.contains("materials"))
                value = value["materials"];
            expected = value.is_array() && !value.empty() ? json_text::dumps(value) : "none";
        } catch (const json_text::ParseError&) {
            expected = "error";
        }
        std::string got;
        Json entries = Json::array();
        try {
            const auto count = ambientcg::for_each_manifest_entry(text, [&](Json&& e) { entries.push_back(std::move(e)); });
            got = count ? json_text::dumps(entries) : "none";
            if (count) {
                EXPECT_EQ(*count, entries.size());
            }
        } catch (const json_text::ParseError&) {
            got = "error";
            EXPECT_TRUE(entries.empty());
        }
        EXPECT_EQ(got, expected);
    }
}
