/*
 * Drives a FilterBar through its own widgets and setters and checks what it announces. Each test
 * gets a new bar with one spy on filters_changed and one on icon_scale_changed. Typed search text
 * is announced after a delay, while the buttons and lists announce at once, so the search test has
 * to wait and the others compare counts straight away. Spy counts add up over a whole test, so an
 * expected figure includes the emissions of the steps before it, and adding or moving a step
 * shifts the later figures.
 */
#include <QButtonGroup>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include "qor/ui/browser/filter_bar.h"
#include "tests/ui/theme_fixture.h"

using qor::ui::FilterBar;
using qor::ui::IndexList;

namespace {

class FilterBarTest : public qor::test::ThemeTest {
protected:
    // The spies are attached once the bar is built, so emissions from its constructor are not
    // counted.
    void SetUp() override
    {
        ThemeTest::SetUp();
        bar = std::make_unique<FilterBar>();
        changed = std::make_unique<QSignalSpy>(bar.get(), &FilterBar::filters_changed);
        scales = std::make_unique<QSignalSpy>(bar.get(), &FilterBar::icon_scale_changed);
    }

    static QStringList labels(const IndexList* list)
    {
        QStringList out;
        for (int i = 0; i < list->count(); ++i)
            out << list->item(i)->text();
        return out;
    }

    // Finds a button by its exact text. The result is nullptr when none matches, and the callers
    // use it unchecked, so they must pass a text the group has. The cast relies on the group
    // holding only QPushButtons.
    QPushButton* resolution(const QString& text)
    {
        for (QAbstractButton* b : bar->resolution_group()->buttons())
            if (b->text() == text)
                return static_cast<QPushButton*>(b);
        return nullptr;
    }

    // Emissions within the debounce time and after it. On a machine too busy to look within
    // the debounce time, the first figure is taken as the count from before the change.
    std::pair<int, int> emissions_around_debounce()
    {
        const int before = changed->count();
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(FilterBar::DEBOUNCE_MS - 120);
        // Waking late means the delayed signal may already have come, rightly. Falling back to the
        // earlier count then keeps a slow machine from failing the test.
        const int early = clock.elapsed() < FilterBar::DEBOUNCE_MS - 10 ? changed->count() : before;
        // The two waits together last at least DEBOUNCE_MS + 120, so a pending emission has time
        // to arrive.
        QTest::qWait(240);
        return {early, changed->count()};
    }

    // The bar is declared before its spies, so it is destroyed after them.
    std::unique_ptr<FilterBar> bar;
    std::unique_ptr<QSignalSpy> changed;
    std::unique_ptr<QSignalSpy> scales;
};

}  // namespace

TEST_F(FilterBarTest, StartsAtItsDefaultsWithoutASignal)
{
    EXPECT_EQ(changed->count(), 0);
    EXPECT_EQ(bar->get_query(), "");
    EXPECT_EQ(bar->get_category(), "All");
    EXPECT_EQ(bar->get_sort_by(), "Name");
    EXPECT_EQ(bar->get_source(), "All");
    EXPECT_FALSE(bar->get_favorites_only());
    EXPECT_FALSE(bar->get_downloaded_only());
    EXPECT_EQ(bar->get_collection_id(), std::nullopt);
    EXPECT_EQ(bar->get_resolution(), "All");
    EXPECT_EQ(bar->search_field()->placeholderText(), "Search materials");
    EXPECT_EQ(bar->size_group()->checkedId(), 1);
    EXPECT_TRUE(bar->collection_heading()->isHidden());
    EXPECT_TRUE(bar->collection_list()->isHidden());
    EXPECT_TRUE(bar->collection_spacer()->isHidden());
    EXPECT_EQ(labels(bar->source_list()), QStringList{"All sources"});
    EXPECT_EQ(bar->header()->objectName(), "appHeader");
    EXPECT_EQ(bar->header()->height(), 52);
}

