/*
 * Fills the material catalogue from ambientCG and names the places a material can be downloaded
 * from. A sync tries the local manifests first: one whose fingerprint matches the last sync is
 * only stamped, another is converted entry by entry through to_db_record. If that yields no
 * records and fetching is allowed, or on a direct API sync, fetch_from_api pages through the proxy
 * and its raw entries take the same conversion. A complete fetch is also saved as the manifest,
 * and its fingerprint stored with the rows lets the next sync skip the parsing. Download sources
 * are built without the catalogue.
 */
#include "qor/providers/ambientcg.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <xxhash.h>

#include "qor/core/settings/config.h"
#include "qor/core/catalogue/database.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/settings/safety.h"
#include "qor/core/settings/telemetry.h"
#include "qor/core/common/timestamps.h"
#include "qor/core/settings/user_config.h"
#include "qor/net/http_client.h"
#include "qor/platform/atomic_file.h"
#include "qor/platform/folders.h"
#include "qor/providers/manifest_reader.h"
#include "qor/providers/tarnwick.h"

QOR_LOGGER("qor.providers.ambientcg")

#ifndef QOR_ACG_DOWNLOAD_BASE
#define QOR_ACG_DOWNLOAD_BASE "https://ambientcg.com/get"
#endif
#ifndef QOR_ACG_MEDIA_HOST
#define QOR_ACG_MEDIA_HOST "https://ambientcg.com"
#endif

namespace qor::providers {

using qor::core::Json;
namespace fs = std::filesystem;
namespace json_text = qor::core::json_text;
namespace pytext = qor::core::pytext;

namespace ambientcg {

// Compares exact spellings, so "2k" or "8K" is not served and download_sources then offers the
// direct source alone.
bool mirror_serves(const std::string& resolution)
{
    return resolution == "1K" || resolution == "2K" || resolution == "4K";
}

fs::path user_manifest_path()
{
    return qor::platform::folders()->user_data_dir() / MANIFEST_NAME;
}

fs::path bundled_manifest_path()
{
    return qor::core::data_dir() / MANIFEST_NAME;
}

// Accepts letters, then digits, then at most one letter, and returns the leading letters.
// "Bricks075A" and "Bricks075" give "Bricks"; "Bricks" (no digits), "3DBread001" (no leading
// letters) and "Bricks075AB" (two letters at the end) give an empty string.
std::string extract_category_from_id(const std::string& asset_id)
{
    const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    while (i < asset_id.size() && is_letter(asset_id[i]))
        ++i;
    const std::size_t letters = i;
    while (i < asset_id.size() && is_digit(asset_id[i]))
        ++i;
    if (letters == 0 || i == letters)
        return {};
    if (i < asset_id.size() && is_letter(asset_id[i]))
        ++i;
    // Anything left over means the id does not have the expected form, so no part of it is used as
    // a category.
    if (i != asset_id.size())
        return {};
    return asset_id.substr(0, letters);
}

}  // namespace ambientcg

namespace {

// Part of every manifest fingerprint. Change it with anything that changes the records made from
// a manifest (to_db_record and the rules it applies), so that a catalogue synced by earlier code
// is written once again instead of being stamped as it is.
const char* const CONVERSION_REVISION = "records 1";

// A manifest file's bytes, mapped rather than copied: most starts only fingerprint them.
class ManifestFile {
public:
    // Throws std::system_error when the file cannot be opened or mapped. The destructor does not
    // run after a throwing constructor, so each failing path closes the descriptor itself, and
    // errno is saved first because close may change it.
    explicit ManifestFile(const fs::path& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "cannot open the file");
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read the file");
        }
        m_size = static_cast<std::size_t>(info.st_size);
        // mmap refuses a length of zero. An empty file therefore stays unmapped and text() gives
        // an empty view.
        if (m_size > 0) {
            // MAP_POPULATE reads the pages in ahead, since the fingerprint goes through the whole
            // file anyway. The mapping outlives the descriptor, and it goes on showing the old
            // contents when save_manifest renames a new file over the path.
            m_data = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (m_data == MAP_FAILED) {
                const int error = errno;
                ::close(fd);
                m_data = nullptr;
                throw std::system_error(error, std::generic_category(), "cannot read the file");
            }
        }
        ::close(fd);
    }
    ~ManifestFile()
    {
        if (m_data != nullptr)
            ::munmap(m_data, m_size);
    }
    // A copy would unmap the same memory a second time.
    ManifestFile(const ManifestFile&) = delete;
    ManifestFile& operator=(const ManifestFile&) = delete;

