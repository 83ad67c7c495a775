// Catalogue speed on generated catalogues of 2,000, 20,000 and 100,000 materials: a provider
// batch of 2,000 records into a filled catalogue, a search for a common and for a rare word
// with the default filters, and the facet counts. The same full-text queries also run
// through plain sqlite3_exec on the same file, so the catalogue's own cost shows as a ratio.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "qor/core/settings/config.h"
#include "qor/core/catalogue/database.h"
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
    return c;
}

std::string plain_search_sql(const char* word)
{
    return std::string("SELECT m.* FROM materials m WHERE m.rowid IN (SELECT rowid FROM materials_fts WHERE "
                       "materials_fts MATCH '")
        + qor::core::fts_query(word) + "') ORDER BY m.name";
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

void BM_BatchUpsert2000(benchmark::State& state)
{
    auto& c = catalogue(static_cast<int>(state.range(0)));
    // A provider refresh: 2,000 catalogued materials come back with changed text.
    std::vector<std::vector<MaterialRecord>> batches(2);
    for (int b = 0; b < 2; ++b) {
        std::mt19937 rng(777);
        for (int i = 0; i < 2000; ++i)
            batches[b].push_back(make_record(i * 7 % static_cast<int>(state.range(0)), rng, b == 0 ? " A" : " B"));
    }
    int round = 0;
    for (auto _ : state)
        c.db->upsert_materials_batch(batches[round++ % 2]);
    state.counters["rows"] = static_cast<double>(state.range(0));
}

// The same refresh written straight through SQLite with the JSON texts made beforehand: the
// floor that the catalogue's own record handling adds to.
void BM_PlainBatchUpsert2000(benchmark::State& state)
{
    auto& c = catalogue(static_cast<int>(state.range(0)));
    const std::vector<std::string> columns = {"id", "source", "name", "display_name", "category", "sub_category",
                                              "tags", "resolutions", "available_maps", "preview_url",
                                              "download_count", "metadata", "date_added"};
    std::vector<std::vector<std::vector<std::string>>> batches(2);
    for (int b = 0; b < 2; ++b) {
        std::mt19937 rng(777);
        for (int i = 0; i < 2000; ++i) {
            auto record = make_record(i * 7 % static_cast<int>(state.range(0)), rng, b == 0 ? " C" : " D");
            record["date_added"] = "2025-01-01T00:00:00+00:00";
            std::vector<std::string> values;
            for (const auto& column : columns) {
                const auto& v = record[column];
                values.push_back(v.is_string() ? v.get<std::string>() : qor::core::json_text::dumps(v));
            }
            batches[b].push_back(std::move(values));
        }
    }
    std::string sql = "INSERT INTO materials (";
    std::string marks;
    std::string sets;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        sql += (i ? ", " : "") + columns[i];
        marks += i ? ", ?" : "?";
        if (columns[i] != "id")
            sets += (sets.empty() ? "" : ", ") + columns[i] + "=excluded." + columns[i];
    }
    sql += ") VALUES (" + marks + ") ON CONFLICT(id) DO UPDATE SET " + sets;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(c.plain, sql.c_str(), -1, &stmt, nullptr);
    int round = 0;
    for (auto _ : state) {
        sqlite3_exec(c.plain, "BEGIN", nullptr, nullptr, nullptr);
        for (const auto& values : batches[round % 2]) {
            for (std::size_t i = 0; i < values.size(); ++i)
                sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(), static_cast<int>(values[i].size()),
                                  SQLITE_STATIC);
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
        sqlite3_exec(c.plain, "COMMIT", nullptr, nullptr, nullptr);
        ++round;
    }
    sqlite3_finalize(stmt);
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

void BM_FacetCounts(benchmark::State& state)
{
    auto& c = catalogue(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto facets = c.db->get_facet_counts();
        benchmark::DoNotOptimize(facets.total);
    }
}

}  // namespace

BENCHMARK(BM_BatchUpsert2000)->Arg(2000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBatchUpsert2000)->Arg(2000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCommonWord)->Arg(2000)->Arg(20000)->Arg(100000)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRareWord)->Arg(2000)->Arg(20000)->Arg(100000)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FacetCounts)->Arg(2000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
