#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QThread>

#include "qor/core/downloads/download_source.h"
#include "qor/core/textures/texture_set.h"

namespace qor::core {

class StagingFolder;

// Which part of a download a failure came from.
enum class DownloadStep { Fetch, Unpack, Prepare };

// A few plain words for the user on why a download failed, from the kind of the error: the
// HTTP client's failure kinds and status, the system's reason for a file that could not be
// written, and otherwise the step that failed.
std::string failure_reason(const std::exception& error, DownloadStep step);

// The reasons failure_reason() gives when the library folder's volume is full, and when the
// folder takes no files (read-only, or missing and not to be made): trying again mends neither.
inline constexpr const char* DISK_FULL_REASON = "Disk full";
inline constexpr const char* LIBRARY_UNWRITABLE_REASON = "Cannot write to the library folder";

// One queued download.
struct DownloadItem {
    std::string material_id;
    std::string resolution = "2K";
    std::string format = "JPG";
    std::vector<DownloadSource> sources;
    std::string material_type = "texture_pack";  // or "full_usd"
};

// The one background thread that turns queued downloads into finished material folders
// in the library: fetch from the first working source, unpack safely, convert, derive a
// missing roughness map, sort the images into channels and write the MaterialX document
// and USD stage. Items are processed one at a time, in the order queued.
class DownloadWorker : public QThread {
    Q_OBJECT

public:
    // What the worker runs around the fetch; the program's own steps by default, other
    // ones in tests.
    struct Steps {
        std::function<std::filesystem::path()> library_dir;
        // Converts the unpacked pack; `cancelled` turns true when the worker is asked to stop,
        // and the conversion then ends early with an error.
        std::function<void(const std::filesystem::path& dir, const std::string& source_res,
                           const std::string& target_res, const std::string& fmt,
                           const std::function<bool()>& cancelled)>
            convert_textures;
        std::function<void(const std::filesystem::path& dir)> normalize_textures;
        std::function<TextureSet(const std::filesystem::path& dir)> match_textures;
        std::function<void(const std::string& id, const TextureSet&, const std::filesystem::path& mtlx)> write_mtlx;
        std::function<void(const std::string& id, const TextureSet&, const std::string& mtlx_name,
                           const std::filesystem::path& usda)>
            write_usda;
        double read_timeout = 60.0;  // seconds of each wait for data
        unsigned long stop_wait_ms = 5000;  // how long stop() waits for the thread
    };
    static Steps default_steps();

    explicit DownloadWorker(QObject* parent = nullptr);
    explicit DownloadWorker(Steps steps, QObject* parent = nullptr);
    ~DownloadWorker() override;

    // Queues a download (GUI thread); a material already current or queued is dropped.
    void enqueue(DownloadItem item);
    // Drops pending items and asks the current one to end: a transfer or conversion under way
    // stops early, and a material not yet in its place never takes it. Does not wait.
    void request_stop();
    // request_stop(), then waits for the thread up to 5000 ms.
    void stop();
    // Holds the queue: the item in work finishes, the others wait, and items queued meanwhile
    // wait too. Answers whether an item is in work; `paused` goes out once it has ended (when
    // none is, nothing follows). resume() lets the queue go on.
    bool hold();
    void resume();
    // With true, a finished material folder goes out as folder_ready instead of completed:
    // its owner records it and then announces it (completed or failed) itself. Set before
    // the first enqueue.
    void set_hand_over(bool hand_over) { m_hand_over = hand_over; }

    static constexpr unsigned long WAIT_MS = 5000;

signals:
    void progress(const QString& material_id, double fraction);
    void completed(const QString& material_id, const QString& material_folder);
    // message: the whole story, for the log and a tooltip; reason: a few plain words for the
    // window ("Host unreachable", "Server answered 404", "Disk full", "Archive refused" …),
    // empty when the failure was not a download's.
    void failed(const QString& material_id, const QString& message, const QString& reason = QString());
    void status_changed(const QString& material_id, const QString& text);
    void folder_ready(const QString& material_id, const QString& material_folder);
    // The loop stopped for a hold, after the last item's outcome went out.
    void paused();

protected:
    void run() override;

private:
    void on_thread_finished();
    // Starts the loop for the queue (GUI thread), or has it start again once the loop that is
    // ending now has ended.
    void launch();
    std::filesystem::path process_download(const DownloadItem& item);
    void throw_if_stopped() const;
    // Moves a finished material folder to its place unless a stop was asked for meanwhile.
    void install_unless_stopped(StagingFolder& staging);
    DownloadSource fetch_first(const std::string& material_id, const std::string& fmt,
                               const std::vector<DownloadSource>& sources, const std::filesystem::path& downloads_dir,
                               const std::filesystem::path& extract_dest, const std::optional<std::string>& resolution);
    void download_file(const DownloadSource& source, const std::filesystem::path& dest, const std::string& material_id);
    void emit_status(const std::string& id, const std::string& text);
    void emit_progress(const std::string& id, double fraction);

    Steps m_steps;
    std::atomic<bool> m_running{false};
    std::mutex m_lock;
    std::deque<DownloadItem> m_queue;
    bool m_accepting = false;
    bool m_restart_pending = false;
    bool m_held = false;
    std::optional<std::string> m_current;
    std::atomic<bool> m_hand_over{false};
};

}  // namespace qor::core
