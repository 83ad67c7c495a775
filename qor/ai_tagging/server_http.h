#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "qor/net/http_client.h"

// The HTTP exchanges with a vision-model server: one time-out bounds the connection attempt
// and each wait for data, redirects are followed, no header of the program's own is sent.
namespace qor::ai_tagging::server_http {

// Throws net::HttpError (InvalidRequest) unless the URL starts with http:// or https://
// (any case): an address without a scheme or with another one is refused, never guessed.
void require_http_scheme(const std::string& url);

// Asked while an exchange waits; true ends it with net::HttpError::Kind::Cancelled.
using CancelCheck = std::function<bool()>;

net::Response get(const std::string& url, double timeout, std::uint64_t max_body,
                  const CancelCheck& cancelled = {});
net::Response post_json(const std::string& url, std::string body, double timeout,
                        std::uint64_t max_body, const CancelCheck& cancelled = {});

}  // namespace qor::ai_tagging::server_http
