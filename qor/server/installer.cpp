// Installing, re-installing and removing the DCC plugins.
#include "qor/server/installer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/platform/atomic_file.h"
#include "qor/platform/file_copy.h"

// Copies the plugins of five DCC applications into their folders, renews them when the recorded
// version differs from the application's, and takes them out again. install_plugin picks a routine
// by the record's name: four plugins are one file each and share install_file_plugin, while
// Blender's add-on is a folder built aside and swapped in. Once the files are in place the record
// is marked installed and a version file is written, which auto_update_all later compares. Maya
// also gets a start-up block in userSetup.py, and strip_qor_block takes earlier blocks out first,
// so repeated installs leave one. Helpers throw; the public install and uninstall routines turn
// that into a log line and false.
QOR_LOGGER("qor.server.installer")

namespace fs = std::filesystem;

namespace qor::server {

namespace {

// Begin and end markers must equal the first and last line of USER_SETUP_BLOCK. Scripts on users'
// machines already carry these texts, so a changed marker would leave the blocks written before it
// unrecognised.
constexpr std::string_view QOR_BEGIN = "# --- QOR_AUTO_CONNECT (managed by Qorvane) ---";
constexpr std::string_view QOR_END = "# --- END QOR_AUTO_CONNECT ---";
// The older block has a marker at its start only, so its end is found by matching its lines
// against LEGACY_BLOCK_LINES.
constexpr std::string_view LEGACY_MARKER = "# QOR_AUTO_CONNECT";
constexpr std::string_view UTF8_BOM = "\xef\xbb\xbf";
// Lines are listed without indentation because they are compared after stripping. The empty entry
// lets blank lines inside the block go with it.
constexpr std::array<std::string_view, 6> LEGACY_BLOCK_LINES = {
    "", "try:", "import qor_maya_plugin", "qor_maya_plugin.create_shelf_button()", "except Exception:", "pass"};

// The try/except keeps a missing or failing plugin from stopping the user's start-up script, and
// the batch test keeps the shelf out of sessions without a user interface. The text uses bare line
// feeds; write_text turns them into the system's line ends.
constexpr std::string_view USER_SETUP_BLOCK =
    "# --- QOR_AUTO_CONNECT (managed by Qorvane) ---\n"
    "try:\n"
    "    import maya.cmds as cmds\n"
    "    if not cmds.about(batch=True):\n"
    "        import qor_maya_plugin\n"
    "        qor_maya_plugin.create_shelf_button()\n"
    "except Exception:\n"
    "    pass\n"
    "# --- END QOR_AUTO_CONNECT ---\n";

std::string path_text(const fs::path& path)
{
    return path.string();
}

// Twelve hex digits taken from the low 48 bits of a random number, lowest digit first: a value of
// 0x1A gives "a1" and ten zeros. The generator is per thread, so callers need no lock.
std::string unique_suffix()
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    std::uint64_t value = rng();
    for (int i = 0; i < 12; ++i) {
        out += HEX[value & 0xF];
        value >>= 4;
    }
    return out;
}

// CR LF and lone CR read as line feeds.
std::string universal_newlines(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // The line feed of a CR LF pair is passed over, so "a\r\nb\rc" becomes "a\nb\nc" and
            // not one line more.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Reads without any newline translation. Failures are filesystem_error with a code, which lets
// is_permission_error tell a refused access from other trouble.
std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot open for reading", path, std::error_code(errno, std::generic_category()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw fs::filesystem_error("cannot read", path, std::error_code(EIO, std::generic_category()));
    return bytes;
}

// A text file's content as UTF-8 with line feeds; undecodable bytes are an error.
std::string read_text(const fs::path& path)
{
    const std::string bytes = read_bytes(path);
    if (!core::pytext::is_valid_utf8(bytes))
        throw std::runtime_error("'" + path_text(path) + "' is not UTF-8 text");
    return universal_newlines(bytes);
}

// The target holds either its old or its new content, never a mix; a replaced file keeps
// its permissions.
void write_file_replacing(const fs::path& path, std::string_view bytes)
{
    platform::write_file_atomic(path, bytes);
}

// Copies a folder tree: folders and regular files (a link to a file is copied as the file;
// links to folders are not entered). Any other kind of entry cannot be copied.
void copy_tree(const fs::path& source, const fs::path& target)
{
    // The parent of the target must exist, and the target should be new: copy_file below is called
    // without an overwrite option and throws on a file that is already there.
    fs::create_directory(target);
    for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
        const fs::path dest = target / entry.path().filename();
        // Both views are needed: symlink_status describes the entry itself, status what it leads
        // to. Only a real folder is entered, so a link pointing back up the tree cannot cause
        // endless recursion.
        const fs::file_status link_status = entry.symlink_status();
        const fs::file_status status = entry.status();
        if (fs::is_directory(link_status)) {
            copy_tree(entry.path(), dest);
        } else if (fs::is_symlink(link_status) && fs::is_directory(status)) {
            continue;
        } else if (fs::is_regular_file(status)) {
            fs::copy_file(entry.path(), dest);
            fs::last_write_time(dest, fs::last_write_time(entry.path()));
            // Owner read and write are added to the source's permissions, so a plugin shipped
            // read-only as 0444 arrives as 0644 and the user can still edit it.
            fs::permissions(dest, status.permissions() | fs::perms::owner_write | fs::perms::owner_read,
                            fs::perm_options::replace);
        } else {
            // A link whose target is missing ends up here too, since its followed status is
            // neither folder nor regular file. The exception abandons the whole copy.
            throw fs::filesystem_error("cannot copy this kind of file", entry.path(),
                                       std::make_error_code(std::errc::not_supported));
        }
    }
}

