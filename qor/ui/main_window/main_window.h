#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include "qor/core/catalogue/database.h"
#include "qor/core/downloads/cache_manager.h"
#include "qor/providers/base.h"
#include "qor/server/bridge.h"
#include "qor/ui/main_window/ollama_check_worker.h"
#include "qor/ui/settings/settings_services.h"
#include "qor/ui/widgets/update_control.h"

class QAction;
class QDialog;
class QLabel;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QSplitter;

namespace qor::providers {
class AmbientCGProvider;
class MaterialProvider;
class TarnwickProvider;
}  // namespace qor::providers

namespace qor::ui {

class BackgroundTask;
class BrowserPanel;
class DetailPanelBase;
class FilterBar;
class ImportRunDialog;
class NoteDialog;
class Swatch;

// One catalogue sync away from the GUI thread, reported from the provider's SyncReport:
// `work_finished` carries the number of records the provider wrote and of the entries it
// refused; `sync_failed` the short reason when the provider could not reach or read its service;
// `error` the message of a run that raised. The thread shares ownership of the catalogue (and
// its job of the provider), so a run the window no longer waits for never outlives what it
// works on.
class SyncReportThread : public QThread {
    Q_OBJECT
public:
    using Job = std::function<providers::SyncReport()>;

    // failure_log names the run in the critical log line of one that raised; null logs nothing.
    SyncReportThread(Job job, std::shared_ptr<core::Database> db, const char* failure_log, QObject* parent = nullptr);

signals:
    void work_finished(int count, int refused);
    void sync_failed(const QString& reason);
    void error(const QString& message);

protected:
    void run() override;

private:
    Job m_job;
    std::shared_ptr<core::Database> m_db;
    const char* m_failure_log;
};

// One catalogue sync of one provider (its sync, unless run says otherwise); a run that raised
// is logged first.
class CatalogSyncThread : public SyncReportThread {
    Q_OBJECT
public:
    CatalogSyncThread(const std::shared_ptr<providers::MaterialProvider>& provider, std::shared_ptr<core::Database> db,
                      const std::function<providers::SyncReport(providers::MaterialProvider&)>& run = {},
                      QObject* parent = nullptr);
};

// One fetch of the ambientCG catalogue from its service, not its saved manifest (its
// sync_from_api, unless run says otherwise). Logs nothing itself: the window logs the error.
class APISyncThread : public SyncReportThread {
    Q_OBJECT
public:
    APISyncThread(const std::shared_ptr<providers::AmbientCGProvider>& provider, std::shared_ptr<core::Database> db,
                  const std::function<providers::SyncReport(providers::AmbientCGProvider&)>& run = {},
                  QObject* parent = nullptr);
};

// The start-up's refresh of an ambientCG catalogue that has not been fetched for a week. It has
// no error signal: a failure is logged as a warning and reported as 0 records, like a catalogue
// that was still fresh.
class StaleCatalogRefreshThread : public QThread {
    Q_OBJECT
public:
    using Run = std::function<int(providers::AmbientCGProvider&)>;

