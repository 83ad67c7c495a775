#pragma once

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPointer>
#include <QString>
#include <QThread>

namespace qor::ui {

// What the two import dialogs share about their runs. A run's worker is no child of the dialog:
// it deletes itself when it ends and reaches the dialog through connections whose context is
// the dialog, so either may go first. The dialog releases itself once it has ended and every
// worker it started has finished, so callers create it with new, exec() it and never delete
// it; a run that outlives the dialog's modal loop still reports. A close through the window
// frame waits a bounded time for the latest worker, then closes; no run is ever cancelled. Every
// worker is registered with the ThreadKeeper, which waits for it at quit.
class ImportRunDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int CLOSE_WAIT_MS = 2000;

    explicit ImportRunDialog(QWidget* parent = nullptr);

    // The worker of the latest run while it exists.
    QThread* worker() const { return m_worker; }

signals:
    // A run stored a new material.
    void imported(const QString& material_id);
    // A run began on this thread (emitted before it starts); it ends on its own and deletes
    // itself.
    void worker_started(QThread* worker);

protected:
    // Takes a new worker whose signals are already connected, and starts it.
    void launch(QThread* worker);
    // The progress bar and status line a run's steps and completion are shown in.
    void set_run_display(QProgressBar* progress_bar, QLabel* status_label);
    // A run reached a step: the bar and the status line name it.
    void on_step(int step, const QString& label);
    // A run stored its material: the display says so, `imported` goes out, and a shown dialog
    // accepts.
    void on_completed(const QString& material_id);
    void closeEvent(QCloseEvent* event) override;

private:
    void release_when_idle();

    QPointer<QThread> m_worker;
    QProgressBar* m_progress_bar = nullptr;
    QLabel* m_status_label = nullptr;
    bool m_ended = false;
    int m_live_workers = 0;
};

}  // namespace qor::ui
