// Materials coming into the library (a folder import, a DCC capture) and imported materials
// leaving it again.
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <QLabel>
#include <QMessageBox>

#include "qor/core/common/logging.h"
#include "qor/core/common/remove_tree.h"
#include "qor/core/settings/safety.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/browser/thumbnail_loader.h"
#include "qor/ui/detail/detail_panel_base.h"
#include "qor/ui/detail/record_fields.h"
#include "qor/ui/dialogs/import_run_dialog.h"
#include "qor/ui/main_window/dcc_label.h"
#include "qor/ui/main_window/delete_boxes.h"
#include "qor/ui/main_window/main_window.h"

QOR_LOGGER("qor.ui.main_window")

namespace fs = std::filesystem;

namespace qor::ui {

namespace {

const QString kCannotUndo = QStringLiteral("\n\nThis removes all files and cannot be undone.");

QString shown_name(const core::MaterialRecord& record)
{
    const QString display = record_fields::text(record, "display_name");
    return display.isEmpty() ? record_fields::text(record, "name") : display;
}

QMessageBox* question_box(const QString& title, const QString& text, QWidget* parent)
{
    auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::Cancel, parent);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::Cancel);
    box->setEscapeButton(QMessageBox::Cancel);
    return box;
}

// Asks and answers whether the user chose Yes; the box is gone afterwards.
bool confirmed(QMessageBox* box)
{
    const std::unique_ptr<QMessageBox> owned(box);
    return owned->exec() == QMessageBox::Yes;
}

// Counts an import dialog as open for as long as its modal run lasts.
class OpenImport {
public:
    explicit OpenImport(int& count)
        : m_count(count)
    {
        ++m_count;
    }
    ~OpenImport() { --m_count; }
    OpenImport(const OpenImport&) = delete;
    OpenImport& operator=(const OpenImport&) = delete;

private:
    int& m_count;
};

}  // namespace

QMessageBox* make_delete_box(const QString& name, QWidget* parent)
{
    return question_box(QStringLiteral("Delete Material"),
                        QStringLiteral("Permanently delete '") + name + QStringLiteral("' from your library?") +
                            kCannotUndo,
                        parent);
}

QMessageBox* make_batch_delete_box(int count, QWidget* parent)
{
    return question_box(QStringLiteral("Delete Materials"),
                        QStringLiteral("Permanently delete %1 imported material(s) from your library?").arg(count) +
                            kCannotUndo,
                        parent);
}

// A capture opens its dialog over the raised window, inside whatever modal loop runs now, so
// captures nest; past MAX_OPEN_IMPORTS open dialogs a capture is dropped rather than nesting
// yet another loop (any local process may send them). Once the window is closing, captures
// are dropped: the close handler's own event processing must not open a dialog.
void MainWindow::on_material_capture(const QString& dcc_type, const core::Json& payload)
{
    if (m_closing) {
        qCInfo(lc, "Capture from %s dropped: the window is closing", qUtf8Printable(dcc_type));
        return;
    }
    if (m_library_held && m_held_captures.size() < static_cast<std::size_t>(MAX_OPEN_IMPORTS)) {
        // Its dialog opens once the library has moved, so that the import lands in the new folder.
        qCInfo(lc, "Capture from %s waits for the library move", qUtf8Printable(dcc_type));
        m_held_captures.emplace_back(dcc_type, payload);
        return;
    }
    if (m_library_held) {
        qCWarning(lc, "Capture from %s dropped: %d captures wait for the library move", qUtf8Printable(dcc_type),
                  MAX_OPEN_IMPORTS);
        m_status_label->setText(QStringLiteral("Capture from ") + dcc_display(dcc_type) +
                                QStringLiteral(" dropped: the library is moving. Send it again once the move has "
                                               "finished."));
        return;
    }
    if (m_open_imports >= MAX_OPEN_IMPORTS) {
        qCWarning(lc, "Capture from %s dropped: %d import dialogs are open", qUtf8Printable(dcc_type),
                  m_open_imports);
        m_status_label->setText(QStringLiteral("Capture from ") + dcc_display(dcc_type) +
                                QStringLiteral(" dropped: finish the open imports first."));
        return;
    }
    guarded("Opening the capture", [&] {
        ImportRunDialog* dialog = m_deps.make_dcc_import_dialog(*m_db, dcc_type, payload, this);
        connect(dialog, &ImportRunDialog::imported, this, &MainWindow::on_local_import_completed);
        connect(dialog, &ImportRunDialog::worker_started, this, &MainWindow::track_import_worker);
        raise();
        activateWindow();
        const OpenImport open(m_open_imports);
        dialog->exec();  // the dialog releases itself
    });
}

