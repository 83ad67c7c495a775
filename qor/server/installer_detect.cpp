// Finding installed Maya, Blender, Houdini, Cinema 4D and Unreal Engine versions.
#include "qor/server/installer.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

#include "qor/core/common/json_text.h"
#include "qor/core/common/pytext.h"

namespace fs = std::filesystem;

namespace qor::server {

namespace {

// Finds installed 3D applications by scanning preference folders, install folders and, for Unreal
// Engine, a launcher file and the registry. Each detector picks its places by operating system and
// turns matching folder names into DCCInfo records that say where the plugin goes and whether its
// file is already there. Where several places can report one version, a list of versions already
// seen is passed through the scans, so the earliest place wins and the scan order matters.
// Detectors finish with at_least(), which drops versions below the minimum, and detect_all() joins
// their results.
bool digits_without_dots(const std::string& text)
{
    bool any = false;
    for (const char c : text) {
        if (c == '.')
            continue;
        if (c < '0' || c > '9')
            return false;
        any = true;
    }
    return any;
}

// The search resumes at the point of removal, so text that joins up across the gap is not matched
// again: removing "maya" from "mamayaya" leaves "maya". The needle must not be empty, because
// find() would then match forever without erasing anything.
std::string remove_all(std::string text, std::string_view needle)
{
    std::size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos)
        text.erase(pos, needle.size());
    return text;
}

bool starts_with(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::vector<std::string>& seen, const std::string& value)
{
    return std::find(seen.begin(), seen.end(), value) != seen.end();
}

// The minimum itself is kept, and the order of the remaining records does not change. A name that
// parse_version() cannot read is compared as a default ParsedVersion.
std::vector<DCCInfo> at_least(std::vector<DCCInfo> records, ParsedVersion minimum)
{
    std::erase_if(records, [&](const DCCInfo& r) { return parse_version(r.version) < minimum; });
    return records;
}

// Entries of a folder in the order the file system lists them.
std::vector<fs::path> listed_entries(const fs::path& folder)
{
    // The iterator throws if the folder is missing or cannot be opened, so callers test for
    // existence first. Collecting the paths up front lets sorted_entries_descending() reorder
    // them.
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        entries.push_back(entry.path());
    return entries;
}

std::string file_name(const fs::path& path)
{
    return path.filename().string();
}

const std::regex& c4d_version_re()
{
    // Compiled once, on first use, since building a regex is costly. It takes two to four digits
    // after the name, with an optional R: "Maxon Cinema 4D R25_1A2B" gives "25" and "Cinema 4D
    // 2024" gives "2024". Case is ignored, but at least one whitespace character must stand before
    // the number.
    static const std::regex re("Cinema 4D[ \\t\\n\\r\\f\\v]+R?([0-9]{2,4})",
                               std::regex::ECMAScript | std::regex::icase);
    return re;
}

}  // namespace

// The order is by text, not by number, so "4.9" comes before "4.10". Scans that use it add results
// in this order and keep the first folder of a version, so changing it can change which folder is
// reported.
std::vector<fs::path> Installer::sorted_entries_descending(const fs::path& folder) const
{
    std::vector<fs::path> entries = listed_entries(folder);
    // Windows file names ignore case, so the comparison does too; names that compare equal keep
    // their listing order.
    const bool fold_case = m_ctx.os_name == "Windows";
    std::stable_sort(entries.begin(), entries.end(), [&](const fs::path& a, const fs::path& b) {
        if (fold_case)
            return core::pytext::ascii_lower(file_name(a)) > core::pytext::ascii_lower(file_name(b));
        return file_name(a) > file_name(b);
    });
    return entries;
}

// Gives the drives in letter order, which decides which drive wins when two hold the same version.
// Without a drive_root callback the result is empty, and the searches built on it find nothing.
std::vector<fs::path> Installer::existing_drive_roots() const
{
    std::vector<fs::path> roots;
    if (!m_ctx.drive_root)
        return roots;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::optional<fs::path> root = m_ctx.drive_root(letter);
        // With an error_code, a drive that cannot be queried is left out rather than ending the
        // scan with an exception.
        std::error_code ec;
        if (root && fs::exists(*root, ec))
            roots.push_back(*root);
    }
    return roots;
}

