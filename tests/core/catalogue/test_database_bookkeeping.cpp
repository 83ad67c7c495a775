// Collections, usage and download bookkeeping, and the rewrite of stored paths after the
// library folder moves.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "tests/core/catalogue/database_fixture.h"
#include "tests/support/log_capture.h"

using qor::core::Database;
using qor::core::IntegrityError;
using qor::core::Json;
using qor::test::DatabaseTest;

namespace {

// Row order is kept, so comparing the result checks the sorting as well as the names.
std::vector<std::string> names_of(const std::vector<qor::core::CollectionRow>& rows)
{
    std::vector<std::string> names;
    for (const auto& r : rows)
        names.push_back(r.name);
    return names;
}

// Lets the clock move on between two writes. Without it an unchanged timestamp could mean that
// both writes fell into the same tick, not that the old value was kept.
void pause_a_tick()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

// --- Collections ---------------------------------------------------------------------------

TEST_F(DatabaseTest, CollectionsAreNamedUniquelyAndListedInCodeOrder)
{
    // The name has leading spaces, a trailing tab and U+3000, the ideographic space, written as
    // its three UTF-8 bytes. Trimming has to take off all of them: the plain "Bricks" below is
    // refused as a duplicate only if that is what was stored.
    const auto bricks = db->create_collection("  Bricks\t\xe3\x80\x80");
    // The shape of a version 4 UUID: the third group starts with 4, the fourth with 8, 9, a or b.
    // regex_match has to cover the whole id, so extra characters fail too.
    EXPECT_TRUE(std::regex_match(bricks, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << bricks;
    EXPECT_THROW(db->create_collection("Bricks"), IntegrityError);
    // Uniqueness is case-sensitive: "bricks" may stand beside "Bricks".
    const auto lower = db->create_collection("bricks");
    EXPECT_NE(lower, bricks);
    const auto wood = db->create_collection("Wood");
    db->create_collection("Metal");
    // Upper case sorts before lower case (B is 0x42, b is 0x62), so "bricks" comes after "Wood".
    EXPECT_EQ(names_of(db->get_collections()), (std::vector<std::string>{"Bricks", "Metal", "Wood", "bricks"}));

    // A rename onto a taken name throws and changes nothing. The next one trims its name as
    // creation does, and an unknown id is ignored, so four names remain, with "Tiles" in place of
    // "Wood".
    EXPECT_THROW(db->rename_collection(wood, "Metal"), IntegrityError);
    db->rename_collection(wood, " Tiles ");
    db->rename_collection("no-such-id", "Nothing");
    EXPECT_EQ(names_of(db->get_collections()), (std::vector<std::string>{"Bricks", "Metal", "Tiles", "bricks"}));
    const auto created = db->get_collections();
    EXPECT_FALSE(created[0].created_at.empty());
    // A collection without members is still listed, with a count of zero.
    EXPECT_EQ(created[0].member_count, 0);
}

TEST_F(DatabaseTest, MembershipsCountOnceAndOutliveDeletedCollections)
{
    for (const char* id : {"m1", "m2", "m3"})
        add(id, id);
    const auto a = db->create_collection("A");
    const auto b = db->create_collection("B");
    db->add_to_collection(a, "m1");
    // Just one membership exists at this point, so front() can only be m1 in A.
    const auto first_added = rows("SELECT added_at FROM collection_members").front()["added_at"];
    pause_a_tick();
    // A repeated add leaves the existing membership alone. Replacing the row would give it a new
    // added_at, which the pause makes visible.
    db->add_to_collection(a, "m1");
    EXPECT_EQ(rows("SELECT added_at FROM collection_members").front()["added_at"], first_added);
    db->add_to_collection(a, "m2");
    db->add_to_collection(a, "m3");
    db->add_to_collection(b, "m1");
    // A holds m1, m2 and m3. The second add of m1 must not make it four. Index 0 is A because the
    // list is sorted by name.
    EXPECT_EQ(db->get_collections()[0].member_count, 3);

    const auto of_m1 = db->get_material_collections("m1");
    ASSERT_EQ(of_m1.size(), 2u);
    EXPECT_EQ(of_m1[0].name, "A");
    EXPECT_EQ(of_m1[1].id, b);
    EXPECT_TRUE(db->get_material_collections("ghost").empty());

    db->remove_from_collection(b, "m2");  // not a member
    // This is the removal that counts: A goes from three members to two.
    db->remove_from_collection(a, "m2");
    EXPECT_EQ(db->get_collections()[0].member_count, 2);

    // Only the collection and its memberships go. All three materials stay, m1 drops from two
    // collections to one, and B moves up to index 0 with its single member.
    db->delete_collection(a);
    EXPECT_EQ(db->get_material_count(), 3);
    ASSERT_EQ(db->get_collections().size(), 1u);
    EXPECT_EQ(db->get_collections()[0].member_count, 1);
    EXPECT_EQ(db->get_material_collections("m1").size(), 1u);
    EXPECT_NO_THROW(db->delete_collection("no-such-id"));
}

// --- Usage and download queue --------------------------------------------------------------

TEST_F(DatabaseTest, UsageCountsEveryUseAndKeepsTheFirstTime)
{
    add("m1", "Oak");
    db->track_usage("m1");
    // The first use sets the count to one and writes the same time into first_used and last_used.
    EXPECT_EQ(column("m1", "times_applied"), 1);
    const auto first = column("m1", "first_used");
    EXPECT_EQ(column("m1", "last_used"), first);
    pause_a_tick();
    db->track_usage("m1");
    EXPECT_EQ(column("m1", "times_applied"), 2);
    EXPECT_EQ(column("m1", "first_used"), first);
    // The times are compared as text, so this holds only while the stored format sorts in time
    // order.
    EXPECT_GT(column("m1", "last_used").get<std::string>(), first.get<std::string>());
    EXPECT_NO_THROW(db->track_usage("ghost"));

    // Uses counted from several threads at once all count.
    std::vector<std::thread> threads;
    // Four threads of 25 uses add 100 to the two above, hence 102 below. Reading the count and
    // writing it back as separate steps would lose some of them. The joins must come before the
    // check, and before the vector goes, since destroying a joinable thread ends the program.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                db->track_usage("m1");
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(column("m1", "times_applied"), 102);
}

TEST_F(DatabaseTest, QueueRowsMoveThroughTheirStatuses)
{
    add("m1", "Oak");
    // The table starts empty, so the first id is 1. Resolution and format are left out here, and
    // the checks below pin their defaults, 2K and JPG.
    const auto q = db->queue_download("m1");
    EXPECT_EQ(q, 1);
    auto pending = db->get_pending_downloads();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].resolution, "2K");
    EXPECT_EQ(pending[0].format, "JPG");
    EXPECT_EQ(pending[0].status, "pending");
    EXPECT_EQ(pending[0].progress, 0.0);
    // Each operand is true when the field holds a value, so a single one set fails the check.
    EXPECT_FALSE(pending[0].error_message || pending[0].started_at || pending[0].completed_at);

    // Reads the row afresh at every call, so the checks see what is stored now. Only started below
    // is a saved copy.
    auto row = [&] { return rows("SELECT * FROM download_queue WHERE id = ?", {q}).front(); };
    db->update_download_status(q, "downloading", 0.5);
    const auto started = row()["started_at"];
    EXPECT_TRUE(started.is_string());
    EXPECT_TRUE(row()["completed_at"].is_null());
    pause_a_tick();
    // started_at is written by the first move to "downloading" and kept on later progress updates,
    // so it marks the start of the work and not the latest step.
    db->update_download_status(q, "downloading", 0.7);
    EXPECT_EQ(row()["started_at"], started);
    db->update_download_status(q, "done", 1.0);
    EXPECT_TRUE(row()["completed_at"].is_string());
    // Going back to "downloading" clears the completion time but still keeps the original start.
    db->update_download_status(q, "downloading", 0.1);
    EXPECT_TRUE(row()["completed_at"].is_null());
    EXPECT_EQ(row()["started_at"], started);

    // A failure counts as an end too: it sets completed_at, stores the message and keeps the row
    // out of the pending list.
    db->update_download_status(q, "failed", 0.3, "HTTP 404");
    EXPECT_EQ(row()["error_message"], "HTTP 404");
    EXPECT_TRUE(row()["completed_at"].is_string());
    EXPECT_TRUE(db->get_pending_downloads().empty());
    // Progress and message are left out, and that resets them: 0.3 goes back to 0 and the error
    // text to null. The row is pending again, which the list checks below rely on.
    db->update_download_status(q, "pending");
    EXPECT_EQ(row()["progress"], 0.0);
    EXPECT_TRUE(row()["error_message"].is_null());
    EXPECT_NO_THROW(db->update_download_status(999, "done"));

    pause_a_tick();
    const auto later = db->queue_download("m1", "4K", "PNG");
    db->update_download_status(later, "Pending");  // not exactly "pending"
    // Only q is left: the status is matched exactly, so the row set to "Pending" is not picked up.
    ASSERT_EQ(db->get_pending_downloads().size(), 1u);
    const auto second = db->queue_download("m1", "8K", "PNG");
    pending = db->get_pending_downloads();
    ASSERT_EQ(pending.size(), 2u);
    // The requeued q still comes before the row queued after it.
    EXPECT_EQ(pending[0].id, q);
    EXPECT_EQ(pending[1].id, second);
}

TEST_F(DatabaseTest, DownloadRecordsAndCacheTotals)
{
    // The count starts at 5 and a use is tracked first, so the fields compared below hold real
    // values and a reset would show.
    add("m1", "Oak", {{"download_count", 5}});
    db->track_usage("m1");
    const auto before = *db->get_material("m1");
    db->mark_downloaded("m1", "2K", "/lib/materials/m1_2K", "/lib/m1.usda", "", 100);
    const auto after = *db->get_material("m1");
    EXPECT_EQ(after["is_downloaded"], 1);
    EXPECT_EQ(after["cached_resolution"], "2K");
    // An empty path is stored as empty text, not turned into null.
    EXPECT_EQ(after["mtlx_path"], "");
    // Marking a download must not count as a use or raise download_count, and date_added stays
    // that of the first insert.
    for (const char* kept : {"download_count", "times_applied", "first_used", "last_used", "date_added"})
        EXPECT_EQ(after[kept], before[kept]) << kept;
    EXPECT_NO_THROW(db->mark_downloaded("ghost", "2K", "", "", "", 0));

    // The unknown id above added no row, so only m1 counts.
    EXPECT_EQ(db->get_cache_stats().count, 1);
    add("m2", "Ash");
    db->mark_downloaded("m2", "4K", "/lib/m2", "", "", 250);
    // m3 has a size but is not marked as downloaded, so its 999 bytes stay out of the total: 100 +
    // 250 = 350.
    add("m3", "Elm", {{"cache_size_bytes", 999}});
    const auto stats = db->get_cache_stats();
    EXPECT_EQ(stats.count, 2);
    EXPECT_EQ(stats.total_bytes, 350);
}

TEST_F(DatabaseTest, EmptyCacheHasZeroTotals)
{
    // SQL's SUM over no rows is null, yet the total has to come back as 0.
    const auto stats = db->get_cache_stats();
    EXPECT_EQ(stats.count, 0);
    EXPECT_EQ(stats.total_bytes, 0);
    EXPECT_TRUE(db->get_eviction_candidates().empty());
}

TEST_F(DatabaseTest, EvictionCandidatesRunFromLeastRecentlyUsed)
{
    // Candidates are ordered by last_used or, for a material never used, by date_added. Slate
    // counts as 25 February, oak as 3 March and brick as 4 March. Sorting by date_added alone
    // would put slate last, since the other two were added in January.
    auto downloaded = [&](const std::string& id, Json extra) {
        extra["is_downloaded"] = 1;
        add(id, id, extra);
    };
    downloaded("oak", {{"last_used", "2025-03-03T10:00:00+00:00"}, {"date_added", "2025-01-01T00:00:00+00:00"}});
    downloaded("slate", {{"date_added", "2025-02-25T00:00:00+00:00"}});
    downloaded("brick", {{"last_used", "2025-03-04T09:00:00.5+00:00"}, {"date_added", "2025-01-01T00:00:00+00:00"}});
    add("ash", "ash", {{"date_added", "2020-01-01T00:00:00+00:00"}});  // not downloaded
    auto ids = [](const std::vector<qor::core::MaterialRecord>& records) {
        std::vector<std::string> out;
        for (const auto& r : records)
            out.push_back(r["id"]);
        return out;
    };
    EXPECT_EQ(ids(db->get_eviction_candidates()), (std::vector<std::string>{"slate", "oak", "brick"}));
    // Favourites are left out by default. Passing false brings oak back in its old place.
    db->set_favorite("oak", true);
    EXPECT_EQ(ids(db->get_eviction_candidates()), (std::vector<std::string>{"slate", "brick"}));
    EXPECT_EQ(ids(db->get_eviction_candidates(false)), (std::vector<std::string>{"slate", "oak", "brick"}));

    // With neither time to go by, a material sorts before all dated ones.
    downloaded("timeless", {{"date_added", nullptr}});
    EXPECT_EQ(ids(db->get_eviction_candidates()).front(), "timeless");
    EXPECT_EQ(db->get_eviction_candidates().front()["tags"], Json::array());  // full records
}

// --- Library move --------------------------------------------------------------------------

class LibraryRebase : public DatabaseTest {
public:
    // The paths are Json so that a test can store null and empty text as different values. Both
    // must come through a rebase unchanged.
    void downloaded(const std::string& id, Json cache, Json usda, Json mtlx, int is_downloaded = 1)
    {
        add(id, id, {{"is_downloaded", is_downloaded}, {"cache_path", cache}, {"usda_path", usda}, {"mtlx_path", mtlx}});
    }
    // The order is cache, usda, mtlx, the same as the arguments of downloaded().
    std::vector<Json> paths(const std::string& id)
    {
        return {column(id, "cache_path"), column(id, "usda_path"), column(id, "mtlx_path")};
    }
};

TEST_F(LibraryRebase, RewritesOnlyPathsInsideTheOldFolder)
{
    downloaded("m1", "D:/Lib/materials/m1", "D:/Lib/materials/m1/m1.usda", "D:/Lib/materials/m1/m1.mtlx");
    // A path equal to the old folder itself is rewritten too, with nothing left to append. Null
    // and empty paths stay as they are.
    downloaded("root", "D:/Lib", nullptr, "");
    downloaded("part", "D:/Lib/materials/p", "", "D:/Lib/materials/p/p.mtlx");
    downloaded("other", "C:/Other/materials/m2", "C:/Other/m2.usda", nullptr);
    // These share the text "D:/Lib" but no separator follows it, so they lie in other folders. A
    // bare prefix test would turn the first into "E:/Newrary2/materials/m1".
    downloaded("sibling", "D:/Library2/materials/m1", "D:/Lib2/x.usda", "D:/Lib-old/x.mtlx");
    // Matching is case-sensitive and does not treat a backslash as a slash, so neither path moves.
    downloaded("case", "d:/lib/materials/c", "D:\\Lib\\materials\\c", nullptr);
    downloaded("not_dl", "D:/Lib/materials/n", nullptr, nullptr, 0);
    const auto date_before = column("part", "date_added");

    qor::test::LogCapture log;
    // Trailing separators are dropped from both roots, as the logged line shows. The result counts
    // materials, not paths: m1, root and part make 3, although six path values change.
    EXPECT_EQ(db->rebase_cache_paths("D:/Lib/", "E:/New//"), 3);
    EXPECT_EQ(log.messages(QtInfoMsg), std::vector<std::string>{"Rebased 3 material paths: D:/Lib -> E:/New"});

    EXPECT_EQ(paths("m1"), (std::vector<Json>{"E:/New/materials/m1", "E:/New/materials/m1/m1.usda",
                                              "E:/New/materials/m1/m1.mtlx"}));
    EXPECT_EQ(paths("root"), (std::vector<Json>{"E:/New", nullptr, ""}));
    EXPECT_EQ(paths("part"), (std::vector<Json>{"E:/New/materials/p", "", "E:/New/materials/p/p.mtlx"}));
    EXPECT_EQ(column("part", "date_added"), date_before);
    EXPECT_EQ(paths("other"), (std::vector<Json>{"C:/Other/materials/m2", "C:/Other/m2.usda", nullptr}));
    EXPECT_EQ(paths("sibling"), (std::vector<Json>{"D:/Library2/materials/m1", "D:/Lib2/x.usda", "D:/Lib-old/x.mtlx"}));
    EXPECT_EQ(paths("case"), (std::vector<Json>{"d:/lib/materials/c", "D:\\Lib\\materials\\c", nullptr}));
    EXPECT_EQ(column("not_dl", "cache_path"), "D:/Lib/materials/n");
    // The rewritten row can still be found through the text search.
    EXPECT_TRUE(db->search_materials("m1").size() == 1);
}

TEST_F(LibraryRebase, BackslashPathsAndSameRoot)
{
    downloaded("w", "D:\\Lib\\materials\\w", "D:\\Lib\\materials\\w\\w.usda", nullptr);
    // The separators of the root have to match those stored, so the slash form finds nothing.
    EXPECT_EQ(db->rebase_cache_paths("D:/Lib", "E:/New"), 0);
    EXPECT_EQ(db->rebase_cache_paths("D:\\Lib\\", "E:\\New"), 1);
    EXPECT_EQ(paths("w"), (std::vector<Json>{"E:\\New\\materials\\w", "E:\\New\\materials\\w\\w.usda", nullptr}));
    // With equal roots the material is still counted, though its path comes out the same.
    EXPECT_EQ(db->rebase_cache_paths("E:\\New", "E:\\New"), 1);
    EXPECT_EQ(column("w", "cache_path"), "E:\\New\\materials\\w");
}

TEST_F(LibraryRebase, SeveralMovedFoldersInOneRun)
{
    downloaded("a", "/lib/materials/a_2K", "/lib/materials/a_2K/a.usda", nullptr);
    downloaded("b", "/lib/materials/b_2K", nullptr, nullptr);
    downloaded("stay", "/lib/materials/stay_2K", nullptr, nullptr);
    downloaded("ab", "/lib/materials/ab_2K", nullptr, nullptr);  // a_2K is no prefix of it
    qor::test::LogCapture log;
    // The result is the sum over the pairs, one material each. The trailing slash of the second
    // folder does not matter. The pair with the empty old folder is skipped with the single
    // warning checked below, and does not stop the others.
    EXPECT_EQ(db->rebase_cache_paths({{"/lib/materials/a_2K", "/new/materials/a_2K"},
                                      {"/lib/materials/b_2K/", "/new/materials/b_2K"},
                                      {"", "/ignored"}}),
              2);
    EXPECT_EQ(paths("a"), (std::vector<Json>{"/new/materials/a_2K", "/new/materials/a_2K/a.usda", nullptr}));
    EXPECT_EQ(column("b", "cache_path"), "/new/materials/b_2K");
    EXPECT_EQ(column("stay", "cache_path"), "/lib/materials/stay_2K");
    EXPECT_EQ(column("ab", "cache_path"), "/lib/materials/ab_2K");
    // Each moved folder gets its own line, in the order of the pairs, with trailing separators
    // already removed.
    EXPECT_EQ(log.messages(QtInfoMsg),
              (std::vector<std::string>{"Rebased 1 material paths: /lib/materials/a_2K -> /new/materials/a_2K",
                                        "Rebased 1 material paths: /lib/materials/b_2K -> /new/materials/b_2K"}));
    EXPECT_EQ(log.messages(QtWarningMsg).size(), 1u);
    EXPECT_EQ(db->rebase_cache_paths(std::vector<std::pair<std::string, std::string>>{}), 0);
}

// A material's own thumbnail (an import's, or a picture the user chose for any material) moves
// with the thumbnail folder, downloaded or not.
TEST_F(LibraryRebase, OwnThumbnailsFollowTheThumbnailFolder)
{
    add("imported", "imported", {{"is_downloaded", 1}, {"cache_path", "/lib/materials/imported"},
                                 {"local_thumb_path", "/lib/thumbnails/imported.jpg"}});
    add("chosen", "chosen", {{"is_downloaded", 0}, {"local_thumb_path", "/lib/thumbnails/chosen.jpg"}});
    add("elsewhere", "elsewhere", {{"is_downloaded", 0}, {"local_thumb_path", "/lib-pictures/chosen.jpg"}});
    // The sum is again taken pair by pair: the materials folder moves one row and the thumbnail
    // folder two. Imported has a path in each and counts twice, giving 3 for two materials.
    EXPECT_EQ(db->rebase_cache_paths({{"/lib/materials", "/new/materials"}, {"/lib/thumbnails", "/new/thumbnails"}}),
              3);
    EXPECT_EQ(column("imported", "cache_path"), "/new/materials/imported");
    EXPECT_EQ(column("imported", "local_thumb_path"), "/new/thumbnails/imported.jpg");
    EXPECT_EQ(column("chosen", "local_thumb_path"), "/new/thumbnails/chosen.jpg");
    // Json() is null: a material without a cache path does not gain one.
    EXPECT_EQ(column("chosen", "cache_path"), Json());
    EXPECT_EQ(column("elsewhere", "local_thumb_path"), "/lib-pictures/chosen.jpg");
}

TEST_F(LibraryRebase, NothingToDoLogsNothingAndAnEmptyRootRewritesNothing)
{
    qor::test::LogCapture log;
    // No material matches, so neither a count line nor a warning is logged.
    EXPECT_EQ(db->rebase_cache_paths("/lib", "/new"), 0);
    EXPECT_TRUE(log.messages().empty());

    downloaded("m1", "/lib/materials/m1", nullptr, nullptr);
    // Each of these is empty once its trailing separators are gone. An empty folder would be a
    // prefix of every absolute path and could turn "/lib/materials/m1" into
    // "/new/lib/materials/m1", so it is refused with a warning.
    for (const char* empty_root : {"", "/", "\\//"}) {
        // Cleared for each root, so that one warning is expected from each call by itself.
        log.clear();
        EXPECT_EQ(db->rebase_cache_paths(empty_root, "/new"), 0) << empty_root;
        EXPECT_EQ(log.messages(QtWarningMsg).size(), 1u) << empty_root;
    }
    EXPECT_EQ(column("m1", "cache_path"), "/lib/materials/m1");
}

TEST_F(LibraryRebase, AFailedWriteRewritesNothing)
{
    downloaded("a", "/lib/a", nullptr, nullptr);
    downloaded("b", "/lib/b", nullptr, nullptr);
    // The second row's update is refused: the whole rebase rolls back.
    rows("CREATE TRIGGER refuse_b BEFORE UPDATE OF cache_path ON materials WHEN new.id = 'b' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    qor::test::LogCapture log;
    // The trigger's abort arrives as an IntegrityError. Row a must keep its old path even if it
    // was written before b was refused, and no line may report a move that was undone.
    EXPECT_THROW(db->rebase_cache_paths("/lib", "/new"), IntegrityError);
    EXPECT_EQ(column("a", "cache_path"), "/lib/a");
    EXPECT_TRUE(log.messages().empty());
}

// Adding to a collection deleted meanwhile adds nothing, says so and logs what it dropped.
TEST_F(DatabaseTest, AddingToACollectionThatIsGoneSaysSo)
{
    add("m1", "m1");
    const auto gone = db->create_collection("Gone");
    const auto kept = db->create_collection("Kept");
    db->delete_collection(gone);
    qor::test::LogCapture log;
    // The return value tells whether the collection exists, not how many materials were added.
    EXPECT_FALSE(db->add_all_to_collection(gone, {"m1"}));
    EXPECT_TRUE(log.contains("Not adding 1 materials to collection " + gone));
    // An unknown material is passed over without failing the call, so only m1 becomes a member.
    // Kept is the one collection left, hence index 0.
    EXPECT_TRUE(db->add_all_to_collection(kept, {"m1", "ghost"}));
    EXPECT_EQ(db->get_collections()[0].member_count, 1);
}
