/*
 * Builds the settings window, fills it from the user's configuration, writes it back, and decides
 * when the window object may be freed. The constructor completes the services, builds the groups,
 * then loads the saved values; save_settings takes the opposite path, from fields to configuration
 * to file. Background threads go through start_worker and message boxes run inside a ModalScope.
 * Both are counted, and release_when_idle frees the dialog once it has ended and both counts are
 * zero. The counts and flags have no lock, so they must be touched on the GUI thread alone.
 */
#include "qor/ui/settings/settings_dialog.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCloseEvent>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include "qor/ai_tagging/tagger.h"
#include "qor/core/catalogue/database.h"
#include "qor/core/common/logging.h"
#include "qor/core/settings/config.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/tarnwick.h"
#include "qor/server/installer.h"
#include "qor/ui/settings/settings_internal.h"
#include "qor/ui/widgets/background_task.h"
#include "qor/ui/widgets/file_utils.h"
#include "qor/ui/widgets/message_boxes.h"
#include "qor/ui/widgets/update_control.h"

QOR_LOGGER("qor.ui.settings_dialog")

namespace qor::ui::settings {

namespace {

// The cap on the scroll area's height does not go below this, however small the screen is.
constexpr int MIN_SCROLL_HEIGHT = 420;
// Taken off the screen's available height to leave room for what lies outside the scroll area.
constexpr int SCREEN_ALLOWANCE = 220;

}  // namespace

// Returns a copy in which the empty services tested here have their real implementation; those the
// caller supplied are kept. The constructor stores the result, so the rest of the dialog can call
// these services without testing them first.
SettingsServices SettingsServices::completed() const
{
    SettingsServices out = *this;
    if (!out.installer)
        out.installer = std::make_shared<const server::Installer>(server::system_installer_context());
    if (!out.discover)
        out.discover = [] { return ai_tagging::discover_ollama(); };
    if (!out.make_tagger)
        out.make_tagger = [](const std::string& host, const std::string& model) {
            return std::make_unique<ai_tagging::VisionTagger>(host, model);
        };
    if (!out.check_version)
        out.check_version = []() -> std::optional<core::Json> {
            // A catalogue object of this thread's own, used for nothing but the provider.
            core::Database db;
            providers::TarnwickProvider provider(db);
            return provider.check_version();
        };
    // An empty string comes back when the user cancels the folder dialog.
    if (!out.choose_folder)
        out.choose_folder = [](QWidget* parent, const QString& caption, const QString& start) {
            return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
        };
    if (!out.open_folder)
        out.open_folder = [](const QString& path) { return qor::ui::open_folder(path); };
    // The flag is handed on by address, so it must stay alive until the walk returns.
    if (!out.walk_usage)
        out.walk_usage = [](const std::filesystem::path& folder, const std::atomic<bool>& cancelled) {
            return core::usage_line(folder, &cancelled);
        };
    if (!out.screen_height)
        out.screen_height = [] {
            const QScreen* screen = QGuiApplication::primaryScreen();
            // 0 stands for no screen; build_ui then falls back on its smallest cap.
            return screen != nullptr ? screen->availableGeometry().height() : 0;
        };
    return out;
}

// Keeps the wheel from changing a value while the user scrolls the page. Returning true stops the
// event before the combo or spin box sees it, and ignoring it lets Qt offer it to the parent, so
// the page still scrolls.
bool WheelGuard::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Wheel) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// --- Building ---------------------------------------------------------------------------------

SettingsDialog::SettingsDialog(QWidget* parent, core::Database* db, UpdateControl* update_control,
                               SettingsServices services)
    : QDialog(parent)
    , m_user_config(core::get_user_config())
    , m_db(db)
    , m_updates(update_control)
    , m_services(services.completed())
{
    setWindowTitle(QStringLiteral("Settings"));
    setWindowIcon(make_gear_icon());
    setMinimumWidth(500);
    // Runs however the dialog ends, by Save, Cancel or closing. From here on the object may go as
    // soon as it is idle, which may be at once or when the last worker or message box is done.
    connect(this, &QDialog::finished, this, [this] {
        m_ended = true;
        cancel_size_walk();
        release_when_idle();
    });
    // The widgets must exist before load_current_settings puts values in them.
    build_ui();
    load_current_settings();
}

