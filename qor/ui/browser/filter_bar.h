#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>
#include <QString>
#include <QStringList>

#include "qor/core/catalogue/database.h"
#include "qor/ui/browser/index_list.h"

class QButtonGroup;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace qor::ui {

// Turns the search text, sort order, card size and sidebar choices into the filter state the
// main window queries the catalogue with. Not a widget itself: it builds the header row and
// the sidebar column, which the main window places, and reports through two signals; the
// window reads the whole state back through the getters at every query. "All" and none mean
// no restriction.
class FilterBar : public QObject {
    Q_OBJECT
public:
    explicit FilterBar(QObject* parent = nullptr);
    // Deletes the header and the sidebar when nobody took them into a widget tree.
    ~FilterBar() override;

    // Rebuild the sidebar lists, keeping the current choice where it is still offered; no signal.
    void set_sources(const QStringList& sources);
    void set_categories(const QStringList& categories);
    void set_collections(const std::vector<core::CollectionRow>& collections);
    // Facet counts for the Source and Category rows and the search placeholder; no signal.
    void set_counts(std::int64_t total, const std::map<QString, std::int64_t>& by_source,
                    const std::map<QString, std::int64_t>& by_category);
    void set_counts(const core::FacetCounts& counts);
    void set_result_count(std::int64_t shown);
    // Set the Show toggles without their toggled signal, then emit filters_changed once.
    void set_favorites_only(bool checked);
    void set_downloaded_only(bool checked);
    // Checks the card-size toggle of that scale (1 to 3); no signal.
    void set_icon_scale(int scale);
    void focus_search();
    // Clears the search text; false when it was empty already.
    bool clear_search();
    // Every filter but the sort order and the card size back to its start; one filters_changed.
    void reset();

    QString get_query() const;
    QString get_category() const;
    QString get_sort_by() const;
    QString get_source() const;
    bool get_favorites_only() const;
    bool get_downloaded_only() const;
    std::optional<QString> get_collection_id() const;
    QString get_resolution() const;

    // The two widgets the main window places, and the slots it fills in the header.
    QWidget* header() const { return m_header; }
    QScrollArea* sidebar() const { return m_sidebar; }
    QHBoxLayout* mark_slot() const { return m_mark_slot; }
    QHBoxLayout* trailing_slot() const { return m_trailing_slot; }
    QLineEdit* search_field() const { return m_search_field; }
    QLabel* result_label() const { return m_result_label; }
    QComboBox* sort_combo() const { return m_sort_combo; }
    // The Show toggles, which the View menu follows through their toggled signal.
    QPushButton* favorites_button() const { return m_fav_btn; }
    QPushButton* downloaded_button() const { return m_dl_btn; }
    IndexList* source_list() const { return m_source_list; }
    IndexList* collection_list() const { return m_collection_list; }
    IndexList* category_list() const { return m_category_list; }
    QButtonGroup* size_group() const { return m_size_group; }
    QButtonGroup* resolution_group() const { return m_res_group; }
    QLabel* collection_heading() const { return m_coll_heading; }
    QWidget* collection_spacer() const { return m_coll_spacer; }

    static constexpr int DEBOUNCE_MS = 220;
    // The sort orders in the order the box offers them.
    static const QStringList& sort_orders();
    // A source key's sidebar label.
    static QString source_label(const QString& key);

signals:
    void filters_changed(const QString& query, const QString& category, const QString& sort_by,
                         const QString& source);
    void icon_scale_changed(int scale);

private:
    void build_header();
    void build_sidebar();
    void emit_filters();
    static QLabel* heading(const QString& text);
    static std::optional<std::int64_t> all_count(std::int64_t total);

    QTimer* m_debounce_timer = nullptr;
    std::int64_t m_total = 0;
    std::map<QString, std::int64_t> m_source_counts;
    std::map<QString, std::int64_t> m_category_counts;

    QPointer<QWidget> m_header;
    QPointer<QScrollArea> m_sidebar;
    QHBoxLayout* m_mark_slot = nullptr;
    QHBoxLayout* m_trailing_slot = nullptr;
    QLineEdit* m_search_field = nullptr;
    QLabel* m_result_label = nullptr;
    QComboBox* m_sort_combo = nullptr;
    QButtonGroup* m_size_group = nullptr;
    QPushButton* m_fav_btn = nullptr;
    QPushButton* m_dl_btn = nullptr;
    IndexList* m_source_list = nullptr;
    QLabel* m_coll_heading = nullptr;
    IndexList* m_collection_list = nullptr;
    QWidget* m_coll_spacer = nullptr;
    IndexList* m_category_list = nullptr;
    QButtonGroup* m_res_group = nullptr;
};

}  // namespace qor::ui