TEST_F(FilterBarTest, SearchTextIsDebounced)
{
    // Four key presses change the text four times but give one emission: 0 before the delay, 1
    // after it.
    QTest::keyClicks(bar->search_field(), "wood");
    EXPECT_EQ(emissions_around_debounce(), std::make_pair(0, 1));
    EXPECT_EQ(changed->at(0), (QVariantList{"wood", "All", "Name", "All"}));

    // Spaces only: an empty query, still announced.
    bar->search_field()->setText("   ");
    EXPECT_EQ(emissions_around_debounce(), std::make_pair(1, 2));
    EXPECT_EQ(bar->get_query(), "");

    // The return value goes by the text in the field, not by the query: three spaces count as
    // something to clear although the query is already empty. The second call finds an empty
    // field, returns false and starts no emission.
    EXPECT_TRUE(bar->clear_search());
    EXPECT_EQ(emissions_around_debounce(), std::make_pair(2, 3));
    EXPECT_FALSE(bar->clear_search());
    EXPECT_EQ(emissions_around_debounce(), std::make_pair(3, 3));

    // An immediate emission does not cancel a pending one.
    QTest::keyClicks(bar->search_field(), "m");
    bar->favorites_button()->click();
    EXPECT_EQ(changed->count(), 4);
    EXPECT_EQ(emissions_around_debounce(), std::make_pair(4, 5));
}

TEST_F(FilterBarTest, ControlsAnnounceAtOnce)
{
    // The lists need their rows before select_key can choose one. Filling them is silent.
    bar->set_sources({"ambientcg", "local"});
    bar->set_categories({"Wood"});
    bar->set_collections({{"c1", "Mine", "", 3}});
    EXPECT_EQ(changed->count(), 0);

    bar->sort_combo()->setCurrentText("Popularity");
    bar->downloaded_button()->click();
    bar->source_list()->select_key(QString("local"));
    bar->category_list()->select_key(QString("Wood"));
    bar->collection_list()->select_key(QString("c1"));
    resolution("2K")->click();
    resolution("2K")->click();  // already checked: announced again, still checked
    // One each for sort order, downloaded, source, category and collection, and two for the
    // resolution clicks.
    EXPECT_EQ(changed->count(), 7);
    // The signal carries query, category, sort order and source. The other filters are not among
    // its arguments and are read through their getters.
    EXPECT_EQ(changed->back(), (QVariantList{"", "Wood", "Popularity", "local"}));
    EXPECT_EQ(bar->get_resolution(), "2K");
    EXPECT_TRUE(bar->get_downloaded_only());
    EXPECT_EQ(bar->get_collection_id(), QString("c1"));

    // Card sizes: a click announces its scale, also when already checked; the setter is silent.
    bar->size_group()->button(3)->click();
    bar->size_group()->button(3)->click();
    EXPECT_EQ(scales->count(), 2);
    EXPECT_EQ(scales->at(1).at(0).toInt(), 3);
    bar->set_icon_scale(2);
    // 0 and 4 lie outside the button ids and are ignored, so 2 stays checked.
    bar->set_icon_scale(0);
    bar->set_icon_scale(4);
    EXPECT_EQ(bar->size_group()->checkedId(), 2);
    EXPECT_EQ(scales->count(), 2);
    EXPECT_EQ(changed->count(), 7);

    // Reset: once, everything back but the sort order and card size.
    bar->search_field()->setText("x");
    // Each reset announces once, even the second with nothing left to change: 7 + 2 = 9. No event
    // loop runs before the check, so a delayed emission for "x" cannot add to the count.
    bar->reset();
    bar->reset();
    EXPECT_EQ(changed->count(), 9);
    EXPECT_EQ(changed->back(), (QVariantList{"", "All", "Popularity", "All"}));
    EXPECT_FALSE(bar->get_downloaded_only());
    EXPECT_EQ(bar->get_collection_id(), std::nullopt);
    EXPECT_EQ(bar->get_resolution(), "All");
    EXPECT_EQ(bar->size_group()->checkedId(), 2);
}

TEST_F(FilterBarTest, SilentSettersOfTheShowToggles)
{
    QSignalSpy toggled(bar->favorites_button(), &QPushButton::toggled);
    // Silent here refers to the button's toggled signal. filters_changed is still emitted for
    // every call, also when the value stays the same, which makes 3.
    bar->set_favorites_only(true);
    bar->set_favorites_only(true);
    bar->set_downloaded_only(false);
    EXPECT_EQ(changed->count(), 3);
    EXPECT_EQ(toggled.count(), 0);
    EXPECT_TRUE(bar->get_favorites_only());
}

