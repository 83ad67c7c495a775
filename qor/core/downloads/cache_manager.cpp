/*
 * Keeps the catalogue database, the library folder and the download worker in step. A request is
 * answered from the library or queued in the database and handed to the worker, whose signals come
 * back to slots here that update m_states, record the finished folder and only then announce
 * completion. m_states has no lock, so the public methods belong in the manager's own thread,
 * where the queued slots run as well. The remaining methods work on the recorded rows: they return
 * paths, evict folders to meet a size, and find or clear records whose files are gone.
 */
#include "qor/core/downloads/cache_manager.h"

#include <utility>

#include <QCoreApplication>

#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/common/remove_tree.h"
#include "qor/core/downloads/material_documents.h"
#include "qor/core/settings/safety.h"

QOR_LOGGER("qor.core.cache_manager")

namespace fs = std::filesystem;

namespace qor::core {
namespace {

// An error while looking, such as a denied folder, counts as missing instead of throwing.
bool exists(const std::string& path)
{
    std::error_code ec;
    return !path.empty() && fs::exists(fs::path(path), ec);
}

// A null or missing column becomes "", which the callers treat as nothing recorded.
std::string text_or_empty(const Json& value)
{
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Whether a downloaded row's folder is there with every document recorded for it.
bool is_intact(const Json& record)
{
    if (!exists(text_or_empty(record.value("cache_path", Json()))))
        return false;
    for (const char* key : {"usda_path", "mtlx_path"}) {
        const std::string document = text_or_empty(record.value(key, Json()));
        if (!document.empty() && !exists(document))
            return false;
    }
    return true;
}

// Whether a downloaded row is all there: intact, and every file its recorded documents name is
// in its folder (a texture deleted by hand is not).
bool is_whole(const Json& record)
{
    if (!is_intact(record))
        return false;
    std::vector<fs::path> documents;
    for (const char* key : {"usda_path", "mtlx_path"}) {
        const std::string document = text_or_empty(record.value(key, Json()));
        if (!document.empty())
            documents.emplace_back(document);
    }
    return named_files_present(fs::path(text_or_empty(record.value("cache_path", Json()))), documents);
}

// The first entry directly in the folder whose name ends in the suffix, letter case ignored.
std::string first_with_suffix(const fs::path& folder, const std::string& suffix)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = pytext::ascii_lower(entry.path().filename().string());
        if (name.size() > suffix.size() && name.ends_with(suffix))
            return entry.path().string();
    }
    return "";
}

}  // namespace

CacheManager::CacheManager(Database& db, std::optional<fs::path> cache_dir, QObject* parent)
    : CacheManager(db, std::move(cache_dir), DownloadWorker::default_steps(), parent)
{
}

// m_steps is copied from the parameter and the worker then takes it by move. Members initialise in
// the order the class declares them, so m_steps must stay declared before m_worker, or it would
// copy a moved-from object.
CacheManager::CacheManager(Database& db, std::optional<fs::path> dir, DownloadWorker::Steps steps, QObject* parent)
    : QObject(parent), m_db(db), m_steps(steps), m_worker(new DownloadWorker(std::move(steps)))
{
    // An explicit folder wins over the one the steps supply. Failure to create it is only logged,
    // and the manager is constructed all the same.
    cache_dir = dir ? *dir : m_steps.library_dir();
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec)
        qCCritical(lc, "Cannot create library dir %s: %s", cache_dir.c_str(), ec.message().c_str());
    m_worker->set_hand_over(true);
    // Qt picks the delivery at each emit: a signal from the worker's thread is queued to this
    // object's thread, while one emitted here through m_worker runs its slot at once.
    connect(m_worker, &DownloadWorker::folder_ready, this, &CacheManager::on_folder_ready);
    connect(m_worker, &DownloadWorker::failed, this, &CacheManager::on_download_failed);
    connect(m_worker, &DownloadWorker::progress, this, &CacheManager::on_progress);
    connect(m_worker, &DownloadWorker::status_changed, this, &CacheManager::on_status);
    connect(m_worker, &DownloadWorker::paused, this, &CacheManager::on_paused);
}

