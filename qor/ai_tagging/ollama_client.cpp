/*
 * Turns calls about one model on one server into HTTP exchanges and their JSON replies into plain
 * results. Every request address comes from url(), which checks the host's scheme first, and goes
 * out through server_http with a size cap and the cancel check. Failures below that level arrive
 * as net::HttpError, and each public call catches it and answers false, a status with an error
 * text, or none. The status calls wait by m_status_timeout, generation by m_timeout. Calls leave
 * the client's fields unchanged, so set the cancel check and status time-out before the request
 * they should govern.
 */
#include "qor/ai_tagging/ollama_client.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "qor/ai_tagging/server_http.h"
#include "qor/ai_tagging/text_rules.h"
#include "qor/core/common/logging.h"

QOR_LOGGER("qor.ai_tagging.ollama_client")

namespace qor::ai_tagging {
namespace {

using core::Json;

std::string strip_trailing_slashes(std::string host)
{
    while (!host.empty() && host.back() == '/')
        host.pop_back();
    return host;
}

std::string read_whole_file(const std::filesystem::path& path)
{
    // A folder is refused before opening because on Linux a folder can be opened for reading and
    // fails only at the read. With the error code form, a path that cannot be examined falls
    // through to the open below, which reports it.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw std::runtime_error(path.string() + " is a folder, not an image file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

// A reply body that does not parse as JSON counts as a failed exchange, like a dropped one.
Json parse_reply(const net::Response& response)
{
    try {
        return core::json_text::loads(response.body);
    } catch (const core::json_text::ParseError& e) {
        // Rethrown as HttpError so that the handlers for network failures in the callers also
        // cover a garbled body. The Protocol kind keeps it apart from time-outs and cancellation
        // in the log and status texts.
        throw net::HttpError(net::HttpError::Kind::Protocol,
                             std::string("Invalid JSON in reply from ") + response.url + ": " + e.what(),
                             response.url, response.status);
    }
}

std::string status_text(long status)
{
    return std::to_string(status);
}

}  // namespace

Json TagResult::to_json() const
{
    Json out = Json::object();
    out["tags"] = tags;
    out["raw_response"] = raw_response;
    return out;
}

Json ServerStatus::to_json() const
{
    Json out = Json::object();
    out["available"] = available;
    out["server_reachable"] = server_reachable;
    out["model_available"] = model_available;
    // The key is written even without an error, as JSON null, whereas "enabled" is left out
    // altogether when unset.
    out["error_message"] = error_message ? Json(*error_message) : Json(nullptr);
    out["host"] = host;
    out["model"] = model;
    if (enabled)
        out["enabled"] = *enabled;
    return out;
}

OllamaClient::OllamaClient(std::string host, std::string model, double timeout)
    : m_host(strip_trailing_slashes(std::move(host)))
    , m_model(std::move(model))
    , m_timeout(timeout)
{
}

std::string OllamaClient::url(std::string_view path) const
{
    server_http::require_http_scheme(m_host);
    return m_host + std::string(path);
}

// Only a plain 200 counts as reachable. A cancelled wait, a refused host and a network error all
// end in the same false; get_status() is the call that keeps the reason.
bool OllamaClient::check_server_reachable() const
{
    try {
        return server_http::get(url("/api/version"), m_status_timeout, MAX_VERSION_BODY, m_cancelled)
                   .status
            == 200;
    } catch (const net::HttpError&) {
        return false;
    }
}

// Looks for m_model in the "models" list of the reply. A reply of another shape gives false, while
// a single malformed entry is skipped so that it cannot hide a good one after it.
bool OllamaClient::check_model_available() const
{
    try {
        const net::Response response = server_http::get(url("/api/tags"), m_status_timeout,
                                                        MAX_MODEL_LIST_BODY, m_cancelled);
        if (response.status != 200)
            return false;
        const Json reply = parse_reply(response);
        if (!reply.is_object())
            return false;
        const auto models = reply.find("models");
        if (models == reply.end() || !models->is_array())
            return false;
        for (const Json& entry : *models) {
            if (!entry.is_object())
                continue;
            const auto name = entry.find("name");
            // The whole name must match, tag and case included: "qwen3-vl" in the list does not
            // satisfy a client set to "qwen3-vl:2b".
            if (name != entry.end() && name->is_string() && name->get_ref<const std::string&>() == m_model)
                return true;
        }
        return false;
    } catch (const net::HttpError&) {
        return false;
    }
}

// Works in two stages, server first and model second, and returns at the first that fails. The
// flags start false and are raised only as a stage passes, so an early return needs no clean-up
// and `available` implies the other two.
ServerStatus OllamaClient::get_status() const
{
    ServerStatus status;
    status.host = m_host;
    status.model = m_model;
    try {
        // The version request is made here rather than through check_server_reachable(), whose
        // bare false would lose the difference between a time-out, a failed connection and a bad
        // status.
        const net::Response response = server_http::get(url("/api/version"), m_status_timeout,
                                                        MAX_VERSION_BODY, m_cancelled);
        if (response.status != 200) {
            status.error_message = "Unexpected HTTP " + status_text(response.status) + " from server";
            return status;
        }
    } catch (const net::HttpError& e) {
        if (e.kind() == net::HttpError::Kind::Timeout)
            status.error_message = "Timed out reaching " + m_host;
        else if (e.is_connect_failure())
            status.error_message = "No route to " + m_host;
        else
            status.error_message = e.what();
        return status;
    }
    status.server_reachable = true;
    if (!check_model_available()) {
        status.error_message = "Model '" + m_model + "' not pulled \u2014 run: ollama pull " + m_model;
        return status;
    }
    status.model_available = true;
    status.available = true;
    return status;
}

std::optional<TagResult> OllamaClient::generate_tags(const std::filesystem::path& image_path,
                                                     const std::string& prompt,
                                                     long long max_tags) const
{
    // This check stands outside the try block, so it uses the error code form, which does not
    // throw for a failed lookup; such a path is reported as not found.
    std::error_code ec;
    if (!std::filesystem::exists(image_path, ec)) {
        qCCritical(lc, "Image not found: %s", image_path.c_str());
        return std::nullopt;
    }
    try {
        Json request = Json::object();
        request["model"] = m_model;
        request["prompt"] = prompt;
        // The list holds one image, the file's bytes in Base64, since JSON cannot carry raw
        // binary. The file is held in memory whole, and a read failure goes to the last handler
        // below before any request is sent.
        request["images"] = Json::array({base64_encode(read_whole_file(image_path))});
        // Asks for the answer as one JSON object; a streamed answer would be a series of objects,
        // which parse_reply() could not read as one document.
        request["stream"] = false;
        const net::Response response = server_http::post_json(
            url("/api/generate"), core::json_text::dumps(request), m_timeout, MAX_GENERATE_BODY,
            m_cancelled);
        if (response.status != 200) {
            qCCritical(lc, "Ollama API error: %ld \u2014 %s", response.status,
                       text::log_excerpt(response.body, ERROR_BODY_LOG_CHARS).c_str());
            return std::nullopt;
        }
        const Json reply = parse_reply(response);
        if (!reply.is_object())
            throw std::runtime_error("the reply is not a JSON object");
        std::string answer;
        // A missing "response" counts as an empty answer and yields a result with no tags, not
        // none. A "response" that is not a string is an error.
        if (const auto it = reply.find("response"); it != reply.end()) {
            if (!it->is_string())
                throw std::runtime_error("'response' in the reply is not text");
            answer = it->get<std::string>();
        }
        std::vector<std::string> tags = parse_tags(answer);
        // A negative limit is raised to 0 before the cast, as -1 would otherwise become a huge
        // unsigned number and keep everything. The resize only ever shortens the list, keeping the
        // model's first tags.
        const auto keep = static_cast<std::size_t>(max_tags < 0 ? 0 : max_tags);
        if (tags.size() > keep)
            tags.resize(keep);
        return TagResult{std::move(tags), text::strip(answer)};
    } catch (const net::HttpError& e) {
        if (e.kind() == net::HttpError::Kind::Cancelled) {
            qCInfo(lc, "Tag request cancelled: %s", image_path.c_str());
        } else if (e.kind() == net::HttpError::Kind::Timeout) {
            // The wait the HTTP client actually kept to.
            const double waited = std::isnan(m_timeout) ? net::MAX_TIMEOUT : std::clamp(m_timeout, 0.0, net::MAX_TIMEOUT);
            qCCritical(lc, "Request timeout after %llds", static_cast<long long>(waited));
        } else {
            qCCritical(lc, "Network error: %s", e.what());
        }
    } catch (const std::exception& e) {
        qCCritical(lc, "Unexpected error generating tags: %s", e.what());
    }
    return std::nullopt;
}

std::vector<std::string> OllamaClient::parse_tags(std::string_view answer)
{
    std::string body = text::strip(answer);
    // At most one label is removed, and only in these exact spellings. "Tags: Wood, 'Dark Brown',
    // x" leaves "Wood, 'Dark Brown', x", which the loop below turns into "wood" and "dark brown";
    // "x" is too short.
    for (const std::string_view label : {"Tags:", "tags:", "Output:", "output:"}) {
        if (std::string_view(body).substr(0, label.size()) == label) {
            body = text::strip(std::string_view(body).substr(label.size()));
            break;
        }
    }
    std::vector<std::string> tags;
    std::size_t pos = 0;
    // The last piece has no comma after it, so the end of the text stands in for one, and pos then
    // becomes size + 1 and ends the loop. An empty text gets one round whose empty piece is
    // dropped.
    while (pos <= body.size()) {
        std::size_t comma = body.find(',', pos);
        if (comma == std::string::npos)
            comma = body.size();
        // White space goes first, because a quote behind a blank would not be at the edge and
        // would survive.
        std::string piece = text::lower(text::strip_ascii(text::strip(std::string_view(body).substr(pos, comma - pos)), "\"'"));
        if (text::length(piece) >= 2)
            tags.push_back(std::move(piece));
        pos = comma + 1;
    }
    return tags;
}

std::string base64_encode(std::string_view bytes)
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes are packed into 24 bits and cut into four 6-bit indexes, so "Man" becomes
        // "TWFu". The casts to unsigned char matter: a negative char would spread its sign over
        // the higher bits.
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16)
            | (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One or two bytes left over are padded with "=" to a full group: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    if (rest != 0) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2)
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace qor::ai_tagging
