#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qor/ai_tagging/ollama_client.h"
#include "qor/ai_tagging/tag_processor.h"
#include "qor/core/common/json_text.h"

// The one entry point through which the program uses the local vision-model server.
namespace qor::ai_tagging {

// The outcome of a connection test, with lines to show the user.
struct AITestResult {
    bool success = false;
    bool server_reachable = false;
    bool model_available = false;
    std::vector<std::string> messages;

    // {"success", "server_reachable", "model_available", "messages"} in this order.
    core::Json to_json() const;
};

// What a tagger reads from outside itself; each member left empty takes the real one.
struct TaggerEnvironment {
    // The "ai_settings" block of the user settings. An error thrown here reads as an
    // empty block.
    std::function<core::Json()> read_ai_settings;
    // Whether AI tagging is switched on (AI_TAGGING_ENABLED unless a test says otherwise).
    std::optional<bool> enabled;
};

// Settles the server, model, time-out and tag limit from its arguments, the user's AI
// settings and the defaults, in that order; an empty or zero value counts as not given, and a
// hand-edited setting of the wrong type as absent. Built per worker run, used by one thread.
class VisionTagger {
public:
    explicit VisionTagger(const std::string& host = {}, const std::string& model = {},
                          double timeout = 0, long long max_tags = 0,
                          const TaggerEnvironment& environment = {});

    const std::string& host() const { return m_client.host(); }
    const std::string& model() const { return m_client.model(); }
    double timeout() const { return m_timeout; }
    long long max_tags() const { return m_max_tags; }
    bool enabled() const { return m_enabled; }
    OllamaClient& client() { return m_client; }
    // Lets another thread abandon this tagger's requests (see OllamaClient::set_cancel_check).
    void set_cancel_check(CancelCheck cancelled) { m_client.set_cancel_check(std::move(cancelled)); }

    bool is_available();
    // The server's state, fetched once and then kept until a forced refresh or a successful
    // connection test.
    const ServerStatus& get_status(bool force_refresh = false);
    // Cleaned tags for one thumbnail; none when the image is missing or nothing came back.
    std::optional<TagResult> analyze_thumbnail(const std::filesystem::path& image_path,
                                               const std::string& name = {},
                                               const std::string& category = {});
    AITestResult test_connection();
    // Why tagging is unavailable, worded for the user; none when it is available.
    std::optional<std::string> get_error_message();

private:
    double m_timeout;
    long long m_max_tags;
    bool m_enabled;
    OllamaClient m_client;
    TagProcessor m_processor;
    std::optional<ServerStatus> m_status_cache;
};

}  // namespace qor::ai_tagging
