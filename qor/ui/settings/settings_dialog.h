#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <QDialog>
#include <QIcon>
#include <QObject>
#include <QPointer>

#include "qor/core/common/json_text.h"
#include "qor/core/library/library_move.h"
#include "qor/ui/settings/settings_services.h"
#include "qor/ui/settings/settings_workers.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QVBoxLayout;

namespace qor::core {
class Database;
class UserConfig;
}

namespace qor::ui {
class BackgroundTask;
class UpdateControl;
}

// The program's Settings window and what serves only it.
namespace qor::ui::settings {

// Keeps the mouse wheel from changing the fields it is installed on: the field never sees a
// wheel event, which goes on, unaccepted, to the page around it, so the page scrolls instead.
class WheelGuard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// The Settings dialog: library folder (with moving its data), download defaults, cache size,
// bridge port and vision-server address, plus tools that act at once: DCC plugins, the Unreal
// Engine dialogs, the vision-server check, test, search and guide, batch tagging and the
// version check.
//
// Callers make it with new and run exec(); they never delete it. Once it has ended and none of
// its workers runs any more it releases itself, so an answer that comes after it ended is
// still applied (batch tags are stored).
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // update_control: the main window's update interface, or none without a window.
    explicit SettingsDialog(QWidget* parent = nullptr, core::Database* db = nullptr,
                            UpdateControl* update_control = nullptr, SettingsServices services = {});
    ~SettingsDialog() override;

    // The window icon: a gear drawn on a transparent 32 x 32 pixmap.
    static QIcon make_gear_icon();
    // Moves the library's data folders (see move_library_data).
    static core::MoveResult move_library_data(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

    // The widgets tests and the gallery reach.
    struct Widgets {
        QScrollArea* scroll = nullptr;
        QLineEdit* lib_path_edit = nullptr;
        QPushButton* lib_open_btn = nullptr;
        QPushButton* lib_browse_btn = nullptr;
        QPushButton* lib_reset_btn = nullptr;
        QLabel* lib_size_label = nullptr;
        QComboBox* resolution_combo = nullptr;
        QComboBox* format_combo = nullptr;
        QDoubleSpinBox* cache_max_spin = nullptr;
        QSpinBox* port_spin = nullptr;
        QVBoxLayout* dcc_buttons_layout = nullptr;
        QPushButton* dcc_refresh_btn = nullptr;
        QPushButton* ue5_settings_btn = nullptr;
        QPushButton* ue5_setup_btn = nullptr;
        QLineEdit* ai_host_edit = nullptr;
        QPushButton* ai_discover_btn = nullptr;
        QLineEdit* ai_model_edit = nullptr;
        QPushButton* ai_test_btn = nullptr;
        QLabel* ai_status_label = nullptr;
        QWidget* ai_batch_container = nullptr;
        QPushButton* ai_batch_btn = nullptr;
        QPushButton* ai_batch_cancel_btn = nullptr;
        QProgressBar* ai_progress = nullptr;
        QLabel* ai_batch_label = nullptr;
        QPushButton* ai_setup_btn = nullptr;
        QPushButton* update_btn = nullptr;
        QPushButton* cancel_btn = nullptr;
        QPushButton* save_btn = nullptr;
    };
    const Widgets& widgets() const { return m_w; }

    // Whether one of the dialog's workers, or the usage walk, still runs.
    bool busy() const;

signals:
    void settings_changed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Keeps the dialog from being released while it runs a message box or a dialog of its own.
    class ModalScope {
    public:
        explicit ModalScope(SettingsDialog& dialog);
        ~ModalScope();
        ModalScope(const ModalScope&) = delete;
        ModalScope& operator=(const ModalScope&) = delete;

    private:
        SettingsDialog& m_dialog;
    };

    void build_ui();
    QWidget* build_library_group();
    QWidget* build_download_group();
    QWidget* build_bridge_group();
    QWidget* build_dcc_group();
    QWidget* build_ai_group();
    void load_current_settings();

    // Library location (settings_library.cpp).
    void browse_library_path();
    void open_library_folder();
    void reset_library_path();
    // Shows "Calculating…" and walks the library folder on a thread of its own; the line shows
    // the usage once the walk ends. Closing the dialog drops the walk.
    void update_size_label();
    void cancel_size_walk();
    // The library steps of Save; false when the save must end here.
    bool save_library();
    // Moves the data under the move notice, with the window's other library work held.
    core::MoveResult run_move(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir, core::MoveHooks hooks);
    // Tells the user how the move ended; false when the save must end here (nothing moved).
    bool report_move(const core::MoveResult& result, const std::filesystem::path& old_dir,
                     const std::filesystem::path& new_dir);

    // DCC plugins (settings_dcc.cpp).
    void scan_for_dccs();
    void install_selected(QComboBox* combo);
    void uninstall_selected(QComboBox* combo);
    void open_ue5_settings();
    void show_ue5_setup_instructions();

    // Save (settings_dialog.cpp).
    void save_settings();
    bool settings_file_written();

    // Vision-model server (settings_vision.cpp).
    void check_ai_available();
    void set_ai_batch_visible(bool available);
    void test_ai_connection();
    void on_test_finished(const core::Json& result);
    void discover_ollama();
    void on_discover_finished(const core::Json& results);
    void show_ai_setup_help();

    // Batch tagging (settings_batch.cpp).
    void start_batch_tagging();
    void cancel_batch_tagging();
    void on_batch_progress(int current, int total, const QString& name);
    void on_batch_tagged(const QString& material_id, const QStringList& tags);
    void on_batch_finished(int total_tagged);

    // Version check (settings_version.cpp).
    void check_for_updates();
    void on_update_check_finished(const VersionAnswer& data);

    // Starts a worker of this dialog: counted until its thread ends, then the dialog may be
    // released.
    void start_worker(QThread* worker);
    void on_worker_ended();
    void release_when_idle();

    core::UserConfig& m_user_config;
    core::Database* m_db;
    QPointer<UpdateControl> m_updates;
    SettingsServices m_services;
    WheelGuard* m_wheel_guard = nullptr;
    Widgets m_w;

    QPointer<BatchTagWorker> m_batch_worker;
    QPointer<OllamaDiscoverWorker> m_discover_worker;
    QPointer<OllamaCheckWorker> m_check_worker;
    QPointer<OllamaTestWorker> m_test_worker;
    QPointer<UpdateCheckWorker> m_update_check_worker;
    std::shared_ptr<BackgroundTask> m_size_walk;

    int m_running_workers = 0;
    int m_modal_depth = 0;
    bool m_ended = false;
    bool m_released = false;
    int m_batch_stored = 0;
};

}  // namespace qor::ui::settings
