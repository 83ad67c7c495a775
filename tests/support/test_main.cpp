// Entry point of every test executable: a QApplication on the offscreen platform and a
// private home, so that no test ever reads or writes the real user's settings.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <gtest/gtest.h>

#include "tests/support/tsan_qt_order.h"

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QOR_LOOPBACK_ONLY", "1", 0);

    char home_template[] = "/tmp/qor-test-home-XXXXXX";
    const char* home = mkdtemp(home_template);
    if (home != nullptr) {
        const std::filesystem::path root(home);
        setenv("HOME", home, 1);
        setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
        setenv("XDG_STATE_HOME", (root / ".local/state").c_str(), 1);
    }

    QApplication app(argc, argv);
    qor::test::order_qt_for_thread_sanitizer();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();

    if (home != nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    return result;
}
