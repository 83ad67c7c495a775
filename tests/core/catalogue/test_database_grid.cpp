// The grid's side of the catalogue: ordered id lists, card rows and remembered facet counts,
// each checked against the record-building search and a fresh computation.
#include <algorithm>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "qor/core/catalogue/database.h"
#include "tests/core/catalogue/database_fixture.h"

using qor::core::CardRow;
using qor::core::Connection;
using qor::core::Database;
using qor::core::FacetCounts;
using qor::core::Json;
using qor::core::MaterialRecord;
using qor::core::material_columns;
using qor::core::SearchFilters;
using qor::test::DatabaseTest;

namespace {

// "Newest" has no sort key in oracle_ids, so there it stands for plain name order.
const char* const SORT_ORDERS[] = {"Name", "Most Used", "Recently Used", "Popularity", "Newest"};

// A catalogue drawn at random: names that tie exactly and differ only in case or accents,
// letters beyond ASCII, ids in an order unrelated to the names or the insertion order, and
// nulls, zeros and ties in every sort column.
void fill_random_catalogue(Database& db, unsigned seed, int count)
{
    static const char* const names[] = {"Wood Floor", "wood floor", "Zinc", "apple", "Ärger Stein", "Élan",
                                        "élan", "日本 Wood", "Oak", "Oak", "Metal Plate", "metallic",
                                        "Oak Bark", "Z", "", "zinc"};
    static const char* const categories[] = {"Wood", "Metal", "wood", "Ground"};
    static const char* const sources[] = {"ambientcg", "tarnwick", "local"};
    // The first two times differ only by a fraction. As text the whole second sorts first, because
    // '+' (0x2B) comes before '.' (0x2E). The empty text has to tie with a null.
    static const char* const times[] = {"2025-01-02T03:04:05+00:00", "2025-01-02T03:04:05.000001+00:00",
                                        "2024-12-31T23:59:59+00:00", ""};
    // The data depends on the seed alone, so a failing seed can be run again with the same
    // standard library. Adding or moving a pick() call changes everything drawn after it.
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, so n must be above zero and no larger than the array it indexes.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<int> numbers(count);
    for (int i = 0; i < count; ++i)
        numbers[i] = i;
    std::shuffle(numbers.begin(), numbers.end(), rng);

    std::vector<MaterialRecord> batch;
    for (int i = 0; i < count; ++i) {
        // 7919 and 10007 are different primes, so numbers below 10007 give distinct ids, and their
        // order is scrambled: 1 becomes m7919 and 2 becomes m5831 (15838 - 10007). A larger count
        // would repeat ids, and the batch would then overwrite its own rows.
        const std::string id = "m" + std::to_string(numbers[i] * 7919 % 10007);
        Json resolutions = pick(3) == 0 ? Json::array({"1K", "2K"}) : Json::array({"4K", "16K"});
        batch.push_back({{"id", id},
                         {"source", sources[pick(3)]},
                         {"name", names[pick(16)]},
                         {"display_name", pick(4) == 0 ? Json() : Json(std::string(names[pick(16)]) + " d")},
                         {"category", categories[pick(4)]},
                         {"sub_category", pick(3) == 0 ? Json() : Json("Floor")},
                         // One row in forty carries a rare word: a result small enough to be sorted on its own.
                         {"tags", Json::array({pick(2) ? "bark" : "metallic", pick(40) ? "" : "rare"})},
                         {"resolutions", resolutions},
                         {"available_maps", Json::array({"Color"})},
                         {"preview_url", pick(5) == 0 ? Json() : Json("https://example.invalid/" + id)},
                         {"download_count", pick(4) == 0 ? Json() : Json(pick(4))},
                         {"metadata", Json::object()}});
    }
    db.upsert_materials_batch(batch);
    for (const auto& record : batch) {
        const std::string id = record["id"];
        // 0 gives null for both columns, 3 gives a stored zero, 1 and 4 give one, 2 and 5 give
        // two. Nulls and zeros thus both occur and have to tie when sorted.
        const int usage = pick(6);
        Json times_applied = usage == 0 ? Json() : Json(usage % 3);
        Json last_used = usage == 0 ? Json() : Json(times[pick(4)]);
        // These columns are not in the batch records, so they are set with a direct update once
        // the rows exist.
        db.connect([&](Connection& conn) {
            conn.execute("UPDATE materials SET times_applied = ?, last_used = ?, is_favorite = ?, "
                         "is_downloaded = ?, notes = ? WHERE id = ?",
                         {times_applied, last_used, pick(2), pick(2), pick(3) == 0 ? Json() : Json("note"), id});
        });
    }
}

// The grid's order as the window makes it from full records: the name-ordered search, then
// a stable sort, highest or latest first, a null counting as 0 or the empty text.
std::vector<std::string> oracle_ids(Database& db, const std::string& query, const SearchFilters& filters,
                                    const std::string& sort_order)
{
    // The limit is lifted for the search and applied after the sort. Otherwise the search would
    // cut the list by name, and a much used material late in the alphabet would be lost.
    SearchFilters unlimited = filters;
    unlimited.limit = 0;
    auto records = db.search_materials(query, unlimited);
    // The stable sort below leans on this order for its ties, so it is checked first. The
    // comparison is strict, which also rules out a material listed twice. Strings compare byte by
    // byte, and for UTF-8 that is code point order.
    for (std::size_t i = 1; i < records.size(); ++i) {
        const auto before = std::make_pair(records[i - 1]["name"].get<std::string>(), records[i - 1]["id"].get<std::string>());
        const auto after = std::make_pair(records[i]["name"].get<std::string>(), records[i]["id"].get<std::string>());
        EXPECT_LT(before, after) << "search_materials is not in name, then id, order";
    }
    // Any other sort order leaves the key empty, and the records stay in name order.
    std::string key;
    if (sort_order == "Most Used")
        key = "times_applied";
    else if (sort_order == "Recently Used")
        key = "last_used";
    else if (sort_order == "Popularity")
        key = "download_count";
    if (!key.empty()) {
        const bool text = key == "last_used";
        // Greater-than puts the highest first, and stability leaves equal values in name, then id,
        // order.
        std::stable_sort(records.begin(), records.end(), [&](const MaterialRecord& a, const MaterialRecord& b) {
            const Json& x = a[key];
            const Json& y = b[key];
            if (text)
                return (x.is_null() ? std::string() : x.get<std::string>())
                    > (y.is_null() ? std::string() : y.get<std::string>());
            return (x.is_null() ? 0 : x.get<std::int64_t>()) > (y.is_null() ? 0 : y.get<std::int64_t>());
        });
    }
    std::vector<std::string> ids;
    for (const auto& r : records)
        ids.push_back(r["id"]);
    // A limit of zero or less means no limit.
    if (filters.limit > 0 && ids.size() > static_cast<std::size_t>(filters.limit))
        ids.resize(static_cast<std::size_t>(filters.limit));
    return ids;
}

// Counts straight from the table, past anything the catalogue remembers, so a stale count shows up
// as a difference.
FacetCounts fresh_facets(DatabaseTest& t)
{
    FacetCounts counts;
    for (const auto& row : t.rows("SELECT source AS k, COUNT(*) AS n FROM materials WHERE source IS NOT NULL GROUP BY source"))
        counts.source[row["k"]] = row["n"];
    for (const auto& row : t.rows("SELECT category AS k, COUNT(*) AS n FROM materials WHERE category IS NOT NULL GROUP BY category"))
        counts.category[row["k"]] = row["n"];
    // The total is summed over the sources, so a row with a null source is in neither the source
    // counts nor the total.
    for (const auto& [k, n] : counts.source)
        counts.total += n;
    return counts;
}

// The text names the write just made, so a failure tells which kind of write went unnoticed.
void expect_facets(DatabaseTest& t, const char* after)
{
    const FacetCounts got = t.db->get_facet_counts();
    const FacetCounts want = fresh_facets(t);
    EXPECT_EQ(got.total, want.total) << after;
    EXPECT_EQ(got.source, want.source) << after;
    EXPECT_EQ(got.category, want.category) << after;
}

}  // namespace

