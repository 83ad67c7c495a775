#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qor/core/common/json_text.h"
#include "qor/core/downloads/download_source.h"
#include "qor/net/http_client.h"

namespace qor::providers {

using DownloadSource = qor::core::DownloadSource;
// Makes the request headers of one download request; called anew for every request (also
// for a repeat after a clock correction), so a time stamp or signature in them is fresh.
using HeadersFactory = std::function<qor::net::Headers()>;
// Given a 401 reply to a signed request: true when it corrected the clock, so the request
// is repeated once with fresh headers.
using ServerTimeHook = std::function<bool(const qor::net::Response&)>;

// What one catalogue run did: the records it stored, the entries of the service's answer it
// refused, and why the service could not be read when it could not (none when it answered in
// full). A plain count stands for a run that answered and refused nothing.
struct SyncReport {
    SyncReport() = default;
    SyncReport(int stored) : count(stored) {}  // NOLINT(google-explicit-constructor)

    int count = 0;
    int refused = 0;
    // A short plain reason ("could not reach the service", "the service answered HTTP 503").
    std::optional<std::string> failure;

    bool failed() const { return failure.has_value(); }
};

// The short plain reason of a failed exchange with a catalogue service, for the window's
// status line (the full error text goes to the log).
std::string failure_reason(const std::exception& error);
// The reason for an answer that arrived with another status than 200.
std::string status_reason(long status);

// The longest catalogue text kept from a service, in code points: a name (a material's or a
// category's), any longer text, one tag or texture map name; and the most tags or maps kept.
inline constexpr std::size_t MAX_NAME_CHARS = 256;
inline constexpr std::size_t MAX_DESCRIPTION_CHARS = 4000;
inline constexpr std::size_t MAX_TAG_CHARS = 64;
inline constexpr std::size_t MAX_TAGS = 200;

// Cuts the text of a provider's catalogue record to those bounds before it is stored, so that
// no window ever has to lay out more of it than it can show: name, display_name, category and
// sub_category to a name's length; the tags and available_maps lists to their first MAX_TAGS
// entries and each text among them to a tag's length; the texts of metadata to a description's
// length. Returns the keys it cut in record order, joined by ", " (empty when it cut nothing).
std::string cut_catalogue_text(qor::core::Json& record);

// A catalogue provider: fills the catalogue from its service and says where a material's
// archive and preview image are.
class MaterialProvider {
public:
    // Called with the number of entries done and the total known so far.
    using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total)>;

    virtual ~MaterialProvider() = default;

    // Fetches the provider's catalogue, stores it and returns the number of records stored.
    int sync(const ProgressCallback& progress_callback = {})
    {
        return sync_report(progress_callback).count;
    }
    // The same run, telling also whether the service could be read and what it refused.
    virtual SyncReport sync_report(const ProgressCallback& progress_callback = {}) = 0;
    // The material's archive address for that resolution and format, or "" when there is none.
    virtual std::string get_download_url(const std::string& material_id, const std::string& resolution = "2K",
                                         const std::string& fmt = "JPG") = 0;
    virtual std::string get_preview_url(const std::string& material_id, int size = 256) = 0;

    // The places to fetch the material's pack from, in the order to try them. By default one
    // source: get_download_url at the requested resolution, labelled with name() and signed
    // with auth_headers_factory(); none when there is no download URL.
    virtual std::vector<DownloadSource> download_sources(const std::string& material_id,
                                                         const std::string& resolution = "2K",
                                                         const std::string& fmt = "JPG");

    // The provider's class name, used as the label of its default download source.
    virtual std::string name() const = 0;
    // The header factory for this provider's downloads and its clock correction; none for
    // providers that do not sign.
    virtual HeadersFactory auth_headers_factory() { return {}; }
    virtual ServerTimeHook server_time_hook() { return {}; }
};

}  // namespace qor::providers
