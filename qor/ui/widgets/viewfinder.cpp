/*
 * Draws two lines from each corner of the rectangle with a single pen.
 */
#include "qor/ui/widgets/viewfinder.h"

#include <QLineF>
#include <QPainter>
#include <QPen>

namespace qor::ui {

void draw_viewfinder(QPainter& painter, const QRect& r, const QColor& ink, int length, double width)
{
    painter.setPen(QPen(ink, width, Qt::SolidLine, Qt::FlatCap));
    // Half the default 1.5 px pen, so that its outer edge meets the boundary.
    const double left = r.left() + 0.75;
    const double top = r.top() + 0.75;
    // QRect::right() is the last pixel, one short of the edge: for a width of 200, 199 + 0.25 +
    // 0.75 gives 200.
    const double right = r.right() + 0.25;
    const double bottom = r.bottom() + 0.25;
    const double n = length;
    const QLineF arms[] = {
        {left, top, left + n, top},          {left, top, left, top + n},
        {right, top, right - n, top},        {right, top, right, top + n},
        {left, bottom, left + n, bottom},    {left, bottom, left, bottom - n},
        {right, bottom, right - n, bottom},  {right, bottom, right, bottom - n},
    };
    for (const QLineF& arm : arms)
        painter.drawLine(arm.p1(), arm.p2());
}

}  // namespace qor::ui
