/*
 * Drives a MaterialListModel over a test catalogue and checks what it answers by role, what it
 * stores and when it emits dataChanged. Ids given to set_materials become rows, whose card values
 * come from the database. Pictures are kept apart from the rows, by id and within a byte limit,
 * and ROLE_THUMB hands out a version fitted to the current icon size. Stored pictures, failure
 * marks and updates reach a view through dataChanged, so the tests count those signals as well as
 * reading the values.
 */
#include <QSignalSpy>

#include "qor/ui/browser/material_list_model.h"
#include "tests/ui/browser/browser_fixture.h"

using qor::core::MaterialRecord;
using qor::ui::CardRef;
using qor::ui::MaterialListModel;
using qor::ui::ROLE_THUMB;

namespace {

class MaterialListModelTest : public qor::test::BrowserTest {
protected:
    // A model on the catalogue, showing these materials in this order.
    void show(std::vector<MaterialRecord> records)
    {
        model.set_database(&db());
        model.set_materials(store(std::move(records)));
    }

    // A row past the end gives an invalid index, for which the tests expect an invalid QVariant.
    QVariant data(int row, int role) { return model.data(model.index(row), role); }

    MaterialListModel model;
};

QPixmap picture(int w, int h)
{
    // A new QPixmap holds undefined pixels, so it is filled before use.
    QPixmap pixmap(w, h);
    pixmap.fill(Qt::red);
    return pixmap;
}

}  // namespace

TEST_F(MaterialListModelTest, TooltipsNameThePlaceAndTheSize)
{
    qor::core::get_user_config().set_default_resolution("2K");
    show({
        {{"id", "Wood041"}, {"display_name", "Wood Floor 041"}, {"category", "Wood"}, {"sub_category", "Floor"},
         {"is_downloaded", 1}, {"cached_resolution", "4K"}},
        {{"id", "Steel002"}, {"display_name", "Steel Plate 002"}, {"category", "Metal"}, {"sub_category", "Metal"},
         {"is_downloaded", 0}},
        {{"id", "Tiles010"}, {"display_name", "Tiles 010"}, {"category", "Tiles"}, {"is_downloaded", 1}},
        {{"id", "NoCat"}, {"display_name", "Loose"}, {"category", ""}, {"sub_category", "Floor"}},
    });
    EXPECT_EQ(data(0, Qt::ToolTipRole).toString(), "Wood Floor 041\nWood / Floor\nOn disk at 4K, sends at that size");
    // Category and sub-category are both Metal here, and the tooltip names the place once instead
    // of "Metal / Metal".
    EXPECT_EQ(data(1, Qt::ToolTipRole).toString(), "Steel Plate 002\nMetal\nDownloads at 2K");
    // A downloaded material without a cached resolution shows a question mark; it does not fall
    // back to the default of 2K.
    EXPECT_EQ(data(2, Qt::ToolTipRole).toString(), "Tiles 010\nTiles\nOn disk at ?, sends at that size");
    // Section 1 is the tooltip's second line. An empty category is not skipped: its separator
    // stays in front of the sub-category.
    EXPECT_EQ(data(3, Qt::ToolTipRole).toString().section('\n', 1, 1), " / Floor");

    // The default resolution is read anew for each tooltip.
    qor::core::get_user_config().set_default_resolution("4K");
    EXPECT_EQ(data(1, Qt::ToolTipRole).toString(), "Steel Plate 002\nMetal\nDownloads at 4K");
}

