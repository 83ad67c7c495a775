#include "qor/ui/dialogs/import_run_dialog.h"

#include <QCloseEvent>

#include "qor/ui/main_window/thread_keeper.h"

namespace qor::ui {

ImportRunDialog::ImportRunDialog(QWidget* parent) : QDialog(parent)
{
    connect(this, &QDialog::finished, this, [this] {
        m_ended = true;
        release_when_idle();
    });
}

void ImportRunDialog::launch(QThread* worker)
{
    connect(worker, &QThread::finished, this, [this] {
        --m_live_workers;
        release_when_idle();
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    m_worker = worker;
    ++m_live_workers;
    // An import cannot be stopped early: at quit the keeper can only wait for it.
    ThreadKeeper::instance().register_worker(worker, {});
    emit worker_started(worker);
    worker->start();
}

void ImportRunDialog::closeEvent(QCloseEvent* event)
{
    if (m_worker && m_worker->isRunning())
        m_worker->wait(CLOSE_WAIT_MS);
    QDialog::closeEvent(event);
}

void ImportRunDialog::release_when_idle()
{
    if (m_ended && m_live_workers == 0)
        deleteLater();
}

}  // namespace qor::ui