    // run defaults to the provider's refresh_if_stale with its default age limit.
    StaleCatalogRefreshThread(std::shared_ptr<providers::AmbientCGProvider> provider,
                              std::shared_ptr<core::Database> db, Run run = {}, QObject* parent = nullptr);

signals:
    void work_finished(int count);

protected:
    void run() override;

private:
    std::shared_ptr<providers::AmbientCGProvider> m_provider;
    std::shared_ptr<core::Database> m_db;
    Run m_run;
};

// The parts the window is made of, each replaceable: tests hand in light or scripted ones,
// the program takes the defaults.
struct MainWindowDeps {
    std::function<std::shared_ptr<core::Database>()> make_database;
    std::function<std::shared_ptr<providers::AmbientCGProvider>(core::Database& db)> make_provider;
    std::function<std::shared_ptr<providers::TarnwickProvider>(core::Database& db, const core::Json& base_url)>
        make_tarnwick_provider;
    std::function<std::unique_ptr<core::CacheManager>(core::Database& db)> make_cache_manager;
    std::function<std::unique_ptr<UpdateControl>(const QString& version)> make_updates;
    std::function<DetailPanelBase*(core::Database& db, QWidget* parent)> make_detail_panel;
    // Makes the settings dialog (with new; it releases itself once it has ended) and arranges
    // for saved() to run after each successful save.
    std::function<QDialog*(QWidget* parent, core::Database& db, UpdateControl& updates,
                           settings::LibraryHold library_hold, std::function<void()> saved)>
        make_settings_dialog;
    // Whether the vision-model server answers and has the configured model; runs on the check
    // thread, which may ask it to give up through cancelled.
    std::function<bool(const std::function<bool()>& cancelled)> check_vision;
    // Runs the getting-started guide modally.
    std::function<void(QWidget* parent)> show_welcome;
    // The dialogs of the edit and import flows. The window deletes a note dialog after its run;
    // an import dialog is made with new, run modally and releases itself.
    std::function<NoteDialog*(const QString& name, const QString& note, QWidget* parent)> make_note_dialog;
    std::function<ImportRunDialog*(core::Database& db, QWidget* parent)> make_local_import_dialog;
    std::function<ImportRunDialog*(core::Database& db, const QString& dcc_type, const core::Json& payload,
                                   QWidget* parent)>
        make_dcc_import_dialog;
    // How the window's threads run the providers' catalogue operations (the provider's own
    // operation when empty); tests script counts, failures and stalls here.
    std::function<providers::SyncReport(providers::MaterialProvider&)> run_sync;
    std::function<providers::SyncReport(providers::AmbientCGProvider&)> run_sync_from_api;
    std::function<int(providers::AmbientCGProvider&)> run_refresh_if_stale;
    // The window's bridge gives up a send after 2 s: the send writes on the GUI thread.
    server::BridgeTiming bridge_timing = [] {
        server::BridgeTiming timing;
        timing.send_timeout = std::chrono::seconds(2);
        return timing;
    }();

    // Whether the window waits for allow_sending() before anything leaves the machine: its
    // catalogue syncs, the stale refresh, thumbnail fetches, the update checks and the
    // missing-download prompt (whose answer can start downloads) wait and start then. None:
    // the process default of set_default_hold_sending (false unless the start-up set it).
    std::optional<bool> hold_sending;

    struct Timing {
        int orphan_prompt_ms = 500;
        int stale_refresh_ms = 3000;
        unsigned long thread_wait_ms = 2000;
        // How long quitting waits for the workers of panels and dialogs, in all.
        unsigned long worker_wait_ms = 2000;
    } timing;

    // Fills every empty entry with the program's own part.
    static MainWindowDeps with_defaults(MainWindowDeps deps);
    static void set_default_welcome(std::function<void(QWidget*)> show);
    static void set_default_hold_sending(bool hold);
};

// The hub of the interface: owns the catalogue, the two providers, the cache manager, the
// bridge server, the update control and the three panes, connects their signals to its own
// slots and runs every user flow through them. GUI thread only.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(std::shared_ptr<core::Database> db = nullptr,
               std::shared_ptr<providers::AmbientCGProvider> provider = nullptr,
               std::unique_ptr<core::CacheManager> cache_manager = nullptr, int material_count = 0,
               std::optional<std::vector<core::OrphanedDownload>> orphaned = std::nullopt,
               MainWindowDeps deps = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Starts the background update checks; nothing is checked before.
    void start_updates();
    // The user has accepted the terms: what waited to send starts now, in the order it asked.
    void allow_sending();
    bool sending_held() const { return m_sending_held; }
    // The close steps after the notice: stops the bridge, the grid's loader, the downloads and
    // the updates, installs a staged update unless install is false or the window quits to
    // restart into one, and waits for the window's threads. Runs once; later calls do nothing.
    void shut_down(bool install = true);
    // Asks the workers of panels and dialogs and the download worker to stop and waits a bounded
    // time; false when one still runs (the program must then end without destroying it).
    bool stop_workers();

