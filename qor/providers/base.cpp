/*
 * Turns failed exchanges with a catalogue service into short reasons, bounds the text of catalogue
 * records, and builds a provider's default download source. Both reason functions use the same
 * Service voice, so a bad status and a thrown HTTP error read alike. Trimming edits the record in
 * place, so it has to run before the record is stored.
 */
#include "qor/providers/base.h"

#include "qor/core/common/pytext.h"
#include "qor/net/http_failure.h"

namespace qor::providers {

std::string status_reason(long status)
{
    return qor::net::status_text(status, qor::net::FailureVoice::Service);
}

std::string failure_reason(const std::exception& error)
{
    if (const auto* http = dynamic_cast<const qor::net::HttpError*>(&error))
        return qor::net::failure_text(*http, qor::net::FailureVoice::Service);
    // Anything else went wrong with what came back: a body that is not JSON, or of another shape.
    return "the service's answer could not be read";
}

using qor::core::Json;

namespace {

// Cuts a text value to its first `limit` code points; whether it did.
bool cut_text(Json& value, std::size_t limit)
{
    if (!value.is_string())
        return false;
    auto& text = value.get_ref<std::string&>();
    // A code point takes at least one byte, so a text within the limit in bytes needs no counting.
    // With a limit of 256, 300 bytes of two-byte letters are 150 code points and stay whole.
    if (text.size() <= limit || qor::core::pytext::length(text) <= limit)
        return false;
    text = qor::core::pytext::left(text, limit);
    return true;
}

}  // namespace

std::string cut_catalogue_text(Json& record)
{
    std::string cut;
    for (auto it = record.begin(); it != record.end(); ++it) {
        const std::string& key = it.key();
        Json& value = it.value();
        bool changed = false;
        if (key == "name" || key == "display_name" || key == "category" || key == "sub_category") {
            changed = cut_text(value, MAX_NAME_CHARS);
        } else if ((key == "tags" || key == "available_maps") && value.is_array()) {
            if (value.size() > MAX_TAGS) {
                value.erase(value.begin() + static_cast<std::ptrdiff_t>(MAX_TAGS), value.end());
                changed = true;
            }
            // The cut stands left of || so that it runs for every item; the other way round, the
            // first change would leave later items uncut.
            for (Json& item : value)
                changed = cut_text(item, MAX_TAG_CHARS) || changed;
        } else if (key == "metadata" && value.is_object()) {
            // Only direct string values are cut; numbers and nested objects or lists stay as they
            // are.
            for (Json& item : value)
                changed = cut_text(item, MAX_DESCRIPTION_CHARS) || changed;
        }
        if (changed)
            cut += (cut.empty() ? "" : ", ") + key;
    }
    return cut;
}

std::vector<DownloadSource> MaterialProvider::download_sources(const std::string& material_id,
                                                               const std::string& resolution,
                                                               const std::string& fmt)
{
    std::string url = get_download_url(material_id, resolution, fmt);
    if (url.empty())
        return {};
    DownloadSource source;
    source.url = std::move(url);
    source.resolution = resolution;
    source.label = name();
    source.headers_factory = auth_headers_factory();
    // Without a header factory the requests are unsigned, so the clock hook is left unset.
    if (source.headers_factory)
        source.note_server_time = server_time_hook();
    return {source};
}

}  // namespace qor::providers
