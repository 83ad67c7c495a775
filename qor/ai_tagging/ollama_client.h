#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/core/common/json_text.h"

// The client of the local vision-model server (the Ollama HTTP API).
namespace qor::ai_tagging {

inline constexpr const char* DEFAULT_CLIENT_HOST = "http://127.0.0.1:11434";
inline constexpr const char* DEFAULT_CLIENT_MODEL = "qwen3-vl:2b";
inline constexpr double DEFAULT_CLIENT_TIMEOUT = 30.0;
// Every wait of the status calls, whatever the generation time-out is.
inline constexpr double STATUS_TIMEOUT = 5.0;
// Largest reply bodies read from the server.
inline constexpr std::uint64_t MAX_VERSION_BODY = 1ull << 20;
inline constexpr std::uint64_t MAX_MODEL_LIST_BODY = 8ull << 20;
inline constexpr std::uint64_t MAX_GENERATE_BODY = 16ull << 20;
// How much of an error reply goes into the log line, in characters.
inline constexpr std::size_t ERROR_BODY_LOG_CHARS = 200;

// Asked while a request to the server waits (at least once a second); true abandons it.
using CancelCheck = std::function<bool()>;

// Tags for one image and the model's whole answer.
struct TagResult {
    std::vector<std::string> tags;
    std::string raw_response;

    // {"tags": [...], "raw_response": "..."}
    core::Json to_json() const;
};

// The server's state with a reason worded for the user. `enabled` is filled in by the
// tagging facade only.
struct ServerStatus {
    bool available = false;
    bool server_reachable = false;
    bool model_available = false;
    std::optional<std::string> error_message;
    std::string host;
    std::string model;
    std::optional<bool> enabled;

    // The keys in the order above; "enabled" only when set.
    core::Json to_json() const;
};

// Each call is one or two blocking HTTP exchanges; nothing is kept between calls. Failures
// of an exchange never escape: they become false, a status with an error text, or none.
class OllamaClient {
public:
    // Trailing "/" characters of the host are dropped; the request paths are appended to it.
    // The host must name http:// or https://; any other form is refused when a call is made.
    explicit OllamaClient(std::string host = DEFAULT_CLIENT_HOST,
                          std::string model = DEFAULT_CLIENT_MODEL,
                          double timeout = DEFAULT_CLIENT_TIMEOUT);

    const std::string& host() const { return m_host; }
    const std::string& model() const { return m_model; }
    double timeout() const { return m_timeout; }

    // The wait of each status call (STATUS_TIMEOUT unless a test shortens it).
    void set_status_timeout(double seconds) { m_status_timeout = seconds; }

    // Every later request asks this while it waits; once it answers true the request ends
    // and the call returns as after a failed exchange (a cancelled generation logs one
    // info line instead of an error).
    void set_cancel_check(CancelCheck cancelled) { m_cancelled = std::move(cancelled); }
    bool is_cancelled() const { return m_cancelled && m_cancelled(); }

    bool check_server_reachable() const;
    bool check_model_available() const;
    ServerStatus get_status() const;

    // Sends the image file as it is with the prompt and parses the answer into at most
    // max_tags tags. None, with one error log line, when the image is missing or the
    // exchange fails.
    std::optional<TagResult> generate_tags(const std::filesystem::path& image_path,
                                           const std::string& prompt,
                                           long long max_tags = 15) const;

    // Splits a free-text answer into lower-case tags: an optional leading label, commas
    // between tags, outer quotes removed, pieces shorter than 2 characters dropped.
    static std::vector<std::string> parse_tags(std::string_view text);

private:
    std::string url(std::string_view path) const;

    std::string m_host;
    std::string m_model;
    double m_timeout;
    double m_status_timeout = STATUS_TIMEOUT;
    CancelCheck m_cancelled;
};

// Standard Base64 (RFC 4648) without line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace qor::ai_tagging
