// A batch favourite change from the grid's selection menu: the real window, offscreen, over
// 20,000 generated materials, 1,000 of them added to the favourites and then removed again
// through the window's slot. Beside it, the same settings change made one id at a time (a
// settings save per id), which is what the batch avoids.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <benchmark/benchmark.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/main_window/main_window.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int ROWS = 20000;
// Has to stay within ROWS: the selection steps by ROWS / BATCH = 20, so its last id is B19980,
// inside B0 to B19999. A step of 0 would repeat B0.
constexpr int BATCH = 1000;
// Applies to the add and to the remove separately. A miss is only printed; the exit status stays
// 0.
constexpr double TARGET_MS = 500;

struct Fixture {
    qor::test::TempDir home;
    qor::test::ScopedEnv env;
    std::shared_ptr<qor::core::Database> db;
    std::unique_ptr<qor::ui::MainWindow> window;
    QStringList ids;

    Fixture()
    {
        // Comes before the settings object is dropped and fetched again, so that whatever it takes
        // from these variables points into the temporary home.
        env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string());
        qor::core::reset_user_config_for_tests();
        auto& settings = qor::core::get_user_config();
        settings.set_server_port(0);
        settings.set_tarnwick_settings(qor::core::Json{{"enabled", false}});
        db = std::make_shared<qor::core::Database>(home / "library.db");
        const char* words[] = {"Wood", "Metal", "Bricks", "Fabric", "Ground", "Tiles", "Rock", "Plaster"};
        std::vector<qor::core::MaterialRecord> batch;
        for (int i = 0; i < ROWS; ++i) {
            // 7 and 8 share no factor, so eight rows in a row take eight different words: row 0
            // gives Wood, row 1 index 7 (Plaster), row 2 index 14 % 8 = 6 (Rock). Each word ends
            // up on 2,500 rows.
            const char* w = words[(i * 7) % 8];
            batch.push_back(qor::core::Json{{"id", "B" + std::to_string(i)}, {"source", "ambientcg"},
                                            {"name", std::string(w) + " " + std::to_string(i)}, {"category", w},
                                            {"tags", {w, "pbr"}}, {"resolutions", {"1K", "2K", "4K"}}});
        }
        db->upsert_materials_batch(batch);
        // A grid selection: every 20th material, so the cards lie spread over the grid.
        for (int i = 0; i < BATCH; ++i)
            ids << QStringLiteral("B%1").arg(i * (ROWS / BATCH));
        qor::ui::MainWindowDeps deps;
        // Replaces the provider sync with a stub, so a sync cannot change the catalogue or take
        // time during the measurement.
        deps.run_sync = [](qor::providers::MaterialProvider&) { return 0; };
        deps.make_provider = [this](qor::core::Database& catalogue) {
            return std::make_shared<qor::providers::AmbientCGProvider>(catalogue, home / "manifest.json");
        };
        window = std::make_unique<qor::ui::MainWindow>(db, nullptr, nullptr, ROWS, std::nullopt, deps);
        window->resize(1440, 900);
        window->show();
        // Works off the events that showing the window has queued, so the first timed batch does
        // not pay for them.
        QApplication::processEvents();
    }
};

Fixture& fixture()
{
    // Built on the first call, which has to come after main has created the QApplication, as
    // widgets need one. It is never deleted: a static object would be destroyed after main
    // returns, when the application object is already gone.
    static Fixture* f = new Fixture;
    return *f;
}

struct Figures {
    double add_ms = 0, remove_ms = 0, per_id_settings_ms = 0;
};
// Starts high so that the first measurement replaces it through std::min. A benchmark left out by
// a filter keeps 1e9 in the closing table.
Figures best{1e9, 1e9, 1e9};

double timed_ms(const std::function<void()>& body)
{
    QElapsedTimer timer;
    timer.start();
    body();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// The batch through the window's slot, until the window has it back from its writing thread.
void written(qor::ui::MainWindow& window, const QStringList& ids, bool add)
{
    // The change is still pending when this returns. The loop keeps handling events, for about 1
    // ms at most per pass, and has no time limit of its own.
    window.on_batch_favorite(ids, add);
    while (window.favorite_batches_pending())
        QApplication::processEvents(QEventLoop::AllEvents, 1);
}

void BM_BatchFavorite(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        // Adding and then removing the same ids brings the favourites back to where they were, so
        // every iteration does the same work and favourites_after should read 0.
        const double add = timed_ms([&] { written(*f.window, f.ids, true); });
        const double remove = timed_ms([&] { written(*f.window, f.ids, false); });
        // The counters are overwritten and show the last iteration, while best keeps the minimum
        // for the closing table.
        state.counters["add_ms"] = add;
        state.counters["remove_ms"] = remove;
        best.add_ms = std::min(best.add_ms, add);
        best.remove_ms = std::min(best.remove_ms, remove);
        // Outside both timed_ms calls, so it is missing from add_ms and remove_ms, but the
        // library's own iteration time includes it.
        QApplication::processEvents();  // the repaints of the changed cards
    }
    state.counters["favourites_after"] = static_cast<double>(qor::core::get_user_config().get_favorites().size());
}

// The settings side alone, one save per id: what a batch cost before it saved once.
void BM_SettingsOneIdAtATime(benchmark::State& state)
{
    // Needed before the settings are fetched, even if this benchmark runs alone: the constructor
    // redirects the home and replaces the settings object.
    auto& f = fixture();
    auto& settings = qor::core::get_user_config();
    for (auto _ : state) {
        const double ms = timed_ms([&] {
            for (const QString& id : f.ids)
                settings.add_favorite(id.toStdString());
        });
        // The undo is kept out of the library's timing. Without it, later iterations would add ids
        // that are already favourites.
        state.PauseTiming();
        std::vector<std::string> all;
        for (const QString& id : f.ids)
            all.push_back(id.toStdString());
        settings.change_favorites(all, false);
        state.ResumeTiming();
        state.counters["settings_ms"] = ms;
        best.per_id_settings_ms = std::min(best.per_id_settings_ms, ms);
    }
}

BENCHMARK(BM_BatchFavorite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SettingsOneIdAtATime)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so this has to be set first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QOR_LOOPBACK_ONLY", "1");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%d ids over %d rows (best of the runs)     wall ms   target\n", BATCH, ROWS);
    std::printf("  added through the window's slot      %8.1f   < %.0f  %s\n", best.add_ms, TARGET_MS,
                best.add_ms < TARGET_MS ? "met" : "MISSED");
    std::printf("  removed through the window's slot    %8.1f   < %.0f  %s\n", best.remove_ms, TARGET_MS,
                best.remove_ms < TARGET_MS ? "met" : "MISSED");
    std::printf("  settings alone, one save per id      %8.1f   (for comparison)\n", best.per_id_settings_ms);
    return 0;
}
