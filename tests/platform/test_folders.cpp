/*
 * Checks how XdgFolders derives the user's folders from environment variables, and where it finds
 * the running program. Each test of the variables points HOME at a temporary folder, so the
 * expected paths do not depend on the real user's setup. One XdgFolders object is kept while the
 * variables change, which shows that it does not hold on to earlier values.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qor/platform/folders.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

using qor::platform::XdgFolders;
using qor::test::ScopedEnv;
using qor::test::TempDir;
namespace fs = std::filesystem;

TEST(Folders, FollowXdgVariablesAndFallBackToHome)
{
    TempDir home;
    ScopedEnv env;
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", (home / "d").string())
        .set("XDG_CONFIG_HOME", "relative/config")  // not absolute: ignored
        .set("XDG_CACHE_HOME", "")                  // empty: ignored
        .unset("XDG_STATE_HOME");

    const XdgFolders folders;
    EXPECT_EQ(folders.home_dir(), home.path());
    EXPECT_EQ(folders.user_data_dir(), home / "d/qor");
    EXPECT_EQ(folders.user_config_dir(), home / ".config/qor");
    EXPECT_EQ(folders.user_cache_dir(), home / ".cache/qor");
    // With XDG_STATE_HOME unset the base is .local/state under HOME, and logs get their own folder
    // below qor.
    EXPECT_EQ(folders.user_log_dir(), home / ".local/state/qor/log");

    // Read again on every call.
    env.set("XDG_CACHE_HOME", (home / "c").string());
    EXPECT_EQ(folders.user_cache_dir(), home / "c/qor");
}

TEST(Folders, DocumentsFromUserDirsElseDocumentsInHome)
{
    TempDir home;
    ScopedEnv env;
    env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", (home / "cfg").string());
    const XdgFolders folders;

    // No user-dirs file has been written yet, so this is the fallback.
    EXPECT_EQ(folders.documents_dir(), home / "Documents");

    // The user-dirs file names the folder; the tool reads it with our environment.
    qor::test::write_file(home / "cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    // The tool may not be installed, so Papers is expected only where the shell finds it; the
    // checks after this hold either way.
    if (system("command -v xdg-user-dir >/dev/null 2>&1") == 0)
        EXPECT_EQ(folders.documents_dir(), home / "Papers");

    // Documents configured as home itself means no Documents folder.
    qor::test::write_file(home / "cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
    EXPECT_EQ(folders.documents_dir(), home / "Documents");

    // Without the tool.
    env.set("PATH", (home / "nothing-here").string());
    // The same line that gave Papers above now has no effect, since PATH leads to a folder without
    // the tool.
    qor::test::write_file(home / "cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    EXPECT_EQ(folders.documents_dir(), home / "Documents");
}

TEST(Folders, ExecutableFolderHoldsThisTest)
{
    const fs::path dir = XdgFolders().executable_dir();
    // Depends on the test binary's file name, so renaming that target means changing this line.
    EXPECT_TRUE(fs::exists(dir / "qor_tests_platform")) << dir;
    EXPECT_FALSE(XdgFolders().bundle_unpack_dir().has_value());
}
