/*
 * Paints progress as a strip of dithered cells. Progress becomes a reach in columns, and a cell is
 * lit where a density falling from left to right beats a fixed threshold for its position.
 * Painting and the static queries share that test, so they agree.
 */
#include "qor/ui/widgets/dither_band.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QRectF>

#include "qor/ui/theme/styles.h"

namespace qor::ui {
namespace {

// The plastic-number low-discrepancy sequence in two dimensions (1/ρ and 1/ρ²).
constexpr double STEP_X = 0.7548776662;
constexpr double STEP_Y = 0.56984029;

double reach_of(int cols, double progress)
{
    return progress * (cols - 1);
}

// Needs reach > 0 and x <= reach: zero would divide by zero, and a larger x would give pow a
// negative base and so NaN. 64 columns at 0.5 give reach 31.5; column 0 then has density 1, above
// any threshold.
bool lit(int x, int y, double reach)
{
    const double density = std::pow(1.0 - x / reach, 1.6);
    const double threshold = std::fmod(STEP_X * x + STEP_Y * y, 1.0);
    return density > threshold;
}

}  // namespace

DitherBand::DitherBand(int cols, int rows, QWidget* parent)
    : QWidget(parent), m_cols(std::max(1, cols)), m_rows(std::max(1, rows))
{
    setMinimumHeight(16);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void DitherBand::set_progress(double value)
{
    // NaN becomes 0, since max keeps its first argument when the comparison fails.
    m_progress = std::min(std::max(0.0, value), 1.0);
    update();
}

QSize DitherBand::sizeHint() const
{
    return {360, 22};
}

int DitherBand::heightForWidth(int w) const
{
    // Width 360 with 64 by 4 cells gives 22.5, rounded half to even: 22, as in sizeHint.
    const double exact = double(w) * m_rows / m_cols;
    return std::max(8, static_cast<int>(std::nearbyint(exact)));
}

bool DitherBand::is_lit(int x, int y, int cols, double progress)
{
    const double reach = reach_of(cols, progress);
    return reach > 0 && x <= reach && lit(x, y, reach);
}

std::vector<std::vector<int>> DitherBand::lit_columns(int cols, int rows, double progress)
{
    std::vector<std::vector<int>> out(rows);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            if (is_lit(x, y, cols, progress))
                out[y].push_back(x);
    return out;
}

void DitherBand::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const double cell = double(width()) / m_cols;
    const double grid_height = cell * m_rows;
    // Negative when the grid is taller than the widget, which crops top and bottom alike.
    const double y0 = (height() - grid_height) / 2;
    const double reach = reach_of(m_cols, m_progress);
    if (reach > 0) {
        const QColor ink = color(QStringLiteral("ink"));
        for (int y = 0; y < m_rows; ++y) {
            for (int x = 0; x < m_cols; ++x) {
                if (x > reach)
                    break;
                if (lit(x, y, reach))
                    painter.fillRect(QRectF(x * cell + 0.07 * cell, y0 + y * cell + 0.07 * cell,
                                            0.86 * cell, 0.86 * cell),
                                     ink);
            }
        }
    }
    painter.end();
}

}  // namespace qor::ui
