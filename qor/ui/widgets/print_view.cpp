/*
 * Paints either an image or a text into a square and keeps a copy of the image scaled for the
 * screen between paints. The setters and a resize only drop that copy; the next paintEvent makes a
 * new one from the untouched source, so repeated resizing does not degrade the picture. Painting,
 * area_resized and image_target share the same static geometry helpers, which keeps their sizes in
 * step.
 */
#include "qor/ui/widgets/print_view.h"

#include <algorithm>

#include <QPainter>
#include <QResizeEvent>

#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/viewfinder.h"

namespace qor::ui {

PrintView::PrintView(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(200, 200);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void PrintView::setPixmap(const QPixmap& pixmap)
{
    // A null pixmap leaves m_text as it is, so a text set earlier stays on view.
    if (pixmap.isNull()) {
        m_source.reset();
    } else {
        m_source = pixmap;
        m_text.clear();
    }
    m_scaled.reset();
    update();
}

void PrintView::setText(const QString& text)
{
    m_text = text;
    m_source.reset();
    m_scaled.reset();
    update();
}

QSize PrintView::sizeHint() const
{
    return {320, 320};
}

bool PrintView::hasHeightForWidth() const
{
    return true;
}

int PrintView::heightForWidth(int w) const
{
    return w;
}

QRect PrintView::print_rect_for(const QSize& widget_size)
{
    const int side = std::min(widget_size.width(), widget_size.height());
    return {INSET, INSET, side - 2 * INSET, side - 2 * INSET};
}

QSize PrintView::target_size(const QRect& print_rect, double dpr)
{
    // The casts cut fractions off: a 186 px area at a ratio of 1.25 gives 232, not 232.5.
    return {static_cast<int>(print_rect.width() * dpr), static_cast<int>(print_rect.height() * dpr)};
}

bool PrintView::needs_rescale(const std::optional<QSize>& cache_px, const QSize& target)
{
    if (!cache_px)
        return true;
    if (cache_px->width() > target.width())
        return true;
    // Scaling with the aspect ratio kept fills only one side, so a match on either side counts as
    // fitting. A 400x200 image scaled into 186x186 becomes 186x93; asking for both sides to match
    // would scale it again at every paint.
    return cache_px->width() != target.width() && cache_px->height() != target.height();
}

QSize PrintView::image_target() const
{
    return target_size(print_rect(), devicePixelRatioF());
}

void PrintView::resizeEvent(QResizeEvent* event)
{
    m_scaled.reset();
    QWidget::resizeEvent(event);
    // Only the smaller side counts: going from 300x200 to 400x200 leaves the print area alone and
    // emits nothing.
    if (print_rect_for(event->size()) != print_rect_for(event->oldSize()))
        emit area_resized();
}

void PrintView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect area = print_rect();
    painter.fillRect(area, color(QStringLiteral("card")));

    if (m_source) {
        const double dpr = devicePixelRatioF();
        const QSize target = target_size(area, dpr);
        const std::optional<QSize> cache_px = m_scaled ? std::optional<QSize>(m_scaled->size()) : std::nullopt;
        if (needs_rescale(cache_px, target)) {
            QPixmap scaled = m_source->scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            // With the ratio set, drawPixmap takes the pixmap as size divided by ratio: 372 pixels
            // at ratio 2 cover 186 logical ones. The centring below divides in the same way.
            scaled.setDevicePixelRatio(dpr);
            m_scaled = scaled;
            ++m_rescales;
        }
        const double w = m_scaled->width() / m_scaled->devicePixelRatio();
        const double h = m_scaled->height() / m_scaled->devicePixelRatio();
        const int x = static_cast<int>(area.left() + (area.width() - w) / 2);
        const int y = static_cast<int>(area.top() + (area.height() - h) / 2);
        painter.drawPixmap(x, y, *m_scaled);
    } else if (!m_text.isEmpty()) {
        painter.setPen(color(QStringLiteral("ink")));
        painter.setFont(qor::ui::font(QStringLiteral("small")));
        painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, m_text);
    }

    const int side = std::min(width(), height());
    draw_viewfinder(painter, QRect(0, 0, side, side), color(QStringLiteral("ink")));
    painter.end();
}

}  // namespace qor::ui
