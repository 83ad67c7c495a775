/*
 * Runs blocking HTTP exchanges through libcurl and follows redirects itself, so that the URL,
 * headers and method can be checked and adjusted at each hop. fetch and stream both call run,
 * which loops over the hops; perform_one does one exchange on a handle leased from the calling
 * thread. A Transfer carries the state between perform_one and the libcurl callbacks. A callback
 * that stops a transfer first sets a flag or stores an exception there, and perform_one turns that
 * into the matching error, or into a normal return when the caller abandoned the reply.
 */
#include "qor/net/http_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

namespace qor::net {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, which bytes above 0x7f would be where char is
        // signed.
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y))
            return false;
    }
    return true;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the argument, so callers copy it before the underlying buffer goes
// away.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Fills in for a status line without a reason phrase, such as "HTTP/1.1 404". A code outside the
// table gives an empty text, not null.
const char* standard_reason(long status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

// libcurl wants its global set-up done before handles are made; call_once makes threads that
// arrive together wait until the first has finished it.
void ensure_global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one libcurl handle. It cannot be copied, as two destructors would then clean up the same
// handle. HandleLease sets and clears busy.
struct EasyHandle {
    CURL* curl = nullptr;
    bool busy = false;
    EasyHandle()
    {
        ensure_global_init();
        curl = curl_easy_init();
    }
    ~EasyHandle() { curl_easy_cleanup(curl); }
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
};

// The handle one exchange runs on: the calling thread's own, or a private one when a
// callback of an exchange already running on this thread starts another.
class HandleLease {
public:
    HandleLease()
    {
        // One handle per thread lives until the thread ends, so later exchanges on that thread can
        // reuse its open connections.
        thread_local EasyHandle handle;
        // A handle in the middle of a transfer must not be reset or run again, so a nested
        // exchange gets a handle of its own that dies with the lease.
        if (handle.busy) {
            m_private = std::make_unique<EasyHandle>();
            m_handle = m_private.get();
        } else {
            m_handle = &handle;
        }
        // Thrown before busy is set: the destructor does not run for a failed constructor and
        // could not clear the mark again.
        if (m_handle->curl == nullptr)
            throw HttpError(HttpError::Kind::InvalidRequest, "The HTTP client could not be initialised");
        m_handle->busy = true;
    }
    ~HandleLease() { m_handle->busy = false; }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;

    CURL* get() const { return m_handle->curl; }

private:
    std::unique_ptr<EasyHandle> m_private;
    EasyHandle* m_handle = nullptr;
};

// Only the exact value "1" switches the restriction on. run reads it once per request and applies
// the answer to all hops.
bool loopback_only()
{
    const char* value = std::getenv("QOR_LOOPBACK_ONLY");
    return value != nullptr && std::string_view(value) == "1";
}

bool is_loopback_address(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            return in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

bool is_ip_literal(const std::string& host)
{
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void add(const std::string& line)
    {
        // libcurl copies the line. On failure it returns null and leaves the old list intact, so
        // list is replaced only after the test and the destructor can still free it.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr)
            throw std::bad_alloc();
        list = next;
    }
};

struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
};

// An empty result stands for a part that is absent as well as for one that could not be read.
// libcurl allocates the text, so it is copied and released with curl_free.
std::string get_part(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr)
        return {};
    std::string out(text);
    curl_free(text);
    return out;
}