std::vector<std::pair<std::string, fs::path>> Installer::maya_install_roots() const
{
    std::vector<fs::path> bases;
    // The prefix is matched with case, so each platform needs its own spelling. On an unknown
    // system bases stays empty and no roots are returned.
    std::string prefix = "maya";
    if (m_ctx.os_name == "Windows") {
        prefix = "Maya";
        for (const fs::path& root : existing_drive_roots())
            bases.push_back(root / "Program Files" / "Autodesk");
    } else if (m_ctx.os_name == "Darwin") {
        bases.push_back(m_ctx.system_root / "Applications" / "Autodesk");
    } else if (m_ctx.os_name == "Linux") {
        bases.push_back(m_ctx.system_root / "usr" / "autodesk");
    }

    std::vector<std::pair<std::string, fs::path>> roots;
    for (const fs::path& base : bases) {
        if (!fs::exists(base))
            continue;
        for (const fs::path& entry : listed_entries(base)) {
            const std::string name = file_name(entry);
            if (!fs::is_directory(entry) || !starts_with(name, prefix))
                continue;
            // "Maya2024" leaves "2024". A name with other text after the prefix, such as
            // "MayaExtras", leaves "Extras" and is skipped by the digit test below.
            const std::string version = core::pytext::strip(remove_all(name, prefix));
            if (!digits_without_dots(version))
                continue;
            // Keeps the first folder for a version, so an install on an earlier drive hides the
            // same version on a later one.
            const bool known = std::any_of(roots.begin(), roots.end(),
                                           [&](const auto& r) { return r.first == version; });
            if (!known)
                roots.emplace_back(version, entry);
        }
    }
    return roots;
}

// Merges two sources: version folders in the user's Maya directory and program folders from
// maya_install_roots(). A version found in either one yields a single record.
std::vector<DCCInfo> Installer::detect_maya() const
{
    const fs::path user_dir = maya_app_dir();
    std::vector<std::pair<std::string, std::optional<fs::path>>> versions;
    if (fs::exists(user_dir)) {
        for (const fs::path& entry : listed_entries(user_dir)) {
            const std::string name = file_name(entry);
            // The user folder shows that a version was used but not where the program is, so the
            // path stays empty until an install root fills it. The digit test skips other
            // subfolders, such as "scripts".
            if (fs::is_directory(entry) && digits_without_dots(name))
                versions.emplace_back(name, std::nullopt);
        }
    }
    for (const auto& [version, folder] : maya_install_roots()) {
        // A version known from the user folder receives its install path; one that is installed
        // but has no user folder yet is appended.
        auto it = std::find_if(versions.begin(), versions.end(),
                               [&](const auto& v) { return v.first == version; });
        if (it != versions.end())
            it->second = folder;
        else
            versions.emplace_back(version, folder);
    }

    std::vector<DCCInfo> records;
    for (const auto& [version, folder] : versions) {
        DCCInfo info;
        info.name = "maya";
        info.display_name = "Maya " + version;
        info.version = version;
        // Without a known install the user's version folder stands in as the install path. The
        // plugin target is under the user folder in both cases, so for "2024" it is
        // user_dir/2024/scripts, which need not exist yet.
        info.install_path = folder ? *folder : user_dir / version;
        info.plugin_target = user_dir / version / "scripts";
        info.installed = fs::exists(info.plugin_target / "qor_maya_plugin.py");
        records.push_back(std::move(info));
    }
    // The two sources were appended one after the other, so the combined list has to be sorted,
    // newest first. Comparing parsed versions orders by number rather than by text.
    std::stable_sort(records.begin(), records.end(), [](const DCCInfo& a, const DCCInfo& b) {
        return parse_version(a.version) > parse_version(b.version);
    });
    return at_least(std::move(records), MIN_MAYA_VERSION);
}

// Can be called for several base folders with the same results and seen_versions; a version
// already found in an earlier base is skipped. The folder name is taken as the version without a
// digit check, which leaves the judgement to at_least().
void Installer::scan_blender_base(const fs::path& blender_base, std::vector<DCCInfo>& results,
                                  std::vector<std::string>& seen_versions) const
{
    if (!fs::exists(blender_base))
        return;
    for (const fs::path& entry : sorted_entries_descending(blender_base)) {
        const std::string name = file_name(entry);
        if (!fs::is_directory(entry) || contains(seen_versions, name))
            continue;
        DCCInfo info;
        info.name = "blender";
        info.display_name = "Blender " + name;
        info.version = name;
        info.install_path = entry;
        info.plugin_target = entry / "scripts" / "addons";
        info.installed = fs::exists(info.plugin_target / "qor_blender_addon");
        results.push_back(std::move(info));
        seen_versions.push_back(name);
    }
}