TEST_F(FilterBarTest, SourcesSortByRankThenKey)
{
    bar->set_sources({"zeta", "local", "Beta", "ambientcg", "custom", "tarnwick", "mIxEd"});
    // Four of the keys have a fixed place ahead of the rest, whatever the input order; the others
    // follow by key. A key without a special label gets a capital first letter and small letters
    // after it, as in "mIxEd" to "Mixed".
    EXPECT_EQ(labels(bar->source_list()), (QStringList{"All sources", "Tarnwick", "ambientCG", "My materials",
                                                       "Custom", "Beta", "Mixed", "Zeta"}));
    // The change of case also covers letters outside ASCII.
    EXPECT_EQ(FilterBar::source_label(QString::fromUtf8("\u00e9COLE")), QString::fromUtf8("\u00c9cole"));
}

TEST_F(FilterBarTest, CategoriesSortByCodePointAndKeepTheChoice)
{
    bar->set_categories({"Wood", "metal", "", "All", "Brick"});
    // The empty name and "All" are dropped from the input, since the list supplies its own first
    // row. Capitals sort before small letters, so "Wood" precedes "metal".
    EXPECT_EQ(labels(bar->category_list()), (QStringList{"All categories", "Brick", "Wood", "metal"}));

    bar->category_list()->select_key(QString("Wood"));
    const int before = changed->count();
    bar->set_categories({"Wood", "Stone"});
    EXPECT_EQ(bar->get_category(), "Wood");
    // The chosen category is gone, so the choice falls back to "All". This too is silent: a caller
    // that refills the list gets no signal that the filter changed.
    bar->set_categories({"Stone"});
    EXPECT_EQ(bar->get_category(), "All");
    EXPECT_EQ(changed->count(), before);

    bar->set_collections({{"c1", "Mine", "", 2}, {"c2", "Yours", "", 0}});
    bar->collection_list()->select_key(QString("c2"));
    // The choice follows the key, not the row: "c2" moves from second to first and stays chosen.
    bar->set_collections({{"c2", "Yours", "", 5}});
    EXPECT_EQ(bar->get_collection_id(), QString("c2"));
    bar->set_collections({});
    EXPECT_EQ(bar->get_collection_id(), std::nullopt);
    EXPECT_TRUE(bar->collection_list()->isHidden());
}

TEST_F(FilterBarTest, CountsGroupTheirDigits)
{
    bar->set_sources({"ambientcg"});
    EXPECT_FALSE(bar->source_list()->item(0)->data(IndexList::ROLE_COUNT).isValid());
    // Category counts may arrive before the categories. They are kept and applied when
    // set_categories builds the rows below.
    bar->set_counts(10000, {{"ambientcg", 9000}}, {{"Wood", 12}});
    EXPECT_EQ(bar->search_field()->placeholderText(), "Search 10,000 materials");
    EXPECT_EQ(bar->source_list()->item(0)->data(IndexList::ROLE_COUNT).toLongLong(), 10000);
    EXPECT_EQ(bar->source_list()->item(1)->data(IndexList::ROLE_COUNT).toLongLong(), 9000);
    bar->set_categories({"Wood", "Stone"});
    EXPECT_EQ(bar->category_list()->item(2)->data(IndexList::ROLE_COUNT).toLongLong(), 12);
    // "Stone" has no figure, so its row holds an invalid value and not 0.
    EXPECT_FALSE(bar->category_list()->item(1)->data(IndexList::ROLE_COUNT).isValid());

    bar->set_counts(0, {}, {});
    EXPECT_EQ(bar->search_field()->placeholderText(), "Search materials");
    // A total of zero shows as 0 on the existing row, but rows built afterwards by set_sources get
    // no total at all.
    EXPECT_EQ(bar->source_list()->item(0)->data(IndexList::ROLE_COUNT).toLongLong(), 0);
    bar->set_sources({"ambientcg"});
    EXPECT_FALSE(bar->source_list()->item(0)->data(IndexList::ROLE_COUNT).isValid());

    const struct {
        std::int64_t n;
        const char* text;
    } cases[] = {{0, "0 shown"}, {999, "999 shown"}, {1000, "1,000 shown"}, {1000000, "1,000,000 shown"}};
    for (const auto& c : cases) {
        bar->set_result_count(c.n);
        EXPECT_EQ(bar->result_label()->text(), c.text);
    }
    // The sign is not counted as a digit when grouping.
    EXPECT_EQ(qor::ui::group_digits(-1234567), "-1,234,567");
    EXPECT_EQ(changed->count(), 0);
}
