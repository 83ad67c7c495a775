/*
 * Tests how the ambientCG provider turns catalogue entries into database records, where it takes
 * those entries from, and which download links it offers. A fake HTTP server plays the proxy,
 * while manifests live in the temporary home of the fixture. Data runs from a manifest file or the
 * paged service through to_db_record into the database, and a complete fetch is also saved as the
 * user's manifest with a sync time. Many tests therefore check four things together: the returned
 * count, the rows, the manifest file and the requests the fake recorded.
 */
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "tests/providers/provider_fixture.h"
#include "tests/support/http_fake.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using qor::core::Json;
using qor::providers::AmbientCGConfig;
using qor::providers::AmbientCGProvider;
using qor::test::FakeReply;
using qor::test::HttpFake;
using qor::test::LogCapture;
using qor::test::RecordedRequest;
namespace ambientcg = qor::providers::ambientcg;
namespace json_text = qor::core::json_text;

namespace {

Json asset(const std::string& id)
{
    return {{"id", id}, {"display_name", id + " name"}, {"tags", {"tag"}}, {"maps", {"Color"}}};
}

// A proxy serving `total` entries (Bricks0, Bricks1, ...), paged by offset and limit.
FakeReply page_of(const RecordedRequest& request, int total, bool with_total = true)
{
    // A request without a limit gets an empty page. With a total of 1012, offset 1000 and limit
    // 500, the loop runs from 1000 to 1011 and the page holds 12 entries.
    const int offset = std::stoi(request.param("offset").value_or("0"));
    const int limit = std::stoi(request.param("limit").value_or("0"));
    Json assets = Json::array();
    for (int i = offset; i < std::min(total, offset + limit); ++i)
        assets.push_back(asset("Bricks" + std::to_string(i)));
    Json page = {{"assets", assets}};
    if (with_total)
        page["total"] = total;
    return FakeReply::json(json_text::dumps(page));
}

// Lists the offset of each recorded catalogue request in order. A request without one shows up as
// "?" and so fails the comparison instead of going unnoticed.
std::vector<std::string> offsets(const HttpFake& fake)
{
    std::vector<std::string> out;
    for (const auto& r : fake.requests("/v1/acg-catalog"))
        out.push_back(r.param("offset").value_or("?"));
    return out;
}

}  // namespace

class AmbientCGTest : public ProviderTest {
protected:
    AmbientCGConfig config_for(const HttpFake& fake) const
    {
        // Only the proxy base leads to the fake. The download and media bases just appear in
        // expected links, and the bundled manifest does not exist until a test writes it.
        AmbientCGConfig config;
        config.proxy_base = fake.base_url();
        config.allow_loopback_http = true;
        config.download_base = "https://downloads.example/get";
        config.media_host = "https://media.example";
        config.bundled_manifest = home / "shipped" / ambientcg::MANIFEST_NAME;
        return config;
    }
    // Follows from XDG_DATA_HOME, which the fixture points at home/data. A provider made with
    // nullopt as its path uses this file.
    std::filesystem::path user_manifest() const { return home / "data/qor" / ambientcg::MANIFEST_NAME; }
    void write_json(const std::filesystem::path& path, const Json& value) const
    {
        qor::test::write_file(path, json_text::dumps(value));
    }
};