// Resolves a Location value against the URL that sent it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location)
{
    UrlHandle u;
    if (u.url == nullptr)
        return std::nullopt;
    // Other schemes must parse here too, so that run can refuse them with its own message rather
    // than report an unreadable redirect.
    const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
    if (curl_url_set(u.url, CURLUPART_URL, base.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    // Setting a URL on a handle that already holds one resolves it as a relative reference: base
    // path "/a/b" with "c" gives "/a/c", while an absolute value replaces the base.
    if (curl_url_set(u.url, CURLUPART_URL, location.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    std::string out = get_part(u.url, CURLUPART_URL);
    if (out.empty())
        return std::nullopt;
    return out;
}

// The text with every byte below U+0020 and U+007F written as \xNN, for error texts.
std::string printable(std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += HEX[u >> 4];
            out += HEX[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// Keeps a header to a single line: CR or LF in a value would start another one, and NUL would cut
// the C string given to libcurl. Names may hold only visible ASCII without a colon.
void check_header(const std::string& name, const std::string& value)
{
    const auto bad_name = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 32 || u >= 127 || c == ':';
    };
    if (name.empty() || std::any_of(name.begin(), name.end(), bad_name))
        throw HttpError(HttpError::Kind::InvalidRequest, "Invalid header name: " + name);
    // The explicit length 3 brings the NUL into the search set; without it the view would end
    // before the NUL.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw HttpError(HttpError::Kind::InvalidRequest, "Invalid value for header " + name);
}

// A time-out in seconds within [floor, MAX_TIMEOUT]; one that is no number gets the bound.
double bounded_timeout(double seconds, double floor)
{
    // Comparisons with NaN are false, so clamp would hand it through and the later conversion to
    // long would be undefined.
    if (std::isnan(seconds))
        return MAX_TIMEOUT;
    return std::clamp(seconds, floor, MAX_TIMEOUT);
}

// State of one exchange with one URL, shared with libcurl's callbacks.
struct Transfer {
    // Borrowed from the caller of run; the callbacks read its cancel function and body limit
    // during the transfer.
    const Request* request = nullptr;
    double read_timeout = 0;  // seconds, bounded
    bool loopback_only = false;
    bool final_hop = true;  // false while the reply may be a redirect to follow
    std::function<bool(const Response&)> on_head;
    std::function<void(long status, std::string_view)> on_data;

    Response head;
    bool in_block = false;
    bool head_done = false;
    bool redirect = false;  // this reply is a redirect that will be followed
    // Set when on_head returned false: the caller wants no body, and perform_one treats the
    // stopped transfer as a success.
    bool abandoned = false;
    bool cancelled = false;
    bool idle_timeout = false;
    bool blocked = false;
    bool too_large = false;
    std::uint64_t received = 0;
    // An exception must not pass through libcurl's C frames, so callbacks park it here and
    // perform_one rethrows it.
    std::exception_ptr error;

    Clock::time_point active_since{};
    bool active = false;
    Clock::time_point last_activity{};
    // Starting at -1, below any real count, makes the first comparison in progress_callback
    // register as activity.
    curl_off_t last_dl = -1;
    curl_off_t last_ul = -1;
    CURL* curl = nullptr;
};

bool is_redirect_status(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl calls this once per header line, and the data has no terminating NUL. A status line
// opens a block and a blank line closes it, which is when the head is judged. A return value other
// than the given length makes libcurl stop with a write error.
size_t header_callback(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // A new reply (interim 1xx replies come before the real one).
            t->head.headers.clear();
            t->head.reason.clear();
            t->head.status = 0;
            t->in_block = true;
            // For "HTTP/1.1 404 Not Found" the first blank is at index 8, rest is "404 Not Found",
            // the code is "404" and the reason "Not Found". Without a second blank all of rest is
            // the code, and trim drops the line ending.
            const auto first = line.find(' ');
            if (first != std::string_view::npos) {
                std::string_view rest = line.substr(first + 1);
                const auto second = rest.find(' ');
                const std::string_view code = second == std::string_view::npos ? rest : rest.substr(0, second);
                t->head.status = std::strtol(std::string(trim(code)).c_str(), nullptr, 10);
                if (second != std::string_view::npos)
                    t->head.reason = std::string(trim(rest.substr(second + 1)));
            }
            return length;
        }
        const std::string_view content = trim(line);
        if (content.empty()) {
            // Ignoring a blank line outside a block keeps one block from being judged twice.
            if (!t->in_block)
                return length;
            t->in_block = false;
            long status = 0;
            curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
            if (status != 0)
                t->head.status = status;
            // An interim reply is not the answer; the next status line clears what it left in
            // head.
            if (t->head.status >= 100 && t->head.status < 200)
                return length;
            if (t->head.reason.empty())
                t->head.reason = standard_reason(t->head.status);
            char* effective = nullptr;
            curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &effective);
            t->head.url = effective != nullptr ? effective : t->request->url;
            t->head_done = true;
            // A redirect status without a Location header counts as a final reply. Replies that
            // will be followed are not shown to on_head.
            t->redirect = !t->final_hop && is_redirect_status(t->head.status) && t->head.header("Location");
            if (!t->redirect && t->on_head && !t->on_head(t->head)) {
                t->abandoned = true;
                return 0;
            }
            return length;
        }
        // A line that starts with a blank continues the previous header: "X: a" followed by "  b"
        // gives the value "a b".
        if ((line.front() == ' ' || line.front() == '\t') && !t->head.headers.empty()) {
            t->head.headers.back().second += " " + std::string(content);
            return length;
        }
        const auto colon = content.find(':');
        if (colon != std::string_view::npos)
            t->head.headers.emplace_back(std::string(trim(content.substr(0, colon))),
                                         std::string(trim(content.substr(colon + 1))));
        return length;
    } catch (...) {
        t->error = std::current_exception();
        return 0;
    }
}

// Receives body bytes after content decoding. As in header_callback, returning anything but the
// length stops the transfer.
size_t write_callback(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        if (t->request->cancelled && t->request->cancelled()) {
            t->cancelled = true;
            return 0;
        }
        // Counted before delivery, so the chunk that crosses the limit is dropped whole: with a
        // limit of 100 and 60 received, a chunk of 50 makes 110 and none of it reaches on_data.
        // Exactly 100 is accepted. The bytes of a redirect's body count too.
        t->received += length;
        if (t->received > t->request->max_body_bytes) {
            t->too_large = true;
            return 0;
        }
        if (t->redirect)
            return length;  // the body of a redirect is not wanted
        // Splits larger blocks so that on_data gets at most MAX_CHUNK bytes per call; the last
        // piece may be shorter. A block of length 0 skips the loop and still returns its own
        // length.
        for (size_t offset = 0; offset < length; offset += MAX_CHUNK)
            t->on_data(t->head.status, std::string_view(data + offset, std::min(MAX_CHUNK, length - offset)));
        return length;
    } catch (...) {
        t->error = std::current_exception();
        return 0;
    }
}

// libcurl also calls this while no data moves, which lets a silent connection be cancelled or
// timed out. A nonzero return aborts the transfer.
int progress_callback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto* t = static_cast<Transfer*>(user);
    try {
        if (t->request->cancelled && t->request->cancelled()) {
            t->cancelled = true;
            return 1;
        }
    } catch (...) {
        t->error = std::current_exception();
        return 1;
    }
    const auto now = Clock::now();
    if (!t->active) {
        // The read time-out starts once the connection stands and the request goes out.
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        // Until then no idle time is measured and active stays false, which perform_one later
        // reports as a connection time-out.
        if (pretransfer <= 0)
            return 0;
        t->active = true;
        t->active_since = now;
        t->last_activity = now;
    }
    // Movement in either direction restarts the clock, so the limit applies to silence and not to
    // total duration. With a read time-out of 30 s and the last byte at 10 s, a call at 41 s sees
    // 31 s idle and aborts.
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->last_activity = now;
    }
    const auto idle = std::chrono::duration<double>(now - t->last_activity).count();
    if (idle > t->read_timeout) {
        t->idle_timeout = true;
        return 1;
    }
    return 0;
}

