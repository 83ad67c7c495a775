#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QMetaType>

#include "qor/core/common/json_text.h"

// Finds the installed DCC applications and puts their plugins into place.
namespace qor::server {

// One detected installation of one DCC version.
struct DCCInfo {
    std::string name;           // "maya", "blender", "houdini", "c4d" or "ue5"
    std::string display_name;   // "Maya 2025", "Blender 5.0", ...
    std::string version;        // as read from the folder, file or registry entry
    std::filesystem::path install_path;
    std::filesystem::path plugin_target;
    bool installed = false;
};

// What the installer knows of the machine it runs on. Real values come from the platform
// layer; tests fill it with a temporary folder tree and run any system's rules on it.
struct InstallerContext {
    // "Windows", "Darwin" or "Linux"; selects the folder rules.
    std::string os_name;
    std::filesystem::path home;
    // An environment variable's value, none when unset.
    std::function<std::optional<std::string>(const std::string&)> env;
    // The desktop's Documents folder (answers documents_dir on Linux; empty: <home>/Documents).
    std::filesystem::path documents;
    // Root folder of a drive letter when that drive is present and ready (Windows rules).
    std::function<std::optional<std::filesystem::path>(char)> drive_root;
    // Registry (Windows rules): the names of a key's subkeys, and a key's values, each in
    // stored order; none when the key does not exist. Hives are "HKEY_CURRENT_USER" and
    // "HKEY_LOCAL_MACHINE". Unset functions mean the machine has no registry.
    std::function<std::optional<std::vector<std::string>>(const std::string& hive, const std::string& key)>
        registry_subkeys;
    std::function<std::optional<std::vector<std::pair<std::string, core::Json>>>(const std::string& hive,
                                                                                const std::string& key)>
        registry_values;
    // Prefix of the system-wide folders (/usr/autodesk, /Applications/Autodesk,
    // /Users/Shared/Epic Games): "/" on a real machine.
    std::filesystem::path system_root = "/";
    // Folder of the running executable; qor_plugins is looked for from here.
    std::filesystem::path executable_dir;
    // Where a self-extracting single-file form of the program unpacked itself; its
    // qor_plugins is used as it is.
    std::optional<std::filesystem::path> bundle_dir;
    // The application version written to and compared with each plugin's version file.
    std::string app_version;

    std::optional<std::string> getenv(const std::string& name) const;
    // A path written as its system writes it: on Windows "\" separates and a leading "X:"
    // names the root of drive X.
    std::filesystem::path path_from_text(const std::string& text) const;
};

// The context of this machine, read afresh from the environment at each call.
InstallerContext system_installer_context();

// (major, minor) of a version text; (0, 0) when the text does not read as a version.
struct ParsedVersion {
    unsigned long long major = 0;
    unsigned long long minor = 0;
    auto operator<=>(const ParsedVersion&) const = default;
};
ParsedVersion parse_version(std::string_view ver_str);

inline constexpr ParsedVersion MIN_MAYA_VERSION{2025, 0};
inline constexpr ParsedVersion MIN_BLENDER_VERSION{5, 0};
inline constexpr ParsedVersion MIN_HOUDINI_VERSION{20, 5};
inline constexpr ParsedVersion MIN_C4D_VERSION{2024, 0};
inline constexpr ParsedVersion MIN_UE5_VERSION{5, 2};
inline constexpr const char* MIN_VERSION_NOTE =
    "Minimum supported: Maya 2025+, Houdini 20.5+, Blender 5.0+, C4D 2024+, UE 5.2+";

// The shelf that puts the Houdini client's four tools into Houdini, written as qor.shelf.
std::string_view shelf_xml();

// userSetup.py's text without our managed and legacy start-up blocks: either empty or ending
// with one line feed. A block runs from a begin marker line to the next end marker line, and
// each end marker pairs with the nearest begin marker before it; unpaired markers and the
// lines around them stay, so the user's own lines are never removed. A byte-order mark at the
// start stays at the start of a text that is not empty.
std::string strip_qor_block(std::string_view text);

// Names of the version file beside each plugin and of the prefix of the plugins' run-time
// folders, which removal deletes.
inline constexpr const char* VERSION_SIDECAR = ".qor_version";
inline constexpr const char* RUNTIME_DIR_PREFIX = ".qor-";

// Detection, installation and removal on one machine. Detection throws
// std::filesystem::filesystem_error when a folder that exists cannot be read; installation
// and removal never throw and report failures through their result and the log.
class Installer {
public:
    explicit Installer(InstallerContext context);

    const InstallerContext& context() const { return m_ctx; }

    std::filesystem::path documents_dir() const;
    std::filesystem::path maya_app_dir() const;
    std::filesystem::path get_plugin_source_dir() const;

    std::vector<std::pair<std::string, std::filesystem::path>> maya_install_roots() const;
    std::vector<DCCInfo> detect_maya() const;
    std::vector<DCCInfo> detect_blender() const;
    std::vector<DCCInfo> detect_houdini() const;
    std::vector<DCCInfo> detect_c4d() const;
    std::vector<DCCInfo> detect_ue5() const;
    // Maya, Blender, Houdini, Cinema 4D and Unreal Engine records, in that order.
    std::vector<DCCInfo> detect_all() const;

    bool install_plugin(DCCInfo& target) const;
    bool install_maya_plugin(DCCInfo& target) const;
    bool install_blender_addon(DCCInfo& target) const;
    bool install_houdini_plugin(DCCInfo& target) const;
    bool install_c4d_plugin(DCCInfo& target) const;
    bool install_ue5_plugin(DCCInfo& target) const;

    void write_version_sidecar(const DCCInfo& target) const;
    std::optional<std::string> get_installed_version(const DCCInfo& target) const;

    // Installs again every detected plugin whose version file differs from the application
    // version; answers the display names of the plugins installed.
    std::vector<std::string> auto_update_all() const;
    bool uninstall_plugin(DCCInfo& target) const;

private:
    struct FilePlugin;
    bool install_file_plugin(DCCInfo& target, const FilePlugin& plugin) const;
    void write_text(const std::filesystem::path& path, std::string_view text) const;
    void install_user_setup_block(const DCCInfo& target) const;
    void remove_user_setup_block(const DCCInfo& target) const;

    void scan_blender_base(const std::filesystem::path& blender_base, std::vector<DCCInfo>& results,
                           std::vector<std::string>& seen_versions) const;
    void scan_houdini_prefs(const std::filesystem::path& root, std::vector<DCCInfo>& results,
                            std::vector<std::string>& seen, bool prefixed = true) const;
    void scan_c4d_prefs(const std::filesystem::path& prefs_root, std::vector<DCCInfo>& results,
                        std::vector<std::string>& seen) const;
    void add_ue5_result(std::vector<DCCInfo>& results, std::vector<std::string>& seen_versions,
                        const std::string& ver, const std::filesystem::path& install_path) const;
    std::vector<std::filesystem::path> sorted_entries_descending(const std::filesystem::path& folder) const;
    std::vector<std::filesystem::path> existing_drive_roots() const;
    std::optional<std::filesystem::path> documents_from_registry() const;

    InstallerContext m_ctx;
};

// The same operations on this machine (system_installer_context()).
std::vector<DCCInfo> detect_all();
bool install_plugin(DCCInfo& target);
bool uninstall_plugin(DCCInfo& target);
std::vector<std::string> auto_update_all();
std::optional<std::string> get_installed_version(const DCCInfo& target);

}  // namespace qor::server

Q_DECLARE_METATYPE(qor::server::DCCInfo)
