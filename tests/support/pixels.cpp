/*
 * Lets tests judge a widget by its pixels: render_at() paints it into an image, hover() brings out
 * its look under the mouse beforehand, and the other functions read colour, alpha and extent from
 * an image. Positions are image pixels, so at a ratio of 2 the widget's point (10, 5) is found at
 * (20, 10).
 */
#include "tests/support/pixels.h"

#include <QApplication>
#include <QPainter>
#include <QTest>
#include <QWindow>
#include <QWidget>

namespace qor::test {

QImage render_at(QWidget& widget, double dpr)
{
    // A widget that was never shown may not have its style applied yet.
    widget.ensurePolished();
    // A widget of 100 x 40 at a ratio of 1.5 gives 150 x 60 pixels.
    QImage image(widget.size() * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, which would otherwise fill the
    // transparent parts.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image.convertToFormat(QImage::Format_ARGB32);
}

void hover(QWidget& widget)
{
    QWidget* window = widget.window();
    window->show();
    QApplication::setActiveWindow(window);
    (void)QTest::qWaitForWindowActive(window, 2000);
    // Through the window, as the desktop would move it, from the window's far corner (the
    // pointer may already rest where the widget's centre is, left there for an earlier window).
    QWindow* handle = window->windowHandle();
    QTest::mouseMove(handle, QPoint(window->width() - 1, window->height() - 1));
    QTest::mouseMove(handle, widget.mapTo(window, widget.rect().center()));
    // Lets the widget handle the pointer's arrival before the caller looks at it.
    QApplication::processEvents();
}

QString hex_at(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y).name(QColor::HexRgb).toUpper();
}

int alpha_at(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y).alpha();
}

int count_color(const QImage& image, const QRect& region, const QColor& color)
{
    int count = 0;
    // Clipped so that no pixel outside the image is read; a region wholly outside counts 0.
    const QRect area = region.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // rgb() reports full alpha on both sides, so half-transparent red equals solid red.
            if (c.alpha() > 0 && c.rgb() == color.rgb())
                ++count;
        }
    return count;
}

QRect painted_bounds(const QImage& image)
{
    // Starts as a null rectangle, which a union ignores, so the first painted pixel sets the
    // bounds.
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

}  // namespace qor::test
