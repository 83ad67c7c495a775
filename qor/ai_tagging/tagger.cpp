/*
 * Settles the tagging settings, passes one thumbnail to the client and turns the model's raw words
 * into a short tag list. The constructor reads the settings once and builds the client from them,
 * so a later change in the user's settings needs a new tagger. analyze_thumbnail goes from prompt
 * to client to tag processor. The availability and error calls share one cached server status,
 * which get_status fills and a passed connection test drops.
 */
#include "qor/ai_tagging/tagger.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "qor/ai_tagging/prompts.h"
#include "qor/core/settings/config.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/settings/user_config.h"
#include "qor/net/http_client.h"

QOR_LOGGER("qor.ai_tagging")

namespace qor::ai_tagging {
namespace {

using core::Json;

Json read_user_ai_settings()
{
    return core::get_user_config().get_ai_settings();
}

// The result is an object in every case, because the readers below look keys up with find. A
// thrown error or a block of another JSON type ends as an empty object, so the defaults apply.
Json settings_block(const TaggerEnvironment& environment)
{
    try {
        Json block = environment.read_ai_settings ? environment.read_ai_settings() : read_user_ai_settings();
        return block.is_object() ? block : Json::object();
    } catch (...) {
        return Json::object();
    }
}

// A text setting, or none when it is missing, empty or not text.
std::optional<std::string> text_setting(const Json& block, const char* key)
{
    const auto it = block.find(key);
    if (it == block.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// A usable time-out: more than zero and at most the longest the HTTP client honours.
bool usable_timeout(double seconds)
{
    return std::isfinite(seconds) && seconds > 0 && seconds <= net::MAX_TIMEOUT;
}

// A usable number of seconds, or none when it is missing, not usable or of the wrong kind.
std::optional<double> seconds_setting(const Json& block, const char* key)
{
    const auto it = block.find(key);
    if (it == block.end() || !it->is_number())
        return std::nullopt;
    const double value = it->get<double>();
    // JSON numbers may be zero, negative or too long; those count as absent, so a hand-edited -5
    // gives way to the default.
    if (!usable_timeout(value))
        return std::nullopt;
    return value;
}

// A positive whole count, or none when it is missing, zero or of the wrong kind.
std::optional<long long> count_setting(const Json& block, const char* key)
{
    const auto it = block.find(key);
    if (it == block.end())
        return std::nullopt;
    // The unsigned kind is tested first because is_number_integer is also true for it, and a value
    // above the signed range must be capped before it is converted.
    if (it->is_number_unsigned()) {
        const std::uint64_t value = it->get<std::uint64_t>();
        if (value == 0)
            return std::nullopt;
        // Without the cap a huge count would turn negative: 18446744073709551615 becomes
        // 9223372036854775807 instead of -1.
        return static_cast<long long>(std::min<std::uint64_t>(value, std::numeric_limits<long long>::max()));
    }
    if (it->is_number_integer() && it->get<long long>() > 0)
        return it->get<long long>();
    return std::nullopt;
}

struct Resolved {
    std::string host;
    std::string model;
    double timeout;
    long long max_tags;
};

// Each value is settled on its own, so a given host can go with a model from the settings and a
// default time-out. For example, a max_tags argument of 0 with a setting of 8 gives 8, and with a
// setting of "8" in quotes gives the default.
Resolved resolve(const std::string& host, const std::string& model, double timeout,
                 long long max_tags, const TaggerEnvironment& environment)
{
    const Json block = settings_block(environment);
    Resolved r;
    r.host = !host.empty() ? host : text_setting(block, "ollama_host").value_or(core::OLLAMA_HOST);
    r.model = !model.empty() ? model : text_setting(block, "ollama_model").value_or(core::OLLAMA_MODEL);
    r.timeout = usable_timeout(timeout)
        ? timeout
        : seconds_setting(block, "timeout").value_or(core::AI_TAGGING_TIMEOUT);
    r.max_tags = max_tags > 0 ? max_tags : count_setting(block, "max_tags").value_or(core::AI_TAG_MAX_COUNT);
    return r;
}

}  // namespace

Json AITestResult::to_json() const
{
    Json out = Json::object();
    out["success"] = success;
    out["server_reachable"] = server_reachable;
    out["model_available"] = model_available;
    out["messages"] = messages;
    return out;
}

VisionTagger::VisionTagger(const std::string& host, const std::string& model, double timeout,
                           long long max_tags, const TaggerEnvironment& environment)
    : m_timeout(0)
    , m_max_tags(0)
    , m_enabled(environment.enabled.value_or(core::AI_TAGGING_ENABLED))
{
    Resolved r = resolve(host, model, timeout, max_tags, environment);
    m_timeout = r.timeout;
    m_max_tags = r.max_tags;
    // The strings can be moved out because host() and model() read them back from the client; r is
    // not used again.
    m_client = OllamaClient(std::move(r.host), std::move(r.model), r.timeout);
}

bool VisionTagger::is_available()
{
    // A disabled tagger answers here without asking the server.
    if (!m_enabled)
        return false;
    return get_status().available;
}

const ServerStatus& VisionTagger::get_status(bool force_refresh)
{
    // A status that reports a failure is kept as well, so a server started later goes unseen until
    // a refresh. The returned reference points into the cache: a refresh changes what it shows and
    // test_connection may end its life.
    if (!m_status_cache || force_refresh) {
        m_status_cache = m_client.get_status();
        m_status_cache->enabled = m_enabled;
    }
    return *m_status_cache;
}

std::optional<TagResult> VisionTagger::analyze_thumbnail(const std::filesystem::path& image_path,
                                                         const std::string& name,
                                                         const std::string& category)
{
    // With the error code, a failing file check reads as a missing image instead of throwing.
    std::error_code ec;
    if (!std::filesystem::exists(image_path, ec)) {
        qCCritical(lc, "Thumbnail not found: %s", image_path.c_str());
        return std::nullopt;
    }
    const std::string prompt = build_prompt(name, category);
    const std::optional<TagResult> raw = m_client.generate_tags(image_path, prompt, m_max_tags);
    // A cancelled request ends quietly; the warning below is for a model that gave nothing.
    if (!raw && m_client.is_cancelled())
        return std::nullopt;
    if (!raw || raw->tags.empty()) {
        qCWarning(lc, "No tags generated for %s", name.empty() ? image_path.c_str() : name.c_str());
        return std::nullopt;
    }
    // Cleaning comes first so that spellings differing in case or spacing compare equal, and the
    // limit comes last so that dropped tags take no place. With a limit of 2, "Wood", "wood " and
    // "oak" give wood and oak; cutting first would leave only wood.
    std::vector<std::string> tags = m_processor.prioritize_tags(
        m_processor.deduplicate(m_processor.clean_tags(raw->tags)), m_max_tags);
    qCInfo(lc, "Generated %zu tags for '%s': %s", tags.size(), name.c_str(),
           core::pytext::repr(tags).c_str());
    return TagResult{std::move(tags), raw->raw_response};
}

AITestResult VisionTagger::test_connection()
{
    AITestResult result;
    // The test stops at the first step that fails, so the flags and messages show how far it got,
    // and success is set only when both steps passed.
    if (!m_client.check_server_reachable()) {
        result.messages.push_back("Cannot reach server at " + host());
        return result;
    }
    result.server_reachable = true;
    result.messages.push_back("Server reachable at " + host());
    if (!m_client.check_model_available()) {
        result.messages.push_back("Model '" + model() + "' not found \u2014 run: ollama pull " + model());
        return result;
    }
    result.model_available = true;
    result.messages.push_back("Model '" + model() + "' is available");
    result.success = true;
    result.messages.push_back("Ready for tag generation");
    // A failure cached before this test would otherwise still be reported; the next get_status
    // asks the server again.
    m_status_cache.reset();
    return result;
}

std::optional<std::string> VisionTagger::get_error_message()
{
    // This may contact the server when no status is cached yet.
    const ServerStatus& status = get_status();
    if (status.available)
        return std::nullopt;
    if (!status.enabled.value_or(false))
        return std::string("AI tagging is disabled in configuration.");
    return status.error_message.value_or("AI tagging unavailable.");
}

}  // namespace qor::ai_tagging
