// Material records, upserts, queries with full-text search, edits and deletion.
#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "tests/core/catalogue/database_fixture.h"
#include "tests/support/log_capture.h"

using qor::core::Connection;
using qor::core::Database;
using qor::core::IntegrityError;
using qor::core::Json;
using qor::core::MaterialRecord;
using qor::core::ProgrammingError;
using qor::core::SearchFilters;
using qor::test::DatabaseTest;

namespace {

// Keeps the order of the records it is given, so a comparison with its result checks both which
// rows came back and how they were sorted. Each record must carry an id.
std::vector<std::string> ids_of(const std::vector<MaterialRecord>& records)
{
    std::vector<std::string> ids;
    for (const auto& r : records)
        ids.push_back(r["id"]);
    return ids;
}

// Fills just the columns a provider supplies. Favourite flag, notes, AI tags, download state and
// date_added are left out on purpose: the refresh test takes the keys present here as those an
// upsert may overwrite, and all others as local state.
MaterialRecord provider_record(const std::string& id, const std::string& name)
{
    return {{"id", id},
            {"source", "ambientcg"},
            {"name", name},
            {"display_name", name},
            {"category", "Wood/Plant Solids"},
            {"sub_category", ""},
            {"tags", Json::array({"wood"})},
            {"resolutions", Json::array({"1K", "2K"})},
            {"available_maps", Json::array({"Color"})},
            {"preview_url", "https://example.invalid/" + id + ".jpg"},
            {"download_count", 7},
            {"metadata", {{"ambientcg_category", "Wood"}}}};
}

}  // namespace

// --- Search text ---------------------------------------------------------------------------

TEST(FtsQuery, OnlyWordRunsSurviveAsQuotedPrefixTerms)
{
    // Each run of word characters becomes a quoted term with a trailing star, and everything else
    // only separates. "Mossy rock-02" splits at the space and the hyphen into three terms, while
    // "red_brick" stays whole because an underscore counts as a word character. The quotes make
    // AND, NOT, OR and NEAR plain words to FTS5 instead of operators. Input without a word run
    // gives an empty query. Non-ASCII text is spelled in bytes, so the cases do not depend on the
    // source encoding.
    const struct { const char* in; const char* out; } cases[] = {
        {"", ""},
        {"   ", ""},
        {"!!!", ""},
        {"-", ""},
        {"\"", ""},
        {"Mossy rock-02", "\"Mossy\"* \"rock\"* \"02\"*"},
        {"wood\"oak", "\"wood\"* \"oak\"*"},
        {"red_brick", "\"red_brick\"*"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\"*"},
        {"NEAR(a b, 2)", "\"NEAR\"* \"a\"* \"b\"* \"2\"*"},
        {"wood AND NOT metal OR -x", "\"wood\"* \"AND\"* \"NOT\"* \"metal\"* \"OR\"* \"x\"*"},
        {"ab* ^c name:d {e}", "\"ab\"* \"c\"* \"name\"* \"d\"* \"e\"*"},
        {"\xff\xfe wood \xc3", "\"wood\"*"},  // malformed UTF-8 only separates
        {"\xe6\x9c\xa8\xe6\x9d\x90", "\"\xe6\x9c\xa8\xe6\x9d\x90\"*"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qor::core::fts_query(c.in), c.out) << "query: " << c.in;
}

// --- Records -------------------------------------------------------------------------------

TEST(MaterialColumns, UnexpectedKeysAreDroppedWithOneWarning)
{
    // Has to exist before validate_columns runs, since the test also checks that the first call
    // logs nothing.
    qor::test::LogCapture log;
    // A record with every known column set to null must pass unchanged: the check looks at keys,
    // not at values.
    MaterialRecord full = Json::object();
    for (const auto& c : qor::core::material_columns())
        full[c] = nullptr;
    EXPECT_EQ(qor::core::validate_columns(full), full);
    EXPECT_TRUE(log.messages().empty());

    const MaterialRecord mixed = {{"id", "m1"}, {"extra", 1}, {"name", "Oak"}};
    const auto kept = qor::core::validate_columns(mixed);
    // Comparing the dumped text pins the order of the remaining keys as well as their values.
    EXPECT_EQ(kept.dump(), R"({"id":"m1","name":"Oak"})");
    EXPECT_EQ(log.messages(QtWarningMsg), std::vector<std::string>{"Dropping unexpected material keys: {'extra'}"});
}

TEST_F(DatabaseTest, MinimalRowReadsBackWithAllColumnsAndDefaults)
{
    db->upsert_material({{"id", "m1"}, {"name", "Oak"}, {"date_added", "2025-01-01T00:00:00+00:00"}});
    const auto r = *db->get_material("m1");
    // The keys are collected in iteration order, so the vector comparison fails on a column in the
    // wrong place as well as on a missing or surplus one.
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, qor::core::material_columns());
    EXPECT_EQ(r["source"], "ambientcg");
    EXPECT_EQ(r["category"], "Uncategorized");
    EXPECT_EQ(r["sub_category"], "");
    EXPECT_EQ(r["notes"], "");
    for (const char* list : {"tags", "ai_tags", "resolutions", "available_maps"})
        EXPECT_EQ(r[list], Json::array()) << list;
    EXPECT_EQ(r["ai_tag_metadata"], Json::object());
    EXPECT_EQ(r["metadata"], Json::object());
    // The two flags read back as the integer 0 like the counters, not as false.
    for (const char* n : {"download_count", "is_downloaded", "cache_size_bytes", "times_applied", "is_favorite"})
        EXPECT_EQ(r[n], 0) << n;
    // These columns have no default and stay null, unlike sub_category and notes above, which
    // default to an empty string.
    for (const char* n : {"display_name", "preview_url", "cache_path", "first_used", "last_used"})
        EXPECT_TRUE(r[n].is_null()) << n;
}

