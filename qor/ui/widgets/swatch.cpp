/*
 * Paints one palette colour, which is looked up by its token at paint time, so set_state only
 * swaps the values and asks for a repaint.
 */
#include "qor/ui/widgets/swatch.h"

#include <stdexcept>

#include <QPainter>
#include <QPen>

#include "qor/core/common/logging.h"
#include "qor/ui/theme/styles.h"

QOR_LOGGER("qor.ui.widgets")

namespace qor::ui {

Swatch::Swatch(const QString& token, int size, bool filled, QWidget* parent)
    : QWidget(parent), m_token(token), m_filled(filled)
{
    setFixedSize(size, size);
}

void Swatch::set_state(const QString& token, bool filled)
{
    m_token = token;
    m_filled = filled;
    update();
}

void Swatch::paintEvent(QPaintEvent*)
{
    QColor ink;
    // A failed lookup ends here with a warning and an unpainted square, because exceptions must
    // not leave a Qt event handler.
    try {
        ink = color(m_token);
    } catch (const std::out_of_range& e) {
        qCWarning(lc, "Swatch not painted: %s", e.what());
        return;
    }
    QPainter painter(this);
    if (m_filled) {
        painter.fillRect(rect(), ink);
    } else {
        painter.setPen(QPen(ink, 1));
        painter.setBrush(Qt::NoBrush);
        // A 1 px outline reaches one pixel past the rectangle's size, so a 9 px square is drawn as
        // 8x8 to stay inside.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    painter.end();
}

}  // namespace qor::ui
