// The catalogue's writes against plain reference statements: upserts that skip unchanged rows,
// the full-text trigger that re-indexes only changed text, and the one-statement rebase must
// store exactly what the straightforward statements store.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/core/common/timestamps.h"
#include "tests/core/catalogue/database_fixture.h"

using qor::core::Connection;
using qor::core::Database;
using qor::core::DatabaseError;
using qor::core::Json;
using qor::core::MaterialRecord;
using qor::test::DatabaseTest;
using qor::test::TempDir;

namespace {

// The update trigger that re-indexes a row on every update of any column.
const char* const BROAD_UPDATE_TRIGGER = R"sql(
DROP TRIGGER materials_au;
CREATE TRIGGER materials_au AFTER UPDATE ON materials BEGIN
    INSERT INTO materials_fts(materials_fts, rowid, name, display_name, category, sub_category, tags, ai_tags)
    VALUES ('delete', old.rowid, old.name, old.display_name, old.category, old.sub_category, old.tags, old.ai_tags);
    INSERT INTO materials_fts(rowid, name, display_name, category, sub_category, tags, ai_tags)
    VALUES (new.rowid, new.name, new.display_name, new.category, new.sub_category, new.tags, new.ai_tags);
END;
)sql";

std::vector<Json> all_rows(Database& db, const std::string& sql, const Connection::Params& params = {})
{
    return db.connect([&](Connection& conn) { return conn.execute(sql, params); });
}

// The straightforward upsert: one INSERT … ON CONFLICT DO UPDATE of every given column per
// record (an UPDATE first for a record without a name), date_added = now when not given.
void reference_upsert(Database& ref, const std::vector<MaterialRecord>& records, const std::string& now)
{
    // The whole loop sits in one connect() call, because a batch refused at its last record is
    // expected to leave none of the earlier ones behind.
    ref.connect([&](Connection& conn) {
        std::vector<std::string> columns;
        // The first record alone decides the columns; a key found only in a later record would be
        // ignored.
        for (auto it = records.front().begin(); it != records.front().end(); ++it)
            columns.push_back(it.key());
        // With date_added always in the list, the SET clauses are never empty, even for a record
        // of id alone.
        if (std::find(columns.begin(), columns.end(), "date_added") == columns.end())
            columns.emplace_back("date_added");
        // For a record with id and name these become "id, name, date_added", ":id, :name,
        // :date_added" and "name=excluded.name, date_added=excluded.date_added"; update holds the
        // same pairs with named parameters. The id is left out of both SET lists because it is the
        // key that finds the row.
        std::string names, marks, sets, update;
        for (const auto& c : columns) {
            names += (names.empty() ? "" : ", ") + c;
            marks += (marks.empty() ? ":" : ", :") + c;
            if (c != "id") {
                sets += (sets.empty() ? "" : ", ") + c + "=excluded." + c;
                update += (update.empty() ? "" : ", ") + c + " = :" + c;
            }
        }
        const bool has_name = std::find(columns.begin(), columns.end(), "name") != columns.end();
        for (const auto& record : records) {
            Json params = Json::object();
            for (const auto& c : columns) {
                // The time fills in for whatever column is missing, not just date_added, so the
                // records of one call must share the keys of the first.
                Json value = record.contains(c) ? record[c] : Json(now);
                // These columns hold JSON as text. A value that is already a string goes in
                // untouched, so tags given as the text ["moss"] are not quoted a second time.
                if ((c == "tags" || c == "ai_tags" || c == "resolutions" || c == "available_maps" || c == "metadata")
                    && !value.is_string())
                    value = qor::core::json_text::dumps(value);
                params[c] = value;
            }
            if (!has_name) {
                conn.execute_named("UPDATE materials SET " + update + " WHERE id = :id", params);
                // SQLite counts the rows an UPDATE matched, even when the values stay the same, so
                // zero means that the id has no row. The INSERT below then runs without a name and
                // its outcome is compared with the catalogue's.
                if (conn.changes() > 0)
                    continue;
            }
            conn.execute_named("INSERT INTO materials (" + names + ") VALUES (" + marks + ") ON CONFLICT(id) DO UPDATE SET "
                                   + sets,
                               params);
        }
    });
}

// Times taken just before and just after one upsert call on the catalogue under test. The index of
// an entry is the k of the mark "NOW<k>" that the reference stores for that call.
struct Stamp {
    std::string before;
    std::string after;
};