void MainWindow::import_local_material()
{
    if (m_library_held) {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Import Not Available"),
                        QStringLiteral("The library is moving to another folder. Import the material once the "
                                       "move has finished."),
                        QMessageBox::Ok, this);
        box.exec();
        return;
    }
    guarded("Opening the import", [&] {
        ImportRunDialog* dialog = m_deps.make_local_import_dialog(*m_db, this);
        connect(dialog, &ImportRunDialog::imported, this, &MainWindow::on_local_import_completed);
        connect(dialog, &ImportRunDialog::worker_started, this, &MainWindow::track_import_worker);
        const OpenImport open(m_open_imports);
        dialog->exec();  // the dialog releases itself
    });
}

// Runs inside the dialog's modal loop, right before it closes.
void MainWindow::on_local_import_completed(const QString& material_id)
{
    guarded("Showing the import", [&] {
        m_status_label->setText(QStringLiteral("Imported: ") + material_id);
        refresh_filter_lists();
        refresh_materials();
        if (const auto record = m_db->get_material(material_id.toStdString())) {
            m_browser->model()->update_material(material_id, *record);
            // Shown as a selection is, with its own thumbnail; the grid marks its card, or
            // nothing when the filters leave it out.
            on_material_selected(*record);
            m_browser->select_silently({material_id});
        }
    });
}

// The folder goes only when it is a material folder of this id and not itself a link (through
// a link the removal would empty a folder elsewhere); links inside it are unlinked, never
// followed. A refused folder stays with one warning, and the thumbnail and the row still go.
// A thumbnail or catalogue error is thrown, leaving the row in place.
std::optional<QString> MainWindow::delete_material_files(const QString& material_id)
{
    const std::string id = material_id.toStdString();
    const auto record = m_db->get_material(id);
    if (!record)
        return std::nullopt;
    const QString name = shown_name(*record);

    const std::string cache_path = record_fields::text(*record, "cache_path").toStdString();
    std::error_code ec;
    if (!cache_path.empty() && fs::is_directory(cache_path, ec)) {
        const fs::path folder = core::without_trailing_dots(cache_path);
        const bool is_link = fs::is_symlink(fs::symlink_status(folder, ec));
        if (!is_link && folder.filename() != ".." && core::is_material_dir(folder, id))
            core::remove_tree_best_effort(folder);
        else
            qCWarning(lc, "Not deleting %s: not a material cache folder", cache_path.c_str());
    }

    if (core::is_safe_id(id)) {
        const fs::path thumb = get_thumb_cache_dir() / (id + ".jpg");
        fs::remove(thumb, ec);  // a thumbnail that is not there is no error
        if (ec)
            throw fs::filesystem_error("Cannot delete the thumbnail", thumb, ec);
    }
    m_db->delete_material(id);
    return name;
}

// The panel empty, no card selected, and the sidebar and the grid without what was deleted.
void MainWindow::show_after_deletion()
{
    m_detail_panel->clear();
    refresh_filter_lists();
    refresh_materials();
    m_browser->select_silently({});
}

void MainWindow::on_delete_material(const QString& material_id)
{
    guarded("Deleting the material", [&] {
        const auto record = m_db->get_material(material_id.toStdString());
        if (!record)
            return;
        const QString name = shown_name(*record);
        if (!confirmed(make_delete_box(name, this)))
            return;
        delete_material_files(material_id);
        show_after_deletion();
        m_status_label->setText(QStringLiteral("Deleted '") + name + QStringLiteral("' from library."));
    });
}

// Only imported materials are deleted from the grid's selection; the others are passed over
// without a word.
void MainWindow::on_batch_delete(const QStringList& material_ids)
{
    guarded("Deleting the materials", [&] {
        QStringList local;
        for (const QString& material_id : material_ids) {
            const auto record = m_db->get_material(material_id.toStdString());
            if (record && record_fields::text(*record, "source") == QLatin1String("local"))
                local << material_id;
        }
        if (local.isEmpty())
            return;
        if (!confirmed(make_batch_delete_box(static_cast<int>(local.size()), this)))
            return;
        int deleted = 0;
        for (const QString& material_id : local)
            if (delete_material_files(material_id))
                ++deleted;
        show_after_deletion();
        m_status_label->setText(QStringLiteral("Deleted %1 materials from library.").arg(deleted));
    });
}

}  // namespace qor::ui