// Runs after name resolution with the actual address, so a host name that resolves outside
// loopback is caught here. SOCK_CLOEXEC keeps the socket from being inherited by programs the
// process starts.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address)
{
    auto* t = static_cast<Transfer*>(user);
    if (t->loopback_only && !is_loopback_address(&address->addr)) {
        t->blocked = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string no_proxy_list()
{
    std::string list = "localhost,127.0.0.0/8,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            list += ",";
            list += value;
            break;
        }
    }
    return list;
}

// Used for failures that no Transfer flag explains. Codes not listed, such as a failed receive,
// become Protocol.
HttpError::Kind kind_of(CURLcode code)
{
    using Kind = HttpError::Kind;
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return Kind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
        return Kind::Tls;
    case CURLE_FILESIZE_EXCEEDED:
        return Kind::TooLarge;
    case CURLE_PARTIAL_FILE:
        return Kind::Truncated;
    default:
        return Kind::Protocol;
    }
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// expects: callers pass 1L and not 1, and cast sizes to curl_off_t.
template <typename T>
void set(CURL* curl, CURLoption option, T value)
{
    const CURLcode code = curl_easy_setopt(curl, option, value);
    if (code != CURLE_OK)
        throw HttpError(HttpError::Kind::InvalidRequest,
                        std::string("HTTP client option refused: ") + curl_easy_strerror(code));
}

