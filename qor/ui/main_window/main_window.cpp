/*
 * Assembles the main window and decides what starts with it. The constructor fills in missing
 * dependencies, opens the catalogue and the services that work on it, builds the widgets, and then
 * either shows a loaded catalogue and refreshes it in the background or begins a first sync.
 * Starts that must wait for consent are queued while m_sending_held is set, and allow_sending runs
 * them in order. Sync results come back through signals to slot bodies wrapped in guarded, which
 * turns exceptions into a log line and a status text.
 */
#include "qor/ui/main_window/main_window.h"

#include <exception>
#include <stdexcept>

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTimer>

#include "qor/ai_tagging/tagger.h"
#include "qor/core/common/logging.h"
#include "qor/core/settings/config.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/providers/tarnwick.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/detail/detail_panel.h"
#include "qor/ui/dialogs/dcc_import_dialog.h"
#include "qor/ui/dialogs/import_dialog.h"
#include "qor/ui/dialogs/note_dialog.h"
#include "qor/ui/settings/settings_dialog.h"
#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/thread_keeper.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

// ---------------------------------------------------------------------------------------
// The parts of the window

namespace {

// One value for the whole process, created on first use and returned by reference so that the
// setter can assign to it. Until it is set, showing the guide does nothing.
std::function<void(QWidget*)>& default_welcome()
{
    static std::function<void(QWidget*)> show = [](QWidget*) {};
    return show;
}

bool& default_hold_sending()
{
    static bool hold = false;
    return hold;
}

// A missing entry counts as enabled and null as disabled. A boolean gives its own value, and
// anything else counts as enabled, so "enabled": 0 reads as true.
bool maker_enabled(const core::Json& settings)
{
    const auto it = settings.find("enabled");
    if (it == settings.end())
        return true;
    return it->is_boolean() ? it->get<bool>() : !it->is_null();
}

}  // namespace

// with_defaults copies this value when a window is constructed, so a later call does not change
// windows that already exist.
void MainWindowDeps::set_default_welcome(std::function<void(QWidget*)> show)
{
    default_welcome() = std::move(show);
}

void MainWindowDeps::set_default_hold_sending(bool hold)
{
    default_hold_sending() = hold;
}

// Works on its own copy and replaces only what is empty, so a caller can supply one part and take
// the rest. The run_* functions are left as they are, since empty there means the provider's own
// operation.
MainWindowDeps MainWindowDeps::with_defaults(MainWindowDeps deps)
{
    if (!deps.make_database)
        deps.make_database = [] { return std::make_shared<core::Database>(); };
    if (!deps.make_provider)
        deps.make_provider = [](core::Database& db) { return std::make_shared<providers::AmbientCGProvider>(db); };
    if (!deps.make_tarnwick_provider)
        deps.make_tarnwick_provider = [](core::Database& db, const core::Json& base_url) {
            return std::make_shared<providers::TarnwickProvider>(db, base_url);
        };
    if (!deps.make_cache_manager)
        deps.make_cache_manager = [](core::Database& db) { return std::make_unique<core::CacheManager>(db); };
    if (!deps.make_updates)
        deps.make_updates = [](const QString& version) { return make_update_manager_control(version); };
    if (!deps.make_detail_panel)
        deps.make_detail_panel = [](core::Database& db, QWidget* parent) -> DetailPanelBase* {
            return new DetailPanel(&db, parent);
        };
    if (!deps.show_welcome)
        deps.show_welcome = default_welcome();
    // Tests whether a value is present, not whether it is true: an explicit false survives a
    // process default of true. After this line the optional holds a value, which the constructor
    // relies on when it dereferences it.
    if (!deps.hold_sending)
        deps.hold_sending = default_hold_sending();
    if (!deps.make_settings_dialog)
        deps.make_settings_dialog = [](QWidget* parent, core::Database& db, UpdateControl& updates,
                                       settings::LibraryHold library_hold, std::function<void()> saved) -> QDialog* {
            settings::SettingsServices services;
            services.library_hold = std::move(library_hold);
            auto* dialog = new settings::SettingsDialog(parent, &db, &updates, std::move(services));
            // The dialog is also the connection's context, so the callback is dropped together
            // with the dialog.
            QObject::connect(dialog, &settings::SettingsDialog::settings_changed, dialog, std::move(saved));
            return dialog;
        };
    if (!deps.check_vision)
        deps.check_vision = [](const std::function<bool()>& cancelled) {
            // The tagger is local to the call, so each check has its own and shares none with
            // another run.
            ai_tagging::VisionTagger tagger;
            tagger.set_cancel_check(cancelled);
            return tagger.is_available();
        };
    if (!deps.make_note_dialog)
        deps.make_note_dialog = [](const QString& name, const QString& note, QWidget* parent) {
            return new NoteDialog(name, note, parent);
        };
    if (!deps.make_local_import_dialog)
        deps.make_local_import_dialog = [](core::Database& db, QWidget* parent) -> ImportRunDialog* {
            return new LocalImportDialog(db, parent);
        };
    if (!deps.make_dcc_import_dialog)
        deps.make_dcc_import_dialog = [](core::Database& db, const QString& dcc_type, const core::Json& payload,
                                         QWidget* parent) -> ImportRunDialog* {
            return new DCCImportDialog(db, dcc_type, payload, parent);
        };
    return deps;
}

