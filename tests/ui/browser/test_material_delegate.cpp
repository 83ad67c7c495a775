/*
 * Paints cards of a MaterialListModel into images and checks chosen pixels and colour counts
 * against the theme. The fixture tests store records through show(), change the model where
 * needed, and render a row with paint_cell, mostly at the size hint, so pixel positions follow
 * from the icon size. Expected colours are looked up by token at each check and so follow the
 * theme in force. The last test calls the star and bracket functions without a model.
 */
#include "qor/ui/browser/material_delegate.h"
#include "qor/ui/theme/styles.h"
#include "tests/support/pixels.h"
#include "tests/ui/browser/browser_fixture.h"

using qor::core::MaterialRecord;
using qor::test::count_color;
using qor::test::hex_at;
using qor::test::paint_cell;
using qor::ui::color;
using qor::ui::MaterialListModel;

namespace {

class MaterialDelegateTest : public qor::test::BrowserTest {
protected:
    void show(std::vector<MaterialRecord> records)
    {
        model.set_database(&db());
        model.set_materials(store(std::move(records)));
    }

    // QColor::name() gives lower-case digits; upper case matches the form of hex_at, which is
    // compared with literals like #12AB34.
    static QString hex(const char* token) { return color(token).name().toUpper(); }

    MaterialListModel model;
};

// The cell the grid gives a card at icon size s when the cell is exactly the size hint.
QSize cell_for(int s)
{
    // At s = 128 this is 148 × 168: 10 px around the square on three sides and 30 px below it for
    // the text. It must stay equal to MaterialDelegate::sizeHint.
    return {s + 20, s + 40};
}

}  // namespace

TEST_F(MaterialDelegateTest, CentresANonSquarePictureInTheCardSquare)
{
    show({{{"id", "A"}}});
    QPixmap picture(128, 96);
    picture.fill(QColor("#12AB34"));
    model.set_thumbnail("A", picture);
    const QImage image = paint_cell(model, 0, cell_for(128));
    // L = 10, T = 10: the picture starts 16 px down, with card-coloured bands above and below.
    EXPECT_EQ(hex_at(image, 10, 10 + 16), "#12AB34");
    EXPECT_EQ(hex_at(image, 137, 10 + 16 + 95), "#12AB34");
    EXPECT_EQ(hex_at(image, 10, 10 + 15), hex("card"));
    EXPECT_EQ(hex_at(image, 10, 10 + 16 + 96), hex("card"));
    EXPECT_EQ(qor::test::alpha_at(image, 9, 50), 0);  // the cell has no background of its own
}

TEST_F(MaterialDelegateTest, ACardWhoseThumbnailFailedLooksEmptyNotLoading)
{
    show({{{"id", "loading"}}, {{"id", "failed"}}});
    model.set_thumbnail_failed("failed");
    for (const char* theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        qor::ui::apply_theme(theme);
        const QImage loading = paint_cell(model, 0, cell_for(128));
        const QImage failed = paint_cell(model, 1, cell_for(128));
        EXPECT_EQ(hex_at(loading, 20, 20), hex("card"));
        EXPECT_EQ(hex_at(failed, 20, 20), hex("paper"));
        EXPECT_EQ(hex_at(failed, 10, 40), hex("rule"));  // the square's frame
        // "No preview" written inside the frame; nothing inside a loading card's square.
        const QRect inside(11, 11, 126, 126);
        // Of the 126 × 126 = 15,876 pixels more than 50 must differ from the paper; exact glyph
        // pixels are not checked.
        EXPECT_LT(count_color(failed, inside, color("paper")), inside.width() * inside.height() - 50);
        EXPECT_EQ(count_color(loading, inside, color("card")), inside.width() * inside.height());
    }
}

TEST_F(MaterialDelegateTest, BadgesSitInTheTopRightCorner)
{
    // Notes of two blanks still earn a badge: row 1 is checked like the other badge rows.
    show({{{"id", "fav"}, {"is_favorite", 1}},
          {{"id", "note"}, {"notes", "  "}},
          {{"id", "both"}, {"is_favorite", 1}, {"notes", "x"}},
          {{"id", "none"}}});
    const struct {
        int s;
        int b;
    } sizes[] = {{128, 16}, {184, 23}, {256, 32}};
    for (const auto& size : sizes) {
        model.set_icon_size(size.s);
        // For s = 128 and b = 16 this is 118: the badge covers columns 118 to 133, leaving 4 px up
        // to the square's last column, 137.
        const int left = 10 + size.s - size.b - 4;
        const int top = 10 + 4;
        for (int row = 0; row < 3; ++row) {
            const QImage image = paint_cell(model, row, cell_for(size.s));
            // The badge's corner pixel shows the paper colour; the star and lines keep off it.
            EXPECT_EQ(hex_at(image, left, top), hex("paper")) << size.s << " row " << row;
            EXPECT_EQ(hex_at(image, left + size.b - 1, top + size.b - 1), hex("paper"));
            EXPECT_EQ(hex_at(image, left - 1, top), hex("card"));
            // For b = 16 the first badge ends at row 29 and this is row 33: card colour again with
            // one badge, but already inside the second when both are stacked.
            const QString below = hex_at(image, left, top + size.b + 3);
            EXPECT_EQ(below, row == 2 ? hex("paper") : hex("card")) << size.s << " row " << row;
        }
        const QImage plain = paint_cell(model, 3, cell_for(size.s));
        EXPECT_EQ(hex_at(plain, left, top), hex("card"));
    }
}

