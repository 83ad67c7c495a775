/*
 * Fills and paints the sidebar's short row lists and makes the header's separators and toggles.
 * IndexList stores each row's key and count as item data under its own roles, and IndexDelegate
 * reads the count back at every paint, so a new count needs no new row. An absent key or count is
 * stored as an invalid QVariant, which keeps it apart from an empty text or a zero.
 */
#include "qor/ui/browser/index_list.h"

#include <QPainter>

#include "qor/ui/theme/styles.h"

namespace qor::ui {

QString group_digits(std::int64_t value)
{
    const bool negative = value < 0;
    // Negating in unsigned arithmetic also covers the lowest std::int64_t value, whose magnitude
    // does not fit the signed type.
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    QString digits = QString::number(magnitude);
    // Commas go in from the right, so positions still to come do not shift: 1234567 becomes
    // 1234,567 at index 4, then 1,234,567 at index 1. The test i > 0 keeps 123 from getting a
    // leading comma.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return negative ? QLatin1Char('-') + digits : digits;
}

void IndexDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const
{
    const QRect r = option.rect;
    painter->save();
    const bool active = option.state.testFlag(QStyle::State_Selected);
    if (!active && option.state.testFlag(QStyle::State_MouseOver))
        painter->fillRect(r, color(QStringLiteral("hover")));
    if (active)
        painter->fillRect(QRect(r.left() + 1, r.center().y() - 3 + 1, 7, 7), color(QStringLiteral("brand")));

    const QString label = index.data(Qt::DisplayRole).toString();
    const QVariant count = index.data(IndexList::ROLE_COUNT);

    const QFont label_font = font(active ? QStringLiteral("strong") : QStringLiteral("body"));
    painter->setFont(label_font);
    painter->setPen(color(active ? QStringLiteral("ink") : QStringLiteral("ink_2")));
    const QRect label_rect = r.adjusted(16, 0, -40, 0);
    const QString elided = QFontMetrics(label_font).elidedText(label, Qt::ElideRight, label_rect.width());
    painter->drawText(label_rect, Qt::AlignLeft | Qt::AlignVCenter, elided);

    // A count of zero is valid and is drawn as 0; only an absent one leaves the column blank.
    if (count.isValid()) {
        painter->setFont(font(QStringLiteral("small")));
        painter->setPen(color(QStringLiteral("ink_3")));
        painter->drawText(r.adjusted(0, 0, -2, 0), Qt::AlignRight | Qt::AlignVCenter,
                          group_digits(count.toLongLong()));
    }
    painter->restore();
}

QSize IndexDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    return {option.rect.width(), IndexList::ROW_H};
}

IndexList::IndexList(QWidget* parent) : QListWidget(parent)
{
    // A view does not take ownership of its delegate, so the list is made the parent that deletes
    // it.
    setItemDelegate(new IndexDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMouseTracking(true);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setUniformItemSizes(true);
    connect(this, &QListWidget::itemSelectionChanged, this, &IndexList::choice_changed);
}

IndexKey IndexList::key_of(const QListWidgetItem* item)
{
    const QVariant key = item->data(IndexList::ROLE_KEY);
    if (!key.isValid())
        return std::nullopt;
    return key.toString();
}

namespace {

QVariant key_variant(const IndexKey& key)
{
    return key ? QVariant(*key) : QVariant();
}

QVariant count_variant(const std::optional<std::int64_t>& count)
{
    return count ? QVariant(static_cast<qlonglong>(*count)) : QVariant();
}

}  // namespace

void IndexList::set_rows(const std::vector<IndexRow>& rows, const IndexKey& keep_key)
{
    // The earlier state is put back at the end, so a caller that had already blocked the signals
    // finds them still blocked.
    const bool was_blocked = blockSignals(true);
    clear();
    int target = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto* item = new QListWidgetItem(rows[i].label);
        item->setData(IndexList::ROLE_KEY, key_variant(rows[i].key));
        item->setData(IndexList::ROLE_COUNT, count_variant(rows[i].count));
        addItem(item);
        if (rows[i].key == keep_key)
            target = static_cast<int>(i);
    }
    if (count() > 0)
        setCurrentRow(target);
    // Three rows give 3 × 26 + 2 = 80 px; an empty list is 2 px high and has no current row.
    setFixedHeight(count() * IndexList::ROW_H + 2);
    blockSignals(was_blocked);
}

IndexKey IndexList::current_key() const
{
    const QListWidgetItem* item = currentItem();
    return item ? key_of(item) : std::nullopt;
}

// Signals are not blocked here, unlike in set_rows: moving to another row announces
// choice_changed, choosing the current row again does not.
void IndexList::select_key(const IndexKey& key)
{
    for (int row = 0; row < count(); ++row) {
        if (key_of(item(row)) == key) {
            setCurrentRow(row);
            return;
        }
    }
}

void IndexList::set_counts(const std::map<IndexKey, std::optional<std::int64_t>>& counts)
{
    for (int row = 0; row < count(); ++row) {
        QListWidgetItem* it = item(row);
        // A map entry without a number clears the row's count, while a missing entry leaves it
        // alone.
        const auto found = counts.find(key_of(it));
        if (found != counts.end())
            it->setData(IndexList::ROLE_COUNT, count_variant(found->second));
    }
    viewport()->update();
}

QFrame* rule(bool vertical)
{
    auto* frame = new QFrame;
    frame->setObjectName(vertical ? QStringLiteral("vrule") : QStringLiteral("rule"));
    return frame;
}

QPushButton* toggle(const QString& text, const QString& tip)
{
    auto* button = new QPushButton(text);
    button->setCheckable(true);
    button->setProperty("toggle", true);
    button->setCursor(Qt::PointingHandCursor);
    if (!tip.isEmpty())
        button->setToolTip(tip);
    return button;
}

}  // namespace qor::ui