TEST_F(DatabaseTest, StoredJsonColumnsDecodeOrStayText)
{
    add("m1", "Oak");
    // Text that parses as JSON is decoded and any other text is returned as it is. Bare wood is
    // not JSON and stays; "wood" with its quotes is JSON and loses them, so both read as the same
    // string. The unterminated list comes back as raw text instead of raising an error, and the
    // text null and an SQL NULL both read as null.
    const struct { Json stored; Json read; } cases[] = {
        {"", ""},
        {"null", nullptr},
        {"wood", "wood"},
        {"\"wood\"", "wood"},
        {"[\"a\", \"b\"]", Json::array({"a", "b"})},
        {" [ \"a\" ,\"b\" ] ", Json::array({"a", "b"})},
        {"[\"caf\\u00e9\"]", Json::array({"caf\xc3\xa9"})},
        {"[\"a\", 1, null]", Json::array({"a", 1, nullptr})},
        {"{\"k\": [1, 2]}", {{"k", {1, 2}}}},
        {"[\"unterminated", "[\"unterminated"},
        {nullptr, nullptr},
        {42, 42},
    };
    for (const auto& c : cases) {
        // Written by plain SQL because upsert_material would encode the value, and the exact
        // stored form is what matters here.
        rows("UPDATE materials SET tags = ? WHERE id = 'm1'", {c.stored});
        EXPECT_EQ((*db->get_material("m1"))["tags"], c.read) << "stored: " << c.stored.dump();
    }

    // A narrower row keeps just its columns, the JSON ones decoded.
    const auto narrow = db->connect([](Connection& conn) {
        // The statement must be stepped onto a row first, as row_to_dict converts the row it
        // currently stands on.
        auto statement = conn.prepare("SELECT id, resolutions FROM materials");
        EXPECT_TRUE(statement.step());
        return Database::row_to_dict(statement);
    });
    EXPECT_EQ(narrow.dump(), R"({"id":"m1","resolutions":[]})");
}

// --- Upserts -------------------------------------------------------------------------------

TEST_F(DatabaseTest, ProviderRefreshKeepsLocalStateAndReplacesItsOwnColumns)
{
    // The row has to exist before the local edits that follow, because edits to an unknown id
    // change nothing.
    db->upsert_materials_batch({provider_record("m1", "Wood 001")});
    db->mark_downloaded("m1", "2K", "/lib/materials/m1_2K", "/lib/m1.usda", "/lib/m1.mtlx", 1234);
    db->set_favorite("m1", true);
    db->set_material_note("m1", "keep me");
    db->update_ai_tags("m1", {"grain"});
    db->track_usage("m1");
    // The marker 'old' makes a renewed date visible even if both upserts fall within the same
    // clock tick. The AI tag metadata gets a non-default value so that a reset to the default
    // would show.
    rows("UPDATE materials SET date_added = 'old', ai_tag_metadata = '{\"model\": \"x\"}' WHERE id = 'm1'");
    const auto before = *db->get_material("m1");

    // The new name changes display_name too, since the helper fills both from one argument.
    auto refreshed = provider_record("m1", "Wood 001 v2");
    refreshed["tags"] = Json::array({"wood", "oak"});
    refreshed["download_count"] = 9;
    db->upsert_materials_batch({refreshed});
    const auto after = *db->get_material("m1");

    // Walks over all columns of the stored row, so a column added to the table later is checked as
    // well. A column falls into one of three groups: date_added is stamped anew, a column present
    // in the refreshed record takes its value (download_count goes from 7 to 9), and the rest must
    // be untouched (is_favorite stays 1).
    for (auto it = before.begin(); it != before.end(); ++it) {
        const std::string& key = it.key();
        if (key == "date_added") {
            EXPECT_NE(after[key], "old");
        } else if (refreshed.contains(key)) {
            EXPECT_EQ(after[key], refreshed[key]) << key;
        } else {
            EXPECT_EQ(after[key], it.value()) << key;
        }
    }
}

