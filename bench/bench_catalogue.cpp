// Catalogue speed on generated catalogues of 2,000, 20,000 and 100,000 materials: a provider
// batch of 2,000 records into a filled catalogue, a search for a common and for a rare word
// with the default filters, and the facet counts. The same full-text queries also run
// through plain sqlite3_exec on the same file, so the catalogue's own cost shows as a ratio.
//
// Then the grid's refresh at 100,000 rows: the ordered id list for every sort order with and
// without a query, a page of card rows, unchanged facet counts and the memory one refresh's
// result holds; a start-up re-sync of an unchanged 20,000-record manifest; and the rebase of
// 100,000 downloaded rows. Each runs beside the same statements through plain SQLite on the
// same file, and a table of every figure against its target closes the run.
//
// Last, the same whole-catalogue id list and rebase at 100,000 and at 1,000,000 rows, with what
// explains their growth: the file's and the name index's size against the page cache, the pages
// each call had to read into the cache or write out of it, and the memory the list holds.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "qor/core/settings/config.h"
#include "qor/core/catalogue/database.h"
#include "qor/core/common/timestamps.h"
#include "tests/support/temp_dir.h"

using qor::core::Database;
using qor::core::Json;
using qor::core::MaterialRecord;

namespace {

struct Word {
    const char* word;
    const char* category;
};

// Category words of the outside catalogue with their main categories.
const std::vector<Word>& words()
{
    static const std::vector<Word> list = [] {
        std::vector<Word> out;
        for (const auto& [word, category] : qor::core::AMBIENTCG_CATEGORY_MAP)
            if (word != "ChristmasTreeOrnament")  // kept for the rare query
                out.push_back({word.c_str(), category.c_str()});
        return out;
    }();
    return list;
}

// Kept out of the ordinary draw: only one row in RARE_EVERY carries it.
const Word RARE = {"ChristmasTreeOrnament", "Glass/Crystal"};
constexpr int RARE_EVERY = 997;
const char* const COMMON_QUERY = "wood";
const char* const RARE_QUERY = "christmas";

std::string lower(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

MaterialRecord make_record(int index, std::mt19937& rng, const std::string& revision)
{
    const auto& list = words();
    std::uniform_int_distribution<std::size_t> pick(0, list.size() - 1);
    const bool rare = index % RARE_EVERY == 0;
    // The id depends on the index alone, so a refresh finds the same rows.
    const Word& main = rare ? RARE : list[(static_cast<std::uint64_t>(index) * 2654435761u) % list.size()];
    char number[16];
    std::snprintf(number, sizeof number, "%03d", index % 1000);
    const std::string id = std::string(main.word) + std::to_string(index);
    Json tags = Json::array();
    for (int t = 0; t < 3; ++t)
        tags.push_back(lower(list[pick(rng)].word));
    if (rare)
        tags.push_back(lower(RARE.word));
    return {{"id", id},
            {"source", "ambientcg"},
            {"name", std::string(main.word) + " " + number},
            {"display_name", std::string(main.word) + " " + number + revision},
            {"category", main.category},
            {"sub_category", ""},
            {"tags", tags},
            {"resolutions", Json::array({"1K", "2K", "4K", "8K"})},
            {"available_maps", Json::array({"Color", "NormalGL", "Roughness", "Displacement"})},
            {"preview_url", "https://example.invalid/thumb/" + id + ".jpg"},
            {"download_count", static_cast<int>(rng() % 100000)},
            {"metadata", {{"ambientcg_category", main.word}, {"creation_method", "PBRPhotogrammetry"}}}};
}

struct Catalogue {
    ~Catalogue() { sqlite3_close(plain); }
    std::unique_ptr<qor::test::TempDir> dir;
    std::unique_ptr<Database> db;
    sqlite3* plain = nullptr;
};

// One filled catalogue per size, built once and reused by every benchmark of that size.
Catalogue& catalogue(int size)
{
    static std::map<int, Catalogue> built;
    auto& c = built[size];
    if (c.db)
        return c;
    c.dir = std::make_unique<qor::test::TempDir>();
    c.db = std::make_unique<Database>(c.dir->path() / "library.db");
    std::mt19937 rng(12345);
    constexpr int CHUNK = 10000;
    for (int start = 0; start < size; start += CHUNK) {
        std::vector<MaterialRecord> batch;
        for (int i = start; i < std::min(size, start + CHUNK); ++i)
            batch.push_back(make_record(i, rng, ""));
        c.db->upsert_materials_batch(batch);
    }
    sqlite3_open_v2((c.dir->path() / "library.db").c_str(), &c.plain, SQLITE_OPEN_READWRITE, nullptr);
    // The same page cache as the catalogue's own connections, so the two sides differ only in
    // what the catalogue adds.
    sqlite3_exec(c.plain, "PRAGMA cache_size=-32768", nullptr, nullptr, nullptr);
    return c;
}

std::string plain_search_sql(const char* word)
{
    return std::string("SELECT m.* FROM materials m WHERE m.rowid IN (SELECT rowid FROM materials_fts WHERE "
                       "materials_fts MATCH '")
        + qor::core::fts_query(word) + "') ORDER BY m.name, m.id";
}

int count_rows(void* counter, int, char**, char**)
{
    ++*static_cast<std::int64_t*>(counter);
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of the calling thread (user and system), which waiting for a core on a busy
// machine does not inflate.
double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One line of the closing table: the catalogue's figure, plain SQLite's for the same work
// (negative when there is none) and the target.
struct Figure {
    std::string what;
    double ours = 0;
    double plain = -1;
    double target = 0;
    std::string unit;
    bool ratio_target = false;  // the target bounds ours / plain
    double ours_cpu = -1;       // processor time of the catalogue's call, when measured
};

std::vector<Figure>& figures()
{
    static std::vector<Figure> list;
    return list;
}

void record_figure(Figure figure)
{
    for (auto& f : figures()) {
        if (f.what == figure.what) {
            f = std::move(figure);
            return;
        }
    }
    figures().push_back(std::move(figure));
}

// The provider upsert through plain SQLite: one prepared statement, values ready-made, one
// transaction; every record gets the same date_added, as in one catalogue call.
void plain_upsert(sqlite3* db, const std::vector<std::string>& columns,
                  const std::vector<std::vector<std::string>>& records)
{
    std::string sql = "INSERT INTO materials (";
    std::string marks;
    std::string sets;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        sql += (i ? ", " : "") + columns[i];
        marks += i ? ", ?" : "?";
        if (columns[i] != "id")
            sets += (sets.empty() ? "" : ", ") + columns[i] + "=excluded." + columns[i];
    }
    sql += ", date_added) VALUES (" + marks + ", ?) ON CONFLICT(id) DO UPDATE SET " + sets
        + ", date_added=excluded.date_added";
    const std::string now = qor::core::timestamps::utc_now();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& values : records) {
        for (std::size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(), static_cast<int>(values[i].size()),
                              SQLITE_STATIC);
        sqlite3_bind_text(stmt, static_cast<int>(values.size() + 1), now.data(), static_cast<int>(now.size()),
                          SQLITE_STATIC);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(stmt);
}

const std::vector<std::string>& provider_columns()
{
    static const std::vector<std::string> columns = {"id", "source", "name", "display_name", "category",
                                                     "sub_category", "tags", "resolutions", "available_maps",
                                                     "preview_url", "download_count", "metadata"};
    return columns;
}

std::vector<std::string> plain_values(const MaterialRecord& record)
{
    std::vector<std::string> values;
    for (const auto& column : provider_columns()) {
        const auto& v = record[column];
        values.push_back(v.is_string() ? v.get<std::string>() : qor::core::json_text::dumps(v));
    }
    return values;
}

// A provider refresh: 2,000 catalogued materials come back with changed text, through the
// catalogue and, in the same loop, through plain SQLite (the floor set by SQLite, the schema
// and its triggers). Every round changes every row.
void BM_BatchUpsert2000(benchmark::State& state)
{
    auto& c = catalogue(static_cast<int>(state.range(0)));
    std::vector<std::vector<MaterialRecord>> batches(2);
    std::vector<std::vector<std::vector<std::string>>> plain_batches(2);
    for (int b = 0; b < 2; ++b) {
        std::mt19937 rng(777);
        std::mt19937 plain_rng(777);
        for (int i = 0; i < 2000; ++i) {
            const int index = i * 7 % static_cast<int>(state.range(0));
            batches[b].push_back(make_record(index, rng, b == 0 ? " A" : " B"));
            plain_batches[b].push_back(plain_values(make_record(index, plain_rng, b == 0 ? " C" : " D")));
        }
    }
    int round = 0;
    double ours = 0;
    double plain = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu_start = thread_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        c.db->upsert_materials_batch(batches[round % 2]);
        const double own = seconds_since(start);
        cpu += thread_cpu_seconds() - cpu_start;
        start = std::chrono::steady_clock::now();
        plain_upsert(c.plain, provider_columns(), plain_batches[round % 2]);
        plain += seconds_since(start);
        ours += own;
        state.SetIterationTime(own);
        ++round;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_ms"] = plain / n * 1e3;
    state.counters["ratio"] = ours / plain;
    if (state.range(0) == 100000)
        record_figure({"batch upsert of 2,000 changed records", ours / n * 1e3, plain / n * 1e3, 1.2, "ms", true, cpu / n * 1e3});
}

void search_benchmark(benchmark::State& state, const char* word)
{
    auto& c = catalogue(static_cast<int>(state.range(0)));
    const std::string sql = plain_search_sql(word);
    double catalogue_seconds = 0;
    double plain_seconds = 0;
    std::size_t hits = c.db->search_materials(word).size();  // warm the page cache first
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto found = c.db->search_materials(word);
        const double own = seconds_since(start);
        benchmark::DoNotOptimize(found.data());
        hits = found.size();

        std::int64_t counted = 0;
        start = std::chrono::steady_clock::now();
        sqlite3_exec(c.plain, sql.c_str(), count_rows, &counted, nullptr);
        plain_seconds += seconds_since(start);
        catalogue_seconds += own;
        state.SetIterationTime(own);
        if (static_cast<std::size_t>(counted) != hits)
            state.SkipWithError("plain query and catalogue disagree");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["plain_ms"] = plain_seconds / n * 1e3;
    state.counters["ratio"] = plain_seconds > 0 ? catalogue_seconds / plain_seconds : 0;
}

void BM_SearchCommonWord(benchmark::State& state)
{
    search_benchmark(state, COMMON_QUERY);
}

void BM_SearchRareWord(benchmark::State& state)
{
    search_benchmark(state, RARE_QUERY);
}

// --- The grid's refresh, start-up sync and rebase, each beside plain SQLite --------------

constexpr int GRID_ROWS = 100000;
const char* const SORT_ORDERS[] = {"Name", "Most Used", "Recently Used", "Popularity"};

// Usage on one material in five, with ties, so the usage orders have something to sort.
Catalogue& used_catalogue()
{
    auto& c = catalogue(GRID_ROWS);
    static bool used = false;
    if (!used) {
        sqlite3_exec(c.plain,
                     "UPDATE materials SET times_applied = rowid % 7, "
                     "last_used = printf('2025-01-%02dT00:00:00+00:00', rowid % 28 + 1) WHERE rowid % 5 = 0",
                     nullptr, nullptr, nullptr);
        used = true;
    }
    return c;
}

// The statement the catalogue issues for the ordered id list, read through plain SQLite
// without keeping the ids.
std::string plain_ids_sql(const char* query, int sort)
{
    static const char* const keys[] = {"", "COALESCE(m.times_applied, 0) DESC, ", "COALESCE(m.last_used, '') DESC, ",
                                       "COALESCE(m.download_count, 0) DESC, "};
    std::string sql = "SELECT m.id FROM materials m";
    if (*query)
        sql += " WHERE m.rowid IN (SELECT rowid FROM materials_fts WHERE materials_fts MATCH '"
            + qor::core::fts_query(query) + "')";
    return sql + " ORDER BY " + keys[sort] + "m.name, m.id";
}

std::size_t plain_step_all(sqlite3* db, const std::string& sql, const std::string& bound = {})
{
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (!bound.empty())
        sqlite3_bind_text(stmt, 1, bound.data(), static_cast<int>(bound.size()), SQLITE_STATIC);
    std::size_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
        ++rows;
    }
    sqlite3_finalize(stmt);
    return rows;
}

void BM_OrderedIds(benchmark::State& state)
{
    auto& c = used_catalogue();
    const int sort = static_cast<int>(state.range(0));
    const char* query = state.range(1) ? COMMON_QUERY : "";
    const std::string sql = plain_ids_sql(query, sort);
    std::size_t hits = c.db->material_ids(query, {}, SORT_ORDERS[sort]).size();
    double ours = 0;
    double plain = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu_start = thread_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        const auto ids = c.db->material_ids(query, {}, SORT_ORDERS[sort]);
        const double own = seconds_since(start);
        cpu += thread_cpu_seconds() - cpu_start;
        benchmark::DoNotOptimize(ids.data());
        hits = ids.size();
        start = std::chrono::steady_clock::now();
        const std::size_t counted = plain_step_all(c.plain, sql);
        plain += seconds_since(start);
        ours += own;
        state.SetIterationTime(own);
        if (counted != hits)
            state.SkipWithError("plain query and catalogue disagree");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["plain_ms"] = plain / n * 1e3;
    state.SetLabel(std::string(SORT_ORDERS[sort]) + (*query ? ", \"wood\"" : ", no query"));
    record_figure({std::string("ordered ids, ") + (*query ? "\"wood\" (" + std::to_string(hits) + " hits)" : "no query")
                       + ", " + SORT_ORDERS[sort],
                   ours / n * 1e3, plain / n * 1e3, 40, "ms", false, cpu / n * 1e3});
}

void BM_CardRows200(benchmark::State& state)
{
    auto& c = used_catalogue();
    // A page from the middle of the grid, in the grid's order.
    const auto all = c.db->material_ids("", {}, "Popularity");
    const std::vector<std::string> page(all.begin() + 50000, all.begin() + 50200);
    std::string list = "[";
    for (const auto& id : page)
        list += (list.size() > 1 ? ",\"" : "\"") + id + "\"";
    list += "]";
    const std::string sql =
        "SELECT j.key, m.id, m.source, m.name, m.display_name, m.category, m.sub_category, "
        "m.is_downloaded, m.cached_resolution, m.is_favorite, m.notes, m.times_applied, m.last_used, "
        "m.download_count, m.preview_url, m.local_thumb_path "
        "FROM json_each(?) AS j CROSS JOIN materials m ON m.id = j.value";
    double ours = 0;
    double plain = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu_start = thread_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        const auto rows = c.db->card_rows(page);
        const double own = seconds_since(start);
        cpu += thread_cpu_seconds() - cpu_start;
        benchmark::DoNotOptimize(rows.data());
        start = std::chrono::steady_clock::now();
        const std::size_t counted = plain_step_all(c.plain, sql, list);
        plain += seconds_since(start);
        ours += own;
        state.SetIterationTime(own);
        if (counted != page.size() || !rows.back().found)
            state.SkipWithError("card rows missing");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_ms"] = plain / n * 1e3;
    record_figure({"card rows for 200 ids", ours / n * 1e3, plain / n * 1e3, 2, "ms", false, cpu / n * 1e3});
}

void BM_FacetCounts(benchmark::State& state)
{
    auto& c = catalogue(static_cast<int>(state.range(0)));
    c.db->get_facet_counts();
    double ours = 0;
    double plain = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu_start = thread_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        auto facets = c.db->get_facet_counts();
        const double own = seconds_since(start);
        cpu += thread_cpu_seconds() - cpu_start;
        benchmark::DoNotOptimize(facets.total);
        start = std::chrono::steady_clock::now();
        plain_step_all(c.plain, "SELECT source, COUNT(*) FROM materials WHERE source IS NOT NULL GROUP BY source");
        plain_step_all(c.plain, "SELECT category, COUNT(*) FROM materials WHERE category IS NOT NULL GROUP BY category");
        plain += seconds_since(start);
        ours += own;
        state.SetIterationTime(own);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_ms"] = plain / n * 1e3;
    if (state.range(0) == GRID_ROWS)
        record_figure({"facet counts, catalogue unchanged", ours / n * 1e3, plain / n * 1e3, 0.1, "ms", false, cpu / n * 1e3});
}

// Heap bytes in use, as the allocator counts them.
std::size_t heap_in_use()
{
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_RefreshMemory(benchmark::State& state)
{
    auto& c = used_catalogue();
    std::size_t held = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const std::size_t before = heap_in_use();
        auto ids = c.db->material_ids("", {}, "Popularity");
        held = heap_in_use() - before;
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["held_MB"] = static_cast<double>(held) / 1e6;
    record_figure({"memory held by one refresh's result (all rows)", static_cast<double>(held) / 1e6, -1, 10, "MB"});
}

// The catalogue's statements for an unchanged record, through plain SQLite: the comparison of
// the row with the record, then the stamp of date_added.
int plain_resync(sqlite3* db, const std::vector<std::vector<std::string>>& records)
{
    int stamped = 0;
    std::string check = "SELECT rowid, ";
    const auto& columns = provider_columns();
    for (std::size_t i = 1; i < columns.size(); ++i)
        check += (i > 1 ? " AND " : "") + columns[i] + " IS ?" + std::to_string(i + 1);
    check += ", date_added IS ?" + std::to_string(columns.size() + 1) + " FROM materials WHERE id = ?1";
    const std::string now = qor::core::timestamps::utc_now();
    sqlite3_stmt* same = nullptr;
    sqlite3_stmt* stamp = nullptr;
    sqlite3_prepare_v2(db, check.c_str(), -1, &same, nullptr);
    sqlite3_prepare_v2(db, "UPDATE materials SET date_added = ? WHERE rowid = ?", -1, &stamp, nullptr);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& values : records) {
        for (std::size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_text(same, static_cast<int>(i + 1), values[i].data(), static_cast<int>(values[i].size()),
                              SQLITE_STATIC);
        sqlite3_bind_text(same, static_cast<int>(values.size() + 1), now.data(), static_cast<int>(now.size()),
                          SQLITE_STATIC);
        if (sqlite3_step(same) == SQLITE_ROW && sqlite3_column_int(same, 1) && !sqlite3_column_int(same, 2)) {
            sqlite3_bind_text(stamp, 1, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
            sqlite3_bind_int64(stamp, 2, sqlite3_column_int64(same, 0));
            sqlite3_step(stamp);
            sqlite3_reset(stamp);
            ++stamped;
        }
        sqlite3_reset(same);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(same);
    sqlite3_finalize(stamp);
    return stamped;
}

// The start-up sync of an unchanged manifest: the very records the catalogue was built from,
// written again.
void BM_ResyncUnchanged20000(benchmark::State& state)
{
    constexpr int ROWS = 20000;
    auto& c = catalogue(ROWS);
    std::vector<MaterialRecord> manifest;
    std::mt19937 rng(12345);
    for (int i = 0; i < ROWS; ++i)
        manifest.push_back(make_record(i, rng, ""));
    std::vector<std::vector<std::string>> values;
    for (const auto& record : manifest)
        values.push_back(plain_values(record));
    double ours = 0;
    double plain = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu_start = thread_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        c.db->upsert_materials_batch(manifest);
        const double own = seconds_since(start);
        cpu += thread_cpu_seconds() - cpu_start;
        start = std::chrono::steady_clock::now();
        const int stamped = plain_resync(c.plain, values);
        plain += seconds_since(start);
        if (stamped != ROWS)
            state.SkipWithError("plain re-sync found changed rows");
        ours += own;
        state.SetIterationTime(own);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_ms"] = plain / n * 1e3;
    record_figure({"re-sync of an unchanged 20,000-record manifest", ours / n * 1e3, plain / n * 1e3, 200, "ms", false, cpu / n * 1e3});
}

// The prefix UPDATE a developer would write by hand for the same move: every downloaded row
// whose folder begins with the old root gets the new root in place of it in all three paths
// (?1 the old root, ?2 the new root, ?3 the old root's length; the roots here are ASCII).
const char* const PREFIX_UPDATE_SQL =
    "UPDATE materials SET cache_path = ?2 || substr(cache_path, ?3 + 1), "
    "usda_path = ?2 || substr(usda_path, ?3 + 1), mtlx_path = ?2 || substr(mtlx_path, ?3 + 1) "
    "WHERE is_downloaded = 1 AND substr(cache_path, 1, ?3) = ?1";

void plain_rebase(sqlite3* db, const std::string& from, const std::string& to)
{
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, PREFIX_UPDATE_SQL, -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, to.data(), static_cast<int>(to.size()), SQLITE_STATIC);
    sqlite3_bind_int(stmt, 3, static_cast<int>(from.size()));
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_step(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(stmt);
}

double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// --- Growth from 100,000 to 1,000,000 rows ------------------------------------------------

// What the whole-catalogue work costs at one catalogue size, and what explains it.
struct ScaleRow {
    double file_mb = 0, table_mb = 0, name_index_mb = 0;
    double ids_min_ms = 0, ids_median_ms = 0, ids_plain_ms = 0, ids_held_mb = 0;
    double ids_pages_read = 0;
    double rebase_ms = -1, rebase_prefix_ms = -1, rebase_pages_read = 0, rebase_pages_spilled = 0;
};

std::map<int, ScaleRow>& scale_rows()
{
    static std::map<int, ScaleRow> rows;
    return rows;
}

ScaleRow& scale_row(int rows)
{
    return scale_rows()[rows];
}

// Pages the connection read into its page cache (misses), and dirty pages it wrote out before
// the commit because the cache could not hold them (spills), since the last call.
struct CachePages {
    int misses = 0;
    int spills = 0;
};

CachePages take_cache_pages(sqlite3* db)
{
    CachePages pages;
    int high = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &pages.misses, &high, 1);
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_SPILL, &pages.spills, &high, 1);
    return pages;
}

std::string rows_label(int rows)
{
    return rows >= 1000000 ? std::to_string(rows / 1000000) + ",000,000" : std::to_string(rows / 1000) + ",000";
}

// A catalogue of downloaded rows (100,000 or 1,000,000) whose three paths lie under one library
// folder, moved there by the catalogue and back by the plain prefix UPDATE, in turns.
void BM_Rebase(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    auto& c = catalogue(rows);
    qor::test::TempDir dir;
    const auto copy = dir.path() / "library.db";
    sqlite3_exec(c.plain, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3* source = nullptr;
    sqlite3_open_v2((c.dir->path() / "library.db").c_str(), &source, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_exec(source, ("VACUUM INTO '" + copy.string() + "'").c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(source);
    Database db(copy);
    sqlite3* plain = nullptr;
    sqlite3_open_v2(copy.c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr);
    // The catalogue's page cache and durability (a commit waits for no flush), so the two sides
    // differ only in their statements.
    sqlite3_exec(plain, "PRAGMA cache_size=-32768", nullptr, nullptr, nullptr);
    sqlite3_exec(plain, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_exec(plain,
                 "UPDATE materials SET is_downloaded = 1, cached_resolution = '2K', "
                 "cache_path = '/home/artist/Library/materials/' || id, "
                 "usda_path = '/home/artist/Library/materials/' || id || '/' || id || '.usda', "
                 "mtlx_path = '/home/artist/Library/materials/' || id || '/' || id || '.mtlx'",
                 nullptr, nullptr, nullptr);
    const std::string from = "/home/artist/Library";
    const std::string to = "/mnt/big disk/Qor Library";
    int changed = 0;
    std::vector<double> ours;
    std::vector<double> prefix;
    double cpu = 0;
    double prefix_cpu = 0;
    CachePages pages;
    sqlite3* own_conn = db.thread_conn().handle();
    for (auto _ : state) {
        double cpu_start = thread_cpu_seconds();
        take_cache_pages(own_conn);
        auto start = std::chrono::steady_clock::now();
        changed = db.rebase_cache_paths(from, to);
        const double own = seconds_since(start);
        pages = take_cache_pages(own_conn);
        cpu += thread_cpu_seconds() - cpu_start;
        cpu_start = thread_cpu_seconds();
        start = std::chrono::steady_clock::now();
        plain_rebase(plain, to, from);
        prefix.push_back(seconds_since(start));
        prefix_cpu += thread_cpu_seconds() - cpu_start;
        ours.push_back(own);
        state.SetIterationTime(own);
        if (changed != rows)
            state.SkipWithError("rebase missed rows");
    }
    sqlite3_close(plain);
    const double n = static_cast<double>(state.iterations());
    state.counters["rows"] = changed;
    state.counters["pages_read"] = pages.misses;
    state.counters["pages_spilled"] = pages.spills;
    state.counters["ours_min_ms"] = *std::min_element(ours.begin(), ours.end()) * 1e3;
    state.counters["ours_median_ms"] = median_of(ours) * 1e3;
    state.counters["prefix_min_ms"] = *std::min_element(prefix.begin(), prefix.end()) * 1e3;
    state.counters["prefix_median_ms"] = median_of(prefix) * 1e3;
    state.counters["cpu_ratio"] = cpu / prefix_cpu;
    if (rows == GRID_ROWS) {
        record_figure({"rebase of 100,000 downloaded rows", median_of(ours) * 1e3, median_of(prefix) * 1e3, 1000, "ms",
                       false, cpu / n * 1e3});
        record_figure({"rebase against a plain prefix UPDATE (medians)", median_of(ours) * 1e3,
                       median_of(prefix) * 1e3, 1.1, "ms", true, cpu / n * 1e3});
    }
    scale_row(rows).rebase_ms = median_of(ours) * 1e3;
    scale_row(rows).rebase_prefix_ms = median_of(prefix) * 1e3;
    scale_row(rows).rebase_pages_read = pages.misses;
    scale_row(rows).rebase_pages_spilled = pages.spills;
}

// The grid's id list over the whole catalogue (name order, no query) at 100,000 and 1,000,000
// rows: wall time, the heap it holds, the pages each call read into the page cache; beside it
// the same statement stepped through plain SQLite without keeping the ids; and the sizes of the
// file, the table and the name index the statement reads.
void BM_IdsAtScale(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    auto& c = catalogue(rows);
    sqlite3* own_conn = c.db->thread_conn().handle();
    ScaleRow& row = scale_row(rows);
    {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(c.plain,
                           "SELECT name, sum(pgsize) FROM dbstat WHERE name IN ('materials', 'idx_materials_name') "
                           "GROUP BY name",
                           -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            (name == "materials" ? row.table_mb : row.name_index_mb) = static_cast<double>(sqlite3_column_int64(stmt, 1)) / 1e6;
        }
        sqlite3_finalize(stmt);
        sqlite3_prepare_v2(c.plain, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size", -1, &stmt,
                           nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW)
            row.file_mb = static_cast<double>(sqlite3_column_int64(stmt, 0)) / 1e6;
        sqlite3_finalize(stmt);
    }
    const std::string sql = plain_ids_sql("", 0);
    c.db->material_ids("", {}, SORT_ORDERS[0]);  // the page cache as warm as it gets
    std::vector<double> ours;
    double plain = 0;
    std::size_t held = 0;
    CachePages pages;
    for (auto _ : state) {
        malloc_trim(0);
        const std::size_t before = heap_in_use();
        take_cache_pages(own_conn);
        auto start = std::chrono::steady_clock::now();
        auto ids = c.db->material_ids("", {}, SORT_ORDERS[0]);
        const double own = seconds_since(start);
        pages = take_cache_pages(own_conn);
        held = heap_in_use() - before;
        benchmark::DoNotOptimize(ids.data());
        if (ids.size() != static_cast<std::size_t>(rows))
            state.SkipWithError("id list misses rows");
        ids = {};
        start = std::chrono::steady_clock::now();
        plain_step_all(c.plain, sql);
        plain += seconds_since(start);
        ours.push_back(own);
        state.SetIterationTime(own);
    }
    row.ids_min_ms = *std::min_element(ours.begin(), ours.end()) * 1e3;
    row.ids_median_ms = median_of(ours) * 1e3;
    row.ids_plain_ms = plain / static_cast<double>(state.iterations()) * 1e3;
    row.ids_held_mb = static_cast<double>(held) / 1e6;
    row.ids_pages_read = pages.misses;
    state.counters["plain_ms"] = row.ids_plain_ms;
    state.counters["held_MB"] = row.ids_held_mb;
    state.counters["pages_read"] = pages.misses;
}

void print_scale()
{
    if (scale_rows().empty())
        return;
    std::printf("\n%-44s", "whole catalogue, by size");
    for (const auto& [rows, row] : scale_rows())
        std::printf(" %16s", rows_label(rows).c_str());
    std::printf("\n");
    const auto line = [](const char* what, double ScaleRow::*field, const char* format) {
        std::printf("%-44s", what);
        for (const auto& [rows, row] : scale_rows()) {
            char cell[32] = "-";
            if (row.*field >= 0)
                std::snprintf(cell, sizeof cell, format, row.*field);
            std::printf(" %16s", cell);
        }
        std::printf("\n");
    };
    line("file (MB)", &ScaleRow::file_mb, "%.1f");
    line("materials table (MB)", &ScaleRow::table_mb, "%.1f");
    line("name index (MB; page cache 33.6 MB)", &ScaleRow::name_index_mb, "%.1f");
    line("id list, min ms", &ScaleRow::ids_min_ms, "%.1f");
    line("id list, median ms", &ScaleRow::ids_median_ms, "%.1f");
    line("id list, plain statement ms (mean)", &ScaleRow::ids_plain_ms, "%.1f");
    line("id list, heap held (MB)", &ScaleRow::ids_held_mb, "%.1f");
    line("id list, pages read into the cache", &ScaleRow::ids_pages_read, "%.0f");
    line("rebase, median ms", &ScaleRow::rebase_ms, "%.0f");
    line("rebase, prefix UPDATE median ms", &ScaleRow::rebase_prefix_ms, "%.0f");
    line("rebase, pages read into the cache", &ScaleRow::rebase_pages_read, "%.0f");
    line("rebase, dirty pages spilled before commit", &ScaleRow::rebase_pages_spilled, "%.0f");
}

void print_figures()
{
    if (figures().empty())
        return;
    std::printf("\n%-52s %12s %10s %13s %12s  %s\n", "at 100,000 rows (re-sync: 20,000)", "catalogue", "(its CPU)",
                "plain SQLite", "target", "met");
    for (const auto& f : figures()) {
        const double measured = f.ratio_target ? f.ours / f.plain : f.ours;
        char cpu[32] = "";
        if (f.ours_cpu >= 0)
            std::snprintf(cpu, sizeof cpu, "(%.3f)", f.ours_cpu);
        char plain[32] = "-";
        if (f.plain >= 0)
            std::snprintf(plain, sizeof plain, "%.3f %s", f.plain, f.unit.c_str());
        char target[32];
        if (f.ratio_target)
            std::snprintf(target, sizeof target, "<= %.2fx plain", f.target);
        else
            std::snprintf(target, sizeof target, "<= %g %s", f.target, f.unit.c_str());
        std::printf("%-52s %9.3f %s %10s %13s %12s  %s", f.what.c_str(), f.ours, f.unit.c_str(), cpu, plain, target,
                    measured <= f.target ? "yes" : "NO");
        if (f.ratio_target)
            std::printf(" (%.2fx)", measured);
        std::printf("\n");
    }
}

}  // namespace

BENCHMARK(BM_BatchUpsert2000)->Arg(2000)->Arg(20000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCommonWord)->Arg(2000)->Arg(20000)->Arg(100000)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRareWord)->Arg(2000)->Arg(20000)->Arg(100000)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FacetCounts)->Arg(2000)->Arg(20000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderedIds)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardRows200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshMemory)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResyncUnchanged20000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rebase)->Arg(100000)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdsAtScale)->Arg(100000)->Arg(1000000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rebase)->Arg(1000000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_figures();
    print_scale();
    return 0;
}