TEST(AmbientCG, CategoryPrefixOfIds)
{
    // An accepted id is letters, then digits, then at most one letter. Metal012AB has two letters
    // at the end, Metal has no digits, 3DModel001 starts with a digit and Wood_Floor001 has an
    // underscore. The trailing newline in the last case must not pass as the end of the text.
    const struct {
        const char* id;
        const char* prefix;
    } cases[] = {
        {"Bricks076C", "Bricks"}, {"PavingStones131", "PavingStones"}, {"Wood_Floor001", ""},
        {"3DModel001", ""},       {"Metal012AB", ""},                  {"Metal", ""},
        {"Metal12", "Metal"},     {"", ""},                            {"Rock01\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ambientcg::extract_category_from_id(c.id), c.prefix) << c.id;
}

TEST_F(AmbientCGTest, EntriesBecomeRecords)
{
    HttpFake fake;
    AmbientCGProvider provider(*db, home / "m.json", config_for(fake));
    const std::string thumb = "https://media.example/file/ambientCG-Web/media/thumbnail/256-JPG-242424/";

    // Only the id is needed. Both names fall back to it, an empty preview link is replaced by the
    // built thumbnail link, and missing resolutions become the default three.
    const auto bricks = provider.to_db_record(
        {{"id", "Bricks076C"}, {"download_count", 12}, {"creation_method", "Photogrammetry"}, {"preview_url", ""}});
    ASSERT_TRUE(bricks);
    EXPECT_EQ(json_text::dumps(*bricks),
              json_text::dumps(Json{{"id", "Bricks076C"},
                                    {"source", "ambientcg"},
                                    {"name", "Bricks076C"},
                                    {"display_name", "Bricks076C"},
                                    {"category", "Stone/Masonry"},
                                    {"sub_category", "Bricks"},
                                    {"tags", Json::array()},
                                    {"resolutions", {"1K", "2K", "4K"}},
                                    {"available_maps", Json::array()},
                                    {"preview_url", thumb + "Bricks076C.jpg"},
                                    {"download_count", 12},
                                    {"metadata", {{"ambientcg_category", "Bricks"}, {"creation_method", "Photogrammetry"}}}}));

    const auto category = [&](const char* id) { return (*provider.to_db_record({{"id", id}}))["category"]; };
    // Two ways lead to the same category: Misc003 has a valid prefix that maps to nothing, while
    // Wood_Floor001 yields no prefix.
    EXPECT_EQ(category("Misc003"), "Uncategorized");
    EXPECT_EQ(category("Wood_Floor001"), "Uncategorized");

    // A null here means that the field is left out of the entry. An absent or empty list gives the
    // defaults, but a list with nothing usable gives an empty one. Lower-case "2k" and the number
    // 4 are dropped, so matching is by exact text.
    const struct {
        Json resolutions;
        Json expected;
    } resolution_cases[] = {
        {Json(), {"1K", "2K", "4K"}},
        {Json::array(), {"1K", "2K", "4K"}},
        {{"1K", "8K", "16K", "HD", "2k", 4}, {"1K", "8K", "16K"}},
        {{"HD", "big"}, Json::array()},
    };
    for (const auto& c : resolution_cases) {
        Json entry = {{"id", "Rock01"}};
        if (!c.resolutions.is_null())
            entry["resolutions"] = c.resolutions;
        EXPECT_EQ((*provider.to_db_record(entry))["resolutions"], c.expected) << c.resolutions.dump();
    }

    // A link of another scheme, or of none, costs the entry only that link: the record is still
    // made, with the built thumbnail.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "//media.example/x.jpg", "ftp://m.example/x"})
        EXPECT_EQ((*provider.to_db_record({{"id", "Rock01"}, {"preview_url", url}}))["preview_url"],
                  thumb + "Rock01.jpg")
            << url;
    EXPECT_EQ((*provider.to_db_record({{"id", "Rock01"}, {"preview_url", "https://cdn.example/r.jpg"}}))["preview_url"],
              "https://cdn.example/r.jpg");
    EXPECT_EQ(provider.get_preview_url("Rock01", 512), "https://media.example/file/ambientCG-Web/media/thumbnail/512-JPG-242424/Rock01.jpg");

    // Refused entries: silent without an id, a warning otherwise.
    LogCapture log;
    // The log must be checked as empty before the unsafe id below adds its warning.
    EXPECT_FALSE(provider.to_db_record({{"display_name", "no id"}}));
    EXPECT_FALSE(provider.to_db_record({{"id", ""}}));
    EXPECT_TRUE(log.messages().empty());
    EXPECT_FALSE(provider.to_db_record({{"id", "has space"}}));
    EXPECT_TRUE(log.contains("Skipping catalog entry with unsafe id 'has space'"));
    // A field of the wrong type refuses the whole entry, unlike an unusable item inside the
    // resolutions list, which is merely left out.
    for (const Json& bad : {Json("text"), Json(3), Json({{"id", "Rock01"}, {"tags", "a,b"}}),
                            Json({{"id", "Rock01"}, {"resolutions", "2K"}}), Json({{"id", "Rock01"}, {"display_name", 5}}),
                            Json({{"id", "Rock01"}, {"download_count", "many"}})})
        EXPECT_FALSE(provider.to_db_record(bad)) << bad.dump();
}

TEST_F(AmbientCGTest, ManifestChain)
{
    HttpFake fake;
    const auto config = config_for(fake);
    write_json(config.bundled_manifest, {{"materials", {asset("Bricks1"), asset("Bricks2")}}});
    write_json(user_manifest(), {{"last_synced", "x"}, {"materials", Json::array()}});

    {
        AmbientCGProvider provider(*db, std::nullopt, config);
        EXPECT_EQ(provider.manifest_path(), user_manifest());
        // The user's manifest has no materials, so the bundled one supplies the two entries. That
        // counts as success: nothing is requested, and the user's file keeps its "x".
        EXPECT_EQ(provider.sync(), 2);
        EXPECT_TRUE(fake.requests().empty());
        EXPECT_EQ(json_text::loads(qor::test::read_file(user_manifest()))["last_synced"], "x");
    }
    // A bare list is a manifest; an object without materials is passed over.
    write_json(user_manifest(), Json::array({asset("Tiles1")}));
    // load_manifest returns an optional and does not touch the database, so the chosen file can be
    // told from its entries: Tiles1 is the user's, two entries are the bundled ones.
    EXPECT_EQ(AmbientCGProvider(*db, std::nullopt, config).load_manifest()->front()["id"], "Tiles1");
    write_json(user_manifest(), {{"id", "Tiles1"}});
    EXPECT_EQ(AmbientCGProvider(*db, std::nullopt, config).load_manifest()->size(), 2u);
    // Unreadable: logged, next file.
    qor::test::write_file(user_manifest(), "\xEF\xBB\xBF[]");
    // The three bytes written before the list are a UTF-8 byte order mark. They are enough to make
    // an otherwise valid file count as unreadable.
    LogCapture log;
    EXPECT_EQ(AmbientCGProvider(*db, std::nullopt, config).load_manifest()->size(), 2u);
    EXPECT_TRUE(log.contains("Failed to load manifest"));

    // A given path is the only file read.
    AmbientCGProvider own(*db, home / "own.json", config);
    // The bundled manifest is still there with two entries, so an empty result shows that the
    // chain is not followed for an explicit path.
    EXPECT_FALSE(own.load_manifest());
}

TEST_F(AmbientCGTest, PagingStopsOnAShortOrEmptyPage)
{
    // Pages hold 500 entries. A full page says nothing about the end, so a total of 500 needs a
    // second, empty page, although the answer states the total. 499 ends at once, and 1012 takes
    // pages of 500, 500 and 12.
    const struct {
        int total;
        std::vector<std::string> offsets;
    } cases[] = {
        {500, {"0", "500"}},
        {499, {"0"}},
        {1012, {"0", "500", "1000"}},
        {0, {"0"}},
    };
    for (const auto& c : cases) {
        // A new fake for each case keeps the recorded offsets of one total apart from those of the
        // next.
        HttpFake fake;
        const int total = c.total;
        fake.on("GET", "/v1/acg-catalog", [total](const RecordedRequest& r) { return page_of(r, total); });
        AmbientCGProvider provider(*db, home / "m.json", config_for(fake));
        const auto fetched = provider.fetch_from_api();
        EXPECT_EQ(offsets(fake), c.offsets) << total;
        EXPECT_EQ(fetched.entries.size(), static_cast<std::size_t>(total));
        EXPECT_TRUE(fetched.complete);
        for (const auto& r : fake.requests())
            EXPECT_EQ(r.param("limit"), "500");
    }
}

TEST_F(AmbientCGTest, ProgressWithoutTotalCountsTheGatheredEntries)
{
    HttpFake fake;
    fake.on("GET", "/v1/acg-catalog", [](const RecordedRequest& r) { return page_of(r, 1000, false); });
    AmbientCGProvider provider(*db, home / "m.json", config_for(fake));
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    provider.fetch_from_api([&](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); });
    // Without a total from the service, the count so far is given for both numbers. The third
    // page, which is empty and ends the paging, makes no call.
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{500, 500}, {1000, 1000}}));
}

