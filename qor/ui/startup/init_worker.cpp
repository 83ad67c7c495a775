#include "qor/ui/startup/init_worker.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include <QDir>
#include <QStringList>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/timestamps.h"
#include "qor/core/library/staging.h"
#include "qor/core/settings/config.h"
#include "qor/core/settings/safety.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/server/installer.h"
#include "qor/core/library/library_move.h"

QOR_LOGGER("qor.ui.splash")

namespace qor::ui {
namespace {

std::optional<std::string> text_or_null(const core::Json& value)
{
    if (value.is_null())
        return std::nullopt;
    return value.get<std::string>();
}

// The detail of a step whose sending waits for the terms.
constexpr const char* AFTER_TERMS = "after the terms";

// The library folder the catalogue's own data lies in: the folder whose `materials` holds the
// recorded folders of downloaded, imported and captured materials, or whose `thumbnails` holds
// the materials' own thumbnails. Only what is still on disk counts. Of several such folders the
// one that took the latest download, import or capture wins: a folder the user left for another
// one keeps its old data but takes nothing new. A download counts from its request at the
// resolution it holds, an own material from when its row was written (a synced row's date is
// that of the last sync, no download's). Folders with no such time, or the same, go by how much
// they hold, then by their path. The answer also says which of these decided; none when nothing
// recorded is there.
std::optional<InitResult::LibraryFound> library_of_catalogue(core::Database& db)
{
    using By = InitResult::LibraryFound::By;
    const std::vector<core::Json> rows = db.connect([](core::Connection& c) {
        return c.execute(
            "SELECT m.cache_path AS path, 'materials' AS kind, q.requested AS requested,"
            "  CASE WHEN m.source = 'local' THEN m.date_added END AS added"
            " FROM materials m LEFT JOIN (SELECT material_id, resolution, max(queued_at) AS requested"
            "  FROM download_queue GROUP BY material_id, resolution) q"
            "  ON q.material_id = m.id AND q.resolution = m.cached_resolution"
            " WHERE m.is_downloaded = 1 AND m.cache_path <> ''"
            " UNION ALL"
            " SELECT local_thumb_path, 'thumbnails', NULL, CASE WHEN source = 'local' THEN date_added END"
            " FROM materials WHERE local_thumb_path <> ''");
    });
    struct Found {
        std::filesystem::path root;
        int count = 0;
        std::optional<core::timestamps::TimePoint> latest;
        By latest_by = By::MostMaterials;
    };
    const auto time_of = [](const core::Json& value) -> std::optional<core::timestamps::TimePoint> {
        return value.is_string() ? core::timestamps::parse_iso(value.get_ref<const std::string&>()) : std::nullopt;
    };
    std::vector<Found> found;
    for (const core::Json& row : rows) {
        if (!row["path"].is_string())
            continue;
        const std::filesystem::path path(row["path"].get<std::string>());
        if (!path.is_absolute() || path.parent_path().filename() != row["kind"].get<std::string>())
            continue;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec))
            continue;
        const std::filesystem::path root = path.parent_path().parent_path();
        auto it = std::find_if(found.begin(), found.end(), [&](const Found& f) { return f.root == root; });
        if (it == found.end())
            it = found.insert(found.end(), Found{root});
        ++it->count;
        for (const auto& [key, by] :
             {std::pair{"requested", By::LatestDownload}, std::pair{"added", By::LatestOwnMaterial}})
            if (const auto when = time_of(row[key]); when && (!it->latest || *when > *it->latest)) {
                it->latest = when;
                it->latest_by = by;
            }
    }
    const auto best = std::max_element(found.begin(), found.end(), [](const Found& a, const Found& b) {
        // No time counts as the earliest; the path only settles a full tie, the same way each time.
        return std::tie(a.latest, a.count, b.root) < std::tie(b.latest, b.count, a.root);
    });
    if (best == found.end())
        return std::nullopt;
    return InitResult::LibraryFound{best->root, best->latest_by};
}

// How the log names what told the library folder.
const char* found_by_text(InitResult::LibraryFound::By by)
{
    switch (by) {
    case InitResult::LibraryFound::By::LatestDownload:
        return "the folder of the latest download";
    case InitResult::LibraryFound::By::LatestOwnMaterial:
        return "the folder of the latest import or capture";
    case InitResult::LibraryFound::By::MostMaterials:
        break;
    }
    return "the folder holding most of the downloaded and own materials";
}

QString update_detail(const core::selfupdate::Decision& decision)
{
    if (decision.action == "restart")
        return QStringLiteral("installing ") + QString::fromStdString(decision.version);
    if (decision.action == "installer")
        return QStringLiteral("installing");
    if (decision.action == "handoff")
        return QStringLiteral("opening the installed copy");
    return {};
}