// Looks at the entry itself, so a dangling link counts as existing and can be moved or removed. A
// missing path, or one whose parent is not a folder, answers false; other errors throw, so that
// "cannot look" is not mistaken for "not there".
bool entry_exists(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("cannot examine", path, ec);
    return fs::exists(status);
}

// Only filesystem_error carries a code to test, so other exception types answer false. A read-only
// file system counts as a permission problem as well.
bool is_permission_error(const std::exception& e)
{
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
        return fe->code() == std::errc::permission_denied || fe->code() == std::errc::operation_not_permitted
            || fe->code() == std::errc::read_only_file_system;
    }
    return false;
}

// Gives at least one line, even for empty text. A final line feed yields a last empty line: "a\n"
// becomes "a" and "". join_lines therefore restores exactly the same text.
std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

// Works in two passes over whole lines: the first cuts out blocks with a begin and an end marker,
// the second the older blocks with only a start marker. Markers are compared after stripping, so
// indentation does not hide them.
std::string strip_qor_block(std::string_view input)
{
    // A byte-order mark in front of the first line stays in front; the lines are read after it.
    const bool bom = input.starts_with(UTF8_BOM);
    if (bom)
        input.remove_prefix(UTF8_BOM.size());
    std::vector<std::string> lines = split_lines(universal_newlines(input));

    // Managed blocks: each end marker closes the nearest begin marker above it. A removed
    // block leaves one empty line in its place.
    std::vector<std::string> kept;
    constexpr std::size_t NONE = std::string::npos;
    std::size_t open_begin = NONE;  // index in kept of the last unpaired begin marker
    for (std::string& line : lines) {
        const std::string trimmed = core::pytext::strip(line);
        if (trimmed == QOR_BEGIN) {
            // A further begin marker replaces the remembered one, and the earlier stays as an
            // ordinary line. For begin, x, begin, y, end the result is begin, x and an empty line.
            open_begin = kept.size();
            kept.push_back(std::move(line));
        } else if (trimmed == QOR_END && open_begin != NONE) {
            // Cuts back to just before the begin marker, which drops the marker and what followed
            // it. With the marker at index 2 of five kept lines, two remain and the empty line
            // makes three. The end marker itself is not pushed.
            kept.resize(open_begin);
            kept.emplace_back();
            open_begin = NONE;
        } else {
            kept.push_back(std::move(line));
        }
    }

    // Legacy blocks: the marker line and the block's own lines after it, up to its "pass".
    std::vector<std::string> result;
    bool skipping = false;
    for (std::string& line : kept) {
        const std::string trimmed = core::pytext::strip(line);
        if (trimmed == LEGACY_MARKER) {
            skipping = true;
            continue;
        }
        // After a legacy marker, lines are dropped as long as they belong to the known block. The
        // first line that does not is kept and ends the skipping, so a later "try:" or "pass" of
        // the user's code is left alone.
        if (skipping) {
            const bool in_block = std::find(LEGACY_BLOCK_LINES.begin(), LEGACY_BLOCK_LINES.end(), trimmed)
                != LEGACY_BLOCK_LINES.end();
            if (in_block) {
                if (trimmed == "pass")
                    skipping = false;
                continue;
            }
            skipping = false;
        }
        result.push_back(std::move(line));
    }

    // Stripping the joined text also removes the empty lines that removed blocks left at either
    // end. When nothing remains, the byte-order mark is dropped too, so callers can test the
    // result with empty().
    const std::string text = core::pytext::strip(join_lines(result));
    if (text.empty())
        return std::string();
    return (bom ? std::string(UTF8_BOM) : std::string()) + text + "\n";
}