TEST_F(AmbientCGTest, ApiSyncWritesManifestAndSyncTimeThenIsFresh)
{
    HttpFake fake;
    fake.on("GET", "/v1/acg-catalog", [](const RecordedRequest& r) { return page_of(r, 3); });
    AmbientCGProvider provider(*db, std::nullopt, config_for(fake));
    // No sync time has been saved yet, so the catalogue counts as stale. Three entries make a
    // short page, which completes the fetch with one request.
    EXPECT_EQ(provider.refresh_if_stale(7), 3);
    EXPECT_EQ(db->get_material_count(), 3);

    const std::string text = qor::test::read_file(user_manifest());
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the text: a two-space indent with last_synced first.
    EXPECT_EQ(text.rfind("{\n  \"last_synced\": \"", 0), 0u) << text.substr(0, 40);
    EXPECT_NE(text.back(), '\n');
    const Json manifest = json_text::loads(text);
    std::vector<std::string> keys;
    for (auto it = manifest.begin(); it != manifest.end(); ++it)
        keys.push_back(it.key());
    // The order of the keys is checked too, not only their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"last_synced", "version", "count", "materials"}));
    EXPECT_EQ(manifest["count"], 3);
    // The manifest keeps the entry as the service sent it, not the converted record, so a later
    // sync can convert it again.
    EXPECT_EQ(manifest["materials"][0], asset("Bricks0"));
    EXPECT_FALSE(qor::core::get_user_config().get_last_catalog_sync().empty());

    // The identity headers go with every page.
    const auto seen = fake.requests("/v1/acg-catalog");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("X-QOR-Version"), "2.3.0");
    EXPECT_TRUE(seen[0].header("X-QOR-Client-ID"));

    fake.clear_requests();
    // The sync time saved a moment ago is well within 7 days, so the result is 0 and nothing is
    // sent.
    EXPECT_EQ(provider.refresh_if_stale(7), 0);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AmbientCGTest, APartialFetchStoresRowsButPassesForNothingMore)
{
    HttpFake fake;
    fake.on("GET", "/v1/acg-catalog", [](const RecordedRequest& r) {
        // The first page of 500 succeeds and the second fails, which leaves 500 of 1200 entries.
        if (r.param("offset") == "500")
            return FakeReply::text("busy", 503);
        return page_of(r, 1200);
    });
    write_json(user_manifest(), {{"materials", {asset("Old1")}}});
    AmbientCGProvider provider(*db, std::nullopt, config_for(fake));
    LogCapture log;
    const auto report = provider.sync_from_api_report();
    EXPECT_EQ(report.count, 500);
    EXPECT_EQ(report.failure, "the service answered HTTP 503");
    EXPECT_TRUE(log.contains("Catalog proxy request failed at offset 500: 503 Server Error"));
    EXPECT_EQ(db->get_material_count(), 500);
    // The older manifest with its single entry stays. Replacing it would make later starts take
    // the 500 entries for the whole catalogue.
    EXPECT_EQ(json_text::loads(qor::test::read_file(user_manifest()))["materials"].size(), 1u);
    // With no sync time saved, the next stale check will still ask the service.
    EXPECT_TRUE(qor::core::get_user_config().get_last_catalog_sync().empty());
}