// --- Ordered ids ---------------------------------------------------------------------------

TEST_F(DatabaseTest, MaterialIdsMatchTheSortedSearchForEveryFilterAndSortOrder)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        // Each seed gets a database in its own folder, so no rows carry over from the previous
        // one.
        db = std::make_unique<Database>(dir / ("seed" + std::to_string(seed)) / "library.db");
        fill_random_catalogue(*db, seed, 300);
        const std::string collection = db->create_collection("Picked");
        // The collection holds the matches of one search, not the whole catalogue, so its filter
        // has something to leave out.
        for (const auto& id : db->material_ids("oak"))
            db->add_to_collection(collection, id);

        SearchFilters all;
        SearchFilters wood;
        wood.category = "Wood";
        SearchFilters favourites;
        favourites.favorites_only = true;
        SearchFilters downloaded_local;
        downloaded_local.downloaded_only = true;
        downloaded_local.source = "local";
        SearchFilters picked;
        picked.collection_id = collection;
        SearchFilters res;
        res.resolution = "2k";  // LIKE ignores ASCII case
        SearchFilters named_all;
        // Both sides receive "All", so this checks that they treat it alike, not what it means.
        named_all.category = "All";
        named_all.source = "All";
        named_all.resolution = "All";
        SearchFilters limited;
        // A limit of 17 on 300 rows shows whether the list is cut before or after sorting.
        limited.limit = 17;
        const SearchFilters filter_sets[] = {all, wood, favourites, downloaded_local, picked, res, named_all, limited};
        // Besides plain words there are no text at all, two partial words, accented and Japanese
        // text, the rare tag, a word without matches and bare punctuation.
        const char* const queries[] = {"", "wood", "oa me", "élan", "日本", "ärger", "rare", "nothingmatches", "!!!"};

        for (const auto& filters : filter_sets) {
            for (const char* query : queries) {
                for (const char* sort_order : SORT_ORDERS) {
                    // Three seeds, eight filter sets, nine queries and five orders make 1080
                    // comparisons, so a failure has to say which one it belongs to.
                    SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + " query '" + query + "' sort "
                                 + sort_order + " category '" + filters.category + "' limit "
                                 + std::to_string(filters.limit));
                    EXPECT_EQ(db->material_ids(query, filters, sort_order), oracle_ids(*db, query, filters, sort_order));
                }
            }
        }
    }
}

