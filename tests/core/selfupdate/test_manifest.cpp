/*
 * Checks which signed update manifests are accepted and with what words the others are refused. A
 * sample payload is altered, signed with a test key and given to parse_signed_manifest, whose
 * returned JSON or exception text is compared with the expected one. The fixture turns exceptions
 * into strings, so a table can state acceptance, refusal and ordinary error in one column. The
 * last test takes the same documents through fetch_manifest and a fake HTTP server, where a failed
 * request must stay distinct from a refused manifest.
 */
#include "qor/core/selfupdate/selfupdate.h"

#include <gtest/gtest.h>

#include "tests/support/http_fake.h"
#include "tests/core/selfupdate/update_fixtures.h"

using namespace qor::core::selfupdate;
using namespace qor::test;
using qor::core::Json;

namespace {

// GoogleTest builds a new fixture for each test, so a test may not count on keys or state left by
// another one.
class Manifest : public ::testing::Test {
protected:
    SigningKey first, second;
    // Members are initialised in the order they are declared, so both key pairs must stay above
    // this list, which reads their public halves.
    std::vector<std::string> keys{first.public_hex(), second.public_hex()};

    // Lets exceptions through to the test. Where the message matters, refusal() wraps this call
    // and returns the text instead.
    Json parse(const std::string& raw, const std::string& platform = "linux")
    {
        return parse_signed_manifest(raw, platform, keys, SETUP_SUFFIX);
    }
    // The refusal message of a document, "" when it is accepted, "other: …" for an ordinary error.
    std::string refusal(const std::string& raw, const std::string& platform = "linux")
    {
        // The handlers are tried from the top, so UpdateError must come before std::exception, its
        // base. The other way round each refusal would carry the "other: " prefix and could not be
        // told from an ordinary error.
        try {
            parse(raw, platform);
            return "";
        } catch (const UpdateError& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    }
    // Signing with a trusted key gets the payload past the signature check, so the result depends
    // on its contents alone.
    std::string refusal_of(const Json& payload, const std::string& platform = "linux")
    {
        return refusal(signed_document(payload, first), platform);
    }
};

// The payload is taken by value, so a shared base stays unchanged from one case to the next. The
// pointer may lead into an array, as "/files/1/s" sets s of the second file, and a missing object
// key such as "/extra" is created.
Json with(Json payload, const std::string& pointer, Json value)
{
    payload[Json::json_pointer(pointer)] = std::move(value);
    return payload;
}

// Removes a key of the top level only, again from a copy. To take a key out of a file entry, a
// case replaces the whole entry through with().
Json without(Json payload, const std::string& key)
{
    payload.erase(key);
    return payload;
}

}  // namespace

TEST_F(Manifest, AcceptsEitherTrustedKeyAndKeepsUnknownKeys)
{
    // One unknown key sits at the top level and one inside a file entry. Comparing the whole
    // result with the payload shows that both survive parsing.
    Json payload = with(sample_payload(), "/extra", Json::object({{"x", 1}}));
    payload["files"][0]["future"] = true;
    const Json accepted = parse(signed_document(payload, first));
    EXPECT_EQ(accepted, payload);
    EXPECT_EQ(parse(signed_document(payload, second)), payload);
    // Without keys nothing is accepted; an untrusted key is refused.
    EXPECT_THROW(parse_signed_manifest(signed_document(payload, first), "linux", {}, SETUP_SUFFIX), UpdateError);
    // The stranger's signature is correct for its own key. It is refused because that key is not
    // in the list.
    SigningKey stranger;
    EXPECT_EQ(refusal(signed_document(payload, stranger)), "Update manifest signature is not valid");
}

// The neutral element as a trusted key holds the signature O || 0 over any text, made with no
// private key at all; such a key is never tried, and the keys after it still are.
TEST_F(Manifest, SmallOrderKeyAcceptsNoForgery)
{
    // This is the 32-byte little-endian encoding of y = 1, the neutral point O.
    const std::string identity = "01" + std::string(62, '0');
    const std::string text = qor::core::json_text::dumps(sample_payload());
    // The 64 signature bytes are R = O followed by S = 0. Verification asks whether S·B = R + k·A,
    // and with A = O both sides are O whatever k is, so the text plays no part in the result.
    const std::string forged = Json({{"payload", text}, {"sig", base64(from_hex(identity + std::string(64, '0')))}}).dump();
    // The fixture's refusal() is tied to the two good keys, so this one takes its own key list. It
    // adds no prefix for ordinary errors, but the exact messages expected below still tell them
    // apart.
    auto refusal_with = [&](const std::vector<std::string>& with_keys, const std::string& raw) -> std::string {
        try {
            parse_signed_manifest(raw, "linux", with_keys, SETUP_SUFFIX);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    EXPECT_EQ(refusal_with({identity}, forged), "Update manifest signature is not valid");
    EXPECT_EQ(refusal_with({identity, first.public_hex()}, forged), "Update manifest signature is not valid");
    // The genuine signature passes although the first key in the list is unusable, so a bad key is
    // skipped and does not end the search.
    EXPECT_EQ(refusal_with({identity, first.public_hex()}, signed_document(text, first)), "");
}

TEST_F(Manifest, SignatureCoversTheExactPayloadText)
{
    const std::string text = qor::core::json_text::dumps(sample_payload());
    // Parsing and dumping the outer document again may change its layout, but the payload string
    // inside keeps its exact characters. Only that string is signed, so the document is still
    // accepted.
    Json doc = Json::parse(signed_document(text, first));
    EXPECT_EQ(refusal(doc.dump()), "");

    Json changed = doc;
    std::string one_char = text;
    // The sample text has to contain "Faster". Changing one letter keeps the length and leaves
    // valid JSON, so nothing but the signature can cause the refusal.
    one_char[one_char.find("Faster")] = 'f';
    changed["payload"] = one_char;
    EXPECT_EQ(refusal(changed.dump()), "Update manifest signature is not valid");
    changed["payload"] = sample_payload().dump();  // the same JSON without the spaces
    EXPECT_EQ(refusal(changed.dump()), "Update manifest signature is not valid");

    // Characters outside ASCII, written as \u escapes in the served document, are signed
    // as their UTF-8 bytes.
    const Json payload = with(sample_payload(), "/notes", "Schneller \xc3\xa9 \xf0\x9f\x8e\xa8");
    const std::string escaped = signed_document(payload, first);
    ASSERT_NE(escaped.find("\\u00e9"), std::string::npos);
    ASSERT_NE(escaped.find("\\ud83c"), std::string::npos);
    EXPECT_EQ(parse(escaped)["notes"], payload["notes"]);
}

TEST_F(Manifest, OuterDocumentRefusals)
{
    const std::string text = qor::core::json_text::dumps(sample_payload());
    // A signature has 64 bytes, which is 21 groups of three and one byte over, so its base64 text
    // has 88 characters and ends in "==". The cases below rely on this when they cut two
    // characters to lose the padding or add text behind it.
    const std::string good_sig = base64(first.sign(text));
    auto doc = [&](const std::string& sig) {
        return Json({{"payload", text}, {"sig", sig}}).dump();
    };
    // The cases also fix the order of the checks. A payload that is an object is refused for its
    // type when the signature decodes, but with "!!" the base64 error is reported, so decoding
    // comes first. Signatures of 63 and 65 bytes decode without trouble and therefore count as not
    // valid, not as malformed.
    const struct {
        std::string raw;
        std::string message;  // exact, or a prefix when it ends in "…"
    } cases[] = {
        {"not json", "Malformed update manifest: …"},
        {"[1, 2]", "Malformed update manifest: the document is not a JSON object"},
        {"{}", "Malformed update manifest: 'payload'"},
        {R"({"payload": "x"})", "Malformed update manifest: 'sig'"},
        {Json({{"payload", sample_payload()}, {"sig", good_sig}}).dump(), "Malformed update manifest: payload"},
        {Json({{"payload", sample_payload()}, {"sig", "!!"}}).dump(), "Malformed update manifest: Non-base64 digit found"},
        {doc(good_sig.substr(0, 40) + "\n" + good_sig.substr(40)), "Malformed update manifest: …"},
        {doc(good_sig.substr(0, 40) + " " + good_sig.substr(41)), "Malformed update manifest: …"},
        {doc(good_sig.substr(0, good_sig.size() - 2)), "Malformed update manifest: Incorrect padding"},
        {doc(good_sig + "AAAA"), "Malformed update manifest: …"},  // data after the padding
        {doc(good_sig.substr(0, good_sig.size() - 2) + "==AA"), "Malformed update manifest: …"},
        {doc("-_" + good_sig.substr(2)), "Malformed update manifest: Non-base64 digit found"},
        {doc(base64(ByteVec(63, 1))), "Update manifest signature is not valid"},
        {doc(base64(ByteVec(65, 1))), "Update manifest signature is not valid"},
        {doc(good_sig), ""},
    };
    for (const auto& c : cases) {
        const std::string got = refusal(c.raw);
        // The ellipsis takes three bytes in UTF-8, hence the 3 in the size check and in the cut.
        // Calling rfind with position 0 can match only at the start, so a result of 0 means that
        // the message begins with the prefix.
        if (c.message.size() >= 3 && c.message.substr(c.message.size() - 3) == "…")
            EXPECT_EQ(got.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << c.raw << " gave " << got;
        else
            EXPECT_EQ(got, c.message) << c.raw;
    }
}

TEST_F(Manifest, PayloadRefusals)
{
    const Json base = sample_payload();
    // The limit itself must pass and the limit plus one must fail. Parsing it from text gives the
    // kind of JSON integer that a received document would hold.
    const std::string max = std::to_string(MAX_FILE_BYTES);
    const Json bad_link = Json::parse(R"({"p": "lib/current", "l": "../../etc"})");
    // The sample lists qorvane at index 0, lib/libqor.so at 1 and the link lib/current at 2, which
    // explains the names in the messages. Values are shown as text in quotes, numbers bare, and
    // null or a missing key as None. A file size must be a JSON integer from 0 to MAX_FILE_BYTES,
    // so 3.0, "3" and true all fail. The hash "BAD" passes at index 2 because a link entry has no
    // contents to check.
    const struct {
        Json payload;
        std::string message;
    } cases[] = {
        {base, ""},
        {with(base, "/product", "QOR"), "Manifest is for another product"},
        {without(base, "product"), "Manifest is for another product"},
        {with(base, "/platform", "windows"), "Manifest is for windows, not linux"},
        {without(base, "platform"), "Manifest is for None, not linux"},
        {with(base, "/version", "2"), "Bad version '2'"},
        {with(base, "/version", "2.4-beta"), "Bad version '2.4-beta'"},
        {with(base, "/version", 2), "Bad version 2"},
        {without(base, "version"), "Bad version None"},
        {with(base, "/version", "2.4.0.1"), ""},
        {without(base, "files"), "Manifest lists no files"},
        {with(base, "/files", Json::array()), "Manifest lists no files"},
        {with(base, "/files", Json::object({{"p", "x"}})), "Manifest lists no files"},
        {with(base, "/files/2/p", "qorvane"), "Unsafe or duplicate path 'qorvane'"},
        {with(base, "/files/1/p", "../x"), "Unsafe or duplicate path '../x'"},
        {with(base, "/files/1/p", 7), "Unsafe or duplicate path 7"},
        {with(base, "/files/1", Json::object({{"h", std::string(64, 'a')}, {"s", 1}})), "Unsafe or duplicate path None"},
        {with(base, "/files/2", bad_link), "Unsafe link 'lib/current' -> '../../etc'"},
        {with(base, "/files/2/l", nullptr), "Unsafe link 'lib/current' -> None"},
        {with(base, "/files/2/h", "BAD"), ""},
        {with(base, "/files/1/s", 0), ""},
        {with(base, "/files/1/s", Json::parse(max)), ""},
        {with(base, "/files/1/s", Json::parse(max) .get<std::int64_t>() + 1), "Bad entry for 'lib/libqor.so'"},
        {with(base, "/files/1/s", -1), "Bad entry for 'lib/libqor.so'"},
        {with(base, "/files/1/s", Json::parse("3.0")), "Bad entry for 'lib/libqor.so'"},
        {with(base, "/files/1/s", "3"), "Bad entry for 'lib/libqor.so'"},
        {with(base, "/files/1/s", true), "Bad entry for 'lib/libqor.so'"},
        {without(with(base, "/files/1/s", 1), "files"), "Manifest lists no files"},
        {with(base, "/files/1/h", std::string(64, 'A')), "Bad entry for 'lib/libqor.so'"},
        {with(base, "/files/1/h", std::string(64, 'a') + "\n"), "Bad entry for 'lib/libqor.so'"},
        {with(base, "/exe", "lib/current"), ""},
        {without(base, "exe"), "Manifest's exe is not among its files"},
        {with(base, "/exe", "missing"), "Manifest's exe is not among its files"},
        {with(base, "/installer", nullptr), ""},
        {with(base, "/installer", Json::parse(R"({"name": "QOR_2.4.0_Linux_Setup.run", "h": ")" + std::string(64, 'b') + R"(", "s": -1})")), ""},
        {with(base, "/installer", Json::parse(R"({"name": "qor_2.4.0_Linux_Setup.run", "h": ")" + std::string(64, 'b') + R"(", "s": 1})")), "Bad installer entry"},
        {with(base, "/installer", Json::parse(R"({"name": "QOR_2.4.0_Linux_Setup.run", "h": ")" + std::string(64, 'b') + R"(", "s": "1"})")), "Bad installer entry"},
        {with(base, "/installer", Json::parse(R"({"name": "QOR_2.4.0_Linux_Setup.run", "s": 1})")), "Bad installer entry"},
        // The first failure in order decides.
        {with(with(base, "/files/0/s", -1), "/files/1/s", -1), "Bad entry for 'qorvane'"},
        {with(with(base, "/files/1/s", -1), "/exe", "missing"), "Bad entry for 'lib/libqor.so'"},
        {with(with(base, "/exe", "missing"), "/installer", Json::object()), "Manifest's exe is not among its files"},
        // Signed payloads of the wrong shape are not refusals of a manifest but errors.
        {with(base, "/files/1", 5), "other: …"},
        {with(base, "/installer", 5), "other: …"},
    };
    for (const auto& c : cases) {
        const std::string got = refusal_of(c.payload);
        // Here the marker stands for the whole expectation: only the kind of error is fixed, not
        // its wording.
        if (c.message == "other: …")
            EXPECT_EQ(got.rfind("other: ", 0), 0u) << c.payload.dump() << " gave " << got;
        else
            EXPECT_EQ(got, c.message) << c.payload.dump();
    }
    // A signed text that is no JSON object is an ordinary error.
    EXPECT_EQ(refusal(signed_document(std::string("[1]"), first)).rfind("other: ", 0), 0u);
    // The signature over this text is good, so the broken JSON is met only after the check. The
    // same fault in the outer document is a refusal instead.
    EXPECT_EQ(refusal(signed_document(std::string("{"), first)).rfind("other: ", 0), 0u);
    // Without a platform to match, the platform is not compared.
    EXPECT_EQ(refusal_of(with(base, "/platform", "windows"), ""), "");
}

// The layout a release makes is judged whole: each link is followed to its end through the
// release's own links, and no entry lies below another one (it could never be swapped in).
TEST_F(Manifest, LayoutOfTheRelease)
{
    using Entries = std::vector<std::pair<std::string, std::string>>;  // path, link target ("" for a file)
    // In the first case d/l points to the root, so d/l/.. ends above it, although read as plain
    // text the same path would stop at d. Links must therefore be followed and not just shortened.
    // In the accepted chains x/y is the root, so y/y/.. seen from x goes to the root, down to y
    // and back to the root.
    const struct {
        const char* name;
        Entries entries;
        std::string message;
    } cases[] = {
        {"a link through a link that climbs", {{"d/l", ".."}, {"m", "d/l/.."}}, "Unsafe link 'm' -> 'd/l/..'"},
        {"the same, deeper", {{"a/b/up", "../.."}, {"c", "a/b/up/x/../.."}}, "Unsafe link 'c' -> 'a/b/up/x/../..'"},
        {"a loop of two", {{"a", "b"}, {"b", "a"}}, "Unsafe link 'a' -> 'b'"},
        {"a link to itself", {{"a/self", "self"}}, "Unsafe link 'a/self' -> 'self'"},
        {"a link to a folder below itself", {{"a", "a/x"}}, "Unsafe link 'a' -> 'a/x'"},
        {"chains that stay inside", {{"lib", "lib64"}, {"lib64/current", "../lib/x"}, {"x/y", ".."}, {"x/z", "y/y/.."}}, ""},
        {"a long chain", {{"l0", "l1"}, {"l1", "l2"}, {"l2", "l3"}, {"l3", "l4"}, {"l4", "l5"}, {"l5", "qorvane"}}, ""},
        {"a file below a link", {{"lib", "lib64"}, {"lib/a.so", ""}}, "Unsafe or duplicate path 'lib/a.so'"},
        {"a file below a file", {{"docs/index.html", ""}, {"docs", ""}}, "Unsafe or duplicate path 'docs/index.html'"},
        {"a link below a file", {{"qorvane/x", "y"}}, "Unsafe or duplicate path 'qorvane/x'"},
    };
    for (const auto& c : cases) {
        Json payload = sample_payload();
        // Only qorvane is kept, which the manifest's exe needs. The other sample entries under lib
        // would clash with cases that make lib a link.
        payload["files"] = Json::array({payload["files"][0]});
        // An empty target makes a file entry with a valid hash and size, so the path is the only
        // thing that can be refused.
        for (const auto& [p, target] : c.entries)
            payload["files"].push_back(target.empty() ? Json({{"p", p}, {"h", std::string(64, 'a')}, {"s", 1}})
                                                      : Json({{"p", p}, {"l", target}}));
        EXPECT_EQ(refusal_of(payload), c.message) << c.name;
    }
}

TEST_F(Manifest, FetchedWithIdentityHeaders)
{
    qor::test::HttpFake fake;
    UpdateContext ctx;
    ctx.api_base = fake.base_url();
    ctx.trusted_keys = keys;
    ctx.installer_suffix = SETUP_SUFFIX;
    // The headers come from a function and not from a fixed list; the values are looked for in the
    // recorded request further down.
    ctx.headers = [] { return HeaderList{{"X-QOR-Client-ID", "cid"}, {"X-QOR-Version", "2.3.0"}, {"X-QOR-Platform", "linux"}}; };

    // No manifest for the platform: none, and the body is not read.
    fake.on("GET", "/v1/update/qor/linux", qor::test::FakeReply::text("not json", 404));
    // The body would be refused as malformed if it were parsed, so an empty result shows that
    // status 404 is handled first.
    EXPECT_EQ(fetch_manifest(ctx, "linux"), std::nullopt);

    fake.on("GET", "/v1/update/qor/linux", qor::test::FakeReply::text("oops", 500));
    // The handlers are written out because two exception types must be told apart and the status
    // read. A server failure has to reach the caller as HttpError, since it says nothing about the
    // manifest.
    try {
        fetch_manifest(ctx, "linux");
        ADD_FAILURE() << "a server error must throw";
    } catch (const UpdateError&) {
        ADD_FAILURE() << "a server error is not a refused manifest";
    } catch (const qor::net::HttpError& e) {
        EXPECT_EQ(e.status(), 500);
    }

    fake.on("GET", "/v1/update/qor/linux", qor::test::FakeReply::json(signed_document(sample_payload(), second)));
    EXPECT_EQ(fetch_manifest(ctx, "linux"), sample_payload());
    // The two failed attempts went to the same path, so the last recorded request is the one that
    // was answered with a manifest.
    const auto request = fake.requests("/v1/update/qor/linux").back();
    EXPECT_EQ(request.header("X-QOR-Client-ID"), "cid");
    EXPECT_EQ(request.header("X-QOR-Version"), "2.3.0");
    EXPECT_EQ(request.header("X-QOR-Platform"), "linux");

    // A manifest for another platform is refused; a base without a scheme is never fetched.
    fake.on("GET", "/v1/update/qor/windows", qor::test::FakeReply::json(signed_document(sample_payload(), first)));
    // The served document is signed correctly but names linux, so the platform asked for is what
    // gets it refused.
    try {
        fetch_manifest(ctx, "windows");
        ADD_FAILURE() << "another platform's manifest must be refused";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "Manifest is for linux, not windows");
    }
    // The third argument replaces the context's base address. The fake does listen at this host
    // and port and has a good manifest there, so the missing scheme is the only reason to fail.
    EXPECT_THROW(fetch_manifest(ctx, "linux", "127.0.0.1:" + std::to_string(fake.port())), qor::net::HttpError);
}