    // The view is valid only while this object lives, so callers keep the object until parsing is
    // over.
    std::string_view text() const { return {static_cast<const char*>(m_data), m_data != nullptr ? m_size : 0}; }

private:
    void* m_data = nullptr;
    std::size_t m_size = 0;
};

// The manifest at a path; none when it is missing or cannot be read (logged).
std::unique_ptr<ManifestFile> open_manifest(const fs::path& path)
{
    std::error_code ec;
    if (!fs::exists(path, ec))
        return nullptr;
    try {
        return std::make_unique<ManifestFile>(path);
    } catch (const std::exception& e) {
        qCCritical(lc, "Failed to load manifest %s: %s", path.c_str(), e.what());
        return nullptr;
    }
}

// Text for log lines: strings come out quoted and escaped, other values as JSON.
std::string value_repr(const Json& value)
{
    if (value.is_string())
        return pytext::repr(value.get<std::string>());
    return json_text::dumps(value);
}

bool is_web_url(const std::string& url)
{
    const auto parts = qor::net::split_url(url);
    return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

}  // namespace

AmbientCGConfig AmbientCGConfig::from_build()
{
    AmbientCGConfig config;
    config.proxy_base = ServiceConfig::from_build().default_url;
    config.download_base = QOR_ACG_DOWNLOAD_BASE;
    config.media_host = QOR_ACG_MEDIA_HOST;
    config.bundled_manifest = ambientcg::bundled_manifest_path();
    return config;
}

AmbientCGProvider::AmbientCGProvider(qor::core::Database& db, std::optional<fs::path> manifest_path,
                                     AmbientCGConfig config)
    : m_db(db)
    , m_config(std::move(config))
{
    // A given path is the only one read and also the one written. Otherwise the user's manifest is
    // read before the bundled one, and saving goes to the user's. The paths are fixed here, so a
    // later change of folders does not move them.
    if (manifest_path) {
        m_manifest_path = *manifest_path;
        m_read_paths = {*manifest_path};
    } else {
        m_manifest_path = ambientcg::user_manifest_path();
        m_read_paths = {m_manifest_path, m_config.bundled_manifest};
    }
}

int AmbientCGProvider::default_refresh_days()
{
    return qor::core::CATALOG_REFRESH_DAYS;
}

// --- Catalogue ---------------------------------------------------------------------------

namespace {

const char* const NOTHING_CONVERTED = "none of the service's entries could be read";

}  // namespace

SyncReport AmbientCGProvider::sync_report(const ProgressCallback& progress_callback)
{
    return sync_catalog(progress_callback, true);
}

// Works from the manifests on disk alone and makes no request, so it takes no progress callback.
SyncReport AmbientCGProvider::sync_saved()
{
    return sync_catalog({}, false);
}