// Holds borrowed pointers only. The callers below pass string literals, which outlive the call.
struct Installer::FilePlugin {
    const char* folder;  // sub-folder of qor_plugins
    const char* file;    // file name, the same in the source and the target
    const char* label;   // "Maya plugin" in "Installed Maya plugin to ..."
};

// Expects text with bare line feeds; an existing CR LF would become CR CR LF under the Windows
// rule. Text from read_text meets this, since it has been normalised. The context's os_name
// decides, not the system the program was built for.
void Installer::write_text(const fs::path& path, std::string_view text) const
{
    if (m_ctx.os_name != "Windows") {
        write_file_replacing(path, text);
        return;
    }
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    write_file_replacing(path, crlf);
}

// The target is passed on to be updated: a successful routine sets its installed flag. An unknown
// name is logged and leaves the record untouched.
bool Installer::install_plugin(DCCInfo& target) const
{
    if (target.name == "maya")
        return install_maya_plugin(target);
    if (target.name == "blender")
        return install_blender_addon(target);
    if (target.name == "houdini")
        return install_houdini_plugin(target);
    if (target.name == "c4d")
        return install_c4d_plugin(target);
    if (target.name == "ue5")
        return install_ue5_plugin(target);
    qCCritical(lc, "Unknown DCC type: %s", target.name.c_str());
    return false;
}

// Common path of the single-file plugins: check the source, create the folder, replace the file,
// then do the extras for Houdini or Maya. Exceptions from these steps end as a log line and false.
bool Installer::install_file_plugin(DCCInfo& target, const FilePlugin& plugin) const
{
    const bool maya = target.name == "maya";
    const bool houdini = target.name == "houdini";
    const fs::path source = get_plugin_source_dir() / plugin.folder / plugin.file;
    try {
        std::error_code ec;
        // The error_code form does not throw, so a source that cannot be examined is reported like
        // a missing one, before anything is created in the target.
        if (!fs::is_regular_file(source, ec)) {
            qCCritical(lc, "%s source not found: %s", plugin.label, path_text(source).c_str());
            return false;
        }
        fs::create_directories(target.plugin_target);
        const fs::path dest = target.plugin_target / plugin.file;
        platform::copy_file_replacing(source, dest);
        qCInfo(lc, "Installed %s to %s", plugin.label, path_text(dest).c_str());

        if (houdini) {
            // The shelf belongs under install_path, not beside the plugin in plugin_target;
            // uninstall_plugin looks for it at the same place.
            const fs::path toolbar = target.install_path / "toolbar";
            fs::create_directories(toolbar);
            const fs::path shelf = toolbar / "qor.shelf";
            write_text(shelf, shelf_xml());
            qCInfo(lc, "Installed Houdini shelf to %s", path_text(shelf).c_str());
        }

        target.installed = true;
        // Handles its own errors, so an unwritten version file does not fail the install; the next
        // auto_update_all then finds no matching version and installs again.
        write_version_sidecar(target);

        // Comes after the copy because the block imports qor_maya_plugin, which must be in place
        // by then.
        if (maya)
            install_user_setup_block(target);
        return true;
    } catch (const std::exception& e) {
        if (maya && is_permission_error(e))
            qCCritical(lc, "Permission denied installing Maya plugin to %s: %s",
                       path_text(target.plugin_target).c_str(), e.what());
        else
            qCCritical(lc, "Failed to install %s: %s", plugin.label, e.what());
        return false;
    }
}

bool Installer::install_maya_plugin(DCCInfo& target) const
{
    return install_file_plugin(target, {"maya", "qor_maya_plugin.py", "Maya plugin"});
}

bool Installer::install_houdini_plugin(DCCInfo& target) const
{
    return install_file_plugin(target, {"houdini", "qor_houdini_plugin.py", "Houdini plugin"});
}

bool Installer::install_c4d_plugin(DCCInfo& target) const
{
    return install_file_plugin(target, {"c4d", "qor_c4d_plugin.pyp", "C4D plugin"});
}

bool Installer::install_ue5_plugin(DCCInfo& target) const
{
    return install_file_plugin(target, {"ue5", "qor_ue5_plugin.py", "UE5 plugin"});
}

