#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/core/settings/user_config.h"
#include "qor/server/installer.h"
#include "qor/ui/settings/settings_dialog.h"
#include "qor/ui/widgets/thread_keeper.h"
#include "tests/server/installer_machine.h"
#include "tests/support/http_fake.h"
#include "tests/support/modal_driver.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/theme_fixture.h"

namespace qor::test {

// A Settings dialog over a fresh catalogue and fresh settings in a temporary home, with the
// library inside it, a pretend machine without DCCs, nothing found on the network, and a
// vision-model host that refuses connections (each test that needs a server stores a fake's).
class SettingsTest : public ThemeTest {
protected:
    void SetUp() override
    {
        ThemeTest::SetUp();
        m_env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string())
            .set("XDG_STATE_HOME", (home / "state").string());
        core::reset_user_config_for_tests();
        config().set_ai_settings({{"ollama_host", closed_host()}, {"timeout", 5}});
        db = std::make_unique<core::Database>(home / "library.db");

        services.installer = std::make_shared<const server::Installer>(machine.context("Linux"));
        services.discover = [] { return std::vector<ai_tagging::DiscoveredServer>{}; };
        services.check_version = []() -> std::optional<core::Json> { return std::nullopt; };
        services.choose_folder = [](QWidget*, const QString&, const QString&) { return QString(); };
        services.screen_height = [] { return 1080; };
    }

    void TearDown() override
    {
        if (dialog) {
            dialog->reject();
            (void)QTest::qWaitFor([this] { return dialog.isNull(); }, 10000);
            EXPECT_TRUE(dialog.isNull()) << "the dialog was not released";
            delete dialog.data();
        }
        EXPECT_TRUE(ui::ThreadKeeper::instance().stop_all(std::chrono::seconds(10)));
        QTest::qWait(10);
        db.reset();
        core::reset_user_config_for_tests();
        ThemeTest::TearDown();
    }

    static core::UserConfig& config() { return core::get_user_config(); }
    std::filesystem::path config_file() const { return home / "cfg/qor/config.json"; }
    core::Json stored() const { return core::json_text::loads(read_file(config_file())); }

    // A loopback address where nothing listens.
    static std::string closed_host()
    {
        int port = 0;
        {
            HttpFake gone;
            port = gone.port();
        }
        return "http://127.0.0.1:" + std::to_string(port);
    }

    // Makes the dialog as the window would, and waits for the check it starts while building.
    ui::settings::SettingsDialog& open(ui::UpdateControl* updates = nullptr, bool with_db = true)
    {
        dialog = new ui::settings::SettingsDialog(nullptr, with_db ? db.get() : nullptr, updates, services);
        dialog->show();
        settle();
        return *dialog;
    }

    // Waits until the dialog's workers have all ended and their answers are in.
    void settle(int within_ms = 10000)
    {
        ASSERT_TRUE(QTest::qWaitFor([this] { return dialog.isNull() || !dialog->busy(); }, within_ms));
        QApplication::processEvents();
    }

    const ui::settings::SettingsDialog::Widgets& w() const { return dialog->widgets(); }

    // The text of a message box (or any dialog's first label), for checks inside steps.
    static QString box_text(QWidget* modal)
    {
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            return box->text();
        return QString();
    }

    // Clicks Save with the given steps for the boxes it opens, and runs them all.
    void save_with(ModalDriver& driver)
    {
        QMetaObject::invokeMethod(w().save_btn, "click", Qt::QueuedConnection);
        ASSERT_TRUE(QTest::qWaitFor([&] { return driver.done(); }, 15000)) << "boxes left: save did not open them";
        QApplication::processEvents();
    }

    TempDir home;
    FakeMachine machine;
    std::unique_ptr<core::Database> db;
    ui::settings::SettingsServices services;
    QPointer<ui::settings::SettingsDialog> dialog;

private:
    ScopedEnv m_env;
};

}  // namespace qor::test
