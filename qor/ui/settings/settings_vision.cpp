// The vision-model server tools of the "AI Tagging (Ollama)" group: the availability check,
// the connection test, the search for servers and the set-up guide.
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "qor/core/settings/config.h"
#include "qor/ui/theme/styles.h"
#include "qor/ui/settings/settings_dialog.h"
#include "qor/ui/settings/settings_internal.h"
#include "qor/ui/settings/ue5_dialogs.h"

namespace qor::ui::settings {

namespace {

// Checks, tests and searches for vision-model servers on worker threads and shows the answers in
// the dialog. The check and the test use the host and model as typed, saved or not, and both end
// in set_ai_batch_visible, which offers either batch tagging or the set-up guide. The search only
// fills in the host field and the status text, so a server it finds still has to be tested.
// Answers arrive as JSON and are read with fallbacks, so an unexpected shape gives empty text or a
// failure.
QString text_member(const core::Json& record, const char* key)
{
    if (!record.is_object() || !record.contains(key))
        return QString();
    const core::Json& value = record[key];
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    // Any other value is shown as its JSON text, so a version sent as the number 5 reads "5".
    return QString::fromStdString(value.dump());
}

// Sets the format outright, so the text is not left to QLabel's guess between plain and rich.
// Wrapping is off unless asked for, as the long paragraphs of the guide do.
QLabel* rich_label(const QString& html, QWidget* parent, bool wrap = false)
{
    auto* label = new QLabel(html, parent);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(wrap);
    return label;
}

}  // namespace

// Works quietly, with no status text and no disabled button; the answer shows only in which
// controls are visible. The fields are read here because widgets may be used only on the window's
// thread.
void SettingsDialog::check_ai_available()
{
    auto* worker = new OllamaCheckWorker(m_w.ai_host_edit->text().trimmed(), m_w.ai_model_edit->text().trimmed(),
                                         m_services.make_tagger);
    m_check_worker = worker;
    // Connected before the start, so even an immediate answer reaches the dialog.
    connect(worker, &OllamaCheckWorker::work_finished, this, &SettingsDialog::set_ai_batch_visible);
    start_worker(worker);
}

// Shows exactly one of the two: the batch controls with a working server, the set-up button
// without.
void SettingsDialog::set_ai_batch_visible(bool available)
{
    m_w.ai_batch_container->setVisible(available);
    m_w.ai_setup_btn->setVisible(!available);
}

void SettingsDialog::test_ai_connection()
{
    // Stays disabled until on_test_finished, which keeps a second click from starting another
    // test.
    m_w.ai_test_btn->setEnabled(false);
    m_w.ai_status_label->setText(QStringLiteral("Testing..."));
    auto* worker = new OllamaTestWorker(m_w.ai_host_edit->text().trimmed(), m_w.ai_model_edit->text().trimmed(),
                                        m_services.make_tagger);
    m_test_worker = worker;
    connect(worker, &OllamaTestWorker::work_finished, this, &SettingsDialog::on_test_finished);
    start_worker(worker);
}

void SettingsDialog::on_test_finished(const core::Json& result)
{
    m_w.ai_test_btn->setEnabled(true);
    QStringList lines;
    // Without a list of messages no line is added, and the status line goes blank instead of
    // staying at "Testing...".
    if (result.is_object() && result.contains("messages") && result["messages"].is_array()) {
        for (const core::Json& line : result["messages"])
            lines.append(line.is_string() ? QString::fromStdString(line.get<std::string>())
                                          : QString::fromStdString(line.dump()));
    }
    m_w.ai_status_label->setText(lines.join(QLatin1Char('\n')));
    // Only a JSON true counts; a missing member, the number 1 or the text "true" is a failure.
    const bool success = result.is_object() && result.contains("success") && result["success"] == true;
    // Replaces what the earlier availability check showed, so a failed test hides batch tagging
    // again.
    set_ai_batch_visible(success);
}

void SettingsDialog::discover_ollama()
{
    // The pointer is tested first because it turns null once the worker is deleted.
    if (m_discover_worker && m_discover_worker->isRunning())
        return;
    m_w.ai_discover_btn->setEnabled(false);
    m_w.ai_status_label->setText(QStringLiteral("Scanning network for Ollama..."));
    auto* worker = new OllamaDiscoverWorker(m_services.discover);
    m_discover_worker = worker;
    connect(worker, &OllamaDiscoverWorker::work_finished, this, &SettingsDialog::on_discover_finished);
    start_worker(worker);
}

void SettingsDialog::on_discover_finished(const core::Json& results)
{
    m_w.ai_discover_btn->setEnabled(true);
    // An answer that isn't a list counts as no servers, and the host field then keeps its text.
    const std::size_t count = results.is_array() ? results.size() : 0;
    if (count == 0) {
        m_w.ai_status_label->setText(QStringLiteral("No Ollama servers found on localhost or LAN"));
        return;
    }
    const QString first = text_member(results[0], "host");
    // The first server is taken however many there are. This changes only the field; the host is
    // not stored here.
    m_w.ai_host_edit->setText(first);
    if (count == 1) {
        m_w.ai_status_label->setText(QStringLiteral("Found Ollama v") + text_member(results[0], "version")
                                     + QStringLiteral(" at ") + first);
        return;
    }
    // Two servers give four lines: the count, one line for each server, and the selected host.
    QStringList lines{QStringLiteral("Found %1 Ollama servers:").arg(count)};
    for (const core::Json& server : results)
        lines.append(QStringLiteral("  ") + text_member(server, "host") + QStringLiteral(" (v")
                     + text_member(server, "version") + QStringLiteral(")"));
    lines.append(QStringLiteral("Selected: ") + first);
    m_w.ai_status_label->setText(lines.join(QLatin1Char('\n')));
}

void SettingsDialog::show_ai_setup_help()
{
    // Declared before the guide and so ended after it: the dialog can't be released while the
    // guide, its child on the stack, still exists.
    ModalScope scope(*this);
    QDialog guide(this);
    guide.setWindowTitle(QStringLiteral("Setup AI Tagging"));
    guide.setMinimumWidth(500);
    auto* layout = new QVBoxLayout(&guide);
    layout->setSpacing(10);

    layout->addWidget(rich_label(QStringLiteral("<b>AI-powered tag generation</b> uses Ollama to analyze material "
                                                "thumbnails and generate rich, searchable tags."),
                                 &guide, true));
    layout->addWidget(rich_label(QStringLiteral("<b>Step 1 \u2014 Install Ollama:</b>"), &guide));
    // Escaped because it goes into HTML twice, as the link's target and as its text. Both values
    // are passed to one arg call below, so a "%20" in the address isn't taken for a placeholder.
    const QString page = QString::fromUtf8(qor::build::VISION_DOWNLOAD_PAGE).toHtmlEscaped();
    // The link takes the theme's ink, which stays readable on either paper.
    QLabel* link = rich_label(QStringLiteral("Download from <a href=\"%1\" style=\"color: %2;\">%1</a>")
                                  .arg(page, qor::ui::tokens().at(QStringLiteral("ink"))),
                              &guide);
    // Without this the label would only emit a signal on a click, and nothing here listens for it.
    link->setOpenExternalLinks(true);
    layout->addWidget(link);
    layout->addWidget(
        rich_label(QStringLiteral("<b>Step 2 \u2014 Pull the vision model</b> (open a terminal and run):"), &guide));
    // The command is built from the program's own model constant, so the guide follows when that
    // changes.
    layout->addWidget(make_code_row(QStringLiteral("ollama pull ") + QString::fromLatin1(core::OLLAMA_MODEL), &guide,
                                    m_services.copied_shown));
    auto* size_note = new QLabel(QStringLiteral("This downloads ~1.5 GB and runs on most GPUs."), &guide);
    size_note->setObjectName(QStringLiteral("statusLabel"));
    layout->addWidget(size_note);
    layout->addWidget(rich_label(QStringLiteral("<b>Step 3 \u2014 Verify:</b>"), &guide));
    layout->addWidget(rich_label(QStringLiteral("Ollama starts automatically after install. Click <b>Test "
                                                "Connection</b> above to confirm everything is working."),
                                 &guide, true));

    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* done = new QPushButton(QStringLiteral("Done"), &guide);
    done->setFixedWidth(80);
    connect(done, &QPushButton::clicked, &guide, &QDialog::accept);
    row->addWidget(done);
    layout->addLayout(row);
    // Blocks until the guide is closed, by Done or otherwise; the result doesn't matter, as
    // nothing here is saved.
    guide.exec();
}

}  // namespace qor::ui::settings
