/*
 * Gives a detail panel test a home folder, catalogue and settings of its own. SetUp points the
 * environment at a temporary folder before the settings and the database are used there, and
 * make_panel then builds a panel on top of them. Tests change the settings or the database
 * directly and watch what the panel makes of it. The panel is handed a plain pointer to the
 * database, so it has to be taken down first.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <QImage>
#include <QString>
#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/detail/detail_panel.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/theme_fixture.h"

namespace qor::test {

// A detail panel over a fresh catalogue and fresh settings in a temporary home, with the
// library folder inside it and the AI progress line's times shortened.
class DetailPanelTest : public ThemeTest {
protected:
    void SetUp() override
    {
        ThemeTest::SetUp();
        m_env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string());
        // The reset comes after the variables are set, so that the settings are next looked up
        // under the temporary home and not in the folders of whoever runs the tests.
        core::reset_user_config_for_tests();
        config().set_library_dir((home / "library").string());
        std::filesystem::create_directories(home / "library" / "thumbnails");
        db = std::make_unique<core::Database>(home / "library.db");
    }

    void TearDown() override
    {
        // The panel goes before the database it points to.
        panel_holder.reset();
        db.reset();
        core::reset_user_config_for_tests();
        ThemeTest::TearDown();
    }

    static core::UserConfig& config() { return core::get_user_config(); }
    std::filesystem::path config_file() const { return home / "cfg/qor/config.json"; }

    // Removes the settings file, so that the next write shows as its return.
    bool settings_written_since_forgotten() const { return std::filesystem::exists(config_file()); }
    void forget_settings_file() const { std::filesystem::remove(config_file()); }

    // Replaces the panel of an earlier call, so references to that panel or its widgets must not
    // be used afterwards. Without with_db the panel gets a null database.
    ui::DetailPanel& make_panel(bool with_db = true, ui::DetailPanel::Timing timing = fast())
    {
        panel_holder = std::make_unique<ui::DetailPanel>(with_db ? db.get() : nullptr, timing);
        panel_holder->resize(360, 900);
        return *panel_holder;
    }

    static ui::DetailPanel::Timing fast()
    {
        ui::DetailPanel::Timing timing;
        timing.spinner_step = std::chrono::milliseconds(400);
        timing.success_shown = std::chrono::milliseconds(300);
        timing.failure_shown = std::chrono::milliseconds(500);
        return timing;
    }

    static core::Json record(const std::string& json) { return core::json_text::loads(json); }

    std::filesystem::path thumbnail(const std::string& id) const
    {
        return home / "library" / "thumbnails" / (id + ".jpg");
    }
    // Relies on the thumbnails folder that SetUp makes, where save() makes its own.
    void write_thumbnail(const std::string& id) const
    {
        QImage image(64, 64, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        ASSERT_TRUE(image.save(QString::fromStdString(thumbnail(id).string()), "JPG"));
    }

    // Saves an image, making its folder; the format follows the suffix.
    static std::string save(
        const QImage& image, const std::filesystem::path& path, int quality = -1)
    {
        std::filesystem::create_directories(path.parent_path());
        // This is EXPECT and not ASSERT because a fatal assertion needs a function that returns
        // void.
        EXPECT_TRUE(image.save(QString::fromStdString(path.string()), nullptr, quality)) << path;
        return path.string();
    }

    TempDir home;
    std::unique_ptr<core::Database> db;
    std::unique_ptr<ui::DetailPanel> panel_holder;

private:
    ScopedEnv m_env;
};

}  // namespace qor::test