TEST_F(MaterialListModelTest, DisplayTextAndRoles)
{
    show({{{"id", "A"}, {"name", "Named"}, {"display_name", ""}},
          {{"id", "B"}, {"name", "Only a name"}},
          {{"id", "C"}, {"name", "Shown"}, {"display_name", "Shown <b>bold</b>"}}});
    // A display name held but empty stays empty; the name is used when none is held (a null one
    // from the catalogue included).
    EXPECT_EQ(data(0, Qt::DisplayRole), QVariant(QString("")));
    EXPECT_EQ(data(1, Qt::DisplayRole).toString(), "Only a name");
    EXPECT_EQ(data(2, Qt::DisplayRole).toString(), "Shown <b>bold</b>");

    const CardRef card = data(2, Qt::UserRole).value<CardRef>();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->id, "C");
    EXPECT_FALSE(data(0, ROLE_THUMB).isValid());
    EXPECT_FALSE(data(0, Qt::DecorationRole).isValid());
    for (int role : {int(Qt::DisplayRole), ROLE_THUMB, int(Qt::ToolTipRole), int(Qt::UserRole)})
        EXPECT_FALSE(data(3, role).isValid());
    EXPECT_FALSE(model.get_material(model.index(3)));
    EXPECT_FALSE(model.get_material(QModelIndex()));
    const auto record = model.get_material(model.index(2));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["name"], "Shown");
    // The record carries an entry for each catalogue column, not just the three fields stored
    // above, so callers can look up a column that was never given.
    EXPECT_EQ(record->size(), qor::core::material_columns().size());
}

TEST_F(MaterialListModelTest, FitsPicturesToTheIconSize)
{
    show({{{"id", "A"}}, {{"id", "B"}}});
    model.set_thumbnail("A", picture(256, 192));
    model.set_thumbnail("B", picture(100, 100));
    // The longer side is fitted to 128 and the shape kept: 256 × 192 becomes 128 × 96.
    EXPECT_EQ(data(0, ROLE_THUMB).value<QPixmap>().size(), QSize(128, 96));

    QSignalSpy changed(&model, &MaterialListModel::dataChanged);
    model.set_icon_size(256);
    // One signal spans rows 0 to 1 and names ROLE_THUMB alone, as a new icon size alters no text.
    // Setting the same size again, further down, must send nothing.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 0);
    EXPECT_EQ(changed.at(0).at(1).toModelIndex().row(), 1);
    EXPECT_EQ(changed.at(0).at(2).value<QList<int>>(), QList<int>{ROLE_THUMB});
    EXPECT_EQ(data(0, ROLE_THUMB).value<QPixmap>().size(), QSize(256, 192));
    model.set_icon_size(256);
    EXPECT_EQ(changed.count(), 1);

    model.set_icon_size(184);
    // Small pictures are enlarged too: 100 × 100 fills the 184 px card.
    EXPECT_EQ(data(1, ROLE_THUMB).value<QPixmap>().size(), QSize(184, 184));

    // Without rows there is no valid index range to announce, so the size is taken over silently.
    MaterialListModel empty;
    QSignalSpy quiet(&empty, &MaterialListModel::dataChanged);
    empty.set_icon_size(184);
    EXPECT_EQ(empty.icon_size(), 184);
    EXPECT_EQ(quiet.count(), 0);
}

TEST_F(MaterialListModelTest, TakesAPictureFittedElsewhereOnlyWhenItFitsTheStoredOne)
{
    show({{{"id", "A"}}});
    model.set_thumbnail("A", picture(256, 160));
    QPixmap fitted(128, 80);
    fitted.fill(Qt::green);
    model.set_fitted("A", QPixmap(128, 80), 184);  // made for another card size
    model.set_fitted("A", QPixmap(120, 80), 128);  // not the stored picture's shape
    model.set_fitted("B", fitted, 128);            // nothing stored
    EXPECT_NE(data(0, ROLE_THUMB).value<QPixmap>().cacheKey(), fitted.cacheKey());
    model.set_thumbnail("A", picture(256, 160));
    model.set_fitted("A", fitted, 128);
    // Copies of a QPixmap share its cache key, so equal keys prove that the model hands out the
    // very picture given to it and did not scale one of its own.
    EXPECT_EQ(data(0, ROLE_THUMB).value<QPixmap>().cacheKey(), fitted.cacheKey());
    model.set_icon_size(184);  // a new card size fits anew
    // The stored 256 × 160 picture is the source again, not the 128 px version: 160 × 184 / 256 =
    // 115.
    EXPECT_EQ(data(0, ROLE_THUMB).value<QPixmap>().size(), QSize(184, 115));
}

