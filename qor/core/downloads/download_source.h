#pragma once

#include <functional>
#include <optional>
#include <string>

#include "qor/net/http_client.h"

namespace qor::core {

// One place a material's texture pack can be fetched from. Providers return an ordered
// list of them; the download worker tries them in that order.
struct DownloadSource {
    std::string url;
    std::string resolution;  // resolution token of the pack served there ("2K", "4K")
    std::string label;       // name used in status texts, log lines and error texts
    // Signed request headers, made afresh for every request; empty for unsigned sources.
    std::function<net::Headers()> headers_factory;
    std::string fmt;  // image format served there; empty: the requested format
    // Given a 401 reply of a signed source: true when it corrected the service's clock
    // offset, so that a request signed again would carry a corrected time (repeat once).
    std::function<bool(const net::Response&)> note_server_time;
};

}  // namespace qor::core