// Every stored value equal, date_added read through the stamps: a reference row stamped
// "NOW<k>" must hold, in the catalogue, one time of call k shared by all rows of that call.
void expect_same_rows(Database& db, Database& ref, const std::vector<Stamp>& stamps, const std::string& when)
{
    const auto ours = all_rows(db, "SELECT * FROM materials ORDER BY id");
    const auto theirs = all_rows(ref, "SELECT * FROM materials ORDER BY id");
    // Rows are paired by position below, which needs equal counts as well as the shared order by
    // id.
    ASSERT_EQ(ours.size(), theirs.size()) << when;
    std::map<std::string, std::string> stamped;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        for (auto it = theirs[i].begin(); it != theirs[i].end(); ++it) {
            const Json& mine = ours[i][it.key()];
            // Only dates stamped by a call carry the mark; a date given in the record is the same
            // text on both sides and takes the plain comparison further down.
            if (it.key() == "date_added" && it->is_string() && it->get<std::string>().rfind("NOW", 0) == 0) {
                const std::string mark = *it;
                // "NOW12" gives stamps[12], so every upsert must add one entry, whether it
                // succeeded or not.
                const Stamp& stamp = stamps.at(std::stoul(mark.substr(3)));
                ASSERT_TRUE(mine.is_string()) << when;
                EXPECT_GE(mine.get<std::string>(), stamp.before) << when << " " << ours[i]["id"];
                EXPECT_LE(mine.get<std::string>(), stamp.after) << when << " " << ours[i]["id"];
                // emplace() keeps the time already stored for a mark, so the first row of a call
                // sets the value that its other rows must equal.
                const auto [at, fresh] = stamped.emplace(mark, mine);
                EXPECT_EQ(at->second, mine.get<std::string>()) << when << ": one call, two times";
                continue;
            }
            EXPECT_EQ(mine, *it) << when << " " << ours[i]["id"] << "." << it.key();
            // Json treats 7 and 7.0 as equal, so the type is compared too, to tell an integer from
            // a real number.
            EXPECT_EQ(mine.type(), it->type()) << when << " " << ours[i]["id"] << "." << it.key();
        }
    }
}

// Holds a pair differing only in case, accented letters and non-Latin text. The callers draw
// indexes with pick(10), so the length and that number must change together.
const char* const WORDS[] = {"oak", "Oak", "wood", "Ärger", "élan", "日本", "metal", "rust", "bark", "moss"};

// Gives one sorted list of ids per word, in the order of WORDS, so the results of two databases
// compare with a plain ==. Ids are used because the rowids of the same material may differ between
// the two files.
std::vector<std::vector<std::string>> search_results(Database& db)
{
    std::vector<std::vector<std::string>> out;
    for (const char* word : WORDS) {
        std::vector<std::string> ids;
        for (const auto& row : all_rows(db,
                                        "SELECT m.id AS id FROM materials m WHERE m.rowid IN (SELECT rowid FROM "
                                        "materials_fts WHERE materials_fts MATCH ?) ORDER BY m.id",
                                        {qor::core::fts_query(word)}))
            ids.push_back(row["id"]);
        out.push_back(std::move(ids));
    }
    return out;
}

void expect_index_matches_rows(Database& db, const std::string& when)
{
    EXPECT_NO_THROW(db.connect([](Connection& conn) {
        // The rank of 1 makes FTS5 compare the index with the rows of the content table and not
        // only check its inner structure. A mismatch is an SQL error, which arrives here as an
        // exception.
        conn.execute("INSERT INTO materials_fts(materials_fts, rank) VALUES ('integrity-check', 1)");
    })) << when;
}

// Builds a random record whose fields repeat often enough that a newly drawn one may match the
// stored row in some columns and differ in others. The draws inside the braces run from left to
// right, so adding or moving a field changes the records that follow.
MaterialRecord provider_record(std::mt19937& rng, int id)
{
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::string word = WORDS[pick(10)];
    Json download_count;
    // Four draws in five mean seven, spelled as text, real or integer. Going from 7 to "7" is
    // therefore no change once stored, and a comparison made before conversion would see one.
    switch (pick(5)) {
    case 0: download_count = nullptr; break;
    case 1: download_count = "7"; break;  // stored as the number 7
    case 2: download_count = 7.0; break;  // stored as the number 7
    default: download_count = 7; break;
    }
    return {{"id", "m" + std::to_string(id)},
            {"source", pick(4) ? "ambientcg" : "tarnwick"},
            {"name", word + " " + std::to_string(pick(3))},
            {"display_name", pick(4) ? Json(word + " d") : Json()},
            {"category", pick(2) ? "Wood" : "Metal"},
            {"sub_category", pick(3) ? Json("") : Json()},
            {"tags", pick(5) ? Json(Json::array({WORDS[pick(10)], WORDS[pick(10)]})) : Json("[\"moss\"]")},
            {"resolutions", Json::array({"1K", "2K"})},
            {"available_maps", Json::array({"Color"})},
            {"preview_url", "https://example.invalid/" + std::to_string(id)},
            {"download_count", download_count},
            {"metadata", {{"ambientcg_category", word}}}};
}

}  // namespace

