#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRect>
#include <QStyledItemDelegate>

class QPainter;

namespace qor::ui {

// Paints every cell of the material grid as a card: the thumbnail square in the theme's card
// colour with the picture centred in it, favourite and note badges in its top-right corner,
// corner brackets when the card is selected or under the mouse, and one line under the square
// with the name and, for a downloaded material, its resolution. Reads the model, the option and
// the theme at every paint; keeps nothing.
class MaterialDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Shows the card's tooltip as plain text, whatever the catalogue's names hold.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The thumbnail side the index's model uses (THUMB_INITIAL_DISPLAY when it offers none).
    static int icon_size_of(const QModelIndex& index);
};

// A closed ten-point star around (cx, cy): outer radius r, inner 0.45 r, the first point
// straight above the centre, then clockwise on screen.
QPainterPath star_path(double cx, double cy, double r);

// Corner brackets on the outer edges of r: two arms of `length` px per corner running inwards
// along the edges, with a flat-capped pen of the given width.
void viewfinder(QPainter& painter, const QRect& r, const QColor& ink, int length = 12, double width = 1.5);

}  // namespace qor::ui
