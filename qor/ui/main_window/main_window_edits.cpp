// A user's edits of materials: favourites (one from the detail panel, many from the grid's
// selection menu), notes and AI tags. The panels only ask; the window writes the catalogue and
// brings the grid and the panel up to date.
#include "qor/ui/main_window/main_window.h"

#include <atomic>
#include <exception>
#include <memory>

#include <QLabel>
#include <QPointer>

#include "qor/core/common/logging.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/detail/detail_panel_base.h"
#include "qor/ui/detail/record_fields.h"
#include "qor/ui/dialogs/note_dialog.h"
#include "qor/ui/widgets/background_task.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

namespace {

// Messages name a material by its display name, or its name when that is empty.
QString shown_name(const core::MaterialRecord& record)
{
    const QString display = record_fields::text(record, "display_name");
    return display.isEmpty() ? record_fields::text(record, "name") : display;
}

}  // namespace

// The panel has already flipped the settings list and its own button; the catalogue follows,
// and the card repaints. With favourites-only on, a card that stopped being one leaves.
void MainWindow::on_favorite_toggled(const QString& material_id, bool is_favorite)
{
    guarded("Saving the favourite", [&] {
        const std::string id = material_id.toStdString();
        m_db->set_favorite(id, is_favorite);
        if (const auto record = m_db->get_material(id))
            m_browser->model()->update_material(material_id, *record);
        if (m_filter_bar->get_favorites_only())
            refresh_materials();
    });
}

// Hands the batch to a thread of its own, so that the window keeps turning while the catalogue
// writes it: the catalogue flag of every id in one transaction, then the settings list once for
// the whole batch. Batches are written one after another in the order asked. When a batch is
// written, the cards of its ids the catalogue holds repaint together and, under favourites-only,
// the grid is queried again. When the catalogue fails part-way, the ids already written still
// reach the settings list and the grid, so the two lists stay in step as far as the batch got.
void MainWindow::on_batch_favorite(const QStringList& material_ids, bool add)
{
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(material_ids.size()));
    for (const QString& material_id : material_ids)
        ids.push_back(material_id.toStdString());
    m_favorite_batches.emplace_back(std::move(ids), add);
    if (m_favorite_write == nullptr)
        write_next_favorite_batch();
}

void MainWindow::write_next_favorite_batch()
{
    if (m_favorite_batches.empty())
        return;
    auto batch = std::make_shared<std::pair<std::vector<std::string>, bool>>(std::move(m_favorite_batches.front()));
    m_favorite_batches.pop_front();
    const auto count = static_cast<qsizetype>(batch->first.size());
    const bool add = batch->second;
    m_favorite_write = BackgroundTask::start<core::BatchEdit>(
        this, "qor-favourites",
        [db = m_db, batch](const std::atomic<bool>&) {
            core::BatchEdit edit = db->set_favorites(batch->first, batch->second);
            std::vector<std::string> written(batch->first.begin(),
                                             batch->first.begin() + static_cast<std::ptrdiff_t>(edit.written));
            try {
                core::get_user_config().change_favorites(written, batch->second);
            } catch (...) {
                if (!edit.error)
                    edit.error = std::current_exception();
            }
            return edit;
        },
        [this, count, add](core::BatchEdit edit) {
            m_favorite_write.reset();
            guarded("Saving the favourites", [&] {
                m_browser->model()->update_materials(edit.catalogued,
                                                     core::MaterialRecord{{"is_favorite", add ? 1 : 0}});
                if (edit.error)
                    std::rethrow_exception(edit.error);
                if (m_filter_bar->get_favorites_only())
                    refresh_materials();
                m_status_label->setText(add ? QStringLiteral("Added %1 materials to favourites.").arg(count)
                                            : QStringLiteral("Removed %1 materials from favourites.").arg(count));
            });
            write_next_favorite_batch();
        },
        [this](const QString& what) {
            m_favorite_write.reset();
            qCWarning(lc, "Saving the favourites failed: %s", qUtf8Printable(what));
            m_status_label->setText(QStringLiteral("Saving the favourites failed: ") + what);
            write_next_favorite_batch();
        });
}

void MainWindow::on_note_edit_requested(const QString& material_id)
{
    guarded("Saving the note", [&] {
        const std::string id = material_id.toStdString();
        const auto record = m_db->get_material(id);
        if (!record)
            return;
        QPointer<NoteDialog> dialog =
            m_deps.make_note_dialog(shown_name(*record), record_fields::text(*record, "notes"), this);
        struct Discard {
            QPointer<NoteDialog>& dialog;
            ~Discard() { delete dialog.data(); }
        } discard{dialog};
        const int result = dialog->exec();
        if (!dialog || result != QDialog::Accepted)
            return;
        const QString note = dialog->get_note();
        m_db->set_material_note(id, note.toStdString());
        if (const auto fresh = m_db->get_material(id)) {
            m_browser->model()->update_material(material_id, *fresh);
            const core::MaterialRecord* shown = m_detail_panel->current_material();
            if (shown && record_fields::text(*shown, "id") == material_id)
                show_in_panel(*fresh);
        }
        refresh_materials();
    });
}

// The panel has already put the tags into the record it shows, and cards show no tags, so only
// the catalogue changes.
void MainWindow::on_ai_tags_saved(const QString& material_id, const QStringList& tags)
{
    guarded("Saving the AI tags", [&] {
        std::vector<std::string> list;
        list.reserve(static_cast<std::size_t>(tags.size()));
        for (const QString& tag : tags)
            list.push_back(tag.toStdString());
        m_db->update_ai_tags(material_id.toStdString(), list);
        m_status_label->setText(
            QStringLiteral("AI tags generated for %1: %2 tags").arg(material_id).arg(tags.size()));
        qCInfo(lc, "Saved %d AI tags for %s", static_cast<int>(tags.size()), qUtf8Printable(material_id));
    });
}

}  // namespace qor::ui
