#include "qor/providers/base.h"

namespace qor::providers {

std::string status_reason(long status)
{
    return "the service answered HTTP " + std::to_string(status);
}

std::string failure_reason(const std::exception& error)
{
    using Kind = qor::net::HttpError::Kind;
    if (const auto* http = dynamic_cast<const qor::net::HttpError*>(&error)) {
        switch (http->kind()) {
        case Kind::Connect:
            return "could not reach the service";
        case Kind::Tls:
            return "the secure connection to the service failed";
        case Kind::Timeout:
            return "the service did not answer in time";
        case Kind::Status:
            return status_reason(http->status());
        case Kind::Refused:
        case Kind::InvalidRequest:
        case Kind::TooManyRedirects:
            return "the service's address was refused";
        case Kind::Cancelled:
            return "the request was cancelled";
        case Kind::TooLarge:
        case Kind::Truncated:
        case Kind::Protocol:
            break;
        }
        return "the service's answer could not be read";
    }
    // Anything else went wrong with what came back: a body that is not JSON, or of another shape.
    return "the service's answer could not be read";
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
    if (source.headers_factory)
        source.note_server_time = server_time_hook();
    return {source};
}

}  // namespace qor::providers
