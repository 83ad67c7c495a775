// Batch tagging: every material without AI tags whose thumbnail is on disk, tagged by the
// vision-model server one after another on a worker thread, the tags stored on the GUI thread.
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/logging.h"
#include "qor/core/settings/safety.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/settings/settings_dialog.h"

QOR_LOGGER("qor.ui.settings_dialog")

namespace fs = std::filesystem;

namespace qor::ui::settings {

namespace {

// Reads one string member of a catalogue record without throwing: a missing key, a null or a
// number gives an empty string. The contains test must come before the lookup, because operator[]
// on a const JSON object may not be asked for a key that is absent.
std::string text_member(const core::Json& record, const char* key)
{
    if (!record.is_object() || !record.contains(key) || !record[key].is_string())
        return {};
    return record[key].get<std::string>();
}

// An empty list counts as no tags too, so such a material is picked again by the next batch.
bool has_ai_tags(const core::Json& record)
{
    // Stored tags that do not decode as a list come back as text: no tags.
    return record.contains("ai_tags") && record["ai_tags"].is_array() && !record["ai_tags"].empty();
}

}  // namespace

// Collects the work on the GUI thread, then hands it to a worker that reports back through three
// signals. The early returns leave the buttons as they were; once the worker starts,
// on_batch_finished is what restores them.
void SettingsDialog::start_batch_tagging()
{
    // A second run would replace m_batch_worker, and cancel_batch_tagging could then no longer
    // reach the first one.
    if (m_batch_worker && m_batch_worker->isRunning())
        return;
    if (m_db == nullptr) {
        m_w.ai_batch_label->setText(QStringLiteral("No database available"));
        return;
    }

    std::vector<core::MaterialRecord> records;
    try {
        records = m_db->get_all_materials();
    } catch (const std::exception& e) {
        qCCritical(lc, "Batch tagging could not read the catalogue: %s", e.what());
        m_w.ai_batch_label->setText(QStringLiteral("No database available"));
        return;
    }

    const fs::path thumbnails = m_user_config.get_library_dir() / "thumbnails";
    std::vector<BatchTagItem> items;
    for (const core::MaterialRecord& record : records) {
        if (!record.is_object() || has_ai_tags(record))
            continue;
        // Only a safe id names a file in the thumbnail folder.
        const std::string id = text_member(record, "id");
        if (!core::is_safe_id(id))
            continue;
        const fs::path image = thumbnails / (id + ".jpg");
        // With the error code, exists does not throw: a path that cannot be examined counts as
        // absent and its material is skipped.
        std::error_code ec;
        if (!fs::exists(image, ec))
            continue;
        std::string name = text_member(record, "display_name");
        if (name.empty())
            name = text_member(record, "name");
        items.push_back({id, image.string(), name, text_member(record, "category")});
    }
    if (items.empty()) {
        m_w.ai_batch_label->setText(QStringLiteral("No untagged materials with thumbnails found"));
        return;
    }

    const int total = static_cast<int>(items.size());
    m_w.ai_progress->setMaximum(total);
    m_w.ai_progress->setValue(0);
    m_w.ai_progress->show();
    m_w.ai_batch_btn->setEnabled(false);
    m_w.ai_batch_cancel_btn->setEnabled(true);
    m_w.ai_batch_label->setText(QStringLiteral("Tagging 0/%1...").arg(total));
    // Reset before the worker starts, since on_batch_tagged adds to it as results come in.
    m_batch_stored = 0;

    // Host and model come from the fields as they stand now, so edits not yet saved apply to this
    // run.
    auto* worker = new BatchTagWorker(std::move(items), m_w.ai_host_edit->text().trimmed(),
                                      m_w.ai_model_edit->text().trimmed(), m_services.make_tagger);
    m_batch_worker = worker;
    // Connected before the start, so that no early signal is lost.
    connect(worker, &BatchTagWorker::progress, this, &SettingsDialog::on_batch_progress);
    connect(worker, &BatchTagWorker::tagged, this, &SettingsDialog::on_batch_tagged);
    connect(worker, &BatchTagWorker::finished_all, this, &SettingsDialog::on_batch_finished);
    start_worker(worker);
}

// Just asks the worker to stop. The buttons and the bar stay as they are until on_batch_finished
// runs.
void SettingsDialog::cancel_batch_tagging()
{
    if (!m_batch_worker)
        return;
    m_batch_worker->cancel();
    m_w.ai_batch_label->setText(QStringLiteral("Cancelling..."));
}

void SettingsDialog::on_batch_progress(int current, int total, const QString& name)
{
    m_w.ai_progress->setValue(current);
    // The name goes in last, so a "%1" inside a material's name is shown as it is and not taken
    // for a place to fill.
    m_w.ai_batch_label->setText(QStringLiteral("Tagging %1/%2: %3").arg(current).arg(total).arg(name));
}

void SettingsDialog::on_batch_tagged(const QString& material_id, const QStringList& tags)
{
    if (m_db == nullptr)
        return;
    std::vector<std::string> list;
    for (const QString& tag : tags)
        list.push_back(tag.toStdString());
    // The exception is caught here because it must not pass through Qt's signal delivery. One
    // failed write is logged and later results are still handled.
    try {
        m_db->update_ai_tags(material_id.toStdString(), list);
        ++m_batch_stored;
    } catch (const std::exception& e) {
        qCCritical(lc, "Failed to store AI tags for %s: %s", material_id.toUtf8().constData(), e.what());
    }
}

// The signals come from one thread to one receiver and so arrive in the order they were sent:
// results sent before this signal are already counted. With 5 results and one failed write the
// label says 4.
void SettingsDialog::on_batch_finished(int /*total_tagged*/)
{
    // The count is of the tags stored: one the catalogue refused is not counted.
    m_w.ai_progress->hide();
    m_w.ai_batch_btn->setEnabled(true);
    m_w.ai_batch_cancel_btn->setEnabled(false);
    m_w.ai_batch_label->setText(QStringLiteral("Done \u2014 tagged %1 materials").arg(m_batch_stored));
}

}  // namespace qor::ui::settings