TEST_F(AmbientCGTest, AProxyThatNeverEndsIsCut)
{
    HttpFake fake;
    std::atomic<int> served{0};
    fake.on("GET", "/v1/acg-catalog", [&](const RecordedRequest& r) {
        ++served;
        Json assets = Json::array();
        // Each page is full and ignores the offset, so neither a short nor an empty page can end
        // the paging. Only max_pages does.
        for (int i = 0; i < ambientcg::PAGE_SIZE; ++i)
            assets.push_back({{"id", "Loop" + std::to_string(i)}});
        return FakeReply::json(json_text::dumps(Json{{"assets", assets}}));
    });
    auto config = config_for(fake);
    config.max_pages = 3;
    AmbientCGProvider provider(*db, std::nullopt, config);
    LogCapture log;
    // The result counts converted entries, 3 * 500, while the rows are keyed by id, so the table
    // holds 500.
    EXPECT_EQ(provider.sync_from_api(), 1500);  // the same 500 ids, three times over
    EXPECT_EQ(db->get_material_count(), 500);
    EXPECT_EQ(served.load(), 3);
    EXPECT_TRUE(log.contains("still sending full pages after 3 pages"));
    // A fetch cut at the page limit is treated as incomplete: no manifest is written and no sync
    // time is saved.
    EXPECT_FALSE(std::filesystem::exists(user_manifest()));
    EXPECT_TRUE(qor::core::get_user_config().get_last_catalog_sync().empty());
}