// Puts a damaged catalogue kept aside back in its place when no new one could be made in its
// place, and says where it now is.
// Where the damaged catalogue is once a new one could not be made: back in its place, or, when
// even that fails, where it was kept.
std::filesystem::path put_back_damaged(const std::filesystem::path& db_path, const std::filesystem::path& kept)
{
    try {
        core::put_catalogue_back(kept, db_path);
        qCCritical(lc, "No new catalogue could be made; the damaged catalogue is back at %s", db_path.c_str());
        return db_path;
    } catch (const std::exception& e) {
        qCCritical(lc, "No new catalogue could be made, and the damaged catalogue could not be put back (%s); it is "
                   "kept as %s",
                   e.what(), kept.c_str());
        return kept;
    }
}

}  // namespace

InitResult InitResult::none()
{
    InitResult result;
    result.has_entries = false;
    return result;
}

StartupDeps StartupDeps::with_defaults(StartupDeps deps, const core::selfupdate::UpdateContext* ctx)
{
    if (!deps.check_update) {
        const core::selfupdate::UpdateContext* context = ctx ? ctx : &core::selfupdate::default_context();
        deps.check_update = [context](const std::string& current, const core::selfupdate::ProgressFn& progress) {
            return core::selfupdate::check_and_stage(*context, current, progress);
        };
    }
    if (!deps.settings)
        deps.settings = []() -> core::UserConfig& { return core::get_user_config(); };
    if (!deps.catalogue_path)
        deps.catalogue_path = [] { return core::default_db_path(); };
    if (!deps.make_database)
        deps.make_database = [path = deps.catalogue_path] { return std::make_shared<core::Database>(path()); };
    if (!deps.make_provider)
        deps.make_provider = [](core::Database& db) { return std::make_shared<providers::AmbientCGProvider>(db); };
    if (!deps.refresh_plugins)
        deps.refresh_plugins = [] { return server::auto_update_all(); };
    if (!deps.tidy_library)
        deps.tidy_library = [](const std::filesystem::path& library) { core::sweep_interrupted_work(library); };
    return deps;
}

InitWorker::InitWorker(QObject* parent, StartupDeps deps)
    : QThread(parent), m_deps(StartupDeps::with_defaults(std::move(deps)))
{
    qRegisterMetaType<qor::ui::InitResult>();
    setObjectName(QStringLiteral("qor-startup"));
}

QString InitWorker::progress_text(std::int64_t done, std::int64_t total)
{
    const std::int64_t percent = done * 100 / std::max<std::int64_t>(total, 1);
    return QStringLiteral("Updating\u2026 ") + QString::number(percent) + QStringLiteral("%");
}

void InitWorker::progress(std::int64_t done, std::int64_t total)
{
    emit status_changed(progress_text(done, total));
}

void InitWorker::run()
{
    // A failure outside the steps' own guards ends the run without a record; the splash stops
    // waiting when the thread finishes.
    try {
        run_steps();
    } catch (const std::exception& e) {
        qCCritical(lc, "Start-up worker failed: %s", e.what());
    } catch (...) {
        qCCritical(lc, "Start-up worker failed");
    }
    if (!m_restamp_db)
        return;
    // The stamp of an unchanged catalogue is written once the window is up: the window's own
    // writes at its building would otherwise wait for it.
    {
        std::unique_lock lock(m_release_mutex);
        m_release_cv.wait(lock, [this] { return m_released; });
    }
    try {
        // A catalogue the structure check has found damaged meanwhile is left as it is.
        if (!core::catalogue_marked_damaged(m_restamp_db->db_path()))
            m_restamp_db->settle_restamp();
    } catch (const std::exception& e) {
        qCWarning(lc, "Stamping the catalogue failed: %s", e.what());
    }
    m_restamp_db.reset();
}

void InitWorker::release()
{
    {
        std::lock_guard lock(m_release_mutex);
        m_released = true;
    }
    m_release_cv.notify_all();
}

std::optional<core::selfupdate::Decision> InitWorker::check_update()
{
    try {
        return m_deps.check_update(core::VERSION, [this](std::int64_t done, std::int64_t total) {
            progress(done, total);
        });
    } catch (const std::exception& e) {
        qCWarning(lc, "Update step failed: %s", e.what());
        return std::nullopt;
    }
}

