/*
 * Measures how long the event loop stands still around an action, and keeps the table of cases and
 * the windows they run against. Static initialisers add cases to the table, and stall_cases reads
 * them back. A case takes its window from bench_window, which builds it on the first request, then
 * gives measure_stall an action and an end condition. The table and the window map are
 * function-local statics used without a lock.
 */
#include "bench/stall/stall_meter.h"

#include <algorithm>
#include <map>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/main_window/main_window.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qor::bench {

StallFigures measure_stall(const std::function<void()>& action, const std::function<bool()>& done, int timeout_ms)
{
    // Events already queued are handled first, so that earlier work is not counted against the
    // action.
    QApplication::processEvents();
    StallFigures figures;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    qint64 last_tick = 0;
    qint64 started = -1;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (started >= 0)
            figures.longest_ms = std::max(figures.longest_ms, static_cast<double>(now - last_tick) / 1e6);
        last_tick = now;
        if (started < 0) {
            started = now;
            action();
            // The action blocks the loop, so its own duration is a gap. An action of 30 ms
            // followed by a turn 5 ms later gives 30, not 35, because the count restarts here.
            const qint64 after = clock.nsecsElapsed();
            figures.longest_ms = std::max(figures.longest_ms, static_cast<double>(after - last_tick) / 1e6);
            last_tick = after;
        }
        if (done()) {
            figures.finished = true;
            figures.wall_ms = static_cast<double>(clock.nsecsElapsed() - started) / 1e6;
            loop.quit();
        } else if (clock.elapsed() > timeout_ms) {
            // The time limit is checked only between turns, so a blocking action is never cut
            // short; `finished` stays false.
            figures.wall_ms = static_cast<double>(clock.nsecsElapsed() - started) / 1e6;
            loop.quit();
        }
    });
    ticker.start();
    loop.exec();
    ticker.stop();
    return figures;
}

namespace {

std::vector<StallCase>& cases()
{
    // A local static is built on first use, so it exists whichever file's initialiser adds a case
    // first.
    static std::vector<StallCase> all;
    return all;
}

}  // namespace

bool add_stall_case(StallCase c)
{
    cases().push_back(std::move(c));
    return true;
}

const std::vector<StallCase>& stall_cases()
{
    return cases();
}

BenchWindow& bench_window(int rows)
{
    static std::map<int, BenchWindow*> built;
    if (const auto it = built.find(rows); it != built.end())
        return *it->second;
    // One home per run: the settings singleton reads its folder once.
    static test::TempDir home;
    static test::ScopedEnv env;
    static bool env_set = false;
    if (!env_set) {
        env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string())
            .set("XDG_STATE_HOME", (home / "state").string());
        core::reset_user_config_for_tests();
        auto& settings = core::get_user_config();
        settings.set_server_port(0);
        settings.set_tarnwick_settings(core::Json{{"enabled", false}});
        env_set = true;
    }
    auto* bw = new BenchWindow;
    bw->home = home.path();
    bw->db = std::make_shared<core::Database>(home / ("library-" + std::to_string(rows) + ".db"));
    const char* words[] = {"Wood", "Metal", "Bricks", "Fabric", "Ground", "Tiles", "Rock", "Plaster"};
    std::vector<core::MaterialRecord> batch;
    for (int i = 0; i < rows; ++i) {
        // 7 and 8 share no factor, so eight rows in a row use all eight words: rows 0, 1 and 2
        // take Wood, Plaster and Rock.
        const char* w = words[(i * 7) % 8];
        batch.push_back(core::Json{{"id", "B" + std::to_string(i)},
                                   {"source", "ambientcg"},
                                   {"name", std::string(w) + " " + std::to_string(i)},
                                   {"category", w},
                                   {"tags", {w, "pbr"}},
                                   {"resolutions", {"1K", "2K", "4K"}}});
        bw->ids << QStringLiteral("B%1").arg(i);
        // 20,000 rows make four full batches and leave nothing over; 100 rows never fill one and
        // are written after the loop.
        if (batch.size() == 5000) {
            bw->db->upsert_materials_batch(batch);
            batch.clear();
        }
    }
    if (!batch.empty())
        bw->db->upsert_materials_batch(batch);
    ui::MainWindowDeps deps;
    deps.run_sync = [](providers::MaterialProvider&) { return 0; };
    const std::filesystem::path manifest = home / "manifest.json";
    deps.make_provider = [manifest](core::Database& catalogue) {
        return std::make_shared<providers::AmbientCGProvider>(catalogue, manifest);
    };
    bw->window = new ui::MainWindow(bw->db, nullptr, nullptr, rows, std::nullopt, deps);
    bw->window->resize(1440, 900);
    bw->window->show();
    // The events of showing the window run here, before a caller starts to measure.
    QApplication::processEvents();
    built[rows] = bw;
    return *bw;
}

}  // namespace qor::bench