TEST_F(AmbientCGTest, HostileFirstPages)
{
    HttpFake fake;
    HttpFake other;
    other.on("GET", "/v1/acg-catalog", FakeReply::json(R"({"assets": [{"id": "Far1"}]})"));
    FakeReply huge = FakeReply::json("{}");
    // Announces 100 MiB (100 * 1048576 bytes) for a two-byte body, so the answer is to be refused
    // for its stated length.
    huge.announced_length = 100u << 20;
    FakeReply slow = FakeReply::json(R"({"assets": [{"id": "Slow1"}]})");
    // The body has 29 characters, so it arrives in ten pieces over roughly 150 ms. Slow but
    // complete answers must be accepted.
    slow.chunk_size = 3;
    slow.chunk_delay = std::chrono::milliseconds(15);
    // A bare list is refused here, although a manifest file may be one. In a mixed list the single
    // usable entry is kept. A redirect to a file is not followed, while one to another HTTP server
    // is.
    const struct {
        FakeReply reply;
        int stored;
    } cases[] = {
        {FakeReply::text("<html>oops</html>"), 0},
        {FakeReply::json(R"([{"id": "Bricks1"}])"), 0},
        {FakeReply::json(R"({"assets": {"id": "Bricks1"}})"), 0},
        {FakeReply::json(R"({"assets": [1, null, "x", {"id": "Bricks1"}]})"), 1},
        {huge, 0},
        {FakeReply::redirect("file:///etc/passwd"), 0},
        {FakeReply::redirect(other.url("/v1/acg-catalog")), 1},
        {slow, 1},
    };
    int index = 0;
    for (const auto& c : cases) {
        fake.on("GET", "/v1/acg-catalog", c.reply);
        // Each case gets its own manifest path. With a shared one, entries saved by an earlier
        // case would be read from disk and the fake would not be asked.
        AmbientCGProvider provider(*db, home / ("m" + std::to_string(index++) + ".json"), config_for(fake));
        EXPECT_EQ(provider.sync(), c.stored) << c.reply.body;
    }
    // The identity headers stay with the proxy's own host.
    const auto far = other.requests("/v1/acg-catalog");
    // Just one case redirects there, so exactly one request is expected.
    ASSERT_EQ(far.size(), 1u);
    EXPECT_FALSE(far[0].header("X-QOR-Client-ID"));
}