bool Installer::install_blender_addon(DCCInfo& target) const
{
    const fs::path source = get_plugin_source_dir() / "blender" / "qor_blender_addon";
    // Declared outside the try block so the handler can remove a half-built folder. A non-empty
    // path means there is still one to clean up.
    fs::path staging;
    try {
        std::error_code ec;
        if (!fs::is_directory(source, ec)) {
            qCCritical(lc, "Blender addon source not found: %s", path_text(source).c_str());
            return false;
        }
        fs::create_directories(target.plugin_target);
        const fs::path dest = target.plugin_target / "qor_blender_addon";

        // The new add-on is built beside the old one and swapped in, so a failed copy leaves
        // the old add-on in place.
        staging = target.plugin_target / (std::string(RUNTIME_DIR_PREFIX) + "addon-new-" + unique_suffix());
        copy_tree(source, staging);
        fs::path previous;
        if (entry_exists(dest)) {
            previous = target.plugin_target / (std::string(RUNTIME_DIR_PREFIX) + "addon-old-" + unique_suffix());
            // The old add-on has to move away first, since a folder cannot be renamed onto one
            // that has content.
            fs::rename(dest, previous);
        }
        // Uses the error_code form so that the old add-on can be put back before the failure is
        // thrown.
        fs::rename(staging, dest, ec);
        if (ec) {
            if (!previous.empty()) {
                std::error_code ignored;
                fs::rename(previous, dest, ignored);
            }
            throw fs::filesystem_error("cannot move the new add-on into place", dest, ec);
        }
        // The staging folder now is the add-on; clearing the path keeps the handler from treating
        // it as a leftover.
        staging.clear();
        if (!previous.empty()) {
            // The new add-on is already in place, so failing to delete the old copy does not fail
            // the install.
            std::error_code ignored;
            fs::remove_all(previous, ignored);  // never follows links
        }
        qCInfo(lc, "Installed Blender addon to %s", path_text(dest).c_str());

        target.installed = true;
        write_version_sidecar(target);
        return true;
    } catch (const std::exception& e) {
        if (!staging.empty()) {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
        }
        qCCritical(lc, "Failed to install Blender addon: %s", e.what());
        return false;
    }
}

// Removes earlier blocks and appends the current one, so a second run gives the same text. A
// script holding "import foo" ends up as that line, an empty line and the block. A script that is
// not UTF-8 makes read_text throw before anything is written, leaving the user's file as it was.
void Installer::install_user_setup_block(const DCCInfo& target) const
{
    const fs::path script = target.plugin_target / "userSetup.py";
    const std::string current = entry_exists(script) ? read_text(script) : std::string();
    const std::string stripped = strip_qor_block(current);
    // A script that held nothing but a byte-order mark and our block keeps its mark.
    const std::string lead = stripped.empty() && current.starts_with(UTF8_BOM) ? std::string(UTF8_BOM) : std::string();
    const std::string text = stripped.empty() ? lead + std::string(USER_SETUP_BLOCK)
                                              : stripped + "\n" + std::string(USER_SETUP_BLOCK);
    write_text(script, text);
    qCInfo(lc, "Wrote QOR shelf setup to %s", path_text(script).c_str());
}

// Puts the script back to the user's own lines and deletes it when none are left. Errors go up to
// uninstall_plugin, which reports them.
void Installer::remove_user_setup_block(const DCCInfo& target) const
{
    const fs::path script = target.plugin_target / "userSetup.py";
    if (!entry_exists(script))
        return;
    const std::string stripped = strip_qor_block(read_text(script));
    if (stripped.empty())
        fs::remove(script);
    else
        write_text(script, stripped);
}

void Installer::write_version_sidecar(const DCCInfo& target) const
{
    try {
        fs::create_directories(target.plugin_target);
        write_file_replacing(target.plugin_target / VERSION_SIDECAR, m_ctx.app_version);
    } catch (const std::exception& e) {
        qCWarning(lc, "Could not write version sidecar for %s: %s", target.display_name.c_str(), e.what());
    }
}