SettingsDialog::~SettingsDialog()
{
    // Covers a dialog destroyed without having ended, for which the finished handler did not run.
    cancel_size_walk();
}

// Draws the gear character (U+2699) as the icon, so no image file is needed.
QIcon SettingsDialog::make_gear_icon()
{
    QPixmap pixmap(32, 32);
    // A new pixmap's content is undefined, so it is cleared before anything is drawn.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setFont(QFont(QStringLiteral("Segoe UI Emoji"), 24));
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QString(QChar(0x2699)));
    // Painting must have ended before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

core::MoveResult SettingsDialog::move_library_data(const std::filesystem::path& old_dir,
                                             const std::filesystem::path& new_dir)
{
    // The namespace is needed: the bare name would call this method again without end.
    return core::move_library_data(old_dir, new_dir);
}

// Lays out a scrolling page of groups with a fixed row of buttons below it, so Save and Cancel
// stay in view however long the page grows.
void SettingsDialog::build_ui()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_w.scroll = new QScrollArea(this);
    m_w.scroll->setWidgetResizable(true);
    m_w.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_w.scroll->setFrameShape(QFrame::NoFrame);
    // With 1040 available the cap is 820. With 600 the difference is 380, so the smallest cap of
    // 420 applies, as it does when no screen is known.
    m_w.scroll->setMaximumHeight(std::max(MIN_SCROLL_HEIGHT, m_services.screen_height() - SCREEN_ALLOWANCE));

    auto* page = new QWidget(m_w.scroll);
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(12, 12, 12, 4);
    page_layout->setSpacing(12);
    page_layout->addWidget(build_library_group());
    // Has to come before the bridge group, because it creates the wheel guard that the port field
    // installs.
    page_layout->addWidget(build_download_group());
    page_layout->addWidget(build_bridge_group());
    page_layout->addWidget(build_dcc_group());
    // The list is filled before the dialog is first shown.
    scan_for_dccs();
    page_layout->addWidget(build_ai_group());
    // Done once the page has its layout and contents; the scroll area owns the page from here.
    m_w.scroll->setWidget(page);
    outer->addWidget(m_w.scroll);

    // The fields are still empty here, so the check asks the saved server and model.
    check_ai_available();

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(12, 8, 12, 12);
    m_w.update_btn = secondary_button(QStringLiteral("Check for Updates"), this);
    connect(m_w.update_btn, &QPushButton::clicked, this, [this] { check_for_updates(); });
    buttons->addWidget(m_w.update_btn);
    buttons->addStretch();
    m_w.cancel_btn = secondary_button(QStringLiteral("Cancel"), this);
    connect(m_w.cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(m_w.cancel_btn);
    buttons->addSpacing(8);
    m_w.save_btn = new QPushButton(QStringLiteral("Save"), this);
    // A dynamic property, which a style sheet can select on.
    m_w.save_btn->setProperty("primary", true);
    connect(m_w.save_btn, &QPushButton::clicked, this, [this] { save_settings(); });
    buttons->addWidget(m_w.save_btn);
    outer->addLayout(buttons);
}

// The group is made without a parent and gets one when build_ui adds it to the page's layout; the
// other build methods do the same.
QWidget* SettingsDialog::build_library_group()
{
    auto* group = new QGroupBox(QStringLiteral("Library Location"));
    auto* layout = new QVBoxLayout(group);
    layout->addWidget(status_label(QStringLiteral("All downloaded materials, textures, and thumbnails are stored here.\n"
                                                  "Choose a drive with enough space \u2014 this can grow to several GB."),
                                   group));

    auto* row = new QHBoxLayout;
    m_w.lib_path_edit = new QLineEdit(group);
    // Typing cannot change the folder; the Browse and Reset buttons beside it are there for that.
    m_w.lib_path_edit->setReadOnly(true);
    m_w.lib_path_edit->setPlaceholderText(QStringLiteral("Using default location"));
    row->addWidget(m_w.lib_path_edit, 1);
    m_w.lib_open_btn = secondary_button(QStringLiteral("Open Folder"), group);
    m_w.lib_open_btn->setFixedWidth(100);
    connect(m_w.lib_open_btn, &QPushButton::clicked, this, [this] { open_library_folder(); });
    row->addWidget(m_w.lib_open_btn);
    m_w.lib_browse_btn = new QPushButton(QStringLiteral("Browse..."), group);
    m_w.lib_browse_btn->setFixedWidth(90);
    connect(m_w.lib_browse_btn, &QPushButton::clicked, this, [this] { browse_library_path(); });
    row->addWidget(m_w.lib_browse_btn);
    m_w.lib_reset_btn = secondary_button(QStringLiteral("Reset"), group);
    m_w.lib_reset_btn->setFixedWidth(70);
    connect(m_w.lib_reset_btn, &QPushButton::clicked, this, [this] { reset_library_path(); });
    row->addWidget(m_w.lib_reset_btn);
    layout->addLayout(row);

    m_w.lib_size_label = new QLabel(group);
    m_w.lib_size_label->setObjectName(QStringLiteral("statusLabel"));
    // A path or message is shown letter for letter, not read as markup.
    m_w.lib_size_label->setTextFormat(Qt::PlainText);
    layout->addWidget(m_w.lib_size_label);
    return group;
}