TEST_F(AmbientCGTest, EntriesThatNeverConvert)
{
    HttpFake fake;
    fake.on("GET", "/v1/acg-catalog", FakeReply::json(R"({"assets": [{"id": "bad id"}, {"name": "x"}]})"));
    // The saved entry and the served ones carry different ids, so the checks below can tell which
    // of them the file holds.
    write_json(home / "m.json", {{"materials", {{{"id", "bad one"}}}}});
    AmbientCGProvider provider(*db, home / "m.json", config_for(fake));

    LogCapture log;
    // The answer arrives but neither entry converts: one has a space in its id, the other has no
    // id. A direct fetch then leaves the saved manifest as it was.
    EXPECT_EQ(provider.sync_from_api(), 0);
    EXPECT_TRUE(log.contains("API returned 2 assets but none converted"));
    EXPECT_EQ(json_text::loads(qor::test::read_file(home / "m.json"))["materials"][0]["id"], "bad one");

    // The saved entry converts to nothing, so sync goes on to the service. This time the file ends
    // up with the served entries, even though they do not convert either.
    EXPECT_EQ(provider.sync(), 0);
    EXPECT_TRUE(log.contains("Manifest held 1 entries but none converted"));
    EXPECT_EQ(json_text::loads(qor::test::read_file(home / "m.json"))["materials"][0]["id"], "bad id");
}

