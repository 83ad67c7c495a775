#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/core/common/json_text.h"
#include "qor/providers/base.h"

namespace qor::core {
class Database;
}

namespace qor::providers {

namespace ambientcg {

inline constexpr const char* SOURCE_KEY = "ambientcg";
inline constexpr int PAGE_SIZE = 500;
inline constexpr const char* MANIFEST_NAME = "ambientcg_manifest.json";
// Paging ends here even when the proxy keeps sending full pages (a broken or hostile proxy).
inline constexpr int MAX_PAGES = 400;
inline constexpr std::uint64_t MAX_PAGE_BYTES = 32ull << 20;
inline constexpr double PROXY_TIMEOUT_S = 30.0;

inline constexpr const char* MIRROR_RESOLUTION = "4K";
inline constexpr const char* MIRROR_FORMAT = "JXL";
// Requested resolutions for which the mirror is offered.
bool mirror_serves(const std::string& resolution);

// The manifest in the per-user data folder, and the one shipped in the data folder.
std::filesystem::path user_manifest_path();
std::filesystem::path bundled_manifest_path();

// The letters in front of an asset id's number ("Bricks" of "Bricks076C"), or "" when the
// id is not letters, digits and at most one letter.
std::string extract_category_from_id(const std::string& asset_id);

}  // namespace ambientcg

// Where the ambientCG catalogue and packs come from.
struct AmbientCGConfig {
    std::string proxy_base;     // the maker's API base: catalogue proxy and mirror
    std::string download_base;  // the outside service's archive endpoint (".../get")
    std::string media_host;     // the outside service's image host
    std::filesystem::path bundled_manifest;
    // For tests only: the signed mirror may be reached over plain http on a loopback address.
    bool allow_loopback_http = false;
    int max_pages = ambientcg::MAX_PAGES;
    double timeout = ambientcg::PROXY_TIMEOUT_S;

    static AmbientCGConfig from_build();
};

// The ambientCG catalogue: read from a cached manifest, else paged in from the maker's
// proxy; converted into catalogue records and stored in one batch.
class AmbientCGProvider : public MaterialProvider {
public:
    // With a manifest path, that file is the only one read and the one written; without,
    // the user's manifest is read first and then the shipped one.
    explicit AmbientCGProvider(qor::core::Database& db,
                               std::optional<std::filesystem::path> manifest_path = std::nullopt,
                               AmbientCGConfig config = AmbientCGConfig::from_build());

    const std::filesystem::path& manifest_path() const { return m_manifest_path; }

    // Manifest first, the proxy when no manifest gives records; a complete answer from the proxy
    // is kept as the manifest and records the sync time, so the stale refresh finds it fresh.
    SyncReport sync_report(const ProgressCallback& progress_callback = {}) override;
    // The saved manifest alone: sends nothing, also when there is none.
    SyncReport sync_saved();
    // While on, a sync that finds the manifest of the last sync over intact rows leaves their
    // stamp to the catalogue's settle_restamp() instead of writing it (a start, so that its
    // window need not wait for the write).
    void set_restamp_later(bool later) { m_restamp_later = later; }
    // sync_from_api when the last API sync is older than `days` (or unknown).
    int refresh_if_stale(int days, const ProgressCallback& progress_callback = {});
    int refresh_if_stale() { return refresh_if_stale(default_refresh_days()); }
    // Always asks the proxy; a complete answer rewrites the manifest and records the sync time.
    int sync_from_api(const ProgressCallback& progress_callback = {})
    {
        return sync_from_api_report(progress_callback).count;
    }
    SyncReport sync_from_api_report(const ProgressCallback& progress_callback = {});

    std::string get_download_url(const std::string& material_id, const std::string& resolution = "2K",
                                 const std::string& fmt = "JPG") override;
    std::string get_mirror_url(const std::string& material_id) const;
    std::string get_preview_url(const std::string& material_id, int size = 256) override;
    // The mirror (4K JXL, signed) when it is on and serves the request, then the direct archive.
    std::vector<DownloadSource> download_sources(const std::string& material_id, const std::string& resolution = "2K",
                                                 const std::string& fmt = "JPG") override;
    std::string name() const override { return "AmbientCGProvider"; }

    // Whether the acg_mirror setting leaves the mirror on (absent: on).
    static bool mirror_enabled();

    struct FetchResult {
        std::vector<qor::core::Json> entries;
        bool complete = true;  // false when a page failed or the page cap cut the paging
        std::string failure;   // then the short reason
    };
    FetchResult fetch_from_api(const ProgressCallback& progress_callback = {});
    std::optional<std::vector<qor::core::Json>> load_manifest();
    // Writes the manifest; the fingerprint of the file written, none when it could not be.
    std::optional<std::string> save_manifest(const std::vector<qor::core::Json>& materials);
    std::optional<qor::core::Json> to_db_record(const qor::core::Json& material);
    std::vector<qor::core::Json> to_db_records(const std::vector<qor::core::Json>& materials);

    // What the catalogue's mark of a sync from this manifest text is: its bytes and everything
    // else its records depend on.
    std::string manifest_fingerprint(std::string_view text) const;

private:
    static int default_refresh_days();
    SyncReport sync_catalog(const ProgressCallback& progress_callback, bool may_fetch);
    // Stores the records of a whole catalogue, with its mark when it came from manifest text of
    // that fingerprint.
    void store(const std::vector<qor::core::Json>& records, std::size_t entries,
               const std::optional<std::string>& fingerprint);

    qor::core::Database& m_db;
    AmbientCGConfig m_config;
    std::filesystem::path m_manifest_path;
    std::vector<std::filesystem::path> m_read_paths;
    bool m_restamp_later = false;
};

}  // namespace qor::providers