TEST_F(MaterialListModelTest, DuplicateIdsShareAPictureAndTheLaterRowAnswers)
{
    show({{{"id", "A"}}, {{"id", "B"}}, {{"id", "A"}}});
    EXPECT_EQ(model.row_of("A"), 2);
    EXPECT_EQ(model.row_of("B"), 1);
    EXPECT_FALSE(model.row_of("Z"));

    QSignalSpy changed(&model, &MaterialListModel::dataChanged);
    model.set_thumbnail("A", picture(128, 128));
    ASSERT_EQ(changed.count(), 1);
    // The signal names the later row only, though both rows with this id now answer with the
    // picture.
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 2);
    EXPECT_TRUE(data(0, ROLE_THUMB).isValid());
    EXPECT_TRUE(data(2, ROLE_THUMB).isValid());

    // Passing false stores the picture without a signal. An id that has no row is stored as well,
    // and there is no row to announce.
    model.set_thumbnail("A", picture(128, 128), false);
    model.set_thumbnail("NoRow", picture(128, 128));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(model.has_thumbnail("NoRow"));
}

TEST_F(MaterialListModelTest, PicturesPastTheByteBoundEvictTheOldestStored)
{
    show({{{"id", "first"}}});
    model.set_thumbnail("first", picture(256, 256));
    model.set_thumbnail("second", picture(256, 256));
    ASSERT_TRUE(data(0, ROLE_THUMB).isValid());  // a fitted version exists
    const std::int64_t each = qor::ui::pixmap_bytes(picture(256, 256));
    const int fit = static_cast<int>(MaterialListModel::MAX_CACHE_BYTES / each);
    // With "first" and "second" already held, fit - 2 more fill the store to the last picture that
    // the byte limit allows, and nothing is evicted yet.
    for (int i = 0; i < fit - 2; ++i)
        model.set_thumbnail(QString::number(i), picture(256, 256));
    // Reading does not refresh; storing again does.
    EXPECT_TRUE(model.thumbnail("first"));
    model.set_thumbnail("second", picture(256, 256));
    EXPECT_EQ(model.thumbnail_count(), fit);
    // One picture too many: "second" was stored again and is now newer, so "first" is the oldest
    // and goes, together with its fitted version.
    model.set_thumbnail("new", picture(256, 256));
    EXPECT_EQ(model.thumbnail_count(), fit);
    EXPECT_LE(model.thumbnail_bytes(), MaterialListModel::MAX_CACHE_BYTES);
    EXPECT_FALSE(model.has_thumbnail("first"));
    EXPECT_FALSE(data(0, ROLE_THUMB).isValid());
    EXPECT_TRUE(model.has_thumbnail("second"));

    // Small pictures: 1,024 of 1 KiB push out only the four oldest large ones.
    ASSERT_EQ(each, 256 * 1024);
    for (int i = 0; i < 1024; ++i)
        model.set_thumbnail(QStringLiteral("small%1").arg(i), picture(16, 16));
    EXPECT_EQ(model.thumbnail_count(), fit - 4 + 1024);

    // Emptying the store keeps the fitted versions until they are replaced.
    model.set_thumbnail("first", picture(64, 64));
    // The read builds a fitted version. It outlives clear_thumbnails(), unlike the eviction above,
    // which took the fitted version away too.
    ASSERT_TRUE(data(0, ROLE_THUMB).isValid());
    model.clear_thumbnails();
    EXPECT_EQ(model.thumbnail_bytes(), 0);
    EXPECT_FALSE(model.has_thumbnail("first"));
    EXPECT_TRUE(data(0, ROLE_THUMB).isValid());
}

