/*
 * Signs GET requests to the Tarnwick service with a token over the current time, and turns the
 * service's catalogue answer into rows of the local database. A sync runs from fetch_catalog
 * through authed_get, which gets its headers from auth_headers; each entry then passes
 * to_db_record, and the accepted records are written in one batch. The clock offset is shared by
 * the whole process: auth_headers adds it to the local time and note_server_time replaces it after
 * a 401, so what one request learns serves the later ones. The provider settles its base URL once,
 * in the constructor, and builds its request addresses on that result.
 */
#include "qor/providers/tarnwick.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "qor/build_config.h"
#include "qor/core/settings/config.h"
#include "qor/core/catalogue/database.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/settings/safety.h"
#include "qor/core/settings/telemetry.h"
#include "qor/core/settings/user_config.h"
#include "qor/platform/platform_info.h"

QOR_LOGGER("qor.providers.tarnwick")

namespace qor::providers {

using qor::core::Json;
namespace json_text = qor::core::json_text;
namespace pytext = qor::core::pytext;

namespace {

// Seconds added to the local clock when signing. Atomic, so one thread may correct it while
// another builds headers.
std::atomic<std::int64_t> g_clock_offset{0};
std::atomic<bool> g_missing_key_warned{false};
// Guards g_test_clock only; the offset and the warning flag are atomics and need no lock.
std::mutex g_clock_mutex;
std::function<std::int64_t()> g_test_clock;

std::int64_t local_unix_time()
{
    {
        std::lock_guard lock(g_clock_mutex);
        // The test clock runs with the mutex held, so it must not call set_clock_for_tests:
        // std::mutex is not recursive.
        if (g_test_clock)
            return g_test_clock();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string lower(std::string text)
{
    // std::tolower is undefined for negative values other than EOF, so a plain char with the high
    // bit set must go through unsigned char first.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A whole decimal number with an optional sign and blanks around it; none otherwise or when
// it does not fit 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    // std::from_chars takes a leading minus but no plus, so the plus is dropped here: "
    // +1700000000 " is read as 1700000000.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || (text.size() == 1 && text[0] == '-'))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: a number beyond 64 bits sets the error, while "12a" parses without
    // one and shows only by stopping before the end.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string base64(const unsigned char* data, std::size_t size)
{
    // Four characters for each started group of three bytes: a 32-byte digest needs 4 * ((32 + 2)
    // / 3) = 44.
    std::string out(4 * ((size + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a zero byte after the text and does not count it in its result;
    // that byte falls on the string's own terminator, so no extra room is needed.
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Python's repr() of a JSON value as it appears in a log line.
std::string value_repr(const Json& value)
{
    if (value.is_string())
        return pytext::repr(value.get<std::string>());
    if (value.is_boolean())
        return value.get<bool>() ? "True" : "False";
    if (value.is_null())
        return "None";
    return json_text::dumps(value);
}

std::string app_version()
{
    return qor::core::VERSION;
}

// The parts of a URL as Python's urlsplit reads them (scheme, host, port text); none when
// the host part holds an unbalanced bracket.
struct SplitUrl {
    std::string scheme;
    std::string host;
    std::optional<std::string> port;
};

// Scheme and host come out in lower case, ready for exact comparison, and the port stays text for
// the caller to check. An address without "//" is no error here: it returns an empty host, which
// trusted_base_url turns down.
std::optional<SplitUrl> split_like_python(std::string_view url)
{
    SplitUrl out;
    const auto colon = url.find(':');
    // The test for a colon past position 0 also guarantees that url[0] exists. A scheme must start
    // with a letter.
    if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
        const std::string_view scheme = url.substr(0, colon);
        const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
        // With a bad character before the colon nothing is removed, so the text still starts with
        // a letter, fails the "//" test below and ends with an empty host.
        if (valid) {
            out.scheme = lower(std::string(scheme));
            url.remove_prefix(colon + 1);
        }
    }
    if (!url.starts_with("//"))
        return out;
    url.remove_prefix(2);
    // When none of the three characters occurs, find_first_of gives npos and substr takes the rest
    // of the text.
    const std::string_view netloc = url.substr(0, url.find_first_of("/?#"));
    const bool open = netloc.find('[') != std::string_view::npos;
    const bool close = netloc.find(']') != std::string_view::npos;
    if (open != close)
        return std::nullopt;
    // The last '@' ends the user part, so "a@b@c" has the host "c" and not "b@c".
    const auto at = netloc.rfind('@');
    std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
    std::string_view host;
    std::string_view port;
    // An IPv6 address holds colons itself, so the port is looked for only after the closing
    // bracket: "[::1]:8080" gives the host "::1" and the port "8080".
    if (const auto bracket = hostinfo.find('['); bracket != std::string_view::npos) {
        const std::string_view bracketed = hostinfo.substr(bracket + 1);
        const auto end = bracketed.find(']');
        host = bracketed.substr(0, end);
        if (end != std::string_view::npos) {
            const std::string_view rest = bracketed.substr(end + 1);
            if (const auto c = rest.find(':'); c != std::string_view::npos)
                port = rest.substr(c + 1);
        }
    } else {
        const auto c = hostinfo.find(':');
        host = hostinfo.substr(0, c);
        if (c != std::string_view::npos)
            port = hostinfo.substr(c + 1);
    }
    out.host = lower(std::string(host));
    // A colon with nothing after it counts as no port at all.
    if (!port.empty())
        out.port = std::string(port);
    return out;
}

// Splits at semicolons, so "A; ;b" gives "a" and "b". Names are put in lower case because
// trusted_base_url compares them with a lower-case host.
std::vector<std::string> split_hosts(std::string_view text)
{
    std::vector<std::string> hosts;
    while (!text.empty()) {
        const auto semicolon = text.find(';');
        std::string host = pytext::strip(text.substr(0, semicolon));
        // Blank pieces must go: trusted_base_url looks for a dot followed by the name, and an
        // empty name would match every host that ends in a dot.
        if (!host.empty())
            hosts.push_back(lower(host));
        if (semicolon == std::string_view::npos)
            break;
        text.remove_prefix(semicolon + 1);
    }
    return hosts;
}

}  // namespace

ServiceConfig ServiceConfig::from_build()
{
    // allow_loopback_http keeps its default of false here; a caller that wants it sets it on its
    // own ServiceConfig.
    ServiceConfig config;
    config.default_url = qor::build::MAKER_API_BASE;
    config.trusted_hosts = split_hosts(qor::build::TRUSTED_HOSTS);
    return config;
}

namespace tarnwick {

// A URL that cannot be split counts as not signable. The scheme alone decides for https; the host
// matters only for plain http.
bool is_signable_url(const std::string& url, bool allow_loopback_http)
{
    const auto parts = qor::net::split_url(url);
    if (!parts)
        return false;
    if (parts->scheme == "https")
        return true;
    return allow_loopback_http && parts->scheme == "http" && qor::net::is_loopback_host(parts->host);
}

std::optional<std::string> shared_key()
{
    std::optional<std::string> key;
    // A variable that is set but empty counts as unset and lets the settings speak. The key is
    // looked up at each call and not kept here.
    if (const char* env = std::getenv("QOR_TARNWICK_SECRET"); env != nullptr && *env != '\0') {
        key = env;
    } else {
        // Settings that cannot be read count as holding no key, so callers see one kind of absence
        // and need no handler of their own.
        try {
            const Json settings = qor::core::get_user_config().get_tarnwick_settings();
            const auto it = settings.find("secret");
            if (it != settings.end() && it->is_string() && !it->get<std::string>().empty())
                key = it->get<std::string>();
        } catch (const std::exception&) {
        }
    }
    // exchange returns the old flag, so just one caller logs even when several threads find no key
    // together. The flag is left alone while a key exists.
    if (!key && !g_missing_key_warned.exchange(true))
        qCWarning(lc, "No shared key for the Tarnwick service is configured; signed requests are disabled");
    return key;
}

std::int64_t clock_offset()
{
    return g_clock_offset.load();
}

void set_clock_offset(std::int64_t seconds)
{
    g_clock_offset.store(seconds);
}

void set_clock_for_tests(std::function<std::int64_t()> clock)
{
    std::lock_guard lock(g_clock_mutex);
    g_test_clock = std::move(clock);
}

qor::net::Headers auth_headers(const std::string& version)
{
    const auto key = shared_key();
    if (!key)
        throw std::runtime_error("The Tarnwick service is not configured (no shared key)");
    // This one text is both signed and sent. Reading the clock a second time for the header could
    // cross a second and break the match with the token. With a local time of 1000 and an offset
    // of -45 it is "955".
    const std::string time_text = std::to_string(local_unix_time() + g_clock_offset.load());
    // EVP_MAX_MD_SIZE is room for the largest digest OpenSSL makes; digest_size then tells how
    // many bytes were really written, 32 for SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
             reinterpret_cast<const unsigned char*>(time_text.data()), time_text.size(), digest, &digest_size)
        == nullptr)
        throw std::runtime_error("HMAC-SHA256 failed");
    return {
        {"X-QOR-Token", base64(digest, digest_size)},
        {"X-QOR-Time", time_text},
        {"X-QOR-Version", version},
        {"X-QOR-Client-ID", qor::core::header_client_id()},
        {"X-QOR-Platform", qor::platform::PLATFORM_TAG},
        {"User-Agent", "QOR/" + version},
    };
}

qor::net::Headers auth_headers()
{
    return auth_headers(app_version());
}

// True tells the caller that a repeat is worthwhile because the next time stamp will differ
// noticeably. Each false return leaves the stored offset as it was.
bool note_server_time(const qor::net::Response& response)
{
    if (response.status != 401)
        return false;
    const auto header = response.header("X-QOR-Server-Time");
    if (!header)
        return false;
    const auto server_time = parse_whole_number(*header);
    if (!server_time)
        return false;
    std::int64_t offset = 0;
    // The time comes from a reply header and may be any 64-bit number. Plain subtraction could
    // overflow, which is undefined for signed values.
    if (__builtin_sub_overflow(*server_time, local_unix_time(), &offset))
        return false;
    // The limits are inclusive: a difference of 30 seconds stops here, 31 goes on.
    if (offset >= -CLOCK_TOLERANCE_S && offset <= CLOCK_TOLERANCE_S)
        return false;
    // Compares with the offset already in force, since one close to it would sign nearly the same
    // time and a repeat would gain nothing. With 120 stored, a new 125 is a change of 5 and
    // returns false; with 0 stored, 120 is taken.
    std::int64_t change = 0;
    if (!__builtin_sub_overflow(offset, g_clock_offset.load(), &change) && change >= -CLOCK_TOLERANCE_S
        && change <= CLOCK_TOLERANCE_S)
        return false;
    const std::string shown = (offset > 0 ? "+" : "") + std::to_string(offset);
    qCWarning(lc, "Local clock is %s s off the server; correcting auth timestamps", shown.c_str());
    // Stored before returning, because the caller's repeat reads it in auth_headers.
    g_clock_offset.store(offset);
    return true;
}

qor::net::Response authed_get(const std::string& url, const AuthedGetOptions& options)
{
    // Checked before anything is built, so no token is made for an address that may not receive
    // one.
    if (!is_signable_url(url, options.allow_loopback_http))
        throw qor::net::HttpError(qor::net::HttpError::Kind::Refused, "Signed requests go over https only: " + url,
                                  url);
    // A lambda, so that the second send builds its request from scratch; reusing the first request
    // would repeat the time stamp that was refused.
    const auto send = [&] {
        qor::net::Request request;
        request.url = url;
        request.connect_timeout = options.timeout;
        request.read_timeout = options.timeout;
        request.max_body_bytes = options.max_body_bytes;
        request.origin_headers = auth_headers();
        // The caller's headers travel in a separate list from the signed ones. One that shares a
        // name with a signed header is left out, so a request cannot carry two values for it.
        for (const auto& header : options.headers) {
            if (!qor::net::find_header(request.origin_headers, header.first))
                request.headers.push_back(header);
        }
        return qor::net::fetch(request);
    };
    qor::net::Response response = send();
    // At most two requests go out: the second reply is returned whatever its status, even another
    // 401.
    if (note_server_time(response))
        return send();
    return response;
}

// The result is put together from the checked parts and not cut from the input, so a user part,
// path or query in the value does not reach it.
std::string trusted_base_url(const Json& value, const ServiceConfig& config)
{
    // Only decides whether a rejected value deserves a warning; an empty string or another falsy
    // value falls back to the default silently.
    const bool given = value.is_string() ? !value.get<std::string>().empty() : pytext::truthy(value);
    // A value that is not a string becomes empty text, has no host and so ends at the default.
    const std::string text = value.is_string() ? pytext::strip(value.get<std::string>()) : std::string();
    // A control character or blank inside would let the host checked here differ from the
    // host the HTTP client talks to.
    const auto parts = qor::net::has_unsafe_url_characters(text) ? std::nullopt : split_like_python(text);
    if (parts && !parts->host.empty()) {
        std::optional<int> port;
        bool port_ok = true;
        if (parts->port) {
            int number = -1;
            const auto& p = *parts->port;
            const auto [end, error] = std::from_chars(p.data(), p.data() + p.size(), number);
            // The digit test is not covered by the range: "-0" parses to 0 and would pass without
            // it. "65536" fails the range, and "80x" fails because parsing stops early.
            port_ok = error == std::errc() && end == p.data() + p.size() && number >= 0 && number <= 65535
                && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
            // Port 0 is accepted but left out of the result, as if no port had been given.
            if (port_ok && number != 0)
                port = number;
        }
        const auto& host = parts->host;
        // The dot in front of the name keeps the match on a label boundary: with "b.c" in the
        // list, "a.b.c" matches and "ab.c" does not.
        const bool trusted_host = std::any_of(config.trusted_hosts.begin(), config.trusted_hosts.end(),
                                              [&](const std::string& t) { return host == t || host.ends_with("." + t); });
        const std::string port_text = port ? ":" + std::to_string(*port) : std::string();
        if (port_ok && parts->scheme == "https" && trusted_host)
            return "https://" + host + port_text;
        // split_like_python took the brackets off an IPv6 host. They must return here, or the
        // address's colons would run into the port's.
        if (port_ok && config.allow_loopback_http && parts->scheme == "http" && qor::net::is_loopback_host(host))
            return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + port_text;
    }
    if (given) {
        std::string trimmed = value.is_string() ? value.get<std::string>() : std::string();
        while (!trimmed.empty() && trimmed.back() == '/')
            trimmed.pop_back();
        // The default itself, with or without trailing slashes, brings no warning. This matters
        // because the constructor passes the default through here when it is given null.
        if (!value.is_string() || trimmed != config.default_url)
            qCWarning(lc, "Ignoring untrusted Tarnwick base_url %s; using %s", value_repr(value).c_str(),
                      config.default_url.c_str());
    }
    return config.default_url;
}

}  // namespace tarnwick

// --- TarnwickProvider --------------------------------------------------------------------

TarnwickProvider::TarnwickProvider(qor::core::Database& db, const Json& base_url, ServiceConfig config)
    : m_db(db)
    , m_config(std::move(config))
    , m_base_url(tarnwick::trusted_base_url(base_url.is_null() ? Json(m_config.default_url) : base_url, m_config))
    , m_version(app_version())
{
}

qor::net::Headers TarnwickProvider::get_auth_headers() const
{
    return tarnwick::auth_headers(m_version);
}

HeadersFactory TarnwickProvider::auth_headers_factory()
{
    // The version is copied into the lambda so that the factory does not depend on the provider's
    // lifetime.
    const std::string version = m_version;
    return [version] { return tarnwick::auth_headers(version); };
}

ServerTimeHook TarnwickProvider::server_time_hook()
{
    // Captures nothing, as the offset it updates belongs to the process and not to this provider.
    return [](const qor::net::Response& response) { return tarnwick::note_server_time(response); };
}

// The format argument plays no part in the address, and neither does the size in get_preview_url.
std::string TarnwickProvider::get_download_url(const std::string& material_id, const std::string& resolution,
                                               const std::string&)
{
    return m_base_url + "/v1/download/" + material_id + "?resolution=" + resolution;
}

std::string TarnwickProvider::get_preview_url(const std::string& material_id, int)
{
    return m_base_url + "/v1/thumbnail/" + material_id;
}

TarnwickProvider::CatalogAnswer TarnwickProvider::fetch_catalog()
{
    // Leaves both members empty, which sync_report passes on as a report with no entries and no
    // failure.
    if (!tarnwick::shared_key())
        return {};
    // Network, signing and parse errors all end as a reason in the answer, so sync_report has one
    // place to look for them.
    try {
        tarnwick::AuthedGetOptions options;
        options.timeout = 30;
        options.allow_loopback_http = m_config.allow_loopback_http;
        options.max_body_bytes = tarnwick::MAX_CATALOG_BYTES;
        const auto response = tarnwick::authed_get(m_base_url + "/v1/catalog", options);
        if (response.status != 200) {
            qCCritical(lc, "Catalog fetch failed: HTTP %ld", response.status);
            return {std::nullopt, status_reason(response.status)};
        }
        // Text that is not UTF-8 refuses the entries that hold it, not the whole answer.
        return {json_text::loads_marking_bad_text(response.body), std::nullopt};
    } catch (const std::exception& e) {
        qCCritical(lc, "Catalog fetch error: %s", e.what());
        return {std::nullopt, failure_reason(e)};
    }
}

// Refuses an entry by returning none, after which sync_report counts it and removes no materials
// in that run. The shape and id are checked first because the later steps and log lines rely on
// them.
std::optional<Json> TarnwickProvider::to_db_record(const Json& material)
{
    if (!material.is_object()) {
        qCWarning(lc, "Skipping Tarnwick entry that is not an object: %s", value_repr(material).c_str());
        return std::nullopt;
    }
    const Json id = material.value("id", Json());
    if (!qor::core::is_safe_id(id)) {
        // A missing or empty id is refused without a log line, since there is nothing to name;
        // sync_report still counts it.
        if (pytext::truthy(id))
            qCWarning(lc, "Skipping Tarnwick entry with unsafe id %s", value_repr(id).c_str());
        return std::nullopt;
    }
    const std::string id_text = id.get<std::string>();
    // The fallback is for an absent key only. A key present with null yields null, which the
    // checks below accept for each of these fields except category.
    const auto field = [&](const char* key, Json fallback) {
        const auto it = material.find(key);
        return it == material.end() ? std::move(fallback) : *it;
    };
    // A value the catalogue cannot hold in that column refuses the item, not the whole sync.
    const auto refuse = [&](const char* key) {
        qCWarning(lc, "Skipping Tarnwick entry %s: unusable %s", pytext::repr(id_text).c_str(), key);
        return std::nullopt;
    };

    const Json category = field("category", "Uncategorized");
    if (!category.is_string())
        return refuse("category");
    const Json display_name = field("display_name", id_text);
    if (!display_name.is_string() && !display_name.is_null())
        return refuse("display_name");
    const Json sub_category = field("sub_category", "");
    if (!sub_category.is_string() && !sub_category.is_null())
        return refuse("sub_category");

    // Tags may be a list or one comma-separated string: "wood, ,oak" becomes ["wood", "oak"].
    Json tags = field("tags", Json::array());
    if (tags.is_string()) {
        Json pieces = Json::array();
        std::string_view text = tags.get_ref<const std::string&>();
        while (true) {
            const auto comma = text.find(',');
            std::string piece = pytext::strip(text.substr(0, comma));
            if (!piece.empty())
                pieces.push_back(std::move(piece));
            // Tested after the piece is stored, so the text behind the last comma is kept too.
            if (comma == std::string_view::npos)
                break;
            text.remove_prefix(comma + 1);
        }
        // Must wait until the loop is done, because text is a view into the string that this
        // assignment destroys.
        tags = std::move(pieces);
    } else if (!tags.is_array() && !tags.is_null()) {
        return refuse("tags");
    }
    const Json resolutions = field("resolutions", Json::array({"2K"}));
    if (!resolutions.is_array() && !resolutions.is_null())
        return refuse("resolutions");
    const Json available_maps = field("available_maps", Json::array());
    if (!available_maps.is_array() && !available_maps.is_null())
        return refuse("available_maps");
    const Json material_type = field("material_type", "texture_pack");
    if (!material_type.is_string() && !material_type.is_null())
        return refuse("material_type");

    // A preview address that is unusable does not refuse the entry; it is replaced by the
    // service's thumbnail address for the id.
    std::string preview_url;
    if (const auto it = material.find("preview_url"); it != material.end() && it->is_string()) {
        const auto parts = qor::net::split_url(it->get<std::string>());
        if (parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty())
            preview_url = it->get<std::string>();
    }
    if (preview_url.empty())
        preview_url = get_preview_url(id_text);

    Json record = Json::object();
    record["id"] = id_text;
    record["source"] = tarnwick::SOURCE_KEY;
    record["name"] = id_text;
    record["display_name"] = display_name;
    record["category"] = category;
    record["sub_category"] = sub_category;
    record["tags"] = tags;
    record["resolutions"] = resolutions;
    record["available_maps"] = available_maps;
    record["preview_url"] = preview_url;
    record["download_count"] = 0;
    record["metadata"] = Json::object({{"material_type", material_type}, {"provider", tarnwick::SOURCE_KEY}});
    // Runs once the record is complete. A non-empty result describes what was shortened and is
    // only logged; the entry is still kept.
    if (const std::string cut = cut_catalogue_text(record); !cut.empty())
        qCWarning(lc, "Cut the long text of Tarnwick entry %s: %s", pytext::repr(id_text).c_str(), cut.c_str());
    return record;
}

// Entries are first sorted into accepted and refused, then stored, and only then are stale rows
// removed. The early returns come before any database call, so a failed or unreadable answer
// changes no rows.
SyncReport TarnwickProvider::sync_report(const ProgressCallback& progress_callback)
{
    SyncReport report;
    const CatalogAnswer answer = fetch_catalog();
    if (!answer.body) {
        report.failure = answer.failure;
        return report;
    }
    const Json& data = answer.body->value;
    const auto unreadable = [&](const char* what) {
        qCCritical(lc, "Tarnwick catalog answer %s", what);
        report.failure = "the service's answer could not be read";
        return report;
    };
    if (!data.is_object())
        return unreadable(data.is_null() ? "is null" : "is not a JSON object");
    const Json materials = data.value("materials", Json::array());
    // An absent list, null and an empty list all count as an empty catalogue. Returning here also
    // skips the removal below, so an empty answer does not clear the stored materials.
    if (!pytext::truthy(materials)) {
        qCWarning(lc, "Tarnwick catalog is empty");
        return report;
    }
    if (!materials.is_array())
        return unreadable("holds a 'materials' that is not a list");

    std::vector<Json> records;
    records.reserve(materials.size());
    for (const auto& item : materials) {
        // Asked before to_db_record, so that an entry with undecodable text is refused whole and
        // not stored with damaged fields.
        if (answer.body->holds_mark(item)) {
            // The id is only for the log line. The object test is needed because value() throws on
            // other JSON types.
            const Json id = item.is_object() ? item.value("id", Json()) : Json();
            qCWarning(lc, "Skipping Tarnwick entry %s: text that is not UTF-8",
                      value_repr(id).c_str());
            ++report.refused;
        } else if (auto record = to_db_record(item)) {
            records.push_back(std::move(*record));
        } else {
            ++report.refused;
        }
    }
    m_db.upsert_materials_batch(records);
    // Removal needs the full list of current ids. With 100 entries and one refused, 99 are stored
    // and nothing is removed, as the refused one would otherwise look as if it had left.
    if (report.refused == 0) {
        std::vector<std::string> keep_ids;
        keep_ids.reserve(records.size());
        // Each record's id is a string here because to_db_record wrote it from its checked text.
        for (const auto& record : records)
            keep_ids.push_back(record["id"].get<std::string>());
        m_db.delete_stale_materials(tarnwick::SOURCE_KEY, keep_ids);
    } else {
        // An answer the program could not read in full must not pass for materials that left
        // the catalogue.
        qCWarning(lc, "Refused %d Tarnwick entries; no materials removed this sync",
                  report.refused);
    }

    report.count = static_cast<int>(records.size());
    qCInfo(lc, "Synced %d Tarnwick materials", report.count);
    // The callback may be empty. It is called once, at the end, with the same number for done and
    // total.
    if (progress_callback)
        progress_callback(report.count, report.count);
    return report;
}

std::optional<Json> TarnwickProvider::check_version()
{
    if (!tarnwick::shared_key())
        return std::nullopt;
    // An answer that is not valid JSON is handled like a failed request: it is logged at debug
    // level and none is returned.
    try {
        tarnwick::AuthedGetOptions options;
        options.timeout = 10;
        options.allow_loopback_http = m_config.allow_loopback_http;
        options.max_body_bytes = 1 << 20;
        const auto response = tarnwick::authed_get(m_base_url + "/v1/version", options);
        if (response.status != 200) {
            qCWarning(lc, "Version check returned %ld", response.status);
            return std::nullopt;
        }
        return json_text::loads(response.body);
    } catch (const std::exception& e) {
        qCDebug(lc, "Version check failed: %s", e.what());
        return std::nullopt;
    }
}

std::pair<bool, std::string> TarnwickProvider::test_connection()
{
    if (!tarnwick::shared_key())
        return {false, "No shared key configured"};
    const std::string url = m_base_url + "/v1/version";
    // This method calls fetch directly and not authed_get, so it has to apply the signing rule
    // itself before get_auth_headers makes a token.
    if (!tarnwick::is_signable_url(url, m_config.allow_loopback_http))
        return {false, "Cannot reach API"};
    try {
        qor::net::Request request;
        request.url = url;
        request.connect_timeout = 8;
        request.read_timeout = 8;
        request.max_body_bytes = 1 << 20;
        request.origin_headers = get_auth_headers();
        const auto response = qor::net::fetch(request);
        if (response.status == 200)
            return {true, "Connected"};
        if (response.status == 401)
            return {false, "Unauthorized \u2014 secret mismatch"};
        return {false, "HTTP " + std::to_string(response.status)};
    } catch (const qor::net::HttpError& e) {
        // The order picks the message: a timeout is named first, then a failed connection, and
        // other transport errors speak for themselves.
        if (e.kind() == qor::net::HttpError::Kind::Timeout)
            return {false, "Timeout"};
        if (e.is_connect_failure())
            return {false, "Cannot reach API"};
        return {false, e.what()};
    } catch (const std::exception& e) {
        // Reached by errors outside the transport, such as auth_headers throwing because the key
        // went away after the check at the top.
        return {false, e.what()};
    }
}

}  // namespace qor::providers
