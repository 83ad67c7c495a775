/*
 * Exercises plugin installation, version reading, automatic updates and removal, largely on
 * throwaway machines built in a temporary directory. The usual scenario makes a DCCInfo record,
 * hands it to an installer created for a named operating system, then compares the files on disk,
 * the return value, the record's installed flag and the captured log. Installing puts the plugin
 * and its version file in place before it edits Maya's userSetup.py, so a failure at the script
 * leaves the earlier steps done. The block stripping is also checked alone, because the script
 * edits must tell managed lines from the user's own. Two tests use the real build folder instead,
 * and one of them this process's home.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/server/installer.h"
#include "tests/server/installer_machine.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using qor::server::DCCInfo;
using qor::server::strip_qor_block;
using qor::test::FakeMachine;
using qor::test::read_file;
using qor::test::write_file;
using Strings = std::vector<std::string>;

namespace {

// The exact bytes expected in userSetup.py, so a change to the block's wording has to be made here
// too. Maya runs that script at startup; the block does nothing in batch mode and swallows
// exceptions, so a plugin that fails to import does not interrupt the user's session.
const std::string BLOCK =
    "# --- QOR_AUTO_CONNECT (managed by Qorvane) ---\n"
    "try:\n"
    "    import maya.cmds as cmds\n"
    "    if not cmds.about(batch=True):\n"
    "        import qor_maya_plugin\n"
    "        qor_maya_plugin.create_shelf_button()\n"
    "except Exception:\n"
    "    pass\n"
    "# --- END QOR_AUTO_CONNECT ---\n";
// The first and last lines of BLOCK, kept apart to build scripts in which a marker lacks its
// partner or the two come in the wrong order.
const std::string BEGIN = "# --- QOR_AUTO_CONNECT (managed by Qorvane) ---\n";
const std::string END = "# --- END QOR_AUTO_CONNECT ---\n";
// The UTF-8 byte-order mark. It is only a mark at the very start of a file, so a rewrite has to
// keep it ahead of whatever text ends up first.
const std::string BOM = "\xef\xbb\xbf";

// A machine whose executable has a qor_plugins folder with every DCC's plugin.
struct PluginMachine : FakeMachine {
    // The base is constructed first, so exe_dir() is usable here. The contents say v2 so that a
    // test can plant a v1 file at the target and see which of the two it ends up with. The Blender
    // add-on is a package with a subfolder, so installing it has to copy a tree and not one file.
    PluginMachine()
    {
        const fs::path src = exe_dir() / "qor_plugins";
        write_file(src / "maya/qor_maya_plugin.py", "maya plugin v2\n");
        write_file(src / "blender/qor_blender_addon/__init__.py", "addon v2\n");
        write_file(src / "blender/qor_blender_addon/ui/panel.py", "panel\n");
        write_file(src / "houdini/qor_houdini_plugin.py", "houdini plugin v2\n");
        write_file(src / "c4d/qor_c4d_plugin.pyp", "c4d plugin v2\n");
        write_file(src / "ue5/qor_ue5_plugin.py", "ue5 plugin v2\n");
    }

    fs::path source() const { return exe_dir() / "qor_plugins"; }

    // Builds a record by hand, without detection and without creating its folders. The display
    // name is the plain name plus a version, as in "maya 1.0", which is the text the log checks
    // look for. Maya's target lies under the home; the others use a plugins folder inside their
    // own prefs, so records of different names do not overlap.
    DCCInfo record(const std::string& name) const
    {
        const fs::path prefs = dir / "prefs" / name;
        fs::path target = prefs / "plugins";
        if (name == "maya")
            target = home() / "maya/2025/scripts";
        DCCInfo info{name, name + " 1.0", "1.0", prefs, target, false};
        return info;
    }
};

}  // namespace

TEST(InstallerInstall, EveryDccPutsItsPluginAndVersionFileInPlace)
{
    const struct {
        const char* name;
        const char* installed_as;
        const char* content;
    } cases[] = {
        {"maya", "qor_maya_plugin.py", "maya plugin v2\n"},
        {"blender", "qor_blender_addon/__init__.py", "addon v2\n"},
        {"houdini", "qor_houdini_plugin.py", "houdini plugin v2\n"},
        {"c4d", "qor_c4d_plugin.pyp", "c4d plugin v2\n"},
        {"ue5", "qor_ue5_plugin.py", "ue5 plugin v2\n"},
    };
    for (const auto& c : cases) {
        // A new machine for each row, so files from one DCC cannot satisfy the checks of the next.
        PluginMachine m;
        DCCInfo info = m.record(c.name);
        const auto installer = m.installer("Linux");
        ASSERT_TRUE(installer.install_plugin(info)) << c.name;
        EXPECT_TRUE(info.installed);
        EXPECT_EQ(read_file(info.plugin_target / c.installed_as), c.content) << c.name;
        EXPECT_EQ(read_file(info.plugin_target / ".qor_version"), "2.3.0") << c.name;
        EXPECT_EQ(installer.get_installed_version(info), "2.3.0");
        // The copy keeps the source's modification time.
        EXPECT_EQ(fs::last_write_time(info.plugin_target / c.installed_as),
                  fs::last_write_time(m.source() / (std::string(c.name) == "blender"
                                                         ? "blender/qor_blender_addon/__init__.py"
                                                         : std::string(c.name) + "/" + fs::path(c.installed_as).string())));
    }
}

TEST(InstallerInstall, HoudiniShelfAndWindowsLineEnds)
{
    PluginMachine m;
    DCCInfo info = m.record("houdini");
    ASSERT_TRUE(m.installer("Linux").install_plugin(info));
    EXPECT_EQ(read_file(info.install_path / "toolbar/qor.shelf"), std::string(qor::server::shelf_xml()));

    // Under the Windows rules text files are written with CR LF line ends.
    DCCInfo windows = m.record("houdini");
    // A separate prefs folder keeps this shelf apart from the Linux one written above; the plugin
    // target is the same for both.
    windows.install_path = m.dir / "winprefs";
    ASSERT_TRUE(m.installer("Windows").install_plugin(windows));
    const std::string shelf = read_file(windows.install_path / "toolbar/qor.shelf");
    // The XML declaration is 38 characters, so 40 takes in exactly its CR LF as well.
    EXPECT_EQ(shelf.substr(0, 40), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
    // Each of the 33 line feeds gains one carriage return: 1083 bytes become 1116. A larger size
    // would mean that some line end was converted twice.
    EXPECT_EQ(shelf.size(), qor::server::shelf_xml().size() + 33);
}

TEST(InstallerInstall, ShelfDocumentShape)
{
    const std::string_view xml = qor::server::shelf_xml();
    // Pins the size and line count that the CR LF arithmetic in the Windows case relies on, so an
    // edit to the shelf text has to update both tests.
    EXPECT_EQ(xml.size(), 1083u);
    EXPECT_EQ(std::count(xml.begin(), xml.end(), '\n'), 33);
    EXPECT_NE(xml.find("<![CDATA[\nimport qor_houdini_plugin\nqor_houdini_plugin.capture_to_qor()\n]]></script>"),
              std::string_view::npos);
}

TEST(InstallerInstall, MissingSourceOrUnknownTypeTouchesNothing)
{
    PluginMachine m;
    // Only this plugin's source goes; the rest of qor_plugins stays, so the failure comes from the
    // missing plugin and not from a missing plugin folder.
    fs::remove_all(m.source() / "c4d");
    DCCInfo info = m.record("c4d");
    qor::test::LogCapture log;
    EXPECT_FALSE(m.installer("Linux").install_plugin(info));
    EXPECT_TRUE(log.contains("C4D plugin source not found: " + (m.source() / "c4d/qor_c4d_plugin.pyp").string()));
    // The source is checked before the target folder is created, so a failed install does not
    // leave an empty folder behind.
    EXPECT_FALSE(fs::exists(info.plugin_target));
    EXPECT_FALSE(info.installed);

    DCCInfo odd = m.record("c4d");
    // The name alone selects the kind of install. The record still carries usable c4d paths, so
    // nothing but the name can cause the refusal.
    odd.name = "zbrush";
    EXPECT_FALSE(m.installer("Linux").install_plugin(odd));
    EXPECT_TRUE(log.contains("Unknown DCC type: zbrush"));
    EXPECT_FALSE(fs::exists(odd.plugin_target));
}

TEST(InstallerInstall, VersionFileReading)
{
    PluginMachine m;
    DCCInfo info = m.record("ue5");
    const auto installer = m.installer("Linux");
    // No version file gives nullopt, which differs from the empty string that an empty file gives
    // in the table below.
    EXPECT_EQ(installer.get_installed_version(info), std::nullopt);
    // Surrounding spaces and line ends are trimmed, so "2.3.0\r\n" reads as "2.3.0". Bytes that
    // are not UTF-8 count as no version at all, not as odd text.
    const struct {
        const char* bytes;
        std::optional<std::string> version;
    } cases[] = {{"2.3.0\r\n", "2.3.0"}, {"  2.4.1  ", "2.4.1"}, {"", ""}, {"\xff\xfe", std::nullopt}};
    for (const auto& c : cases) {
        write_file(info.plugin_target / ".qor_version", c.bytes);
        EXPECT_EQ(installer.get_installed_version(info), c.version) << c.bytes;
    }

    // A version file that cannot be written is only a warning: the install still succeeds.
    fs::remove(info.plugin_target / ".qor_version");
    // A folder now stands where the file should go, and it has an entry inside so that it cannot
    // be removed as an empty folder either.
    fs::create_directories(info.plugin_target / ".qor_version/blocked");
    qor::test::LogCapture log;
    EXPECT_TRUE(installer.install_plugin(info));
    EXPECT_TRUE(log.contains("Could not write version sidecar for ue5 1.0: "));
}

TEST(InstallerMayaBlock, StripTable)
{
    // Each row gives a script and what remains without the managed block. Whitespace at both ends
    // is trimmed, including the first line's indent, and text that remains ends in one line feed.
    // A removed block between user lines leaves a blank line: "a = 1", block, "b = 2" gives "a =
    // 1\n\nb = 2\n". A marker without its partner is treated as user text, and a stray begin must
    // not pair with the end of a later block, or "mine" would be lost. A byte-order mark with no
    // other text left goes too.
    const struct {
        const char* what;
        std::string before;
        std::string after;
    } cases[] = {
        {"empty", "", ""},
        {"blank only", "  \n\n\t\n", ""},
        {"block only", BLOCK, ""},
        {"user lines trimmed", "\n\n  import os\nprint(1)  \n\n", "import os\nprint(1)\n"},
        {"block between user lines", "a = 1\n" + BLOCK + "b = 2\n", "a = 1\n\nb = 2\n"},
        {"two blocks", BLOCK + "x\n" + BLOCK, "x\n"},
        {"stray begin keeps what follows it", "a\n" + BEGIN + "mine\n", "a\n" + BEGIN + "mine\n"},
        {"stray begin above a block", "a\n" + BEGIN + "mine\n\n" + BLOCK, "a\n" + BEGIN + "mine\n"},
        {"end before begin", "a\n" + END + "b\n" + BEGIN + "c\n", "a\n" + END + "b\n" + BEGIN + "c\n"},
        {"stray end then block", END + "b\n" + BLOCK, END + "b\n"},
        {"crlf", "a\r\n" + std::string("# --- QOR_AUTO_CONNECT (managed by Qorvane) ---\r\ntry:\r\n# --- END QOR_AUTO_CONNECT ---\r\nb\r"),
         "a\n\nb\n"},
        {"legacy block", "x = 1\n# QOR_AUTO_CONNECT\n\ntry:\n    import qor_maya_plugin\n"
                         "    qor_maya_plugin.create_shelf_button()\nexcept Exception:\n    pass\nmine()\n",
         "x = 1\nmine()\n"},
        {"user lines after a legacy block stay", "# QOR_AUTO_CONNECT\ntry:\n    pass\ntry:\n    pass\n",
         "try:\n    pass\n"},
        {"byte-order mark before the block", BOM + BLOCK + "mine()\n", BOM + "mine()\n"},
        {"byte-order mark before user lines", BOM + "a = 1\n" + BLOCK, BOM + "a = 1\n"},
        {"byte-order mark and the block only", BOM + BLOCK, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_qor_block(c.before), c.after) << c.what;
}

TEST(InstallerMayaBlock, InstallWritesTheBlockAfterTheUsersLines)
{
    // The result is the stripped script, a blank line and the block; with no user text it is the
    // block alone. Thus "import os\n\n\n" is first cut to "import os\n", then gains "\n" and
    // BLOCK. A byte-order mark survives even when the block was the only content, although
    // stripping such a script gives an empty string.
    const struct {
        const char* what;
        std::optional<std::string> before;
        std::string after;
    } cases[] = {
        {"no file yet", std::nullopt, BLOCK},
        {"user lines", "import os\n\n\n", "import os\n\n" + BLOCK},
        {"user lines below the block move above it", BLOCK + "mine()\n", "mine()\n\n" + BLOCK},
        {"stray begin", "a\n" + BEGIN + "mine\n", "a\n" + BEGIN + "mine\n\n" + BLOCK},
        {"end before begin", END + "x\n" + BEGIN, END + "x\n" + BEGIN + "\n" + BLOCK},
        {"crlf", std::string("a\r\nb\r\n"), "a\nb\n\n" + BLOCK},
        {"byte-order mark before the block", BOM + BLOCK, BOM + BLOCK},
        {"byte-order mark and user lines", BOM + "import os\n" + BLOCK, BOM + "import os\n\n" + BLOCK},
    };
    for (const auto& c : cases) {
        PluginMachine m;
        DCCInfo info = m.record("maya");
        const fs::path script = info.plugin_target / "userSetup.py";
        // nullopt means that the script does not exist at all, which is not the same start as an
        // empty file.
        if (c.before)
            write_file(script, *c.before);
        const auto installer = m.installer("Linux");
        ASSERT_TRUE(installer.install_plugin(info)) << c.what;
        EXPECT_EQ(read_file(script), c.after) << c.what;
        // Installing again changes nothing.
        ASSERT_TRUE(installer.install_plugin(info)) << c.what;
        // The blank line placed before the block must be trimmed away on the next install,
        // otherwise every update would push the block one line further down.
        EXPECT_EQ(read_file(script), c.after) << c.what << " (second install)";
    }
}

TEST(InstallerMayaBlock, UndecodableScriptIsLeftUntouched)
{
    PluginMachine m;
    DCCInfo info = m.record("maya");
    const fs::path script = info.plugin_target / "userSetup.py";
    // In UTF-8 the byte e9 opens a three-byte sequence, but a quote follows, so the script cannot
    // be decoded. Rewriting it on a guess could damage the user's text.
    const std::string latin1 = "print('caf\xe9')\n";
    write_file(script, latin1);
    qor::test::LogCapture log;
    // False reports that the install as a whole did not finish; the installed flag, checked below,
    // tells separately that the plugin itself is in place.
    EXPECT_FALSE(m.installer("Linux").install_plugin(info));
    EXPECT_TRUE(log.contains("Failed to install Maya plugin: "));
    EXPECT_EQ(read_file(script), latin1);
    // The plugin itself is in place and recorded, as the block comes last.
    EXPECT_TRUE(info.installed);
    EXPECT_TRUE(fs::exists(info.plugin_target / "qor_maya_plugin.py"));
    EXPECT_EQ(read_file(info.plugin_target / ".qor_version"), "2.3.0");

    // Removal stops at the script too and leaves it as it was.
    EXPECT_FALSE(m.installer("Linux").uninstall_plugin(info));
    EXPECT_TRUE(log.contains("Failed to uninstall plugin from maya 1.0: "));
    EXPECT_EQ(read_file(script), latin1);
    // The plugin file is deleted before the script is tried, so a removal that stops at the script
    // has already taken effect in part.
    EXPECT_FALSE(fs::exists(info.plugin_target / "qor_maya_plugin.py"));
    // The flag stays set after an incomplete removal, even though the plugin file is gone by then.
    EXPECT_TRUE(info.installed);
}

TEST(InstallerBlender, ReinstallReplacesTheWholeAddon)
{
    PluginMachine m;
    DCCInfo info = m.record("blender");
    const fs::path addon = info.plugin_target / "qor_blender_addon";
    // A module that the new add-on lacks. Merging the new files into the old folder would leave it
    // there, still importable.
    write_file(addon / "old_module.py", "gone after the install\n");
    const auto installer = m.installer("Linux");
    ASSERT_TRUE(installer.install_plugin(info));
    EXPECT_FALSE(fs::exists(addon / "old_module.py"));
    EXPECT_EQ(read_file(addon / "ui/panel.py"), "panel\n");
    EXPECT_EQ(read_file(info.plugin_target / ".qor_version"), "2.3.0");  // beside the add-on, not in it

    // A read-only source does not make the installed copy read-only.
    fs::permissions(m.source() / "blender/qor_blender_addon/__init__.py", fs::perms::owner_read,
                    fs::perm_options::replace);
    ASSERT_TRUE(installer.install_plugin(info));
    // Copying the source's mode along would make this file unwritable and get in the way of the
    // next replacement.
    EXPECT_NE(fs::status(addon / "__init__.py").permissions() & fs::perms::owner_write, fs::perms::none);

    // Nothing but the add-on and the version file is left beside it.
    Strings names;
    // Any temporary or backup folder used during the swap would show up here. The iteration order
    // is unspecified, hence the sort before comparing.
    for (const auto& entry : fs::directory_iterator(info.plugin_target))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Strings{".qor_version", "qor_blender_addon"}));
}

TEST(InstallerBlender, FailedCopyLeavesTheOldAddonInPlace)
{
    PluginMachine m;
    DCCInfo info = m.record("blender");
    const fs::path addon = info.plugin_target / "qor_blender_addon";
    write_file(addon / "__init__.py", "addon v1\n");
    // A special file in the source cannot be copied.
    ASSERT_EQ(mkfifo((m.source() / "blender/qor_blender_addon/pipe").c_str(), 0644), 0);

    qor::test::LogCapture log;
    EXPECT_FALSE(m.installer("Linux").install_plugin(info));
    EXPECT_TRUE(log.contains("Failed to install Blender addon: "));
    // The old add-on has to survive a copy that fails part-way, so it must not be given up before
    // the new tree is complete.
    EXPECT_EQ(read_file(addon / "__init__.py"), "addon v1\n");
    EXPECT_FALSE(info.installed);
    // A version file written here would make the old add-on look current, and auto_update_all
    // would then pass over it.
    EXPECT_FALSE(fs::exists(info.plugin_target / ".qor_version"));
    Strings names;
    for (const auto& entry : fs::directory_iterator(info.plugin_target))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (Strings{"qor_blender_addon"}));
}

TEST(InstallerAutoUpdate, ReinstallsOnlyPluginsWhoseVersionDiffers)
{
    PluginMachine m;
    // The Windows rules find Maya and Houdini under the profile's Documents, Blender under APPDATA
    // and Unreal Engine on a drive, so all three places are faked.
    m.env["USERPROFILE"] = (m.dir / "profile").string();
    const fs::path docs = m.dir / "profile/Documents";
    m.env["APPDATA"] = (m.dir / "Roaming").string();
    const fs::path c = m.add_drive('C');
    // Maya 2026 current, Maya 2025 without a version file, Blender 5.0 newer than us,
    // Houdini 20.5 not installed, two Unreal Engines sharing one outdated plugin.
    write_file(docs / "maya/2026/scripts/qor_maya_plugin.py", "v1");
    write_file(docs / "maya/2026/scripts/.qor_version", "2.3.0\n");
    write_file(docs / "maya/2025/scripts/qor_maya_plugin.py", "v1");
    write_file(m.dir / "Roaming/Blender Foundation/Blender/5.0/scripts/addons/qor_blender_addon/__init__.py", "v1");
    write_file(m.dir / "Roaming/Blender Foundation/Blender/5.0/scripts/addons/.qor_version", "9.0.0");
    m.mkdir(docs / "houdini20.5");
    m.mkdir(c / "Program Files/Epic Games/UE_5.4");
    m.mkdir(c / "Program Files/Epic Games/UE_5.3");
    write_file(docs / "QOR/qor_ue5_plugin.py", "v1");
    write_file(docs / "QOR/.qor_version", "2.2.0");

    qor::test::LogCapture log;
    const auto installer = m.installer("Windows");
    // Any difference counts, so Blender goes from 9.0.0 back to 2.3.0. Only the first Unreal
    // Engine is named: updating 5.4 brings the shared folder to 2.3.0, which leaves nothing to do
    // for 5.3.
    EXPECT_EQ(installer.auto_update_all(), (Strings{"Maya 2025", "Blender 5.0", "Unreal Engine 5.4"}));
    // A missing version file counts as outdated and is logged as <unknown>.
    EXPECT_TRUE(log.contains("Updating Maya 2025 plugin: installed=<unknown> current=2.3.0"));
    EXPECT_TRUE(log.contains("Updating Blender 5.0 plugin: installed=9.0.0 current=2.3.0"));
    EXPECT_FALSE(log.contains("Maya 2026"));
    // The version file decides, not the plugin's content: this one still holds v1 but is marked
    // 2.3.0, so it is left alone.
    EXPECT_EQ(read_file(docs / "maya/2026/scripts/qor_maya_plugin.py"), "v1");
    EXPECT_EQ(read_file(docs / "maya/2025/scripts/qor_maya_plugin.py"), "maya plugin v2\n");
    EXPECT_EQ(read_file(docs / "QOR/qor_ue5_plugin.py"), "ue5 plugin v2\n");
    // A detected program without the plugin must stay without it; an update never turns into a
    // first install.
    EXPECT_FALSE(fs::exists(docs / "houdini20.5/scripts"));

    // Everything is current now: nothing to do, nothing logged.
    log.clear();
    EXPECT_TRUE(installer.auto_update_all().empty());
    EXPECT_TRUE(log.messages().empty());
}

TEST(InstallerAutoUpdate, FailuresAreLoggedAndPassedOver)
{
    PluginMachine m;
    write_file(m.home() / "maya/2026/scripts/qor_maya_plugin.py", "v1");
    write_file(m.home() / "houdini20.5/scripts/python/qor_houdini_plugin.py", "v1");
    // Both plugins lack a version file and so are due for an update, but Maya's now has no source.
    // Houdini must still be updated after that failure.
    fs::remove_all(m.source() / "maya");
    qor::test::LogCapture log;
    EXPECT_EQ(m.installer("Linux").auto_update_all(), (Strings{"Houdini 20.5"}));
    EXPECT_TRUE(log.contains("Plugin update failed for Maya 2026"));

    // Detection failing: a warning and nothing touched.
    fs::create_symlink("loop", m.dir / "loop");
    // The link points to itself, so resolving it fails with an error instead of reporting a
    // missing folder.
    m.env["MAYA_APP_DIR"] = (m.dir / "loop").string();
    log.clear();
    EXPECT_TRUE(m.installer("Linux").auto_update_all().empty());
    EXPECT_TRUE(log.contains("auto_update_all: detect_all() failed: "));
}

TEST(InstallerUninstall, RemovesThePluginAndKeepsTheRest)
{
    PluginMachine m;
    const auto installer = m.installer("Linux");

    // Maya: the script keeps the user's lines, or goes when only the block was in it.
    DCCInfo maya = m.record("maya");
    write_file(maya.plugin_target / "userSetup.py", "\nimport os  \n");
    ASSERT_TRUE(installer.install_plugin(maya));
    ASSERT_TRUE(installer.uninstall_plugin(maya));
    EXPECT_FALSE(maya.installed);
    // Compare with the text written above: the leading blank line and trailing spaces were trimmed
    // by the rewrite and do not come back on removal.
    EXPECT_EQ(read_file(maya.plugin_target / "userSetup.py"), "import os\n");
    EXPECT_FALSE(fs::exists(maya.plugin_target / "qor_maya_plugin.py"));
    // The version file outlives the plugin, so its presence alone does not show that the plugin is
    // installed.
    EXPECT_TRUE(fs::exists(maya.plugin_target / ".qor_version"));
    // The plugin file is already gone at this point, so this also shows that a second removal
    // succeeds and still cleans the script.
    write_file(maya.plugin_target / "userSetup.py", BLOCK + "\n\n");
    ASSERT_TRUE(installer.uninstall_plugin(maya));
    EXPECT_FALSE(fs::exists(maya.plugin_target / "userSetup.py"));

    // Houdini: plugin and shelf go, the toolbar folder stays.
    DCCInfo houdini = m.record("houdini");
    ASSERT_TRUE(installer.install_plugin(houdini));
    ASSERT_TRUE(installer.uninstall_plugin(houdini));
    EXPECT_FALSE(fs::exists(houdini.install_path / "toolbar/qor.shelf"));
    // The toolbar folder may hold the user's other shelves, so only the one file is removed from
    // it.
    EXPECT_TRUE(fs::is_directory(houdini.install_path / "toolbar"));
    EXPECT_FALSE(fs::exists(houdini.plugin_target / "qor_houdini_plugin.py"));

    // Nothing there at all: still a success.
    DCCInfo c4d = m.record("c4d");
    // Set by hand, as record() leaves it false and the check below could not otherwise show that
    // removal clears it.
    c4d.installed = true;
    qor::test::LogCapture log;
    EXPECT_TRUE(installer.uninstall_plugin(c4d));
    EXPECT_FALSE(c4d.installed);
    EXPECT_TRUE(log.contains("Uninstalled QOR plugin from c4d 1.0"));
}

TEST(InstallerUninstall, RuntimeFoldersGoButLinksAreNeverFollowed)
{
    PluginMachine m;
    const auto installer = m.installer("Linux");
    DCCInfo blender = m.record("blender");
    ASSERT_TRUE(installer.install_plugin(blender));
    const fs::path outside = m.dir / "outside";
    write_file(outside / "keep.txt", "keep");
    // Its name fits the runtime folders but it leads outside the target. Deleting through it would
    // destroy files that do not belong to the plugin.
    fs::create_directory_symlink(outside, blender.plugin_target / ".qor-linked");
    write_file(blender.plugin_target / ".qor-cache/data.bin", "x");
    write_file(blender.plugin_target / ".qor-note.txt", "a file, not a folder");
    write_file(blender.plugin_target / "other_addon/__init__.py", "not ours");

    ASSERT_TRUE(installer.uninstall_plugin(blender));
    EXPECT_FALSE(fs::exists(blender.plugin_target / "qor_blender_addon"));
    EXPECT_FALSE(fs::exists(blender.plugin_target / ".qor-cache"));
    // A matching name is not enough: .qor-cache is a folder and goes, while this plain file stays.
    EXPECT_TRUE(fs::exists(blender.plugin_target / ".qor-note.txt"));
    EXPECT_TRUE(fs::exists(blender.plugin_target / "other_addon/__init__.py"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");

    // An add-on that is a link to a folder elsewhere: the link goes, the folder stays.
    fs::create_directory_symlink(outside, blender.plugin_target / "qor_blender_addon");
    ASSERT_TRUE(installer.uninstall_plugin(blender));
    // symlink_status looks at the link itself. Plain exists() follows it and would also report a
    // dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(blender.plugin_target / "qor_blender_addon")));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
}

TEST(InstallerShipped, BuildTreePluginsInstall)
{
    // The plugin folder copied beside the build's executables is found and installs.
    FakeMachine m;
    auto ctx = m.context("Linux");
    // Only the executable folder is real; the targets below lie in the temporary machine, so the
    // build tree is read but not written.
    ctx.executable_dir = QOR_BINARY_DIR;
    const qor::server::Installer installer(ctx);
    ASSERT_EQ(installer.get_plugin_source_dir(), fs::path(QOR_BINARY_DIR) / "qor_plugins");
    for (const char* name : {"maya", "blender", "c4d", "ue5"}) {
        DCCInfo info{name, name, "1", m.dir / name, m.dir / name / "target", false};
        EXPECT_TRUE(installer.install_plugin(info)) << name;
    }
}

TEST(InstallerShipped, ThisMachinesContext)
{
    // The test runner gives every test executable a private, empty home.
    const qor::server::InstallerContext ctx = qor::server::system_installer_context();
    EXPECT_EQ(ctx.os_name, "Linux");
    // HOME has to be set, because a path cannot be built from the null pointer that getenv returns
    // otherwise.
    EXPECT_EQ(ctx.home, fs::path(std::getenv("HOME")));
    EXPECT_EQ(ctx.app_version, "2.3.0");
    EXPECT_EQ(qor::server::Installer(ctx).get_plugin_source_dir(), fs::path(QOR_BINARY_DIR) / "qor_plugins");

    // This writes into the process's actual home, which is why the test depends on that home being
    // private and empty.
    write_file(ctx.home / "houdini21.0/scripts/python/qor_houdini_plugin.py", "old");
    const std::vector<DCCInfo> found = qor::server::detect_all();
    // Must be an ASSERT, as the next lines index the first element.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].display_name, "Houdini 21.0");
    EXPECT_TRUE(found[0].installed);
    // Leaves the home empty again, so a later run does not detect this folder.
    fs::remove_all(ctx.home / "houdini21.0");
}

TEST(InstallerMayaBlock, RewrittenScriptKeepsItsPermissions)
{
    PluginMachine m;
    DCCInfo info = m.record("maya");
    const fs::path script = info.plugin_target / "userSetup.py";
    write_file(script, "import os\n");
    // Owner-only access differs from what a newly created file usually gets, so a rewrite that
    // makes a new file without copying the mode would be noticed.
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_TRUE(m.installer("Linux").install_plugin(info));
    EXPECT_EQ(fs::status(script).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Files kept in a dotfiles folder and linked into the DCC's folders stay links: the installer
// writes through them.
TEST(InstallerInstall, LinkedFilesStayLinks)
{
    PluginMachine m;
    const fs::path dotfiles = m.dir / "dotfiles";
    DCCInfo maya = m.record("maya");
    DCCInfo houdini = m.record("houdini");
    write_file(dotfiles / "userSetup.py", "import os\n");
    write_file(dotfiles / "qor.shelf", "old shelf");
    write_file(dotfiles / "maya.qor_version", "1.0.0");
    // create_symlink does not make parent folders, so both must exist before the links are placed.
    fs::create_directories(maya.plugin_target);
    fs::create_directories(houdini.install_path / "toolbar");
    const std::vector<std::pair<fs::path, fs::path>> links = {
        {maya.plugin_target / "userSetup.py", dotfiles / "userSetup.py"},
        {houdini.install_path / "toolbar/qor.shelf", dotfiles / "qor.shelf"},
        {maya.plugin_target / ".qor_version", dotfiles / "maya.qor_version"},
    };
    // The pair holds the link first, whereas create_symlink takes the target first.
    for (const auto& [link, target] : links)
        fs::create_symlink(target, link);

    const auto installer = m.installer("Linux");
    ASSERT_TRUE(installer.install_plugin(maya));
    ASSERT_TRUE(installer.install_plugin(houdini));
    for (const auto& [link, target] : links)
        EXPECT_TRUE(fs::is_symlink(link)) << link;
    // Read from the dotfiles side: replacing the link with a regular file would give the right
    // text at the DCC's path but leave this one unchanged.
    EXPECT_EQ(read_file(dotfiles / "userSetup.py"), "import os\n\n" + BLOCK);
    EXPECT_EQ(read_file(dotfiles / "qor.shelf"), std::string(qor::server::shelf_xml()));
    EXPECT_EQ(read_file(dotfiles / "maya.qor_version"), "2.3.0");

    // Removing the block rewrites the linked script too.
    ASSERT_TRUE(installer.uninstall_plugin(maya));
    // Renaming a temporary file over the link would turn it into a regular file, so the write has
    // to go to the path behind it.
    EXPECT_TRUE(fs::is_symlink(maya.plugin_target / "userSetup.py"));
    EXPECT_EQ(read_file(dotfiles / "userSetup.py"), "import os\n");
}