CacheManager::~CacheManager()
{
    // Disconnecting comes first, so no report reaches a manager that is being torn down. The
    // worker has no parent because it may have to outlive this object.
    m_worker->disconnect(this);
    if (m_worker->isRunning()) {
        m_worker->stop();
        if (m_worker->isRunning()) {
            // Never destroy a running thread: it deletes itself once it ends.
            connect(m_worker, &QThread::finished, m_worker, &QObject::deleteLater);
            return;
        }
    }
    delete m_worker;
}

// Wraps the single address in a one-element source list, so both overloads share the same checks
// and queueing.
DownloadRequest CacheManager::request_download(const std::string& material_id, const std::string& download_url,
                                               const std::string& resolution, const std::string& fmt,
                                               std::function<net::Headers()> headers_factory)
{
    DownloadSource source;
    source.url = download_url;
    source.resolution = resolution;
    source.label = "download";
    source.headers_factory = std::move(headers_factory);
    return request_download(material_id, std::vector<DownloadSource>{source}, resolution, fmt);
}

// Each refusal also emits the worker's failed signal, so listeners hear of it as they would of a
// broken download. That signal runs on_download_failed directly, and the Failed state is already
// set when Refused is returned.
DownloadRequest CacheManager::request_download(const std::string& material_id,
                                               const std::vector<DownloadSource>& sources,
                                               const std::string& resolution, const std::string& fmt)
{
    const QString qid = QString::fromStdString(material_id);
    if (!is_safe_id(material_id) || !is_safe_resolution(resolution)) {
        qCCritical(lc, "Refusing download with unsafe id/resolution: %s %s", pytext::repr(material_id).c_str(),
                   pytext::repr(resolution).c_str());
        emit m_worker->failed(qid, QStringLiteral("Invalid material id or resolution"));
        return DownloadRequest::Refused;
    }
    const std::string format = safe_format(fmt);
    try {
        const auto record = m_db.get_material(material_id);
        if (!record) {
            // The download queue only holds catalogued materials.
            qCWarning(lc, "Refusing download of %s: not in the catalogue", pytext::repr(material_id).c_str());
            emit m_worker->failed(qid, QStringLiteral("Material not in the catalogue"));
            return DownloadRequest::Refused;
        }
        // The library answers only for the same resolution with all files present. With "2k"
        // cached, a request for "4k" goes on to the queue, as does one for "2k" with a texture
        // missing.
        if (pytext::truthy(record->value("is_downloaded", Json(0)))
            && record->value("cached_resolution", Json()) == Json(resolution) && is_whole(*record)) {
            const std::string cache_path = text_or_empty(record->value("cache_path", Json()));
            qCInfo(lc, "Material %s already cached at %s", material_id.c_str(), cache_path.c_str());
            // Recording again refreshes the size and document paths from what is in the folder
            // now.
            record_download(material_id, fs::path(cache_path));
            // A failure told before is over; a download of another resolution that runs stays.
            if (const auto it = m_states.find(material_id);
                it != m_states.end() && it->second.stage == DownloadState::Stage::Failed)
                m_states.erase(it);
            emit m_worker->completed(qid, QString::fromStdString(cache_path));
            return DownloadRequest::FromLibrary;
        }
        std::string material_type = "texture_pack";
        const Json metadata = record->value("metadata", Json());
        if (metadata.is_object() && metadata.contains("material_type") && metadata["material_type"].is_string())
            material_type = metadata["material_type"].get<std::string>();
        // The database row comes before the worker: if this throws, nothing has been enqueued and
        // no state was created.
        m_db.queue_download(material_id, resolution, format);
        m_worker->enqueue(DownloadItem{material_id, resolution, format, sources, material_type});
        // The worker drops a request for a material it has in hand, so the first one's state holds.
        const auto [state, fresh] = m_states.try_emplace(material_id);
        if (fresh || state->second.stage == DownloadState::Stage::Failed) {
            // Failed entries do not hold up the queue. If A is running, a request for B starts as
            // Waiting; if A has failed, B starts as Running.
            bool behind = false;
            for (const auto& [id, other] : m_states)
                behind = behind || (id != material_id && other.stage != DownloadState::Stage::Failed);
            state->second = DownloadState{};
            state->second.stage = behind ? DownloadState::Stage::Waiting : DownloadState::Stage::Running;
            state->second.resolution = resolution;
            state->second.format = format;
        }
        return DownloadRequest::Queued;
    } catch (const std::exception& e) {
        // A database error ends here as a refusal and does not reach the caller as an exception.
        qCCritical(lc, "Download request failed for %s: %s", material_id.c_str(), e.what());
        emit m_worker->failed(qid, QString::fromUtf8(e.what()));
        return DownloadRequest::Refused;
    }
}