// On Windows the roaming profile is scanned before the packaged installs, so its folder is the one
// reported when both hold the same version.
std::vector<DCCInfo> Installer::detect_blender() const
{
    std::vector<DCCInfo> results;
    std::vector<std::string> seen;
    if (m_ctx.os_name == "Windows") {
        // An unset APPDATA or LOCALAPPDATA names no folder (never the current folder).
        if (const auto appdata = m_ctx.getenv("APPDATA"); appdata && !appdata->empty())
            scan_blender_base(m_ctx.path_from_text(*appdata) / "Blender Foundation" / "Blender", results, seen);
        const auto local = m_ctx.getenv("LOCALAPPDATA");
        if (local && !local->empty()) {
            // Packaged Windows apps get a private copy of the roaming folder inside their own
            // package directory. The package folder name carries a suffix, so it is matched by its
            // beginning, and more than one package may be scanned.
            const fs::path packages = m_ctx.path_from_text(*local) / "Packages";
            if (fs::exists(packages)) {
                for (const fs::path& entry : listed_entries(packages)) {
                    if (fs::is_directory(entry) && starts_with(file_name(entry), "BlenderFoundation.Blender"))
                        scan_blender_base(entry / "LocalCache" / "Roaming" / "Blender Foundation" / "Blender",
                                          results, seen);
                }
            }
        }
    } else if (m_ctx.os_name == "Linux") {
        scan_blender_base(m_ctx.home / ".config" / "blender", results, seen);
    } else if (m_ctx.os_name == "Darwin") {
        scan_blender_base(m_ctx.home / "Library" / "Application Support" / "Blender", results, seen);
    }
    return at_least(std::move(results), MIN_BLENDER_VERSION);
}

// With prefixed set, folders are named like "houdini20.5" and the version is what remains after
// the prefix; without it, the folder name is the version.
void Installer::scan_houdini_prefs(const fs::path& root, std::vector<DCCInfo>& results,
                                   std::vector<std::string>& seen, bool prefixed) const
{
    if (!fs::exists(root))
        return;
    for (const fs::path& entry : sorted_entries_descending(root)) {
        if (!fs::is_directory(entry))
            continue;
        std::string version;
        if (prefixed) {
            // Lower-casing first lets "Houdini20.5" and "houdini20.5" both pass the prefix test
            // and yield "20.5".
            const std::string lowered = core::pytext::ascii_lower(file_name(entry));
            if (!starts_with(lowered, "houdini"))
                continue;
            version = core::pytext::strip(remove_all(lowered, "houdini"));
        } else {
            version = core::pytext::strip(file_name(entry));
        }
        // The scanned root can be a whole home or Documents folder, so unrelated names must be
        // dropped: "houdini_projects" leaves "_projects" and fails the digit test, as does a bare
        // "houdini", which leaves nothing.
        if (!digits_without_dots(version) || contains(seen, version))
            continue;
        seen.push_back(version);
        DCCInfo info;
        info.name = "houdini";
        info.display_name = "Houdini " + version;
        info.version = version;
        info.install_path = entry;
        info.plugin_target = entry / "scripts" / "python";
        info.installed = fs::exists(info.plugin_target / "qor_houdini_plugin.py");
        results.push_back(std::move(info));
    }
}

std::vector<DCCInfo> Installer::detect_houdini() const
{
    std::vector<DCCInfo> results;
    std::vector<std::string> seen;
    // On Windows and Linux the version folders lie among other files in Documents or home and need
    // the prefix test. On macOS they have a parent folder of their own and carry bare version
    // numbers.
    if (m_ctx.os_name == "Windows")
        scan_houdini_prefs(documents_dir(), results, seen, true);
    else if (m_ctx.os_name == "Linux")
        scan_houdini_prefs(m_ctx.home, results, seen, true);
    else if (m_ctx.os_name == "Darwin")
        scan_houdini_prefs(m_ctx.home / "Library" / "Preferences" / "houdini", results, seen, false);
    return at_least(std::move(results), MIN_HOUDINI_VERSION);
}

// Several preference folders can carry the same version with different endings. The first in
// descending name order is kept, and its plugins folder becomes the target.
void Installer::scan_c4d_prefs(const fs::path& prefs_root, std::vector<DCCInfo>& results,
                               std::vector<std::string>& seen) const
{
    if (!fs::exists(prefs_root))
        return;
    for (const fs::path& entry : sorted_entries_descending(prefs_root)) {
        if (!fs::is_directory(entry))
            continue;
        // The match holds iterators into this string, so it must be a named variable that lives at
        // least as long as match.
        const std::string name = file_name(entry);
        std::smatch match;
        if (!std::regex_search(name, match, c4d_version_re()))
            continue;
        const std::string version = match[1].str();
        if (contains(seen, version))
            continue;
        seen.push_back(version);
        DCCInfo info;
        info.name = "c4d";
        info.display_name = "Cinema 4D " + version;
        info.version = version;
        info.install_path = entry;
        info.plugin_target = entry / "plugins";
        info.installed = fs::exists(info.plugin_target / "qor_c4d_plugin.pyp");
        results.push_back(std::move(info));
    }
}