QWidget* SettingsDialog::build_download_group()
{
    auto* group = new QGroupBox(QStringLiteral("Download Defaults"));
    auto* form = new QFormLayout(group);
    m_wheel_guard = new WheelGuard(this);

    m_w.resolution_combo = new QComboBox(group);
    // These texts are also the stored values: save_settings writes the current text and
    // load_current_settings looks it up again. Rewording an entry would leave saved settings
    // without a match.
    m_w.resolution_combo->addItems({QStringLiteral("1K"), QStringLiteral("2K"), QStringLiteral("4K"), QStringLiteral("8K")});
    m_w.resolution_combo->installEventFilter(m_wheel_guard);
    form->addRow(QStringLiteral("Default Resolution:"), m_w.resolution_combo);

    m_w.format_combo = new QComboBox(group);
    m_w.format_combo->addItems({QStringLiteral("JPG"), QStringLiteral("PNG")});
    m_w.format_combo->installEventFilter(m_wheel_guard);
    form->addRow(QStringLiteral("Default Format:"), m_w.format_combo);

    m_w.cache_max_spin = new QDoubleSpinBox(group);
    // The box clamps what is loaded into it: a saved 0.5 shows as 1.0, and the next save writes
    // 1.0.
    m_w.cache_max_spin->setRange(1.0, 500.0);
    m_w.cache_max_spin->setSuffix(QStringLiteral(" GB"));
    m_w.cache_max_spin->setDecimals(1);
    m_w.cache_max_spin->installEventFilter(m_wheel_guard);
    form->addRow(QStringLiteral("Max Cache Size:"), m_w.cache_max_spin);
    return group;
}

QWidget* SettingsDialog::build_bridge_group()
{
    auto* group = new QGroupBox(QStringLiteral("DCC Bridge Server"));
    auto* form = new QFormLayout(group);
    m_w.port_spin = new QSpinBox(group);
    // Leaves out the ports below 1024, which many systems reserve for privileged programs. A saved
    // value outside the range is clamped to the nearer end when loaded.
    m_w.port_spin->setRange(1024, 65535);
    m_w.port_spin->installEventFilter(m_wheel_guard);
    form->addRow(QStringLiteral("Port:"), m_w.port_spin);
    form->addRow(status_label(QStringLiteral("DCC plugins connect to this port. Restart required after change."), group));
    return group;
}

