#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/startup/init_worker.h"
#include "qor/ui/theme/assets.h"
#include "qor/ui/theme/styles.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qor::test {

// What one run of the start-up worker reported, in order: "active 0", "done 0: up to date",
// "failed 1: message", "status: Ready", "finished".
struct WorkerRun {
    std::vector<std::string> events;
    std::optional<ui::InitResult> result;
    bool ended = false;
};

// Start-up in a private home: settings, catalogue, manifest and library in a temporary folder,
// with the program's own start-up parts (a development build, whose update check finds nothing).
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string())
            .set("XDG_STATE_HOME", (home / "state").string())
            .unset("QOR_DEV_NO_SELF_UPDATE");
        core::reset_user_config_for_tests();
        ui::reset_theme_state_for_tests();
        ui::set_assets_dir(std::filesystem::path(QOR_SOURCE_DIR) / "assets");
    }

    void TearDown() override
    {
        ui::reset_theme_state_for_tests();
        ui::set_assets_dir(std::nullopt);
        core::reset_user_config_for_tests();
    }

    std::filesystem::path db_path() const { return home / "data/qor/library.db"; }
    std::filesystem::path manifest_path() const
    {
        return home / "data/qor" / providers::ambientcg::MANIFEST_NAME;
    }

    // The user's ambientCG manifest with n materials.
    void write_manifest(int n) const
    {
        core::Json materials = core::Json::array();
        for (int i = 0; i < n; ++i)
            materials.push_back({{"id", "Bricks" + std::to_string(i)}, {"display_name", "Bricks " + std::to_string(i)}});
        write_file(manifest_path(), core::json_text::dumps(core::Json{{"materials", materials}}));
    }

    // Local materials marked as downloaded into the given folders (none: a null folder).
    void seed_downloads(const std::vector<std::optional<std::string>>& folders) const
    {
        core::Database db(db_path());
        std::vector<core::MaterialRecord> records;
        for (std::size_t i = 0; i < folders.size(); ++i)
            records.push_back(core::Json{{"id", "D" + std::to_string(i)}, {"source", "local"}, {"name", "D"}});
        db.upsert_materials_batch(records);
        db.connect([&](core::Connection& c) {
            for (std::size_t i = 0; i < folders.size(); ++i)
                c.execute("UPDATE materials SET is_downloaded = 1, cached_resolution = '2K', cache_path = ? WHERE id = ?",
                          {folders[i] ? core::Json(*folders[i]) : core::Json(), "D" + std::to_string(i)});
        });
    }

    // A home with no catalogue, no library and these settings text, as at a new start.
    void start_over_with_settings(const std::string& settings) const
    {
        for (const char* folder : {"data", "cfg", "usb", "old"})
            std::filesystem::remove_all(home / folder);
        write_file(home / "cfg/qor/config.json", settings);
        core::reset_user_config_for_tests();
    }

    // Runs a worker to its end and collects what it reported.
    static WorkerRun run_worker(ui::StartupDeps deps = {})
    {
        WorkerRun out;
        QObject context;
        ui::InitWorker worker(nullptr, std::move(deps));
        QObject::connect(&worker, &ui::InitWorker::step_active, &context,
                         [&](int i) { out.events.push_back("active " + std::to_string(i)); });
        QObject::connect(&worker, &ui::InitWorker::step_done, &context, [&](int i, const QString& detail) {
            out.events.push_back("done " + std::to_string(i) + ": " + detail.toStdString());
        });
        QObject::connect(&worker, &ui::InitWorker::step_failed, &context, [&](int i, const QString& detail) {
            out.events.push_back("failed " + std::to_string(i) + ": " + detail.toStdString());
        });
        QObject::connect(&worker, &ui::InitWorker::status_changed, &context,
                         [&](const QString& text) { out.events.push_back("status: " + text.toStdString()); });
        QObject::connect(&worker, &ui::InitWorker::finished_init, &context, [&](const ui::InitResult& result) {
            out.events.push_back("finished");
            out.result = result;
        });
        worker.start();
        // As once the window is up: a stamp left for later is written before the run ends.
        worker.release();
        out.ended = worker.wait(30000);
        if (!out.ended)
            worker.wait();  // never destroy a running thread
        QCoreApplication::sendPostedEvents();
        return out;
    }

    TempDir home;

private:
    ScopedEnv m_env;
};

}  // namespace qor::test
