#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QItemSelection>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "qor/core/catalogue/database.h"
#include "qor/ui/browser/browser_constants.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/browser/thumbnail_loader.h"

class QLabel;
class QListView;
class QMenu;
class QAction;
class QPushButton;
class QTimer;

namespace qor::ui {

// The centre column of the main window: the catalogue's latest query as a grid of cards whose
// columns stretch to the view's width, thumbnails loaded for the cards in and near the visible
// area, an empty-state message with an optional action in place of the grid, and the card and
// batch menus (collections, notes, custom thumbnails, favourites, deletion). Everything that
// concerns another panel leaves it as a signal for the main window.
class BrowserPanel : public QWidget {
    Q_OBJECT
public:
    // The standard dialogs and the menu loop, replaceable in tests.
    struct Hooks {
        // A line of text from the user; none when cancelled.
        std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& label)> get_text;
        // A file path from the user; empty when cancelled.
        std::function<QString(QWidget* parent, const QString& title, const QString& dir, const QString& filter)>
            get_open_file_name;
        // Runs the collections manager modally on the catalogue.
        std::function<void(core::Database& db, QWidget* parent)> open_collections_dialog;
        // Runs a menu at a global position; the chosen action or null.
        std::function<QAction*(QMenu& menu, const QPoint& global_pos)> exec_menu;
    };
    // The standard hooks; the collections manager is CollectionsDialog unless
    // set_default_collections_dialog gave another.
    static Hooks default_hooks();
    static void set_default_collections_dialog(std::function<void(core::Database& db, QWidget* parent)> open);

    struct Timing {
        int batch_ms = 100;         // a loading pass after the first scroll step or a scale change
        int initial_step_ms = 100;  // first pass after new rows; the n-th retry waits n × this
    };

    explicit BrowserPanel(core::Database* db = nullptr, QWidget* parent = nullptr);
    BrowserPanel(core::Database* db, QWidget* parent, Timing timing,
                 ThumbnailLoader::Options loader_options = {});

    // The latest query's result as ids in grid order. The cards selected before stay selected
    // where the new result still holds them (without a new material_selected).
    void set_materials(std::vector<std::string> ids);
    void set_materials(const std::vector<core::MaterialRecord>& records);
    // Shows a result that answers a new search or filter from its start: the current card in
    // view when the result holds it selected, else the first row.
    void show_result_start();
    void show_empty_state(const QString& message, const QString& action_text = QString(),
                          std::function<void()> action_callback = {});
    void clear_empty_state();
    // Changes the card size. The selected card stays in view when it was; otherwise the first
    // card in view stays in the first line.
    void set_icon_scale(int scale);
    // The number of cards shown (0 while the empty state is shown).
    int visible_count() const;
    std::optional<core::MaterialRecord> current_material() const;
    // The ids of the selected cards, the current one first.
    QStringList selected_ids() const;
    // Selects the cards of these ids that the grid holds, the first of them current, without
    // announcing it through material_selected; with none of them in the grid, nothing is selected.
    void select_silently(const QStringList& material_ids);
    void focus_grid();
    // Stops the loader (up to 2 s) and both timers; the main window calls it while closing.
    void cleanup();

    void set_hooks(Hooks hooks) { m_hooks = std::move(hooks); }

    // The members the main window reaches.
    QListView* list_view() const { return m_list_view; }
    MaterialListModel* model() const { return m_model; }
    ThumbnailLoader* thumb_loader() const { return m_thumb_loader; }
    QLabel* status_label() const { return m_status_label; }
    QWidget* empty_box() const { return m_empty_box; }
    QLabel* empty_label() const { return m_empty_label; }
    QPushButton* empty_action_button() const { return m_empty_action_btn; }

    // A card's cell for a thumbnail side: (size + 20) × (size + 40).
    static QSize cell_size(int size);
    // Stretches the columns to the width the grid lays out in; the height stays the base cell's.
    void justify_grid();
    // Rows of the cards in view, one line above and at least two below; (0, -1) when none.
    std::pair<int, int> visible_range() const;
    // One loading pass over the visible range; the number of fetches asked for, else the
    // number of rows in the range.
    int load_visible_thumbnails();
    int initial_load_retries() const { return m_initial_load_retries; }
    QTimer* batch_timer() const { return m_batch_timer; }
    QTimer* initial_load_timer() const { return m_initial_load_timer; }

    // The right-click menu at a position of the grid's viewport.
    void open_context_menu(const QPoint& pos);

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void material_selected(const core::MaterialRecord& material);
    void material_double_clicked(const core::MaterialRecord& material);
    void collection_changed();
    void note_edit_requested(const QString& material_id);
    void reveal_requested(const QString& material_id);
    void batch_favorite_requested(const QStringList& material_ids, bool add);
    void batch_delete_requested(const QStringList& material_ids);

private:
    void build_ui();
    void try_initial_load();
    void on_scroll(int value);
    void on_selection_changed(const QItemSelection& selected, const QItemSelection& deselected);
    void on_double_click(const QModelIndex& index);
    void on_thumbnail_ready(const QString& material_id, const QImage& image);
    void on_thumbnail_fitted(const QString& material_id, const QImage& image, int side);
    void on_empty_action();

    void show_card_menu(const CardRef& card, const QPoint& pos);
    // The menu for a multi-selection, given as the id and source of each selected card.
    void show_batch_menu(const std::vector<std::pair<QString, QString>>& selection, const QPoint& pos);
    void add_collection_menu(QMenu& menu, const std::vector<core::CollectionRow>& collections,
                             const std::function<void(QAction*, const core::CollectionRow*)>& tag);
    void create_collection_and_add(const QString& material_id);
    void create_collection_and_add_many(const QStringList& material_ids);
    void pick_and_set_thumbnail(const QString& material_id);
    bool store_chosen_thumbnail(const QString& material_id, const QImage& picture);
    void open_collections_manager();
    QPoint menu_position(const QPoint& pos) const;
    int layout_width() const;

    // The card that a new layout of the grid (a card size or a width of its own) keeps in view:
    // the current card when it is selected and in view, else the first card in view.
    struct ViewAnchor {
        int row = 0;
        bool selected = false;
    };
    std::optional<ViewAnchor> view_anchor(const QSize& viewport) const;
    // Lays the grid out at once and brings the anchor taken before into view.
    void restore_view_anchor();

    core::Database* m_db = nullptr;
    Timing m_timing;
    Hooks m_hooks;
    ThumbnailLoader* m_thumb_loader = nullptr;
    QTimer* m_batch_timer = nullptr;
    int m_initial_load_retries = 0;
    QTimer* m_initial_load_timer = nullptr;
    MaterialListModel* m_model = nullptr;
    QListView* m_list_view = nullptr;
    QLabel* m_status_label = nullptr;
    QWidget* m_empty_box = nullptr;
    QLabel* m_empty_label = nullptr;
    QPushButton* m_empty_action_btn = nullptr;
    std::function<void()> m_empty_action_callback;
    bool m_quiet_selection = false;  // a selection made by select_silently is not announced
    std::optional<ViewAnchor> m_anchor;  // taken before a new layout, until it is in view again
};

}  // namespace qor::ui
