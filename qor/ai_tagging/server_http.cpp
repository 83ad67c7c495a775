/*
 * Sends GET and JSON POST requests to a model server under one set of limits. get() and
 * post_json() only fill in what differs, and send() checks the scheme, applies the limits and
 * hands the request to net::fetch. Callers judge the response status themselves.
 */
#include "qor/ai_tagging/server_http.h"

#include <utility>

#include "qor/core/common/pytext.h"

namespace qor::ai_tagging::server_http {
namespace {

net::Response send(net::Request request, double timeout, std::uint64_t max_body,
                   const CancelCheck& cancelled)
{
    // Checked here as well as by callers, so a request built from any address passes the test
    // before net::fetch sees it.
    require_http_scheme(request.url);
    request.cancelled = cancelled;
    // The same time-out is set for connecting and for reading, so a whole exchange can last longer
    // than this one value.
    request.connect_timeout = timeout;
    request.read_timeout = timeout;
    request.max_body_bytes = max_body;
    request.follow_redirects = true;
    return net::fetch(request);
}

}  // namespace

void require_http_scheme(const std::string& url)
{
    const std::size_t sep = url.find("://");
    const std::string scheme = sep == std::string::npos ? std::string()
                                                         : core::pytext::ascii_lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") {
        throw net::HttpError(net::HttpError::Kind::InvalidRequest,
                             "Unsupported server address " + core::pytext::repr(url)
                                 + ": it must start with http:// or https://",
                             url);
    }
}

net::Response get(const std::string& url, double timeout, std::uint64_t max_body,
                  const CancelCheck& cancelled)
{
    net::Request request;
    request.url = url;
    return send(std::move(request), timeout, max_body, cancelled);
}

net::Response post_json(const std::string& url, std::string body, double timeout,
                        std::uint64_t max_body, const CancelCheck& cancelled)
{
    net::Request request;
    request.url = url;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    return send(std::move(request), timeout, max_body, cancelled);
}

}  // namespace qor::ai_tagging::server_http
