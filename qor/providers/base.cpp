#include "qor/providers/base.h"

namespace qor::providers {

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
