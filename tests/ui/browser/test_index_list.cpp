/*
 * Checks IndexList, a list whose rows each carry a label, an optional key and an optional count,
 * and the small widgets made by rule and toggle. The list tests fill it with set_rows, choose by
 * key and watch choice_changed, which stays quiet for refills and count updates. The painting test
 * calls the list's delegate directly on an image and counts pixels of theme colours, so no window
 * or mouse is needed.
 */
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include "qor/ui/browser/index_list.h"
#include "qor/ui/theme/styles.h"
#include "tests/support/pixels.h"
#include "tests/ui/theme_fixture.h"

using qor::ui::IndexKey;
using qor::ui::IndexList;
using qor::ui::IndexRow;

namespace {

class IndexListTest : public qor::test::ThemeTest {};

// Paints one row on a transparent image, so the counted pixels come from the delegate. Selection
// and hover are taken from the state passed in, which need not match the list's own choice.
QImage paint_row(IndexList& list, int row, QStyle::State state, int width = 200)
{
    QImage image(width, IndexList::ROW_H, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, width, IndexList::ROW_H);
    option.state = state;
    list.itemDelegate()->paint(&painter, option, list.model()->index(row, 0));
    return image;
}

}  // namespace

TEST_F(IndexListTest, SetRowsChoosesTheKeptKeySilently)
{
    IndexList list;
    QSignalSpy choice(&list, &IndexList::choice_changed);
    list.set_rows({});
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.current_key(), std::nullopt);
    // The height is 26 for each row plus 2, so an empty list keeps 2.
    EXPECT_EQ(list.height(), 2);

    // A key that no row has, std::nullopt included, falls back to row 0. With duplicate keys the
    // last one wins: "x" is at rows 0 and 2, and 2 is chosen. An empty string and std::nullopt are
    // different keys.
    const struct {
        std::vector<IndexRow> rows;
        IndexKey keep;
        int current;
    } cases[] = {
        {{{"All", QString("All"), 5}, {"Wood", QString("Wood"), 2}}, QString("Wood"), 1},
        {{{"All", QString("All"), 5}, {"Wood", QString("Wood"), 2}}, QString("Gone"), 0},
        {{{"All", QString("All"), {}}, {"Wood", QString("Wood"), {}}}, std::nullopt, 0},
        {{{"a", QString("x"), {}}, {"b", QString("y"), {}}, {"c", QString("x"), {}}}, QString("x"), 2},
        {{{"Empty", QString(""), {}}, {"None", std::nullopt, {}}}, std::nullopt, 1},
        {{{"None", std::nullopt, {}}, {"Empty", QString(""), {}}}, QString(""), 1},
    };
    for (const auto& c : cases) {
        // The same list is refilled each time, so every case also replaces an earlier choice
        // without a signal.
        list.set_rows(c.rows, c.keep);
        EXPECT_EQ(list.currentRow(), c.current);
        EXPECT_TRUE(list.item(c.current)->isSelected());
        EXPECT_EQ(list.height(), static_cast<int>(c.rows.size()) * 26 + 2);
    }
    EXPECT_EQ(choice.count(), 0);
}

