// Gallery pages of the window's edits and deletions: the two delete questions, and the window
// with an imported material on show while AI tagging is available and while it is not.
#include <filesystem>
#include <memory>
#include <string>

#include <QImage>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/thumbnail_loader.h"
#include "qor/ui/main_window/main_window.h"
#include "qor/ui/theme/styles.h"
#include "tests/support/modal_driver.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/gallery/gallery.h"

namespace {

using qor::core::Json;

struct EditsHome {
    qor::test::TempDir home;
    qor::test::ScopedEnv env;

    EditsHome()
    {
        env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string())
            .set("XDG_STATE_HOME", (home / "state").string());
    }
};

// A window over a small catalogue with three imported materials, the first shown in the panel;
// the vision server answers as told.
std::unique_ptr<qor::ui::MainWindow> window_with_imports(bool ai_available)
{
    static EditsHome* home = new EditsHome;
    static int serial = 0;
    qor::core::reset_user_config_for_tests();
    auto& settings = qor::core::get_user_config();
    settings.set_server_port(0);
    settings.set_theme(qor::ui::current_theme().toStdString());
    settings.set_tarnwick_settings(Json{{"enabled", false}});
    auto db = std::make_shared<qor::core::Database>(home->home / ("edits" + std::to_string(++serial) + ".db"));
    std::vector<qor::core::MaterialRecord> records = {
        Json{{"id", "Imported1"}, {"source", "local"}, {"name", "Worn <b>Oak</b> & Brass"}, {"category", "Wood"},
             {"tags", {"oak", "brass", "worn"}}, {"resolutions", {"2K"}}},
        Json{{"id", "Imported2"}, {"source", "local"}, {"name", "Garage Floor"}, {"category", "Concrete"},
             {"tags", {"concrete"}}, {"resolutions", {"2K"}}},
        Json{{"id", "Imported3"}, {"source", "local"}, {"name", "Kitchen Tiles"}, {"category", "Tiles"},
             {"tags", {"tiles"}}, {"resolutions", {"2K"}}},
    };
    const char* categories[] = {"Wood", "Metal", "Bricks", "Fabric", "Ground", "Tiles"};
    for (int i = 0; i < 24; ++i)
        records.push_back(Json{{"id", "G" + std::to_string(i)}, {"source", "ambientcg"},
                               {"name", std::string(categories[i % 6]) + " " + std::to_string(100 + i)},
                               {"category", categories[i % 6]}, {"tags", {"pbr"}},
                               {"resolutions", {"1K", "2K", "4K"}}});
    db->upsert_materials_batch(records);
    db->set_material_note("Imported1", "Scanned from the hall door; keep the brass inlays.");
    qor::ui::MainWindowDeps deps;
    deps.run_sync = [](qor::providers::MaterialProvider&) { return 0; };
    deps.check_vision = [ai_available](const std::function<bool()>&) { return ai_available; };
    deps.make_provider = [](qor::core::Database& catalogue) {
        return std::make_shared<qor::providers::AmbientCGProvider>(catalogue, home->home / "manifest.json");
    };
    auto window = std::make_unique<qor::ui::MainWindow>(db, nullptr, nullptr, static_cast<int>(records.size()),
                                                        std::nullopt, deps);
    // Tall enough that the panel shows its whole column of actions, the AI button included.
    window->setFixedSize(1280, 1180);
    window->on_material_selected(*db->get_material("Imported1"));
    window->on_ollama_check(ai_available);
    return window;
}

QOR_GALLERY_PAGES(main_window_edit_pages)
{
    qor::gallery::add_page("main-window-ai-tagging-available", [] { return window_with_imports(true); });
    qor::gallery::add_page("main-window-ai-tagging-unavailable", [] { return window_with_imports(false); });
    // The questions run modally: the gallery grabs them and closes them, which cancels.
    qor::gallery::add_modal_page("main-window-delete-material", [] {
        const auto window = window_with_imports(false);
        window->show();
        window->on_delete_material("Imported1");
    });
    // Every imported material deleted: the panel empty, the sidebar without "My materials".
    qor::gallery::add_page("main-window-after-delete", [] {
        auto window = window_with_imports(false);
        window->show();
        qor::test::ModalDriver driver;
        driver.then([](QWidget* box) { qor::test::ModalDriver::click(box, QStringLiteral("Yes")); });
        window->on_batch_delete({"Imported1", "Imported2", "Imported3"});
        return window;
    });
    // Clearing the cache keeps the thumbnails of imported materials and says how many.
    qor::gallery::add_modal_page("main-window-clear-cache", [] {
        const auto window = window_with_imports(false);
        const std::filesystem::path thumbs = qor::ui::get_thumb_cache_dir();
        std::filesystem::create_directories(thumbs);
        for (const char* id : {"Imported1", "Imported2", "G1", "G2", "G3"}) {
            QImage image(16, 16, QImage::Format_RGB32);
            image.fill(Qt::gray);
            image.save(QString::fromStdString((thumbs / (std::string(id) + ".jpg")).string()), "JPG");
        }
        window->show();
        window->clear_thumbnail_cache();
    });
    qor::gallery::add_modal_page("main-window-delete-materials", [] {
        const auto window = window_with_imports(false);
        window->show();
        window->on_batch_delete({"Imported1", "G3", "Imported2", "Imported3"});
    });
}

}  // namespace
