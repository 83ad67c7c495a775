// Selecting a material with a very long name: the real window, offscreen, over a small catalogue
// whose names are 12 characters (the peer), 64 KiB and 1 MiB long, stored as they came (as an
// older catalogue or a local material may hold them). One selection is the grid's current card
// changed, the detail panel showing the record and the whole window painted once.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/main_window/main_window.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

// Fills a temporary catalogue, opens the window over it and goes through the cases in rounds,
// moving to a neutral row before each measured selection. The times are kept per case, sorted, and
// each median is divided by that of the first case. The environment has to be set up before the
// application and the settings that read it, and the catalogue filled before the window opens.
constexpr int DEFAULT_ROUNDS = 7;
constexpr double RATIO_TARGET = 2.0;

struct Case {
    const char* what;
    std::string id;
    std::size_t length;
};

// The order matters: the first case is the peer the ratios divide by, and the last is the one held
// against the target.
const std::vector<Case> CASES = {
    {"a plain name (12 characters)", "Plain1", 12},
    {"a name of 64 KiB", "Long64", 64 << 10},
    {"a name of 1 MiB", "Long1024", 1 << 20},
};

// repaint() paints at once instead of queuing a paint, and processEvents() then runs what the
// selection left in the event queue, so that deferred work is timed too.
double select_ms(qor::ui::MainWindow& window, QListView& view, int row)
{
    QElapsedTimer timer;
    timer.start();
    view.setCurrentIndex(view.model()->index(row, 0));
    window.repaint();
    QApplication::processEvents();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// Searches by id, so nothing depends on the order in which the model lists the records. Returns -1
// when no row has the id. The cast needs the view to hold the MaterialListModel itself, not a
// proxy over it.
int row_of(QListView& view, const std::string& id)
{
    auto* model = static_cast<qor::ui::MaterialListModel*>(view.model());
    for (int row = 0; row < model->rowCount(); ++row) {
        const auto record = model->get_material(model->index(row, 0));
        if (record && record->value("id", std::string()) == id)
            return row;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform when the application object is constructed, so this must come before
    // it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QOR_LOOPBACK_ONLY", "1");
    QApplication app(argc, argv);
    // Text that is no number reads as 0 and is raised to one round, so the medians always have a
    // value to take.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : DEFAULT_ROUNDS;
    qor::test::TempDir home;
    qor::test::ScopedEnv env;
    // The folders are redirected before the settings are first fetched below, so that the changes
    // made here stay out of the user's own configuration.
    env.set("HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home / "cfg").string())
        .set("XDG_DATA_HOME", (home / "data").string())
        .set("XDG_CACHE_HOME", (home / "cache").string());
    qor::core::reset_user_config_for_tests();
    auto& settings = qor::core::get_user_config();
    settings.set_server_port(0);
    settings.set_tarnwick_settings(qor::core::Json{{"enabled", false}});

    auto db = std::make_shared<qor::core::Database>(home / "library.db");
    // Only display_name carries the length; id and name stay short, which keeps the lookup by id
    // cheap.
    for (const Case& c : CASES) {
        db->upsert_material({{"id", c.id}, {"source", "ambientcg"}, {"name", c.id},
                             {"display_name", std::string(c.length, 'n')}, {"category", "Wood"},
                             {"tags", {"oak", "floor"}}, {"resolutions", {"1K", "2K"}}});
    }
    for (int i = 0; i < 12; ++i)
        db->upsert_material({{"id", "Other" + std::to_string(i)}, {"name", "Other " + std::to_string(i)},
                             {"category", "Wood"}});

    qor::ui::MainWindowDeps deps;
    // A sync that returns at once without using its provider, so none adds work or records during
    // the timings.
    deps.run_sync = [](qor::providers::MaterialProvider&) { return 0; };
    deps.make_provider = [&home](qor::core::Database& catalogue) {
        return std::make_shared<qor::providers::AmbientCGProvider>(catalogue, home / "manifest.json");
    };
    auto window = std::make_unique<qor::ui::MainWindow>(db, nullptr, nullptr, 15, std::nullopt, deps);
    window->resize(1440, 900);
    window->show();
    // Handles the events of the first showing now, so that they do not fall into the first timed
    // selection.
    QApplication::processEvents();
    auto* browser = window->findChild<qor::ui::BrowserPanel*>();
    QListView& view = *browser->list_view();
    const int neutral = row_of(view, "Other0");

    std::vector<std::vector<double>> times(CASES.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < CASES.size(); ++i) {
            // This time is dropped. The step makes every measured selection leave the same
            // short-named row, not the long name of the case before.
            select_ms(*window, view, neutral);
            // row_of runs while the arguments are evaluated, before the timer starts, so the
            // search is not measured.
            times[i].push_back(select_ms(*window, view, row_of(view, CASES[i].id)));
        }
    }
    for (auto& t : times)
        std::sort(t.begin(), t.end());
    // With 7 rounds this is index 3, the middle value; with an even count such as 4 it is index 2,
    // the upper of the two middle ones.
    const double peer = times[0][times[0].size() / 2];
    std::printf("selecting a material and painting the window, %d rounds     min ms  median ms  ratio\n", rounds);
    for (std::size_t i = 0; i < CASES.size(); ++i) {
        const double median = times[i][times[i].size() / 2];
        std::printf("  %-52s %8.2f %9.2f %6.2f\n", CASES[i].what, times[i].front(), median, median / peer);
    }
    // With a peer of 4 ms and 7 ms for the last case this is 1.75, which meets the target. The
    // verdict is only printed and does not change the exit code.
    const double worst = times.back()[times.back().size() / 2] / peer;
    std::printf("target: at most %.1fx the plain name at any length (1 MiB: %.2fx, %s)\n", RATIO_TARGET, worst,
                worst <= RATIO_TARGET ? "met" : "MISSED");
    window.reset();
    return 0;
}
