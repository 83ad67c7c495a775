#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// A catalogue provider: fills the catalogue from its service and says where a material's
// archive and preview image are.
class MaterialProvider {
public:
    // Called with the number of entries done and the total known so far.
    using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total)>;

    virtual ~MaterialProvider() = default;

    // Fetches the provider's catalogue, stores it and returns the number of records stored.
    virtual int sync(const ProgressCallback& progress_callback = {}) = 0;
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