TEST_F(DatabaseTest, MaterialIdsPutTiesInNameThenIdOrderAndNullsLast)
{
    // b goes in before a, so a tie settled by insertion order would fail.
    add("b", "Same", {{"times_applied", 2}, {"last_used", "2025-01-01T00:00:00+00:00"}, {"download_count", nullptr}});
    add("a", "Same", {{"times_applied", nullptr}, {"last_used", nullptr}, {"download_count", 5}});
    add("c", "Zinc", {{"times_applied", 2}, {"last_used", "2025-01-01T00:00:00+00:00"}, {"download_count", 0}});
    add("d", "apple", {{"times_applied", 0}, {"last_used", ""}, {"download_count", 5}});
    add("e", "Ärger", {{"times_applied", 3}, {"last_used", "2025-01-01T00:00:00.5+00:00"}, {"download_count", 1}});

    // A null ties with a zero or an empty text and falls back to name, then id. By use, e has 3, b
    // and c have 2, then a (null) and d (0) tie, and "Same" comes before "apple". By popularity, a
    // and d have 5, e has 1, then b (null) and c (0) tie.
    const struct {
        const char* sort;
        std::vector<std::string> ids;
    } cases[] = {
        // Code point order: upper case, then lower case, then letters beyond ASCII.
        {"Name", {"a", "b", "c", "d", "e"}},
        {"Most Used", {"e", "b", "c", "a", "d"}},
        {"Recently Used", {"e", "b", "c", "a", "d"}},
        {"Popularity", {"a", "d", "e", "b", "c"}},
        {"anything else", {"a", "b", "c", "d", "e"}},
    };
    // An unknown sort order falls back to name order and is not an error.
    for (const auto& c : cases)
        EXPECT_EQ(db->material_ids("", {}, c.sort), c.ids) << c.sort;
}

TEST_F(DatabaseTest, MaterialIdsTurnARefusedQueryIntoAnEmptyList)
{
    add("m1", "Oak");
    // Without the text index a word search fails in SQLite, and the caller gets an empty list, not
    // an exception. The empty query still answers, so it does not depend on that table.
    db->connect([](Connection& conn) { conn.execute_script("DROP TABLE materials_fts"); });
    EXPECT_TRUE(db->material_ids("oak").empty());
    EXPECT_EQ(db->material_ids(""), std::vector<std::string>{"m1"});
}

// --- Card rows -----------------------------------------------------------------------------