// Returns a copy. Nothing is found for a material never requested or already finished, because
// on_folder_ready erases the entry; a failure stays until a later request replaces or clears it.
std::optional<DownloadState> CacheManager::download_state(const std::string& material_id) const
{
    const auto it = m_states.find(material_id);
    if (it == m_states.end())
        return std::nullopt;
    return it->second;
}

// Gives nothing unless the row is marked downloaded and its folder and recorded documents exist.
std::optional<MaterialPaths> CacheManager::get_material_paths(const std::string& material_id)
{
    const auto record = m_db.get_material(material_id);
    if (!record || !pytext::truthy(record->value("is_downloaded", Json(0))) || !is_intact(*record))
        return std::nullopt;
    const std::string cache_path = text_or_empty(record->value("cache_path", Json()));
    const fs::path folder(cache_path);
    try {
        // Runs before match_textures, so that the matching sees the folder as normalisation left
        // it. A failure is only logged, and the paths are still returned.
        m_steps.normalize_textures(folder / "textures");
    } catch (const std::exception& e) {
        qCWarning(lc, "Texture normalisation failed for %s: %s", material_id.c_str(), e.what());
    }
    MaterialPaths paths;
    paths.cache_dir = folder.string();
    paths.usda_path = text_or_empty(record->value("usda_path", Json()));
    paths.mtlx_path = text_or_empty(record->value("mtlx_path", Json()));
    paths.textures = m_steps.match_textures(folder / "textures");
    return paths;
}

Json CacheManager::get_cache_stats()
{
    const CacheStats stats = m_db.get_cache_stats();
    Json out = Json::object();
    out["count"] = stats.count;
    out["total_bytes"] = stats.total_bytes;
    out["cache_dir"] = cache_dir.string();
    // Divides by 1024^3, so 2147483648 bytes give 2.0.
    out["total_gb"] = stats.total_bytes ? static_cast<double>(stats.total_bytes) / 1073741824.0 : 0.0;
    return out;
}

// Changes only the catalogue and leaves the disk alone. evict_to_fit removes the folder
// beforehand, while clear_orphaned leaves whatever remains of it.
void CacheManager::reset_download(const std::string& material_id)
{
    Json record = Json::object();
    record["id"] = material_id;
    record["is_downloaded"] = 0;
    record["cached_resolution"] = nullptr;
    record["cache_path"] = nullptr;
    record["usda_path"] = nullptr;
    record["mtlx_path"] = nullptr;
    record["cache_size_bytes"] = 0;
    m_db.upsert_material(record);
}