    // Hex text of a geometry record, and the strict reading of such text back (upper or lower
    // case, ASCII white space between pairs); none for anything else.
    static QString geometry_to_hex(const QByteArray& geometry);
    static std::optional<QByteArray> geometry_from_hex(const QString& text);

    // The parts tests and the other flows reach.
    core::Database& db() const { return *m_db; }
    const std::shared_ptr<core::Database>& db_ptr() const { return m_db; }
    providers::AmbientCGProvider& provider() const { return *m_provider; }
    providers::TarnwickProvider& tarnwick_provider() const { return *m_tw_provider; }
    core::CacheManager& cache_manager() const { return *m_cache_manager; }
    server::BridgeServer& bridge() const { return *m_bridge; }
    UpdateControl& updates() const { return *m_updates; }
    FilterBar* filter_bar() const { return m_filter_bar; }
    BrowserPanel* browser() const { return m_browser; }
    DetailPanelBase* detail_panel() const { return m_detail_panel; }
    QLabel* status_label() const { return m_status_label; }
    QProgressBar* progress_bar() const { return m_progress_bar; }
    Swatch* connection_swatch() const { return m_connection_swatch; }
    QPushButton* connection_button() const { return m_connection_btn; }
    QPushButton* theme_button() const { return m_theme_btn; }
    QPushButton* update_button() const { return m_update_btn; }
    QLabel* brand_mark() const { return m_brand_mark; }
    QSplitter* splitter() const { return m_splitter; }
    QMenuBar* header_menu_bar() const { return m_menu_bar; }
    QAction* favorites_action() const { return m_fav_action; }
    QAction* downloaded_action() const { return m_dl_action; }
    const std::map<QString, QAction*>& provider_actions() const { return m_provider_actions; }
    QString current_theme_name() const { return m_current_theme; }
    CatalogSyncThread* sync_thread() const { return m_sync_thread; }
    CatalogSyncThread* tw_sync_thread() const { return m_tw_sync_thread; }
    APISyncThread* api_sync_thread() const { return m_api_sync_thread; }
    StaleCatalogRefreshThread* stale_refresh_thread() const { return m_stale_refresh_thread; }
    // Whether the missing-download box is open.
    bool orphan_prompt_open() const { return m_orphan_prompt_open; }
    bool is_closing() const { return m_closing; }
    const MainWindowDeps& deps() const { return m_deps; }

    // The brand mark's pixmap for a device pixel ratio; null when the icon file is missing.
    static QPixmap brand_pixmap(double device_pixel_ratio);
    // The notice shown while the window closes down, in the current theme, sized to its text.
    static QLabel* make_closing_notice();
    // The HTML of the shortcut reference.
    static QString shortcuts_html();

    // Slots of the wiring. Public so that tests drive them as the signals would.
    // Query and filters.
    void refresh_materials();
    void refresh_filter_lists();
    bool filters_active() const;
    void show_empty_browser_state();
    void clear_all_filters();
    void on_filters_changed(const QString& query, const QString& category, const QString& sort_by,
                            const QString& source);
    void on_collection_changed();
    void on_icon_scale_changed(int scale);
    void on_toggle_favorites(bool checked);
    void on_toggle_downloaded(bool checked);
    // Shortcuts.
    void focus_search();
    void on_escape();
    void grid_primary_action();
    void show_shortcuts();
    // Theme and help.
    void toggle_theme();
    void update_theme_button();
    void show_about();
    void show_licence();
    void show_getting_started();