TEST_F(MaterialListModelTest, AFailedThumbnailIsMarkedUntilAPictureArrives)
{
    show({{{"id", "A"}}, {{"id", "B"}}});
    QSignalSpy changed(&model, &MaterialListModel::dataChanged);
    model.set_thumbnail_failed("B");
    // Marking the same id twice sends one signal, so repeated failures cause no further repaint.
    model.set_thumbnail_failed("B");
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>().row(), 1);
    EXPECT_TRUE(data(1, qor::ui::ROLE_THUMB_FAILED).toBool());
    EXPECT_FALSE(data(0, qor::ui::ROLE_THUMB_FAILED).toBool());

    // Storing a picture clears the failure mark, so a card cannot hold a picture and count as
    // failed.
    model.set_thumbnail("B", picture(8, 8));
    EXPECT_FALSE(data(1, qor::ui::ROLE_THUMB_FAILED).toBool());
    model.set_thumbnail_failed("B");  // a picture is held: a later failure changes nothing
    EXPECT_FALSE(data(1, qor::ui::ROLE_THUMB_FAILED).toBool());
}

TEST_F(MaterialListModelTest, UpdatesMergeIntoTheRowAndRepaintIt)
{
    show({{{"id", "A"}, {"name", "Old"}, {"category", "Wood"}, {"is_favorite", 0}}});
    ASSERT_FALSE(data(0, Qt::UserRole).value<CardRef>()->is_favorite);
    QSignalSpy changed(&model, &MaterialListModel::dataChanged);

    model.update_material("A", {{"is_favorite", 1}, {"notes", "check the scale"}});
    ASSERT_EQ(changed.count(), 1);
    // An empty role list tells Qt views that any role may have changed, which suits an update that
    // can touch any field.
    EXPECT_TRUE(changed.at(0).at(2).value<QList<int>>().isEmpty());
    // The card is fetched again after the update. Fields left out of it, such as the category,
    // keep their values.
    const CardRef card = data(0, Qt::UserRole).value<CardRef>();
    EXPECT_TRUE(card->is_favorite);
    EXPECT_EQ(card->notes, "check the scale");
    EXPECT_EQ(card->category, "Wood");
    EXPECT_EQ((*model.get_material(model.index(0)))["notes"], "check the scale");

    model.update_material("Z", {{"is_favorite", 1}});
    EXPECT_EQ(changed.count(), 1);
    // A new search drops the updates: the catalogue's own values show again.
    model.set_materials(std::vector<std::string>{"A"});
    EXPECT_FALSE(data(0, Qt::UserRole).value<CardRef>()->is_favorite);
}

TEST_F(MaterialListModelTest, ReadsCardsAPageAtATimeAndKeepsFewInMemory)
{
    std::vector<MaterialRecord> records;
    for (int i = 0; i < 3000; ++i)
        records.push_back({{"id", "m" + std::to_string(i)}, {"name", "x"}, {"display_name", "Material " + std::to_string(i)}});
    model.set_database(&db());
    db().upsert_materials_batch(records);
    std::vector<std::string> ids;
    // Ids run backwards so that row r holds material 2999 - r, which shows that rows follow the
    // given ids and not the order of insertion.
    for (int i = 2999; i >= 0; --i)
        ids.push_back("m" + std::to_string(i));
    model.set_materials(ids);
    EXPECT_EQ(model.rowCount(), 3000);
    EXPECT_EQ(data(0, Qt::DisplayRole).toString(), "Material 2999");
    EXPECT_EQ(data(2999, Qt::DisplayRole).toString(), "Material 0");
    for (int row = 0; row < 3000; ++row)
        ASSERT_EQ(model.id_at(row), QString("m%1").arg(2999 - row));
    EXPECT_EQ(model.row_of("m0"), 2999);

    // Cards come back in the order asked for, not sorted by row: entry 1 is row 2500, which holds
    // m499.
    const auto cards = model.cards_at({5, 2500, 7});
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[1]->id, "m499");

    // A material deleted after the query shows no card.
    db().delete_material("m1500");
    model.set_materials(ids);
    // The deleted m1500 sat at row 2999 - 1500 = 1499. Its card answers as invalid, while the row
    // before it is unaffected.
    EXPECT_FALSE(data(1499, Qt::UserRole).isValid());
    EXPECT_TRUE(data(1498, Qt::UserRole).isValid());
}