// Shared by sync_report and sync_saved. It runs in three stages: find a local manifest, fetch if
// that gave no records and may_fetch allows it, then store. A failure in the report does not rule
// out stored rows, because a fetch that broke off halfway still delivers what it had gathered.
SyncReport AmbientCGProvider::sync_catalog(const ProgressCallback& progress_callback,
                                           bool may_fetch)
{
    std::vector<Json> records;
    std::size_t entries = 0;
    std::optional<std::string> fingerprint;
    // The first manifest that yields a count wins, even when none of its entries convert. The next
    // path is tried only when a file is missing, cannot be read or parsed, or gives no count.
    for (const auto& path : m_read_paths) {
        const auto file = open_manifest(path);
        if (!file)
            continue;
        // Computed before any parsing, so an unchanged manifest costs one pass over its bytes.
        const std::string print = manifest_fingerprint(file->text());
        // The very manifest of the last sync, over rows nobody has changed since: stamping them
        // again is all that writing its records would change.
        const auto mark = m_restamp_later ? m_db.restamp_synced_catalogue_later(ambientcg::SOURCE_KEY, print)
                                          : m_db.restamp_synced_catalogue(ambientcg::SOURCE_KEY, print);
        // The two numbers differ when entries were skipped: a mark of 2000 entries and 1990
        // records logs 2000 as loaded and reports 1990.
        if (mark) {
            qCInfo(lc, "Loaded %d materials from manifest: %s", static_cast<int>(mark->entries), path.c_str());
            SyncReport report;
            report.count = static_cast<int>(mark->records);
            qCInfo(lc, "Synced %d materials from ambientCG", report.count);
            return report;
        }
        std::optional<std::size_t> count;
        try {
            // Each entry is converted as it is read, so the parsed manifest is not kept in memory
            // beside the records.
            count = ambientcg::for_each_manifest_entry(file->text(), [&](Json&& entry) {
                if (auto record = to_db_record(entry))
                    records.push_back(std::move(*record));
            });
        } catch (const std::exception& e) {
            qCCritical(lc, "Failed to load manifest %s: %s", path.c_str(), e.what());
            // Entries ahead of the faulty spot may already have been converted; they must not mix
            // with those of the next manifest.
            records.clear();
            continue;
        }
        if (count) {
            qCInfo(lc, "Loaded %d materials from manifest: %s", static_cast<int>(*count), path.c_str());
            entries = *count;
            fingerprint = print;
            break;
        }
    }

    SyncReport report;
    bool fetched_whole = false;
    // The report goes back with a count of 0 and no failure, since having no local manifest is an
    // ordinary state for sync_saved.
    if (records.empty() && !may_fetch) {
        qCInfo(lc, "No usable local manifest; the catalog is not fetched yet");
        return report;
    }
    if (records.empty()) {
        // Entries without records mean that a manifest was read but its shape did not fit, which
        // deserves a warning; without entries there was simply nothing to use.
        if (entries > 0)
            qCWarning(lc, "Manifest held %d entries but none converted \u2014 schema mismatch; refetching from API",
                      static_cast<int>(entries));
        else
            qCInfo(lc, "No local manifest found, fetching from API...");
        const FetchResult fetched = fetch_from_api(progress_callback);
        if (!fetched.complete)
            report.failure = fetched.failure;
        // A local manifest that converted to nothing may have left its fingerprint here. It does
        // not describe the fetched entries, and storing it would mark the wrong file as synced.
        fingerprint.reset();
        if (!fetched.entries.empty()) {
            // Only a complete list may replace the manifest. If saving fails there is no
            // fingerprint, and the rows are stored without a mark.
            if (fetched.complete)
                fingerprint = save_manifest(fetched.entries);
            entries = fetched.entries.size();
            records = to_db_records(fetched.entries);
            // A failure already noted by the fetch is the earlier cause, so it is kept.
            if (records.empty() && !report.failed())
                report.failure = NOTHING_CONVERTED;
        }
        // Rows taken from a local manifest leave this false and the sync time untouched, so
        // refresh_if_stale can still fetch newer data.
        fetched_whole = fetched.complete && !records.empty();
    }
    if (records.empty()) {
        qCWarning(lc, "No materials to sync");
        return report;
    }
    store(records, entries, fingerprint);
    report.count = static_cast<int>(records.size());
    // The whole catalogue came from the service: the stale refresh has nothing to fetch again.
    if (fetched_whole)
        qor::core::get_user_config().set_last_catalog_sync();
    qCInfo(lc, "Synced %d materials from ambientCG", report.count);
    return report;
}

// With a fingerprint, the rows go in together with a mark holding the fingerprint, the entry count
// and the record count, which is what the restamp calls in sync_catalog look for. Without one,
// only the rows are written, so a partial fetch cannot pass for a synced manifest.
void AmbientCGProvider::store(const std::vector<Json>& records, std::size_t entries,
                              const std::optional<std::string>& fingerprint)
{
    if (fingerprint)
        m_db.upsert_synced_catalogue(ambientcg::SOURCE_KEY, records,
                                     {*fingerprint, static_cast<std::int64_t>(entries),
                                      static_cast<std::int64_t>(records.size())});
    else
        m_db.upsert_materials_batch(records);
}

// Returns 0 without any request while the last sync is recent enough; otherwise returns what
// sync_from_api gives.
int AmbientCGProvider::refresh_if_stale(int days, const ProgressCallback& progress_callback)
{
    auto& config = qor::core::get_user_config();
    if (!config.is_catalog_stale(days)) {
        qCDebug(lc, "Catalog is fresh (last sync %s) \u2014 skipping", config.get_last_catalog_sync().c_str());
        return 0;
    }
    qCInfo(lc, "Catalog older than %d days \u2014 refreshing from ambientCG API", days);
    return sync_from_api(progress_callback);
}

