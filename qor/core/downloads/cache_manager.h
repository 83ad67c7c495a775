#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "qor/core/catalogue/database.h"
#include "qor/core/downloads/download_worker.h"
#include "qor/core/textures/texture_set.h"

namespace qor::core {

// The library root for downloads and imports: the configured library folder, else the
// default library in the per-user data folder. Creates nothing.
std::filesystem::path get_library_dir();

// Where a downloaded material's files are.
struct MaterialPaths {
    std::string cache_dir;
    std::string usda_path;
    std::string mtlx_path;
    TextureSet textures;
};

// A downloaded catalogue row whose recorded folder has gone missing.
struct OrphanedDownload {
    std::string id;
    std::optional<std::string> cache_path;
    std::optional<std::string> cached_resolution;
};

// What became of a download request.
enum class DownloadRequest {
    Refused,      // an unsafe id or resolution, a material not in the catalogue, or a catalogue
                  // that could not be read or written; reported through the worker's failure signal
    FromLibrary,  // already on disk at that resolution; reported through its completion signal
    Queued,       // recorded and handed to the download worker (or already waiting there)
};

// Where an asked-for download stands, as its reports have told it so far.
struct DownloadState {
    // Downloads run one at a time, in the order asked: one waits while a download asked for
    // before it has not ended, and runs from then on (the next to start, or under way).
    enum class Stage { Waiting, Running, Failed };
    Stage stage = Stage::Running;
    // While it waits or runs: the resolution and format asked for first, whether the worker has
    // reported on it yet, the last fraction reported, and the last status text when it came
    // after that fraction (empty otherwise).
    std::string resolution;
    std::string format;
    bool reported = false;
    std::optional<double> progress;
    QString status;
    // Once it failed: the whole error text and its few plain words (empty when it has none).
    QString error;
    QString reason;
};

// Keeps the catalogue in step with the library folder: takes download requests, answers
// them from the library or queues them on the download worker it owns, records finished
// downloads, finds and clears downloads whose files are gone, reports and trims the cache.
// Every operation runs on the GUI thread.
//
// The worker's completed signal goes out only once the catalogue records the material;
// when the catalogue cannot (locked, read-only, full) or a request cannot be read or
// queued, the worker's failed signal carries the error text instead and the material
// stays not downloaded. A downloaded material counts only while its folder and the
// documents recorded for it exist, and a request is answered from the library only while
// every file those documents name is in the folder too; otherwise it is downloaded again.
class CacheManager : public QObject {
    Q_OBJECT

public:
    CacheManager(Database& db, std::optional<std::filesystem::path> cache_dir = std::nullopt,
                 QObject* parent = nullptr);
    CacheManager(Database& db, std::optional<std::filesystem::path> cache_dir, DownloadWorker::Steps steps,
                 QObject* parent = nullptr);
    ~CacheManager() override;

    DownloadWorker* worker() const { return m_worker; }
    std::filesystem::path cache_dir;

    DownloadRequest request_download(const std::string& material_id, const std::string& download_url,
                                     const std::string& resolution = "2K", const std::string& fmt = "JPG",
                                     std::function<net::Headers()> headers_factory = {});
    DownloadRequest request_download(const std::string& material_id, const std::vector<DownloadSource>& sources,
                                     const std::string& resolution = "2K", const std::string& fmt = "JPG");

    // The download of a material while it waits or runs, or how it failed when that was its
    // last outcome; none when it was never asked for or has finished. Outcomes and reports
    // count as they reach this thread, so the answer agrees with the worker's signals seen so far.
    std::optional<DownloadState> download_state(const std::string& material_id) const;

    std::optional<MaterialPaths> get_material_paths(const std::string& material_id);
    // count, total_bytes, cache_dir, total_gb.
    Json get_cache_stats();
    void evict_to_fit(std::int64_t max_bytes);
    std::vector<OrphanedDownload> check_integrity();
    void clear_orphaned(const std::vector<std::string>& material_ids);
    // Stops the download worker (waiting a bounded time) and records a download that took its
    // place before the stop; the worker may still be ending when it returns.
    void cleanup();

    // Holds the download queue while the library folder moves: the download in work finishes
    // and is recorded, the others wait, and so do new requests. `downloads_held` goes out once
    // none runs any more (queued, after the last outcome). resume_downloads() lets the queue go
    // on, into the library folder in force then.
    void hold_downloads();
    void resume_downloads();
    // Held, with no download running and every outcome recorded.
    bool downloads_idle() const { return m_hold == Hold::Idle; }

signals:
    void downloads_held();
    // The first report of a download has come: the worker has taken it (GUI thread, before
    // that report reaches anyone else).
    void download_started(const QString& material_id);

private:
    void on_folder_ready(const QString& material_id, const QString& cache_path);
    void record_download(const std::string& material_id, const std::filesystem::path& folder);
    void on_download_failed(const QString& material_id, const QString& error, const QString& reason);
    void on_progress(const QString& material_id, double fraction);
    void on_status(const QString& material_id, const QString& text);
    // The state of a download the worker reports on; none when it has no running state.
    DownloadState* reported_state(const QString& material_id);
    void reset_download(const std::string& material_id);
    void on_paused();

    enum class Hold { None, Waiting, Idle };

    Database& m_db;
    DownloadWorker::Steps m_steps;
    DownloadWorker* m_worker;
    Hold m_hold = Hold::None;
    std::map<std::string, DownloadState> m_states;
};

}  // namespace qor::core
