#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/core/common/json_text.h"
#include "qor/net/http_client.h"
#include "qor/providers/base.h"

namespace qor::core {
class Database;
}

namespace qor::providers {

// Where the maker's catalogue service lives and which addresses may stand in for it.
struct ServiceConfig {
    // "https://" and the service's host, no path: the build's default API base.
    std::string default_url;
    // Host names (lower case) trusted with their sub-domains.
    std::vector<std::string> trusted_hosts;
    // For tests only: plain http to a loopback address counts as trusted, and signed
    // requests may go there.
    bool allow_loopback_http = false;

    static ServiceConfig from_build();
};

// Signed requests to the maker's services: every request carries a time stamp and an
// HMAC-SHA256 token over it under the key shared with the service. A 401 naming the
// service's time teaches the process a clock offset, and the request is sent once more.
namespace tarnwick {

inline constexpr const char* SOURCE_KEY = "tarnwick";
inline constexpr int CLOCK_TOLERANCE_S = 30;
// The catalogue answer is read whole; this bounds it.
inline constexpr std::uint64_t MAX_CATALOG_BYTES = 64ull << 20;

// Whether signed headers may go to this URL: https, or plain http to a loopback address when
// allowed (tests only). Every signed request of the maker's services passes this rule.
bool is_signable_url(const std::string& url, bool allow_loopback_http);

// The shared key: QOR_TARNWICK_SECRET from the environment, else the "secret" member of the
// maker-service settings block. None when neither gives a non-empty text; the first time that
// happens one warning says that the service is not configured.
std::optional<std::string> shared_key();

// The clock offset in seconds added to the local clock in every time stamp.
std::int64_t clock_offset();
void set_clock_offset(std::int64_t seconds);
// For tests: the local Unix clock in whole seconds; an empty function restores the real one.
void set_clock_for_tests(std::function<std::int64_t()> clock);

// The six signed headers for that program version, made now. Throws std::runtime_error
// when the shared key is missing.
qor::net::Headers auth_headers(const std::string& version);
// auth_headers for the program's version; the header factory of signed download sources.
qor::net::Headers auth_headers();

// True when a 401 reply named a server time that moves the clock offset by more than the
// tolerance; the offset is then replaced and the caller repeats its request once.
bool note_server_time(const qor::net::Response& response);

struct AuthedGetOptions {
    double timeout = 30.0;
    qor::net::Headers headers;  // the signed headers replace ones of the same name
    bool allow_loopback_http = false;
    std::uint64_t max_body_bytes = qor::net::DEFAULT_MAX_BODY;
};

// A signed GET, sent once more with fresh headers after a 401 that corrected the clock. The
// status is the caller's to judge; failures of the exchange throw qor::net::HttpError. The
// URL must be https (or loopback http when allowed); the signed headers never follow a
// redirect to another host.
qor::net::Response authed_get(const std::string& url, const AuthedGetOptions& options = {});

// The base URL to talk to: the given value when it is https on a trusted host or one of its
// sub-domains (scheme, lower-case host and a given port only), else the default URL, with a
// warning when the value was neither empty nor the default.
std::string trusted_base_url(const qor::core::Json& value, const ServiceConfig& config = ServiceConfig::from_build());

}  // namespace tarnwick

// The maker's own catalogue service as a catalogue provider (source "tarnwick").
class TarnwickProvider : public MaterialProvider {
public:
    explicit TarnwickProvider(qor::core::Database& db, const qor::core::Json& base_url = qor::core::Json(),
                              ServiceConfig config = ServiceConfig::from_build());

    const std::string& base_url() const { return m_base_url; }

    // The signed headers for this provider's program version, fresh at every call.
    qor::net::Headers get_auth_headers() const;
    HeadersFactory auth_headers_factory() override;
    ServerTimeHook server_time_hook() override;

    // Stores the service's catalogue and removes its rows that left it, were never downloaded
    // and hold nothing of the user's; a run that refused entries removes nothing.
    SyncReport sync_report(const ProgressCallback& progress_callback = {}) override;
    std::string get_download_url(const std::string& material_id, const std::string& resolution = "2K",
                                 const std::string& fmt = "ZIP") override;
    std::string get_preview_url(const std::string& material_id, int size = 256) override;
    std::string name() const override { return "TarnwickProvider"; }

    // The service's version document, or none when the request failed or did not answer 200.
    std::optional<qor::core::Json> check_version();
    // (true, "Connected"), or false with the reason.
    std::pair<bool, std::string> test_connection();

    // A catalogue item as a catalogue record; none when the item is refused.
    std::optional<qor::core::Json> to_db_record(const qor::core::Json& material);

private:
    // The decoded catalogue answer, or the reason it could not be had; neither when the
    // service is not configured (no shared key).
    struct CatalogAnswer {
        std::optional<qor::core::json_text::MarkedValue> body;
        std::optional<std::string> failure;
    };
    CatalogAnswer fetch_catalog();

    qor::core::Database& m_db;
    ServiceConfig m_config;
    std::string m_base_url;
    std::string m_version;
};

}  // namespace qor::providers