// Works through the candidates in the order the database gives them until the total fits. With 10
// GB used, a limit of 8 and candidates of 1.5 and 1 GB, the first leaves 8.5, so the second goes
// too and 7.5 ends the loop.
void CacheManager::evict_to_fit(std::int64_t max_bytes)
{
    std::int64_t current = m_db.get_cache_stats().total_bytes;
    if (current <= max_bytes)
        return;
    for (const auto& candidate : m_db.get_eviction_candidates(true)) {
        if (current <= max_bytes)
            break;
        const std::string id = text_or_empty(candidate.value("id", Json()));
        // Local materials cannot be downloaded again: never evict them.
        if (candidate.value("source", Json()) == Json("local"))
            continue;
        const std::string cache_path = text_or_empty(candidate.value("cache_path", Json()));
        // A folder that cannot be found, perhaps on a drive that is away, frees no space, so its
        // record is kept.
        if (!exists(cache_path))
            continue;
        // The path comes from a database row and is about to be deleted with all its contents, so
        // it must first prove to be this material's folder.
        if (!is_material_dir(cache_path, id)) {
            qCWarning(lc, "Not evicting %s: not a material cache folder", cache_path.c_str());
            continue;
        }
        const Json size_value = candidate.value("cache_size_bytes", Json(0));
        // The recorded size is what counts, not a fresh measurement; a row without an integer size
        // is removed but lowers the total by nothing.
        const std::int64_t size = size_value.is_number_integer() ? size_value.get<std::int64_t>() : 0;
        // Whatever can go goes, so a stubborn file does not keep the rest of the folder.
        if (!remove_tree_best_effort(cache_path)) {
            qCCritical(lc, "Failed to evict %s: part of its folder could not be removed", id.c_str());
            continue;
        }
        // Reset only after the folder is gone. In the other order a failed removal would leave
        // files that no record points to and no later eviction finds.
        reset_download(id);
        current -= size;
        qCInfo(lc, "Evicted %s (freed %lld bytes)", id.c_str(), static_cast<long long>(size));
    }
}

// Only reports and changes nothing; clear_orphaned does the resetting.
std::vector<OrphanedDownload> CacheManager::check_integrity()
{
    const auto rows = m_db.connect([](Connection& conn) {
        return conn.execute(
            "SELECT id, cache_path, cached_resolution, usda_path, mtlx_path FROM materials WHERE is_downloaded = 1");
    });
    std::vector<OrphanedDownload> orphans;
    for (const auto& row : rows) {
        const Json path = row.value("cache_path", Json());
        const std::optional<std::string> cache_path =
            path.is_string() ? std::optional<std::string>(path.get<std::string>()) : std::nullopt;
        // A folder on a drive that is away is not lost; one that is there counts only with
        // its recorded documents.
        if (!is_orphaned(cache_path) && (!exists(*cache_path) || is_intact(row)))
            continue;
        const Json res = row.value("cached_resolution", Json());
        orphans.push_back({text_or_empty(row.value("id", Json())), cache_path,
                           res.is_string() ? std::optional<std::string>(res.get<std::string>()) : std::nullopt});
    }
    if (!orphans.empty())
        qCWarning(lc, "Found %llu orphaned downloads (files missing)", static_cast<unsigned long long>(orphans.size()));
    return orphans;
}

// The ids are taken as given, without checking the disk again.
void CacheManager::clear_orphaned(const std::vector<std::string>& material_ids)
{
    for (const auto& id : material_ids)
        reset_download(id);
    qCInfo(lc, "Cleared %llu orphaned download records", static_cast<unsigned long long>(material_ids.size()));
}

void CacheManager::on_folder_ready(const QString& material_id, const QString& cache_path)
{
    const std::string id = material_id.toStdString();
    // Erased before the outcome is announced, so a listener to completed finds no download state.
    // If recording fails, the failed signal below creates a Failed one.
    m_states.erase(id);
    const fs::path folder(cache_path.toStdString());
    try {
        record_download(id, folder);
    } catch (const std::exception& e) {
        // A folder the catalogue does not know would sit outside eviction and the integrity
        // check: it goes, and the material stays as it was.
        qCCritical(lc, "Recording the download of %s failed: %s", id.c_str(), e.what());
        std::error_code ec;
        if (is_material_dir(folder, id))
            fs::remove_all(folder, ec);
        emit m_worker->failed(material_id, QString::fromUtf8(e.what()));
        return;
    }
    // Sent only once the row is written, so a listener can ask for the material's paths right
    // away.
    emit m_worker->completed(material_id, cache_path);
}

