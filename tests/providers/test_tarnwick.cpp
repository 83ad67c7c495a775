/*
 * Exercises the Tarnwick provider against a catalogue database and a fake HTTP server: how
 * requests are signed, how a 401 corrects the clock, which base address is accepted, and how a
 * JSON answer becomes rows. The clock and its offset belong to the tarnwick namespace and not to a
 * provider, so a correction from one answer shifts the time signed into the next request, and
 * tests that depend on the offset set it first. The sync tests give the fake an answer, run the
 * provider, then compare the report, the log and the rows. Stale rows take two syncs to follow,
 * because an answer with refused entries removes nothing.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/providers/tarnwick.h"
#include "tests/providers/provider_fixture.h"
#include "tests/support/http_fake.h"
#include "tests/support/log_capture.h"

using qor::core::Json;
using qor::providers::ServiceConfig;
using qor::providers::TarnwickProvider;
using qor::test::FakeReply;
using qor::test::HttpFake;
using qor::test::LogCapture;
namespace tarnwick = qor::providers::tarnwick;

namespace {

// Standing in for the current time in seconds, it lets the expected headers and offsets be worked
// out exactly instead of racing the real clock.
constexpr std::int64_t NOW = 1700000000;

// Builds an answer without a server. No server_time leaves the header out, while an empty text
// sends it with an empty value; the clock table has a row for each.
qor::net::Response reply(long status, std::optional<std::string> server_time)
{
    qor::net::Response response;
    response.status = status;
    if (server_time)
        response.headers.emplace_back("X-QOR-Server-Time", *server_time);
    return response;
}

// Keeps the order and any repeats, so comparing the result also catches a header that moved or was
// added twice.
std::vector<std::string> header_names(const qor::net::Headers& headers)
{
    std::vector<std::string> names;
    for (const auto& header : headers)
        names.push_back(header.first);
    return names;
}

}  // namespace

// With the offset at -5 the time sent must be 1700000000 - 5 = 1699999995, and the token must
// belong to that same text. A token made from the uncorrected clock would not match the time
// beside it.
TEST_F(ProviderTest, SignedHeadersCarryTheTimeAndItsToken)
{
    tarnwick::set_clock_for_tests([] { return NOW; });
    tarnwick::set_clock_offset(-5);
    const auto headers = tarnwick::auth_headers("2.3.0");

    EXPECT_EQ(header_names(headers), (std::vector<std::string>{"X-QOR-Token", "X-QOR-Time", "X-QOR-Version",
                                                               "X-QOR-Client-ID", "X-QOR-Platform", "User-Agent"}));
    const auto time_text = qor::net::find_header(headers, "X-QOR-Time");
    EXPECT_EQ(time_text, std::to_string(NOW - 5));
    const auto token = qor::net::find_header(headers, "X-QOR-Token");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 44u);
    // The expected token is built from the header's own text, so the time that is signed and the
    // time that is sent cannot drift apart unnoticed.
    EXPECT_EQ(*token, token_for(*time_text));
    EXPECT_EQ(qor::net::find_header(headers, "X-QOR-Version"), "2.3.0");
    EXPECT_EQ(qor::net::find_header(headers, "User-Agent"), "QOR/2.3.0");
    EXPECT_EQ(qor::net::find_header(headers, "X-QOR-Client-ID"), qor::core::get_user_config().get_client_id());
}

// A correction needs a 401 whose time is more than 30 s off: 31 corrects, 30 does not. The new
// offset is measured from the raw clock and replaces the old one. With 100 already set, a server
// time of NOW + 110 is only 10 s from the corrected clock and changes nothing, while NOW + 140 is
// 40 s away and gives 140, not 240.
TEST_F(ProviderTest, ServerTimeCorrectsTheClockOnlyBeyondTheTolerance)
{
    tarnwick::set_clock_for_tests([] { return NOW; });
    const struct {
        std::int64_t offset_before;
        long status;
        // Space around the number is accepted, but a fraction, a word, an empty text or a number
        // too big for 64 bits is ignored. The lowest 64-bit value does parse, yet subtracting the
        // clock from it would overflow, so it must be turned down before any arithmetic.
        std::optional<std::string> server_time;
        bool corrected;
        std::int64_t offset_after;
        // Null means the log is not checked for that row, not that nothing was logged.
        const char* logged;
    } cases[] = {
        {0, 401, std::to_string(NOW + 31), true, 31, "Local clock is +31 s off the server"},
        {0, 401, std::to_string(NOW + 30), false, 0, nullptr},
        {0, 401, std::to_string(NOW - 45), true, -45, "Local clock is -45 s off the server"},
        {0, 401, " " + std::to_string(NOW + 300) + "\n", true, 300, nullptr},
        {100, 401, std::to_string(NOW + 110), false, 100, nullptr},
        {100, 401, std::to_string(NOW + 140), true, 140, nullptr},
        {100, 401, std::to_string(NOW), false, 100, nullptr},
        {0, 200, std::to_string(NOW + 500), false, 0, nullptr},
        {0, 403, std::to_string(NOW + 500), false, 0, nullptr},
        {0, 401, std::nullopt, false, 0, nullptr},
        {0, 401, std::to_string(NOW + 500) + ".5", false, 0, nullptr},
        {0, 401, "soon", false, 0, nullptr},
        {0, 401, "", false, 0, nullptr},
        {0, 401, "99999999999999999999", false, 0, nullptr},
        {0, 401, "-9223372036854775808", false, 0, nullptr},
    };
    for (const auto& c : cases) {
        // The offset outlives a row, so it is set each time; otherwise a corrected row would
        // change the starting point of the next.
        tarnwick::set_clock_offset(c.offset_before);
        LogCapture log;
        EXPECT_EQ(tarnwick::note_server_time(reply(c.status, c.server_time)), c.corrected)
            << c.status << " " << c.server_time.value_or("(none)");
        EXPECT_EQ(tarnwick::clock_offset(), c.offset_after) << c.server_time.value_or("(none)");
        if (c.logged)
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
}

// The repeat hangs on the correction, not on the 401 itself: one refusal that moves the clock
// earns one more try, and a second refusal is handed back to the caller.
TEST_F(ProviderTest, AuthedGetRepeatsOnceWithFreshHeadersAfterACorrection)
{
    HttpFake fake;
    FakeReply refused = FakeReply::text("stale", 401);
    refused.headers.emplace_back("X-QOR-Server-Time", std::to_string(NOW + 120));
    fake.sequence("GET", "/once", {refused, FakeReply::json("{}")});
    // Gives the same refusal to every request, so an unbounded repeat would show up as more than
    // two requests.
    fake.on("GET", "/always", refused);
    fake.on("GET", "/plain401", FakeReply::text("no", 401));
    tarnwick::set_clock_for_tests([] { return NOW; });

    tarnwick::AuthedGetOptions options;
    options.allow_loopback_http = true;
    options.timeout = 10;
    // User-Agent collides with a signed header and must lose to it; X-Other collides with nothing
    // and must survive on both tries.
    options.headers = {{"User-Agent", "mine"}, {"X-Other", "kept"}};
    const auto ok = tarnwick::authed_get(fake.url("/once"), options);
    EXPECT_EQ(ok.status, 200);
    auto seen = fake.requests("/once");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("X-QOR-Time"), std::to_string(NOW));
    // The headers are built again for the second try. Sending the first set once more would carry
    // the old time and be refused for the same reason.
    EXPECT_EQ(seen[1].header("X-QOR-Time"), std::to_string(NOW + 120));
    EXPECT_EQ(seen[1].header("X-QOR-Token"), token_for(std::to_string(NOW + 120)));
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("User-Agent"), "QOR/2.3.0");
        EXPECT_EQ(r.header("X-Other"), "kept");
    }

    // Refused again after the correction: the second 401 is the answer, no third request.
    tarnwick::set_clock_offset(0);
    // Setting the offset back to 0 matters here. Still at 120 from the earlier path, the clock
    // would already agree with the server's time, nothing would be corrected and one request would
    // be seen instead of two.
    EXPECT_EQ(tarnwick::authed_get(fake.url("/always"), options).status, 401);
    EXPECT_EQ(fake.requests("/always").size(), 2u);
    // A 401 that corrects nothing is not repeated.
    EXPECT_EQ(tarnwick::authed_get(fake.url("/plain401"), options).status, 401);
    // This refusal carries no server time, so there is nothing to correct the clock with.
    EXPECT_EQ(fake.requests("/plain401").size(), 1u);

    // Signed requests never go out over plain http to another machine.
    EXPECT_THROW(tarnwick::authed_get("http://api.qorvane.invalid/v1/catalog", options), qor::net::HttpError);
    options.allow_loopback_http = false;
    EXPECT_THROW(tarnwick::authed_get(fake.url("/once"), options), qor::net::HttpError);
    // Still the two requests from the start of the test: the refusal came before anything was
    // sent.
    EXPECT_EQ(fake.requests("/once").size(), 2u);
}

// An accepted address is reduced to scheme, lower-case host and port; path, query, fragment and
// user details are dropped. Anything else gives the default, with a warning unless the value is
// null or empty.
TEST_F(ProviderTest, TrustedBaseUrl)
{
    ServiceConfig config;
    config.default_url = "https://api.qorvane.invalid";
    // Each name covers itself and its subdomains, matched at a dot: cat.qorvane.invalid passes,
    // evilqorvane.invalid does not, and neither does a host that merely begins with the name.
    config.trusted_hosts = {"qorvane.invalid", "qorvane-fallback.invalid"};
    const std::string fallback = config.default_url;
    // In the row with a zero byte the length 37 is given by hand (8 for the scheme, 12 for the
    // first host, 1 for the zero, 16 for the rest). Without it the text would end at the zero and
    // the row would test a plain foreign host. Among the ports, 0 is dropped, 8443 is kept and
    // 99999 is refused for lying above 65535.
    const struct {
        // Json rather than a string, so that null, a number and a list can be tried as well.
        Json value;
        std::string expected;
        // The address alone cannot tell an accepted default from a refused value, since both give
        // the same text; the warning can.
        bool warns;
    } cases[] = {
        {Json(), fallback, false},
        {"", fallback, false},
        {"   ", fallback, true},
        {"https://api.qorvane.invalid/", fallback, false},
        {"http://api.qorvane.invalid", fallback, true},
        {"  HTTPS://Cat.QORVANE.invalid/v1/catalog?x=1#f ", "https://cat.qorvane.invalid", false},
        {"https://qorvane-fallback.invalid", "https://qorvane-fallback.invalid", false},
        {"https://cat.qorvane.invalid:8443/", "https://cat.qorvane.invalid:8443", false},
        {"https://cat.qorvane.invalid:0", "https://cat.qorvane.invalid", false},
        {"https://user:pw@cat.qorvane.invalid", "https://cat.qorvane.invalid", false},
        {"https://evilqorvane.invalid", fallback, true},
        {"https://qorvane.invalid.evil.example", fallback, true},
        {"https://cat.qorvane.invalid:99999", fallback, true},
        {"https://cat.qorvane.invalid:12ab", fallback, true},
        {"https://[cat.qorvane.invalid", fallback, true},
        {"ftp://cat.qorvane.invalid", fallback, true},
        {"cat.qorvane.invalid", fallback, true},
        {"http://127.0.0.1:8080", fallback, true},
        {std::string("https://evil.example\0.qorvane.invalid", 37), fallback, true},
        {"https://evil.example\r.qorvane.invalid", fallback, true},
        {"https://evil.example\n.qorvane.invalid", fallback, true},
        {"https://evil.example\t.qorvane.invalid", fallback, true},
        {"https://evil.example\x7f.qorvane.invalid", fallback, true},
        {"https://evil.example .qorvane.invalid", fallback, true},
        {"https://cat.qorvane.invalid/v1\x7f", fallback, true},
        {Json(42), fallback, true},
        {Json::array({"https://cat.qorvane.invalid"}), fallback, true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(tarnwick::trusted_base_url(c.value, config), c.expected) << c.value.dump();
        EXPECT_EQ(log.contains("Ignoring untrusted Tarnwick base_url"), c.warns) << c.value.dump();
    }
    config.allow_loopback_http = true;
    EXPECT_EQ(tarnwick::trusted_base_url("http://127.0.0.1:8080/", config), "http://127.0.0.1:8080");
    EXPECT_EQ(tarnwick::trusted_base_url("http://10.0.0.1:8080/", config), fallback);

    // The build's own default passes its own rule.
    const ServiceConfig built = ServiceConfig::from_build();
    LogCapture log;
    EXPECT_EQ(tarnwick::trusted_base_url(built.default_url, built), built.default_url);
    // The equality above would hold even if the default were refused, because the fallback is that
    // same default. Only the missing warning shows that it was accepted.
    EXPECT_FALSE(log.contains("Ignoring"));
}

// The provider is given a host outside the trusted list, so every address it builds must start
// from the default.
TEST_F(ProviderTest, UrlsAndDownloadSources)
{
    ServiceConfig config;
    config.default_url = "https://api.qorvane.invalid";
    config.trusted_hosts = {"qorvane.invalid"};
    TarnwickProvider untrusted(*db, "https://elsewhere.example/v1", config);
    // The format does not appear in the address, and leaving out the resolution asks for 2K.
    EXPECT_EQ(untrusted.get_download_url("Wood042", "4K", "PNG"), "https://api.qorvane.invalid/v1/download/Wood042?resolution=4K");
    EXPECT_EQ(untrusted.get_download_url("Wood042"), "https://api.qorvane.invalid/v1/download/Wood042?resolution=2K");
    // The requested size of 1024 leaves no trace in the address either.
    EXPECT_EQ(untrusted.get_preview_url("Wood042", 1024), "https://api.qorvane.invalid/v1/thumbnail/Wood042");

    tarnwick::set_clock_for_tests([] { return NOW; });
    const auto sources = untrusted.download_sources("Wood042", "4K", "PNG");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].url, "https://api.qorvane.invalid/v1/download/Wood042?resolution=4K");
    EXPECT_EQ(sources[0].resolution, "4K");
    EXPECT_EQ(sources[0].label, "TarnwickProvider");
    EXPECT_EQ(sources[0].fmt, "");
    // The source carries a function and not finished headers, so the time and token are made when
    // the download asks for them and not when the source was listed.
    ASSERT_TRUE(sources[0].headers_factory);
    const auto headers = sources[0].headers_factory();
    EXPECT_EQ(qor::net::find_header(headers, "X-QOR-Token"), token_for(std::to_string(NOW)));
    ASSERT_TRUE(sources[0].note_server_time);
    qor::net::Response refused;
    refused.status = 401;
    refused.headers = {{"X-QOR-Server-Time", std::to_string(NOW + 90)}};
    // The hook feeds the same shared clock as the provider's own requests: 90 s is beyond the
    // tolerance, so headers made after this are signed for NOW + 90.
    EXPECT_TRUE(sources[0].note_server_time(refused));
    EXPECT_EQ(tarnwick::clock_offset(), 90);
}

// Two syncs over one database. The first answer mixes 3 good entries with 8 that must be refused;
// the second is clean and shorter, and only then may rows be removed.
TEST_F(ProviderTest, SyncStoresTheCatalogueAndRemovesStaleRows)
{
    HttpFake fake;
    const Json catalogue = {
        {"materials",
         Json::array({
             {{"id", "Wood042"}},
             {{"id", "Oak001"}, {"display_name", nullptr}, {"category", "Wood"}, {"tags", " wood, oak,, planks "},
              {"resolutions", {"1K", "4K"}}, {"available_maps", {"diffuse"}}, {"preview_url", "file:///etc/passwd"},
              {"material_type", "full_usd"}},
             {{"id", "Kept"}, {"tags", {"a", "b"}}, {"preview_url", "https://cdn.example/k.jpg"}},
             {{"id", "has space"}},
             {{"id", std::string(129, 'a')}},
             {{"id", 7}},
             {{"id", ""}},
             {{"name", "no id"}},
             {{"id", "NullCategory"}, {"category", nullptr}},
             {{"id", "BadTags"}, {"tags", 5}},
             "not an object",
         })},
        {"extra", true}};
    fake.on("GET", "/v1/catalog", FakeReply::json(qor::core::json_text::dumps(catalogue)));

    // Rows of an earlier sync: one never downloaded, one downloaded, and another source's.
    db->upsert_materials_batch({{{"id", "Gone1"}, {"source", "tarnwick"}, {"name", "Gone1"}},
                                {{"id", "Gone2"}, {"source", "tarnwick"}, {"name", "Gone2"}},
                                {{"id", "Bricks001"}, {"source", "ambientcg"}, {"name", "Bricks001"}}});
    // The download is what sets Gone2 apart from Gone1: both are missing from the answers, and
    // only the downloaded one may outlive the second sync.
    db->mark_downloaded("Gone2", "2K", (home / "lib/Gone2_2K").string(), "", "", 10);

    TarnwickProvider provider(*db, fake.base_url(), service_at(fake));
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    LogCapture log;
    const auto report =
        provider.sync_report([&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
    EXPECT_EQ(report.count, 3);
    // Five entries fail on the id (a space, 129 letters, a number, an empty text, none at all),
    // one on a null category, one on numeric tags, and one is not an object.
    EXPECT_EQ(report.refused, 8);
    EXPECT_FALSE(report.failed());
    // Progress counts the accepted entries, not the 11 received, and comes in a single call at the
    // full total.
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 3}}));
    EXPECT_TRUE(log.contains("Synced 3 Tarnwick materials"));
    EXPECT_TRUE(log.contains("Skipping Tarnwick entry with unsafe id 'has space'"));
    EXPECT_TRUE(log.contains("Skipping Tarnwick entry with unsafe id 7"));
    // An entry with an empty id is counted as refused but does not get this log line.
    EXPECT_FALSE(log.contains("unsafe id ''"));
    ASSERT_EQ(fake.requests("/v1/catalog").size(), 1u);
    EXPECT_TRUE(fake.requests("/v1/catalog")[0].header("X-QOR-Token"));

    const auto wood = db->get_material("Wood042");
    ASSERT_TRUE(wood);
    EXPECT_EQ((*wood)["name"], "Wood042");
    // Wood042 sent nothing but an id, so this group pins the default of each field.
    EXPECT_EQ((*wood)["display_name"], "Wood042");
    EXPECT_EQ((*wood)["category"], "Uncategorized");
    EXPECT_EQ((*wood)["sub_category"], "");
    EXPECT_EQ((*wood)["tags"], Json::array());
    EXPECT_EQ((*wood)["resolutions"], Json::array({"2K"}));
    EXPECT_EQ((*wood)["preview_url"], fake.base_url() + "/v1/thumbnail/Wood042");
    EXPECT_EQ((*wood)["download_count"], 0);
    EXPECT_EQ((*wood)["metadata"], Json({{"material_type", "texture_pack"}, {"provider", "tarnwick"}}));

    const auto oak = db->get_material("Oak001");
    ASSERT_TRUE(oak);
    // A null that was sent differs from a key left out: here it is stored as null, where Wood042
    // without the key took its id as the name.
    EXPECT_TRUE((*oak)["display_name"].is_null());
    // Tags given as one text are split at commas and trimmed, and the empty piece between the two
    // commas is dropped.
    EXPECT_EQ((*oak)["tags"], Json::array({"wood", "oak", "planks"}));
    // The file: address sent for Oak001 must not be stored; the service's own thumbnail takes its
    // place. An https address, as for Kept, is stored as it came.
    EXPECT_EQ((*oak)["preview_url"], fake.base_url() + "/v1/thumbnail/Oak001");
    EXPECT_EQ((*oak)["metadata"]["material_type"], "full_usd");
    EXPECT_EQ((*db->get_material("Kept"))["preview_url"], "https://cdn.example/k.jpg");

    // For the category a null refuses the entire entry, although a missing one just becomes
    // Uncategorized.
    EXPECT_FALSE(db->get_material("NullCategory"));
    // The tag is found by search, so the sync also reached what the search reads and not just the
    // row.
    EXPECT_EQ(db->search_materials("planks").size(), 1u);

    // A run that refused entries removes nothing; the next clean answer removes the rows that
    // left the catalogue and were never downloaded.
    EXPECT_TRUE(log.contains("Refused 8 Tarnwick entries; no materials removed this sync"));
    EXPECT_TRUE(db->get_material("Gone1"));
    fake.on("GET", "/v1/catalog", FakeReply::json(R"({"materials": [{"id": "Wood042"}]})"));
    EXPECT_EQ(provider.sync(), 1);
    EXPECT_FALSE(db->get_material("Gone1"));
    // Oak001 came in with the first sync and was never downloaded, so leaving the list is enough
    // to remove it.
    EXPECT_FALSE(db->get_material("Oak001"));
    EXPECT_TRUE(db->get_material("Gone2"));
    // The removal is limited to this provider's own source; another provider's row is never in
    // this list and would otherwise vanish on every sync.
    EXPECT_TRUE(db->get_material("Bricks001"));
}

// Sync one refuses the user's entry and sync two no longer lists it. Removing the row in either
// would lose the note, the favourite and the place in the collection with it.
TEST_F(ProviderTest, ARefusedEntryNeverCostsTheUserTheirRow)
{
    // The user's material: a note, a favourite and a collection. The next answer sends its
    // tags as an object, which the catalogue cannot hold.
    db->upsert_materials_batch({{{"id", "Mine"}, {"source", "tarnwick"}, {"name", "Mine"}},
                                {{"id", "Gone"}, {"source", "tarnwick"}, {"name", "Gone"}}});
    db->set_material_note("Mine", "for the barn");
    db->set_favorite("Mine", true);
    db->add_to_collection(db->create_collection("Barn"), "Mine");
    HttpFake fake;
    fake.on("GET", "/v1/catalog",
            FakeReply::json(R"({"materials": [{"id": "Mine", "tags": {"kind": "wood"}}, {"id": "New1"}]})"));
    TarnwickProvider provider(*db, fake.base_url(), service_at(fake));
    const auto report = provider.sync_report();
    EXPECT_EQ(report.count, 1);
    EXPECT_EQ(report.refused, 1);
    const auto mine = db->get_material("Mine");
    ASSERT_TRUE(mine);
    EXPECT_EQ((*mine)["notes"], "for the barn");
    EXPECT_EQ(db->get_material_collections("Mine").size(), 1u);
    // Gone is absent from the answer and holds nothing of the user's, so its survival shows that
    // one refusal holds back the whole removal and not just that of the refused id.
    EXPECT_TRUE(db->get_material("Gone"));

    // Even once the service stops listing it, the row with the user's data stays.
    fake.on("GET", "/v1/catalog", FakeReply::json(R"({"materials": [{"id": "New1"}]})"));
    EXPECT_EQ(provider.sync(), 1);
    EXPECT_TRUE(db->get_material("Mine"));
    // Shows that the removal did run this time, so Mine stayed because of the user's data and not
    // because nothing was removed.
    EXPECT_FALSE(db->get_material("Gone"));
}

// Nine entries, seven of them damaged in different ways: a lone byte, a sequence cut short, a
// surrogate written as bytes, a single high or low half as an escape, an overlong form inside a
// key, and a bad byte in an id. Each costs its own entry and no more, so the reader has to find
// where an entry ends despite the damage.
TEST_F(ProviderTest, TextThatIsNotUtf8RefusesOnlyTheEntriesHoldingIt)
{
    // Raw bytes are spliced into the answer as the service would send them.
    const std::string body = std::string(R"({"materials": [)")
        + R"({"id": "Good1", "display_name": "Caf\u00e9 \ud83e\udeb5 )" + "\xC3\xA9" + R"("},)"
        + R"({"id": "Good2", "display_name": ")" + "\xEF\xB7\x90" + R"(\ufdd1"},)"  // noncharacters are text
        + R"({"id": "Stray", "display_name": "A)" + "\xFF" + R"(B"},)"
        + R"({"id": "Cut", "tags": ["x)" + "\xE2\x82" + R"("]},)"
        + R"({"id": "Encoded", "sub_category": ")" + "\xED\xA0\x80" + R"("},)"
        + R"({"id": "High", "tags": ["\ud800"]},)"
        + R"({"id": "Low", "display_name": "\udc00x"},)"
        + R"({"id": "Key", "x)" + "\xC0\xAF" + R"(": 1},)"
        + R"({"id": "Bad)" + "\xFE" + R"("}]})";
    db->upsert_materials_batch({{{"id", "Old1"}, {"source", "tarnwick"}, {"name", "Old1"}}});
    HttpFake fake;
    fake.on("GET", "/v1/catalog", FakeReply::json(body));
    TarnwickProvider provider(*db, fake.base_url(), service_at(fake));
    LogCapture log;
    const auto report = provider.sync_report();
    EXPECT_FALSE(report.failed());
    EXPECT_EQ(report.count, 2);
    EXPECT_EQ(report.refused, 7);
    EXPECT_EQ((*db->get_material("Good1"))["display_name"], "Caf\xC3\xA9 \xF0\x9F\xAA\xB5 \xC3\xA9");
    EXPECT_EQ((*db->get_material("Good2"))["display_name"], "\xEF\xB7\x90\xEF\xB7\x91");
    // Only six of the seven refused entries are looked up; the last has its bad byte in the id, so
    // it has no clean id to search for.
    for (const char* id : {"Stray", "Cut", "Encoded", "High", "Low", "Key"}) {
        EXPECT_FALSE(db->get_material(id)) << id;
        EXPECT_TRUE(log.contains(std::string("Skipping Tarnwick entry '") + id + "': text that is not UTF-8")) << id;
    }
    EXPECT_TRUE(db->get_material("Old1"));  // refusals remove nothing

    // Text that is not JSON for another reason still fails the whole answer.
    fake.on("GET", "/v1/catalog", FakeReply::json(std::string(R"({"materials": [{"id": "A)") + "\xFF" + R"("},)"));
    // The list in this answer is never closed, so there is no whole document to take entries from,
    // and the bad byte makes no difference.
    EXPECT_TRUE(provider.sync_report().failed());
    // Old1 and the two good entries of the first answer: the failed one neither added nor removed
    // a row.
    EXPECT_EQ(db->get_material_count(), 3);
}

// Old1 is the witness throughout. An empty, broken or refused answer must not be taken to mean
// that every material has left the catalogue.
TEST_F(ProviderTest, AnswersThatStoreNothing)
{
    HttpFake fake;
    FakeReply huge = FakeReply::json("{}");
    // Announces 200 << 20 = 209,715,200 bytes over a body of two. It must end as a fetch error and
    // not as the empty catalogue that the same body gives with an honest length.
    huge.announced_length = 200u << 20;
    FakeReply slow_cut = FakeReply::json(R"({"materials": [{"id": "A1"}]})");
    slow_cut.chunk_size = 4;
    slow_cut.chunk_delay = std::chrono::milliseconds(20);
    // The body is whole JSON but stops after 29 of the 4096 bytes announced. Taking it as complete
    // would store A1 from an answer that was cut off.
    slow_cut.announced_length = 4096;
    const std::string unreadable = "the service's answer could not be read";
    // An empty catalogue is no failure; every other case says why the service could not be read.
    const struct {
        FakeReply reply;
        const char* logged;
        // No value means the sync did not fail, even though it stored nothing; the comparison
        // below therefore separates an empty catalogue from an unreadable one.
        std::optional<std::string> failure;
    } cases[] = {
        {FakeReply::json(R"({"materials": []})"), "Tarnwick catalog is empty", std::nullopt},
        {FakeReply::json("{}"), "Tarnwick catalog is empty", std::nullopt},
        {FakeReply::json(R"({"materials": null})"), "Tarnwick catalog is empty", std::nullopt},
        {FakeReply::json("null"), "Tarnwick catalog answer is null", unreadable},
        {FakeReply::json(R"([{"id": "A1"}])"), "Tarnwick catalog answer is not a JSON object", unreadable},
        {FakeReply::json(R"({"materials": {"id": "A1"}})"), "'materials' that is not a list", unreadable},
        {FakeReply::json(R"({"materials": "A1"})"), "'materials' that is not a list", unreadable},
        {FakeReply::text("<html>down for maintenance</html>"), "Catalog fetch error", unreadable},
        {FakeReply::json(R"({"materials": [)"), "Catalog fetch error", unreadable},
        {FakeReply::json("{}", 500), "Catalog fetch failed: HTTP 500", "the service answered HTTP 500"},
        {FakeReply::json("{}", 401), "Catalog fetch failed: HTTP 401", "the service answered HTTP 401"},
        {huge, "Catalog fetch error", unreadable},
        {slow_cut, "Catalog fetch error", unreadable},
        {FakeReply::redirect("file:///etc/passwd"), "Catalog fetch error", "the service's address was refused"},
    };
    db->upsert_materials_batch({{{"id", "Old1"}, {"source", "tarnwick"}, {"name", "Old1"}}});
    TarnwickProvider provider(*db, fake.base_url(), service_at(fake));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        // Replaces the answer of the row before, so one provider and one database serve the whole
        // table.
        fake.on("GET", "/v1/catalog", c.reply);
        LogCapture log;
        const auto report = provider.sync_report();
        EXPECT_EQ(report.count, 0);
        EXPECT_EQ(report.failure, c.failure);
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        EXPECT_EQ(db->get_material_count(), 1);
    }

    // A port nobody listens on: the service could not be reached.
    auto closed = service_at(fake);
    // The default is changed along with the base address, so even a fall back to it ends at the
    // closed port and not at the fake.
    closed.default_url = "http://127.0.0.1:9";
    TarnwickProvider unreachable(*db, closed.default_url, closed);
    EXPECT_EQ(unreachable.sync_report().failure, "could not reach the service");
}

// Follows the clock correction through a whole sync: the caller sees one stored material and no
// sign of the refused first try.
TEST_F(ProviderTest, SyncRepeatsOnceAfterAClockCorrection)
{
    HttpFake fake;
    tarnwick::set_clock_for_tests([] { return NOW; });
    FakeReply refused = FakeReply::text("clock", 401);
    refused.headers.emplace_back("X-QOR-Server-Time", std::to_string(NOW - 3600));
    fake.sequence("GET", "/v1/catalog", {refused, FakeReply::json(R"({"materials": [{"id": "Tile7"}]})")});

    TarnwickProvider provider(*db, fake.base_url(), service_at(fake));
    EXPECT_EQ(provider.sync(), 1);
    const auto seen = fake.requests("/v1/catalog");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header("X-QOR-Time"), std::to_string(NOW - 3600));
    EXPECT_EQ(seen[1].header("X-QOR-Token"), token_for(std::to_string(NOW - 3600)));
    // The times differ by 3600 s, so equal tokens would mean that the second try reused the first
    // signature.
    EXPECT_NE(seen[0].header("X-QOR-Token"), seen[1].header("X-QOR-Token"));
    // The offset stays after the sync, so the next request is signed with the right time at once
    // and needs no refusal first.
    EXPECT_EQ(tarnwick::clock_offset(), -3600);
}

// The redirect is followed and its material stored, but the token and time were made for the
// service and must not travel on to the host it points to.
TEST_F(ProviderTest, SignedHeadersStayOffOtherHosts)
{
    HttpFake fake;
    HttpFake other;
    other.on("GET", "/v1/catalog", FakeReply::json(R"({"materials": [{"id": "Moved1"}]})"));
    fake.on("GET", "/v1/catalog", FakeReply::redirect(other.url("/v1/catalog")));
    TarnwickProvider provider(*db, fake.base_url(), service_at(fake));
    EXPECT_EQ(provider.sync(), 1);
    const auto seen = other.requests("/v1/catalog");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].header("X-QOR-Token"));
    EXPECT_FALSE(seen[0].header("X-QOR-Time"));
}

// The fake has good answers ready for both paths, so a request sent without a signature would
// succeed and give the test away.
TEST_F(ProviderTest, WithoutASharedKeyNothingIsSigned)
{
    HttpFake fake;
    fake.on("GET", "/v1/catalog", FakeReply::json(R"({"materials": [{"id": "A1"}]})"));
    fake.on("GET", "/v1/version", FakeReply::json(R"({"latest": "9.9.9"})"));
    unsetenv("QOR_TARNWICK_SECRET");
    TarnwickProvider provider(*db, fake.base_url(), service_at(fake));
    EXPECT_EQ(provider.sync(), 0);
    EXPECT_FALSE(provider.check_version());
    EXPECT_FALSE(provider.test_connection().first);
    // Asking for the headers directly throws, while the three calls above turn the same lack into
    // a plain empty or false result.
    EXPECT_THROW(provider.get_auth_headers(), std::runtime_error);
    // The results alone could also come from a refused request; the empty list shows that nothing
    // was sent.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ProviderTest, VersionCheckAndConnectionTest)
{
    HttpFake fake;
    TarnwickProvider provider(*db, fake.base_url(), service_at(fake));
    fake.on("GET", "/v1/version", FakeReply::json(R"(["2.4.0"])"));
    // The answer is handed on as parsed, whatever its shape; a list is as good as an object here.
    EXPECT_EQ(provider.check_version(), Json::array({"2.4.0"}));
    EXPECT_EQ(provider.test_connection(), std::make_pair(true, std::string("Connected")));

    fake.clear_requests();
    FakeReply refused = FakeReply::text("no", 401);
    // A time of 1 is far from the clock, yet the connection test must report the refusal as it is:
    // one request and an offset still at 0.
    refused.headers.emplace_back("X-QOR-Server-Time", "1");
    fake.on("GET", "/v1/version", refused);
    EXPECT_EQ(provider.test_connection(), std::make_pair(false, std::string("Unauthorized \u2014 secret mismatch")));
    EXPECT_EQ(fake.requests("/v1/version").size(), 1u);
    EXPECT_EQ(tarnwick::clock_offset(), 0);

    fake.on("GET", "/v1/version", FakeReply::text("no", 500));
    EXPECT_EQ(provider.test_connection(), std::make_pair(false, std::string("HTTP 500")));
    // The connection test names the status, while the version check gives no value for any
    // failure, be it a status, a body that is not JSON or a dead server.
    EXPECT_FALSE(provider.check_version());
    fake.on("GET", "/v1/version", FakeReply::text("not json"));
    EXPECT_FALSE(provider.check_version());

    int dead_port = 0;
    {
        // Lives only to the end of this block. Closing it leaves a port number that was just in
        // use and that nobody listens on now, which is surer than picking one by hand.
        HttpFake gone;
        dead_port = gone.port();
    }
    ServiceConfig dead = service_at(fake);
    dead.default_url = "http://127.0.0.1:" + std::to_string(dead_port);
    TarnwickProvider unreachable(*db, dead.default_url, dead);
    EXPECT_EQ(unreachable.test_connection(), std::make_pair(false, std::string("Cannot reach API")));
    EXPECT_FALSE(unreachable.check_version());
}
