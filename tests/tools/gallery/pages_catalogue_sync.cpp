// Gallery pages of the catalogue runs: the empty grid after a failed sync with its Retry button,
// the status line after a sync that could not reach its service, over saved materials and over
// none, and the question about downloads whose files are gone.
#include <memory>
#include <stdexcept>
#include <vector>

#include <QCoreApplication>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/main_window/main_window.h"
#include "qor/ui/theme/styles.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/gallery/gallery.h"

namespace {

using qor::gallery::add_modal_page;
using qor::gallery::add_page;

struct SyncHome {
    qor::test::TempDir home;
    qor::test::ScopedEnv env;

    SyncHome()
    {
        env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string())
            .set("XDG_STATE_HOME", (home / "state").string());
    }
};

// How the window's catalogue sync ends: it writes nothing, raises, or cannot reach its service.
enum class SyncEnd { Nothing, Raises, Unreachable };

// A window over a catalogue of `materials` rows whose sync runs end as told.
std::unique_ptr<qor::ui::MainWindow> make_window(int materials, SyncEnd end = SyncEnd::Nothing)
{
    static SyncHome* home = new SyncHome;
    static int serial = 0;
    qor::core::reset_user_config_for_tests();
    auto& settings = qor::core::get_user_config();
    settings.set_server_port(0);
    settings.set_theme(qor::ui::current_theme().toStdString());
    settings.set_tarnwick_settings(qor::core::Json{{"enabled", false}});
    auto db = std::make_shared<qor::core::Database>(home->home / ("sync" + std::to_string(++serial) + ".db"));
    std::vector<qor::core::MaterialRecord> records;
    for (int i = 0; i < materials; ++i)
        records.push_back(qor::core::Json{{"id", "Bricks0" + std::to_string(10 + i)}, {"source", "ambientcg"},
                                          {"name", "Bricks " + std::to_string(10 + i)}, {"category", "Bricks"}});
    if (!records.empty())
        db->upsert_materials_batch(records);
    qor::ui::MainWindowDeps deps;
    deps.run_sync = [end](qor::providers::MaterialProvider&) {
        if (end == SyncEnd::Raises)
            throw std::runtime_error("Connection refused");
        qor::providers::SyncReport report;
        if (end == SyncEnd::Unreachable)
            report.failure = "could not reach the service";
        return report;
    };
    deps.run_sync_from_api = [](qor::providers::AmbientCGProvider&) { return 0; };
    deps.run_refresh_if_stale = [](qor::providers::AmbientCGProvider&) { return 0; };
    deps.make_provider = [](qor::core::Database& catalogue) {
        return std::make_shared<qor::providers::AmbientCGProvider>(catalogue, home->home / "manifest.json");
    };
    auto window = std::make_unique<qor::ui::MainWindow>(db, nullptr, nullptr, materials, std::nullopt, deps);
    // A catalogue that shows materials is synced on request here, so that it ends as told too.
    if (materials > 0 && end != SyncEnd::Nothing)
        window->sync_catalog();
    // The sync has reported before the page is taken.
    if (auto* sync = window->sync_thread()) {
        sync->wait();
        QCoreApplication::processEvents();
    }
    window->resize(1440, 900);
    return window;
}

std::vector<qor::core::OrphanedDownload> missing(int n)
{
    std::vector<qor::core::OrphanedDownload> out;
    for (int i = 0; i < n; ++i)
        out.push_back({"Bricks0" + std::to_string(10 + i), "/gone", "2K"});
    return out;
}

QOR_GALLERY_PAGES(catalogue_sync_pages)
{
    add_page("main-window-sync-retry", [] { return make_window(0, SyncEnd::Raises); });
    add_page("main-window-sync-failed", [] { return make_window(24, SyncEnd::Unreachable); });
    add_page("main-window-sync-failed-empty", [] { return make_window(0, SyncEnd::Unreachable); });
    add_modal_page("main-window-missing-files-3", [] { make_window(3)->prompt_orphaned(missing(3)); });
    add_modal_page("main-window-missing-files-14", [] { make_window(14)->prompt_orphaned(missing(14)); });
}

}  // namespace
