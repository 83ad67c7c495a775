// The ambientCG provider's start-up sync over a manifest of 20,000 materials, each figure beside
// its peer in the same loop:
//
//   BM_ResyncUnchanged: the manifest of the last sync again, over rows nobody changed since:
//     read, recognised and stamped again. Peer: one set-based statement through plain SQLite on
//     the same file, the UPDATE that stamps the same rows.
//   BM_SyncChanged: a manifest whose every entry changed since the last sync (two manifests in
//     turn): read, converted and written in one transaction. Peer: the way every start read a
//     manifest before, the whole JSON document built, converted and written by the same batch
//     upsert.
//
// The run ends with a table of both figures against their targets.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QLoggingCategory>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench/generated_manifest.h"
#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/core/common/timestamps.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

using qor::core::Json;
using qor::providers::AmbientCGConfig;
using qor::providers::AmbientCGProvider;

namespace {

constexpr int MATERIALS = 20000;
constexpr double UNCHANGED_RATIO_TARGET = 1.2;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Home {
    qor::test::TempDir dir;
    qor::test::ScopedEnv env;
    std::filesystem::path manifest;
    std::string variants[2];
    std::unique_ptr<qor::core::Database> db;
    sqlite3* plain = nullptr;

    Home()
    {
        env.set("HOME", dir.path().string())
            .set("XDG_CONFIG_HOME", (dir / "cfg").string())
            .set("XDG_DATA_HOME", (dir / "data").string());
        qor::core::reset_user_config_for_tests();
        manifest = dir / "ambientcg_manifest.json";
        variants[0] = qor::bench::generated_manifest(MATERIALS);
        variants[1] = qor::bench::generated_manifest(MATERIALS, " (2)");
        qor::test::write_file(manifest, variants[0]);
        db = std::make_unique<qor::core::Database>(dir / "library.db");
        provider().sync();
        sqlite3_open((dir / "library.db").c_str(), &plain);
        sqlite3_busy_timeout(plain, 10000);
        // As the catalogue's own connections commit; the write-back of the WAL into the file
        // runs between rounds for both, outside the timing.
        sqlite3_exec(plain, "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    }

    AmbientCGProvider provider()
    {
        AmbientCGConfig config;
        config.proxy_base = "http://127.0.0.1:9";
        config.allow_loopback_http = true;
        config.media_host = "https://media.example";
        return AmbientCGProvider(*db, manifest, config);
    }

    void checkpoint() { sqlite3_exec(plain, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr); }

    std::string scalar(const char* sql)
    {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(plain, sql, -1, &stmt, nullptr);
        std::string out;
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    }
};

Home& home()
{
    static Home* h = new Home;
    return *h;
}

struct Figure {
    const char* what;
    double ours_ms;
    double peer_ms;
    const char* peer;
};
std::vector<Figure> g_figures;

// The peer of an unchanged re-sync: the rows of the last sync stamped with the time of now, in
// one statement and one transaction. The catalogue's note of that sync follows, outside the
// timing, so that the next round finds the manifest's rows as the provider left them.
double plain_restamp(Home& h)
{
    const std::string stamp = h.scalar("SELECT stamp FROM catalogue_syncs WHERE source = 'ambientcg'");
    const std::string now = qor::core::timestamps::utc_now();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(h.plain, "UPDATE materials SET date_added = ?1 WHERE date_added = ?2", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, stamp.c_str(), -1, SQLITE_TRANSIENT);
    const auto start = std::chrono::steady_clock::now();
    sqlite3_exec(h.plain, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_step(stmt);
    sqlite3_exec(h.plain, "COMMIT", nullptr, nullptr, nullptr);
    const double seconds = seconds_since(start);
    const int changed = sqlite3_changes(h.plain);
    sqlite3_finalize(stmt);
    const std::string fix = "UPDATE catalogue_syncs SET stamp = '" + now + "' WHERE source = 'ambientcg'";
    sqlite3_exec(h.plain, fix.c_str(), nullptr, nullptr, nullptr);
    h.checkpoint();
    return changed == MATERIALS ? seconds : -1;
}

void BM_ResyncUnchanged(benchmark::State& state)
{
    auto& h = home();
    qor::test::write_file(h.manifest, h.variants[0]);
    h.provider().sync();
    h.checkpoint();
    std::vector<double> ours, peer;
    for (auto _ : state) {
        auto provider = h.provider();
        auto start = std::chrono::steady_clock::now();
        const int count = provider.sync();
        const double own = seconds_since(start);
        const double plain = plain_restamp(h);
        if (count != MATERIALS || plain < 0) {
            state.SkipWithError("the re-sync did not find the catalogue as left");
            return;
        }
        ours.push_back(own);
        peer.push_back(plain);
        state.SetIterationTime(own);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    state.counters["min_ms"] = ours.front() * 1e3;
    state.counters["peer_min_ms"] = peer.front() * 1e3;
    state.counters["peer_median_ms"] = peer[peer.size() / 2] * 1e3;
    g_figures.push_back({"re-sync of an unchanged manifest, min", ours.front() * 1e3, peer.front() * 1e3,
                         "one set-based UPDATE"});
    g_figures.push_back({"re-sync of an unchanged manifest, median", ours[ours.size() / 2] * 1e3,
                         peer[peer.size() / 2] * 1e3, "one set-based UPDATE"});
}

// What every start did before: the whole document, converted, then the batch upsert.
double whole_document_sync(Home& h, const std::string& text)
{
    auto provider = h.provider();
    const auto start = std::chrono::steady_clock::now();
    Json value = qor::core::json_text::loads(text);
    std::vector<Json> entries;
    for (auto& entry : value["materials"])
        entries.push_back(std::move(entry));
    const auto records = provider.to_db_records(entries);
    h.db->upsert_materials_batch(records);
    return seconds_since(start);
}

void BM_SyncChanged(benchmark::State& state)
{
    auto& h = home();
    std::vector<double> ours, peer;
    int round = 0;
    for (auto _ : state) {
        // Ours reads one manifest; the peer then writes the other, so each finds every row changed.
        const std::string& mine = h.variants[(round + 1) % 2];
        const std::string& theirs = h.variants[round % 2];
        qor::test::write_file(h.manifest, mine);
        auto provider = h.provider();
        auto start = std::chrono::steady_clock::now();
        const int count = provider.sync();
        const double own = seconds_since(start);
        if (count != MATERIALS) {
            state.SkipWithError("the sync stored another count");
            return;
        }
        h.checkpoint();
        peer.push_back(whole_document_sync(h, theirs));
        h.checkpoint();
        ours.push_back(own);
        state.SetIterationTime(own);
        ++round;
    }
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    state.counters["min_ms"] = ours.front() * 1e3;
    state.counters["peer_min_ms"] = peer.front() * 1e3;
    g_figures.push_back({"sync of a changed manifest, min", ours.front() * 1e3, peer.front() * 1e3,
                         "whole document, then batch upsert"});
    g_figures.push_back({"sync of a changed manifest, median", ours[ours.size() / 2] * 1e3,
                         peer[peer.size() / 2] * 1e3, "whole document, then batch upsert"});
}

BENCHMARK(BM_ResyncUnchanged)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncChanged)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    setenv("QOR_LOOPBACK_ONLY", "1", 0);
    QLoggingCategory::setFilterRules(QStringLiteral("qor.*.info=false"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%d materials%31s %10s %10s %7s  %s\n", MATERIALS, "", "ours ms", "peer ms", "ratio", "peer");
    for (const Figure& f : g_figures)
        std::printf("%-44s %10.1f %10.1f %7.2f  %s\n", f.what, f.ours_ms, f.peer_ms, f.ours_ms / f.peer_ms, f.peer);
    std::printf("target: the unchanged re-sync at most %.1fx the set-based statement\n", UNCHANGED_RATIO_TARGET);
    return 0;
}
