// Gallery pages of the main window: empty and filled, the shortcut reference, About, Licence
// and the closing notice.
#include <memory>

#include <QLabel>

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

// A private home for the windows of these pages, kept for the life of the gallery.
struct WindowHome {
    // Declared before env, so the directory exists when the variables are pointed at it and, as
    // members are destroyed in reverse order, outlasts env.
    qor::test::TempDir home;
    qor::test::ScopedEnv env;

    WindowHome()
    {
        env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string())
            .set("XDG_STATE_HOME", (home / "state").string());
    }
};

std::unique_ptr<qor::ui::MainWindow> make_window(int materials)
{
    // Deliberately not deleted: the changed environment and the directory stay in place for
    // windows built later. Being static, the pointer is also usable in the make_provider lambda
    // without a capture.
    static WindowHome* home = new WindowHome;
    static int serial = 0;
    // Comes after the home is set up, so that the settings fetched next belong to it and not to an
    // earlier page.
    qor::core::reset_user_config_for_tests();
    auto& settings = qor::core::get_user_config();
    settings.set_server_port(0);
    settings.set_theme(qor::ui::current_theme().toStdString());
    // Each call gets its own file, library1.db, library2.db and so on, so the 200 materials of one
    // page cannot turn up in an empty window.
    auto db = std::make_shared<qor::core::Database>(home->home / ("library" + std::to_string(++serial) + ".db"));
    std::vector<qor::core::MaterialRecord> records;
    const char* categories[] = {"Wood", "Metal", "Bricks", "Fabric", "Ground", "Tiles"};
    for (int i = 0; i < materials; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%s %03d", categories[i % 6], i);
        // The remainders mix the states: item 0 is local, favourite and downloaded, while item 7
        // is "Metal 007", from ambientcg, favourite and not downloaded. Of 200 items, 40 are
        // local.
        records.push_back(qor::core::Json{{"id", "G" + std::to_string(i)}, {"source", i % 5 ? "ambientcg" : "local"},
                                          {"name", name}, {"display_name", name}, {"category", categories[i % 6]},
                                          {"resolutions", {"1K", "2K", "4K"}}, {"is_favorite", i % 7 == 0},
                                          {"is_downloaded", i % 3 == 0}, {"cached_resolution", "2K"}});
    }
    if (!records.empty())
        db->upsert_materials_batch(records);
    qor::ui::MainWindowDeps deps;
    // The stubs answer at once, so a sync does no work and the vision check says no whatever the
    // machine runs.
    deps.run_sync = [](qor::providers::MaterialProvider&) { return 0; };
    deps.check_vision = [](const std::function<bool()>&) { return false; };
    deps.make_provider = [](qor::core::Database& catalogue) {
        return std::make_shared<qor::providers::AmbientCGProvider>(catalogue, home->home / "manifest.json");
    };
    auto window = std::make_unique<qor::ui::MainWindow>(db, nullptr, nullptr, materials, std::nullopt, deps);
    // The empty window is told directly that a sync ended with 0, the same value the run_sync stub
    // returns.
    if (materials == 0)
        window->on_sync_finished(0);
    window->resize(1440, 900);
    return window;
}

QOR_GALLERY_PAGES(main_window_pages)
{
    add_page("main-window-empty", [] { return make_window(0); });
    add_page("main-window-200", [] { return make_window(200); });
    add_page("main-window-closing-notice", [] { return std::unique_ptr<QWidget>(qor::ui::MainWindow::make_closing_notice()); });
    // The temporary window lives until the whole expression ends, so it is still there while the
    // modal box is open.
    add_modal_page("main-window-shortcuts", [] { make_window(0)->show_shortcuts(); });
    add_modal_page("main-window-about", [] { make_window(0)->show_about(); });
    add_modal_page("main-window-licence", [] { make_window(0)->show_licence(); });
}

}  // namespace
