/*
 * Exercises renewing the dates of a synced catalogue without sending its records again. A sync
 * stores records together with a mark made of a fingerprint and two counts. A later restamp for
 * the same source and fingerprint returns that mark and moves date_added on the source's rows; a
 * refused one returns nothing and leaves the dates alone. The tests take snapshots of the dates
 * around each call and compare them.
 */
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/core/catalogue/database_fixture.h"

using qor::core::Json;
using qor::core::MaterialRecord;
using qor::core::SyncMark;
using qor::test::DatabaseTest;

namespace {

std::vector<MaterialRecord> batch()
{
    // A1 comes twice, so three records make two rows, and the later name, "A1 again", is the one
    // stored.
    return {{{"id", "A1"}, {"name", "A1"}, {"source", "ambientcg"}},
            {{"id", "B2"}, {"name", "B2"}, {"source", "ambientcg"}},
            {{"id", "A1"}, {"name", "A1 again"}, {"source", "ambientcg"}}};
}

}  // namespace

class SyncMarkTest : public DatabaseTest {
protected:
    std::map<std::string, std::string> stamps()
    {
        std::map<std::string, std::string> out;
        for (const auto& row : rows("SELECT id, date_added FROM materials"))
            out[row["id"].get<std::string>()] = row["date_added"].get<std::string>();
        return out;
    }
};

TEST_F(SyncMarkTest, RestampsOnlyTheRowsOfAnIntactSyncWithTheSameFingerprint)
{
    add("Local1", "mine", {{"source", "local"}});
    db->upsert_synced_catalogue("ambientcg", batch(), {"print", 3, 3});
    const auto synced = stamps();
    EXPECT_EQ(synced.at("A1"), synced.at("B2"));
    EXPECT_EQ(column("A1", "name"), "A1 again");

    // First a wrong fingerprint, then a source without a sync; neither may touch a date.
    EXPECT_FALSE(db->restamp_synced_catalogue("ambientcg", "other print"));
    EXPECT_FALSE(db->restamp_synced_catalogue("tarnwick", "print"));
    EXPECT_EQ(stamps(), synced);

    const auto mark = db->restamp_synced_catalogue("ambientcg", "print");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->fingerprint, "print");
    EXPECT_EQ(mark->entries, 3);
    EXPECT_EQ(mark->records, 3);
    const auto restamped = stamps();
    // The dates compare as text, so the newer stamp must also sort after the older one.
    EXPECT_GT(restamped.at("A1"), synced.at("A1"));
    EXPECT_EQ(restamped.at("A1"), restamped.at("B2"));
    EXPECT_EQ(restamped.at("Local1"), synced.at("Local1"));
    EXPECT_EQ(column("A1", "name"), "A1 again");

    // Edits outside the provider's columns leave the mark good.
    db->set_favorite("A1", true);
    db->set_material_note("B2", "note");
    EXPECT_TRUE(db->restamp_synced_catalogue("ambientcg", "print"));
}

TEST_F(SyncMarkTest, ARowWrittenOrRemovedSinceRefusesTheRestamp)
{
    const struct {
        const char* what;
        std::function<void(qor::core::Database&)> change;
    } cases[] = {
        {"row removed", [](auto& d) { d.delete_material("B2"); }},
        {"row written", [](auto& d) { d.upsert_material({{"id", "A1"}, {"display_name", "Changed"}}); }},
    };
    // Syncing at the top of each pass brings back the row and the mark that the previous case
    // spoiled.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        db->upsert_synced_catalogue("ambientcg", batch(), {"print", 3, 3});
        c.change(*db);
        const auto before = stamps();
        EXPECT_FALSE(db->restamp_synced_catalogue("ambientcg", "print"));
        EXPECT_EQ(stamps(), before);
    }
    // An empty catalogue forgets the mark.
    db->upsert_synced_catalogue("ambientcg", batch(), {"print", 3, 3});
    // The fingerprint stays "print", so the refusal below comes from the empty record list and not
    // from a mismatch.
    db->upsert_synced_catalogue("ambientcg", {}, {"print", 0, 0});
    EXPECT_FALSE(db->restamp_synced_catalogue("ambientcg", "print"));
}
