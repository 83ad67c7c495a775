// Keeps the catalogue in step with the providers away from the GUI thread: the catalogue sync
// of both providers, the fetch of the ambientCG catalogue from its service, the start-up's
// refresh of a stale catalogue, and the Providers rows of the sidebar's Source list. Every run
// is a thread of its own; a run replaced by a newer one is handed to the thread keeper, lives
// until it ends and still reports.
#include "qor/ui/main_window/main_window.h"

#include <exception>

#include <QAction>
#include <QLabel>
#include <QTimer>

#include "qor/core/common/logging.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/providers/tarnwick.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/widgets/thread_keeper.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

namespace {

QStringList to_list(const std::vector<std::string>& values)
{
    QStringList list;
    list.reserve(static_cast<qsizetype>(values.size()));
    for (const auto& v : values)
        list << QString::fromStdString(v);
    return list;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The threads

SyncReportThread::SyncReportThread(Job job, std::shared_ptr<core::Database> db, const char* failure_log,
                                   QObject* parent)
    : QThread(parent), m_job(std::move(job)), m_db(std::move(db)), m_failure_log(failure_log)
{
}

// Runs on the worker thread and ends in one of three signals: a result, a failure the provider
// reported, or an exception. The window lives in the GUI thread, so its slots are queued there and
// may touch widgets. No exception may leave run(), as that would end the program.
void SyncReportThread::run()
{
    try {
        const providers::SyncReport report = m_job();
        if (report.failed())
            emit sync_failed(QString::fromStdString(*report.failure));
        else
            emit work_finished(report.count, report.refused);
    } catch (const std::exception& e) {
        // The label is null for the API fetch, which then logs nothing here; its error signal
        // still reaches on_sync_error(), which writes the log line.
        if (m_failure_log != nullptr)
            qCCritical(lc, "%s failed: %s", m_failure_log, e.what());
        emit error(QString::fromUtf8(e.what()));
    } catch (...) {
        if (m_failure_log != nullptr)
            qCCritical(lc, "%s failed: unknown error", m_failure_log);
        emit error(QStringLiteral("unknown error"));
    }
}

// The job holds its own copies of the provider pointer and of the run function, so both outlive
// the window if the run does. An empty function means the provider's own sync_report().
CatalogSyncThread::CatalogSyncThread(const std::shared_ptr<providers::MaterialProvider>& provider,
                                     std::shared_ptr<core::Database> db,
                                     const std::function<providers::SyncReport(providers::MaterialProvider&)>& run,
                                     QObject* parent)
    : SyncReportThread([provider, run] { return run ? run(*provider) : provider->sync_report(); }, std::move(db),
                       "Catalog sync", parent)
{
    setObjectName(QStringLiteral("qor-catalog-sync"));
}

// Differs from the catalogue sync in the provider call it falls back to and in the null log label.
APISyncThread::APISyncThread(const std::shared_ptr<providers::AmbientCGProvider>& provider,
                             std::shared_ptr<core::Database> db,
                             const std::function<providers::SyncReport(providers::AmbientCGProvider&)>& run,
                             QObject* parent)
    : SyncReportThread([provider, run] { return run ? run(*provider) : provider->sync_from_api_report(); },
                       std::move(db), nullptr, parent)
{
    setObjectName(QStringLiteral("qor-api-sync"));
}

// Stands apart from SyncReportThread because its job returns a plain count, with no failure reason
// to pass on.
StaleCatalogRefreshThread::StaleCatalogRefreshThread(std::shared_ptr<providers::AmbientCGProvider> provider,
                                                     std::shared_ptr<core::Database> db, Run run, QObject* parent)
    : QThread(parent), m_provider(std::move(provider)), m_db(std::move(db)), m_run(std::move(run))
{
    // Filled in here once, so run() can call m_run without testing it.
    if (!m_run)
        m_run = [](providers::AmbientCGProvider& p) { return p.refresh_if_stale(); };
    setObjectName(QStringLiteral("qor-stale-refresh"));
}

void StaleCatalogRefreshThread::run()
{
    int count = 0;
    try {
        count = m_run(*m_provider);
    } catch (const std::exception& e) {
        qCWarning(lc, "Background catalog refresh failed: %s", e.what());
        count = 0;
    } catch (...) {
        qCWarning(lc, "Background catalog refresh failed: unknown error");
        count = 0;
    }
    // Emitted on each path. A failure arrives as 0, the same as a catalogue that needed no
    // refresh, and on_stale_refresh_done() ignores both.
    emit work_finished(count);
}

// ---------------------------------------------------------------------------------------
// The slots

void MainWindow::sync_catalog()
{
    guarded("Sync", [this] {
        if (m_sending_held) {
            m_status_label->setText(
                QStringLiteral("The catalog syncs once the terms are accepted."));
            // The whole call is queued, not just the thread, so the status text and the settings
            // are taken afresh when the hold ends.
            m_held_starts.push_back([this] { sync_catalog(); });
            return;
        }
        m_status_label->setText(QStringLiteral("Syncing catalog..."));
        auto* thread = new CatalogSyncThread(m_provider, m_db, m_deps.run_sync);
        connect(thread, &CatalogSyncThread::work_finished, this, &MainWindow::on_sync_finished);
        connect(thread, &CatalogSyncThread::sync_failed, this, &MainWindow::on_sync_failed);
        connect(thread, &CatalogSyncThread::error, this, &MainWindow::on_sync_error);
        // The slots are connected and the member is set before start(), so even a run that ends at
        // once finds its receivers in place.
        replace_thread(m_sync_thread, thread);
        thread->start();

        const core::Json settings = core::get_user_config().get_tarnwick_settings();
        const auto enabled = settings.find("enabled");
        // Just an explicit false switches this second sync off. No "enabled" key, or one holding a
        // string such as "no", counts as enabled.
        if (enabled == settings.end() || !enabled->is_boolean() || enabled->get<bool>())
            start_tw_sync();
    });
}

void MainWindow::rebuild_source_lists()
{
    m_filter_bar->set_categories(to_list(m_db->get_categories()));
    m_filter_bar->set_sources(to_list(m_db->get_sources()));
    // A window that opened on an empty count (no list answered at the start) has not shown the
    // collections the catalogue keeps yet.
    m_filter_bar->set_collections(m_db->get_collections());
}

// Serves the catalogue sync and the API fetch alike. The lists are replaced before the query,
// which reads its filters from the same bar.
void MainWindow::on_sync_finished(int count)
{
    guarded("Sync", [this, count] {
        m_status_label->setText(QStringLiteral("Catalog loaded: %1 materials").arg(count));
        rebuild_source_lists();
        refresh_materials();
        // Comes last because it can open a modal box and hold this slot until the answer; by then
        // the grid and the lists are up to date.
        check_cache_integrity();
    });
}

// For a run that threw. Nothing is queried again, so the cards on screen stay, and a retry is
// offered if there are none.
void MainWindow::on_sync_error(const QString& message)
{
    guarded("Sync", [&] {
        m_status_label->setText(QStringLiteral("Sync error: ") + message);
        qCCritical(lc, "Catalog sync error: %s", qUtf8Printable(message));
        offer_retry_when_empty();
    });
}

void MainWindow::on_sync_failed(const QString& reason)
{
    // The provider has logged what went wrong; the catalogue keeps what it had and shows it.
    guarded("Sync", [&] {
        rebuild_source_lists();
        refresh_materials();
        // Must follow the refresh: an empty result makes refresh_materials() put up its own
        // message, and this call replaces it with the retry offer. It also has the last word in
        // the status line.
        show_sync_failure(QStringLiteral("Catalog sync failed: "), reason);
        check_cache_integrity();
    });
}

// Reports the failure alone, without the new query and the orphan check that on_sync_failed()
// adds.
void MainWindow::show_start_sync_failure(const QString& reason)
{
    guarded("Sync", [&] { show_sync_failure(QStringLiteral("Catalog sync failed: "), reason); });
}

// With 1800 saved materials and the reason "timeout", the line reads "Catalog sync failed: timeout
// — showing 1800 saved materials". The number is the whole catalogue's, whatever the filters leave
// in the grid.
void MainWindow::show_sync_failure(const QString& what, const QString& reason)
{
    const std::int64_t saved = m_db->get_material_count();
    const QString shown = saved > 0 ? QStringLiteral("showing %1 saved materials").arg(saved)
                                    : QStringLiteral("no saved materials to show");
    m_status_label->setText(what + reason + QStringLiteral(" \u2014 ") + shown);
    offer_retry_when_empty();
}

void MainWindow::offer_retry_when_empty()
{
    // Cards already shown stay; an empty grid offers a new catalogue sync, also after a failed
    // API fetch.
    if (m_browser->model()->rowCount() == 0)
        m_browser->show_empty_state(
            QStringLiteral("Couldn't reach the catalog.\nCheck your internet connection and try again."),
            QStringLiteral("Retry"), [this] { sync_catalog(); });
}

// Uses the same three slots as sync_catalog(), so a finished or failed fetch updates the window in
// the same way.
void MainWindow::sync_from_api()
{
    guarded("Sync", [this] {
        if (m_sending_held) {
            m_held_starts.push_back([this] { sync_from_api(); });
            return;
        }
        m_status_label->setText(QStringLiteral("Fetching from ambientCG API..."));
        auto* thread = new APISyncThread(m_provider, m_db, m_deps.run_sync_from_api);
        connect(thread, &APISyncThread::work_finished, this, &MainWindow::on_sync_finished);
        connect(thread, &APISyncThread::sync_failed, this, &MainWindow::on_sync_failed);
        connect(thread, &APISyncThread::error, this, &MainWindow::on_sync_error);
        // The older run goes to the keeper before the member is overwritten, while the window can
        // still reach it. The member becomes null by itself when its thread object is deleted.
        if (m_api_sync_thread)
            ThreadKeeper::instance().keep(m_api_sync_thread.data());
        m_api_sync_thread = thread;
        thread->start();
    });
}

void MainWindow::start_stale_catalog_refresh()
{
    guarded("Refresh", [this] {
        auto* thread = new StaleCatalogRefreshThread(m_provider, m_db, m_deps.run_refresh_if_stale, this);
        connect(thread, &StaleCatalogRefreshThread::work_finished, this, &MainWindow::on_stale_refresh_done);
        if (m_stale_refresh_thread)
            ThreadKeeper::instance().keep(m_stale_refresh_thread.data());
        m_stale_refresh_thread = thread;
        // The thread exists at once; its run begins later (not before the terms are accepted),
        // unless the window is closing by then.
        QTimer::singleShot(m_deps.timing.stale_refresh_ms, this, [this, pending = QPointer(thread)] {
            when_sending_allowed([this, pending] {
                // Tested here and not when the timer fires, since the terms may be accepted much
                // later. By then the thread object may be gone, which the QPointer shows, or the
                // window may be closing. A thread that is running or has finished is not started
                // again.
                if (pending && !m_closing && !pending->isRunning() && !pending->isFinished())
                    pending->start();
            });
        });
    });
}

void MainWindow::on_stale_refresh_done(int count)
{
    // A fresh catalogue (or a failed refresh) changes nothing and says nothing.
    if (count <= 0)
        return;
    // Unlike on_sync_finished(), this leaves the status line alone and runs no orphan check, so a
    // background refresh does not interrupt the user with a box.
    guarded("Refresh", [this, count] {
        qCInfo(lc, "Background catalog refresh synced %d materials", count);
        rebuild_source_lists();
        refresh_materials();
    });
}

// Takes no state as an argument: shown_sources() reads the menu's check marks, so the mark must
// have changed before this runs. The catalogue keeps the materials of a provider that is switched
// off.
void MainWindow::on_provider_toggled()
{
    guarded("Refresh", [this] {
        m_filter_bar->set_sources(shown_sources());
        refresh_materials();
    });
}

}  // namespace qor::ui
