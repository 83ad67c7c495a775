#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "qor/core/common/json_text.h"
#include "qor/core/settings/user_config.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

// A private home for the settings: configuration, data and cache folders in a temporary
// folder, and a fresh process-wide settings object before and after each test.
class UserConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string());
        qor::core::reset_user_config_for_tests();
    }
    void TearDown() override { qor::core::reset_user_config_for_tests(); }

    std::filesystem::path config_dir() const { return home / "cfg/qor"; }
    std::filesystem::path config_file() const { return config_dir() / "config.json"; }
    std::filesystem::path ue5_file() const { return home / "data/qor/ue5_config.json"; }
    std::filesystem::path cache_dir() const { return home / "cache/qor"; }
    // The library when none is chosen: beside the catalogue, never in the cache folder.
    std::filesystem::path default_library() const { return home / "data/qor/library"; }
    qor::core::Json stored() const { return qor::core::json_text::loads(qor::test::read_file(config_file())); }
    void write_config(const std::string& text) const { qor::test::write_file(config_file(), text); }

    qor::test::TempDir home;

private:
    qor::test::ScopedEnv m_env;
};