TEST_F(DatabaseTest, RecordsWithoutNameUpdateExistingRowsOnly)
{
    db->upsert_materials_batch({provider_record("m1", "Oak")});
    db->mark_downloaded("m1", "2K", "/lib/m1", "/lib/m1.usda", "/lib/m1.mtlx", 50);
    const auto before = *db->get_material("m1");

    // A key with a null value writes null, while an absent key leaves its column alone. This is
    // how a download is cleared without knowing the rest of the record.
    const MaterialRecord clearing = {{"id", "m1"},          {"is_downloaded", 0}, {"cached_resolution", nullptr},
                                     {"cache_path", nullptr}, {"usda_path", nullptr}, {"mtlx_path", nullptr},
                                     {"cache_size_bytes", 0}};
    db->upsert_material(clearing);
    const auto after = *db->get_material("m1");
    for (auto it = before.begin(); it != before.end(); ++it) {
        // date_added is left out of both comparisons because an upsert that does not supply it
        // renews it, as the next step shows.
        if (clearing.contains(it.key()))
            EXPECT_EQ(after[it.key()], clearing[it.key()]) << it.key();
        else if (it.key() != "date_added")
            EXPECT_EQ(after[it.key()], it.value()) << it.key();
    }

    // A date in the record is stored as given; the following upsert without one replaces it with a
    // new stamp.
    db->upsert_material({{"id", "m1"}, {"date_added", "2020-01-01T00:00:00+00:00"}});
    EXPECT_EQ((*db->get_material("m1"))["date_added"], "2020-01-01T00:00:00+00:00");
    db->upsert_material({{"id", "m1"}});
    EXPECT_NE((*db->get_material("m1"))["date_added"], "2020-01-01T00:00:00+00:00");

    // Without a name the record can only update, and there is no such row, so it fails and must
    // not leave a partial one behind.
    EXPECT_THROW(db->upsert_material({{"id", "new"}, {"is_downloaded", 0}}), IntegrityError);
    EXPECT_FALSE(db->get_material("new"));
}

TEST_F(DatabaseTest, NullRequiredColumnsAndMissingIdsAreRefused)
{
    add("m1", "Oak");
    // An explicit null in a required column is refused for an existing row and for a new one
    // alike. The case for m2 shows that a null category does not fall back to the default, which
    // applies only when the key is absent.
    const MaterialRecord refused[] = {
        {{"id", "m1"}, {"name", nullptr}},
        {{"id", "m1"}, {"source", nullptr}},
        {{"id", "m1"}, {"category", nullptr}},
        {{"id", "m2"}, {"name", "New"}, {"category", nullptr}},
        {{"name", "No id"}},
        {{"id", nullptr}, {"name", "Null id"}},
    };
    // Both entry points are tried with each record, as the single and the batch upsert must refuse
    // the same input.
    for (const auto& record : refused) {
        EXPECT_THROW(db->upsert_material(record), IntegrityError) << record.dump();
        EXPECT_THROW(db->upsert_materials_batch({record}), IntegrityError) << record.dump();
    }
    EXPECT_EQ(db->get_material_count(), 1);
    EXPECT_EQ(column("m1", "name"), "Oak");
}

TEST_F(DatabaseTest, JsonColumnsAreWrittenAsAsciiPythonText)
{
    add("m1", "Caf\xc3\xa9", {{"tags", Json::array({"caf\xc3\xa9", "\xf0\x9f\xaa\xb5"})},
                               {"metadata", {{"a", 1}, {"b", Json::array({1.5, true})}}},
                               {"resolutions", "[\"2K\"]"},
                               {"available_maps", "not json"}});
    EXPECT_EQ(column("m1", "tags"), "[\"caf\\u00e9\", \"\\ud83e\\udeb5\"]");
    EXPECT_EQ(column("m1", "metadata"), "{\"a\": 1, \"b\": [1.5, true]}");
    // A string given for a JSON column is stored as it stands. Encoding it again would wrap the
    // list in quotes, and it would read back as text instead of a list.
    EXPECT_EQ(column("m1", "resolutions"), "[\"2K\"]");
    EXPECT_EQ(column("m1", "available_maps"), "not json");
    const auto r = *db->get_material("m1");
    EXPECT_EQ(r["tags"], Json::array({"caf\xc3\xa9", "\xf0\x9f\xaa\xb5"}));
    EXPECT_EQ(r["available_maps"], "not json");
    // The name is a plain text column, so it keeps its UTF-8 bytes and gets no escapes.
    EXPECT_EQ(r["name"], "Caf\xc3\xa9");

    // Infinity has no JSON form, so encoding fails with a different exception from a list given to
    // a plain text column, which has no conversion. Neither attempt leaves a row.
    EXPECT_THROW(add("m2", "Bad", {{"metadata", {{"x", std::numeric_limits<double>::infinity()}}}}),
                 std::invalid_argument);
    EXPECT_THROW(add("m3", "Bad", {{"preview_url", Json::array({"list"})}}), ProgrammingError);
    EXPECT_EQ(db->get_material_count(), 1);
}