// Goes straight to the service, whatever manifests exist. Unlike sync_catalog, it saves the
// manifest only after at least one entry has converted, so an answer in an unknown shape does not
// overwrite a usable file.
SyncReport AmbientCGProvider::sync_from_api_report(const ProgressCallback& progress_callback)
{
    const FetchResult fetched = fetch_from_api(progress_callback);
    SyncReport report;
    if (!fetched.complete)
        report.failure = fetched.failure;
    // Covers both a failed first page, where the failure is set, and an empty catalogue, where it
    // is not. Neither touches the database, the manifest or the sync time.
    if (fetched.entries.empty())
        return report;
    const std::vector<Json> records = to_db_records(fetched.entries);
    if (records.empty()) {
        qCWarning(lc, "API returned %d assets but none converted", static_cast<int>(fetched.entries.size()));
        if (!report.failed())
            report.failure = NOTHING_CONVERTED;
        return report;
    }
    std::optional<std::string> fingerprint;
    if (fetched.complete)
        fingerprint = save_manifest(fetched.entries);
    store(records, fetched.entries.size(), fingerprint);
    report.count = static_cast<int>(records.size());
    // The sync time moves only after the rows are stored, so an exception from the database leaves
    // the catalogue due for another try.
    if (fetched.complete) {
        qor::core::get_user_config().set_last_catalog_sync();
    } else {
        // A partial list must not pass for the whole catalogue: the next refresh tries again.
        qCWarning(lc,
                  "Catalog fetch incomplete: stored %d materials, manifest and sync time left unchanged",
                  report.count);
    }
    qCInfo(lc, "Synced %d materials from ambientCG API", report.count);
    return report;
}

// Errors do not leave this loop as exceptions: they clear complete, fill in failure and keep the
// pages gathered so far. If a page held 100 entries, a catalogue of 250 would take offsets 0, 100
// and 200 and end on the page of 50; one of 200 would end on an empty third page.
AmbientCGProvider::FetchResult AmbientCGProvider::fetch_from_api(const ProgressCallback& progress_callback)
{
    FetchResult result;
    std::int64_t offset = 0;
    int pages = 0;
    for (;; ++pages) {
        // A service that ignored the offset would send full pages without end. With max_pages at
        // 3, three pages are requested and the loop stops before a fourth, with the result marked
        // incomplete.
        if (pages >= m_config.max_pages) {
            qCWarning(lc, "Catalog proxy still sending full pages after %d pages; stopping at offset %lld",
                      pages, static_cast<long long>(offset));
            result.complete = false;
            result.failure = "the service's catalog did not end";
            break;
        }
        const std::string url = m_config.proxy_base + "/v1/acg-catalog?offset=" + std::to_string(offset)
            + "&limit=" + std::to_string(ambientcg::PAGE_SIZE);
        qCInfo(lc, "Fetching ambientCG catalog via proxy: offset=%lld", static_cast<long long>(offset));
        Json page;
        Json assets;
        try {
            qor::net::Request request;
            request.url = url;
            request.origin_headers = qor::core::get_headers();
            request.connect_timeout = m_config.timeout;
            request.read_timeout = m_config.timeout;
            // Bounds the memory that a single answer can take.
            request.max_body_bytes = ambientcg::MAX_PAGE_BYTES;
            const auto response = qor::net::fetch(request);
            qor::net::raise_for_status(response);
            page = json_text::loads(response.body);
            if (!page.is_object())
                throw std::runtime_error("catalog page is not a JSON object");
            // A page without "assets" counts as an empty list and ends the catalogue normally,
            // whereas "assets" of another type is an error.
            assets = page.value("assets", Json::array());
            if (!assets.is_array())
                throw std::runtime_error("catalog page 'assets' is not a list");
        } catch (const std::exception& e) {
            qCCritical(lc, "Catalog proxy request failed at offset %lld: %s", static_cast<long long>(offset), e.what());
            result.complete = false;
            result.failure = failure_reason(e);
            break;
        }
        if (assets.empty())
            break;
        // Moving an entry out leaves a null in its place, so assets keeps its length for the
        // short-page test below.
        for (auto& entry : assets)
            result.entries.push_back(std::move(entry));
        if (progress_callback) {
            const auto gathered = static_cast<std::int64_t>(result.entries.size());
            const auto total = page.find("total");
            // The total falls back to the number gathered when the page gives no numeric one, so
            // 200 entries then show as 200 of 200. It is read from each page, and may therefore
            // change along the way.
            std::int64_t total_value = gathered;
            if (total != page.end() && total->is_number_integer())
                total_value = total->get<std::int64_t>();
            else if (total != page.end() && total->is_number_float())
                total_value = static_cast<std::int64_t>(total->get<double>());
            progress_callback(gathered, total_value);
        }
        // A page that is not full is the last one, which saves a request that would return
        // nothing.
        if (assets.size() < static_cast<std::size_t>(ambientcg::PAGE_SIZE))
            break;
        offset += ambientcg::PAGE_SIZE;
    }
    qCInfo(lc, "Fetched %d materials via ambientCG proxy", static_cast<int>(result.entries.size()));
    return result;
}