// Applies the same random writes to two databases for thirty rounds, one through the catalogue's
// upserts and one through reference_upsert(). Comparing after each round shows a difference near
// the write that caused it.
TEST(CatalogueWrites, UpsertsAndEditsStoreWhatThePlainStatementsStore)
{
    TempDir dir;
    Database db(dir / "ours" / "library.db");
    Database ref(dir / "ref" / "library.db");
    // The reference re-indexes on every update, so its search results do not depend on which
    // columns a trigger watches.
    ref.connect([](Connection& conn) { conn.execute_script(BROAD_UPDATE_TRIGGER); });
    std::vector<Stamp> stamps;
    // The fixed seed makes a failing round repeatable, as long as the order and number of draws
    // stay the same.
    std::mt19937 rng(2024);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::map<int, MaterialRecord> last;  // the record each id was written with last

    // Each upsert call runs on both sides; the reference gets the mark of this call as its time.
    auto upsert_both = [&](const std::vector<MaterialRecord>& records, bool batch) {
        // The two times enclose only the catalogue's own write; the reference gets a mark instead
        // of a time, so its speed does not matter.
        Stamp stamp{qor::core::timestamps::utc_now(), {}};
        bool ours_failed = false;
        bool theirs_failed = false;
        try {
            if (batch)
                db.upsert_materials_batch(records);
            else
                db.upsert_material(records.front());
        } catch (const DatabaseError&) {
            ours_failed = true;
        }
        stamp.after = qor::core::timestamps::utc_now();
        try {
            // The size is read before the push_back() below, so the first call is marked "NOW0"
            // and finds its times at index 0.
            reference_upsert(ref, records, "NOW" + std::to_string(stamps.size()));
        } catch (const DatabaseError&) {
            theirs_failed = true;
        }
        stamps.push_back(stamp);
        // Both sides must agree on refusing a call, not only on the rows left after it.
        EXPECT_EQ(ours_failed, theirs_failed);
    };

    for (int round = 0; round < 30; ++round) {
        const std::string when = "round " + std::to_string(round);
        // A provider sync: most records as last time, some changed, some new, one repeated.
        std::vector<MaterialRecord> batch;
        for (int id = 0; id < 40; ++id) {
            if (pick(3) == 0)
                continue;
            // A known id keeps its record three times out of four, which supplies the unchanged
            // rows. For a new id the || stops before pick(4), so no number is drawn.
            if (!last.count(id) || pick(4) == 0)
                last[id] = provider_record(rng, id);
            batch.push_back(last[id]);
        }
        if (!batch.empty()) {
            // The repeated id makes the batch meet a row that it wrote itself a moment before.
            batch.push_back(batch.front());
            // Rounds 9, 19 and 29 spoil only this copy. The records in last stay good, so values
            // first drawn in a refused round can still reach the database in a later one.
            if (round % 10 == 9)
                batch.back()["name"] = nullptr;  // refused: nothing of the batch is written
            upsert_both(batch, true);
        }

        // The cache manager's clearing record (no name), a record carrying its own date_added,
        // and a record of id alone.
        const std::string id = "m" + std::to_string(pick(45));
        // Ids here run to m44 while the batches stop at m39, so the record may find no row at all.
        upsert_both({{{"id", id}, {"is_downloaded", 0}, {"cached_resolution", nullptr}, {"cache_path", nullptr},
                      {"usda_path", nullptr}, {"mtlx_path", nullptr}, {"cache_size_bytes", 0}}},
                    false);
        const auto stored = all_rows(db, "SELECT date_added FROM materials WHERE id = ?", {id});
        // The date is read from the catalogue, since the reference may hold a mark in its place.
        // Sending it back gives an upsert whose date does not move, while the fixed date of 2020
        // gives one that sets the clock back.
        const Json own_date = !stored.empty() && pick(2) ? stored.front()["date_added"] : Json("2020-01-01T00:00:00+00:00");
        upsert_both({{{"id", id}, {"name", "Kept " + id}, {"date_added", own_date}}}, false);
        upsert_both({{{"id", "m" + std::to_string(pick(45))}}}, false);

        // Edits through their own statements, the same on both sides.
        const std::string edited = "m" + std::to_string(pick(40));
        const std::vector<std::string> tags = {WORDS[pick(10)]};
        const bool favourite = pick(2) == 0;
        const std::string note = WORDS[pick(10)];
        for (Database* side : {&db, &ref}) {
            side->update_ai_tags(edited, tags);
            side->set_favorite(edited, favourite);
            side->set_material_note(edited, note);
            side->mark_downloaded(edited, "2K", "/lib/" + edited, "", "", 10);
        }

        expect_same_rows(db, ref, stamps, when);
        // This ties the index to the catalogue's own rows, while the search comparison below ties
        // it to an index kept by the broad trigger.
        expect_index_matches_rows(db, when);
        EXPECT_EQ(search_results(db), search_results(ref)) << when;
    }

    // A rebuilt index finds exactly what the kept one finds.
    const auto kept = search_results(db);
    // A rebuild discards the index and reads the rows afresh, so entries left behind or missed by
    // the triggers would change the results.
    db.connect([](Connection& conn) { conn.execute("INSERT INTO materials_fts(materials_fts) VALUES ('rebuild')"); });
    EXPECT_EQ(search_results(db), kept);
}

