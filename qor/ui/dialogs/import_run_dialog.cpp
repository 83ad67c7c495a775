/*
 * Provides what the import dialogs share: the form fields, the run controls, the course of a run
 * and the dialog's own lifetime. A subclass builds its form with make_fields and add_run_controls,
 * then passes a worker to launch, whose signals drive the progress bar and end in on_completed or
 * on_failed. One background task, such as a scan or a preview, can be held beside the run. The
 * dialog deletes itself once it has finished and no worker thread is left.
 */
#include "qor/ui/dialogs/import_run_dialog.h"

#include <utility>

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "qor/core/common/pytext.h"
#include "qor/ui/dialogs/import_worker.h"
#include "qor/ui/widgets/background_task.h"
#include "qor/ui/widgets/thread_keeper.h"

namespace qor::ui {

ImportRunDialog::ImportRunDialog(QWidget* parent) : QDialog(parent)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // A task still under way when the dialog ends is of no use any more.
    connect(this, &QDialog::finished, this, &ImportRunDialog::cancel_task);
    connect(this, &QDialog::finished, this, [this] {
        m_ended = true;
        release_when_idle();
    });
}

ImportRunDialog::~ImportRunDialog()
{
    // A dialog can be destroyed without finished being emitted, for example along with its parent,
    // so the task is cancelled here as well.
    cancel_task();
}

// The widgets have no parent until the returned layout is installed in a widget's layout, so the
// caller must add it. first_row, when given, is taken over and placed above the name.
QHBoxLayout* ImportRunDialog::make_fields(FormWidgets& form, int preview_size, QLayout* first_row)
{
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    auto* fields = new QVBoxLayout;
    fields->setSpacing(8);
    const auto add_row = [fields](const QString& label, QWidget* field) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(label));
        row->addWidget(field, 1);
        fields->addLayout(row);
    };
    if (first_row != nullptr)
        fields->addLayout(first_row);
    form.name_edit = new QLineEdit;
    add_row(QStringLiteral("Name:"), form.name_edit);
    form.cat_combo = new QComboBox;
    form.cat_combo->setEditable(true);
    add_row(QStringLiteral("Category:"), form.cat_combo);
    form.tags_edit = new QLineEdit;
    form.tags_edit->setPlaceholderText(QStringLiteral("tag1, tag2, …  (optional)"));
    add_row(QStringLiteral("Tags:"), form.tags_edit);
    top->addLayout(fields, 1);

    form.preview_label = new QLabel;
    form.preview_label->setFixedSize(preview_size, preview_size);
    form.preview_label->setAlignment(Qt::AlignCenter);
    form.preview_label->setObjectName(QStringLiteral("previewBox"));
    // Plain text, so that nothing shown here is read as rich text.
    form.preview_label->setTextFormat(Qt::PlainText);
    top->addWidget(form.preview_label, 0, Qt::AlignTop);
    return top;
}

void ImportRunDialog::add_run_controls(QVBoxLayout* layout, FormWidgets& form, int steps, const QString& import_text)
{
    // Only the address is kept, so form must live as long as the dialog uses it. entered_name,
    // set_running, launch and the run's slots all read m_form and need this call first.
    m_form = &form;
    m_import_text = import_text;
    form.progress_bar = new QProgressBar;
    form.progress_bar->setRange(0, steps);
    form.progress_bar->setTextVisible(true);
    form.progress_bar->hide();
    layout->addWidget(form.progress_bar);

    form.status_label = new QLabel;
    form.status_label->setTextFormat(Qt::PlainText);
    form.status_label->setWordWrap(true);
    form.status_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(form.status_label);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    // Cancel ends the dialog but does not stop a run, which goes on in its thread.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    buttons->addSpacing(4);
    form.import_btn = new QPushButton(import_text);
    form.import_btn->setProperty("primary", true);
    form.import_btn->setDefault(true);
    buttons->addWidget(form.import_btn);
    layout->addLayout(buttons);
}