// Returns the raw entries of the first manifest that can be read, without converting or storing
// them. None means that no path gave one; a manifest with an empty list gives an empty vector
// instead.
std::optional<std::vector<Json>> AmbientCGProvider::load_manifest()
{
    for (const auto& path : m_read_paths) {
        const auto file = open_manifest(path);
        if (!file)
            continue;
        // Made anew for each path, so entries read before a parse error are dropped with the file
        // they came from.
        std::vector<Json> entries;
        try {
            if (ambientcg::for_each_manifest_entry(file->text(),
                                                   [&](Json&& entry) { entries.push_back(std::move(entry)); })) {
                qCInfo(lc, "Loaded %d materials from manifest: %s", static_cast<int>(entries.size()), path.c_str());
                return entries;
            }
        } catch (const std::exception& e) {
            qCCritical(lc, "Failed to load manifest %s: %s", path.c_str(), e.what());
        }
    }
    return std::nullopt;
}

std::string AmbientCGProvider::manifest_fingerprint(std::string_view text) const
{
    // A fast 128-bit hash: the manifest is the program's own file, written from the service's
    // answer, and the question is only whether it changed since.
    XXH3_state_t* state = XXH3_createState();
    // The media host is hashed too, because preview addresses built from it end up in the records.
    // The + 1 takes in the closing zero byte of each string, which keeps the parts apart: "ab"
    // then "c" does not hash like "a" then "bc".
    const bool done = state != nullptr && XXH3_128bits_reset(state) == XXH_OK
        && XXH3_128bits_update(state, CONVERSION_REVISION, std::strlen(CONVERSION_REVISION) + 1) == XXH_OK
        && XXH3_128bits_update(state, m_config.media_host.c_str(), m_config.media_host.size() + 1) == XXH_OK
        && XXH3_128bits_update(state, text.data(), text.size()) == XXH_OK;
    const XXH128_hash_t hash = done ? XXH3_128bits_digest(state) : XXH128_hash_t{};
    // Freed before the check below, so the throwing path does not leak it; freeing a null state is
    // allowed.
    XXH3_freeState(state);
    if (!done)
        throw std::runtime_error("cannot fingerprint the manifest");
    // Two 64-bit halves of 16 hex digits each, padded with zeros, and the closing zero byte: 33
    // characters.
    char out[33];
    std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(hash.high64),
                  static_cast<unsigned long long>(hash.low64));
    return out;
}

// Writes the entries as the service sent them, not the converted records, so that later conversion
// rules can be applied to them without a new fetch. Returns the fingerprint of the written text,
// or none when anything failed, which is logged and not thrown.
std::optional<std::string> AmbientCGProvider::save_manifest(const std::vector<Json>& materials)
{
    try {
        // A bare file name has no parent folder to create.
        if (m_manifest_path.has_parent_path())
            fs::create_directories(m_manifest_path.parent_path());
        Json manifest = Json::object();
        manifest["last_synced"] = qor::core::timestamps::utc_now();
        manifest["version"] = 1;
        manifest["count"] = materials.size();
        Json list = Json::array();
        for (const auto& entry : materials)
            list.push_back(entry);
        manifest["materials"] = std::move(list);
        json_text::DumpOptions options;
        options.indent = 2;
        options.ensure_ascii = true;
        const std::string text = json_text::dumps(manifest, options);
        // Written beside and renamed over the old one: two runs at once, or a crash, never
        // leave a half-written manifest.
        qor::platform::write_file_atomic(m_manifest_path, text);
        qCInfo(lc, "Saved manifest with %d materials", static_cast<int>(materials.size()));
        // Hashing the text in memory gives what the next sync will compute from the file, because
        // both cover the same bytes.
        return manifest_fingerprint(text);
    } catch (const std::exception& e) {
        qCCritical(lc, "Failed to save manifest: %s", e.what());
        return std::nullopt;
    }
}