void InitWorker::keep_library_of_catalogue(InitResult& result, std::filesystem::path& library)
{
    try {
        core::UserConfig& settings = m_deps.settings();
        // Settings back from their last good copy name the folder the user chose, whatever the
        // catalogue holds.
        if (!settings.unreadable() || settings.unreadable()->from_last_good)
            return;
        const core::Json chosen = settings.value("library_path");
        if (chosen.is_string() && !chosen.get_ref<const std::string&>().empty())
            return;
        std::optional<InitResult::LibraryFound> found = library_of_catalogue(*result.db);
        std::error_code ec;
        if (!found || found->folder == library || std::filesystem::equivalent(found->folder, library, ec))
            return;
        settings.set_library_dir(found->folder.string());
        library = settings.get_library_dir();
        found->folder = library;
        result.library_found = found;
        qCWarning(lc, "The settings could not be read and had no good copy; the library folder is now %s, %s",
                  library.c_str(), found_by_text(found->by));
    } catch (const std::exception& e) {
        qCWarning(lc, "Finding the library folder from the catalogue failed: %s", e.what());
    }
}

void InitWorker::run_steps()
{
    InitResult result;

    // Step 0: a newer version, staged in place, a setup program, or another installed copy.
    emit step_active(0);
    if (!m_deps.may_send) {
        emit step_done(0, QString::fromLatin1(AFTER_TERMS));
    } else if (const auto decision = check_update()) {
        emit step_done(0, update_detail(*decision));
        emit status_changed(QStringLiteral("Restarting into the new version\u2026"));
        result.update = decision;
        emit finished_init(result);
        return;
    } else {
        emit step_done(0, QStringLiteral("up to date"));
    }

    // Step 1: the settings and the library folder.
    emit step_active(1);
    std::filesystem::path library;
    try {
        core::UserConfig& settings = m_deps.settings();
        library = settings.get_library_dir();
        // Settings that could not be read, with no good copy, name no library folder; the catalogue
        // tells it next.
        emit step_done(1, settings.unreadable() && !settings.unreadable()->from_last_good
                              ? QStringLiteral("defaults in use")
                              : QDir::toNativeSeparators(QString::fromStdString(library.string())));
    } catch (const std::exception& e) {
        emit step_failed(1, QString::fromUtf8(e.what()));
        qCCritical(lc, "Failed to load config: %s", e.what());
        emit finished_init(result);
        return;
    }

    // A catalogue that turns out damaged ends the run without one; the start asks what to do.
    const auto hand_back_damaged = [&](const core::DatabaseError& e) {
        const std::filesystem::path path = result.db ? result.db->db_path() : m_deps.catalogue_path();
        qCCritical(lc, "The catalogue %s is damaged: %s", path.c_str(), e.what());
        m_restamp_db.reset();
        result.provider.reset();
        result.db.reset();
        result.material_count = 0;
        result.damaged = InitResult::Damaged{path, e.what()};
        emit finished_init(result);
    };

    // Step 2: the catalogue.
    emit step_active(2);
    std::optional<core::CatalogueSalvage> salvage;
    std::filesystem::path kept;
    try {
        if (m_deps.start_anew_from) {
            emit status_changed(QStringLiteral("Reading the damaged catalogue\u2026"));
            salvage = core::salvage_catalogue(*m_deps.start_anew_from);
            emit status_changed(QString());
            kept = core::keep_catalogue_aside(*m_deps.start_anew_from);
        }
        try {
            result.db = m_deps.make_database();
            if (!result.db)
                throw std::runtime_error("no catalogue");
        } catch (const std::exception& e) {
            if (kept.empty())
                throw;
            // No new catalogue: the damaged file goes back where it was, and the user is asked
            // again, told where it is and why nothing new was made (a full disk, say).
            result.db.reset();
            emit step_failed(2, QString::fromUtf8(e.what()));
            result.damaged = InitResult::Damaged{put_back_damaged(*m_deps.start_anew_from, kept),
                                                 std::string("no new catalogue could be made beside it (") + e.what()
                                                     + ")"};
            emit finished_init(result);
            return;
        } catch (...) {
            if (!kept.empty())
                put_back_damaged(*m_deps.start_anew_from, kept);
            throw;
        }
        keep_library_of_catalogue(result, library);
        emit step_done(2, QString());
    } catch (const core::DatabaseError& e) {
        emit step_failed(2, QString::fromUtf8(e.what()));
        if (core::is_damaged_catalogue_error(e))
            return hand_back_damaged(e);
        result.db.reset();
        qCCritical(lc, "Failed to initialize database: %s", e.what());
        emit finished_init(result);
        return;
    } catch (const std::exception& e) {
        result.db.reset();
        emit step_failed(2, QString::fromUtf8(e.what()));
        qCCritical(lc, "Failed to initialize database: %s", e.what());
        emit finished_init(result);
        return;
    }

    // Step 3: the ambientCG catalogue; the provider is handed over only after its sync.
    emit step_active(3);
    try {
        std::shared_ptr<providers::AmbientCGProvider> provider = m_deps.make_provider(*result.db);
        if (!provider)
            throw std::runtime_error("no catalogue provider");
        provider->set_restamp_later(true);
        const providers::SyncReport report =
            m_deps.may_send ? provider->sync_report() : provider->sync_saved();
        provider->set_restamp_later(false);
        if (result.db->restamp_pending())
            m_restamp_db = result.db;
        result.provider = std::move(provider);
        result.material_count = report.count;
        result.sync_failure = report.failure;
        if (report.failed()) {
            // The provider has logged the details; the window shows what the catalogue holds.
            emit step_failed(3, QString::fromStdString(*report.failure));
        } else if (report.count == 0 && !m_deps.may_send) {
            emit step_done(3, QString::fromLatin1(AFTER_TERMS));
        } else {
            emit step_done(3, QString::number(report.count) + QStringLiteral(" materials"));
        }
    } catch (const core::DatabaseError& e) {
        emit step_failed(3, QString::fromUtf8(e.what()));
        if (core::is_damaged_catalogue_error(e))
            return hand_back_damaged(e);
        qCCritical(lc, "Catalog sync failed: %s", e.what());
    } catch (const std::exception& e) {
        emit step_failed(3, QString::fromUtf8(e.what()));
        qCCritical(lc, "Catalog sync failed: %s", e.what());
    }
    // The user's data read from the damaged catalogue goes onto the rows the sync has made.
    if (salvage) {
        try {
            result.rebuilt = InitResult::Rebuilt{kept, core::restore_salvage(*result.db, *salvage)};
            result.material_count = static_cast<int>(result.db->get_material_count());
        } catch (const std::exception& e) {
            qCCritical(lc, "Carrying data over from the damaged catalogue failed: %s", e.what());
            result.rebuilt = InitResult::Rebuilt{kept, {}};
        }
        keep_library_of_catalogue(result, library);
    }

    // Step 4: what an earlier run left unfinished in the library, then downloads whose recorded
    // folder is gone (a folder on an absent drive is kept).
    emit step_active(4);
    try {
        // A library move the last run left half done is finished or undone first, so that the
        // tidying and the check see the library as it now stands.
        core::EndHooks end_hooks;
        end_hooks.calls = m_deps.library_calls;
        core::MoveEnding ending = core::finish_interrupted_move(result.db.get(), m_deps.settings(), library, end_hooks);
        library = std::move(ending.library);
        result.move_unfinished = std::move(ending.unfinished);
        m_deps.tidy_library(library);
    } catch (const std::exception& e) {
        qCWarning(lc, "Tidying the library failed: %s", e.what());
    }
    try {
        const std::vector<core::Json> rows = result.db->connect([](core::Connection& c) {
            return c.execute("SELECT id, cache_path, cached_resolution FROM materials WHERE is_downloaded = 1");
        });
        std::vector<core::OrphanedDownload> orphaned;
        for (const core::Json& row : rows) {
            std::optional<std::string> cache_path = text_or_null(row["cache_path"]);
            if (core::is_orphaned(cache_path))
                orphaned.push_back({row["id"].get<std::string>(), std::move(cache_path),
                                    text_or_null(row["cached_resolution"])});
        }
        const int count = static_cast<int>(orphaned.size());
        result.orphaned = std::move(orphaned);
        if (count > 0) {
            qCWarning(lc, "Found %d orphaned downloads (files missing)", count);
            emit step_done(4, QString::number(count) + QStringLiteral(" missing"));
        } else {
            emit step_done(4, QStringLiteral("all clean"));
        }
    } catch (const core::DatabaseError& e) {
        emit step_failed(4, QString::fromUtf8(e.what()));
        if (core::is_damaged_catalogue_error(e))
            return hand_back_damaged(e);
        qCCritical(lc, "Cache integrity check failed: %s", e.what());
    } catch (const std::exception& e) {
        emit step_failed(4, QString::fromUtf8(e.what()));
        qCCritical(lc, "Cache integrity check failed: %s", e.what());
    }

    // Step 5: DCC plugins of another version; a failure here only leaves the row blank.
    emit step_active(5);
    try {
        const std::vector<std::string> names = m_deps.refresh_plugins();
        if (names.empty()) {
            emit step_done(5, QStringLiteral("all current"));
        } else {
            QStringList list;
            for (const std::string& name : names)
                list << QString::fromStdString(name);
            emit step_done(5, QString::number(list.size()) + QStringLiteral(" updated: ") +
                                  list.join(QStringLiteral(", ")));
        }
    } catch (const std::exception& e) {
        qCWarning(lc, "Plugin auto-update failed: %s", e.what());
        emit step_done(5, QString());
    }

    // Step 6: nothing left but to say so.
    emit step_active(6);
    emit status_changed(QStringLiteral("Ready"));
    emit step_done(6, QString());

    emit finished_init(result);
}

}  // namespace qor::ui
