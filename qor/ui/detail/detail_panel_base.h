#pragma once

#include <vector>

#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "qor/core/catalogue/database.h"
#include "qor/core/textures/texture_set.h"
#include "qor/server/bridge.h"

namespace qor::ui {

// What the main window sees of the right-hand pane that shows the selected material: the seven
// requests the pane makes and the operations the window calls on it. The pane acts on nothing
// itself beyond collection memberships and the favourites list; everything else leaves it as
// one of the signals below. GUI thread only.
class DetailPanelBase : public QWidget {
    Q_OBJECT
public:
    explicit DetailPanelBase(QWidget* parent = nullptr)
        : QWidget(parent)
    {
    }

    // Shows a catalogue record; the pane keeps its own copy. When the record is downloaded,
    // channel_textures_requested is emitted before this returns and the answer
    // (set_channel_textures) is expected within that emit.
    virtual void set_material(const core::MaterialRecord& material) = 0;
    // A newer copy of the record on show (same id): the pane keeps it and shows its facts
    // anew, leaving the preview, the viewer and the actions as they are. Ignored for any other
    // record.
    virtual void refresh_record(const core::MaterialRecord& material) = 0;
    // The catalogue's collections changed (memberships, names, collections made or deleted):
    // the pane reads again which collections hold the record on show.
    virtual void refresh_collections() = 0;
    // Back to the empty state, no record shown: the pane as it was when it was made.
    virtual void clear() = 0;
    // The record on show, or null.
    virtual const core::MaterialRecord* current_material() const = 0;
    virtual bool has_material() const = 0;
    // The preview image widget, repainted by the window after a theme switch.
    virtual QWidget* preview() const = 0;
    // Redraws the theme-coloured glyphs after a theme switch.
    virtual void refresh_glyphs() = 0;

    // The thumbnail of the record on show (a null pixmap counts as none).
    virtual void set_preview_pixmap(const QPixmap& pixmap) = 0;
    // The texture files of the record on show, channel id to path.
    virtual void set_channel_textures(const core::TextureSet& textures) = 0;
    // The same files at a new place (the library moved): the viewer stays on the entry it
    // shows and reads it again from there.
    virtual void reload_channel_textures(const core::TextureSet& textures) { set_channel_textures(textures); }

    // A download of a record was asked for elsewhere (a double-click on its card), or is under
    // way as the record is shown again: when the record is on show, the pane shows the download
    // running, as after a click on its button (its reports since then follow).
    virtual void show_download_requested(const QString& material_id, const QString& resolution) = 0;
    // A download of a record waits behind another one: when the record is on show, the pane says
    // so, with no bar, until it is shown running.
    virtual void show_download_waiting(const QString& material_id, const QString& resolution) = 0;
    // Reports of a download; each is ignored unless the record on show has that id.
    virtual void update_download_progress(const QString& material_id, double progress) = 0;
    virtual void update_download_status(const QString& material_id, const QString& status) = 0;
    virtual void on_download_completed(const QString& material_id) = 0;
    // error: the whole text (shown as a tooltip); reason: a few plain words to show, empty when
    // the failure has none (the error then shows, cut when long).
    virtual void on_download_failed(const QString& material_id, const QString& error,
                                    const QString& reason = QString()) = 0;

    // The registered DCC clients, in connection order.
    virtual void update_connected_dccs(const std::vector<server::ConnectedDCCInfo>& dccs) = 0;
    virtual bool can_send() const = 0;
    // Whether the vision model answered the last availability check.
    virtual void set_ai_available(bool available) = 0;

    // Keyboard entry points of the grid's shortcuts: each acts as a click on its button when
    // that button could be clicked, and does nothing otherwise.
    virtual void trigger_favorite() = 0;
    virtual void trigger_send() = 0;
    virtual void trigger_download() = 0;
    virtual void trigger_collection_menu() = 0;
    virtual void trigger_delete() = 0;

signals:
    void download_requested(const QString& material_id, const QString& resolution);
    void send_to_dcc_requested(const QString& material_id, const QString& dcc_type);
    void ai_tags_generated(const QString& material_id, const QStringList& tags);
    void delete_requested(const QString& material_id);
    void favorite_toggled(const QString& material_id, bool is_favorite);
    void collection_membership_changed();
    void channel_textures_requested(const QString& material_id);
};

}  // namespace qor::ui
