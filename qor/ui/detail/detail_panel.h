#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "qor/ui/detail/ai_tag_worker.h"
#include "qor/ui/detail/detail_panel_base.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace qor::core {
class Database;
}

namespace qor::ui {

class ChannelImageLoader;
class PrintView;

// The right-hand pane of the main window: the selected material's preview with a viewer of its
// channel textures, its name, facts, tags, notes and collections, and its actions (download,
// send to a connected DCC, favourite, collections, delete, AI tags). It writes collection
// memberships and the favourites list itself; every other action leaves it as a signal that the
// main window carries out. GUI thread only.
class DetailPanel : public DetailPanelBase {
    Q_OBJECT
public:
    // How long the AI progress line takes for each step, and how long it shows an outcome.
    struct Timing {
        std::chrono::milliseconds spinner_step{400};
        std::chrono::milliseconds success_shown{3000};
        std::chrono::milliseconds failure_shown{5000};
    };

    // The texture channels the viewer steps through, in order, and those shown as grey.
    static const QStringList CHANNEL_ORDER;
    static const QStringList GRAYSCALE_CHANNELS;

    // db may be null: the collections line then stays hidden and the Collections button
    // disabled. The catalogue is used on the GUI thread only and must outlive the panel.
    explicit DetailPanel(core::Database* db = nullptr, QWidget* parent = nullptr);
    DetailPanel(core::Database* db, const Timing& timing, QWidget* parent = nullptr);
    ~DetailPanel() override;

    void set_material(const core::MaterialRecord& material) override;
    void refresh_record(const core::MaterialRecord& material) override;
    void refresh_collections() override;
    void clear() override;
    const core::MaterialRecord* current_material() const override;
    bool has_material() const override { return m_current.has_value(); }
    QWidget* preview() const override;
    void refresh_glyphs() override;

    void set_preview_pixmap(const QPixmap& pixmap) override;
    void set_channel_textures(const core::TextureSet& textures) override;
    void reload_channel_textures(const core::TextureSet& textures) override;

    void show_download_requested(const QString& material_id, const QString& resolution) override;
    void show_download_waiting(const QString& material_id, const QString& resolution) override;
    void update_download_progress(const QString& material_id, double progress) override;
    void update_download_status(const QString& material_id, const QString& status) override;
    void on_download_completed(const QString& material_id) override;
    void on_download_failed(const QString& material_id, const QString& error,
                            const QString& reason = QString()) override;

    void update_connected_dccs(const std::vector<server::ConnectedDCCInfo>& dccs) override;
    bool can_send() const override;
    void set_ai_available(bool available) override;

    void trigger_favorite() override;
    void trigger_send() override;
    void trigger_download() override;
    void trigger_collection_menu() override;
    void trigger_delete() override;

    // Marks one action button as the accented one (dynamic property `primary`), polishing it
    // again only when the value changes.
    static void set_primary(QPushButton* button, bool primary);

    // The label of a DCC type key ("c4d" -> "Cinema 4D"; unknown keys capitalised).
    static QString dcc_label(const QString& dcc_type);

    // The widgets, for tests and the gallery.
    struct Widgets {
        PrintView* preview = nullptr;
        QWidget* channel_nav = nullptr;
        QLabel* channel_name = nullptr;
        QLabel* channel_count = nullptr;
        QPushButton* channel_prev = nullptr;
        QPushButton* channel_next = nullptr;
        QLabel* name = nullptr;
        QLabel* category = nullptr;
        std::map<QString, QLabel*> facts;  // "Source", "On disk", "Maps", "Used"
        QPushButton* send = nullptr;
        QWidget* download_row = nullptr;
        QComboBox* resolution = nullptr;
        QPushButton* download = nullptr;
        QProgressBar* progress = nullptr;
        QLabel* download_status = nullptr;
        QPushButton* favourite = nullptr;
        QPushButton* collections = nullptr;
        QPushButton* remove = nullptr;
        QLabel* tags = nullptr;
        QLabel* collections_line = nullptr;
        QLabel* notes = nullptr;
        QPushButton* ai = nullptr;
        QLabel* ai_progress = nullptr;
        QLabel* info = nullptr;
    };
    const Widgets& widgets() const { return m_w; }

    // Viewer state, for tests.
    const QStringList& channel_list() const { return m_channel_list; }
    int channel_index() const { return m_channel_index; }
    // The channel image on screen; null while the thumbnail or a placeholder shows.
    const QImage& channel_image() const { return m_channel_image; }
    // Whether a channel image is being decoded or waits to be.
    bool channel_loading() const;
    // The worker of the latest AI request while its object exists.
    AiTagWorker* ai_worker() const { return m_ai_worker.data(); }

public slots:
    void channel_prev();
    void channel_next();
    void show_channel(int index);

private:
    // Display (detail_panel.cpp)
    void build_ui();
    void update_primary();
    void show_collections_line(const QString& material_id);
    void show_facts(const core::MaterialRecord& record);
    // Fills the resolution chooser, the user's default resolution current when it is offered.
    void set_resolution_choices(const QStringList& choices);
    QString material_id() const;
    // The thumbnail file of an id that passes the id rules; none for any other id.
    static std::optional<QString> thumbnail_path(const QString& material_id);

    // Actions (detail_panel_actions.cpp)
    void on_send_clicked();
    void on_download_clicked();
    // The Download row while a download at that resolution runs: button disabled and saying so,
    // bar at 0.
    void show_download_running(const QString& resolution);
    void toggle_favorite();
    void show_collection_menu();
    void toggle_collection(const QString& material_id, const QString& collection_id, bool add);
    void on_delete_clicked();
    bool is_shown(const QString& material_id) const;

    // Viewer (detail_panel_viewer.cpp)
    void reset_viewer();
    void on_channel_loaded(quint64 ticket, const QImage& image, const QString& refusal);
    // The side, in pixels, of the square a channel image is decoded into: the preview's own.
    int channel_box() const;
    // A preview grown past the image on screen has it decoded again at its new size.
    void on_preview_resized();

    // AI (detail_panel_ai.cpp)
    void on_generate_ai_tags();
    void update_ai_spinner();
    void stop_ai_spinner();
    void on_ai_tags_done(const QString& material_id, const QStringList& tags);
    void on_ai_tags_error(const QString& material_id, const QString& error);
    void update_ai_button();
    void show_ai_outcome(const QString& text, std::chrono::milliseconds shown);

    core::Database* m_db;
    Timing m_timing;
    Widgets m_w;
    std::vector<server::ConnectedDCCInfo> m_connected_dccs;
    std::optional<core::MaterialRecord> m_current;

    QPixmap m_thumb_pixmap;  // null when none
    QHash<QString, QString> m_channel_textures;  // channel id to file path
    QStringList m_channel_list;
    int m_channel_index = 0;
    ChannelImageLoader* m_channel_loader = nullptr;
    quint64 m_channel_ticket = 0;  // of the entry on screen; stale decodes carry older ones
    bool m_channel_pending = false;  // a decode for the entry on screen runs or waits
    QImage m_channel_image;
    int m_channel_box = 0;  // the box of the image on screen, or of the decode pending

    bool m_ai_available = false;
    bool m_ai_running = false;
    int m_ai_spinner_step = 0;
    QTimer* m_ai_spinner_timer = nullptr;
    QTimer* m_ai_outcome_timer = nullptr;
    QPointer<AiTagWorker> m_ai_worker;
};

}  // namespace qor::ui
