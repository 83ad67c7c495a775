#pragma once

#include <optional>

#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

namespace qor::ui {

// A square image box: a print area in the card colour, the image scaled into it (or a
// placeholder text) and corner brackets around it. The square sits at the widget's top-left
// corner; layouts give it a square area through height-for-width. The scaled image is kept
// until the print area, the device pixel ratio or the image changes.
class PrintView : public QWidget {
    Q_OBJECT
public:
    static constexpr int INSET = 7;

    explicit PrintView(QWidget* parent = nullptr);

    // Shows the image (a null pixmap counts as none) and empties the text.
    void setPixmap(const QPixmap& pixmap);
    void clearPixmap() { setPixmap(QPixmap()); }
    // Shows the text in place of any image.
    void setText(const QString& text);

    bool has_pixmap() const { return m_source.has_value(); }
    QString text() const { return m_text; }
    // The scaled image of the last paint, if it is still valid.
    const std::optional<QPixmap>& cached() const { return m_scaled; }
    // How many times the image has been scaled for painting.
    int rescale_count() const { return m_rescales; }
    // The pixel size an image is drawn at now, at the widget's size and device pixel ratio: an
    // image of that size (or fitted inside it) is drawn without being scaled.
    QSize image_target() const;

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int w) const override;

    // The print area for a widget size: the top-left square of the smaller side, INSET px in.
    static QRect print_rect_for(const QSize& widget_size);
    // The pixel size an image is scaled to for a print area at a device pixel ratio.
    static QSize target_size(const QRect& print_rect, double dpr);
    // Whether a cached image of cache_px pixels must be scaled again for target pixels.
    static bool needs_rescale(const std::optional<QSize>& cache_px, const QSize& target);

signals:
    // The print area changed size.
    void area_resized();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRect print_rect() const { return print_rect_for(size()); }

    std::optional<QPixmap> m_source;
    std::optional<QPixmap> m_scaled;
    QString m_text;
    int m_rescales = 0;
};

}  // namespace qor::ui
