/*
 * Draws one material card per grid cell and shows its tooltip. The card, its picture and the
 * failure flag come from the model through item roles, so painting is also what makes the model
 * read cards and ask for missing pictures. Within a cell everything is placed from the thumbnail
 * square: badges inside it, brackets around it, the text line below it. sizeHint and paint both
 * take the square's side from icon_size_of, which keeps layout and drawing in step.
 */
#include "qor/ui/browser/material_delegate.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include "qor/ui/browser/browser_constants.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/detail/record_fields.h"
#include "qor/ui/theme/styles.h"

namespace qor::ui {

QPainterPath star_path(double cx, double cy, double r)
{
    QPainterPath path;
    for (int i = 0; i < 10; ++i) {
        const double radius = i % 2 == 0 ? r : 0.45 * r;
        // Points lie 36 degrees apart, starting at -90 because y grows downwards. With r = 10 the
        // first is (cx, cy - 10) and the second, on the inner radius 4.5, about (cx + 2.6, cy -
        // 3.6).
        const double angle = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
        const QPointF point(cx + radius * std::cos(angle), cy + radius * std::sin(angle));
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    path.closeSubpath();
    return path;
}

void viewfinder(QPainter& painter, const QRect& r, const QColor& ink, int length, double width)
{
    painter.setPen(QPen(ink, width, Qt::SolidLine, Qt::FlatCap));
    const int left = r.left();
    const int top = r.top();
    // QRect::right() and bottom() name the last pixel inside, so 1 is added to reach the outer
    // edge: a rectangle 100 px wide from 0 has right() 99 and its edge at 100.
    const int right = r.right() + 1;
    const int bottom = r.bottom() + 1;
    const struct {
        // dx and dy are the signs that point each arm inwards from its corner.
        int x, y, dx, dy;
    } corners[] = {{left, top, 1, 1}, {right, top, -1, 1}, {left, bottom, 1, -1}, {right, bottom, -1, -1}};
    for (const auto& c : corners) {
        painter.drawLine(QPointF(c.x, c.y), QPointF(c.x + c.dx * length, c.y));
        painter.drawLine(QPointF(c.x, c.y), QPointF(c.x, c.y + c.dy * length));
    }
}

namespace {

// The square of a card whose thumbnail could not be had: an empty frame on the page colour
// with a quiet "No preview", told apart from the filled square of a card still loading.
void paint_no_preview(QPainter& painter, const QRect& square)
{
    painter.fillRect(square, color(QStringLiteral("paper")));
    painter.setPen(QPen(color(QStringLiteral("rule")), 1.0));
    painter.setBrush(Qt::NoBrush);
    // A pen 1 px wide is centred on its path, so half a pixel of inset keeps the whole frame
    // within the square.
    painter.drawRect(QRectF(square).adjusted(0.5, 0.5, -0.5, -0.5));
    painter.setPen(color(QStringLiteral("ink_3")));
    painter.setFont(font(QStringLiteral("small")));
    painter.drawText(square, Qt::AlignCenter, QStringLiteral("No preview"));
}

}  // namespace

int MaterialDelegate::icon_size_of(const QModelIndex& index)
{
    // The cast gives null for an invalid index and for a model of another class, such as a proxy
    // in between; both get the default side.
    const auto* model = qobject_cast<const MaterialListModel*>(index.model());
    return model ? model->icon_size() : THUMB_INITIAL_DISPLAY;
}

QSize MaterialDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    const int s = icon_size_of(index);
    return {s + 2 * CARD_PAD, s + CARD_PAD + CARD_TEXT_H};
}

void MaterialDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const
{
    const QVariant record = index.data(Qt::UserRole);
    const CardRef card = record.canConvert<CardRef>() ? record.value<CardRef>() : nullptr;
    // A card that could not be read leaves the cell blank. Returning before save() keeps the
    // painter's save and restore calls paired.
    if (!card)
        return;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);