// ---------------------------------------------------------------------------------------
// Construction

MainWindow::MainWindow(std::shared_ptr<core::Database> db, std::shared_ptr<providers::AmbientCGProvider> provider,
                       std::unique_ptr<core::CacheManager> cache_manager, int material_count,
                       std::optional<std::vector<core::OrphanedDownload>> orphaned, MainWindowDeps deps,
                       QWidget* parent)
    : QMainWindow(parent)
    , m_deps(MainWindowDeps::with_defaults(std::move(deps)))
    , m_sending_held(*m_deps.hold_sending)
{
    // A provider or cache manager works on one particular database. Without this check, one passed
    // in alone would be paired with a different database made below.
    if ((provider || cache_manager) && !db)
        throw std::invalid_argument("a provider or cache manager comes only with its catalogue");

    setWindowTitle(QStringLiteral("Qorvane \u2014 ") + QString::fromLatin1(core::VERSION));
    setMinimumSize(1040, 640);
    resize(1440, 900);

    auto& settings = core::get_user_config();
    m_current_theme = QString::fromStdString(settings.get_theme());
    apply_theme(m_current_theme);

    // The catalogue comes first because the factories for the providers and the cache manager take
    // a reference to it.
    m_db = db ? std::move(db) : m_deps.make_database();
    m_provider = provider ? std::move(provider) : m_deps.make_provider(*m_db);
    m_cache_manager = cache_manager ? std::move(cache_manager) : m_deps.make_cache_manager(*m_db);

    const core::Json tarnwick = settings.get_tarnwick_settings();
    // A missing base_url is passed on as a null JSON value, leaving the factory to deal with it.
    m_tw_provider = m_deps.make_tarnwick_provider(*m_db, tarnwick.value("base_url", core::Json()));
    m_providers = {{"ambientcg", m_provider}, {"tarnwick", m_tw_provider}};

    auto* worker = m_cache_manager->worker();
    connect(worker, &core::DownloadWorker::progress, this, &MainWindow::on_download_progress);
    connect(worker, &core::DownloadWorker::completed, this, &MainWindow::on_download_completed);
    connect(worker, &core::DownloadWorker::failed, this, &MainWindow::on_download_failed);
    connect(worker, &core::DownloadWorker::status_changed, this, &MainWindow::on_download_status);
    connect(m_cache_manager.get(), &core::CacheManager::downloads_held, this, &MainWindow::check_library_idle);
    connect(m_cache_manager.get(), &core::CacheManager::download_started, this, &MainWindow::on_download_started);

    m_bridge = std::make_unique<server::BridgeServer>(settings.get_server_port());
    m_bridge->set_timing(m_deps.bridge_timing);
    m_bridge->set_database(m_db);
    connect(m_bridge.get(), &server::BridgeServer::client_connected, this, &MainWindow::on_dcc_connected);
    connect(m_bridge.get(), &server::BridgeServer::client_disconnected, this, &MainWindow::on_dcc_disconnected);
    connect(m_bridge.get(), &server::BridgeServer::error_occurred, this, &MainWindow::on_bridge_error);
    connect(m_bridge.get(), &server::BridgeServer::material_capture_received, this,
            &MainWindow::on_material_capture);
    // Started after its timing, database and connections are in place, so no signal is missed. The
    // widgets do not exist yet: a slot called directly from start() finds their pointers still
    // null.
    m_bridge->start();

    build_ui();
    build_menus();
    build_shortcuts();
    restore_geometry();
    if (m_sending_held)
        m_browser->thumb_loader()->set_held(true);

    if (const auto unavailable = settings.library_unavailable()) {
        const QString path = QString::fromStdString(*unavailable);
        // Posted to the event loop so that it runs after the constructor has finished; otherwise
        // the "Catalog loaded" text set further down would overwrite the warning.
        QTimer::singleShot(0, this, [this, path] {
            m_status_label->setText(QStringLiteral("Library at ") + path +
                                    QStringLiteral(" isn't reachable. Using the default location until that "
                                                   "drive is back; your setting is kept."));
        });
    }
    QTimer::singleShot(0, this, [this] { m_browser->list_view()->setFocus(); });

    const int scale = settings.get_icon_scale();
    // The filter bar and the grid are both told, so that the control and the icons agree.
    if (scale != 1) {
        m_filter_bar->set_icon_scale(scale);
        m_browser->set_icon_scale(scale);
    }

    // The vision server may be another machine's: it is asked once the terms are accepted.
    when_sending_allowed([this] { start_vision_check(); });

    m_updates = m_deps.make_updates(QString::fromLatin1(core::VERSION));
    // The unique_ptr is the sole owner. A QObject parent would delete the control as well, so any
    // parent the factory gave it is removed.
    m_updates->setParent(nullptr);
    connect(m_updates.get(), &UpdateControl::available, this, &MainWindow::on_update_available);
    connect(m_updates.get(), &UpdateControl::downloading, this, &MainWindow::on_update_downloading);
    connect(m_updates.get(), &UpdateControl::progress, this, &MainWindow::on_update_download_progress);
    connect(m_updates.get(), &UpdateControl::ready, this, &MainWindow::on_update_ready);
    connect(m_updates.get(), &UpdateControl::failed, this, &MainWindow::on_update_download_failed);

    // The count handed in by the caller decides the branch; the database is not asked. The default
    // of 0 leads to a sync.
    if (material_count > 0) {
        m_status_label->setText(QStringLiteral("Catalog loaded: %1 materials").arg(material_count));
        m_filter_bar->set_categories([this] {
            QStringList list;
            for (const auto& c : m_db->get_categories())
                list << QString::fromStdString(c);
            return list;
        }());
        m_filter_bar->set_sources([this] {
            QStringList list;
            for (const auto& s : m_db->get_sources())
                list << QString::fromStdString(s);
            return list;
        }());
        m_filter_bar->set_collections(m_db->get_collections());
        refresh_materials();
        if (orphaned && !orphaned->empty()) {
            // The list is kept in a member because the timer calls the slot without arguments.
            m_deferred_orphaned = std::move(*orphaned);
            QTimer::singleShot(m_deps.timing.orphan_prompt_ms, this, &MainWindow::show_orphaned_prompt);
        }
        if (maker_enabled(tarnwick))
            start_tw_sync();
        start_stale_catalog_refresh();
    } else {
        sync_catalog();
    }
}

