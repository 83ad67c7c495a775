// Runs with QT_SCALE_FACTOR=2: the widgets see a device pixel ratio of 2.
#include <QPixmap>
#include <gtest/gtest.h>

#include "qor/ui/widgets/print_view.h"
#include "tests/ui/theme_fixture.h"

using qor::test::ThemeTest;
using qor::ui::PrintView;

TEST_F(ThemeTest, PrintViewScalesForTheScreenRatioOnce)
{
    PrintView view;
    view.resize(320, 320);
    view.show();
    // Stops here if the ratio is wrong, because the sizes and pixel positions below depend on it.
    ASSERT_DOUBLE_EQ(view.devicePixelRatioF(), 2.0) << "QT_SCALE_FACTOR=2 is not in effect";
    QPixmap image(400, 200);
    image.fill(Qt::darkCyan);
    view.setPixmap(image);

    const QPixmap first = view.grab();
    EXPECT_EQ(first.size(), QSize(640, 640));
    ASSERT_TRUE(view.cached().has_value());
    // The 306 px print area times 2 gives a 612 px target, and the 2:1 image fits it at 612 × 306.
    EXPECT_EQ(view.cached()->size(), QSize(612, 306));
    EXPECT_DOUBLE_EQ(view.cached()->devicePixelRatio(), 2.0);
    // Logical 306 × 153 drawn at (7, 83): device pixels from (14, 166).
    const QImage shot = first.toImage();
    EXPECT_EQ(shot.pixelColor(100, 166), QColor(Qt::darkCyan));
    EXPECT_NE(shot.pixelColor(100, 165), QColor(Qt::darkCyan));
    EXPECT_EQ(view.rescale_count(), 1);

    // Size and ratio are unchanged, so repeated paints have to reuse the first scaled copy.
    view.grab();
    view.update();
    view.grab();
    EXPECT_EQ(view.rescale_count(), 1);
}
