#include "qor/ui/dialogs/import_run_dialog.h"

#include <QCloseEvent>

#include "qor/ui/widgets/thread_keeper.h"

namespace qor::ui {

ImportRunDialog::ImportRunDialog(QWidget* parent) : QDialog(parent)
{
    connect(this, &QDialog::finished, this, [this] {
        m_ended = true;
        release_when_idle();
    });
}

void ImportRunDialog::set_run_display(QProgressBar* progress_bar, QLabel* status_label)
{
    m_progress_bar = progress_bar;
    m_status_label = status_label;
}

void ImportRunDialog::on_step(int step, const QString& label)
{
    m_progress_bar->setValue(step + 1);
    m_progress_bar->setFormat(label);
    m_status_label->setText(label);
}

void ImportRunDialog::on_completed(const QString& material_id)
{
    m_progress_bar->setValue(m_progress_bar->maximum());
    m_progress_bar->setFormat(QStringLiteral("Complete"));
    m_status_label->setText(QStringLiteral("Import complete."));
    emit imported(material_id);
    if (isVisible())
        accept();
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