// Turns one service entry into a database record, or returns none when the entry cannot be used. A
// field of the wrong type rejects the whole entry, except for the preview address, which is
// replaced, and single resolutions, which are dropped. Other entries are not affected.
std::optional<Json> AmbientCGProvider::to_db_record(const Json& material)
{
    if (!material.is_object()) {
        qCWarning(lc, "Skipping catalog entry that is not an object: %s", value_repr(material).c_str());
        return std::nullopt;
    }
    const Json id = material.value("id", Json());
    // A missing or empty id is skipped silently, while one that has content but is refused is
    // logged. The id has to pass before anything else, since it goes into addresses further down.
    if (!qor::core::is_safe_id(id)) {
        if (pytext::truthy(id))
            qCWarning(lc, "Skipping catalog entry with unsafe id %s", value_repr(id).c_str());
        return std::nullopt;
    }
    const std::string asset_id = id.get<std::string>();
    // The fallback stands in only for an absent member. An explicit null is returned as null,
    // which is why the type checks below let null through.
    const auto field = [&](const char* key, Json fallback) {
        const auto it = material.find(key);
        return it == material.end() ? std::move(fallback) : *it;
    };
    const auto refuse = [&](const char* key) {
        qCWarning(lc, "Skipping catalog entry %s: unusable %s", pytext::repr(asset_id).c_str(), key);
        return std::nullopt;
    };

    const std::string prefix = ambientcg::extract_category_from_id(asset_id);
    const auto mapped = qor::core::AMBIENTCG_CATEGORY_MAP.find(prefix);
    // An id without a recognised prefix, such as one for which extract_category_from_id returned
    // nothing, is kept under "Uncategorized" unless the map lists it.
    const std::string category =
        mapped != qor::core::AMBIENTCG_CATEGORY_MAP.end() ? mapped->second : std::string("Uncategorized");

    const Json display_name = field("display_name", asset_id);
    if (!display_name.is_string() && !display_name.is_null())
        return refuse("display_name");
    const Json tags = field("tags", Json::array());
    if (!tags.is_array() && !tags.is_null())
        return refuse("tags");
    Json offered = field("resolutions", Json());
    // Missing, null and empty lists all get the three usual sizes.
    if (!pytext::truthy(offered))
        offered = Json::array({"1K", "2K", "4K"});
    if (!offered.is_array())
        return refuse("resolutions");
    Json resolutions = Json::array();
    // Refused tokens are left out without a log line, and the defaults are not applied again, so
    // the list may end up empty.
    for (const auto& token : offered) {
        if (qor::core::is_safe_resolution(token))
            resolutions.push_back(token);
    }
    const Json maps = field("maps", Json::array());
    if (!maps.is_array() && !maps.is_null())
        return refuse("maps");
    const Json download_count = field("download_count", 0);
    if (!download_count.is_number() && !download_count.is_null())
        return refuse("download_count");

    std::string preview_url;
    // The service's address is used only if it is http or https with a host; otherwise one is
    // built from the id.
    if (const auto it = material.find("preview_url"); it != material.end() && it->is_string()
        && is_web_url(it->get<std::string>()))
        preview_url = it->get<std::string>();
    if (preview_url.empty())
        preview_url = get_preview_url(asset_id);

    Json record = Json::object();
    record["id"] = asset_id;
    record["source"] = ambientcg::SOURCE_KEY;
    // The name is the id itself; the readable title is kept apart in display_name.
    record["name"] = asset_id;
    record["display_name"] = display_name;
    record["category"] = category;
    record["sub_category"] = prefix;
    record["tags"] = tags;
    record["resolutions"] = std::move(resolutions);
    record["available_maps"] = maps;
    record["preview_url"] = preview_url;
    record["download_count"] = download_count;
    record["metadata"] = Json::object({{"ambientcg_category", prefix},
                                       {"creation_method", field("creation_method", "")}});
    // Runs last, when all the text is in the record. The returned text says what was cut and is
    // empty when nothing was.
    if (const std::string cut = cut_catalogue_text(record); !cut.empty())
        qCWarning(lc, "Cut the long text of catalog entry %s: %s", pytext::repr(asset_id).c_str(), cut.c_str());
    return record;
}