TEST_F(AmbientCGTest, DownloadSourcesPutTheMirrorFirstWhenItServesTheRequest)
{
    HttpFake fake;
    AmbientCGProvider provider(*db, home / "m.json", config_for(fake));
    // The mirror link does not depend on the requested resolution or format; it is the same 4K JXL
    // package for each case that it serves.
    const std::string mirror = fake.base_url() + "/v1/acg/download/Rock01?fmt=JXL";
    // The mirror stands in for 1K, 2K and 4K in JPG or PNG, with the format in either letter case
    // or empty. 8K, a lower-case "2k" and tif go to the direct download alone. The direct link
    // keeps the resolution as given, puts the format in capitals and takes an empty one as JPG.
    const struct {
        const char* resolution;
        const char* fmt;
        bool mirror;
        const char* direct;
    } cases[] = {
        {"2K", "jpg", true, "https://downloads.example/get?file=Rock01_2K-JPG.zip"},
        {"1K", "PNG", true, "https://downloads.example/get?file=Rock01_1K-PNG.zip"},
        {"4K", "", true, "https://downloads.example/get?file=Rock01_4K-JPG.zip"},
        {"8K", "JPG", false, "https://downloads.example/get?file=Rock01_8K-JPG.zip"},
        {"2k", "JPG", false, "https://downloads.example/get?file=Rock01_2k-JPG.zip"},
        {"2K", "tif", false, "https://downloads.example/get?file=Rock01_2K-TIF.zip"},
    };
    for (const bool enabled : {true, false}) {
        // The provider was made before this change, so it has to read the setting on each call and
        // not once when constructed.
        auto& settings = qor::core::get_user_config();
        Json block = settings.get_tarnwick_settings();
        block["acg_mirror"] = enabled;
        settings.set_tarnwick_settings(block);
        for (const auto& c : cases) {
            const auto sources = provider.download_sources("Rock01", c.resolution, c.fmt);
            const bool with_mirror = enabled && c.mirror;
            ASSERT_EQ(sources.size(), with_mirror ? 2u : 1u) << c.resolution << c.fmt;
            if (with_mirror) {
                EXPECT_EQ(sources[0].url, mirror);
                EXPECT_EQ(sources[0].resolution, "4K");
                EXPECT_EQ(sources[0].label, "Tarnwick");
                EXPECT_EQ(sources[0].fmt, "JXL");
                // The mirror's headers come from a function, so they are made when asked for and
                // not stored with the source.
                ASSERT_TRUE(sources[0].headers_factory);
                EXPECT_TRUE(qor::net::find_header(sources[0].headers_factory(), "X-QOR-Token"));
                EXPECT_TRUE(sources[0].note_server_time);
            }
            // The direct download is last whether or not the mirror precedes it. It has no headers
            // function and no server time callback, so the signed headers stay with the mirror.
            EXPECT_EQ(sources.back().url, c.direct);
            EXPECT_EQ(sources.back().resolution, c.resolution);
            EXPECT_EQ(sources.back().label, "ambientCG");
            EXPECT_FALSE(sources.back().headers_factory);
            EXPECT_FALSE(sources.back().note_server_time);
            EXPECT_EQ(sources.back().fmt, "");
        }
    }
    // The signed mirror goes over https only (plain http only to loopback, when allowed), as
    // the signed catalogue does.
    Json block = qor::core::get_user_config().get_tarnwick_settings();
    block["acg_mirror"] = true;
    qor::core::get_user_config().set_tarnwick_settings(block);
    // With the mirror switched on again there are two sources, so a single source below is due to
    // the one thing changed there.
    ASSERT_EQ(provider.download_sources("Rock01", "2K", "JPG").size(), 2u);
    // Each pair breaks one half of the rule: the first is plain http to a host that is not
    // loopback, the second is loopback without the permission.
    for (const auto& [proxy, allow] : std::vector<std::pair<std::string, bool>>{
             {"http://api.qorvane.invalid", true}, {fake.base_url(), false}}) {
        AmbientCGConfig plain = config_for(fake);
        plain.proxy_base = proxy;
        plain.allow_loopback_http = allow;
        AmbientCGProvider unsafe(*db, home / "m.json", plain);
        EXPECT_EQ(unsafe.download_sources("Rock01", "2K", "JPG").size(), 1u) << proxy;
    }
    // Without the shared key the signed mirror is never offered.
    qor::core::reset_user_config_for_tests();
    // TearDown puts back the value from before SetUp, so removing the key here does not affect
    // later tests.
    unsetenv("QOR_TARNWICK_SECRET");
    EXPECT_EQ(provider.download_sources("Rock01", "2K", "JPG").size(), 1u);
}