// Shows by a spy trigger and the size of the index that repeating a record costs at most an update
// of its date, while a changed tag still reaches the search.
TEST(CatalogueWrites, AnUnchangedRecordOnlyStampsItsDateAndFiresNoTrigger)
{
    TempDir dir;
    Database db(dir / "library.db");
    const MaterialRecord record = {{"id", "m1"}, {"name", "Oak"}, {"tags", Json::array({"bark"})}, {"download_count", 3}};
    db.upsert_materials_batch({record});
    db.connect([](Connection& conn) {
        // The spy is created after the first upsert, so it sees only later updates, and it names
        // no columns, so a change of date alone fires it too. IS counts two nulls as equal, where
        // = would yield null and lead to 'changed'.
        conn.execute_script(
            "CREATE TABLE fired (what TEXT);"
            "CREATE TRIGGER spy AFTER UPDATE ON materials BEGIN INSERT INTO fired VALUES ("
            "CASE WHEN old.name IS new.name AND old.tags IS new.tags AND old.download_count IS new.download_count "
            "THEN 'same' ELSE 'changed' END); END;");
    });
    // FTS5 keeps its index data in materials_fts_data, and re-indexing a row writes there, so a
    // steady count shows that the text was left alone.
    const auto fts_rows = [&] { return all_rows(db, "SELECT COUNT(*) AS n FROM materials_fts_data").front()["n"]; };
    const Json index_before = fts_rows();

    db.upsert_materials_batch({record});  // only date_added moves
    db.upsert_materials_batch({{{"id", "m1"}, {"name", "Oak"}, {"date_added", all_rows(db, "SELECT date_added AS d FROM materials").front()["d"]}}});
    // One entry for two upserts: the first moved the date, and the second repeated the stored name
    // and date, so it updated nothing.
    EXPECT_EQ(all_rows(db, "SELECT what FROM fired"), (std::vector<Json>{{{"what", "same"}}}));
    EXPECT_EQ(fts_rows(), index_before);

    // Replacing bark by moss must also take the old word out of the index, not just add the new
    // one.
    db.upsert_materials_batch({{{"id", "m1"}, {"name", "Oak"}, {"tags", Json::array({"moss"})}, {"download_count", 3}}});
    EXPECT_EQ(all_rows(db, "SELECT what FROM fired").back()["what"], "changed");
    EXPECT_EQ(db.search_materials("moss").size(), 1u);
    EXPECT_TRUE(db.search_materials("bark").empty());
}

// Puts the broad trigger into a file, closes it and opens it again, which must bring the narrowed
// trigger back without losing what was indexed.
TEST(CatalogueWrites, AnOlderFileGetsTheNarrowedUpdateTriggerAndKeepsItsIndex)
{
    TempDir dir;
    {
        // The inner block closes this database before the same file is opened again below.
        Database db(dir / "library.db");
        db.upsert_material({{"id", "m1"}, {"name", "Mossy Rock"}});
        db.connect([](Connection& conn) { conn.execute_script(BROAD_UPDATE_TRIGGER); });
    }
    Database db(dir / "library.db");
    const auto sql = all_rows(db, "SELECT sql FROM sqlite_master WHERE name = 'materials_au'").front()["sql"].get<std::string>();
    // UPDATE OF is the SQL form that limits a trigger to named columns.
    EXPECT_NE(sql.find("UPDATE OF"), std::string::npos);
    db.set_favorite("m1", true);
    // The new name must replace "Mossy Rock" in the index, which shows that the narrowed trigger
    // still watches the name.
    db.upsert_material({{"id", "m1"}, {"name", "Dry Rock"}});
    EXPECT_EQ(db.search_materials("dry").size(), 1u);
    EXPECT_TRUE(db.search_materials("mossy").empty());
    expect_index_matches_rows(db, "upgraded file");
}