QWidget* SettingsDialog::build_dcc_group()
{
    auto* group = new QGroupBox(QStringLiteral("DCC Plugin Installation"));
    auto* layout = new QVBoxLayout(group);
    layout->addWidget(status_label(QStringLiteral("Install QOR plugins to your DCC applications.\n"
                                                  "Detected installations are listed below."),
                                   group));
    // Empty for now. It must be added to the group's layout before scan_for_dccs runs, which takes
    // the parent of its rows from there.
    m_w.dcc_buttons_layout = new QVBoxLayout;
    layout->addLayout(m_w.dcc_buttons_layout);
    m_w.dcc_refresh_btn = secondary_button(QStringLiteral("Scan for DCCs"), group);
    connect(m_w.dcc_refresh_btn, &QPushButton::clicked, this, [this] { scan_for_dccs(); });
    layout->addWidget(m_w.dcc_refresh_btn);

    auto* row = new QHBoxLayout;
    m_w.ue5_settings_btn = secondary_button(QStringLiteral("Configure Unreal Engine..."), group);
    connect(m_w.ue5_settings_btn, &QPushButton::clicked, this, [this] { open_ue5_settings(); });
    row->addWidget(m_w.ue5_settings_btn);
    m_w.ue5_setup_btn = secondary_button(QStringLiteral("UE5 Setup Instructions..."), group);
    connect(m_w.ue5_setup_btn, &QPushButton::clicked, this, [this] { show_ue5_setup_instructions(); });
    row->addWidget(m_w.ue5_setup_btn);
    row->addStretch();
    layout->addLayout(row);
    return group;
}

QWidget* SettingsDialog::build_ai_group()
{
    auto* group = new QGroupBox(QStringLiteral("AI Tagging (Ollama)"));
    auto* layout = new QVBoxLayout(group);

    auto* form = new QFormLayout;
    auto* host_row = new QHBoxLayout;
    m_w.ai_host_edit = new QLineEdit(group);
    // A placeholder is a hint and not a value: with the field left empty, text() is still empty.
    m_w.ai_host_edit->setPlaceholderText(QStringLiteral("http://localhost:11434"));
    host_row->addWidget(m_w.ai_host_edit, 1);
    m_w.ai_discover_btn = new QPushButton(QStringLiteral("Discover"), group);
    m_w.ai_discover_btn->setToolTip(QStringLiteral("Scan localhost and LAN for Ollama servers"));
    m_w.ai_discover_btn->setFixedWidth(80);
    connect(m_w.ai_discover_btn, &QPushButton::clicked, this, [this] { discover_ollama(); });
    host_row->addWidget(m_w.ai_discover_btn);
    form->addRow(QStringLiteral("Ollama Host:"), host_row);
    m_w.ai_model_edit = new QLineEdit(group);
    m_w.ai_model_edit->setPlaceholderText(QStringLiteral("qwen3-vl:2b"));
    form->addRow(QStringLiteral("Model:"), m_w.ai_model_edit);
    layout->addLayout(form);

    auto* test_row = new QHBoxLayout;
    m_w.ai_test_btn = new QPushButton(QStringLiteral("Test Connection"), group);
    m_w.ai_test_btn->setFixedWidth(130);
    connect(m_w.ai_test_btn, &QPushButton::clicked, this, [this] { test_ai_connection(); });
    test_row->addWidget(m_w.ai_test_btn);
    m_w.ai_status_label = status_label(QString(), group);
    m_w.ai_status_label->setTextFormat(Qt::PlainText);
    test_row->addWidget(m_w.ai_status_label, 1);
    layout->addLayout(test_row);

    // Holds the batch buttons, the bar and the label, so that one call shows or hides them
    // together.
    m_w.ai_batch_container = new QWidget(group);
    auto* batch = new QVBoxLayout(m_w.ai_batch_container);
    batch->setContentsMargins(0, 0, 0, 0);
    auto* batch_row = new QHBoxLayout;
    m_w.ai_batch_btn = new QPushButton(QStringLiteral("Batch Tag Downloaded"), m_w.ai_batch_container);
    m_w.ai_batch_btn->setToolTip(QStringLiteral("Generate AI tags for all downloaded materials that don't have tags yet"));
    connect(m_w.ai_batch_btn, &QPushButton::clicked, this, [this] { start_batch_tagging(); });
    batch_row->addWidget(m_w.ai_batch_btn);
    m_w.ai_batch_cancel_btn = secondary_button(QStringLiteral("Cancel"), m_w.ai_batch_container);
    m_w.ai_batch_cancel_btn->setFixedWidth(70);
    // There is nothing to cancel yet: start_batch_tagging enables it and on_batch_finished
    // disables it again.
    m_w.ai_batch_cancel_btn->setEnabled(false);
    connect(m_w.ai_batch_cancel_btn, &QPushButton::clicked, this, [this] { cancel_batch_tagging(); });
    batch_row->addWidget(m_w.ai_batch_cancel_btn);
    batch->addLayout(batch_row);
    m_w.ai_progress = new QProgressBar(m_w.ai_batch_container);
    m_w.ai_progress->hide();
    batch->addWidget(m_w.ai_progress);
    m_w.ai_batch_label = new QLabel(m_w.ai_batch_container);
    m_w.ai_batch_label->setObjectName(QStringLiteral("statusLabel"));
    m_w.ai_batch_label->setTextFormat(Qt::PlainText);
    batch->addWidget(m_w.ai_batch_label);
    m_w.ai_batch_container->hide();
    layout->addWidget(m_w.ai_batch_container);

    m_w.ai_setup_btn = new QPushButton(QStringLiteral("Help Me Setup Ollama"), group);
    connect(m_w.ai_setup_btn, &QPushButton::clicked, this, [this] { show_ai_setup_help(); });
    layout->addWidget(m_w.ai_setup_btn);
    return group;
}