std::vector<DCCInfo> Installer::detect_c4d() const
{
    std::vector<DCCInfo> results;
    std::vector<std::string> seen;
    if (m_ctx.os_name == "Windows") {
        if (const auto appdata = m_ctx.getenv("APPDATA"); appdata && !appdata->empty()) {
            const fs::path base = m_ctx.path_from_text(*appdata);
            // Both spellings are scanned because they are different folders on a case-sensitive
            // file system. Where they are the same folder, the second scan finds each version in
            // seen and adds nothing.
            scan_c4d_prefs(base / "Maxon", results, seen);
            scan_c4d_prefs(base / "MAXON", results, seen);
        }
    } else if (m_ctx.os_name == "Darwin") {
        scan_c4d_prefs(m_ctx.home / "Library" / "Preferences" / "Maxon", results, seen);
        scan_c4d_prefs(m_ctx.home / "Library" / "Preferences" / "MAXON", results, seen);
    }
    return at_least(std::move(results), MIN_C4D_VERSION);
}

// Shared by every Unreal source; the first source to report a version fixes its install path.
void Installer::add_ue5_result(std::vector<DCCInfo>& results, std::vector<std::string>& seen_versions,
                               const std::string& ver, const fs::path& install_path) const
{
    if (contains(seen_versions, ver))
        return;
    seen_versions.push_back(ver);
    DCCInfo info;
    info.name = "ue5";
    info.display_name = "Unreal Engine " + ver;
    info.version = ver;
    info.install_path = install_path;
    // The target does not depend on the version: all engines share one QOR folder in Documents, so
    // installed has the same value for each of them.
    info.plugin_target = documents_dir() / "QOR";
    info.installed = fs::exists(info.plugin_target / "qor_ue5_plugin.py");
    results.push_back(std::move(info));
}

namespace {

// Engine folders named UE_<version> directly inside a base folder, in descending name order.
template <typename Add>
void scan_engine_folders(const std::vector<fs::path>& entries, Add add)
{
    for (const fs::path& entry : entries) {
        const std::string name = file_name(entry);
        // "UE_5.3" is reported as "5.3"; files and folders with other names are passed over.
        if (fs::is_directory(entry) && starts_with(name, "UE_"))
            add(remove_all(name, "UE_"), entry);
    }
}

}  // namespace

