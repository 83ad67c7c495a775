// From a card in the grid to a material on disk: the selection and its preview, download
// requests handed to the cache manager, the download worker's reports, revealing a folder and
// the channel textures of a downloaded material.
#include "qor/ui/main_window/main_window.h"

#include <QLabel>
#include <QPixmap>

#include "qor/core/common/logging.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/providers/tarnwick.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/browser/thumbnail_loader.h"
#include "qor/ui/detail/detail_panel_base.h"
#include "qor/ui/detail/download_advice.h"
#include "qor/ui/widgets/file_utils.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

namespace {

// A missing, null or non-text field reads as empty, so callers need no check of their own.
std::string text_field(const core::MaterialRecord& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// Tells whether a result that arrives late still belongs to the material on show. An empty panel
// matches no id.
bool shows(const DetailPanelBase* panel, const QString& material_id)
{
    const core::MaterialRecord* shown = panel->current_material();
    return shown && QString::fromStdString(text_field(*shown, "id")) == material_id;
}

}  // namespace

// The panel is filled first and the preview follows: at once from the loader's cache, otherwise by
// a queued load whose image is taken up in on_thumbnail_loaded.
void MainWindow::on_material_selected(const core::MaterialRecord& material)
{
    guarded("Selection", [&] {
        show_in_panel(material);
        // The preview of the material shown before never stays under this one's name.
        m_detail_panel->set_preview_pixmap(QPixmap());
        const QString id = QString::fromStdString(text_field(material, "id"));
        ThumbnailLoader* loader = m_browser->thumb_loader();
        if (const auto cached = loader->get_cached(id)) {
            m_detail_panel->set_preview_pixmap(*cached);
            return;
        }
        // Like the grid's cards: an address the loader cannot fetch leaves the thumbnail file.
        const QString url = QString::fromStdString(text_field(material, "preview_url"));
        if (queueable(id, url))
            loader->enqueue(id, url);
        else
            loader->enqueue_from_disk(id);
    });
}

void MainWindow::on_thumbnail_loaded(const QString& material_id, const QImage& image)
{
    guarded("Preview", [&] {
        // The selection may have moved on while the image was loading, and an image for another
        // material is dropped here. The conversion to QPixmap is done here because pixmaps belong
        // to the GUI thread.
        if (shows(m_detail_panel, material_id))
            m_detail_panel->set_preview_pixmap(QPixmap::fromImage(image));
    });
}

void MainWindow::on_material_double_clicked(const core::MaterialRecord& material)
{
    guarded("Download", [&] {
        const std::string id = text_field(material, "id");
        const auto downloaded = material.find("is_downloaded");
        // The flag may be a boolean or a number: true and 1 count as downloaded, while false, 0,
        // null, an absent field or text such as "1" go on to the download.
        if (downloaded != material.end() && !downloaded->is_null() &&
            (downloaded->is_boolean() ? downloaded->get<bool>()
                                      : (downloaded->is_number() && downloaded->get<double>() != 0))) {
            qCInfo(lc, "Double-clicked (already cached): %s", id.c_str());
            return;
        }
        on_download_requested(QString::fromStdString(id),
                              QString::fromStdString(core::get_user_config().get_default_resolution()));
    });
}

// Finds the sources, hands them to the cache manager and then shows what became of the request.
// The resolution comes from the caller, the format from the user's settings.
void MainWindow::on_download_requested(const QString& material_id, const QString& resolution)
{
    guarded("Download", [&] {
        const std::string id = material_id.toStdString();
        // Only the catalogue providers know where a pack lives; a local or unknown source has none.
        std::vector<core::DownloadSource> sources;
        // Read once, so the sources, the request and the status line all speak of the same format.
        const std::string fmt = core::get_user_config().get_default_format();
        // With no provider the list stays empty and ends in the same failure as a provider that
        // offers no source.
        if (providers::MaterialProvider* provider = provider_for(id))
            sources = provider->download_sources(id, resolution.toStdString(), fmt);
        if (sources.empty()) {
            qCCritical(lc, "No download URL for %s", id.c_str());
            // Goes through the handler for failed downloads, so the panel learns of it as well as
            // the status line.
            on_download_failed(material_id, QStringLiteral("No download source available"));
            return;
        }
        // Answered at once (from the library, or refused), the request's own end follows this.
        const QString before = m_status_label->text();
        m_status_label->setText(QStringLiteral("Downloading %1 (%2 %3)\u2026")
                                    .arg(material_id, resolution, QString::fromStdString(fmt)));
        // Any answer but Queued is final for this call: the status line is left alone, since
        // restoring the old text could wipe out a message written during the request.
        if (m_cache_manager->request_download(id, sources, resolution.toStdString(), fmt)
            != core::DownloadRequest::Queued)
            return;
        // One that waits behind another is told in the panel, and the status line keeps naming
        // the download that runs; it names this one when it starts.
        const std::optional<core::DownloadState> state = m_cache_manager->download_state(id);
        // With A running and B asked for, the line goes from A to B and back to A within this
        // call.
        if (state && state->stage == core::DownloadState::Stage::Waiting)
            m_status_label->setText(before);
        // Asked for from the card as much as from the panel's button, the panel shows it waiting
        // or running; a request for one that runs already shows that one.
        show_download_state(material_id);
    });
}

void MainWindow::on_download_started(const QString& material_id)
{
    guarded("Download", [&] {
        // A queued download can start long after it was asked for, so resolution and format come
        // from the manager's state and not from the current settings, which may have changed
        // since.
        const std::optional<core::DownloadState> state =
            m_cache_manager->download_state(material_id.toStdString());
        if (!state)
            return;
        m_status_label->setText(QStringLiteral("Downloading %1 (%2 %3)\u2026")
                                    .arg(material_id, QString::fromStdString(state->resolution),
                                         QString::fromStdString(state->format)));
        show_download_state(material_id);
    });
}

void MainWindow::on_download_progress(const QString& material_id, double progress)
{
    // Passed on with its id and without a check here of which material is on show.
    guarded("Download", [&] { m_detail_panel->update_download_progress(material_id, progress); });
}

void MainWindow::on_download_status(const QString& material_id, const QString& status)
{
    guarded("Download", [&] { m_detail_panel->update_download_status(material_id, status); });
}

void MainWindow::on_download_completed(const QString& material_id, const QString&)
{
    guarded("Download", [&] {
        m_detail_panel->on_download_completed(material_id);
        m_status_label->setText(QStringLiteral("Downloaded: ") + material_id);
        // The record is read again after the download, as copies held by the grid and the panel
        // date from before it. If it is gone from the database, the messages above still stand and
        // the rest is skipped.
        const auto record = m_db->get_material(material_id.toStdString());
        if (!record)
            return;
        // The panel is refilled only if it still shows this material, while the grid's model is
        // updated either way.
        if (shows(m_detail_panel, material_id))
            show_in_panel(*record);
        m_browser->model()->update_material(material_id, *record);
    });
}

// The panel gets the full error, the status line only the short reason and some advice. Reason "R"
// gives "Download failed: id (R)" followed by the advice, and an empty reason leaves out the
// brackets.
void MainWindow::on_download_failed(const QString& material_id, const QString& error, const QString& reason)
{
    guarded("Download", [&] {
        m_detail_panel->on_download_failed(material_id, error, reason);
        const QString why = reason.isEmpty() ? QString() : QStringLiteral(" (") + reason + QLatin1Char(')');
        const QString advice = download_failure_advice(reason);
        m_status_label->setText(QStringLiteral("Download failed: ") + material_id + why + QStringLiteral(" \u2014 ")
                                + (advice.isEmpty() ? QStringLiteral("select it and click Try again") : advice));
    });
}

void MainWindow::on_reveal_requested(const QString& material_id)
{
    guarded("Reveal", [&] {
        const auto paths = m_cache_manager->get_material_paths(material_id.toStdString());
        // Tested left to right, so the folder is opened only when a path is known, and "Opened" is
        // shown only when open_folder returns true.
        if (paths && !paths->cache_dir.empty() && open_folder(QString::fromStdString(paths->cache_dir)))
            m_status_label->setText(QStringLiteral("Opened folder for ") + material_id);
        else
            m_status_label->setText(QStringLiteral("No cached files found for ") + material_id);
    });
}

void MainWindow::on_channel_textures_requested(const QString& material_id)
{
    guarded("Channel textures", [&] {
        const auto paths = m_cache_manager->get_material_paths(material_id.toStdString());
        // A material without cached paths still gets an answer, an empty set.
        m_detail_panel->set_channel_textures(paths ? paths->textures : core::TextureSet{});
    });
}

void MainWindow::show_in_panel(const core::MaterialRecord& material)
{
    // Must come first: show_download_state compares the id with the panel's current material and
    // would return early while the previous one is still there.
    m_detail_panel->set_material(material);
    show_download_state(QString::fromStdString(text_field(material, "id")));
}

// Replays the manager's state of a download into the panel, so that a material selected midway
// shows where its download stands. It does nothing for a material not on show or one the manager
// has no state for.
void MainWindow::show_download_state(const QString& material_id)
{
    if (!shows(m_detail_panel, material_id))
        return;
    const std::optional<core::DownloadState> state = m_cache_manager->download_state(material_id.toStdString());
    if (!state)
        return;
    if (state->stage == core::DownloadState::Stage::Failed) {
        m_detail_panel->on_download_failed(material_id, state->error, state->reason);
        return;
    }
    if (state->stage == core::DownloadState::Stage::Waiting) {
        m_detail_panel->show_download_waiting(material_id, QString::fromStdString(state->resolution));
        return;
    }
    // Any stage other than failed or waiting is shown as running. The panel is put into that state
    // first, then given the progress and status reached so far.
    m_detail_panel->show_download_requested(material_id, QString::fromStdString(state->resolution));
    // Tests whether a progress is known, not its value, so 0.0 is passed on too.
    if (state->progress)
        m_detail_panel->update_download_progress(material_id, *state->progress);
    if (!state->status.isEmpty())
        m_detail_panel->update_download_status(material_id, state->status);
}

// Brings the material on show up to date with the database and the files on disk. Unlike
// show_in_panel, it neither sets the material anew nor replays its download state.
void MainWindow::reload_shown_material()
{
    const core::MaterialRecord* shown = m_detail_panel->current_material();
    if (shown == nullptr || !shown->is_object())
        return;
    const auto id = shown->find("id");
    if (id == shown->end() || !id->is_string())
        return;
    // Copied out because shown points at the panel's own record, which refresh_record may change
    // while the id is still needed for the paths.
    const std::string material_id = id->get<std::string>();
    guarded("Reloading the material on show", [&] {
        const std::optional<core::MaterialRecord> record = m_db->get_material(material_id);
        // A material no longer in the database leaves the panel as it is.
        if (!record)
            return;
        m_detail_panel->refresh_record(*record);
        const auto paths = m_cache_manager->get_material_paths(material_id);
        m_detail_panel->reload_channel_textures(paths ? paths->textures : core::TextureSet{});
    });
}

}  // namespace qor::ui
