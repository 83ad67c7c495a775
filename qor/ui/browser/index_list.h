#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <QFrame>
#include <QListWidget>
#include <QPushButton>
#include <QString>
#include <QStyledItemDelegate>

// The filter sidebar's row lists and the two small widget factories its header shares.
namespace qor::ui {

// A row key: text, or none, which equals only none (never the empty text).
using IndexKey = std::optional<QString>;

// One row of a sidebar list: its text, the value it stands for, and the number drawn at its
// right edge (none draws no number).
struct IndexRow {
    QString label;
    IndexKey key;
    std::optional<std::int64_t> count;
};

// Decimal digits with a comma between groups of three, whatever the locale ("1,000,000").
QString group_digits(std::int64_t value);

// A short list of which exactly one row is chosen. It never scrolls: it is as high as its rows.
// The choice is its current row; a new choice made while its signals flow is announced by
// choice_changed, which carries nothing (read current_key).
class IndexList : public QListWidget {
    Q_OBJECT
public:
    explicit IndexList(QWidget* parent = nullptr);

    // Replaces the rows without a signal and makes the last row keyed keep_key current (row 0
    // when none is); fixes the height at rows × ROW_H + 2.
    void set_rows(const std::vector<IndexRow>& rows, const IndexKey& keep_key = std::nullopt);
    // The key of the current row; none when there is no current row.
    IndexKey current_key() const;
    // Makes the first row keyed `key` current; nothing when no row has it.
    void select_key(const IndexKey& key);
    // Sets the count of every row whose key the map holds; other rows keep theirs.
    void set_counts(const std::map<IndexKey, std::optional<std::int64_t>>& counts);

    static IndexKey key_of(const QListWidgetItem* item);

    // Item roles of the rows, and the height of every row.
    static constexpr int ROLE_KEY = Qt::UserRole;
    static constexpr int ROLE_COUNT = Qt::UserRole + 1;
    static constexpr int ROW_H = 26;

signals:
    void choice_changed();
};

// Paints one row of an IndexList: hover background, brand marker on the chosen row, the label
// elided to its column, the count right-aligned. Reads the theme at every paint.
class IndexDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// A separator line: a frame named "rule" (horizontal) or "vrule" (vertical) for the stylesheet.
QFrame* rule(bool vertical = false);
// A checkable push button with the stylesheet's toggle look and, when tip is not empty, a tooltip.
QPushButton* toggle(const QString& text, const QString& tip = QString());

}  // namespace qor::ui