TEST_F(DatabaseTest, CardRowsCarryTheRecordsFieldsInTheOrderAsked)
{
    fill_random_catalogue(*db, 9, 60);
    // Adds a row with its own thumbnail and a cached resolution, which the random rows do not set.
    add("local1", "Imported", {{"source", "local"}, {"local_thumb_path", "/lib/thumbnails/local1.png"},
                               {"cached_resolution", "4K"}, {"is_downloaded", 1}});
    std::vector<std::string> ids = db->material_ids("", {}, "Popularity");
    // Reversed, the ids follow none of the catalogue's own orders, so the rows have to come back
    // in the order of the request.
    std::reverse(ids.begin(), ids.end());
    // An unknown id keeps its place as a row marked not found, so positions in the result still
    // line up with the request.
    ids.insert(ids.begin() + 3, "missing");
    // The first id is asked for twice and has to be answered twice: 61 materials, one missing id
    // and one repeat make 63 rows.
    ids.push_back(ids.front());

    const auto rows = db->card_rows(ids);
    ASSERT_EQ(rows.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(rows[i].id, ids[i]);
        const auto full = db->get_material(ids[i]);
        // Compared with the full record, which decides whether the id exists. A mismatch stops the
        // test before the record is used.
        ASSERT_EQ(rows[i].found, full.has_value());
        const MaterialRecord card = rows[i].to_record();
        if (!full) {
            EXPECT_TRUE(card.empty());
            continue;
        }
        // The card is a fixed subset of the full record, so a field added to it or dropped has to
        // be changed here too.
        EXPECT_EQ(card.size(), 15u);
        // The search resumes at the last column found and never goes back. A field that should
        // have come earlier is therefore not found, and the check reports it as out of order.
        auto key = material_columns().begin();
        for (auto it = card.begin(); it != card.end(); ++it) {
            key = std::find(key, material_columns().end(), it.key());
            EXPECT_NE(key, material_columns().end()) << it.key() << " out of column order";
            EXPECT_EQ(it.value(), (*full)[it.key()]) << it.key();
        }
    }
    EXPECT_TRUE(db->card_rows({}).empty());
}

// --- Facet counts --------------------------------------------------------------------------

TEST_F(DatabaseTest, FacetCountsFollowEveryKindOfWrite)
{
    fill_random_catalogue(*db, 4, 80);
    expect_facets(*this, "fill");
    // expect_facets has just read the counts, so this covers a repeated read. It must leave the
    // write counter alone, or a mere read would look like a change to the data.
    const auto counter = db->thread_conn().write_counter();
    db->get_facet_counts();
    EXPECT_EQ(db->thread_conn().write_counter(), counter) << "reading the counts counts as a write";

    add("n1", "New", {{"category", "Brand New"}, {"source", "local"}});
    expect_facets(*this, "upsert_material");
    // n1 moves from "Brand New" to "Wood", so the old category has to disappear from the map. An
    // entry left at zero would differ from the fresh counts.
    db->upsert_materials_batch({{{"id", "n1"}, {"name", "New"}, {"category", "Wood"}},
                                {{"id", "n2"}, {"name", "New 2"}, {"category", "Metal"}}});
    expect_facets(*this, "upsert_materials_batch");
    db->delete_material("n2");
    expect_facets(*this, "delete_material");
    // n1 is on the list of ids to keep, and the next two updates need it.
    db->delete_stale_materials("ambientcg", {"n1"});
    expect_facets(*this, "delete_stale_materials");
    db->connect([](Connection& conn) { conn.execute("UPDATE materials SET category = 'Raw' WHERE id = 'n1'"); });
    expect_facets(*this, "a statement of a direct user");
    db->connect([](Connection& conn) {
        // Goes to SQLite through the raw handle and bypasses conn.execute(), so the counts cannot
        // rely on that call to learn of changes.
        sqlite3_exec(conn.handle(), "UPDATE materials SET source = 'bare' WHERE id = 'n1'", nullptr, nullptr, nullptr);
    });
    expect_facets(*this, "a write past the statement layer");

    // Counts read inside a scope that then rolls back must not outlive it.
    EXPECT_THROW(db->connect([&](Connection& conn) {
        // All rows now share one category, so a size of 1 below shows that the read sees the
        // uncommitted update. If those counts were kept, "Doomed" would still be reported after
        // the rollback.
        conn.execute("UPDATE materials SET category = 'Doomed'");
        EXPECT_EQ(db->get_facet_counts().category.size(), 1u);
        throw std::runtime_error("roll back");
    }),
                 std::runtime_error);
    expect_facets(*this, "a rolled-back scope");

    // Other connections: another thread of this object and another object on the same file.
    std::thread([&] { db->upsert_material({{"id", "t1"}, {"name", "Thread"}, {"category", "Threaded"}}); }).join();
    // The thread was joined first, so its write is complete and this thread has to notice it.
    expect_facets(*this, "a write on another thread");
    // This object shares only the file with db, so its writes have to be noticed through the
    // database itself.
    Database other(db->db_path());
    other.upsert_material({{"id", "o1"}, {"name", "Other"}, {"category", "Elsewhere"}});
    expect_facets(*this, "a write through another catalogue object");
    other.connect([](Connection& conn) { conn.execute("DELETE FROM materials"); });
    expect_facets(*this, "emptied by another catalogue object");
    // Pins the total to zero by number, not just as equal to the fresh count.
    EXPECT_EQ(db->get_facet_counts().total, 0);
}