// One request to one URL, without following redirects.
Response perform_one(const std::string& url, const std::string& method, const std::string& body,
                     const Headers& headers, const Request& request, Transfer& t)
{
    // Held until the function returns or throws, so a callback that starts another exchange finds
    // the thread's handle busy.
    const HandleLease lease;
    CURL* curl = lease.get();
    // Drops the options of the previous exchange but keeps open connections and the DNS cache.
    curl_easy_reset(curl);
    t.curl = curl;

    char error_text[CURL_ERROR_SIZE] = {};
    set(curl, CURLOPT_ERRORBUFFER, error_text);
    set(curl, CURLOPT_URL, url.c_str());
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(curl, CURLOPT_FOLLOWLOCATION, 0L);
    set(curl, CURLOPT_NOSIGNAL, 1L);
    set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // With no file named, libcurl's default certificate store stays in force.
    if (!request.ca_file.empty())
        set(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    set(curl, CURLOPT_ACCEPT_ENCODING, "");
    const std::string no_proxy = no_proxy_list();
    set(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    set(curl, CURLOPT_BUFFERSIZE, static_cast<long>(MAX_CHUNK));

    // libcurl reads 0 as its own default time-out, so the floor of 0.001 s ensures at least 1 ms.
    // Rounding goes up: 0.0015 s becomes 2 ms.
    const auto connect_ms = static_cast<long>(std::ceil(bounded_timeout(request.connect_timeout, 0.001) * 1000.0));
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    // Backstop for the read time-out kept in the progress callback.
    set(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(std::max(1.0, t.read_timeout))) + 1L);
    // A larger value would not fit the signed curl_off_t. This option can refuse an announced
    // length early; the count in write_callback also covers replies without one, and a limit of 0,
    // which libcurl takes as no limit.
    if (request.max_body_bytes < static_cast<std::uint64_t>(INT64_MAX))
        set(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));

    set(curl, CURLOPT_HEADERFUNCTION, header_callback);
    set(curl, CURLOPT_HEADERDATA, &t);
    set(curl, CURLOPT_WRITEFUNCTION, write_callback);
    set(curl, CURLOPT_WRITEDATA, &t);
    set(curl, CURLOPT_NOPROGRESS, 0L);
    set(curl, CURLOPT_XFERINFOFUNCTION, progress_callback);
    set(curl, CURLOPT_XFERINFODATA, &t);
    set(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    set(curl, CURLOPT_OPENSOCKETDATA, &t);

    // libcurl keeps only the pointer to a list, so this one and header_list must outlive
    // curl_easy_perform.
    SList resolve;
    for (const auto& entry : request.resolve)
        resolve.add(entry);
    if (resolve.list != nullptr)
        set(curl, CURLOPT_RESOLVE, resolve.list);

    SList header_list;
    for (const auto& [name, value] : headers) {
        check_header(name, value);
        // "Name;" is libcurl's notation for a header with an empty value; "Name:" would remove the
        // header instead.
        header_list.add(value.empty() ? name + ";" : name + ": " + value);
    }
    // Removes the "Expect: 100-continue" that libcurl may add to larger uploads, and with it the
    // wait for an interim reply.
    header_list.add("Expect:");
    set(curl, CURLOPT_HTTPHEADER, header_list.list);

    if (method == "GET") {
        set(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        set(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH") {
        // CURLOPT_POST switches body sending on, and CURLOPT_CUSTOMREQUEST then changes only the
        // method word. An empty DELETE thus goes without a body, while an empty POST still sends
        // one of length 0. The size is passed because the body may hold NUL bytes; libcurl does
        // not copy it, so body must stay alive during the transfer.
        if (method == "POST" || !body.empty()) {
            set(curl, CURLOPT_POST, 1L);
            set(curl, CURLOPT_POSTFIELDS, body.data());
            set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        if (method != "POST")
            set(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        throw HttpError(HttpError::Kind::InvalidRequest, "Unsupported HTTP method " + method, url);
    }

    const CURLcode code = curl_easy_perform(curl);
    // Leave nothing in the handle that points into this frame.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);

    // Comes before the result code is looked at, because libcurl reports a callback's exception
    // only as a write error or an abort.
    if (t.error)
        std::rethrow_exception(t.error);
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.abandoned))
        return t.head;

    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    using Kind = HttpError::Kind;
    // The flags are tested before the code, which is less exact: a cancelled request shows up as
    // an abort or write error, and kind_of would call it Protocol.
    if (t.cancelled)
        throw HttpError(Kind::Cancelled, "Request cancelled: " + url, url);
    if (t.blocked)
        throw HttpError(Kind::Refused, "Connections to addresses other than loopback are disabled: " + url, url);
    if (t.idle_timeout || code == CURLE_OPERATION_TIMEDOUT) {
        const bool connecting = !t.active;
        throw HttpError(Kind::Timeout,
                        std::string(connecting ? "Connection timed out" : "Read timed out") + " for url: " + url,
                        url);
    }
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
        throw HttpError(Kind::TooLarge,
                        "Reply body larger than " + std::to_string(request.max_body_bytes) + " bytes from url: " + url,
                        url);
    throw HttpError(kind_of(code), detail + " (url: " + url + ")", url);
}

// Each pass checks the URL, picks the headers, runs one exchange and either returns the reply or
// prepares the next hop. Method and body are local copies because a redirect may change them; the
// request itself stays untouched.
Response run(const Request& request, const std::function<void(long, std::string_view)>& on_data,
             const HeadCallback& on_head)
{
    using Kind = HttpError::Kind;
    const bool local_only = loopback_only();
    std::string url = request.url;
    std::string method = request.method;
    std::string body = request.body;
    const auto first = split_url(url);
    // Once false it stays false: after redirects from host a to b and back to a, the origin
    // headers are still left out.
    bool keep_origin_headers = true;

    for (int redirects = 0;; ++redirects) {
        // Tested apart from split_url, which rejects the same characters, so that the message can
        // show them in printable form.
        if (has_unsafe_url_characters(url))
            throw HttpError(Kind::InvalidRequest, "Invalid URL (control character or blank): " + printable(url));
        const auto parts = split_url(url);
        if (!parts)
            throw HttpError(Kind::InvalidRequest, "Invalid URL: " + url, url);
        if (parts->scheme != "http" && parts->scheme != "https")
            throw HttpError(Kind::Refused, "Only http and https URLs are fetched: " + url, url);
        if (local_only && !is_loopback_host(parts->host) && !is_ip_literal(parts->host)) {
            const std::string prefix = parts->host + ":";
            const bool mapped = std::any_of(request.resolve.begin(), request.resolve.end(), [&](const std::string& entry) {
                return lower(entry).starts_with(prefix);
            });
            if (!mapped)
                throw HttpError(Kind::Refused, "Connections to addresses other than loopback are disabled: " + url, url);
        }
        // Port 0 stands for a URL without a port, in which case the scheme decides. From http to
        // https on the same host, both without a port, the origin changes; so it does from no port
        // to an explicit 80.
        if (keep_origin_headers && first && (parts->host != first->host || parts->port != first->port
                                             || (parts->port == 0 && parts->scheme != first->scheme)))
            keep_origin_headers = false;

        Headers headers;
        for (const auto& header : request.headers) {
            // An origin header takes the place of a general one with the same name, so that it is
            // not sent twice. Away from the origin the general one goes out again.
            const bool replaced = keep_origin_headers
                && std::any_of(request.origin_headers.begin(), request.origin_headers.end(),
                               [&](const auto& o) { return iequals(o.first, header.first); });
            if (!replaced)
                headers.push_back(header);
        }
        if (keep_origin_headers)
            headers.insert(headers.end(), request.origin_headers.begin(), request.origin_headers.end());

        // A new Transfer per hop starts flags and byte count afresh, so the body limit applies to
        // each hop by itself.
        Transfer t;
        t.request = &request;
        t.read_timeout = bounded_timeout(request.read_timeout, 0.0);
        t.loopback_only = local_only;
        t.final_hop = !request.follow_redirects;
        t.on_head = on_head;
        t.on_data = on_data;
        Response reply = perform_one(url, method, body, headers, request, t);
        if (!t.redirect)
            return reply;

        // redirects counts the hops already followed. Were MAX_REDIRECTS 5, the fifth redirect
        // gives 5 > 5 and is followed, and the sixth gives 6 > 5 and throws.
        if (redirects + 1 > MAX_REDIRECTS)
            throw HttpError(Kind::TooManyRedirects,
                            "Exceeded " + std::to_string(MAX_REDIRECTS) + " redirects (url: " + request.url + ")", url);
        // The header is present, as header_callback sets redirect only when it found a Location.
        const auto next = resolve_location(url, *reply.header("Location"));
        if (!next)
            throw HttpError(Kind::InvalidRequest, "Invalid redirect from " + url, url);
        const auto next_parts = split_url(*next);
        if (!next_parts || (next_parts->scheme != "http" && next_parts->scheme != "https"))
            throw HttpError(Kind::Refused, "Refused redirect to a scheme other than http or https from " + url, url);
        // Going from http up to https is allowed; the way down would send the rest of the exchange
        // unencrypted.
        if (parts->scheme == "https" && next_parts->scheme == "http")
            throw HttpError(Kind::Refused, "Refused redirect from https to http: " + *next, url);
        // 303 turns methods other than HEAD into GET, while 301 and 302 do so only for POST. A PUT
        // answered with 301, and any method with 307 or 308, is repeated with its body.
        if (reply.status == 303 || ((reply.status == 301 || reply.status == 302) && method == "POST")) {
            if (method != "HEAD")
                method = "GET";
            body.clear();
        }
        url = *next;
    }
}

}  // namespace

HttpError::HttpError(Kind kind, const std::string& message, std::string url, long status)
    : std::runtime_error(message)
    , m_kind(kind)
    , m_url(std::move(url))
    , m_status(status)
{
}

// Names compare without regard to case, and the first of several equal headers wins. The value is
// returned as a copy.
std::optional<std::string> find_header(const Headers& headers, std::string_view name)
{
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return std::nullopt;
}

Response fetch(const Request& request)
{
    std::string body;
    // run returns only the head, so the body is gathered here. Error replies are collected like
    // others; if run throws, the partial body is lost.
    Response reply = run(request, [&](long, std::string_view chunk) { body.append(chunk); }, {});
    reply.body = std::move(body);
    return reply;
}

Response stream(const Request& request, const DataCallback& on_data, const HeadCallback& on_head)
{
    std::string error_body;
    Response reply = run(
        request,
        [&](long status, std::string_view chunk) {
            if (status >= 400) {
                // Keeps the start of an error body and reads on without storing the rest. Were
                // ERROR_BODY_KEEP 100 with 90 bytes held, a chunk of 50 would add 10.
                if (error_body.size() < ERROR_BODY_KEEP)
                    error_body.append(chunk.substr(0, ERROR_BODY_KEEP - error_body.size()));
            } else if (on_data) {
                on_data(chunk);
            }
        },
        on_head);
    reply.body = std::move(error_body);
    return reply;
}

std::string status_error_text(const Response& response)
{
    // Any status below 500 is worded as a client error, so callers check for 400 and above first,
    // as raise_for_status does.
    const char* kind = response.status < 500 ? " Client Error: " : " Server Error: ";
    return std::to_string(response.status) + kind + response.reason + " for url: " + response.url;
}

void raise_for_status(const Response& response)
{
    if (response.status >= 400 && response.status < 600)
        throw HttpError(HttpError::Kind::Status, status_error_text(response), response.url, response.status);
}

bool has_unsafe_url_characters(std::string_view url)
{
    return std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

// Gives nullopt for a URL libcurl cannot parse. Schemes other than http and https are accepted,
// which leaves the decision to the caller.
std::optional<UrlParts> split_url(const std::string& url)
{
    if (has_unsafe_url_characters(url))
        return std::nullopt;
    UrlHandle u;
    if (u.url == nullptr)
        return std::nullopt;
    if (curl_url_set(u.url, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    parts.scheme = lower(get_part(u.url, CURLUPART_SCHEME));
    parts.host = lower(get_part(u.url, CURLUPART_HOST));
    // libcurl returns IPv6 hosts in brackets; "[::1]" becomes "::1", the form inet_pton and the
    // host comparisons need.
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    // No default port is requested, so a URL without a port leaves parts.port at its initial
    // value.
    const std::string port = get_part(u.url, CURLUPART_PORT);
    if (!port.empty())
        parts.port = std::atoi(port.c_str());
    return parts;
}

bool is_loopback_host(std::string_view host)
{
    std::string h = lower(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    // The dot in the suffix matters: "app.localhost" matches, "mylocalhost" does not. No name is
    // looked up here.
    if (h == "localhost" || h.ends_with(".localhost"))
        return true;
    in_addr v4{};
    // Only full dotted notation parses, so "127.1" is no IPv4 address here and ends as false.
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

}  // namespace qor::net