// None stands for a version file that is missing, unreadable or not UTF-8, and makes
// auto_update_all install again. An empty file answers an empty string, which is a different
// result.
std::optional<std::string> Installer::get_installed_version(const DCCInfo& target) const
{
    try {
        const fs::path sidecar = target.plugin_target / VERSION_SIDECAR;
        if (!entry_exists(sidecar))
            return std::nullopt;
        const std::string bytes = read_bytes(sidecar);
        if (!core::pytext::is_valid_utf8(bytes))
            return std::nullopt;
        return core::pytext::strip(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Plugins are handled one by one, and a failure is logged without stopping the rest. If detection
// itself fails, the answer is an empty list.
std::vector<std::string> Installer::auto_update_all() const
{
    const std::string current = m_ctx.app_version;
    std::vector<std::string> updated;
    std::vector<DCCInfo> found;
    try {
        found = detect_all();
    } catch (const std::exception& e) {
        qCWarning(lc, "auto_update_all: detect_all() failed: %s", e.what());
        return updated;
    }
    for (DCCInfo& info : found) {
        if (!info.installed)
            continue;
        const std::optional<std::string> recorded = get_installed_version(info);
        // The test is for equality, not order: with "2.0" recorded and "1.9" running, the plugin
        // is installed again, so plugin and application match after a downgrade too.
        if (recorded && *recorded == current)
            continue;
        // For the log only; the comparison above uses the recorded text itself.
        const std::string shown = recorded && !recorded->empty() ? *recorded : "<unknown>";
        qCInfo(lc, "Updating %s plugin: installed=%s current=%s", info.display_name.c_str(), shown.c_str(),
               current.c_str());
        try {
            if (install_plugin(info))
                updated.push_back(info.display_name);
            else
                qCWarning(lc, "Plugin update failed for %s", info.display_name.c_str());
        } catch (const std::exception& e) {
            qCWarning(lc, "Exception updating %s plugin: %s", info.display_name.c_str(), e.what());
        }
    }
    return updated;
}

bool Installer::uninstall_plugin(DCCInfo& target) const
{
    try {
        // A file that is already gone is passed over, so removing a plugin twice, or one only
        // partly installed, still succeeds.
        const auto remove_entry = [](const fs::path& path) {
            if (entry_exists(path))
                fs::remove(path);
        };
        if (target.name == "maya") {
            remove_entry(target.plugin_target / "qor_maya_plugin.py");
            remove_user_setup_block(target);
        } else if (target.name == "blender") {
            const fs::path addon = target.plugin_target / "qor_blender_addon";
            if (entry_exists(addon))
                fs::remove_all(addon);  // a link is removed itself, never followed
        } else if (target.name == "houdini") {
            remove_entry(target.plugin_target / "qor_houdini_plugin.py");
            remove_entry(target.install_path / "toolbar" / "qor.shelf");
        } else if (target.name == "c4d") {
            remove_entry(target.plugin_target / "qor_c4d_plugin.pyp");
        } else if (target.name == "ue5") {
            remove_entry(target.plugin_target / "qor_ue5_plugin.py");
        }
    } catch (const std::exception& e) {
        qCCritical(lc, "Failed to uninstall plugin from %s: %s", target.display_name.c_str(), e.what());
        return false;
    }

    // Run-time folders the plugins leave beside themselves; errors here are passed over.
    std::vector<fs::path> runtime_dirs;
    std::error_code ec;
    // One error code serves both opening and advancing; a failure in either ends the loop, and the
    // folders found so far are still removed.
    for (fs::directory_iterator it(target.plugin_target, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code status_ec;
        // The rfind call with position 0 is a starts-with test. symlink_status describes the entry
        // itself, so a link to a folder is not collected even if its name has the prefix.
        if (name.rfind(RUNTIME_DIR_PREFIX, 0) == 0 && fs::is_directory(it->symlink_status(status_ec)))
            runtime_dirs.push_back(it->path());
    }
    for (const fs::path& dir : runtime_dirs) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    target.installed = false;
    qCInfo(lc, "Uninstalled QOR plugin from %s", target.display_name.c_str());
    return true;
}

// This and the functions below each build a temporary Installer for one call, so nothing is
// carried over from one call to the next except through the DCCInfo records.
std::vector<DCCInfo> detect_all()
{
    return Installer(system_installer_context()).detect_all();
}

bool install_plugin(DCCInfo& target)
{
    return Installer(system_installer_context()).install_plugin(target);
}

bool uninstall_plugin(DCCInfo& target)
{
    return Installer(system_installer_context()).uninstall_plugin(target);
}

std::vector<std::string> auto_update_all()
{
    return Installer(system_installer_context()).auto_update_all();
}

std::optional<std::string> get_installed_version(const DCCInfo& target)
{
    return Installer(system_installer_context()).get_installed_version(target);
}

}  // namespace qor::server
