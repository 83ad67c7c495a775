#pragma once

#include <memory>
#include <string>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QThread>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLayout;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QVBoxLayout;

namespace qor::ui {

class BackgroundTask;
class MaterialImportWorker;

// What the two import dialogs share: the material's fields (name, category, tags) beside a
// preview box, the run's progress bar and status line, Cancel and the import button, the one
// background task that fills the dialog (a folder scan, a preview), and the runs.
//
// A run's worker is no child of the dialog: it deletes itself when it ends and reaches the
// dialog through connections whose context is the dialog, so either may go first. The dialog
// releases itself once it has ended and every worker it started has finished, so callers create
// it with new, exec() it and never delete it; a run that outlives the dialog's modal loop still
// reports. A close through the window frame waits a bounded time for the latest worker, then
// closes; no run is ever cancelled. Every worker is registered with the ThreadKeeper, which
// waits for it at quit. The background task is dropped when the dialog ends.
class ImportRunDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int CLOSE_WAIT_MS = 2000;

    // The widgets every import dialog has; each dialog's own Widgets add theirs.
    struct FormWidgets {
        QLineEdit* name_edit = nullptr;
        QComboBox* cat_combo = nullptr;
        QLineEdit* tags_edit = nullptr;
        QLabel* preview_label = nullptr;
        QProgressBar* progress_bar = nullptr;
        QLabel* status_label = nullptr;
        QPushButton* import_btn = nullptr;
    };

    explicit ImportRunDialog(QWidget* parent = nullptr);
    ~ImportRunDialog() override;

    // The worker of the latest run while it exists.
    QThread* worker() const { return m_worker; }

signals:
    // A run stored a new material.
    void imported(const QString& material_id);
    // A run began on this thread (emitted before it starts); it ends on its own and deletes
    // itself.
    void worker_started(QThread* worker);

protected:
    // Makes the name, category and tags fields in form, with first_row (when given) above them,
    // and the preview box of preview_size beside them; returns the row that holds them.
    QHBoxLayout* make_fields(FormWidgets& form, int preview_size, QLayout* first_row = nullptr);
    // Adds the run's progress bar (of steps steps, hidden until a run) and status line, then
    // Cancel and the import button labelled import_text (the dialog connects its click), to
    // layout. Every later call works on form's widgets.
    void add_run_controls(QVBoxLayout* layout, FormWidgets& form, int steps, const QString& import_text);
    // A two-column table with the look of the dialogs' tables.
    static QTableWidget* make_table(int rows, const QString& first, const QString& second);

    // The stripped name field, else fallback; the stripped category, else "Uncategorised".
    std::string entered_name(const std::string& fallback) const;
    std::string entered_category() const;

    // Takes a new worker, shows the run starting, connects it and starts it.
    void launch(MaterialImportWorker* worker);
    bool running() const { return m_running; }
    // A run starts or fails: the import button says so and takes no click while one runs.
    virtual void set_running(bool running);

    // The task that fills the dialog; a newer one replaces it and drops what it would have
    // shown. task_done is for the task's own result.
    void hold_task(std::shared_ptr<BackgroundTask> task);
    void task_done();
    void cancel_task();
    bool task_pending() const { return m_task != nullptr; }

    void closeEvent(QCloseEvent* event) override;

private:
    void on_step(int step, const QString& label);
    void on_completed(const QString& material_id);
    void on_failed(const QString& error);
    void release_when_idle();

    FormWidgets* m_form = nullptr;
    QString m_import_text;
    std::shared_ptr<BackgroundTask> m_task;
    QPointer<QThread> m_worker;
    bool m_running = false;
    bool m_ended = false;
    int m_live_workers = 0;
};

}  // namespace qor::ui