TEST_F(DatabaseTest, BatchWritesEachRecordWithItsOwnColumns)
{
    qor::test::LogCapture log;
    db->upsert_materials_batch({});
    EXPECT_EQ(db->get_material_count(), 0);

    // Keys outside the catalogue never reach the statement, whatever they spell.
    db->upsert_materials_batch({
        {{"id", "a"}, {"name", "A"}, {"name) VALUES ('x','y'); DROP TABLE materials; --", 1}},
        {{"id", "b"}, {"name", "B"}, {"category", "Metal"}},        // a column the first lacks
        {{"id", "c"}, {"category", "Wood"}, {"name", "C"}},         // the same keys in another order
        {{"id", "a"}, {"name", "A2"}, {"tags", Json::array({"x"})}},  // a later record of one id wins
        {{"id", "b"}, {"notes", "kept"}},                             // no name: updates its row
    });
    // The key is reported in double quotes because it contains single quotes itself; a simple key
    // such as extra is shown in single ones.
    EXPECT_TRUE(log.contains("Dropping unexpected material keys: {\"name) VALUES ('x','y')"));
    // Five records name three distinct ids, since a and b each come twice.
    EXPECT_EQ(db->get_material_count(), 3);
    EXPECT_EQ(column("a", "name"), "A2");
    EXPECT_EQ(column("a", "tags"), "[\"x\"]");
    EXPECT_EQ(column("b", "category"), "Metal");
    EXPECT_EQ(column("b", "notes"), "kept");
    EXPECT_EQ(column("c", "category"), "Wood");
    // Rows of one batch share a single date_added, even though a was written by two of its
    // records.
    EXPECT_EQ(column("a", "date_added"), column("c", "date_added"));

    // A record without a column others carry keeps that column as stored or defaulted.
    db->upsert_materials_batch(
        {{{"id", "d"}, {"name", "D"}, {"tags", Json::array({"t"})}}, {{"id", "e"}, {"name", "E"}}});
    EXPECT_EQ(column("d", "tags"), "[\"t\"]");
    // The row for e gets the column default, neither the tags of d nor a null.
    EXPECT_EQ(column("e", "tags"), "[]");

    // A new row without a name, or a constraint broken by the 200th record, leaves none of
    // the batch, whichever statement each record took.
    EXPECT_THROW(db->upsert_materials_batch({{{"id", "f"}, {"name", "F"}}, {{"id", "g"}, {"category", "Wood"}}}),
                 IntegrityError);
    std::vector<MaterialRecord> batch;
    for (int i = 0; i < 200; ++i)
        batch.push_back({{"id", "n" + std::to_string(i)}, {"name", "N"}});
    // Record 100 has a column the others lack, so the batch holds records of different shapes
    // before the last one breaks the name constraint.
    batch[100]["tags"] = Json::array();
    batch.back()["name"] = nullptr;
    EXPECT_THROW(db->upsert_materials_batch(batch), IntegrityError);
    // The five are a to e. Row f and the 199 valid records of the second batch would have been
    // accepted on their own but are undone with the failing one.
    EXPECT_EQ(db->get_material_count(), 5);
}

// --- Queries and search --------------------------------------------------------------------

class CatalogueSearch : public DatabaseTest {
public:
    // The base class must have db open by the time its constructor ends, because the rows are
    // added here and not in SetUp.
    CatalogueSearch()
    {
        // Each row serves particular queries. The word metal starts the name of plate and a tag of
        // rust; brick differs between name and display_name, and its 12K contains the text 2K; the
        // lower-case apple shows how names are sorted. Rows without a source or category take the
        // defaults, which the facet counts rely on.
        add("plate", "Metal Plate", {{"resolutions", Json::array({"1K", "2K"})}, {"category", "Metal"}});
        add("rust", "Rust", {{"ai_tags", Json::array({"metallic", "orange"})}, {"category", "Metal"}});
        add("brick", "Wall", {{"display_name", "Red Brick"}, {"resolutions", Json::array({"12K"})}, {"source", "local"}});
        add("zinc", "Zinc", {{"resolutions", Json::array({"16K"})}});
        add("apple", "apple", {{"tags", Json::array({"fruit"})}});
    }
    std::vector<std::string> search(const std::string& q, const SearchFilters& f = {})
    {
        return ids_of(db->search_materials(q, f));
    }
};

TEST_F(CatalogueSearch, WordsMatchAsPrefixesAcrossIndexedColumns)
{
    EXPECT_EQ(search(""), ids_of(db->get_all_materials()));
    // Sorting is by name and case-sensitive, so brick takes its place as Wall, not as Red Brick,
    // and apple comes last.
    EXPECT_EQ(search(""), (std::vector<std::string>{"plate", "rust", "brick", "zinc", "apple"}));  // Zinc < apple
    EXPECT_EQ(search("met"), (std::vector<std::string>{"plate", "rust"}));
    // The quoted term is split again by the index into red and brick, which must stand next to
    // each other, so an underscore finds text written with a space.
    EXPECT_EQ(search("red_brick"), std::vector<std::string>{"brick"});
    EXPECT_EQ(search("RED brick"), std::vector<std::string>{"brick"});
    // All words must match. Rust has a word starting with metal but none starting with plate, so
    // it drops out.
    EXPECT_EQ(search("metal plate"), std::vector<std::string>{"plate"});
    EXPECT_EQ(search("fruit"), std::vector<std::string>{"apple"});
}

