/*
 * Runs queued downloads on one background thread and turns each into a finished material folder.
 * Callers add items through enqueue(), and run() takes them one by one through process_download(),
 * which fetches from the first source that works, builds the documents in a staging folder and
 * moves that folder into place at the end. m_lock guards the queue, the current id and the
 * accepting, held and restart flags, while the atomic m_running is the stop flag that long steps
 * poll. A stop surfaces as an exception whose text is CANCELLED, so that text has to pass
 * unchanged through each layer. Progress runs from 0 to 0.7 for the transfer and from there to 1.0
 * for the remaining steps.
 */
#include "qor/core/downloads/download_worker.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "qor/core/downloads/archive_extract.h"
#include "qor/core/library/staging.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/settings/safety.h"
#include "qor/net/http_failure.h"

QOR_LOGGER("qor.core.cache_manager")

namespace fs = std::filesystem;

namespace qor::core {
namespace {

const char* const CANCELLED = "Download cancelled";

// Every source of a download failed: the joined texts of each, and the reason shown for all.
class FailedDownload : public std::runtime_error {
public:
    FailedDownload(const std::string& message, std::string reason)
        : std::runtime_error(message), m_reason(std::move(reason))
    {
    }
    const std::string& reason() const { return m_reason; }

private:
    std::string m_reason;
};

// Largest archive accepted from a server: no pack may unpack to more than this either.
constexpr std::uint64_t MAX_ARCHIVE_BYTES = MAX_UNZIPPED_BYTES;

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The size only feeds a log line, so an unreadable file counts as 0 instead of failing the
// download; file_size() itself would return the largest uintmax_t value on error.
std::uintmax_t size_or_zero(const fs::path& path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Runs inside a catch block as well as after success, so it must not throw over the error being
// handled. A file that does not exist is no error here either.
void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

// The tests run from the most specific to the least: the cancel text first, then a failure that
// already carries its reason, then system and HTTP errors by type. The step decides only for what
// is left, for example a plain runtime_error while unpacking gives "Archive refused".
std::string failure_reason(const std::exception& error, DownloadStep step)
{
    if (error.what() == std::string_view(CANCELLED))
        return CANCELLED;
    if (const auto* failed = dynamic_cast<const FailedDownload*>(&error))
        return failed->reason();
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        // The portable condition lets the system's own code be compared with std::errc. A used-up
        // quota has no std::errc entry, so it is compared by number and reported like a full disk.
        // Any other system error, std::filesystem errors included, counts as an unwritable
        // library.
        const std::error_condition condition = system->code().default_error_condition();
        if (condition == std::errc::no_space_on_device || condition.value() == EDQUOT)
            return DISK_FULL_REASON;
        return LIBRARY_UNWRITABLE_REASON;
    }
    if (const auto* http = dynamic_cast<const net::HttpError*>(&error))
        return net::failure_text(*http, net::FailureVoice::Download);
    switch (step) {
    case DownloadStep::Fetch:
        return "Unreadable server reply";
    case DownloadStep::Unpack:
        return "Archive refused";
    case DownloadStep::Prepare:
        break;
    }
    return "Textures could not be prepared";
}

DownloadWorker::DownloadWorker(QObject* parent) : DownloadWorker(default_steps(), parent) {}

DownloadWorker::DownloadWorker(Steps steps, QObject* parent) : QThread(parent), m_steps(std::move(steps))
{
    // The signal is raised from the ending thread, but the receiver is this object, so Qt queues
    // the slot to the thread the object belongs to. A restart is therefore never made from the
    // loop that is ending.
    connect(this, &QThread::finished, this, &DownloadWorker::on_thread_finished);
}

DownloadWorker::~DownloadWorker()
{
    // The owner stops the worker and never destroys it while its thread runs; this is
    // the last guard.
    m_running = false;
    {
        const std::lock_guard lock(m_lock);
        m_queue.clear();
    }
    // Unlike stop(), this wait has no time limit, because the members must outlive the thread that
    // uses them.
    wait();
}

void DownloadWorker::enqueue(DownloadItem item)
{
    {
        std::unique_lock lock(m_lock);
        const std::string& id = item.material_id;
        // The id alone decides, so a request for the same material at another resolution is also
        // dropped while the first one is current or queued.
        bool duplicate = m_current && *m_current == id;
        for (const auto& queued : m_queue)
            duplicate = duplicate || queued.material_id == id;
        if (duplicate) {
            qCInfo(lc, "[%s] already queued \xe2\x80\x94 ignoring duplicate request", id.c_str());
            return;
        }
        m_queue.push_back(std::move(item));
        // m_accepting means that a loop is running or about to be started and will look at the
        // queue again. run() clears it under the same lock that it checks the queue with, so an
        // item is either seen by the loop or finds the flag false and starts a new one. A held
        // queue only stores the item for resume().
        if (m_accepting || m_held)
            return;
        m_accepting = true;
    }
    launch();
}

bool DownloadWorker::hold()
{
    const std::lock_guard lock(m_lock);
    m_held = true;
    // True also covers the short time between items and a loop just started, since each of these
    // still ends in run() seeing the hold and emitting paused.
    return m_accepting;
}

void DownloadWorker::resume()
{
    {
        const std::lock_guard lock(m_lock);
        m_held = false;
        if (m_accepting || m_queue.empty())
            return;
        m_accepting = true;
    }
    launch();
}

void DownloadWorker::launch()
{
    m_running = true;
    // start() does nothing on a thread that is still running, so a loop that has left run() but
    // not yet ended must be waited for, or the new item would have no loop to take it.
    if (isRunning() && !wait(WAIT_MS)) {
        // A loop that decided to end is still finishing: start again once it has.
        const std::lock_guard lock(m_lock);
        m_restart_pending = true;
        return;
    }
    start();
}

// Reads and clears the flag in one locked step, so one pending request leads to one start, and a
// request_stop() that came first cancels it.
void DownloadWorker::on_thread_finished()
{
    bool restart = false;
    {
        const std::lock_guard lock(m_lock);
        restart = m_restart_pending;
        m_restart_pending = false;
    }
    if (restart)
        start();
}

void DownloadWorker::request_stop()
{
    const std::lock_guard lock(m_lock);
    // Written under the lock so that it cannot change between the check and the move in
    // install_unless_stopped().
    m_running = false;
    m_queue.clear();
    m_restart_pending = false;
}

void DownloadWorker::stop()
{
    request_stop();
    // The wait can time out, so the thread may still be running when this returns.
    wait(m_steps.stop_wait_ms);
}

void DownloadWorker::throw_if_stopped() const
{
    if (!m_running)
        throw std::runtime_error(CANCELLED);
}

void DownloadWorker::install_unless_stopped(StagingFolder& staging)
{
    // Under the lock that stop() takes: either the folder is in place before the stop, and its
    // folder_ready goes out before the thread ends, or it never takes its place.
    const std::lock_guard lock(m_lock);
    throw_if_stopped();
    staging.install();
}

void DownloadWorker::emit_status(const std::string& id, const std::string& text)
{
    emit status_changed(q(id), q(text));
}

void DownloadWorker::emit_progress(const std::string& id, double fraction)
{
    emit progress(q(id), fraction);
}

void DownloadWorker::run()
{
    for (;;) {
        DownloadItem item;
        {
            const std::lock_guard lock(m_lock);
            // Stop, empty queue and hold are checked only between items; a hold therefore lets the
            // current item finish, while a stop also reaches into it through m_running.
            if (!m_running || m_queue.empty() || m_held) {
                m_accepting = false;
                m_current.reset();
                // Sent with m_lock held, so a receiver that calls back into hold() or enqueue()
                // must be connected through a queue; a direct call on this thread would lock the
                // mutex twice.
                if (m_held)
                    emit paused();
                return;
            }
            item = std::move(m_queue.front());
            m_queue.pop_front();
            m_current = item.material_id;
        }
        // The item stops being current before its outcome goes out, so that a request
        // made in answer to it (a retry) is taken, not dropped as a duplicate.
        const auto finish = [this] {
            const std::lock_guard lock(m_lock);
            m_current.reset();
        };
        try {
            emit_status(item.material_id, "Downloading...");
            const fs::path folder = process_download(item);
            finish();
            if (m_hand_over)
                emit folder_ready(q(item.material_id), QString::fromStdString(folder.string()));
            else
                emit completed(q(item.material_id), QString::fromStdString(folder.string()));
        } catch (const std::exception& e) {
            finish();
            qCCritical(lc, "Download failed for %s: %s", item.material_id.c_str(), e.what());
            // A failed fetch arrives with its own reason, so Prepare applies only to errors raised
            // before or after the fetch.
            emit failed(q(item.material_id), QString::fromUtf8(e.what()),
                        q(failure_reason(e, DownloadStep::Prepare)));
        } catch (...) {
            finish();
            qCCritical(lc, "Download failed for %s", item.material_id.c_str());
            emit failed(q(item.material_id), QStringLiteral("Unknown error"));
        }
    }
}

fs::path DownloadWorker::process_download(const DownloadItem& item)
{
    const std::string& id = item.material_id;
    const std::string& res = item.resolution;
    // Both values become parts of folder and file names below, so they are checked before any path
    // is built from them.
    if (!is_safe_id(id) || !is_safe_resolution(res))
        throw std::runtime_error("Refusing unsafe material id/resolution: " + pytext::repr(id) + " " + pytext::repr(res));
    const std::string fmt = safe_format(item.format);

    const fs::path root = m_steps.library_dir();
    qCInfo(lc, "[%s] Library dir: %s", id.c_str(), root.c_str());
    const fs::path downloads = root / "downloads";
    fs::create_directories(downloads);

    // Everything is unpacked and built in a hidden sibling folder that takes the material
    // folder's name only once it is complete: a failed try leaves no folder behind and never
    // touches one that is already there.
    const fs::path final_dir = root / "materials" / (id + "_" + res);
    StagingFolder staging(final_dir);
    const fs::path& material_dir = staging.path();
    // A full_usd pack brings its own folder layout and is unpacked at the top of the material
    // folder; a texture pack goes into "textures". The full_usd call also passes no resolution,
    // which keeps fetch_first() from converting its images.
    const bool full_usd = item.material_type == "full_usd";
    const fs::path unpack_dir = full_usd ? material_dir : material_dir / "textures";

    fetch_first(id, fmt, item.sources, downloads, unpack_dir,
                full_usd ? std::nullopt : std::optional<std::string>(res));

    std::size_t entries = 0;
    std::vector<std::string> first_files;
    std::error_code ec;
    // The walk serves only the log line: it counts every entry but keeps at most ten file names,
    // and an error ends it early without failing the download.
    for (auto it = fs::recursive_directory_iterator(unpack_dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        ++entries;
        if (!it->is_directory() && first_files.size() < 10)
            first_files.push_back(it->path().filename().string());
    }
    qCInfo(lc, "[%s] Extraction complete \xe2\x80\x94 %llu items in %s: %s", id.c_str(), static_cast<unsigned long long>(entries), unpack_dir.c_str(),
           pytext::repr(first_files).c_str());

    fs::path textures_dir = unpack_dir;
    if (full_usd) {
        std::optional<fs::path> stage;
        // Only the top level is searched, and the first .usda file met wins; directory order is
        // unspecified, so with several of them the choice is not fixed.
        for (const auto& entry : fs::directory_iterator(material_dir, ec)) {
            if (entry.path().filename().string().ends_with(".usda") && !entry.is_directory()) {
                stage = entry.path();
                break;
            }
        }
        if (stage) {
            qCInfo(lc, "[%s] full_usd: using pre-built USDA %s", id.c_str(), (final_dir / stage->filename()).c_str());
            // The pack's own stage makes the builders unnecessary, so the folder is installed as
            // unpacked and the texture steps below are skipped.
            install_unless_stopped(staging);
            emit_progress(id, 1.0);
            emit_status(id, "Complete");
            return final_dir;
        }
        textures_dir = material_dir / "textures";
        qCInfo(lc, "[%s] full_usd: no USDA found, running builders", id.c_str());
    }

    throw_if_stopped();
    emit_status(id, "Identifying texture maps...");
    emit_progress(id, 0.8);
    // Runs before matching, so that the match sees the files as this step leaves them.
    m_steps.normalize_textures(textures_dir);
    const TextureSet textures = m_steps.match_textures(textures_dir);
    std::vector<std::string> channels;
    for (const auto& [channel, path] : textures)
        channels.push_back(channel);
    qCInfo(lc, "[%s] Texture matches: %s", id.c_str(), pytext::repr(channels).c_str());
    // Checked before any document is written. The text names the final folder, since the staging
    // name means nothing to the user.
    if (textures.empty())
        throw std::runtime_error("No recognizable texture maps found in " + (final_dir / "textures").string());

    throw_if_stopped();
    emit_status(id, "Generating MaterialX...");
    emit_progress(id, 0.85);
    // The stage is given this bare file name, not the staging path, which no longer exists once
    // the folder has been renamed. For id "oak" at 2K it is "oak_2K.mtlx".
    const std::string mtlx_name = id + "_" + res + ".mtlx";
    m_steps.write_mtlx(id, textures, material_dir / mtlx_name);

    emit_status(id, "Generating USD...");
    emit_progress(id, 0.9);
    m_steps.write_usda(id, textures, mtlx_name, material_dir / (id + "_" + res + ".usda"));
    // Comes before the "Complete" report, so completion is never announced for a folder that is
    // not in place.
    install_unless_stopped(staging);

    emit_progress(id, 1.0);
    emit_status(id, "Complete");
    return final_dir;
}

// Tries the sources in order and returns the first whose pack was fetched, unpacked and, where
// needed, converted. A failure in any of these moves on to the next source, and progress then
// starts again from the transfer. Only when none is left are the collected errors thrown together.
DownloadSource DownloadWorker::fetch_first(const std::string& material_id, const std::string& fmt,
                                           const std::vector<DownloadSource>& sources, const fs::path& downloads_dir,
                                           const fs::path& extract_dest, const std::optional<std::string>& resolution)
{
    std::vector<std::string> errors;
    std::string reason;
    for (const auto& source : sources) {
        if (!m_running)
            throw std::runtime_error(CANCELLED);
        const std::string served = source.fmt.empty() ? fmt : source.fmt;
        // Named after what the source serves, not what was asked for: a 4K PNG pack of "oak" is
        // saved as "oak_4K-PNG.zip" even for a 2K JPG request.
        const fs::path archive = downloads_dir / (material_id + "_" + source.resolution + "-" + served + ".zip");
        DownloadStep step = DownloadStep::Fetch;
        try {
            qCInfo(lc, "[%s] Trying %s: %s", material_id.c_str(), source.label.c_str(), source.url.c_str());
            emit_status(material_id, "Downloading " + source.resolution + " from " + source.label + "...");
            download_file(source, archive, material_id);
            qCInfo(lc, "[%s] Downloaded %llu bytes from %s", material_id.c_str(), static_cast<unsigned long long>(size_or_zero(archive)),
                   source.label.c_str());
            step = DownloadStep::Unpack;
            emit_status(material_id, "Extracting...");
            emit_progress(material_id, 0.7);
            std::error_code ec;
            // An earlier source may have left a partly unpacked pack here, and its files must not
            // mix with this one's.
            fs::remove_all(extract_dest, ec);
            fs::create_directories(extract_dest);
            extract_zip(archive, extract_dest);
            // Converts when either resolution or format differs: 4K JPG served for 2K JPG is
            // converted, 2K JPG for 2K JPG is used as it is.
            if (resolution && !resolution->empty() && (source.resolution != *resolution || served != fmt)) {
                step = DownloadStep::Prepare;
                emit_status(material_id, "Preparing " + *resolution + " " + fmt + "...");
                emit_progress(material_id, 0.75);
                m_steps.convert_textures(extract_dest, source.resolution, *resolution, fmt,
                                         [this] { return !m_running.load(); });
            }
            remove_quietly(archive);
            return source;
        } catch (const std::exception& e) {
            remove_quietly(archive);
            const std::string text = e.what();
            // Whatever ended the try, a stop asked for meanwhile ends the download.
            if (text == CANCELLED || !m_running)
                throw std::runtime_error(CANCELLED);
            qCWarning(lc, "[%s] %s failed: %s", material_id.c_str(), source.label.c_str(), text.c_str());
            errors.push_back(source.label + ": " + text);
            // The last source has the last word, unless an earlier one found the disk full.
            if (reason != DISK_FULL_REASON)
                reason = failure_reason(e, step);
        }
    }
    if (errors.empty())
        throw FailedDownload("No download source available", "No download source");
    // Two failures give one text such as "A: timed out; B: Archive refused", with the labels in
    // the order tried.
    std::string joined;
    for (std::size_t k = 0; k < errors.size(); ++k)
        joined += (k ? "; " : "") + errors[k];
    throw FailedDownload(joined, reason);
}

// Streams one source into dest and throws on any failure. The output stream is local, so it is
// closed by the time the caller deletes a partial archive.
void DownloadWorker::download_file(const DownloadSource& source, const fs::path& dest, const std::string& material_id)
{
    net::Request request;
    request.url = source.url;
    request.connect_timeout = m_steps.read_timeout;
    request.read_timeout = m_steps.read_timeout;
    request.max_body_bytes = MAX_ARCHIVE_BYTES;
    // Lets the HTTP client notice a stop while no data arrives; on_data checks the flag itself for
    // each chunk.
    request.cancelled = [this] { return !m_running.load(); };

    std::ofstream out;
    std::uint64_t total = 0;
    std::uint64_t transferred = 0;
    const auto on_head = [&](const net::Response& head) {
        // Returns before the file is opened, so an error reply never creates or overwrites the
        // archive.
        if (head.status >= 400)
            return false;
        // Stays 0 when the reply gives no length, and on_data then reports no progress, which also
        // avoids dividing by zero.
        total = 0;
        if (const auto length = head.header("Content-Length")) {
            const std::string text = pytext::strip(*length);
            const auto res = std::from_chars(text.data(), text.data() + text.size(), total);
            // The whole text must be one unsigned number: an empty value, "12x", "-1" or a number
            // too large for 64 bits ends this try.
            if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size())
                throw std::runtime_error("invalid literal for int() with base 10: " + pytext::repr(*length));
        }
        // Cleared first so that an error number left by an earlier call cannot pass for the cause
        // of this failure.
        errno = 0;
        out.open(dest, std::ios::binary | std::ios::trunc);
        if (!out)
            throw_write_error(dest);
        return true;
    };
    const auto on_data = [&](std::string_view chunk) {
        if (!m_running)
            throw std::runtime_error(CANCELLED);
        errno = 0;
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out)
            throw_write_error(dest);
        transferred += chunk.size();
        // The transfer fills the first 0.7 of the bar: 50 of 100 bytes reports 0.35.
        if (total > 0)
            emit_progress(material_id, static_cast<double>(transferred) / static_cast<double>(total) * 0.7);
    };
    const auto send = [&] {
        // Made inside send(), so the repeat after a 401 is signed anew with the corrected clock
        // instead of reusing the refused headers.
        request.origin_headers = source.headers_factory ? source.headers_factory() : net::Headers{};
        try {
            return net::stream(request, on_data, on_head);
        } catch (const net::HttpError& e) {
            if (e.kind() == net::HttpError::Kind::Cancelled)
                throw std::runtime_error(CANCELLED);
            throw;
        }
    };

    net::Response response = send();
    // The request is repeated at most once, and only if the source has signed headers and its
    // callback says the clock offset was corrected. A second 401 falls through to
    // raise_for_status().
    if (response.status == 401 && source.headers_factory && source.note_server_time
        && source.note_server_time(response))
        response = send();
    // Handled ahead of the general status check so that the error carries this wording.
    if (response.status == 429)
        throw net::HttpError(net::HttpError::Kind::Status, "The server is busy. Try again in a minute.",
                             response.url, response.status);
    net::raise_for_status(response);
    errno = 0;
    // Buffered bytes may reach the disk only now, so a full disk can first show here; without this
    // check a cut-off archive would go on to be unpacked.
    out.close();
    if (!out)
        throw_write_error(dest);
}

}  // namespace qor::core