TEST_F(MaterialDelegateTest, BracketsShowSelectionOverHover)
{
    show({{{"id", "A"}}});
    const QSize cell = cell_for(128);
    const QImage plain = paint_cell(model, 0, cell);
    const QImage hovered = paint_cell(model, 0, cell, QStyle::State_MouseOver);
    // Both flags are set, as with the pointer over a selected card, so the absent ink_3 shows that
    // selection replaces hover.
    const QImage selected = paint_cell(model, 0, cell, QStyle::State_Selected | QStyle::State_MouseOver);
    // The bracket rectangle is the square grown by 5: its top-left arm runs along y = 5 from x = 5.
    const QRect arm(6, 5, 8, 1);
    EXPECT_EQ(count_color(plain, arm, color("ink")) + count_color(plain, arm, color("ink_3")), 0);
    EXPECT_GT(count_color(hovered, arm, color("ink_3")), 0);
    EXPECT_EQ(count_color(hovered, arm, color("ink")), 0);
    EXPECT_GT(count_color(selected, arm, color("ink")), 0);
    EXPECT_EQ(count_color(selected, arm, color("ink_3")), 0);
}

TEST_F(MaterialDelegateTest, SelectionMarkerAndResolution)
{
    // The first row is downloaded and has a resolution; the other two each lack one of these and
    // must show no kind_platform colour.
    show({{{"id", "dl"}, {"name", "Downloaded"}, {"is_downloaded", 1}, {"cached_resolution", "4K"}},
          {{"id", "dl-nores"}, {"name", "No resolution"}, {"is_downloaded", 1}},
          {{"id", "remote"}, {"name", "Remote"}, {"is_downloaded", 0}, {"cached_resolution", "2K"}}});
    const QSize cell = cell_for(128);
    const QRect text_line(10, 10 + 128 + 6, 128, 20);
    const QRect marker(10, text_line.top() + 7, 7, 7);

    const QImage selected = paint_cell(model, 0, cell, QStyle::State_Selected);
    EXPECT_EQ(count_color(selected, marker, color("brand")), 49);
    const QImage unselected = paint_cell(model, 0, cell);
    EXPECT_EQ(count_color(unselected, marker, color("brand")), 0);

    EXPECT_EQ(count_color(unselected, text_line, color("kind_platform")), 36);
    EXPECT_EQ(count_color(paint_cell(model, 1, cell), text_line, color("kind_platform")), 0);
    EXPECT_EQ(count_color(paint_cell(model, 2, cell), text_line, color("kind_platform")), 0);
}

TEST_F(MaterialDelegateTest, SizeHintFollowsTheIconSizeAndRowsWithoutRecordsStayBlank)
{
    show({{{"id", "A"}}});
    qor::ui::MaterialDelegate delegate;
    // An empty style option is enough: the size follows the model's icon size, reached through the
    // index.
    EXPECT_EQ(delegate.sizeHint({}, model.index(0)), QSize(148, 168));
    model.set_icon_size(256);
    EXPECT_EQ(delegate.sizeHint({}, model.index(0)), QSize(276, 296));

    // Row 1 is past the single record; even the selected state may draw nothing there.
    const QImage past_end = paint_cell(model, 1, cell_for(256), QStyle::State_Selected);
    EXPECT_TRUE(qor::test::painted_bounds(past_end).isEmpty());
}

TEST(CardShapes, StarAndBrackets)
{
    const QPainterPath star = qor::ui::star_path(10, 10, 5);
    ASSERT_EQ(star.elementCount(), 11);  // ten points and the closing line
    EXPECT_NEAR(star.elementAt(0).x, 10, 1e-9);
    EXPECT_NEAR(star.elementAt(0).y, 5, 1e-9);
    // Element 1 is an inner point: radius 5 × 0.45 = 2.25, turned 36 degrees on from the top, so x
    // is about 11.32.
    EXPECT_NEAR(star.elementAt(1).x, 10 + 2.25 * std::cos(-M_PI / 2 + M_PI / 5), 1e-9);
    EXPECT_GT(star.elementAt(2).x, 10);  // clockwise on screen

    QImage image(40, 40, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 2 px pen centred on the edges at 10 and 30 covers 9 to 10 and 29 to 30, hence painted
    // bounds of 22 px starting at 9.
    qor::ui::viewfinder(painter, QRect(10, 10, 20, 20), Qt::black, 4, 2.0);
    painter.end();
    // Arms lie on the outer edges (10 and 30) and reach 4 px inwards.
    EXPECT_EQ(qor::test::painted_bounds(image), QRect(9, 9, 22, 22));
    EXPECT_EQ(qor::test::alpha_at(image, 20, 10), 0);
}
