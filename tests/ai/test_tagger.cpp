/*
 * Exercises VisionTagger against a fake HTTP server, from settling its configuration to cleaning
 * the tags in a reply. The constructor fixes host, model, time-out and tag limit; status calls
 * then share one fetched result until it is refreshed, while analyze_thumbnail sends its own
 * request without a status check. Request counts on the fake show what was cached, and captured
 * log lines show how failures are reported. Most tests inject their settings so that the user's
 * own do not affect them.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/ai_tagging/prompts.h"
#include "qor/ai_tagging/tagger.h"
#include "qor/core/common/json_text.h"
#include "qor/core/settings/user_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vision_server_fake.h"

namespace {

using qor::ai_tagging::TaggerEnvironment;
using qor::ai_tagging::VisionTagger;
using qor::core::Json;
using qor::test::VisionServerFake;
using Tags = std::vector<std::string>;

const char* const MODEL = "qwen3-vl:2b";

// Builds an environment that reads its AI settings from the given JSON text instead of the user's
// configuration. The lambda holds its own copy of the text because it outlives this call.
TaggerEnvironment settings(const std::string& block_json, std::optional<bool> enabled = std::nullopt)
{
    TaggerEnvironment env;
    env.read_ai_settings = [block_json] { return qor::core::json_text::loads(block_json); };
    env.enabled = enabled;
    return env;
}

TEST(VisionTagger, SettlesItsValuesFromArgumentsSettingsAndDefaults)
{
    // An argument wins over the settings, and the settings win over the defaults. An empty string
    // or a zero counts as not given at either level, and a trailing slash is cut from the host.
    // Values of the wrong type are skipped rather than converted: true does not become 1, and 2.5
    // does not become 2. Each value falls back on its own, so a block with time-out 45.5 and limit
    // -3 gives 45.5 and 15.
    const struct {
        const char* block;
        std::string host;
        std::string model;
        double timeout;
        long long max_tags;
        const char* expect_host;
        const char* expect_model;
        double expect_timeout;
        long long expect_max;
    } cases[] = {
        {"{}", "", "", 0, 0, "http://localhost:11434", "qwen3-vl:2b", 120, 15},
        {R"({"ollama_host": "http://10.0.0.5:11434/", "ollama_model": "llava", "timeout": 30, "max_tags": 8})",
         "", "", 0, 0, "http://10.0.0.5:11434", "llava", 30, 8},
        {R"({"ollama_host": "http://10.0.0.5:11434", "ollama_model": "llava", "timeout": 30, "max_tags": 8})",
         "http://127.0.0.1:1/", "m:1", 7, 3, "http://127.0.0.1:1", "m:1", 7, 3},
        {R"({"ollama_host": "", "ollama_model": "", "timeout": 0, "max_tags": 0})",
         "", "", 0, 0, "http://localhost:11434", "qwen3-vl:2b", 120, 15},
        {R"({"ollama_host": 5, "ollama_model": ["x"], "timeout": "60", "max_tags": true})",
         "", "", 0, 0, "http://localhost:11434", "qwen3-vl:2b", 120, 15},
        {R"({"timeout": -5, "max_tags": 2.5})", "", "", 0, 0, "http://localhost:11434", "qwen3-vl:2b", 120, 15},
        {R"({"timeout": 45.5, "max_tags": -3})", "", "", 0, 0, "http://localhost:11434", "qwen3-vl:2b", 45.5, 15},
        {R"(["not", "a", "block"])", "", "", 0, 0, "http://localhost:11434", "qwen3-vl:2b", 120, 15},
        // Time-outs beyond one day read as not given.
        {R"({"timeout": 1e16})", "", "", 0, 0, "http://localhost:11434", "qwen3-vl:2b", 120, 15},
        {R"({"timeout": 1e300})", "", "", 0, 0, "http://localhost:11434", "qwen3-vl:2b", 120, 15},
        {R"({"timeout": 86400})", "", "", 0, 0, "http://localhost:11434", "qwen3-vl:2b", 86400, 15},
        {R"({"timeout": 30})", "", "", 1e16, 0, "http://localhost:11434", "qwen3-vl:2b", 30, 15},
    };
    for (const auto& c : cases) {
        const VisionTagger t(c.host, c.model, c.timeout, c.max_tags, settings(c.block));
        EXPECT_EQ(t.host(), c.expect_host) << c.block;
        EXPECT_EQ(t.model(), c.expect_model) << c.block;
        EXPECT_EQ(t.timeout(), c.expect_timeout) << c.block;
        EXPECT_EQ(t.max_tags(), c.expect_max) << c.block;
    }

    // A settings reader that throws must not stop construction; the defaults apply instead.
    TaggerEnvironment failing;
    failing.read_ai_settings = []() -> Json { throw std::runtime_error("settings file locked"); };
    const VisionTagger t({}, {}, 0, 0, failing);
    EXPECT_EQ(t.host(), "http://localhost:11434");
    EXPECT_EQ(t.max_tags(), 15);
}

TEST(VisionTagger, ReadsTheUsersAISettings)
{
    qor::core::get_user_config().set_ai_settings(
        Json{{"ollama_host", "http://127.0.0.1:4242/"}, {"ollama_model", "llava:13b"}, {"max_tags", 9}});
    // With no environment passed, the values come from the user's configuration. The block has no
    // time-out, so that one value is the default.
    const VisionTagger from_settings;
    EXPECT_EQ(from_settings.host(), "http://127.0.0.1:4242");
    EXPECT_EQ(from_settings.model(), "llava:13b");
    EXPECT_EQ(from_settings.timeout(), 120);
    EXPECT_EQ(from_settings.max_tags(), 9);
    EXPECT_EQ(VisionTagger("http://127.0.0.1:1").host(), "http://127.0.0.1:1");
    // The configuration is shared by the whole process, so the block is emptied again for the
    // tests that follow.
    qor::core::get_user_config().set_ai_settings(Json::object());
}

TEST(VisionTagger, StatusIsFetchedOnceAndCarriesEnabled)
{
    VisionServerFake server;
    server.list_models({MODEL});
    VisionTagger tagger(server.base_url(), MODEL, 0, 0, settings("{}"));
    EXPECT_TRUE(tagger.is_available());
    EXPECT_TRUE(tagger.is_available());
    EXPECT_FALSE(tagger.get_error_message());
    // Two availability checks and one error query lead to a single request, because the first
    // status is kept.
    EXPECT_EQ(server.requests("/api/version").size(), 1u);
    EXPECT_EQ(tagger.get_status().to_json()["enabled"], true);
    // The argument true forces a new fetch, which raises the count from one to two.
    tagger.get_status(true);
    EXPECT_EQ(server.requests("/api/version").size(), 2u);
}

TEST(VisionTagger, DisabledTagging)
{
    VisionServerFake server;
    VisionTagger tagger(server.base_url(), MODEL, 0, 0, settings("{}", false));
    EXPECT_FALSE(tagger.is_available());
    // A disabled tagger answers is_available without contacting the server.
    EXPECT_TRUE(server.requests().empty());
    // Asking for the status itself still reaches the server, even when tagging is disabled.
    const auto& status = tagger.get_status();
    EXPECT_EQ(status.enabled, false);
    EXPECT_EQ(server.requests("/api/version").size(), 1u);
    EXPECT_EQ(tagger.get_error_message(), "AI tagging is disabled in configuration.");

    server.list_models({MODEL});
    // A new tagger is needed because the first one already holds a status fetched before the model
    // was listed. With server and model in order there is no error message although tagging is
    // disabled, so an empty message does not imply that is_available is true.
    VisionTagger available(server.base_url(), MODEL, 0, 0, settings("{}", false));
    EXPECT_FALSE(available.is_available());
    EXPECT_FALSE(available.get_error_message());
}

TEST(VisionTagger, ErrorMessageGivesTheServersReason)
{
    VisionServerFake server;
    VisionTagger missing(server.base_url(), "llava:7b", 0, 0, settings("{}"));
    EXPECT_EQ(missing.get_error_message(), "Model 'llava:7b' not pulled \u2014 run: ollama pull llava:7b");

    // The temporary fake is destroyed at the end of this statement, which leaves a port number
    // that nobody listens on.
    const std::string down = "http://127.0.0.1:" + std::to_string(VisionServerFake().port());
    VisionTagger nobody(down, MODEL, 0, 0, settings("{}"));
    EXPECT_EQ(nobody.get_error_message(), "No route to " + down);
    EXPECT_FALSE(nobody.is_available());
}

TEST(VisionTagger, ConnectionTestLines)
{
    VisionServerFake server;
    const std::string host = server.base_url();
    const std::string down = "http://127.0.0.1:" + std::to_string(VisionServerFake().port());

    const auto unreachable = VisionTagger(down, MODEL, 0, 0, settings("{}")).test_connection();
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(qor::core::json_text::dumps(unreachable.to_json()),
              R"({"success": false, "server_reachable": false, "model_available": false, )"
              R"("messages": ["Cannot reach server at )" + down + R"("]})");

    const auto no_model = VisionTagger(host, MODEL, 0, 0, settings("{}")).test_connection();
    EXPECT_FALSE(no_model.success);
    EXPECT_TRUE(no_model.server_reachable);
    EXPECT_FALSE(no_model.model_available);
    EXPECT_EQ(no_model.messages, (Tags{"Server reachable at " + host,
                                       "Model 'qwen3-vl:2b' not found \u2014 run: ollama pull qwen3-vl:2b"}));

    server.list_models({MODEL});
    VisionTagger ready(host, MODEL, 0, 0, settings("{}"));
    // Fetches a status beforehand, so that the count below can tell whether the connection test
    // leaves it in place.
    ready.get_status();
    const auto ok = ready.test_connection();
    EXPECT_TRUE(ok.success && ok.server_reachable && ok.model_available);
    EXPECT_EQ(ok.messages, (Tags{"Server reachable at " + host, "Model 'qwen3-vl:2b' is available",
                                 "Ready for tag generation"}));
    const std::size_t before = server.requests("/api/version").size();
    EXPECT_TRUE(ready.is_available());
    // The extra request shows that test_connection drops the kept status: is_available has to
    // fetch again.
    EXPECT_EQ(server.requests("/api/version").size(), before + 1);
}

TEST(VisionTagger, AnalyzeThumbnailCleansTheAnswer)
{
    VisionServerFake server;
    std::string answer = "Tags: Rusted Steel, texture, rusted steel, \"Orange Flakes\", 3d, 42, caf\xC3\xA9";
    // Twenty more valid tags follow the first five entries. If cleaning came before the cut,
    // tonea, toneb and tonec would fill the free places and the result would have five tags, not
    // two.
    for (int i = 0; i < 20; ++i)
        answer += ", tone" + std::string(1, static_cast<char>('a' + i));
    server.answer_generate(answer);
    qor::test::TempDir dir;
    qor::test::write_file(dir / "m.jpg", "jpeg");

    VisionTagger tagger(server.base_url(), MODEL, 0, 0, settings(R"({"max_tags": 5})"));
    qor::test::LogCapture log;
    const auto result = tagger.analyze_thumbnail(dir / "m.jpg", "Rust Plate", "Metal");
    ASSERT_TRUE(result);
    // The client cuts the model's list to five before cleaning, and cleaning keeps five at most.
    EXPECT_EQ(result->tags, (Tags{"rusted steel", "orange flakes"}));
    // The raw response stays whole, including the entries that were cut or dropped.
    EXPECT_EQ(result->raw_response, answer);
    EXPECT_TRUE(log.contains("Generated 2 tags for 'Rust Plate': ['rusted steel', 'orange flakes']"));

    const auto reqs = server.requests("/api/generate");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(qor::core::json_text::loads(reqs[0].body)["prompt"],
              qor::ai_tagging::build_prompt("Rust Plate", "Metal"));
    // No status request was made, so tagging does not depend on an earlier availability check.
    EXPECT_TRUE(server.requests("/api/version").empty());

    // Without a limit in the settings the default of 15 applies: of tonea to tonet, the tags up to
    // toneo remain.
    VisionTagger fifteen(server.base_url(), MODEL, 0, 0, settings("{}"));
    std::string twenty;
    Tags first15;
    for (int i = 0; i < 20; ++i) {
        const std::string tag = "tone" + std::string(1, static_cast<char>('a' + i));
        twenty += (i ? ", " : "") + tag;
        if (i < 15)
            first15.push_back(tag);
    }
    server.answer_generate(twenty);
    EXPECT_EQ(fifteen.analyze_thumbnail(dir / "m.jpg")->tags, first15);
}

TEST(VisionTagger, AnalyzeThumbnailWithoutTags)
{
    VisionServerFake server;
    qor::test::TempDir dir;
    qor::test::write_file(dir / "m.jpg", "jpeg");
    VisionTagger tagger(server.base_url(), MODEL, 0, 0, settings("{}"));

    {
        // The inner block ends this capture before the later one starts.
        qor::test::LogCapture log;
        // A missing file is noticed before anything is sent, and it is logged as critical rather
        // than as a warning.
        EXPECT_FALSE(tagger.analyze_thumbnail(dir / "none.jpg", "Oak"));
        EXPECT_EQ(log.messages(QtCriticalMsg), (Tags{"Thumbnail not found: " + (dir / "none.jpg").string()}));
        EXPECT_TRUE(server.requests().empty());
    }

    server.answer_generate("texture, pbr, 3d, 1234");
    const auto cleaned_away = tagger.analyze_thumbnail(dir / "m.jpg", "Oak");
    // Tags that are all filtered out still give a result, with an empty list and the raw text.
    // Only a blank answer or a failed request gives none.
    ASSERT_TRUE(cleaned_away);
    EXPECT_TRUE(cleaned_away->tags.empty());
    EXPECT_EQ(cleaned_away->raw_response, "texture, pbr, 3d, 1234");

    server.answer_generate("  ");
    qor::test::LogCapture log;
    EXPECT_FALSE(tagger.analyze_thumbnail(dir / "m.jpg"));
    // With no material name given, the message falls back to the path; the call below passes "Oak"
    // and is logged under that name.
    EXPECT_EQ(log.messages(QtWarningMsg), (Tags{"No tags generated for " + (dir / "m.jpg").string()}));
    server.reply("/api/generate", {500, "boom"});
    EXPECT_FALSE(tagger.analyze_thumbnail(dir / "m.jpg", "Oak"));
    EXPECT_TRUE(log.contains("No tags generated for Oak"));
}

// A worker that has to quit abandons the tagger's request instead of waiting out the
// generation time-out; a check that never fires leaves every call as it was.
TEST(VisionTagger, CancelCheckAbandonsWaitingRequests)
{
    using namespace std::chrono_literals;
    VisionServerFake server;
    server.list_models({MODEL});
    qor::test::TempDir dir;
    qor::test::write_file(dir / "m.jpg", "jpeg");

    // Counts the calls to the check, so the test can show that it was consulted and did not merely
    // go unused.
    std::atomic<int> asked{0};
    VisionTagger idle(server.base_url(), MODEL, 0, 0, settings("{}"));
    idle.set_cancel_check([&asked] { ++asked; return false; });
    server.answer_generate("oak, bark");
    EXPECT_EQ(idle.analyze_thumbnail(dir / "m.jpg")->tags, (Tags{"oak", "bark"}));
    EXPECT_EQ(idle.get_error_message(), std::nullopt);
    EXPECT_GT(asked.load(), 0);

    // Both endpoints hold their reply back for 20 seconds, so that tagging and status requests are
    // still waiting when the check turns true.
    const VisionServerFake::Reply slow{200, R"({"response": "oak"})", "application/json", 20000ms};
    server.reply("/api/generate", slow);
    server.reply("/api/version", slow);
    // A time-out of 60 seconds lies beyond the fake's delay, so it cannot be what ends the wait.
    VisionTagger tagger(server.base_url(), MODEL, 60, 0, settings("{}"));
    std::atomic<bool> quit{false};
    tagger.set_cancel_check([&quit] { return quit.load(); });
    // Status requests have a time-out of their own, which is raised for the same reason.
    tagger.client().set_status_timeout(60);

    qor::test::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    // The main thread is blocked inside the request, so a second thread has to raise the flag
    // while it waits.
    std::thread stopper([&quit] {
        std::this_thread::sleep_for(200ms);
        quit = true;
    });
    EXPECT_FALSE(tagger.analyze_thumbnail(dir / "m.jpg", "Oak"));
    stopper.join();
    // The flag stays set, so the status calls from here on are abandoned too, and the tagger
    // reports an error message instead of none.
    EXPECT_TRUE(tagger.get_error_message().has_value());
    EXPECT_FALSE(tagger.client().check_server_reachable());
    // Well below the fake's 20 s delay: the wait ended at the check, not at a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Cancelling is no fault, so it must leave neither critical messages nor warnings. The line
    // that is logged gives the path even though a name was passed.
    EXPECT_TRUE(log.messages(QtCriticalMsg).empty());
    EXPECT_TRUE(log.messages(QtWarningMsg).empty());
    EXPECT_TRUE(log.contains("Tag request cancelled: " + (dir / "m.jpg").string()));
}

}  // namespace
