/*
 * Checks how the installer finds host programs and their plugin folders, using a fake machine
 * whose drives, environment, registry and home folder live under a temporary directory. Each test
 * lays out folders and settings, asks for an installer for a named system, and compares the labels
 * found, which have the form type@version, and their order. The layouts mix valid entries with
 * near misses such as wrong names, old versions, plain files and duplicates. Where several sources
 * offer the same version, the first one searched supplies the record, so the order of labels and
 * paths is part of what is tested.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <QLoggingCategory>
#include <gtest/gtest.h>

#include "qor/server/installer.h"
#include "tests/server/installer_machine.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using qor::server::DCCInfo;
using qor::server::parse_version;
using qor::server::ParsedVersion;
using qor::test::FakeMachine;
using qor::test::labels;
using Strings = std::vector<std::string>;

TEST(InstallerVersions, ParseVersion)
{
    // The first two numbers count and later parts are dropped, so 20.5.123 gives 20 and 5. A
    // missing second number is 0, as in "5.". Text that is not a number in either place voids the
    // whole result, so "5.x" gives 0 and 0 rather than 5 and 0. A number too large to hold does
    // the same, without an exception.
    const struct {
        const char* text;
        ParsedVersion parsed;
    } cases[] = {
        {"2025", {2025, 0}}, {"20.5", {20, 5}}, {"5.2.1", {5, 2}}, {"20.5.123", {20, 5}},
        {"5.10", {5, 10}},   {"5.", {5, 0}},    {"", {0, 0}},      {"R26", {0, 0}},
        {"5.x", {0, 0}},     {".", {0, 0}},     {"-5", {0, 0}},    {"1e3", {0, 0}},
        {"99999999999999999999999", {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text), c.parsed) << "text: " << c.text;
    }
    // Versions compare as numbers, so 10 beats 9; as text, "5.10" would sort before "5.9".
    EXPECT_GT(parse_version("5.10"), parse_version("5.9"));
    EXPECT_GE(parse_version("2025"), qor::server::MIN_MAYA_VERSION);
    EXPECT_LT(parse_version("20.0"), qor::server::MIN_HOUDINI_VERSION);
}

TEST(InstallerFolders, WindowsDocumentsFolder)
{
    FakeMachine m;
    const fs::path profile = m.mkdir(m.dir / "profile");
    m.env["USERPROFILE"] = profile.string();
    const std::string shell_folders =
        "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

    // Neither OneDrive variable, no registry value, no Documents folder: still the profile's.
    EXPECT_EQ(m.installer("Windows").documents_dir(), profile / "Documents");

    // The registry's folder, with its %VAR% references expanded, when it exists.
    m.mkdir(profile / "Docs");
    m.registry[shell_folders].values = {{"Personal", "%USERPROFILE%\\Docs"}};
    // Both Docs and the default Documents are possible answers here, but only Docs exists, and the
    // registry is asked first.
    EXPECT_EQ(m.installer("Windows").documents_dir(), profile / "Docs");

    // A registry folder that no longer exists falls through without a log line; OneDrive's
    // Documents is then preferred, but a missing one is not replaced by OneDriveConsumer's.
    m.registry[shell_folders].values = {{"Personal", "%USERPROFILE%\\Gone"}};
    const fs::path onedrive = m.mkdir(m.dir / "OneDrive");
    const fs::path consumer = m.mkdir(m.dir / "OneDriveConsumer");
    m.mkdir(consumer / "Documents");
    m.env["OneDrive"] = onedrive.string();
    m.env["OneDriveConsumer"] = consumer.string();
    {
        // Debug messages are switched on so that an empty log below means nothing was reported,
        // not that the message was filtered out.
        QLoggingCategory::setFilterRules("qor.server.installer.debug=true");
        qor::test::LogCapture log;
        // OneDrive is set but has no Documents folder yet. The consumer folder has one, but is not
        // tried while OneDrive is set, so the answer falls back to the profile.
        EXPECT_EQ(m.installer("Windows").documents_dir(), profile / "Documents");
        EXPECT_TRUE(log.messages().empty());
        m.mkdir(onedrive / "Documents");
        EXPECT_EQ(m.installer("Windows").documents_dir(), onedrive / "Documents");
        // An empty variable counts as unset, and only then is the consumer folder considered.
        m.env["OneDrive"] = "";
        EXPECT_EQ(m.installer("Windows").documents_dir(), consumer / "Documents");

        // A value that is not text is an error, logged at debug level.
        m.registry[shell_folders].values = {{"Personal", 17}};
        // The number 17 in place of a path does not stop the search; the answer is the same as
        // without a registry value.
        EXPECT_EQ(m.installer("Windows").documents_dir(), consumer / "Documents");
        EXPECT_TRUE(log.contains("Could not read Documents from registry: "));
        // Filter rules apply to the whole process, so they are reset for the tests that follow.
        QLoggingCategory::setFilterRules("");
    }

    // Other systems.
    EXPECT_EQ(m.installer("Darwin").documents_dir(), m.home() / "Documents");
    auto linux_ctx = m.context("Linux");
    // This folder is never created: on Linux the path supplied in the context is returned without
    // a check.
    linux_ctx.documents = m.dir / "xdg-docs";
    EXPECT_EQ(qor::server::Installer(linux_ctx).documents_dir(), m.dir / "xdg-docs");
}

TEST(InstallerFolders, MayaUserFolder)
{
    FakeMachine m;
    m.env["USERPROFILE"] = (m.dir / "profile").string();
    m.env["MAYA_APP_DIR"] = "";  // empty counts as unset
    // The test creates none of the folders it expects here, so each answer is worked out from the
    // settings alone.
    EXPECT_EQ(m.installer("Windows").maya_app_dir(), m.dir / "profile" / "Documents" / "maya");
    EXPECT_EQ(m.installer("Darwin").maya_app_dir(), m.home() / "Library/Preferences/Autodesk/maya");
    EXPECT_EQ(m.installer("Linux").maya_app_dir(), m.home() / "maya");
    m.env["MAYA_APP_DIR"] = (m.dir / "custom").string();
    // Set to a real value, the variable replaces the default of the system.
    EXPECT_EQ(m.installer("Linux").maya_app_dir(), m.dir / "custom");
}

TEST(InstallerFolders, PluginSourceFolderSearch)
{
    FakeMachine m;
    // Nothing anywhere: beside the executable, unchecked.
    EXPECT_EQ(m.installer("Linux").get_plugin_source_dir().filename(), "qor_plugins");
    EXPECT_EQ(m.installer("Linux").get_plugin_source_dir().parent_path().filename(), "app");

    // A parent folder's copy is found; one beside the executable beats it; one under qor beats both.
    m.mkdir(m.dir / "qor_plugins");
    // The copies are added from the weakest place to the strongest and none is removed, so each
    // new one must win over those already there.
    EXPECT_EQ(m.installer("Linux").get_plugin_source_dir(), m.dir / "qor_plugins");
    m.mkdir(m.exe_dir() / "qor_plugins");
    EXPECT_EQ(m.installer("Linux").get_plugin_source_dir(), m.exe_dir() / "qor_plugins");
    m.mkdir(m.exe_dir() / "qor" / "qor_plugins");
    EXPECT_EQ(m.installer("Linux").get_plugin_source_dir(), m.exe_dir() / "qor" / "qor_plugins");

    // A self-extracting form of the program uses its unpack folder, unchecked.
    auto ctx = m.context("Linux");
    ctx.bundle_dir = m.dir / "unpacked";
    // The three copies made above still exist, and the unpack folder wins over all of them.
    EXPECT_EQ(qor::server::Installer(ctx).get_plugin_source_dir(), m.dir / "unpacked" / "qor_plugins");
}

TEST(InstallerDetect, MayaOnWindows)
{
    FakeMachine m;
    const fs::path c = m.add_drive('C');
    const fs::path d = m.add_drive('D');
    m.drives['E'] = m.dir / "not-mounted";  // a drive letter whose root is absent
    m.env["USERPROFILE"] = (m.dir / "profile").string();
    const fs::path user = m.dir / "profile" / "Documents" / "maya";

    // The same version on two drives must give one record. Of the other folders made here,
    // Maya2024 is too old, MayaIO2028 is a different name, and the x86 folder is not searched. In
    // the user folder, prefs is no version and 2030 is a plain file.
    m.mkdir(c / "Program Files/Autodesk/Maya2025");
    m.mkdir(d / "Program Files/Autodesk/Maya2025");
    m.mkdir(d / "Program Files/Autodesk/Maya 2027");
    m.mkdir(c / "Program Files/Autodesk/Maya2024");
    m.mkdir(c / "Program Files/Autodesk/MayaIO2028");
    m.mkdir(c / "Program Files (x86)/Autodesk/Maya2029");
    m.mkdir(user / "2025/scripts");
    m.mkdir(user / "2026.1");
    m.mkdir(user / "prefs");
    qor::test::write_file(user / "2030", "not a folder");
    // A plugin file in the version's scripts folder is what makes that version count as installed.
    qor::test::write_file(user / "2025/scripts/qor_maya_plugin.py", "");

    const std::vector<DCCInfo> found = m.installer("Windows").detect_maya();
    // Newest first, whatever the source: 2027 comes from drive D, 2026.1 from the user folder
    // alone, and 2025 from both kinds of place.
    EXPECT_EQ(labels(found), (Strings{"maya@2027", "maya@2026.1", "maya@2025"}));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].display_name, "Maya 2027");
    EXPECT_EQ(found[0].install_path, d / "Program Files/Autodesk/Maya 2027");
    EXPECT_EQ(found[0].plugin_target, user / "2027/scripts");  // never started: folder not there yet
    EXPECT_FALSE(found[0].installed);
    EXPECT_EQ(found[1].install_path, user / "2026.1");  // left behind after an uninstall
    EXPECT_EQ(found[2].install_path, c / "Program Files/Autodesk/Maya2025");  // lowest drive wins
    EXPECT_TRUE(found[2].installed);
}

TEST(InstallerDetect, MayaOnLinuxAndMacOS)
{
    FakeMachine m;
    m.mkdir(m.root() / "usr/autodesk/maya2026");
    m.mkdir(m.root() / "usr/autodesk/Maya2027");  // the prefix is lower case here
    m.mkdir(m.home() / "maya/2025");
    // This version is also in the program folder, and that path must be the one reported.
    m.mkdir(m.home() / "maya/2026");
    const auto linux_found = m.installer("Linux").detect_maya();
    EXPECT_EQ(labels(linux_found), (Strings{"maya@2026", "maya@2025"}));
    EXPECT_EQ(linux_found[0].install_path, m.root() / "usr/autodesk/maya2026");

    m.mkdir(m.root() / "Applications/Autodesk/maya2025");
    m.mkdir(m.home() / "Library/Preferences/Autodesk/maya/2025");
    const auto mac_found = m.installer("Darwin").detect_maya();
    // The Linux folders made above are still present, so a single result also shows that macOS
    // searches only its own places.
    EXPECT_EQ(labels(mac_found), (Strings{"maya@2025"}));
    EXPECT_EQ(mac_found[0].install_path, m.root() / "Applications/Autodesk/maya2025");
    EXPECT_EQ(mac_found[0].plugin_target, m.home() / "Library/Preferences/Autodesk/maya/2025/scripts");
}

TEST(InstallerDetect, BlenderConfigurationFolders)
{
    FakeMachine m;
    const fs::path appdata = m.mkdir(m.dir / "Roaming");
    const fs::path local = m.mkdir(m.dir / "Local");
    m.env["APPDATA"] = appdata.string();
    m.env["LOCALAPPDATA"] = local.string();
    const fs::path base = appdata / "Blender Foundation/Blender";
    // Version 4.5 is too old and config is not a version, so both must be missing from the result.
    for (const char* v : {"5.1", "5.0", "4.5", "5.10", "config"})
        m.mkdir(base / v);
    qor::test::write_file(base / "5.2", "a file, not a version folder");
    qor::test::write_file(base / "5.1/scripts/addons/qor_blender_addon", "a file counts too");
    const fs::path store = local / "Packages/BlenderFoundation.Blender_xyz/LocalCache/Roaming/Blender Foundation/Blender";
    // This version also exists in the ordinary folder, while 5.3 below exists only in the Store
    // package. The first must not appear twice and the second must not be lost.
    m.mkdir(store / "5.0");
    m.mkdir(store / "5.3");
    // A package without the inner Blender folder adds nothing, and the package name is matched
    // with its letter case, which rules out the lower-case one below.
    m.mkdir(local / "Packages/BlenderFoundation.BlenderEmpty");
    m.mkdir(local / "Packages/blenderfoundation.blender_lower/LocalCache/Roaming/Blender Foundation/Blender/5.4");

    const auto found = m.installer("Windows").detect_blender();
    // Descending text order within a folder, the ordinary folder before the Store package.
    EXPECT_EQ(labels(found), (Strings{"blender@5.10", "blender@5.1", "blender@5.0", "blender@5.3"}));
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].display_name, "Blender 5.10");
    EXPECT_TRUE(found[1].installed);
    // Both places hold 5.0, and the ordinary folder is searched first.
    EXPECT_EQ(found[2].install_path, base / "5.0");
    EXPECT_EQ(found[2].plugin_target, base / "5.0/scripts/addons");
    EXPECT_EQ(found[3].install_path, store / "5.3");

    m.mkdir(m.home() / ".config/blender/5.0");
    EXPECT_EQ(labels(m.installer("Linux").detect_blender()), (Strings{"blender@5.0"}));
    m.mkdir(m.home() / "Library/Application Support/Blender/5.2");
    EXPECT_EQ(labels(m.installer("Darwin").detect_blender()), (Strings{"blender@5.2"}));

    // Nothing set up at all: no records, no error.
    FakeMachine empty;
    EXPECT_TRUE(empty.installer("Windows").detect_blender().empty());
    // With no folders set up, every detector gives an empty list on Linux, and so does the
    // combined search.
    EXPECT_TRUE(empty.installer("Linux").detect_all().empty());
}

TEST(InstallerDetect, HoudiniPreferenceFolders)
{
    FakeMachine m;
    // Valid names are houdini, an optional space and a version, in any letter case. Version 20.0
    // is below the minimum, the name without a version and those with other endings do not match,
    // and the two spellings of 20.5 compete for one record.
    for (const char* name : {"houdini21.0", "houdini20.5", "houdini 20.5", "HOUDINI22.0", "houdini20.0", "houdini",
                             "houdini20.5_old", "houdini_backup", "maya"})
        m.mkdir(m.home() / name);
    qor::test::write_file(m.home() / "houdini23.0", "a file");
    qor::test::write_file(m.home() / "houdini20.5/scripts/python/qor_houdini_plugin.py", "");

    const auto found = m.installer("Linux").detect_houdini();
    // HOUDINI22.0 sorts after the lower-case names when compared with letter case.
    EXPECT_EQ(labels(found), (Strings{"houdini@21.0", "houdini@20.5", "houdini@22.0"}));
    ASSERT_EQ(found.size(), 3u);
    // A space sorts before a digit, so in descending order the name without the space is met first
    // and the other is a duplicate.
    EXPECT_EQ(found[1].install_path, m.home() / "houdini20.5");  // not "houdini 20.5"
    EXPECT_EQ(found[1].plugin_target, m.home() / "houdini20.5/scripts/python");
    EXPECT_TRUE(found[1].installed);
    EXPECT_EQ(found[1].display_name, "Houdini 20.5");

    m.env["USERPROFILE"] = (m.dir / "profile").string();
    m.mkdir(m.dir / "profile/Documents/houdini20.5");
    // The folders in the home directory still exist but are not searched on Windows, which looks
    // in Documents.
    EXPECT_EQ(labels(m.installer("Windows").detect_houdini()), (Strings{"houdini@20.5"}));

    const fs::path mac = m.home() / "Library/Preferences/houdini";
    m.mkdir(mac / "20.5");
    // On macOS the folder name is the bare version, so the Linux style of name is not accepted
    // here.
    m.mkdir(mac / "houdini21.0");
    EXPECT_EQ(labels(m.installer("Darwin").detect_houdini()), (Strings{"houdini@20.5"}));
}

TEST(InstallerDetect, CinemaPreferenceFolders)
{
    FakeMachine m;
    const fs::path appdata = m.mkdir(m.dir / "Roaming");
    m.env["APPDATA"] = appdata.string();
    // The two 2024 folders compete for one record, and 2023 and R25 are too old. The last two
    // names lack a space that the pattern needs, one before 4D and one after it, so their high
    // versions must not show up.
    for (const char* name : {"Maxon Cinema 4D 2025_X", "Maxon Cinema 4D 2024_A", "Maxon Cinema 4D 2024_B",
                             "Maxon Cinema 4D 2023_Z", "CINEMA 4D R25", "Cinema4D 2026", "Cinema 4D_2027"})
        m.mkdir(appdata / "Maxon" / name);
    // The differently cased parent is searched as well, and the product name matches in lower case
    // with an r before the version.
    m.mkdir(appdata / "MAXON/cinema 4d r2026");
    qor::test::write_file(appdata / "Maxon/Maxon Cinema 4D 2024_B/plugins/qor_c4d_plugin.pyp", "");

    const auto found = m.installer("Windows").detect_c4d();
    // The result for 2026 is last because its parent folder is searched after the other one; the
    // list is not sorted as a whole.
    EXPECT_EQ(labels(found), (Strings{"c4d@2025", "c4d@2024", "c4d@2026"}));
    ASSERT_EQ(found.size(), 3u);
    // Names are taken in descending order, so the folder ending in B is met before the one ending
    // in A and supplies the record.
    EXPECT_EQ(found[1].install_path, appdata / "Maxon/Maxon Cinema 4D 2024_B");
    EXPECT_EQ(found[1].plugin_target, appdata / "Maxon/Maxon Cinema 4D 2024_B/plugins");
    EXPECT_TRUE(found[1].installed);
    EXPECT_EQ(found[0].display_name, "Cinema 4D 2025");

    m.mkdir(m.home() / "Library/Preferences/Maxon/Maxon Cinema 4D 2024_Q");
    EXPECT_EQ(labels(m.installer("Darwin").detect_c4d()), (Strings{"c4d@2024"}));
    // APPDATA is still set and its folders still exist, yet Linux reports no Cinema 4D.
    EXPECT_TRUE(m.installer("Linux").detect_c4d().empty());
    EXPECT_TRUE(m.installer("Linux").detect_ue5().empty());
}

TEST(InstallerDetect, UnrealEngineSourcesInOrder)
{
    FakeMachine m;
    const fs::path c = m.add_drive('C');
    const fs::path d = m.add_drive('D');
    m.env["USERPROFILE"] = (m.dir / "profile").string();
    m.env["PROGRAMDATA"] = (c / "ProgramData").string();
    const fs::path qor_folder = m.dir / "profile/Documents/QOR";

    // 1. Engine folders on the drives.
    m.mkdir(c / "Program Files/Epic Games/UE_5.3");
    // This version is too old to be listed, and Launcher below does not have the form of an engine
    // folder name.
    m.mkdir(c / "Program Files/Epic Games/UE_5.1");
    m.mkdir(c / "Program Files/Epic Games/Launcher");
    m.mkdir(d / "Epic Games/UE_5.4");
    // 2. The launcher's list.
    qor::test::write_file(c / "ProgramData/Epic/UnrealEngineLauncher/LauncherInstalled.dat", R"({"InstallationList": [
        {"AppName": "UE_5.4", "InstallLocation": "E:\\Elsewhere\\UE_5.4"},
        {"AppName": "UE_5.5", "InstallLocation": ""},
        {"AppName": "UE_5.6", "InstallLocation": "C:\\Missing\\UE_5.6"},
        {"AppName": "Fortnite", "InstallLocation": "C:\\Games"},
        {"AppName": 7},
        {"AppName": "UE_5.9", "InstallLocation": "C:\\After\\Error"}]})");
    // 3. Machine-wide registrations.
    const std::string machine = "HKEY_LOCAL_MACHINE\\SOFTWARE\\EpicGames\\Unreal Engine";
    m.mkdir(c / "Engines/Five7");
    // Only 5.7 survives: the folder given for 5.8 does not exist, and 5.2 has no
    // InstalledDirectory value.
    m.registry[machine].subkeys = {"5.7", "5.8", "5.2"};
    // Paths on a drive letter are looked up under the matching fake drive, so this one means the
    // Five7 folder made above.
    m.registry[machine + "\\5.7"].values = {{"InstalledDirectory", "C:\\Engines\\Five7"}};
    m.registry[machine + "\\5.8"].values = {{"InstalledDirectory", "C:\\Engines\\Missing"}};
    m.registry[machine + "\\5.2"].values = {{"Other", "x"}};
    // 4. Source builds.
    m.mkdir(d / "Engines/UE_5.10");
    // The folder exists, so the lack of a version in its name is what keeps it out.
    m.mkdir(d / "Engines/Custom");
    // For source builds the version comes from the last part of the path, so UE_5.10 gives 5.10.
    // The number in place of a path is skipped.
    m.registry["HKEY_CURRENT_USER\\Software\\Epic Games\\Unreal Engine\\Builds"].values = {
        {"{guid-1}", "D:\\Engines\\UE_5.10"}, {"{guid-2}", "D:\\Engines\\Custom"}, {"{guid-3}", 42}};
    // A single plugin file marks every engine as installed, because all of them share this target
    // folder.
    qor::test::write_file(qor_folder / "qor_ue5_plugin.py", "");

    const auto found = m.installer("Windows").detect_ue5();
    // Results follow the order of the sources. In the launcher's list, 5.4 is already known, 5.5
    // has no location and Fortnite is no engine. The entry whose name is a number ends the reading
    // of that list: 5.6 before it is kept, 5.9 after it is never reached, and the later sources
    // are still searched.
    EXPECT_EQ(labels(found), (Strings{"ue5@5.3", "ue5@5.4", "ue5@5.6", "ue5@5.7", "ue5@5.10"}));
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[1].install_path, d / "Epic Games/UE_5.4");  // the drive folder beats the launcher
    EXPECT_EQ(found[2].install_path, c / "Missing/UE_5.6");     // not checked for existence
    EXPECT_EQ(found[3].install_path, c / "Engines/Five7");
    EXPECT_EQ(found[4].install_path, d / "Engines/UE_5.10");
    EXPECT_EQ(found[0].display_name, "Unreal Engine 5.3");
    for (const DCCInfo& r : found) {
        EXPECT_EQ(r.plugin_target, qor_folder);
        EXPECT_TRUE(r.installed);
    }
}

TEST(InstallerDetect, UnrealEngineLauncherListThatDoesNotParse)
{
    // In turn: a byte order mark before the JSON, broken syntax, an array at the top level, an
    // object where the list should be, and bytes that are not UTF-8. None of them may yield a
    // record or stop the detection.
    const char* lists[] = {"\xEF\xBB\xBF{\"InstallationList\": []}", "{not json", "[1, 2]",
                           "{\"InstallationList\": {\"AppName\": \"UE_5.4\"}}", "\xff\xfe"};
    for (const char* text : lists) {
        FakeMachine m;
        const fs::path c = m.add_drive('C');
        m.env["USERPROFILE"] = (m.dir / "profile").string();
        qor::test::write_file(c / "ProgramData/Epic/UnrealEngineLauncher/LauncherInstalled.dat", text);
        const std::string machine = "HKEY_LOCAL_MACHINE\\SOFTWARE\\EpicGames\\Unreal Engine";
        m.registry[machine].subkeys = {"5.3"};
        // The drive's root exists already, so this registration passes the folder check without
        // another folder; its version comes from the name of the subkey.
        m.registry[machine + "\\5.3"].values = {{"InstalledDirectory", "C:\\"}};
        // No PROGRAMDATA: the list is looked for on drive C; the registry still answers.
        EXPECT_EQ(labels(m.installer("Windows").detect_ue5()), (Strings{"ue5@5.3"})) << text;
    }
}

TEST(InstallerDetect, UnrealEngineOnMacOS)
{
    FakeMachine m;
    m.mkdir(m.root() / "Users/Shared/Epic Games/UE_5.4");
    // Version 5.3 is accepted on its own in the Windows test, so it is the ending that rules this
    // folder out.
    m.mkdir(m.root() / "Users/Shared/Epic Games/UE_5.3_Source");
    m.mkdir(m.root() / "Users/Shared/Epic Games/Launcher");
    const auto found = m.installer("Darwin").detect_ue5();
    EXPECT_EQ(labels(found), (Strings{"ue5@5.4"}));
    // The plugin goes to a folder in the user's Documents, not into the engine folder.
    EXPECT_EQ(found[0].plugin_target, m.home() / "Documents/QOR");
}

TEST(InstallerDetect, AllInDetectorOrderAndFailuresPropagate)
{
    FakeMachine m;
    // The folders are made in a different order from the expected labels, which follow the
    // sequence of the detectors: Maya, Blender, Houdini.
    m.mkdir(m.home() / "houdini20.5");
    m.mkdir(m.home() / ".config/blender/5.0");
    m.mkdir(m.home() / "maya/2025");
    EXPECT_EQ(labels(m.installer("Linux").detect_all()), (Strings{"maya@2025", "blender@5.0", "houdini@20.5"}));

    // A folder that exists but cannot be examined ends detection with the error.
    fs::create_symlink("loop", m.dir / "loop");
    // The link points to itself, so examining it fails with an error instead of reporting a
    // missing folder, and the variable leads the Maya search straight to it.
    m.env["MAYA_APP_DIR"] = (m.dir / "loop").string();
    // The Blender and Houdini folders are still there, but the error reaches the caller and no
    // partial list is returned.
    EXPECT_THROW(m.installer("Linux").detect_all(), fs::filesystem_error);
}