MainWindow::~MainWindow()
{
    // A window destroyed without closing (a test, or a failed start) still leaves no thread
    // running under a destroyed object.
    shut_down(false);
}

// A start that runs at once lets its exceptions reach the caller, while a queued one is run under
// guarded by allow_sending.
void MainWindow::when_sending_allowed(std::function<void()> start)
{
    if (m_sending_held)
        m_held_starts.push_back(std::move(start));
    else
        start();
}

void MainWindow::allow_sending()
{
    if (!m_sending_held)
        return;
    // Cleared before the queue runs, because start_tw_sync checks the flag again and would
    // otherwise put itself back in the queue.
    m_sending_held = false;
    // A library move may be holding the loader for its own reason, so the loader is released only
    // if no such hold is in force.
    m_browser->thumb_loader()->set_held(m_library_held);
    // The queue is moved to a local so that a start which touches the member cannot disturb the
    // loop; clear() then leaves the member in a known empty state.
    const auto starts = std::move(m_held_starts);
    m_held_starts.clear();
    // Each start is guarded separately, so one that throws does not keep the later ones from
    // running.
    for (const auto& start : starts)
        guarded("Start", start);
}

void MainWindow::start_tw_sync()
{
    if (m_sending_held) {
        // Queues the whole method, so the thread is created only once sending is allowed and uses
        // the provider the window holds at that time.
        m_held_starts.push_back([this] { start_tw_sync(); });
        return;
    }
    auto* thread = new CatalogSyncThread(m_tw_provider, m_db, m_deps.run_sync);
    // The window is the context object, so the body runs on the GUI thread although the run works
    // on another, and it is dropped if the window is gone. The status text is written after the
    // refresh and only for refused entries: 120 stored and 3 refused gives "120 materials stored,
    // 3 entries refused".
    connect(thread, &CatalogSyncThread::work_finished, this, [this](int count, int refused) {
        guarded("Sync", [&] {
            refresh_materials();
            if (refused > 0)
                m_status_label->setText(QStringLiteral("Tarnwick catalog: %1 materials stored, "
                                                       "%2 entries refused (details in the log)")
                                            .arg(count)
                                            .arg(refused));
        });
    });
    connect(thread, &CatalogSyncThread::sync_failed, this, [this](const QString& reason) {
        guarded("Sync", [&] {
            qCWarning(lc, "Tarnwick sync failed: %s", qUtf8Printable(reason));
            refresh_materials();
            show_sync_failure(QStringLiteral("Tarnwick catalog sync failed: "), reason);
        });
    });
    // A run that raised is only logged; the grid and the status line stay as they were.
    connect(thread, &CatalogSyncThread::error, this, [](const QString& message) {
        qCWarning(lc, "Tarnwick sync error: %s", qUtf8Printable(message));
    });
    // The slot takes the new thread before it starts, so the member already points to the run when
    // its first signal arrives.
    replace_thread(m_tw_sync_thread, thread);
    thread->start();
}

// Destroying a QThread that is still running aborts the program, so the earlier run is handed over
// instead of deleted. The slot is a QPointer and reads null once its thread has been deleted, in
// which case there is nothing to hand over.
void MainWindow::replace_thread(QPointer<CatalogSyncThread>& slot, CatalogSyncThread* thread)
{
    if (slot)
        ThreadKeeper::instance().keep(slot.data());
    slot = thread;
}

// Qt does not support exceptions passing through its event loop, so slot bodies are stopped here.
// With what as "Sync" and an exception text of "disk full", the status line reads "Sync failed:
// disk full". The label is tested because it is null until the widgets are built.
void MainWindow::guarded(const char* what, const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        qCWarning(lc, "%s failed: %s", what, e.what());
        if (m_status_label)
            m_status_label->setText(QString::fromUtf8(what) + QStringLiteral(" failed: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        qCWarning(lc, "%s failed", what);
        if (m_status_label)
            m_status_label->setText(QString::fromUtf8(what) + QStringLiteral(" failed"));
    }
}

}  // namespace qor::ui