// Derives everything from the folder itself, so it serves a fresh download and a library hit
// alike.
void CacheManager::record_download(const std::string& id, const fs::path& folder)
{
    std::uintmax_t size = 0;
    std::error_code ec;
    // Sums regular files and leaves out symlinks. An error while walking ends the loop, and the
    // sum so far is recorded.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec) && !it->is_symlink(size_ec))
            size += it->file_size(size_ec);
    }
    const std::string usda = first_with_suffix(folder, ".usda");
    const std::string mtlx = first_with_suffix(folder, ".mtlx");
    const std::string name = folder.filename().string();
    // The folder name must end in an underscore and the resolution: "oak_wood_2k" yields "2k", and
    // a name without an underscore yields "". request_download later compares this value with the
    // resolution asked for.
    const auto underscore = name.rfind('_');
    const std::string resolution = underscore == std::string::npos ? "" : name.substr(underscore + 1);
    m_db.mark_downloaded(id, resolution, folder.string(), usda, mtlx, static_cast<std::int64_t>(size));
    qCInfo(lc, "Cached %s: %s (%.1f MB)", id.c_str(), folder.c_str(), static_cast<double>(size) / 1000000.0);
}

void CacheManager::on_download_failed(const QString& material_id, const QString& error, const QString& reason)
{
    qCCritical(lc, "Download failed for %s: %s", material_id.toUtf8().constData(), error.toUtf8().constData());
    // Starts from a fresh state, so progress and status of the failed attempt do not linger.
    DownloadState failed;
    failed.stage = DownloadState::Stage::Failed;
    failed.error = error;
    failed.reason = reason;
    m_states[material_id.toStdString()] = std::move(failed);
}

// Gives null for an unknown or failed material, so a late report cannot revive a download that has
// ended. The pointer aims into m_states and holds only until that entry is erased.
DownloadState* CacheManager::reported_state(const QString& material_id)
{
    const auto it = m_states.find(material_id.toStdString());
    if (it == m_states.end() || it->second.stage == DownloadState::Stage::Failed)
        return nullptr;
    // Only the download under way reports: whatever waited before it has ended.
    it->second.stage = DownloadState::Stage::Running;
    return &it->second;
}

void CacheManager::on_progress(const QString& material_id, double fraction)
{
    DownloadState* state = reported_state(material_id);
    if (state == nullptr)
        return;
    state->progress = fraction;
    // A fraction replaces the status text, whereas on_status leaves the last fraction standing.
    state->status.clear();
    // The flag is set before the signal goes out, so download_started comes once per state,
    // whichever kind of report arrives first. The pointer is not used after the emit, since a
    // listener may change m_states.
    if (!std::exchange(state->reported, true))
        emit download_started(material_id);
}

void CacheManager::on_status(const QString& material_id, const QString& text)
{
    DownloadState* state = reported_state(material_id);
    if (state == nullptr)
        return;
    state->status = text;
    if (!std::exchange(state->reported, true))
        emit download_started(material_id);
}

void CacheManager::cleanup()
{
    // Stopping comes first, so that reports posted up to then are among those delivered below.
    m_worker->stop();
    // A download that took its place before the stop is recorded now, while the window still
    // runs: its report waits in this thread's queue, which the program may never read again.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

// m_hold goes from None to Waiting and, in on_paused, to Idle. A repeated call during a hold does
// nothing.
void CacheManager::hold_downloads()
{
    if (m_hold != Hold::None)
        return;
    m_hold = Hold::Waiting;
    if (m_worker->hold()) {
        qCInfo(lc, "Downloads held: waiting for the download in work");
        return;
    }
    // Nothing runs; an outcome already on its way is recorded before the hold counts.
    QMetaObject::invokeMethod(this, &CacheManager::on_paused, Qt::QueuedConnection);
}

void CacheManager::resume_downloads()
{
    if (m_hold == Hold::None)
        return;
    // Cleared before the worker resumes, so a paused report still in the queue finds no hold and
    // is ignored.
    m_hold = Hold::None;
    m_worker->resume();
    qCInfo(lc, "Downloads resumed");
}

void CacheManager::on_paused()
{
    // Only a hold still being waited for may complete: a report after resume_downloads, or a
    // second one for the same hold, does not emit downloads_held.
    if (m_hold != Hold::Waiting)
        return;
    m_hold = Hold::Idle;
    qCInfo(lc, "Downloads held");
    emit downloads_held();
}

}  // namespace qor::core
