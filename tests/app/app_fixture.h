#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QIcon>
#include <QThread>
#include <QTimer>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/core/common/logging.h"
#include "qor/core/downloads/cache_manager.h"
#include "qor/core/selfupdate/selfupdate.h"
#include "qor/core/settings/config.h"
#include "qor/core/settings/user_config.h"
#include "qor/platform/registry.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/main_window/main_window.h"
#include "qor/ui/startup/app.h"
#include "qor/ui/theme/assets.h"
#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/update_control.h"
#include "tests/support/recording_launcher.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qor::test {

// What the window asked of its background updates; the test keeps it after the window is gone.
struct UpdateCounts {
    int starts = 0, stops = 0, installs_on_quit = 0;
};

// Stands in for the background updates: counts what the window asks of them.
class CountingUpdates : public ui::UpdateControl {
public:
    explicit CountingUpdates(std::shared_ptr<UpdateCounts> counts) : m_counts(std::move(counts)) {}

    void start() override { ++m_counts->starts; }
    void stop() override { ++m_counts->stops; }
    void check_now() override {}
    bool is_checking() const override { return false; }
    bool is_ready() const override { return false; }
    QString version() const override { return {}; }
    QString notes() const override { return {}; }
    bool restart_and_install() override { return false; }
    void install_on_quit() override { ++m_counts->installs_on_quit; }

private:
    std::shared_ptr<UpdateCounts> m_counts;
};