    const int s = icon_size_of(index);
    const QRect cell = option.rect;
    const int left = cell.left() + floor_div(cell.width() - s, 2);
    const int top = cell.top() + CARD_PAD;
    const QRect square(left, top, s, s);
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver);

    const QVariant thumb = index.data(ROLE_THUMB);
    const QPixmap pixmap = thumb.canConvert<QPixmap>() ? thumb.value<QPixmap>() : QPixmap();
    // The failure flag is asked for only when there is no picture, so a stored picture is shown
    // whatever the flag says.
    if (pixmap.isNull() && index.data(ROLE_THUMB_FAILED).toBool()) {
        paint_no_preview(*painter, square);
    } else {
        painter->fillRect(square, color(QStringLiteral("card")));
        if (!pixmap.isNull()) {
            // The picture's size in logical pixels, as the model fitted it.
            const QSize size = pixmap.deviceIndependentSize().toSize();
            painter->drawPixmap(left + floor_div(s - size.width(), 2), top + floor_div(s - size.height(), 2), pixmap);
        }
    }

    // A side of 200 gives 25 px badges; a side of 100 would give 12, so the minimum of 16 applies.
    const int badge = std::max(16, s / 8);
    int y = top + 4;
    const int badge_left = left + s - badge - 4;
    if (card->is_favorite) {
        const QRect box(badge_left, y, badge, badge);
        painter->fillRect(box, color(QStringLiteral("paper")));
        const QPoint centre = box.center();
        painter->fillPath(star_path(centre.x() + 0.5, centre.y() + 0.5, badge * 0.36), color(QStringLiteral("ink")));
        // Only a star moves y down, so the note badge takes the top corner on a card that is no
        // favourite.
        y += badge + 3;
    }
    if (!card->notes.isEmpty()) {
        const QRect box(badge_left, y, badge, badge);
        painter->fillRect(box, color(QStringLiteral("paper")));
        painter->setPen(QPen(color(QStringLiteral("ink")), 1.2, Qt::SolidLine, Qt::SquareCap));
        const double inset = badge * 0.26;
        for (int i = 0; i < 3; ++i) {
            // Three evenly spaced lines: for a 25 px badge the inset is 6.5 and the step 6, which
            // puts them at 6.5, 12.5 and 18.5 px.
            const double line_y = box.top() + inset + i * (badge - 2 * inset) / 2;
            painter->drawLine(QPointF(box.left() + inset, line_y), QPointF(box.left() + badge - inset, line_y));
        }
    }

    const QRect brackets = square.adjusted(-5, -5, 5, 5);
    // Selection is tested first, so a selected card keeps its stronger brackets under the mouse.
    if (selected)
        viewfinder(*painter, brackets, color(QStringLiteral("ink")), 12, 1.5);
    else if (hovered)
        viewfinder(*painter, brackets, color(QStringLiteral("ink_3")), 12, 1.0);

    // The line starts 6 px below the square and ends 4 px above the bottom of a cell of the hinted
    // height.
    const QRect text_line(left, top + s + 6, s, CARD_TEXT_H - 10);
    int x = text_line.left();
    if (selected) {
        painter->fillRect(QRect(x, text_line.center().y() - 2, 7, 7), color(QStringLiteral("brand")));
        x += 13;
    }

    int reserved = 0;
    if (card->is_downloaded && !card->cached_resolution.isEmpty()) {
        const QString res = card->cached_resolution;
        const QFont small = font(QStringLiteral("small"));
        painter->setFont(small);
        reserved = QFontMetrics(small).horizontalAdvance(res);
        painter->setPen(color(QStringLiteral("ink_3")));
        painter->drawText(QRect(text_line.right() - reserved + 1, text_line.top(), reserved, text_line.height()),
                          Qt::AlignRight | Qt::AlignVCenter, res);
        painter->fillRect(QRect(text_line.right() - reserved - 10, text_line.center().y() - 2, 6, 6),
                          color(QStringLiteral("kind_platform")));
        // The extra 16 px cover the small square and the gaps beside it. For a resolution text 14
        // px wide, 30 px are reserved, and the name's rectangle ends 6 px before the square.
        reserved += 16;
    }

    const QFont name_font = font(QStringLiteral("card"));
    painter->setFont(name_font);
    painter->setPen(color(selected ? QStringLiteral("ink") : QStringLiteral("ink_2")));
    // The lower bound keeps the width positive for the cut and the elision on a very narrow card.
    const int avail = std::max(10, text_line.right() - x - reserved);
    // A name with more characters than the line has pixels cannot show whole: no more of it
    // than that is measured.
    const QString name = record_fields::cut(card->display.value_or(QString()), avail);
    painter->drawText(QRect(x, text_line.top(), avail, text_line.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(name_font).elidedText(name, Qt::ElideRight, avail));

    painter->restore();
}

bool MaterialDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                 const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event == nullptr || view == nullptr || event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QString text = index.data(Qt::ToolTipRole).toString();
    // An empty text hides a tooltip still showing from another card, and the event counts as
    // handled.
    if (text.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    // Escaped and wrapped as rich text, so that no name is ever read as markup.
    QString html = text.toHtmlEscaped();
    // Line breaks are replaced after the escaping; the other way round, the inserted tags would be
    // escaped too and shown as text.
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    // Passing the cell's rectangle makes Qt hide the tooltip once the mouse leaves this card.
    QToolTip::showText(event->globalPos(), QStringLiteral("<qt>") + html + QStringLiteral("</qt>"), view,
                       option.rect);
    return true;
}

}  // namespace qor::ui
