/*
 * Checks the geometry, caching and painted pixels of the small custom widgets. The static helpers
 * of PrintView and DitherBand are tested with tables of plain numbers, while the painting tests
 * render a widget to an image and read single pixels or count a colour. Expected colours come from
 * the theme tables, so those tests use ThemeTest, which resets the global theme around each one.
 * PrintView scales its image while painting, so a render has to come before its cache is
 * inspected.
 */
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>

#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/dither_band.h"
#include "qor/ui/widgets/print_view.h"
#include "qor/ui/widgets/swatch.h"
#include "qor/ui/widgets/viewfinder.h"
#include "tests/support/pixels.h"
#include "tests/ui/theme_fixture.h"

using namespace qor::ui;
using qor::test::ThemeTest;

namespace {

QPixmap solid(int w, int h, const QColor& c = QColor("#67BDAA"))
{
    QPixmap pixmap(w, h);
    pixmap.fill(c);
    return pixmap;
}

}  // namespace

TEST(PrintViewGeometry, SquareAtTheLeftEdge)
{
    // The square's side is the smaller widget dimension, inset by 7 px on every side: 300 × 200
    // gives 200 - 14 = 186. Spare width stays on the right, so x is 7 in every case.
    const struct {
        QSize widget;
        QRect print;
    } cases[] = {
        {{300, 200}, {7, 7, 186, 186}},
        {{320, 320}, {7, 7, 306, 306}},
        {{200, 500}, {7, 7, 186, 186}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrintView::print_rect_for(c.widget), c.print) << c.widget.width() << "x" << c.widget.height();

    PrintView view;
    EXPECT_EQ(view.sizeHint(), QSize(320, 320));
    EXPECT_EQ(view.minimumSize(), QSize(200, 200));
    EXPECT_TRUE(view.hasHeightForWidth());
    EXPECT_TRUE(view.sizePolicy().hasHeightForWidth());
    EXPECT_EQ(view.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(view.sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(view.heightForWidth(277), 277);
}

TEST(PrintViewGeometry, CacheRule)
{
    // Target size: the print area × ratio, truncated.
    EXPECT_EQ(PrintView::target_size({7, 7, 306, 306}, 1.0), QSize(306, 306));
    EXPECT_EQ(PrintView::target_size({7, 7, 306, 306}, 2.0), QSize(612, 612));
    // 301 × 1.25 = 376.25, which shows the truncation; the other products are whole numbers.
    EXPECT_EQ(PrintView::target_size({7, 7, 301, 301}, 1.25), QSize(376, 376));
    EXPECT_EQ(PrintView::target_size({7, 7, 186, 186}, 1.5), QSize(279, 279));

    // The cases follow one rule: the cached size is kept if it is no wider than the target and at
    // least one side equals it. So 153 × 306 stays for a 306 square, while 612 × 306 is scaled
    // again although its height matches.
    const struct {
        std::optional<QSize> cache;
        QSize target;
        bool rescale;
    } cases[] = {
        {std::nullopt, {306, 306}, true},
        {QSize(306, 153), {306, 306}, false},  // wide image: width fits, height free
        {QSize(153, 306), {306, 306}, false},  // tall image: height fits
        {QSize(612, 306), {306, 306}, true},   // ratio fell from 2 to 1: wider than the target
        {QSize(306, 153), {612, 612}, true},   // ratio rose: neither side fits
        {QSize(376, 376), {376, 376}, false},
        {QSize(300, 306), {306, 306}, false},  // one side equal is enough when not wider
        {QSize(307, 100), {306, 306}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrintView::needs_rescale(c.cache, c.target), c.rescale)
            << (c.cache ? c.cache->width() : -1) << "x" << (c.cache ? c.cache->height() : -1) << " -> "
            << c.target.width() << "x" << c.target.height();
}

TEST_F(ThemeTest, PrintViewPaintsTheImageCentredAndScalesItOnce)
{
    PrintView view;
    view.resize(320, 320);
    view.setPixmap(solid(400, 200));
    // The scaled copy is made during painting, so this render has to come before the cache checks.
    // Fitting 400 × 200 into a 306 px square gives 306 × 153.
    const QImage image = qor::test::render_at(view);
    ASSERT_TRUE(view.cached().has_value());
    EXPECT_EQ(view.cached()->size(), QSize(306, 153));
    EXPECT_DOUBLE_EQ(view.cached()->devicePixelRatio(), 1.0);
    // Drawn at (7, 83): 83.5 truncated; the print area shows above and below.
    EXPECT_EQ(qor::test::hex_at(image, 100, 83), "#67BDAA");
    EXPECT_EQ(qor::test::hex_at(image, 100, 82), DARK.at("card"));
    // The last image row: 83 + 153 - 1 = 235.
    EXPECT_EQ(qor::test::hex_at(image, 100, 235), "#67BDAA");
    EXPECT_EQ(qor::test::hex_at(image, 100, 236), DARK.at("card"));
    EXPECT_EQ(view.rescale_count(), 1);

    qor::test::render_at(view);
    EXPECT_EQ(view.rescale_count(), 1);
    // The print area shrinks to 300 - 14 = 286 px, so the cached 306 px copy is now too wide and a
    // second scaling is due.
    view.resize(300, 300);
    qor::test::render_at(view);
    EXPECT_EQ(view.rescale_count(), 2);
    EXPECT_EQ(view.cached()->size(), QSize(286, 143));
}

TEST_F(ThemeTest, PrintViewFrameAndPlaceholder)
{
    PrintView view;
    view.resize(300, 200);
    view.setText("No preview");
    const QImage image = qor::test::render_at(view);
    // Brackets on the 200 px square at the left: arms in ink along its edges, 16 px long, the
    // middle of each edge empty.
    for (const QPoint& p : {QPoint(1, 0), QPoint(0, 1), QPoint(15, 0), QPoint(198, 0), QPoint(199, 15),
                            QPoint(199, 198), QPoint(0, 198), QPoint(184, 199)}) {
        EXPECT_EQ(qor::test::hex_at(image, p.x(), p.y()), DARK.at("ink")) << p.x() << "," << p.y();
        EXPECT_EQ(qor::test::alpha_at(image, p.x(), p.y()), 255) << p.x() << "," << p.y();
    }
    // Just past the 16 px arm, which covers x 0 to 15.
    EXPECT_EQ(qor::test::alpha_at(image, 18, 0), 0);
    EXPECT_EQ(qor::test::alpha_at(image, 100, 0), 0);
    EXPECT_EQ(qor::test::alpha_at(image, 250, 100), 0);  // right of the square: nothing
    EXPECT_EQ(qor::test::hex_at(image, 8, 8), DARK.at("card"));
    // The placeholder in the main text colour, which reads on the card colour in either theme.
    EXPECT_GT(qor::test::count_color(image, {7, 7, 186, 186}, QColor(DARK.at("ink"))), 0);
}

TEST_F(ThemeTest, PrintViewTextImageAbsentSequence)
{
    PrintView view;
    view.resize(240, 240);
    const QRect area = PrintView::print_rect_for(view.size());
    const QColor card(DARK.at("card"));
    // Renders afresh on each call. An empty view gives the full area, 226 × 226 pixels, and
    // anything drawn on top lowers the count.
    const auto card_pixels = [&] { return qor::test::count_color(qor::test::render_at(view), area, card); };

    view.setText("Loading");
    EXPECT_EQ(view.text(), "Loading");
    EXPECT_LT(card_pixels(), area.width() * area.height());
    view.setPixmap(solid(50, 50));
    EXPECT_TRUE(view.text().isEmpty());
    EXPECT_TRUE(view.has_pixmap());
    // A null pixmap removes both the image and its scaled copy. The text was already cleared by
    // the real image, so only the card colour is left.
    view.setPixmap(QPixmap());
    EXPECT_FALSE(view.has_pixmap());
    EXPECT_FALSE(view.cached().has_value());
    EXPECT_EQ(card_pixels(), area.width() * area.height());

    // Text after an image drops the image; a null image keeps the text.
    view.setPixmap(solid(50, 50));
    view.setText("Missing");
    EXPECT_FALSE(view.has_pixmap());
    view.setPixmap(QPixmap());
    EXPECT_EQ(view.text(), "Missing");
}

TEST_F(ThemeTest, PrintViewTakesASquareInALayout)
{
    QWidget holder;
    auto* layout = new QHBoxLayout(&holder);
    // With the default margins the layout would add its own space, and the result would no longer
    // be the view's height alone.
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new PrintView;
    layout->addWidget(view);
    EXPECT_EQ(layout->heightForWidth(260), 260);
}

TEST(Viewfinder, BracketsReachTheRectangleEdges)
{
    QImage image(40, 30, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    draw_viewfinder(painter, QRect(5, 5, 30, 20), QColor("#F92C54"), 6);
    // draw_viewfinder leaves its pen set on the painter, and it has to be read before end(). The
    // flat cap matters for the arm length: a square cap would add half the pen width, 0.75 px, to
    // each end.
    EXPECT_EQ(painter.pen().capStyle(), Qt::FlatCap);
    EXPECT_DOUBLE_EQ(painter.pen().widthF(), 1.5);
    painter.end();
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    // The rectangle covers x 5 to 34 and y 5 to 24, so equal bounds mean that the strokes reach
    // the edges without spilling over them.
    EXPECT_EQ(qor::test::painted_bounds(argb), QRect(5, 5, 30, 20));
    // The arms lie on the edges; the corner pixel itself is a quarter covered by each arm.
    for (const QPoint& p : {QPoint(6, 5), QPoint(5, 6), QPoint(33, 5), QPoint(34, 6), QPoint(6, 24),
                            QPoint(5, 23), QPoint(33, 24), QPoint(34, 23)})
        EXPECT_EQ(qor::test::alpha_at(argb, p.x(), p.y()), 255) << p.x() << "," << p.y();
    EXPECT_GT(qor::test::alpha_at(argb, 5, 5), 0);
    EXPECT_LT(qor::test::alpha_at(argb, 5, 5), 255);
    EXPECT_EQ(qor::test::alpha_at(argb, 20, 5), 0);   // between the arms of the top edge
    EXPECT_EQ(qor::test::alpha_at(argb, 12, 5), 0);   // an arm is 6 px long
    // The last pixel of the arm: 6 px from x 5 cover 5 to 10.
    EXPECT_EQ(qor::test::alpha_at(argb, 10, 5), 255);
}

TEST(DitherBand, WorkedExample)
{
    using Rows = std::vector<std::vector<int>>;
    // The arguments are columns, rows and progress, and the result lists the lit columns of each
    // row. From 0.05 through 0.5 to 1.0, columns are only added, never switched off.
    EXPECT_EQ(DitherBand::lit_columns(16, 4, 0.05), (Rows{{0}, {0}, {0}, {0}}));
    EXPECT_EQ(DitherBand::lit_columns(16, 4, 0.5), (Rows{{0, 1, 2, 3, 4}, {0, 1, 2}, {0, 3, 4}, {0, 1, 2}}));
    EXPECT_EQ(DitherBand::lit_columns(16, 4, 1.0),
              (Rows{{0, 1, 2, 3, 4, 7, 8, 12}, {0, 1, 2, 4, 5, 6, 10}, {0, 1, 2, 3, 4, 8}, {0, 1, 2, 5, 6, 11}}));
    // Any progress above zero shows at least column 0 here, so a tiny value can be told from none.
    // Exactly 0 lights nothing.
    EXPECT_EQ(DitherBand::lit_columns(64, 4, 0.001), (Rows{{0}, {0}, {0}, {0}}));
    EXPECT_EQ(DitherBand::lit_columns(64, 4, 0.0), (Rows{{}, {}, {}, {}}));
    // A single column is also the last one, and it stays unlit even at full progress.
    EXPECT_EQ(DitherBand::lit_columns(1, 2, 1.0), (Rows{{}, {}}));
}

TEST(DitherBand, ProgressIsClampedAndHeightFollowsWidth)
{
    DitherBand band;
    EXPECT_EQ(band.progress(), 0.0);
    const struct {
        double in, stored;
    } values[] = {{2, 1.0}, {-1, 0.0}, {0.25, 0.25}, {1.0, 1.0}, {0.0, 0.0}};
    for (const auto& v : values) {
        band.set_progress(v.in);
        EXPECT_EQ(band.progress(), v.stored) << v.in;
    }
    // The heights match width / 16 rounded half to even, with a floor of 8: 360 gives 22.5 and so
    // 22, 376 gives 23.5 and so 24, and 100 gives 6.25, which is raised to 8. Plain rounding up of
    // halves would break the 360, 328 and 1000 cases.
    const struct {
        int w, h;
    } heights[] = {{360, 22}, {376, 24}, {100, 8}, {328, 20}, {0, 8}, {1000, 62}};
    for (const auto& h : heights)
        EXPECT_EQ(band.heightForWidth(h.w), h.h) << h.w;
    EXPECT_EQ(band.sizeHint(), QSize(360, 22));
    EXPECT_EQ(band.minimumHeight(), 16);
    // heightForWidth() answers when called, but the size policy does not announce it.
    EXPECT_FALSE(band.sizePolicy().hasHeightForWidth());
    EXPECT_EQ(band.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
}

TEST_F(ThemeTest, DitherBandPaintsCellsCentredAndCutAtTheEdges)
{
    DitherBand band;
    band.resize(400, 20);
    // At zero progress nothing is painted, not even a background.
    EXPECT_TRUE(qor::test::painted_bounds(qor::test::render_at(band)).isEmpty());

    band.set_progress(1.0);
    const QImage image = qor::test::render_at(band);
    const QColor ink(DARK.at("ink"));
    // Cell 6.25 px, grid 25 px high from y -2.5: row 0 spans -2.06..3.31 and row 3 16.69..22.06.
    // Column 0 of each row is lit: x 0.44..5.81.
    EXPECT_EQ(qor::test::hex_at(image, 3, 0), DARK.at("ink"));
    EXPECT_EQ(qor::test::hex_at(image, 3, 19), DARK.at("ink"));
    EXPECT_EQ(qor::test::hex_at(image, 3, 4), DARK.at("ink"));       // row 1: 4.19..9.56
    // Row 0 ends at 3.31 and so covers part of this pixel, but not its centre at 3.5. Full
    // transparency here means that edges are not blended.
    EXPECT_EQ(qor::test::alpha_at(image, 3, 3), 0);                  // between rows 0 and 1
    EXPECT_EQ(qor::test::alpha_at(image, 399, 10), 0);               // the last column is never lit
    EXPECT_EQ(qor::test::alpha_at(image, 6, 10), 0);                 // the gap between cells
    // Every painted pixel is ink: no background is filled.
    const QRect bounds = qor::test::painted_bounds(image);
    // The 25 px grid is taller than the 20 px widget, so the outer rows are cut and paint reaches
    // both edges.
    EXPECT_EQ(bounds.top(), 0);
    EXPECT_EQ(bounds.bottom(), 19);
    // Counted so that the colour check in the loop cannot pass merely because nothing was painted.
    int painted = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qor::test::alpha_at(image, x, y) > 0) {
                ++painted;
                EXPECT_EQ(image.pixelColor(x, y).rgb(), ink.rgb()) << x << "," << y;
            }
    EXPECT_GT(painted, 0);
}

TEST_F(ThemeTest, SwatchFilledAndOutlined)
{
    Swatch outline("brand", 9, false);
    EXPECT_EQ(outline.size(), QSize(9, 9));
    EXPECT_EQ(outline.minimumSize(), outline.maximumSize());
    const QImage o = qor::test::render_at(outline);
    // Walks all four edges of the 9 px square at once; the corners are checked twice.
    for (int i = 0; i <= 8; ++i) {
        EXPECT_EQ(qor::test::hex_at(o, i, 0), "#F92C54") << i;
        EXPECT_EQ(qor::test::hex_at(o, i, 8), "#F92C54") << i;
        EXPECT_EQ(qor::test::hex_at(o, 0, i), "#F92C54") << i;
        EXPECT_EQ(qor::test::hex_at(o, 8, i), "#F92C54") << i;
    }
    EXPECT_EQ(qor::test::alpha_at(o, 4, 4), 0);
    EXPECT_EQ(qor::test::painted_bounds(o), QRect(0, 0, 9, 9));

    Swatch filled;
    EXPECT_EQ(filled.token(), "ink_3");
    EXPECT_TRUE(filled.filled());
    EXPECT_EQ(qor::test::count_color(qor::test::render_at(filled), {0, 0, 9, 9}, QColor(DARK.at("ink_3"))), 81);

    // The colour is looked up at each paint: a theme change shows at the next one.
    outline.set_state("kind_platform");
    EXPECT_TRUE(outline.filled());
    // The swatches are not told of the change; the renders below have to pick it up themselves.
    // The fixture's TearDown resets the theme for later tests.
    set_current_theme("light");
    filled.set_state("ink", false);
    EXPECT_EQ(qor::test::hex_at(qor::test::render_at(filled), 0, 0), LIGHT.at("ink"));
    EXPECT_EQ(qor::test::count_color(qor::test::render_at(outline), {0, 0, 9, 9}, QColor("#67BDAA")), 81);
}