// On Windows four sources are read in a fixed order, and a later one adds only versions the
// earlier ones lacked. The results stay in the order of discovery and are not sorted again at the
// end.
std::vector<DCCInfo> Installer::detect_ue5() const
{
    std::vector<DCCInfo> results;
    std::vector<std::string> seen;
    const auto add = [&](const std::string& ver, const fs::path& path) { add_ue5_result(results, seen, ver, path); };

    if (m_ctx.os_name == "Windows") {
        // 1. Engine folders on every drive.
        for (const fs::path& root : existing_drive_roots()) {
            for (const fs::path& base : {root / "Program Files" / "Epic Games", root / "Epic Games"}) {
                if (fs::exists(base))
                    scan_engine_folders(sorted_entries_descending(base), add);
            }
        }

        // 2. The launcher's list of installed apps.
        try {
            // Only an unset PROGRAMDATA takes the default, and the default also goes through
            // path_from_text(), so a context that maps drive letters applies to it as well.
            const std::optional<std::string> programdata = m_ctx.getenv("PROGRAMDATA");
            const fs::path data_root = m_ctx.path_from_text(programdata ? *programdata : "C:/ProgramData");
            const fs::path list_file = data_root / "Epic" / "UnrealEngineLauncher" / "LauncherInstalled.dat";
            std::error_code ec;
            if (fs::exists(list_file, ec)) {
                std::ifstream in(list_file, std::ios::binary);
                if (!in)
                    throw std::runtime_error("cannot open the launcher list");
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const core::Json data = core::json_text::loads(text);
                if (!data.is_object())
                    throw std::runtime_error("the launcher list is not an object");
                // A missing InstallationList is treated as empty, while one of the wrong type
                // raises an error.
                const core::Json list = data.contains("InstallationList") ? data["InstallationList"] : core::Json::array();
                if (!list.is_array())
                    throw std::runtime_error("InstallationList is not a list");
                for (const core::Json& item : list) {
                    // An error here abandons the rest of the list, but engines added from earlier
                    // items stay in results because add() has already stored them.
                    if (!item.is_object())
                        throw std::runtime_error("an installation is not an object");
                    const core::Json app = item.contains("AppName") ? item["AppName"] : core::Json("");
                    const core::Json location = item.contains("InstallLocation") ? item["InstallLocation"] : core::Json("");
                    if (!app.is_string())
                        throw std::runtime_error("AppName is not text");
                    const std::string app_name = app.get<std::string>();
                    // The list may hold apps that are not engines, so other names are skipped. The
                    // truthy test comes before the type test: a location it rejects is passed over
                    // quietly, while any other location that is not text raises an error and ends
                    // the list.
                    if (!starts_with(app_name, "UE_") || !core::pytext::truthy(location))
                        continue;
                    if (!location.is_string())
                        throw std::runtime_error("InstallLocation is not text");
                    add(remove_all(app_name, "UE_"), m_ctx.path_from_text(location.get<std::string>()));
                }
            }
        } catch (const std::exception&) {
            // An unreadable launcher list adds nothing more; the registry sources still run.
        }

        // 3. Machine-wide engine registrations.
        if (m_ctx.registry_subkeys && m_ctx.registry_values) {
            const std::string key = "SOFTWARE\\EpicGames\\Unreal Engine";
            if (const auto subkeys = m_ctx.registry_subkeys("HKEY_LOCAL_MACHINE", key)) {
                for (const std::string& sub : *subkeys) {
                    const auto values = m_ctx.registry_values("HKEY_LOCAL_MACHINE", key + "\\" + sub);
                    if (!values)
                        break;  // a subkey that cannot be opened ends the enumeration
                    for (const auto& [value_name, data] : *values) {
                        // The subkey name serves as the version, and InstalledDirectory gives the
                        // folder. Values of another name or type are skipped without ending the
                        // scan.
                        if (value_name != "InstalledDirectory" || !data.is_string())
                            continue;
                        const std::string text = data.get<std::string>();
                        std::error_code ec;
                        if (!text.empty() && fs::exists(m_ctx.path_from_text(text), ec))
                            add(sub, m_ctx.path_from_text(text));
                    }
                }
            }

            // 4. Engines built from source, registered per user.
            if (const auto builds = m_ctx.registry_values("HKEY_CURRENT_USER",
                                                          "Software\\Epic Games\\Unreal Engine\\Builds")) {
                for (const auto& [value_name, data] : *builds) {
                    if (!data.is_string())
                        continue;
                    const std::string text = data.get<std::string>();
                    std::error_code ec;
                    const fs::path engine = m_ctx.path_from_text(text);
                    // A registration whose folder is gone is ignored; a failed query counts as
                    // gone too.
                    if (text.empty() || !fs::exists(engine, ec))
                        continue;
                    // The version of these builds is taken from the path, not from the value name.
                    // "D:\src\UE_5.3\Engine" splits into "D:", "src", "UE_5.3" and "Engine"; the
                    // third part adds "5.3" with the whole registered path as the install path. A
                    // path without a UE_ part adds nothing.
                    std::string unified = text;
                    std::replace(unified.begin(), unified.end(), '\\', '/');
                    std::size_t start = 0;
                    while (start <= unified.size()) {
                        // After the last separator find() returns npos, which min() clamps to the
                        // text length. start then becomes one more than the length and ends the
                        // loop; without the clamp, npos + 1 would wrap to 0 and the walk would
                        // start over.
                        const std::size_t end = std::min(unified.find('/', start), unified.size());
                        const std::string component = unified.substr(start, end - start);
                        if (starts_with(component, "UE_"))
                            add(remove_all(component, "UE_"), engine);
                        start = end + 1;
                    }
                }
            }
        }
    } else if (m_ctx.os_name == "Darwin") {
        const fs::path shared = m_ctx.system_root / "Users" / "Shared" / "Epic Games";
        // The shared Epic Games folder is the one source on macOS; systems other than Windows and
        // macOS yield an empty list.
        if (fs::exists(shared))
            scan_engine_folders(sorted_entries_descending(shared), add);
    }
    return at_least(std::move(results), MIN_UE5_VERSION);
}

std::vector<DCCInfo> Installer::detect_all() const
{
    std::vector<DCCInfo> all;
    // Runs the detectors through member pointers and appends each list whole, so records stay
    // grouped by application in this order and keep the order their detector gave them.
    for (auto detector : {&Installer::detect_maya, &Installer::detect_blender, &Installer::detect_houdini,
                          &Installer::detect_c4d, &Installer::detect_ue5}) {
        std::vector<DCCInfo> found = (this->*detector)();
        std::move(found.begin(), found.end(), std::back_inserter(all));
    }
    return all;
}

}  // namespace qor::server
