#pragma once

// The program's HTTP(S) client, on libcurl.
//
// Every call blocks its thread and runs on that thread's own libcurl handle (one per
// thread, created on first use and kept for the thread's life, so connections to a host
// stay open between calls of one thread). Calls from different threads never share a
// handle; nothing here needs a lock from the caller.
//
// What every request gets, whatever the caller asks:
// - only http and https, also on every redirect; a redirect from https to http is refused;
//   at most MAX_REDIRECTS redirects (301, 302, 303, 307, 308; 303, and 301/302 after a POST,
//   continue as GET without a body);
// - Request::origin_headers (signed headers) are sent only while the host and port are those
//   of the first URL: a redirect to another host drops them for the rest of the chain;
// - a connect time-out and a read time-out; the read time-out bounds each wait for data,
//   never the whole exchange, so a slow but steady transfer is not cut; each is bounded to
//   MAX_TIMEOUT (a time-out that is no number counts as that bound);
// - a URL holding a control character (below U+0020, or U+007F) or a blank is refused before
//   anything reads it, also on a redirect;
// - a cap on the body (Request::max_body_bytes), counted on decoded bytes;
// - server certificates verified against the system CA bundle;
// - proxies from the environment are never used for loopback addresses;
// - with QOR_LOOPBACK_ONLY=1 in the environment, no connection is opened to anything but
//   127.0.0.0/8 or ::1: each address is checked after resolution, and a host name that is
//   neither an address, "localhost", nor mapped by Request::resolve is refused before any
//   name lookup, so no packet leaves the machine.
//
// Failures of the exchange throw HttpError; a reply with an error status is no failure
// (see raise_for_status).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::net {

// Request or reply headers in their order; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name, or none.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

inline constexpr int MAX_REDIRECTS = 10;
// The longest time-out honoured, in seconds (one day); longer ones are cut to it.
inline constexpr double MAX_TIMEOUT = 86400.0;
inline constexpr std::uint64_t DEFAULT_MAX_BODY = 64ull << 20;  // 64 MiB
// Largest piece handed to a stream()'s data callback.
inline constexpr std::size_t MAX_CHUNK = 65536;
// How much of an error reply's body stream() keeps in Response::body.
inline constexpr std::size_t ERROR_BODY_KEEP = 1 << 20;

struct Request {
    std::string url;
    std::string method = "GET";  // GET, POST, HEAD, PUT, DELETE
    Headers headers;             // sent on every request of the redirect chain
    Headers origin_headers;      // sent only to the first URL's host and port; win over `headers`
    std::string body;            // request body (POST, PUT); sent as it is
    double connect_timeout = 30.0;  // seconds for setting up the connection, TLS included
    double read_timeout = 30.0;     // seconds of each wait for data
    std::uint64_t max_body_bytes = DEFAULT_MAX_BODY;
    bool follow_redirects = true;
    // Polled while connecting, between chunks and at least once a second while nothing
    // arrives; true ends the exchange with HttpError::Kind::Cancelled.
    std::function<bool()> cancelled;

    // For tests: trust these CA certificates instead of the system bundle, and map host
    // names to addresses ("host:port:address", as libcurl's host mapping).
    std::string ca_file;
    std::vector<std::string> resolve;
};

struct Response {
    long status = 0;
    std::string reason;  // the reason phrase of the status line, or the standard one
    std::string url;     // the URL that gave this reply, after redirects
    Headers headers;     // of this reply only
    std::string body;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

class HttpError : public std::runtime_error {
public:
    enum class Kind {
        InvalidRequest,    // malformed URL, bad header, unsupported method
        Refused,           // a scheme other than http/https, https → http, or not loopback
        Connect,           // refused, unreachable, name not resolved
        Tls,               // handshake or certificate failure
        Timeout,           // connecting, or a wait for data, took too long
        TooManyRedirects,
        TooLarge,          // the body passed max_body_bytes
        Truncated,         // the body ended before its announced length
        Protocol,          // a broken reply or a dropped connection
        Cancelled,
        Status,            // raised by raise_for_status
    };

    HttpError(Kind kind, const std::string& message, std::string url = {}, long status = 0);

    Kind kind() const { return m_kind; }
    const std::string& url() const { return m_url; }
    long status() const { return m_status; }
    // Connect, Tls: the peer could not be reached at all.
    bool is_connect_failure() const { return m_kind == Kind::Connect || m_kind == Kind::Tls; }

private:
    Kind m_kind;
    std::string m_url;
    long m_status;
};

// Sends the request and returns the final reply with its whole body.
Response fetch(const Request& request);

// Called once with the final reply's status and headers (empty body) before any body data;
// returning false ends the exchange there (the body is not read) and stream() returns.
using HeadCallback = std::function<bool(const Response& head)>;
// Receives the body in pieces of at most MAX_CHUNK bytes. An exception thrown here ends
// the exchange and leaves stream() unchanged.
using DataCallback = std::function<void(std::string_view chunk)>;

// Sends the request and hands the final reply's body to on_data as it arrives. For a
// status of 400 or more, on_data is not called: up to ERROR_BODY_KEEP bytes of that body
// land in the returned Response::body instead. The body cap applies in both cases.
Response stream(const Request& request, const DataCallback& on_data, const HeadCallback& on_head = {});

// "404 Client Error: Not Found for url: <url>" for a status from 400 to 599.
std::string status_error_text(const Response& response);
// Throws HttpError (Kind::Status) with status_error_text for a status from 400 to 599.
void raise_for_status(const Response& response);

// True when the URL holds a control character (below U+0020, or U+007F) or a blank.
bool has_unsafe_url_characters(std::string_view url);

// The parts of an absolute http(s) URL as libcurl reads it; none when it does not parse or
// holds a control character or a blank.
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, IPv6 without brackets
    int port = 0;        // the given port, 0 when none is given
};
std::optional<UrlParts> split_url(const std::string& url);

// True for 127.0.0.0/8, ::1 and the name "localhost" (also "*.localhost").
bool is_loopback_host(std::string_view host);

}  // namespace qor::net