QTableWidget* ImportRunDialog::make_table(int rows, const QString& first, const QString& second)
{
    auto* table = new QTableWidget(rows, 2);
    table->setHorizontalHeaderLabels({first, second});
    table->verticalHeader()->setVisible(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    return table;
}

std::string ImportRunDialog::entered_name(const std::string& fallback) const
{
    std::string name = core::pytext::strip(m_form->name_edit->text().toStdString());
    // "  Oak " gives "Oak" and "   " gives the fallback, which is returned as it was passed.
    return name.empty() ? fallback : name;
}

std::string ImportRunDialog::entered_category() const
{
    // The combo box is editable, so currentText() may be a typed category that is not in the list.
    std::string category = core::pytext::strip(m_form->cat_combo->currentText().toStdString());
    return category.empty() ? std::string("Uncategorised") : category;
}

void ImportRunDialog::set_running(bool running)
{
    m_running = running;
    m_form->import_btn->setEnabled(!running);
    m_form->import_btn->setText(running ? QStringLiteral("Importing…") : m_import_text);
}

void ImportRunDialog::launch(MaterialImportWorker* worker)
{
    // Virtual, so a subclass locks its own controls before the worker starts.
    set_running(true);
    m_form->status_label->setText(QStringLiteral("Starting…"));
    m_form->progress_bar->setValue(0);
    m_form->progress_bar->setFormat(QStringLiteral("Starting…"));
    m_form->progress_bar->show();

    connect(worker, &MaterialImportWorker::progress, this, &ImportRunDialog::on_step);
    connect(worker, &MaterialImportWorker::completed, this, &ImportRunDialog::on_completed);
    connect(worker, &MaterialImportWorker::failed, this, &ImportRunDialog::on_failed);
    // With this as context, the count changes on the dialog's thread, not the worker's. It is a
    // count rather than a flag because a failed run allows a new one before the old thread's
    // finished signal has arrived.
    connect(worker, &QThread::finished, this, [this] {
        --m_live_workers;
        release_when_idle();
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    m_worker = worker;
    ++m_live_workers;
    // An import cannot be stopped early: at quit the keeper can only wait for it.
    ThreadKeeper::instance().register_worker(worker, {});
    // Emitted before start(), so that listeners can connect to the worker without missing a
    // signal.
    emit worker_started(worker);
    worker->start();
}

void ImportRunDialog::on_step(int step, const QString& label)
{
    // Steps count from 0 and the bar shows steps reached: step 0 of 5 sets it to 1.
    m_form->progress_bar->setValue(step + 1);
    m_form->progress_bar->setFormat(label);
    m_form->status_label->setText(label);
}

void ImportRunDialog::on_completed(const QString& material_id)
{
    m_form->progress_bar->setValue(m_form->progress_bar->maximum());
    m_form->progress_bar->setFormat(QStringLiteral("Complete"));
    m_form->status_label->setText(QStringLiteral("Import complete."));
    // Announced even when the dialog was closed during the run, since the material has been
    // imported all the same.
    emit imported(material_id);
    // A dialog already closed has its result; accepting it now would change that and emit finished
    // again.
    if (isVisible())
        accept();
}

void ImportRunDialog::on_failed(const QString& error)
{
    m_form->progress_bar->hide();
    m_form->status_label->setText(QStringLiteral("Error: ") + error);
    // Unlocks the form for another try; the error stays in the status line until the next launch.
    set_running(false);
}

void ImportRunDialog::hold_task(std::shared_ptr<BackgroundTask> task)
{
    // A task held before is let go without being cancelled, so call cancel_task first when
    // replacing one.
    m_task = std::move(task);
}

void ImportRunDialog::task_done()
{
    m_task.reset();
}

void ImportRunDialog::cancel_task()
{
    // Does nothing without a task, so both the finished signal and the destructor may call it.
    if (m_task)
        m_task->cancel();
    m_task.reset();
}

void ImportRunDialog::closeEvent(QCloseEvent* event)
{
    // Gives a running import a limited time to end, blocking the GUI thread meanwhile. The dialog
    // closes even if the time runs out, and the worker's queued signals are delivered afterwards.
    if (m_worker && m_worker->isRunning())
        m_worker->wait(CLOSE_WAIT_MS);
    QDialog::closeEvent(event);
}

void ImportRunDialog::release_when_idle()
{
    // Called when the dialog ends and when each worker ends; whichever comes last deletes it.
    // Closed with one worker running, the dialog stays until that worker brings the count to 0.
    // deleteLater leaves the slot now running to return first.
    if (m_ended && m_live_workers == 0)
        deleteLater();
}

}  // namespace qor::ui
