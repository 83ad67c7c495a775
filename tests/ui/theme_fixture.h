#pragma once

#include <filesystem>

#include <QApplication>
#include <gtest/gtest.h>

#include "qor/ui/theme/assets.h"
#include "qor/ui/theme/styles.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_dir.h"

namespace qor::test {

// The shipped assets folder of the source tree.
inline std::filesystem::path source_assets()
{
    return std::filesystem::path(QOR_SOURCE_DIR) / "assets";
}

// Starts each test from a fresh theme state (dark, no font loaded) with the assets folder set,
// and leaves it that way; the application's stylesheet is cleared again afterwards.
class ThemeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qor::ui::reset_theme_state_for_tests();
        qor::ui::set_assets_dir(source_assets());
    }
    void TearDown() override
    {
        qApp->setStyleSheet(QString());
        qor::ui::reset_theme_state_for_tests();
        qor::ui::set_assets_dir(std::nullopt);
    }
};

}  // namespace qor::test