TEST_F(AmbientCGTest, FreshInstallSyncsFromTheProxyThenFindsByName)
{
    HttpFake fake;
    fake.on("GET", "/v1/acg-catalog", [](const RecordedRequest& r) {
        if (r.param("offset") != "0")
            return FakeReply::json(R"({"assets": []})");
        return FakeReply::json(json_text::dumps(Json{
            {"assets",
             {{{"id", "PavingStones131"}, {"display_name", "Paving Stones 131"}, {"tags", {"cobblestone", "street"}}},
              {{"id", "Wood049"}, {"display_name", "Wood 049"}, {"tags", {"oak"}}}}},
            {"total", 2}}));
    });
    const auto config = config_for(fake);
    // The shipped manifest is empty: a fresh install goes to the proxy.
    qor::test::write_file(config.bundled_manifest,
                          "{\n  \"last_synced\": \"\",\n  \"version\": 1,\n  \"count\": 0,\n  \"materials\": []\n}");
    AmbientCGProvider provider(*db, std::nullopt, config);
    EXPECT_EQ(provider.sync(), 2);
    // "cobble" occurs in neither the id nor the display name of any entry, only at the start of
    // the tag "cobblestone". The search must therefore cover tags and match part of a word.
    const auto found = db->search_materials("cobble");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], "PavingStones131");
    EXPECT_EQ(found[0]["category"], "Stone/Masonry");
    EXPECT_TRUE(std::filesystem::exists(user_manifest()));
    // The whole catalogue came from the service: the stale refresh right after finds it fresh.
    EXPECT_FALSE(qor::core::get_user_config().get_last_catalog_sync().empty());
    // The count is taken before the refresh, so the comparison shows that the refresh added no
    // request.
    const auto first_fetch = fake.requests().size();
    EXPECT_EQ(provider.refresh_if_stale(7), 0);
    EXPECT_EQ(fake.requests().size(), first_fetch);

    // The next start reads the manifest and asks nobody.
    fake.clear_requests();
    // A new provider has no memory of the first run. Both entries come from the user's manifest,
    // which is read before the empty bundled one.
    EXPECT_EQ(AmbientCGProvider(*db, std::nullopt, config).sync(), 2);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AmbientCGTest, ARunThatCouldNotReadTheServiceSaysWhy)
{
    HttpFake fake;
    // The count is 0 in all four cases, so only the failure text tells an empty catalogue from a
    // service that could not be used.
    const struct {
        FakeReply reply;
        int stored;
        std::optional<std::string> failure;
    } cases[] = {
        {FakeReply::json(R"({"assets": []})"), 0, std::nullopt},  // really nothing: no failure
        {FakeReply::text("busy", 503), 0, "the service answered HTTP 503"},
        {FakeReply::text("<html>oops</html>"), 0, "the service's answer could not be read"},
        {FakeReply::json(R"({"assets": [{"id": "bad id"}]})"), 0, "none of the service's entries could be read"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        fake.on("GET", "/v1/acg-catalog", c.reply);
        AmbientCGProvider provider(*db, home / ("f" + std::to_string(index++) + ".json"), config_for(fake));
        // No manifest is saved for these paths, so sync_report also reaches the service and must
        // give the same reason as the direct fetch.
        for (const auto& report : {provider.sync_report(), provider.sync_from_api_report()}) {
            EXPECT_EQ(report.count, c.stored);
            EXPECT_EQ(report.failure, c.failure);
        }
    }
    // A port nobody listens on; and a saved manifest is read without asking anybody.
    auto config = config_for(fake);
    config.proxy_base = "http://127.0.0.1:9";
    AmbientCGProvider closed(*db, home / "closed.json", config);
    EXPECT_EQ(closed.sync_report().failure, "could not reach the service");
    // The same provider now finds a manifest at its path and succeeds, although the service still
    // can't be reached.
    write_json(home / "closed.json", {{"materials", {asset("Bricks1")}}});
    const auto saved = closed.sync_report();
    EXPECT_EQ(saved.count, 1);
    EXPECT_FALSE(saved.failed());
}

TEST_F(AmbientCGTest, ASyncOfTheSavedManifestSendsNothing)
{
    HttpFake fake;
    fake.on("GET", "/v1/acg-catalog", [](const RecordedRequest& r) { return page_of(r, 3); });
    AmbientCGProvider provider(*db, home / "m.json", config_for(fake));
    // No manifest exists yet. That gives a count of 0 without a failure, and the three entries
    // waiting at the fake are not fetched.
    const auto nothing = provider.sync_saved();
    EXPECT_EQ(nothing.count, 0);
    EXPECT_FALSE(nothing.failed());
    write_json(home / "m.json", {{"materials", {asset("Bricks1"), asset("Bricks2")}}});
    EXPECT_EQ(provider.sync_saved().count, 2);
    EXPECT_TRUE(fake.requests().empty());
}

TEST(AmbientCGData, ShippedManifestIsEmpty)
{
    // Reads the real file from the source tree, not a copy in a temporary home. Entries added
    // there would be taken by a fresh install in place of asking the service.
    const Json shipped =
        json_text::loads(qor::test::read_file(std::filesystem::path(QOR_SOURCE_DIR) / "data" / ambientcg::MANIFEST_NAME));
    EXPECT_EQ(shipped["materials"], Json::array());
    EXPECT_EQ(shipped["version"], 1);
}