// --- Loading and saving -------------------------------------------------------------------------

void SettingsDialog::load_current_settings()
{
    const core::Json stored_library = m_user_config.value("library_path");
    // With no folder saved, the one in use goes into the placeholder and the text stays empty, so
    // a default location can be told from a chosen one.
    if (stored_library.is_string() && !stored_library.get_ref<const std::string&>().empty())
        m_w.lib_path_edit->setText(QString::fromStdString(stored_library.get<std::string>()));
    else
        m_w.lib_path_edit->setPlaceholderText(QString::fromStdString(m_user_config.get_library_dir().string()));
    update_size_label();

    // findText gives -1 for a value not in the list, which max turns into the first entry: a saved
    // "3K" shows as "1K", and saving then stores "1K".
    m_w.resolution_combo->setCurrentIndex(
        std::max(0, m_w.resolution_combo->findText(QString::fromStdString(m_user_config.get_default_resolution()))));
    m_w.format_combo->setCurrentIndex(
        std::max(0, m_w.format_combo->findText(QString::fromStdString(m_user_config.get_default_format()))));
    m_w.cache_max_spin->setValue(m_user_config.get_cache_max_gb());
    m_w.port_spin->setValue(m_user_config.get_server_port());

    const core::Json ai = m_user_config.get_ai_settings();
    // Falls back when the settings are not an object, the key is missing or its value is not a
    // string. A saved empty string is a string and is shown as empty.
    auto entry = [&ai](const char* key, const char* fallback) {
        if (ai.is_object() && ai.contains(key) && ai[key].is_string())
            return QString::fromStdString(ai[key].get<std::string>());
        return QString::fromLatin1(fallback);
    };
    m_w.ai_host_edit->setText(entry("ollama_host", core::OLLAMA_HOST));
    m_w.ai_model_edit->setText(entry("ollama_model", core::OLLAMA_MODEL));
}

// Writes the fields to the configuration, the configuration to its file, and closes the dialog if
// both succeed. Each failure returns before accept, so the window stays open with the user's
// entries.
void SettingsDialog::save_settings()
{
    try {
        // The library comes first: when save_library returns false, none of the settings below has
        // been touched.
        if (!save_library())
            return;
        m_user_config.set_default_resolution(m_w.resolution_combo->currentText().toStdString());
        m_user_config.set_default_format(m_w.format_combo->currentText().toStdString());
        m_user_config.set_cache_max_gb(m_w.cache_max_spin->value());
        m_user_config.set_server_port(m_w.port_spin->value());

        const QString host = m_w.ai_host_edit->text().trimmed();
        const QString model = m_w.ai_model_edit->text().trimmed();
        // With both fields empty the stored AI settings are left alone. With one filled both are
        // written, the other as an empty string.
        if (!host.isEmpty() || !model.isEmpty()) {
            // Keys this dialog does not edit (a time-out, a tag limit) stay as they are.
            core::Json ai = m_user_config.get_ai_settings();
            // A value that is not an object, such as a list, would throw when a member is assigned
            // by name.
            if (!ai.is_object())
                ai = core::Json::object();
            ai["ollama_host"] = host.toStdString();
            ai["ollama_model"] = model.toStdString();
            m_user_config.set_ai_settings(ai);
        }
        // The setters above change the configuration object; this is the step that reports whether
        // it reached the disk.
        if (!settings_file_written())
            return;
    } catch (const std::exception& e) {
        qCCritical(lc, "Saving settings failed: %s", e.what());
        ModalScope scope(*this);
        show_warning(this, QStringLiteral("Settings Not Saved"), QString::fromUtf8(e.what()));
        return;
    }
    qCInfo(lc, "Settings saved");
    // Sent after the file is written and before the dialog ends, so directly connected listeners
    // run while it is still open.
    emit settings_changed();
    accept();
}