TEST_F(CatalogueSearch, HostileSearchTextNeverFailsOrBecomesSyntax)
{
    qor::test::LogCapture log;
    // Text without a word run, such as a lone quote, hyphen or star, counts as no search and lists
    // everything. "___" is a word run, so it remains a query and matches nothing. Operators are
    // ordinary words: "NOT apple" needs a word starting with not, and the hyphen in "metal -plate"
    // excludes nothing, so plate is found.
    const struct { const char* query; std::vector<std::string> ids; } cases[] = {
        {"___", {}},
        {"AND", {}},
        {"OR", {"rust"}},  // a prefix of "orange", never an operator
        {"NEAR(", {}},
        {"\"", {"plate", "rust", "brick", "zinc", "apple"}},
        {"-", {"plate", "rust", "brick", "zinc", "apple"}},
        {"*", {"plate", "rust", "brick", "zinc", "apple"}},
        {"rust\" OR \"apple", {}},
        {"metal -plate", {"plate"}},
        {"NOT apple", {}},
        {"name:apple", {}},
        {"'); DROP TABLE materials; --", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search(c.query), c.ids) << "query: " << c.query;
    // search_materials turns a query error into a warning and an empty list, so the empty results
    // above prove nothing unless the log is empty too.
    EXPECT_TRUE(log.messages(QtWarningMsg).empty());
    EXPECT_EQ(db->get_material_count(), 5);
}

TEST_F(CatalogueSearch, FiltersCombineAndNeutralValuesSetNone)
{
    // The empty string and "All" both mean no restriction, in each of the three text filters.
    for (const char* none : {"", "All"}) {
        SearchFilters f;
        f.category = none;
        f.source = none;
        f.resolution = none;
        EXPECT_EQ(search("", f).size(), 5u) << "value: " << none;
    }
    SearchFilters metal;
    metal.category = "Metal";
    EXPECT_EQ(search("", metal), (std::vector<std::string>{"plate", "rust"}));
    metal.category = "metal";  // exact, case-sensitive
    EXPECT_TRUE(search("", metal).empty());

    SearchFilters res;
    // A resolution must equal a whole list entry. Brick holds 12K, which contains 2K as text, and
    // must not be found.
    res.resolution = "2K";
    EXPECT_EQ(search("", res), std::vector<std::string>{"plate"});
    res.resolution = "1K";
    EXPECT_EQ(search("", res), std::vector<std::string>{"plate"});
    res.resolution = "16K";
    EXPECT_EQ(search("", res), std::vector<std::string>{"zinc"});

    SearchFilters local;
    local.source = "local";
    EXPECT_EQ(search("", local), std::vector<std::string>{"brick"});
    EXPECT_EQ(ids_of(db->get_all_materials("local")), std::vector<std::string>{"brick"});
    EXPECT_EQ(db->get_all_materials("").size(), 5u);

    // The two flags get different rows, rust alone as favourite but plate and rust as downloaded,
    // so a mix-up between the filters would show.
    db->set_favorite("rust", true);
    db->mark_downloaded("plate", "2K", "/p", "", "", 1);
    db->mark_downloaded("rust", "2K", "/r", "", "", 1);
    SearchFilters fav;
    fav.favorites_only = true;
    EXPECT_EQ(search("", fav), std::vector<std::string>{"rust"});
    SearchFilters dl;
    dl.downloaded_only = true;
    EXPECT_EQ(search("met", dl), (std::vector<std::string>{"plate", "rust"}));

    const auto c = db->create_collection("Set");
    db->add_to_collection(c, "rust");
    db->add_to_collection(c, "apple");
    // Adding a member again is accepted and does not make it appear twice in the result.
    db->add_to_collection(c, "rust");
    db->create_collection("Other");
    SearchFilters in;
    in.collection_id = c;
    EXPECT_EQ(search("", in), (std::vector<std::string>{"rust", "apple"}));
    // The limit counts rows after filtering. Applied first, it would pick plate, which is not in
    // the collection, and the result would be empty.
    in.limit = 1;
    EXPECT_EQ(search("", in), std::vector<std::string>{"rust"});

    SearchFilters limited;
    limited.limit = 3;
    EXPECT_EQ(search("", limited), (std::vector<std::string>{"plate", "rust", "brick"}));
}

TEST_F(CatalogueSearch, FacetsCategoriesAndSourcesCoverTheWholeCatalogue)
{
    const auto facets = db->get_facet_counts();
    EXPECT_EQ(facets.total, 5);
    // The four rows added without a source count as ambientcg; brick, zinc and apple, added
    // without a category, count as Uncategorized.
    EXPECT_EQ(facets.source, (std::map<std::string, std::int64_t>{{"ambientcg", 4}, {"local", 1}}));
    EXPECT_EQ(facets.category, (std::map<std::string, std::int64_t>{{"Metal", 2}, {"Uncategorized", 3}}));
    EXPECT_EQ(db->get_categories(), (std::vector<std::string>{"Metal", "Uncategorized"}));
    EXPECT_EQ(db->get_sources(), (std::vector<std::string>{"ambientcg", "local"}));
    EXPECT_EQ(db->get_material_count(), 5);
    EXPECT_FALSE(db->get_material("missing"));
}

TEST_F(DatabaseTest, EmptyCatalogueGivesEmptyListsAndZeroCounts)
{
    EXPECT_TRUE(db->get_categories().empty());
    EXPECT_TRUE(db->get_sources().empty());
    // Without rows the total must still be a number, and the maps have no keys at all instead of
    // keys with zero counts.
    const auto facets = db->get_facet_counts();
    EXPECT_EQ(facets.total, 0);
    EXPECT_TRUE(facets.source.empty());
    EXPECT_TRUE(facets.category.empty());
    EXPECT_EQ(db->get_material_count(), 0);
    EXPECT_TRUE(db->search_materials("anything").empty());
}

TEST_F(DatabaseTest, SearchErrorIsLoggedAndGivesAnEmptyList)
{
    add("m1", "Oak");
    // Removing only the index table breaks searching while the material rows stay in place.
    rows("DROP TABLE materials_fts");
    // Capture starts after the table is dropped, so the single warning expected below comes from
    // the search.
    qor::test::LogCapture log;
    EXPECT_TRUE(db->search_materials("oak").empty());
    const auto warnings = log.messages(QtWarningMsg);
    ASSERT_EQ(warnings.size(), 1u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The rest of the message is left open.
    EXPECT_EQ(warnings[0].rfind("Search query error (FTS5): no such table", 0), 0u) << warnings[0];
    // The failed query must not leave this thread's connection inside a transaction, or later work
    // on it would join that transaction.
    EXPECT_FALSE(db->thread_conn().in_transaction());
}

// --- Edits and deletion --------------------------------------------------------------------

TEST_F(DatabaseTest, EditsStoreTagsFavouritesAndNotes)
{
    add("m1", "Plate");
    db->update_ai_tags("m1", {"metal", "brushed"});
    EXPECT_EQ(column("m1", "ai_tags"), "[\"metal\", \"brushed\"]");
    // The search index has to follow the edit: brushed is found straight after the tags are
    // stored.
    EXPECT_EQ(ids_of(db->search_materials("bru")), std::vector<std::string>{"m1"});
    db->update_ai_tags("m1", {"caf\xc3\xa9"});
    EXPECT_EQ(column("m1", "ai_tags"), "[\"caf\\u00e9\"]");
    EXPECT_EQ((*db->get_material("m1"))["ai_tags"], Json::array({"caf\xc3\xa9"}));
    // An empty list is stored as [] and not as null. Deletion of stale rows treats such a row as
    // having no tags.
    db->update_ai_tags("m1", {});
    EXPECT_EQ(column("m1", "ai_tags"), "[]");

    db->set_favorite("m1", true);
    // Repeating the call keeps the flag at 1, as it sets a value and does not toggle.
    db->set_favorite("m1", true);
    EXPECT_EQ(column("m1", "is_favorite"), 1);
    db->set_favorite("m1", false);
    EXPECT_EQ(column("m1", "is_favorite"), 0);

    // Line endings of both kinds and the trailing one must survive unchanged.
    db->set_material_note("m1", "line one\nline two\r\n");
    EXPECT_EQ(column("m1", "notes"), "line one\nline two\r\n");
    db->set_material_note("m1", "");
    EXPECT_EQ(column("m1", "notes"), "");

    // The plus sign turns each lambda into a plain function pointer. Lambdas have distinct types,
    // and the braced list needs one common type for the loop to deduce. An unknown id is neither
    // an error nor a reason to create a row.
    for (auto edit : {+[](Database& d) { d.update_ai_tags("ghost", {"x"}); },
                      +[](Database& d) { d.set_favorite("ghost", true); },
                      +[](Database& d) { d.set_material_note("ghost", "x"); },
                      +[](Database& d) { d.delete_material("ghost"); }})
        EXPECT_NO_THROW(edit(*db));
    EXPECT_EQ(db->get_material_count(), 1);
}

namespace {

// Everything a favourite or membership edit can reach, as the catalogue shows it.
Json catalogue_contents(Database& d, const std::string& barn)
{
    // Two databases are compared through this value, so the table queries are sorted and all
    // material columns are included.
    Json out;
    d.connect([&](Connection& conn) {
        out["materials"] = conn.execute("SELECT * FROM materials ORDER BY id");
        out["members"] = conn.execute("SELECT collection_id, material_id FROM collection_members ORDER BY 1, 2");
        // m3 joins Barn before the copies are made, so its stamp must be equal on both sides even
        // after it is added again. Other added_at values are left out, because the two sides write
        // them at different moments.
        out["earlier member's stamp"] =
            conn.execute("SELECT added_at FROM collection_members WHERE collection_id = ? AND material_id = 'm3'",
                         {barn});
    });
    for (const auto& c : d.get_collections())
        out["collections"].push_back({c.id, c.name, c.member_count});
    const auto facets = d.get_facet_counts();
    out["facets"] = {facets.total, facets.source, facets.category};
    // The filtered id lists are included so that the stored rows and what a filtered view shows
    // are both compared.
    SearchFilters favourites;
    favourites.favorites_only = true;
    out["favourites grid"] = d.material_ids("", favourites);
    SearchFilters in_barn;
    in_barn.collection_id = barn;
    out["barn grid"] = d.material_ids("", in_barn);
    return out;
}

}  // namespace

// A batch favourite or collection add leaves the catalogue as the same edits made one id at a
// time did, on two copies of one catalogue: ids without a row, ids given twice, ids already
// favourite or already members, a collection that does not exist, and a write refused part-way.
TEST_F(DatabaseTest, BatchEditsLeaveTheCatalogueAsOneIdAtATime)
{
    // Collect passes over an id that fails and goes on with the next; CollectUntilFailure stops
    // there and reports the error.
    enum class Edit { Favour, Unfavour, Collect, CollectUntilFailure };
    // In "favour, refused part-way" m1 and m5 are written, m6 raises an error and m3 is never
    // reached, so the batch must report two written ids and an error, with both edits kept.
    const struct {
        const char* what;
        Edit edit;
        std::vector<std::string> ids;
        const char* collection;  // "barn", "empty" or an id no collection has
        const char* refused;     // a material whose row refuses writes, or ""
    } cases[] = {
        {"favour, one already", Edit::Favour, {"m1", "m2", "m3"}, "", ""},
        {"favour, unknown and repeated ids", Edit::Favour, {"m1", "ghost", "m1", "m5", ""}, "", ""},
        {"unfavour, one not a favourite", Edit::Unfavour, {"m2", "m3", "ghost", "m2"}, "", ""},
        {"favour, nothing", Edit::Favour, {}, "", ""},
        {"favour, refused part-way", Edit::Favour, {"m1", "m5", "m6", "m3"}, "", "m6"},
        {"favour, refused first", Edit::Favour, {"m6", "m1"}, "", "m6"},
        {"collect, one a member already", Edit::Collect, {"m1", "m3", "m5"}, "barn", ""},
        {"collect, unknown and repeated ids", Edit::Collect, {"m1", "ghost", "m5", "m1"}, "barn", ""},
        {"collect into an empty collection", Edit::Collect, {"m6", "m2"}, "empty", ""},
        {"collect into no collection", Edit::Collect, {"m1", "m2"}, "no-such-collection", ""},
        {"collect until an unknown id", Edit::CollectUntilFailure, {"m1", "m5", "ghost", "m6"}, "barn", ""},
        {"collect until the end", Edit::CollectUntilFailure, {"m4", "m1"}, "empty", ""},
        {"collect into no collection, stopping", Edit::CollectUntilFailure, {"m1"}, "no-such-collection", ""},
    };
    // The digit's character code is odd exactly when the digit is, so m1, m3 and m5 become Wood
    // and the others Metal, giving the category counts two groups.
    for (const char* id : {"m1", "m2", "m3", "m4", "m5", "m6"})
        add(id, std::string("Name ") + id, {{"category", id[1] % 2 ? "Wood" : "Metal"}});
    // The starting state behind the "already" cases: m2 and m4 are favourites and m3 is a member
    // of Barn. It must be complete before the loop, which copies it for each case.
    db->set_favorite("m2", true);
    db->set_favorite("m4", true);
    const std::string barn = db->create_collection("Barn");
    const std::string empty = db->create_collection("Empty");
    db->add_to_collection(barn, "m3");

    int copy = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Collection ids are known only at run time, so the table uses two words for the real
        // ones. Any other text is passed on unchanged as an unknown id.
        const std::string collection =
            std::string(c.collection) == "barn" ? barn : std::string(c.collection) == "empty" ? empty : c.collection;
        // Each case gets two fresh copies and db itself is not edited in the loop, so no case sees
        // the effects of an earlier one.
        std::unique_ptr<Database> sides[2];
        for (auto& side : sides) {
            const auto file = dir / ("copy" + std::to_string(copy++) + ".db");
            // VACUUM INTO writes a complete copy through the open connection. SQLite refuses it
            // inside a transaction and when the target file already has content, hence the running
            // number in the file name.
            db->connect([&](Connection& conn) { conn.execute_script("VACUUM INTO '" + file.string() + "'"); });
            side = std::make_unique<Database>(file);
            if (*c.refused)
                side->connect([&](Connection& conn) {
                    // Installed in both copies so that they fail at the same id. ABORT undoes only
                    // the statement that fired the trigger; edits committed earlier stay.
                    conn.execute_script(std::string("CREATE TRIGGER refuse BEFORE UPDATE ON materials WHEN old.id = '")
                                        + c.refused + "' BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
                });
        }
        Database& one_by_one = *sides[0];
        Database& batch = *sides[1];
        const bool favour = c.edit == Edit::Favour || c.edit == Edit::Unfavour;
        // Within the loop this flag hides the fixture's add helper. It is the value given to the
        // favourite calls and plays no part in the collection cases.
        const bool add = c.edit != Edit::Unfavour;

        std::size_t written = 0;
        std::vector<std::string> catalogued;
        bool failed = false;
        for (const auto& id : c.ids) {
            try {
                if (favour)
                    one_by_one.set_favorite(id, add);
                else
                    one_by_one.add_to_collection(collection, id);
            } catch (const std::exception&) {
                // Only Collect goes on after a failure. The other kinds stop before counting the
                // failing id, so written ends as the number of ids handled before it.
                if (c.edit != Edit::Collect) {
                    failed = true;
                    break;
                }
            }
            ++written;
            // Ids without a row count as written but not as catalogued, and repeats stay in. For
            // m1, ghost, m1, m5 and the empty id, written is 5 and catalogued is m1, m1, m5.
            if (favour && one_by_one.get_material(id))
                catalogued.push_back(id);
        }

        if (favour) {
            // set_favorites hands its error back in the result instead of throwing, so the caller
            // still learns what was written before the failure.
            const auto edit = batch.set_favorites(c.ids, add);
            EXPECT_EQ(edit.written, written);
            EXPECT_EQ(edit.catalogued, catalogued);
            EXPECT_EQ(edit.error != nullptr, failed);
        } else if (c.edit == Edit::Collect) {
            EXPECT_NO_THROW(batch.add_all_to_collection(collection, c.ids));
        } else if (failed) {
            // The exception does not undo earlier additions: with m1, m5, ghost, m6 the first two
            // stay members and m6 is not tried. The comparison of contents below confirms it.
            EXPECT_THROW(batch.add_all_to_collection(collection, c.ids, true), IntegrityError);
        } else {
            EXPECT_NO_THROW(batch.add_all_to_collection(collection, c.ids, true));
        }
        EXPECT_EQ(catalogue_contents(batch, barn), catalogue_contents(one_by_one, barn));
        // Checked after every case, including the failing ones, where a transaction could most
        // easily be left open.
        EXPECT_FALSE(batch.thread_conn().in_transaction());
    }
}

TEST_F(DatabaseTest, DeletingAMaterialTakesItsMembershipsAndQueueRows)
{
    add("m1", "Oak");
    add("m2", "Ash");
    const auto a = db->create_collection("A");
    const auto b = db->create_collection("B");
    // Both materials go into both collections, so the final count of 1 shows that m1 left each of
    // them and that m2 stayed.
    for (const auto& c : {a, b}) {
        db->add_to_collection(c, "m1");
        db->add_to_collection(c, "m2");
    }
    db->queue_download("m1");
    // A second queue row with another resolution and format, so the deletion has to clear more
    // than one row for the material.
    db->queue_download("m1", "4K", "PNG");
    db->delete_material("m1");
    EXPECT_FALSE(db->get_material("m1"));
    EXPECT_TRUE(db->get_pending_downloads().empty());
    const auto collections = db->get_collections();
    // Stops the test here if a collection is missing; the loop below would pass on an empty list.
    ASSERT_EQ(collections.size(), 2u);
    for (const auto& c : collections)
        EXPECT_EQ(c.member_count, 1);
}

TEST_F(DatabaseTest, StaleDeletionRemovesOnlyUndownloadedRowsOfTheSourceMissingFromTheList)
{
    // t1 and t3 can be stale, t2 is protected by its download, and a1 belongs to another source.
    add("t1", "T1", {{"source", "tarnwick"}});
    add("t2", "T2", {{"source", "tarnwick"}, {"is_downloaded", 1}});
    add("t3", "T3", {{"source", "tarnwick"}});
    add("a1", "A1", {{"source", "ambientcg"}});
    db->queue_download("t1");

    // An empty list deletes nothing. Read literally it would make every undownloaded row of the
    // source stale, for instance after a listing that returned no ids.
    db->delete_stale_materials("tarnwick", {});
    EXPECT_EQ(db->get_material_count(), 4);

    // Only t1 goes, together with its queue row: t3 is listed, t2 is downloaded and a1 has another
    // source.
    db->delete_stale_materials("tarnwick", {"t3"});
    EXPECT_EQ(ids_of(db->get_all_materials()), (std::vector<std::string>{"a1", "t2", "t3"}));
    EXPECT_TRUE(db->get_pending_downloads().empty());

    // Ids from outside are bound values, never SQL.
    db->delete_stale_materials("tarnwick", {"') OR 1=1 --", "t3"});
    EXPECT_EQ(db->get_material_count(), 3);
}

TEST_F(DatabaseTest, StaleDeletionNeverTakesTheUsersOwnData)
{
    // Each row gets a single kind of user data, so every reason for keeping a row is tested by
    // itself. The id inside each function must match the id beside it.
    const struct {
        const char* id;
        std::function<void(Database&)> mark;
    } kept[] = {
        {"noted", [](Database& d) { d.set_material_note("noted", "use for the barn"); }},
        {"favourite", [](Database& d) { d.set_favorite("favourite", true); }},
        {"collected", [](Database& d) { d.add_to_collection(d.create_collection("Barn"), "collected"); }},
        {"tagged", [](Database& d) { d.update_ai_tags("tagged", {"moss"}); }},
        {"used", [](Database& d) { d.track_usage("used"); }},
    };
    // plain and untagged must disappear. Without them the test would also pass if the call deleted
    // nothing.
    add("plain", "Plain", {{"source", "tarnwick"}});
    add("untagged", "Untagged", {{"source", "tarnwick"}});
    db->update_ai_tags("untagged", {});  // an emptied tag list holds nothing
    for (const auto& k : kept) {
        add(k.id, k.id, {{"source", "tarnwick"}});
        k.mark(*db);
    }
    // The list must not be empty, as that would delete nothing, and it names none of the rows, so
    // only their user data can keep them.
    db->delete_stale_materials("tarnwick", {"other"});
    std::vector<std::string> left;
    for (const auto& k : kept)
        left.push_back(k.id);
    // The rows use their id as name, and the catalogue is listed by name, so sorting the ids gives
    // the expected order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(ids_of(db->get_all_materials()), left);
    EXPECT_EQ(rows("PRAGMA integrity_check").front()["integrity_check"], "ok");
}
