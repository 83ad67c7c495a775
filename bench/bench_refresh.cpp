// The main window's refresh over a large catalogue: the real window, offscreen, over 100,000
// generated materials; each case times one refresh and prints each step's share.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <benchmark/benchmark.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/main_window/main_window.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

// Keep this a multiple of 5000: the fixture stores rows only when a batch is full, so 100,000
// makes 20 batches and leaves no remainder. The name formula multiplies the row index by 7919 in
// an int, which overflows above roughly 271,000 rows.
constexpr int ROWS = 100000;

// One catalogue and window shared by all the cases. The environment has to point into the
// temporary home before the settings are reset and read, and before the window is built.
struct Fixture {
    qor::test::TempDir home;
    qor::test::ScopedEnv env;
    std::shared_ptr<qor::core::Database> db;
    std::unique_ptr<qor::ui::MainWindow> window;

    Fixture()
    {
        env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string());
        qor::core::reset_user_config_for_tests();
        qor::core::get_user_config().set_server_port(0);
        db = std::make_shared<qor::core::Database>(home / "library.db");
        const char* words[] = {"Wood", "Metal", "Bricks", "Fabric", "Ground", "Tiles", "Rock", "Plaster"};
        std::vector<qor::core::MaterialRecord> batch;
        for (int i = 0; i < ROWS; ++i) {
            // 7 and 8 share no factor, so the index walks through all eight words and each gets
            // 12,500 rows.
            const char* w = words[(i * 7) % 8];
            // 7919 shares no factor with 100,000, so the name numbers are all different and out of
            // insertion order, which leaves a sort by name real work. Row 10, for example, becomes
            // "Rock 79190" from ambientcg. Only every fifth row has a last use; its month stays
            // within 1 to 9, so the single digit fits after the "0".
            batch.push_back(qor::core::Json{
                {"id", "B" + std::to_string(i)}, {"source", i % 3 ? "ambientcg" : "tarnwick"},
                {"name", std::string(w) + " " + std::to_string(i * 7919 % ROWS)}, {"category", w},
                {"tags", {w, "pbr"}}, {"resolutions", {"1K", "2K", "4K"}},
                {"times_applied", i % 13}, {"download_count", (i * 31) % 1000},
                {"last_used", i % 5 ? qor::core::Json() : qor::core::Json("2026-0" + std::to_string(1 + i % 9) + "-01")}});
            if (batch.size() == 5000) {
                db->upsert_materials_batch(batch);
                batch.clear();
            }
        }
        qor::ui::MainWindowDeps deps;
        // The stub sync does no work, so the generated rows stay as they are.
        deps.run_sync = [](qor::providers::MaterialProvider&) { return 0; };
        deps.make_provider = [this](qor::core::Database& catalogue) {
            return std::make_shared<qor::providers::AmbientCGProvider>(catalogue, home / "manifest.json");
        };
        window = std::make_unique<qor::ui::MainWindow>(db, nullptr, nullptr, ROWS, std::nullopt, deps);
        window->resize(1440, 900);
        window->show();
        // Handles the events queued by showing the window here, ahead of any timed loop.
        QApplication::processEvents();
    }
};

Fixture& fixture()
{
    // Built on first use, which must come after main has created the QApplication. It is never
    // deleted, so no widget is destroyed after the application object has gone.
    static Fixture* f = new Fixture;
    return *f;
}

// Sets query, sort and category together, because the window still holds whatever the previous
// case left.
void set_state(const QString& query, const QString& sort, bool wood_category)
{
    auto* bar = fixture().window->filter_bar();
    bar->search_field()->setText(query);
    // With its signals blocked, the sort box changes without announcing it, so the change starts
    // no refresh of its own.
    bar->sort_combo()->blockSignals(true);
    bar->sort_combo()->setCurrentText(sort);
    bar->sort_combo()->blockSignals(false);
    if (wood_category)
        bar->category_list()->select_key(QStringLiteral("Wood"));
    else
        bar->category_list()->select_key(std::nullopt);
    QTest::qWait(300);  // let the typing delay pass
}

void refresh_case(benchmark::State& state, const QString& query, const QString& sort, bool category)
{
    auto& f = fixture();
    set_state(query, sort, category);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        f.window->refresh_materials();
        // Read before the events are processed, so this is the refresh call alone; the second
        // figure runs from the same start and includes it.
        const double refresh_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        QApplication::processEvents();  // the first paint of the new rows
        // Counters are overwritten on each pass, so the report shows the last iteration's values.
        state.counters["refresh_ms"] = refresh_ms;
        state.counters["with_paint_ms"] = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    }
    state.counters["rows"] = f.window->browser()->visible_count();
}

void BM_RefreshAllByName(benchmark::State& s) { refresh_case(s, "", "Name", false); }
void BM_RefreshAllByPopularity(benchmark::State& s) { refresh_case(s, "", "Popularity", false); }
void BM_RefreshWoodRecentlyUsed(benchmark::State& s) { refresh_case(s, "wood", "Recently Used", false); }
void BM_RefreshOneCategory(benchmark::State& s) { refresh_case(s, "", "Name", true); }

// Ten keystrokes through the filter bar: the typing delay folds them into one refresh; the
// figure is the longest time the GUI thread was held by one event.
void BM_TypingBurst(benchmark::State& state)
{
    auto& f = fixture();
    set_state("", "Name", false);
    for (auto _ : state) {
        auto* field = f.window->filter_bar()->search_field();
        field->clear();
        // Lets the refresh caused by clearing the field finish before the first key is timed.
        QTest::qWait(300);
        double longest = 0;
        for (const QChar c : QStringLiteral("woodplanks")) {
            QElapsedTimer t;
            t.start();
            QTest::keyClick(field, c.toLatin1());
            QApplication::processEvents();
            longest = std::max(longest, static_cast<double>(t.nsecsElapsed()) / 1e6);
        }
        QElapsedTimer t;
        t.start();
        QTest::qWait(260);
        state.counters["longest_keystroke_ms"] = longest;
        // The wait lasts at least 260 ms, so this figure starts at about 40; a wait stretched to
        // 300 ms gives 80.
        state.counters["delayed_refresh_ms"] = static_cast<double>(t.nsecsElapsed()) / 1e6 - 220;
    }
}

// Fixed iteration counts keep the library from choosing its own number of passes over these slow
// cases.
BENCHMARK(BM_RefreshAllByName)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RefreshAllByPopularity)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RefreshWoodRecentlyUsed)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RefreshOneCategory)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_TypingBurst)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform when the application object is constructed, so this must be set first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QOR_LOOPBACK_ONLY", "1");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
