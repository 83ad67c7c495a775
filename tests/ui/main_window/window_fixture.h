#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/main_window/main_window.h"
#include "qor/ui/theme/assets.h"
#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/update_control.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qor::test {

// Stands in for the background updates: records what the window asks and lets the test emit.
class FakeUpdateControl : public ui::UpdateControl {
public:
    int starts = 0, stops = 0, checks = 0, installs_on_quit = 0, restarts = 0;
    bool ready = false, checking = false, restart_result = true;
    QString offered, offered_notes;
    // Runs in place of the fixed answer when set (it may throw).
    std::function<bool()> on_restart;

    void start() override { ++starts; }
    void stop() override { ++stops; }
    void check_now() override { ++checks; }
    bool is_checking() const override { return checking; }
    bool is_ready() const override { return ready; }
    QString version() const override { return offered; }
    QString notes() const override { return offered_notes; }
    bool restart_and_install() override
    {
        ++restarts;
        return on_restart ? on_restart() : restart_result;
    }
    void install_on_quit() override { ++installs_on_quit; }
};

// What the scripted catalogue runs do: count records, fail, or stall until released.
struct SyncScript {
    std::atomic<int> count{0};
    std::atomic<bool> fail{false};
    std::atomic<bool> block{false};
    std::atomic<int> runs{0};
    // The provider could not reach its service (it reports so, raising nothing); entries refused.
    std::atomic<bool> unreachable{false};
    std::atomic<int> refused{0};
};

// A main window over a real catalogue in a private home: settings, data and cache folders in a
// temporary folder, the bridge on a free port, scripted catalogue runs and a fake update control.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string())
            .set("XDG_STATE_HOME", (home / "state").string())
            .unset("QOR_TARNWICK_SECRET");
        core::reset_user_config_for_tests();
        core::get_user_config().set_server_port(0);
        ui::reset_theme_state_for_tests();
        ui::set_assets_dir(std::filesystem::path(QOR_SOURCE_DIR) / "assets");
        db = std::make_shared<core::Database>(home / "library.db");
    }

    void TearDown() override
    {
        window.reset();
        // Whatever the window did to it, the catalogue file is sound.
        if (db) {
            const auto check = db->connect([](core::Connection& c) { return c.execute("PRAGMA integrity_check"); });
            EXPECT_EQ(check.front()["integrity_check"], "ok");
        }
        script->block = false;
        api_script->block = false;
        stale_script->block = false;
        qApp->setStyleSheet(QString());
        ui::reset_theme_state_for_tests();
        ui::set_assets_dir(std::nullopt);
        core::reset_user_config_for_tests();
    }

    // Adds n materials named "Material 000" … to the catalogue.
    void seed(int n, const std::string& source = "ambientcg")
    {
        std::vector<core::MaterialRecord> records;
        for (int i = 0; i < n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Material %03d", i);
            records.push_back(core::Json{{"id", "M" + std::to_string(i)}, {"source", source}, {"name", name},
                                         {"category", i % 2 ? "Wood" : "Metal"}});
        }
        db->upsert_materials_batch(records);
    }

    // Replaces the settings file and reads it afresh.
    void write_settings(const std::string& json)
    {
        write_file(home / "cfg/qor/config.json", json);
        core::reset_user_config_for_tests();
    }

    // A catalogue run that follows its script.
    static int scripted(SyncScript& s)
    {
        ++s.runs;
        while (s.block)
            QThread::msleep(5);
        if (s.fail)
            throw std::runtime_error("catalogue unreachable");
        return s.count.load();
    }

    // A catalogue sync that follows its script, with what the provider reports besides the count.
    static providers::SyncReport scripted_report(SyncScript& s)
    {
        providers::SyncReport report = scripted(s);
        report.refused = s.refused;
        if (s.unreachable)
            report.failure = "could not reach the service";
        return report;
    }

    ui::MainWindowDeps deps()
    {
        ui::MainWindowDeps d;
        d.run_sync = [s = script](providers::MaterialProvider&) { return scripted_report(*s); };
        d.run_sync_from_api = [s = api_script](providers::AmbientCGProvider&) { return scripted_report(*s); };
        d.run_refresh_if_stale = [s = stale_script](providers::AmbientCGProvider&) { return scripted(*s); };
        d.make_provider = [this](core::Database& catalogue) {
            return std::make_shared<providers::AmbientCGProvider>(catalogue, home / "manifest.json");
        };
        d.make_cache_manager = [this](core::Database& catalogue) {
            return std::make_unique<core::CacheManager>(catalogue, home / "library");
        };
        d.make_updates = [this](const QString&) {
            auto fake = std::make_unique<FakeUpdateControl>();
            updates = fake.get();
            return fake;
        };
        d.show_welcome = [this](QWidget*) { ++welcomes; };
        d.check_vision = [](const std::function<bool()>&) { return false; };
        d.timing.thread_wait_ms = 300;
        d.timing.worker_wait_ms = 300;
        return d;
    }

    ui::MainWindow& open(int material_count = 0, ui::MainWindowDeps d = {},
                         std::optional<std::vector<core::OrphanedDownload>> orphaned = std::nullopt)
    {
        if (!d.run_sync)
            d = deps();
        window = std::make_unique<ui::MainWindow>(db, nullptr, nullptr, material_count, std::move(orphaned),
                                                  std::move(d));
        return *window;
    }

    TempDir home;
    std::shared_ptr<core::Database> db;
    std::shared_ptr<SyncScript> script = std::make_shared<SyncScript>();  // both providers' syncs
    std::shared_ptr<SyncScript> api_script = std::make_shared<SyncScript>();
    std::shared_ptr<SyncScript> stale_script = std::make_shared<SyncScript>();
    std::unique_ptr<ui::MainWindow> window;
    FakeUpdateControl* updates = nullptr;
    int welcomes = 0;

private:
    ScopedEnv m_env;
};

}  // namespace qor::test