std::vector<Json> AmbientCGProvider::to_db_records(const std::vector<Json>& materials)
{
    std::vector<Json> records;
    records.reserve(materials.size());
    for (const auto& material : materials) {
        // Refused entries leave no gap, so positions in the result do not match those in the
        // input, and the result may be shorter.
        if (auto record = to_db_record(material))
            records.push_back(std::move(*record));
    }
    return records;
}

// --- Addresses and download sources ------------------------------------------------------

std::string AmbientCGProvider::get_preview_url(const std::string& material_id, int size)
{
    return m_config.media_host + "/file/ambientCG-Web/media/thumbnail/" + std::to_string(size) + "-JPG-242424/"
        + material_id + ".jpg";
}

std::string AmbientCGProvider::get_download_url(const std::string& material_id, const std::string& resolution,
                                                const std::string& fmt)
{
    // For "Bricks075A", "2K" and "JPG" the query is "?file=Bricks075A_2K-JPG.zip". The parts go in
    // unescaped, so callers pass ids and tokens that need no escaping.
    return m_config.download_base + "?file=" + material_id + "_" + resolution + "-" + fmt + ".zip";
}

std::string AmbientCGProvider::get_mirror_url(const std::string& material_id) const
{
    // Names the id and the format but no resolution, because the mirror source has a fixed one.
    return m_config.proxy_base + "/v1/acg/download/" + material_id + "?fmt=" + ambientcg::MIRROR_FORMAT;
}

bool AmbientCGProvider::mirror_enabled()
{
    try {
        const Json settings = qor::core::get_user_config().get_tarnwick_settings();
        const auto it = settings.find("acg_mirror");
        // A setting that was never written means enabled, and so does a failure to read the
        // settings; only a present, false-like value turns the mirror off.
        return it == settings.end() || pytext::truthy(*it);
    } catch (const std::exception& e) {
        qCWarning(lc, "Cannot read the mirror setting: %s", e.what());
        return true;
    }
}

// Lists the sources in the order mirror, then direct. The direct one is present in every case, so
// the list is never empty.
std::vector<DownloadSource> AmbientCGProvider::download_sources(const std::string& material_id,
                                                                const std::string& resolution, const std::string& fmt)
{
    std::string format = fmt.empty() ? std::string("JPG") : fmt;
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char. "jpg" becomes "JPG", which both the comparison below and the direct address use.
    for (auto& c : format)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    std::vector<DownloadSource> sources;
    // The mirror's requests are signed: without the shared key, or where the signed headers
    // would travel unencrypted, it is not offered at all.
    const std::string mirror_url = get_mirror_url(material_id);
    // All conditions must hold. A request for "8K", or for a format other than PNG and JPG, gets
    // the direct source alone.
    if (mirror_enabled() && ambientcg::mirror_serves(resolution) && (format == "PNG" || format == "JPG")
        && tarnwick::is_signable_url(mirror_url, m_config.allow_loopback_http) && tarnwick::shared_key()) {
        DownloadSource mirror;
        mirror.url = mirror_url;
        // States what the mirror delivers, not what was asked for: a "1K" and a "4K" request get
        // the same mirror source. The format set below is fixed in the same way.
        mirror.resolution = ambientcg::MIRROR_RESOLUTION;
        mirror.label = "Tarnwick";
        // A function instead of ready headers, so they are made when the request is sent and not
        // when this list is built.
        mirror.headers_factory = [] { return tarnwick::auth_headers(); };
        mirror.fmt = ambientcg::MIRROR_FORMAT;
        mirror.note_server_time = [](const qor::net::Response& response) { return tarnwick::note_server_time(response); };
        sources.push_back(std::move(mirror));
    }
    DownloadSource direct;
    direct.url = get_download_url(material_id, resolution, format);
    direct.resolution = resolution;
    direct.label = "ambientCG";
    sources.push_back(std::move(direct));
    return sources;
}

}  // namespace qor::providers
