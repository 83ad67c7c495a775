#pragma once

#include <QColor>
#include <QRect>

class QPainter;

namespace qor::ui {

// Draws four corner brackets inside r, each arm length px long, with a flat-capped pen of the
// given width whose outer edge lies on r's boundary at the default width. Leaves the pen set.
void draw_viewfinder(QPainter& painter, const QRect& r, const QColor& ink, int length = 16,
                     double width = 1.5);

}  // namespace qor::ui