// The whole program started in-process in a private home, as a packaged installation in a
// temporary folder whose program starts are recorded, not made. The window gets a bridge on a
// free port, catalogue runs that find nothing, and counted update checks; once the program's
// own event loop runs with no dialog open, it is ended with `exit_status`.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string())
            .set("XDG_STATE_HOME", (home / "state").string())
            .unset("QOR_DEV_NO_SELF_UPDATE")
            .unset("QOR_TARNWICK_SECRET");
        m_handler = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(m_handler);
        core::reset_user_config_for_tests();
        ui::reset_theme_state_for_tests();
        ui::set_assets_dir(std::filesystem::path(QOR_SOURCE_DIR) / "assets");
        QApplication::setWindowIcon(QIcon());

        write_file(root / "qorvane", "installed program");
        write_file(root / "unins000.exe", "");
        ctx.api_base = "http://127.0.0.1:9";  // nothing listens: the update check finds nothing
        ctx.headers = [] { return core::selfupdate::HeaderList{}; };
        ctx.current_version = core::VERSION;
        ctx.build_info = core::selfupdate::BuildInfo{false};
        ctx.onefile_marker = "QOR_TEST_NO_SUCH_MARKER";
        ctx.executable = root / "qorvane";
        ctx.platform = "linux";
        ctx.exe_name = "qorvane";
        ctx.installer_suffix = "_Linux_Setup.run";
        ctx.registry = std::make_shared<platform::MemoryRegistry>();
        ctx.launcher = launcher;
        ctx.cache_dir = home / "cache/qor";
        ctx.manifest_timeout = 2;

        write_settings(R"({"server_port": 0, "tos_version_accepted": "4", "welcome_shown": true})");
    }

    void TearDown() override
    {
        core::logging::close();
        qInstallMessageHandler(m_handler);
        qApp->setStyleSheet(QString());
        QApplication::setWindowIcon(QIcon());
        ui::reset_theme_state_for_tests();
        ui::set_assets_dir(std::nullopt);
        core::reset_user_config_for_tests();
    }

    // Replaces the settings file; the program reads it when it starts.
    void write_settings(const std::string& json)
    {
        write_file(home / "cfg/qor/config.json", json);
        core::reset_user_config_for_tests();
    }

    core::Json stored(const char* key)
    {
        core::reset_user_config_for_tests();
        return core::get_user_config().value(key);
    }

    std::filesystem::path log_path() const { return home / "state/qor/log/qor.log"; }

    // An update staged for the next start: 2.4.0 of the program, complete or with its file missing.
    void stage_update(bool complete)
    {
        const std::string content = "new program";
        core::Json journal = {{"state", "staged"},
                              {"version", "2.4.0"},
                              {"exe", "qorvane"},
                              {"fetch", core::Json::array({{{"p", "qorvane"}, {"s", content.size()}}})},
                              {"links", core::Json::array()},
                              {"remove", core::Json::array()},
                              {"files", {{"qorvane", "0"}}}};
        std::filesystem::create_directories(core::selfupdate::work_dir(root));
        core::selfupdate::write_journal(root, journal);
        if (complete)
            write_file(core::selfupdate::work_dir(root) / "stage-2.4.0/qorvane", content);
    }

    ui::AppDeps deps()
    {
        ui::AppDeps d;
        d.update_context = &ctx;
        d.make_window = [this](ui::InitResult& result, std::unique_ptr<core::CacheManager> cache_manager) {
            ++windows;
            got_db = result.db != nullptr;
            got_provider = result.provider != nullptr;
            got_cache_manager = cache_manager != nullptr;
            got_count = result.material_count;
            ui::MainWindowDeps w;
            w.run_sync = [](providers::MaterialProvider&) { return 0; };
            w.make_provider = [this](core::Database& db) {
                return std::make_shared<providers::AmbientCGProvider>(db, home / "window-manifest.json");
            };
            w.make_updates = [this](const QString&) {
                updates = std::make_shared<UpdateCounts>();
                return std::make_unique<CountingUpdates>(updates);
            };
            w.timing.thread_wait_ms = 300;
            w.timing.worker_wait_ms = 300;
            if (adjust_window)
                adjust_window(w);
            auto window = std::make_unique<ui::MainWindow>(result.db, result.provider, std::move(cache_manager),
                                                           result.material_count, std::move(result.orphaned), w);
            end_loop_when_idle(window.get());
            if (on_window)
                on_window(*window);
            return window;
        };
        d.catalogue_check_due = [this](const std::filesystem::path&, bool) { return check_catalogue; };
        d.hard_exit = [this](int status) {
            hard_exits.push_back(status);
            if (on_hard_exit)
                on_hard_exit(status);
        };
        return d;
    }

    int run(ui::AppDeps d, std::vector<std::string> arguments = {})
    {
        arguments.insert(arguments.begin(), "qorvane");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(arguments.size());
        return ui::run_app(argc, argv.data(), std::move(d));
    }

    TempDir home;
    std::filesystem::path root = home / "install";
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    core::selfupdate::UpdateContext ctx;
    int exit_status = 0;
    std::function<void(ui::MainWindow&)> on_window;
    // Changes the window's parts before it is built.
    std::function<void(ui::MainWindowDeps&)> adjust_window;
    std::function<void(int)> on_hard_exit;
    // Whether the catalogue's structure is checked after the window shows.
    bool check_catalogue = false;
    // Holds the end of the program's loop back until it answers true.
    std::function<bool()> may_end;

    int windows = 0;
    bool got_db = false, got_provider = false, got_cache_manager = false;
    int got_count = -1;
    std::shared_ptr<UpdateCounts> updates;
    std::vector<int> hard_exits;

private:
    // Ends the program's loop once it runs on its own: no dialog open, not nested, and the
    // terms and the guide behind it.
    void end_loop_when_idle(QObject* owner)
    {
        auto* timer = new QTimer(owner);
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, [this] {
            if (QApplication::activeModalWidget() != nullptr || QThread::currentThread()->loopLevel() != 1)
                return;
            auto& settings = core::get_user_config();
            if (settings.get_tos_version_accepted() == core::TOS_VERSION && settings.is_welcome_shown()
                && (!may_end || may_end()))
                QCoreApplication::exit(exit_status);
        });
        timer->start();
    }

    ScopedEnv m_env;
    QtMessageHandler m_handler = nullptr;
};

}  // namespace qor::test
