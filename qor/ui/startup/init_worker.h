#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QMetaType>
#include <QString>
#include <QThread>

#include "qor/core/catalogue/recovery.h"
#include "qor/core/downloads/cache_manager.h"
#include "qor/core/library/library_move.h"
#include "qor/core/selfupdate/selfupdate.h"

namespace qor::core {
class Database;
class UserConfig;
}  // namespace qor::core

namespace qor::providers {
class AmbientCGProvider;
}

namespace qor::ui {

// What start-up hands to the window: the catalogue, the synced ambientCG provider, the number
// of materials the sync wrote, the downloads whose folders are gone, and an update to act on.
// The record shares ownership of the catalogue and the provider; the provider keeps a
// reference to the catalogue, so whoever takes them keeps the catalogue alive at least as long.
// A record without entries (no record came from the worker) reads as the starting values.
struct InitResult {
    std::shared_ptr<core::Database> db;
    std::shared_ptr<providers::AmbientCGProvider> provider;
    int material_count = 0;
    // Why the catalogue step could not read its service in full (what it stored still counts).
    std::optional<std::string> sync_failure;
    std::vector<core::OrphanedDownload> orphaned;
    std::optional<core::selfupdate::Decision> update;
    // A catalogue found damaged: no catalogue is handed over, and the start asks what to do.
    struct Damaged {
        std::filesystem::path path;
        std::string reason;
    };
    std::optional<Damaged> damaged;
    // A catalogue made anew in place of a damaged one: where the damaged file was kept and
    // what of the user's data it gave the new one.
    struct Rebuilt {
        std::filesystem::path kept;
        core::SalvageCount saved;
    };
    std::optional<Rebuilt> rebuilt;
    // The library folder the start took from the catalogue, the settings having been lost with
    // no good copy left, and what told it: the folder of the latest download, of the latest
    // imported or captured material, or (no times recorded) the one holding most of the
    // downloaded and own materials.
    struct LibraryFound {
        enum class By { LatestDownload, LatestOwnMaterial, MostMaterials };
        std::filesystem::path folder;
        By by = By::MostMaterials;
    };
    std::optional<LibraryFound> library_found;
    // A library move the last run left unfinished that this start could not end either: it
    // stays written down for the next start, and the user is told.
    std::optional<core::UnfinishedMove> move_unfinished;
    bool has_entries = true;

    // The record of a start-up whose worker handed nothing over.
    static InitResult none();
};

// The parts the start-up steps call, each replaceable; an empty entry is the program's own.
struct StartupDeps {
    // Checks for a newer version and stages it, reporting staged bytes; none: up to date.
    std::function<std::optional<core::selfupdate::Decision>(const std::string& current,
                                                            const core::selfupdate::ProgressFn& progress)>
        check_update;
    std::function<core::UserConfig&()> settings;
    std::function<std::shared_ptr<core::Database>()> make_database;
    // The file make_database opens.
    std::function<std::filesystem::path()> catalogue_path;
    std::function<std::shared_ptr<providers::AmbientCGProvider>(core::Database& db)> make_provider;
    // Re-installs the DCC plugins whose version differs; the names of those it re-installed.
    std::function<std::vector<std::string>()> refresh_plugins;
    // Tidies what work cut short by an earlier run left in the library folder; runs before
    // anything else can work there.
    std::function<void(const std::filesystem::path& library)> tidy_library;
    // The calls through which the start changes the library's folders when it ends a library
    // move the last run left unfinished; the system's own where empty.
    core::FileCalls library_calls;
    // False until the user has accepted the current terms: the steps then send nothing (no
    // update check, and the catalogue comes from the saved manifest alone).
    bool may_send = true;
    // A damaged catalogue to start anew from: the catalogue step reads what it can of it, keeps
    // it aside and makes the new catalogue; after the sync the user's data it gave goes in.
    std::optional<std::filesystem::path> start_anew_from;

    // Fills every empty entry; the update check runs against ctx (the process's own when null).
    static StartupDeps with_defaults(StartupDeps deps, const core::selfupdate::UpdateContext* ctx = nullptr);
};

// The start-up steps on a thread of their own, behind the splash screen: the update check,
// the settings, the catalogue, the ambientCG sync, the download folders, the DCC plugins, and
// a last step that says the window can be built. Each step reports through the signals; a
// failed step is logged and marked, and only a settings or catalogue failure (or an update to
// act on) ends the run early. The last act of a run is `finished_init` with the record.
class InitWorker : public QThread {
    Q_OBJECT
public:
    explicit InitWorker(QObject* parent = nullptr, StartupDeps deps = {});

    // The status text for staged bytes: "Updating… " and the whole percentage.
    static QString progress_text(std::int64_t done, std::int64_t total);

    // The window is up (or will not be): a run whose sync left the catalogue's stamp for later
    // writes it now and then ends. Until then such a run waits after `finished_init`.
    void release();

signals:
    void step_active(int index);
    void step_done(int index, const QString& detail);
    void step_failed(int index, const QString& detail);
    void status_changed(const QString& text);
    void finished_init(const qor::ui::InitResult& result);

protected:
    void run() override;

private:
    void run_steps();
    // The update check of step 0; none when up to date or when the check failed (logged).
    std::optional<core::selfupdate::Decision> check_update();
    void progress(std::int64_t done, std::int64_t total);
    // After settings that could not be read and had no good copy, and while they name no library
    // folder: the folder the catalogue's downloads and own thumbnails lie in becomes the library
    // again (stored in the settings, put in `library` and told in `result`), so that nothing is
    // fetched again or lands elsewhere.
    void keep_library_of_catalogue(InitResult& result, std::filesystem::path& library);

    StartupDeps m_deps;
    // The catalogue whose stamp the sync left for later, written once released.
    std::shared_ptr<core::Database> m_restamp_db;
    std::mutex m_release_mutex;
    std::condition_variable m_release_cv;
    bool m_released = false;
};

}  // namespace qor::ui

Q_DECLARE_METATYPE(qor::ui::InitResult)
