#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

class QWidget;

namespace qor::test {

// The widget painted into an image of its size × dpr pixels with that device pixel ratio,
// transparent where the widget paints nothing. The widget's own paint code still sees its
// screen's ratio.
QImage render_at(QWidget& widget, double dpr = 1.0);

// Moves the pointer onto the centre of a widget, showing and activating its window first, so
// that the widget takes its look under the mouse (the stylesheet's :hover rules only follow the
// real pointer). Only one widget is under the pointer at a time.
void hover(QWidget& widget);

// The colour of one pixel as #RRGGBB (alpha left out) and its alpha.
QString hex_at(const QImage& image, int x, int y);
int alpha_at(const QImage& image, int x, int y);

// How many pixels of a region have exactly this colour (alpha ignored unless it is 0, which
// never matches an opaque colour).
int count_color(const QImage& image, const QRect& region, const QColor& color);

// The smallest rectangle holding every pixel whose alpha is above zero; empty when none.
QRect painted_bounds(const QImage& image);

}  // namespace qor::test