// --- Rebase --------------------------------------------------------------------------------

namespace {

// The row-by-row rule: a text path changes when it begins with the old root and goes on with
// a separator or ends there.
std::optional<std::string> rebased(const Json& value, const std::string& from, const std::string& to)
{
    // Null, numbers and binary values are never paths here, whatever their bytes spell.
    if (!value.is_string())
        return std::nullopt;
    const std::string path = value;
    if (path.empty() || path.compare(0, from.size(), from) != 0)
        return std::nullopt;
    // With the root "/home/a/Lib", the path "/home/a/Lib2/materials/x" has a 2 where the root
    // ends, so it belongs to a sibling folder and stays.
    if (path.size() > from.size() && path[from.size()] != '/' && path[from.size()] != '\\')
        return std::nullopt;
    // The rest keeps its own separators: "/home/a/Lib/materials/x" moved to "/mnt/Neu Ordner"
    // becomes "/mnt/Neu Ordner/materials/x", and a path equal to the root becomes just the new
    // root.
    return to + path.substr(from.size());
}

}  // namespace

// Works out the expected rows with rebased() before each call, then compares the whole table, the
// returned count and the search index.
TEST_F(DatabaseTest, RebaseGivesTheRowsOfTheRowByRowRule)
{
    // The last root lies inside the first, so moving the first must carry its paths along. The
    // tails "2/materials/x" and "-old/x" turn a root into a sibling name that must not match.
    const std::vector<std::string> roots = {"/home/a/Lib", "D:\\Lib", "/Bibliothèque", "/home/a/Lib/materials"};
    const std::vector<Json> tails = {"", "/materials/x", "\\materials\\x", "2/materials/x", "/ü/ñ.usda", "-old/x"};
    std::mt19937 rng(99);
    auto pick = [&](std::size_t n) { return rng() % n; };
    for (int i = 0; i < 300; ++i) {
        // Four draws in nine join a root and a tail; the others give values that no rebase may
        // touch.
        auto path = [&]() -> Json {
            switch (pick(9)) {
            case 0: return nullptr;
            case 1: return "";
            case 2: return 42;
            // The bytes spell a path that would match, but as a blob and not as text, so it must
            // stay.
            case 8: {
                const std::string bytes = roots[pick(roots.size())] + "/materials/x";
                return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            }
            case 3: return "/elsewhere/x";
            default: return roots[pick(roots.size())] + tails[pick(tails.size())].get<std::string>();
            }
        };
        add("m" + std::to_string(i), "Rock " + std::to_string(i % 7),
            {{"is_downloaded", pick(4) ? 1 : 0}, {"cache_path", path()}, {"usda_path", path()}, {"mtlx_path", path()},
             {"tags", Json::array({"stone"})}});
    }

    // The pairs run one after another on the same rows, so the last one takes back to
    // "/home/a/Lib" what the first moved away.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"/home/a/Lib", "/mnt/Neu Ordner"}, {"D:\\Lib", "E:\\New"}, {"/Bibliothèque", "/b"},
             {"/home/a/Lib/materials", "/home/a/Lib/materials"}, {"/mnt/Neu Ordner", "/home/a/Lib"}}) {
        SCOPED_TRACE(from + " -> " + to);
        auto expected = rows("SELECT * FROM materials ORDER BY id");
        int changed = 0;
        for (auto& row : expected) {
            bool any = false;
            // Rows not marked as downloaded keep their paths even where the root matches.
            if (row["is_downloaded"] != 1)
                continue;
            for (const char* column : {"cache_path", "usda_path", "mtlx_path"}) {
                if (auto value = rebased(row[column], from, to)) {
                    row[column] = *value;
                    any = true;
                }
            }
            // A row counts once, however many of its three paths changed.
            changed += any ? 1 : 0;
        }
        const auto index_before = search_results(*db);
        EXPECT_EQ(db->rebase_cache_paths(from, to), changed);
        EXPECT_EQ(rows("SELECT * FROM materials ORDER BY id"), expected);
        // Paths are not among the indexed columns, so moving them must leave the search results as
        // they were.
        EXPECT_EQ(search_results(*db), index_before);
        expect_index_matches_rows(*db, from);
    }
}
