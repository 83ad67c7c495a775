#pragma once

#include <vector>

#include <QWidget>

namespace qor::ui {

// A strip of square cells that light up by an ordered dither as progress grows: dense at the
// left, thinning out towards the reach of the progress, dark beyond it.
class DitherBand : public QWidget {
    Q_OBJECT
public:
    explicit DitherBand(int cols = 64, int rows = 4, QWidget* parent = nullptr);

    // Stores value clamped to 0.0..1.0 and repaints.
    void set_progress(double value);
    double progress() const { return m_progress; }
    int cols() const { return m_cols; }
    int rows() const { return m_rows; }

    QSize sizeHint() const override;
    int heightForWidth(int w) const override;

    // Whether the cell at column x, row y is lit at a progress (the pattern the band paints).
    static bool is_lit(int x, int y, int cols, double progress);
    // The lit columns of each row, top row first.
    static std::vector<std::vector<int>> lit_columns(int cols, int rows, double progress);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_cols;
    int m_rows;
    double m_progress = 0.0;
};

}  // namespace qor::ui