// Tells the user itself when the write fails, naming the file, so a caller has just to stop on
// false.
bool SettingsDialog::settings_file_written()
{
    if (m_user_config.save_config())
        return true;
    ModalScope scope(*this);
    show_warning(this, QStringLiteral("Settings Not Saved"),
                 not_saved_text(QStringLiteral("Your settings"),
                                {QString::fromStdString(m_user_config.config_file().string())}));
    return false;
}

// --- Closing and workers ----------------------------------------------------------------------

void SettingsDialog::closeEvent(QCloseEvent* event)
{
    // Asks a running worker to end and waits a limited time. The waits follow one another on the
    // GUI thread: with a close_wait of 500 ms and five busy workers, closing may take up to 2.5
    // seconds. A worker that outlasts its wait keeps running, and m_running_workers then keeps the
    // dialog object alive for it.
    const auto stop = [this](QThread* worker, BatchTagWorker* batch) {
        if (worker == nullptr || !worker->isRunning())
            return;
        if (batch != nullptr)
            batch->cancel();
        // quit ends a thread's event loop; it does not interrupt code that is running, which is
        // why the batch is cancelled first.
        worker->quit();
        worker->wait(QDeadlineTimer(m_services.close_wait.count()));
    };
    // Passed twice: as the thread to wait for, and as the batch that has its own cancel.
    stop(m_batch_worker, m_batch_worker);
    stop(m_discover_worker, nullptr);
    stop(m_check_worker, nullptr);
    stop(m_test_worker, nullptr);
    stop(m_update_check_worker, nullptr);
    // Comes last, as the base class ends the dialog here, which emits finished and starts the
    // release.
    QDialog::closeEvent(event);
}

// The size walk counts as work here, while release_when_idle does not ask about it: the finished
// handler has already cancelled it.
bool SettingsDialog::busy() const
{
    return m_running_workers > 0 || m_size_walk != nullptr;
}

// The way to start a thread that the dialog must outlive. A thread started without it is not
// counted, and the dialog could be released while it still runs.
void SettingsDialog::start_worker(QThread* worker)
{
    // Counted and connected before the start, so even a worker that ends at once is matched by one
    // decrement.
    ++m_running_workers;
    connect(worker, &QThread::finished, this, &SettingsDialog::on_worker_ended);
    worker->start();
}

// The finished signal comes from the worker's thread and is queued to the GUI thread, so the count
// needs no lock. For the same reason it drops after closeEvent has returned, even when the wait
// there succeeded.
void SettingsDialog::on_worker_ended()
{
    --m_running_workers;
    release_when_idle();
}

// Called at each point where a condition may have become true: the dialog's end, a worker's end
// and the end of a modal scope. Whichever comes last does the release. The dialog must therefore
// be created with new, since one on the stack would be destroyed twice.
void SettingsDialog::release_when_idle()
{
    if (m_ended && !m_released && m_running_workers == 0 && m_modal_depth == 0) {
        // Several of those calls may find the dialog idle; the flag lets the first alone ask for
        // the deletion.
        m_released = true;
        deleteLater();
    }
}

// Marks a stretch in which a method of the dialog runs a nested event loop. In that loop the
// dialog may end and its last worker finish, and without the mark the object could be freed under
// the method still running. A count and not a flag, so scopes may nest.
SettingsDialog::ModalScope::ModalScope(SettingsDialog& dialog) : m_dialog(dialog)
{
    ++m_dialog.m_modal_depth;
}

SettingsDialog::ModalScope::~ModalScope()
{
    --m_dialog.m_modal_depth;
    // Makes up for a release that was held back meanwhile. Deletion waits for the event loop, so
    // the method that held the scope can still finish its remaining lines.
    m_dialog.release_when_idle();
}

}  // namespace qor::ui::settings