TEST_F(IndexListTest, SelectKeyAndCounts)
{
    IndexList list;
    list.set_rows({{"All", QString("All"), 10}, {"Wood", QString("Wood"), 4}, {"None", std::nullopt, 1}}, QString("All"));
    QSignalSpy choice(&list, &IndexList::choice_changed);
    // An unknown key leaves the choice alone and emits nothing.
    list.select_key(QString("Stone"));
    list.select_key(QString("All"));  // already chosen
    EXPECT_EQ(choice.count(), 0);
    // std::nullopt is a real key here and chooses the third row. current_key also returns it for
    // an empty list, so the signal count is what shows that a choice was made.
    list.select_key(std::nullopt);
    EXPECT_EQ(choice.count(), 1);
    EXPECT_EQ(list.current_key(), std::nullopt);
    list.select_key(QString("Wood"));
    EXPECT_EQ(list.current_key(), QString("Wood"));

    // Only rows named here change: "All" keeps 10, "Wood" goes from 4 to 7, the unknown "Stone" is
    // ignored, and an empty count clears the one on the last row.
    list.set_counts({{QString("Wood"), 7}, {QString("Stone"), 3}, {std::nullopt, std::nullopt}});
    EXPECT_EQ(list.item(0)->data(IndexList::ROLE_COUNT).toInt(), 10);
    EXPECT_EQ(list.item(1)->data(IndexList::ROLE_COUNT).toInt(), 7);
    EXPECT_FALSE(list.item(2)->data(IndexList::ROLE_COUNT).isValid());
    EXPECT_EQ(list.current_key(), QString("Wood"));
    EXPECT_EQ(choice.count(), 2);
}

TEST_F(IndexListTest, ChosenRowHasAMarkerAndNoHover)
{
    IndexList list;
    list.set_rows({{"Chosen", QString("a"), 1234}, {"Other", QString("b"), std::nullopt}});
    const QColor brand = qor::ui::color("brand");
    const QColor hover = qor::ui::color("hover");

    // Both states are set at once to show that selection wins over hover.
    const QImage chosen = paint_row(list, 0, QStyle::State_Selected | QStyle::State_MouseOver);
    EXPECT_EQ(qor::test::count_color(chosen, QRect(1, 10, 7, 7), brand), 49);
    // The marker is a filled square of 7 by 7, which is 49 pixels. Finding the same 49 over the
    // whole row shows that the brand colour appears nowhere else.
    EXPECT_EQ(qor::test::count_color(chosen, QRect(0, 0, 200, 26), brand), 49);
    EXPECT_EQ(qor::test::count_color(chosen, QRect(0, 0, 200, 4), hover), 0);
    // The count is drawn at the right edge, in the small type.
    EXPECT_GT(qor::test::count_color(chosen, QRect(150, 0, 48, 26), qor::ui::color("ink_3")), 0);

    const QImage hovered = paint_row(list, 1, QStyle::State_MouseOver);
    EXPECT_EQ(qor::test::count_color(hovered, QRect(0, 0, 200, 26), brand), 0);
    // More than 3000 of the 5200 pixels must have the hover colour. The lower bound leaves room
    // for the label and the edges.
    EXPECT_GT(qor::test::count_color(hovered, QRect(0, 0, 200, 26), hover), 150 * 20);
    // This row has no count, so nothing is drawn in the count's colour at the right.
    EXPECT_EQ(qor::test::count_color(hovered, QRect(150, 0, 50, 26), qor::ui::color("ink_3")), 0);
    EXPECT_EQ(list.itemDelegate()->sizeHint(QStyleOptionViewItem(), list.model()->index(0, 0)).height(), 26);
}

TEST(SidebarWidgets, RuleAndToggle)
{
    // No parent is passed, so the test owns these widgets and must delete them.
    std::unique_ptr<QFrame> line(qor::ui::rule());
    std::unique_ptr<QFrame> vline(qor::ui::rule(true));
    EXPECT_EQ(line->objectName(), "rule");
    EXPECT_EQ(vline->objectName(), "vrule");
    std::unique_ptr<QPushButton> plain(qor::ui::toggle("Any"));
    std::unique_ptr<QPushButton> tipped(qor::ui::toggle("S", "Small cards"));
    EXPECT_TRUE(plain->isCheckable());
    EXPECT_FALSE(plain->isChecked());
    EXPECT_TRUE(plain->toolTip().isEmpty());
    // Qt style sheets can select widgets by a dynamic property or an object name, so renaming
    // either can change how they look.
    EXPECT_TRUE(plain->property("toggle").toBool());
    EXPECT_EQ(plain->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(tipped->toolTip(), "Small cards");
}
