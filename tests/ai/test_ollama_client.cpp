/*
 * Runs the Ollama client against a fake HTTP server on this machine and checks its requests,
 * status, tags and error lines. A test usually sets canned replies on the fake, builds a client on
 * its base_url with a timeout in seconds, and then compares the results with the recorded requests
 * or the captured log. A failed generate_tags returns nothing and reports the reason only in the
 * log, so a LogCapture has to exist before the call. Tag parsing and base64 are tested from
 * tables, without a server.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/ai_tagging/ollama_client.h"
#include "qor/core/common/json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vision_server_fake.h"

namespace {

using namespace std::chrono_literals;
using qor::ai_tagging::OllamaClient;
using qor::core::Json;
using qor::test::VisionServerFake;
using Tags = std::vector<std::string>;

const char* const MODEL = "qwen3-vl:2b";

// A port on 127.0.0.1 where nothing listens: a fake that has been closed again.
int closed_port()
{
    return VisionServerFake().port();
}

// Gives an empty string when no error was logged, so the comparison fails plainly instead of
// calling back() on an empty list.
std::string last_error_line(const qor::test::LogCapture& log)
{
    const auto lines = log.messages(QtCriticalMsg);
    return lines.empty() ? std::string() : lines.back();
}

TEST(OllamaClient, HostLosesTrailingSlashesAndPathsAreAppended)
{
    VisionServerFake server;
    // Both slashes have to go: kept, they would turn the path into "///api/version".
    OllamaClient client(server.base_url() + "//", MODEL, 5);
    EXPECT_EQ(client.host(), server.base_url());
    EXPECT_TRUE(client.check_server_reachable());
    const auto reqs = server.requests();
    // One request in all, so building the client and reading host() send nothing.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/api/version");
}

TEST(OllamaClient, StatusWhenServerAndModelAnswer)
{
    VisionServerFake server;
    server.list_models({"llava:7b", MODEL});
    OllamaClient client(server.base_url(), MODEL, 5);
    EXPECT_TRUE(client.check_model_available());

    const Json status = client.get_status().to_json();
    // Comparing the text also fixes the order of the keys and that a missing error is written as
    // null.
    EXPECT_EQ(qor::core::json_text::dumps(status),
              R"({"available": true, "server_reachable": true, "model_available": true, )"
              R"("error_message": null, "host": ")" + server.base_url() + R"(", "model": "qwen3-vl:2b"})");
}

TEST(OllamaClient, ModelMissing)
{
    // The first two rows show that a name must match whole and in the same case. The others are
    // empty or misshapen lists and a body that is not JSON; they all count as "model missing", not
    // as a failure of the server.
    const struct {
        const char* model;
        std::string tags_body;
    } cases[] = {
        {"qwen3-vl", R"({"models": [{"name": "qwen3-vl:2b"}]})"},
        {"QWEN3-VL:2B", R"({"models": [{"name": "qwen3-vl:2b"}]})"},
        {MODEL, R"({"models": []})"},
        {MODEL, R"({})"},
        {MODEL, R"({"models": {"name": "qwen3-vl:2b"}})"},
        {MODEL, R"({"models": ["qwen3-vl:2b", 7, null, {"name": 5}]})"},
        {MODEL, R"([{"name": "qwen3-vl:2b"}])"},
        {MODEL, "not json"},
    };
    VisionServerFake server;
    for (const auto& c : cases) {
        server.reply("/api/tags", {200, c.tags_body});
        OllamaClient client(server.base_url(), c.model, 5);
        EXPECT_FALSE(client.check_model_available()) << c.tags_body;
        const auto status = client.get_status();
        // Only the model is missing: the version request still gets a good answer, so the message
        // tells the user to pull the model.
        EXPECT_TRUE(status.server_reachable);
        EXPECT_FALSE(status.model_available);
        EXPECT_FALSE(status.available);
        EXPECT_EQ(status.error_message, std::string("Model '") + c.model + "' not pulled \u2014 run: ollama pull "
                                            + c.model);
    }
    // The body does list the model, so it is the status 500 alone that makes the check fail.
    server.reply("/api/tags", {500, R"({"models": [{"name": "qwen3-vl:2b"}]})"});
    EXPECT_FALSE(OllamaClient(server.base_url(), MODEL, 5).check_model_available());
}

TEST(OllamaClient, ServerNotUsable)
{
    VisionServerFake server;
    // A success code other than 200 is not enough: 204 counts as unreachable.
    server.reply("/api/version", {204, ""});
    OllamaClient no_content(server.base_url(), MODEL, 5);
    EXPECT_FALSE(no_content.check_server_reachable());
    EXPECT_EQ(no_content.get_status().error_message, "Unexpected HTTP 204 from server");

    // The client follows the redirect, and the fake has no reply set for the new path. The message
    // therefore names the final 404 and not the 302.
    server.reply("/api/version", {302, "", "text/plain", 0ms, {{"Location", "/gone"}}});
    const auto redirected = OllamaClient(server.base_url(), MODEL, 5).get_status();
    EXPECT_EQ(redirected.error_message, "Unexpected HTTP 404 from server");
    EXPECT_FALSE(redirected.server_reachable);
    EXPECT_EQ(server.requests("/gone").size(), 1u);

    // The body is a little over 2 MiB. Despite the status 200 the server counts as unreachable,
    // and the check on the message makes sure that the status is not given as the reason.
    server.reply("/api/version", {200, R"({"version": ")" + std::string(2 << 20, 'x') + R"("})"});
    OllamaClient flooded(server.base_url(), MODEL, 5);
    EXPECT_FALSE(flooded.check_server_reachable());
    const auto too_large = flooded.get_status();
    EXPECT_FALSE(too_large.server_reachable);
    ASSERT_TRUE(too_large.error_message);
    EXPECT_EQ(too_large.error_message->rfind("Unexpected HTTP", 0), std::string::npos);

    const std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
    OllamaClient nobody(down, MODEL, 5);
    EXPECT_FALSE(nobody.check_server_reachable());
    EXPECT_FALSE(nobody.check_model_available());
    const auto status = nobody.get_status();
    EXPECT_EQ(status.error_message, "No route to " + down);
    EXPECT_FALSE(status.server_reachable || status.model_available || status.available);
}

TEST(OllamaClient, StatusTimesOutOnASilentServer)
{
    VisionServerFake server;
    // The reply comes after 2 s, while the status timeout is 0.3 s and the general one 60 s.
    // Finishing within 1.5 s shows that the client neither waited for the reply nor used the
    // general timeout.
    server.reply("/api/version", {200, R"({"version": "0.5.7"})", "application/json", 2000ms});
    OllamaClient client(server.base_url(), MODEL, 60);
    client.set_status_timeout(0.3);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.get_status().error_message, "Timed out reaching " + server.base_url());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST(OllamaClient, RefusesHostsWithoutHttpScheme)
{
    VisionServerFake server;
    server.list_models({MODEL});
    // A live server with the model listens here, so the first three failures below cannot come
    // from a closed port or a missing model, only from the host text.
    const std::string hostport = "127.0.0.1:" + std::to_string(server.port());
    for (const std::string& host : std::vector<std::string>{hostport, "ftp://" + hostport, "file:///etc/passwd", "localhost:11434"}) {
        OllamaClient client(host, MODEL, 5);
        EXPECT_FALSE(client.check_server_reachable()) << host;
        const auto status = client.get_status();
        ASSERT_TRUE(status.error_message) << host;
        EXPECT_NE(status.error_message->find("must start with http:// or https://"), std::string::npos)
            << *status.error_message;
        // The image exists, so a missing file cannot be what makes generate_tags fail.
        qor::test::TempDir dir;
        qor::test::write_file(dir / "t.jpg", "x");
        EXPECT_FALSE(client.generate_tags(dir / "t.jpg", "p"));
    }
    // The refusal comes before any connection. The line after it shows that the scheme is compared
    // without regard to case.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(OllamaClient("HTTP://" + hostport, MODEL, 5).check_server_reachable());
}

TEST(OllamaClient, GenerateSendsTheImageAndParsesTheAnswer)
{
    VisionServerFake server;
    // This answer covers the cleaning steps together: the "Tags:" label and the quotes are
    // removed, letters become lower case, and the one-letter "a" and the empty pieces are dropped.
    server.answer_generate("  Tags: Oak, 'Rough Wood', a, metal ,,\n");
    qor::test::TempDir dir;
    // The length is given because the data holds a zero byte, at which a plain C string would end.
    // The bytes above 0x7f show that the file is read as binary.
    const std::string image("\x89PNG\r\n\x1a\n\0\xff binary", 17);
    qor::test::write_file(dir / "thumb.png", image);

    OllamaClient client(server.base_url(), MODEL, 5);
    // The prompt must arrive unchanged: {name} is not filled in, and the line break and quotes are
    // only escaped for JSON.
    const auto result = client.generate_tags(dir / "thumb.png", "Describe {name}\n\"this\"");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->tags, (Tags{"oak", "rough wood", "metal"}));
    // The raw response is trimmed at both ends but otherwise keeps its case, quotes and commas.
    EXPECT_EQ(result->raw_response, "Tags: Oak, 'Rough Wood', a, metal ,,");
    EXPECT_EQ(qor::core::json_text::dumps(result->to_json()),
              R"({"tags": ["oak", "rough wood", "metal"], "raw_response": "Tags: Oak, 'Rough Wood', a, metal ,,"})");

    const auto reqs = server.requests("/api/generate");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, R"({"model": "qwen3-vl:2b", "prompt": "Describe {name}\n\"this\"", )"
                            R"("images": [")" + qor::ai_tagging::base64_encode(image) + R"("], "stream": false})");
}

TEST(OllamaClient, GenerateCutsToMaxTags)
{
    std::string answer;
    Tags expected;
    // Builds tag0 to tag19 but expects only tag0 to tag14, so the default limit is 15 and the
    // first tags are the ones kept.
    for (int i = 0; i < 20; ++i) {
        const std::string tag = "tag" + std::to_string(i);
        answer += (i ? ", " : "") + tag;
        if (i < 15)
            expected.push_back(tag);
    }
    VisionServerFake server;
    server.answer_generate(answer);
    qor::test::TempDir dir;
    qor::test::write_file(dir / "t.jpg", "jpeg");
    OllamaClient client(server.base_url(), MODEL, 5);
    EXPECT_EQ(client.generate_tags(dir / "t.jpg", "p")->tags, expected);
    // A limit of 0 means no tags at all, not "no limit".
    EXPECT_TRUE(client.generate_tags(dir / "t.jpg", "p", 0)->tags.empty());

    // A reply without a "response" field counts as an empty answer and so gives a result. A field
    // of the wrong type, such as the 42 in the next test, is an error.
    server.reply("/api/generate", {200, R"({"done": true})"});
    const auto empty = client.generate_tags(dir / "t.jpg", "p");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->tags.empty());
    EXPECT_EQ(empty->raw_response, "");
}

TEST(OllamaClient, GenerateFailuresGiveNoneAndOneErrorLine)
{
    qor::test::TempDir dir;
    qor::test::write_file(dir / "t.jpg", "jpeg");
    VisionServerFake server;
    OllamaClient client(server.base_url(), MODEL, 5);

    {
        // Each case has its own scope and capture, so its last error line cannot come from another
        // case.
        qor::test::LogCapture log;
        EXPECT_FALSE(client.generate_tags(dir / "missing.jpg", "p"));
        EXPECT_EQ(last_error_line(log), "Image not found: " + (dir / "missing.jpg").string());
        EXPECT_TRUE(server.requests().empty());
    }

    {
        qor::test::LogCapture log;
        // A directory gets past the "not found" check and fails later, yet still before anything
        // is sent.
        EXPECT_FALSE(client.generate_tags(dir.path(), "p"));
        EXPECT_EQ(last_error_line(log).rfind("Unexpected error generating tags: ", 0), 0u);
        EXPECT_TRUE(server.requests().empty());
    }

    std::string long_body = "model crashed\r\nout of memory\n";
    long_body += std::string(300, 'x');
    // A row gives either the whole expected line or just its start. A body that is not JSON is
    // reported as a network error, while valid JSON of the wrong shape is an unexpected error. In
    // the first row the body is cut to 200 characters before escaping: the two lines with their
    // breaks take 13 + 2 + 13 + 1 = 29, which leaves 171 of the x. The escaped breaks keep the
    // message on one line.
    const struct {
        VisionServerFake::Reply reply;
        std::string line_start;
        std::string exact;
    } cases[] = {
        {{500, long_body, "text/plain"}, "",
         "Ollama API error: 500 \u2014 model crashed\\r\\nout of memory\\n" + std::string(200 - 29, 'x')},
        {{200, "{not json"}, "Network error: ", ""},
        {{200, "[1, 2]"}, "Unexpected error generating tags: ", ""},
        {{200, R"({"response": 42})"}, "Unexpected error generating tags: ", ""},
    };
    for (const auto& c : cases) {
        server.reply("/api/generate", c.reply);
        qor::test::LogCapture log;
        EXPECT_FALSE(client.generate_tags(dir / "t.jpg", "p")) << c.reply.body;
        const auto errors = log.messages(QtCriticalMsg);
        // Exactly one line: a failure must not be logged again further up.
        ASSERT_EQ(errors.size(), 1u) << c.reply.body;
        if (!c.exact.empty())
            EXPECT_EQ(errors[0], c.exact);
        else
            EXPECT_EQ(errors[0].rfind(c.line_start, 0), 0u) << errors[0];
    }

    qor::test::LogCapture log;
    EXPECT_FALSE(OllamaClient("http://127.0.0.1:" + std::to_string(closed_port()), MODEL, 5)
                     .generate_tags(dir / "t.jpg", "p"));
    EXPECT_EQ(last_error_line(log).rfind("Network error: ", 0), 0u) << last_error_line(log);
}

TEST(OllamaClient, GenerateTimesOut)
{
    qor::test::TempDir dir;
    qor::test::write_file(dir / "t.jpg", "jpeg");
    VisionServerFake server;
    // The reply takes 3 s, longer than the 1.9 s timeout. The message cuts the timeout to whole
    // seconds, hence "1s".
    server.reply("/api/generate", {200, R"({"response": "oak"})", "application/json", 3000ms});
    qor::test::LogCapture log;
    EXPECT_FALSE(OllamaClient(server.base_url(), MODEL, 1.9).generate_tags(dir / "t.jpg", "p"));
    EXPECT_EQ(last_error_line(log), "Request timeout after 1s");
}

TEST(OllamaClient, ParseTags)
{
    // A label is removed once and only in certain spellings: "TAGS:", "Tags :" and a second
    // "Tags:" stay in the text. Only commas separate tags, so semicolons and line breaks remain
    // inside one, and duplicates are kept. Spaces are trimmed before the quotes, which is why "
    // fir " keeps its inner spaces. Length is counted in characters: the lone accented letter is
    // two bytes long but is dropped like "a", and lower-casing works beyond ASCII.
    const struct {
        const char* answer;
        Tags tags;
    } cases[] = {
        {"Tags: Oak, 'Rough Wood', a, metal ,,", {"oak", "rough wood", "metal"}},
        {"tags:wood,wood", {"wood", "wood"}},
        {"TAGS: stone, tile", {"tags: stone", "tile"}},
        {"Tags : stone", {"tags : stone"}},
        {"Tags: Tags: brick", {"tags: brick"}},
        {"Output: red brick", {"red brick"}},
        {"output:\n\n oak; ash\nelm, \"' fir '\"", {"oak; ash\nelm", " fir "}},
        {"\xC3\x89TAIN, \xC3\xA9", {"\xC3\xA9tain"}},
        {"", {}},
        {" \n\t ", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OllamaClient::parse_tags(c.answer), c.tags) << c.answer;
}

TEST(OllamaClient, Base64)
{
    // The inputs from "f" to "foobar" go through each remainder of three bytes: one byte left over
    // gives "==", two give "=", none gives no padding. The last row has bytes above 0x7f, which
    // would come out wrong if they were shifted as negative chars.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qor::ai_tagging::base64_encode(c.in), c.out);
}

}  // namespace