    // Catalogue sync and the missing-download check.
    void sync_catalog();
    void sync_from_api();
    void start_stale_catalog_refresh();
    void on_sync_finished(int count);
    void on_sync_error(const QString& message);
    void on_sync_failed(const QString& reason);
    // The start-up sync stored part of the catalogue before its service failed.
    void show_start_sync_failure(const QString& reason);
    void on_stale_refresh_done(int count);
    void on_provider_toggled();
    void check_cache_integrity();
    void show_orphaned_prompt();
    void prompt_orphaned(const std::vector<core::OrphanedDownload>& orphaned);
    // Selection, preview and downloads.
    void on_material_selected(const core::MaterialRecord& material);
    void on_material_double_clicked(const core::MaterialRecord& material);
    void on_thumbnail_loaded(const QString& material_id, const QImage& image);
    void on_download_requested(const QString& material_id, const QString& resolution);
    void on_download_progress(const QString& material_id, double progress);
    void on_download_completed(const QString& material_id, const QString& cache_path);
    void on_download_failed(const QString& material_id, const QString& error, const QString& reason = QString());
    void on_download_status(const QString& material_id, const QString& status);
    // The worker has taken a download: the status line names it, and the panel shows it running.
    void on_download_started(const QString& material_id);
    void on_reveal_requested(const QString& material_id);
    void on_channel_textures_requested(const QString& material_id);
    // Reads the record on show again, with the channel viewer's files, after its folder moved.
    void reload_shown_material();
    // Thumbnails. Fetch All Missing walks the catalogue and the thumbnail folder on a thread of
    // its own, the status bar busy meanwhile; a new run or the window's close drops a walk.
    void fetch_all_thumbnails();
    void clear_thumbnail_cache();
    void on_bulk_thumb_progress(int completed, int total, int failed);
    bool missing_thumbnails_walk_running() const { return m_missing_walk != nullptr; }
    // Whether batch favourite changes are still being written (or wait for their turn).
    bool favorite_batches_pending() const { return m_favorite_write != nullptr || !m_favorite_batches.empty(); }
    // DCC connections and sending.
    // The chip with the client list text when connected; text is ignored otherwise.
    void set_connection_state(bool connected, const QString& text = {});
    void on_dcc_connected(const QString& dcc_type, const QString& renderer, const QString& version);
    void on_dcc_disconnected(const QString& dcc_type);
    void on_bridge_error(const QString& message);
    void on_connection_chip_clicked();
    void on_send_to_dcc(const QString& material_id, const QString& dcc_type);
    // Edits, imports, deletion.
    void on_favorite_toggled(const QString& material_id, bool is_favorite);
    void on_batch_favorite(const QStringList& material_ids, bool add);
    void write_next_favorite_batch();
    void on_note_edit_requested(const QString& material_id);
    void on_ai_tags_saved(const QString& material_id, const QStringList& tags);
    void import_local_material();
    void on_material_capture(const QString& dcc_type, const core::Json& payload);
    void on_delete_material(const QString& material_id);
    void on_batch_delete(const QStringList& material_ids);
    void on_local_import_completed(const QString& material_id);
    // Removes a material's folder (when it is a material folder), thumbnail and row; returns its
    // name, or none when the catalogue has no such material.
    std::optional<QString> delete_material_files(const QString& material_id);
    // How many import dialogs the window has open, nested; captures beyond MAX_OPEN_IMPORTS drop.
    static constexpr int MAX_OPEN_IMPORTS = 3;
    int open_imports() const { return m_open_imports; }
    // Updates, settings, the vision server.
    void on_update_available(const QString& version, const QString& notes);
    void on_update_downloading(const QString& version);
    void on_update_download_progress(qint64 done, qint64 total);
    void on_update_ready(const QString& version, const QString& notes);
    void on_update_download_failed(const QString& message);
    void on_update_button();
    void open_settings();
    void on_settings_changed();
    // While the library's data moves: downloads wait (the one in work finishes), imports wait
    // for their run to end, new captures wait and a new folder import is refused; idle runs
    // once nothing writes to the library any more. resume lets the held work go on in the
    // library folder in force then, and opens the captures that waited.
    void hold_library_work(std::function<void()> idle);
    void resume_library_work();
    bool library_held() const { return m_library_held; }
    void on_ollama_check(bool available);
    OllamaCheckWorker* ollama_checker() const { return m_ollama_checker; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_ui();
    void build_menus();
    void build_shortcuts();
    void restore_geometry();
    void show_closing_notice();
    // Replaces a thread member; the old run is handed to the thread keeper.
    void replace_thread(QPointer<CatalogSyncThread>& slot, CatalogSyncThread* thread);
    void start_tw_sync();
    // Runs start now, or once sending is allowed while it waits for the terms.
    void when_sending_allowed(std::function<void()> start);
    // The status line after a run that could not read its service, and the Retry state when
    // the grid shows nothing.
    void show_sync_failure(const QString& what, const QString& reason);
    void offer_retry_when_empty();
    // Shows a record in the detail panel with its download as it stands: waiting behind another,
    // running (with its last report) as when it was asked for there, or failed.
    void show_in_panel(const core::MaterialRecord& material);
    void show_download_state(const QString& material_id);
    void rebuild_source_lists();
    // Replaces the vision-server check with a new run; the old one's answer no longer counts.
    void start_vision_check();
    void restart_into_update();
    // The provider that knows where a material's pack lives, by its record's source (a record
    // without one counts as ambientCG); null for a source without a provider (local imports).
    providers::MaterialProvider* provider_for(const std::string& material_id);
    void run_orphan_prompt(const std::vector<core::OrphanedDownload>& orphaned);
    void show_after_deletion();
    QStringList shown_sources() const;
    // Counts an import run until its thread ends (a library move waits for it).
    void track_import_worker(QThread* worker);
    void check_library_idle();
    void cancel_missing_thumbnails_walk();
    // The status bar's bar back to the bulk fetch under way, or hidden when none is.
    void restore_bulk_progress();
    // Runs a slot body; an exception becomes a log line and a status line ending in its text.
    void guarded(const char* what, const std::function<void()>& body);

    MainWindowDeps m_deps;
    QString m_current_theme;
    std::shared_ptr<core::Database> m_db;
    std::shared_ptr<providers::AmbientCGProvider> m_provider;
    std::unique_ptr<core::CacheManager> m_cache_manager;
    std::shared_ptr<providers::TarnwickProvider> m_tw_provider;
    std::map<std::string, std::shared_ptr<providers::MaterialProvider>> m_providers;
    std::unique_ptr<server::BridgeServer> m_bridge;
    std::unique_ptr<UpdateControl> m_updates;
    QPointer<CatalogSyncThread> m_sync_thread;
    QPointer<CatalogSyncThread> m_tw_sync_thread;
    QPointer<OllamaCheckWorker> m_ollama_checker;
    QPointer<APISyncThread> m_api_sync_thread;
    QPointer<StaleCatalogRefreshThread> m_stale_refresh_thread;
    bool m_orphan_prompt_open = false;
    std::vector<core::OrphanedDownload> m_deferred_orphaned;
    QString m_bridge_error;
    bool m_ui_built = false;
    bool m_closing = false;
    bool m_shut_down = false;
    bool m_quitting_for_update = false;
    bool m_sending_held = false;
    std::vector<std::function<void()>> m_held_starts;
    int m_open_imports = 0;
    bool m_library_held = false;
    std::function<void()> m_library_idle;
    std::vector<QPointer<QThread>> m_import_workers;
    std::vector<std::pair<QString, core::Json>> m_held_captures;
    std::shared_ptr<BackgroundTask> m_missing_walk;
    // Batch favourite changes: the one being written and those that wait for it, in order.
    std::shared_ptr<BackgroundTask> m_favorite_write;
    std::deque<std::pair<std::vector<std::string>, bool>> m_favorite_batches;

    FilterBar* m_filter_bar = nullptr;
    QPushButton* m_theme_btn = nullptr;
    QPushButton* m_update_btn = nullptr;
    QLabel* m_brand_mark = nullptr;
    BrowserPanel* m_browser = nullptr;
    DetailPanelBase* m_detail_panel = nullptr;
    QSplitter* m_splitter = nullptr;
    QLabel* m_status_label = nullptr;
    QProgressBar* m_progress_bar = nullptr;
    Swatch* m_connection_swatch = nullptr;
    QPushButton* m_connection_btn = nullptr;
    std::map<QString, QAction*> m_provider_actions;
    QAction* m_fav_action = nullptr;
    QAction* m_dl_action = nullptr;
    QMenuBar* m_menu_bar = nullptr;
};

}  // namespace qor::ui
