// Machine context, version rule and the shared folder rules of the plugin installer.
#include "qor/server/installer.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "qor/core/settings/config.h"
#include "qor/core/common/logging.h"
#include "qor/platform/folders.h"
#include "qor/platform/platform_info.h"
#include "qor/platform/registry.h"

// Gathers what the installer knows about the machine into one InstallerContext and derives shared
// folders and version numbers from it. system_installer_context() fills the context with callbacks
// for environment, drives and registry; an Installer then keeps it in m_ctx and asks it instead of
// the platform layer. Text from the environment or registry goes through path_from_text() before
// it is used as a path, and on Windows the Maya folder builds on documents_dir(). parse_version()
// supplies the ordering by which the detectors drop releases that are too old.
QOR_LOGGER("qor.server.installer")

namespace fs = std::filesystem;

namespace qor::server {

namespace {

// Empty text is rejected, so callers that accept an empty part must handle it first, as
// read_number() does. Comparing against '0' and '9' keeps the result independent of the locale.
bool all_ascii_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// An empty part counts as 0, which lets parse_version() read "4." as 4.0. A number too large for
// unsigned long long, such as "99999999999999999999", gives nullopt because from_chars reports it
// as out of range.
std::optional<unsigned long long> read_number(std::string_view digits)
{
    if (digits.empty())
        return 0ULL;
    if (!all_ascii_digits(digits))
        return std::nullopt;
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// "%NAME%" references replaced by the variable's value; a reference to an unset variable
// stays as written.
std::string expand_env_references(const InstallerContext& ctx, const std::string& text)
{
    // Each pass copies the text before a "%" pair and then handles the pair, and i moves forward
    // every time, so the loop ends. With A unset and B set to "x", "%A%B%" becomes "%Ax": "%A" is
    // copied, and the second "%" then opens the reference to B.
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('%', i);
        if (open == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, open - i);
        const std::string name = text.substr(open + 1, close - open - 1);
        const std::optional<std::string> value = name.empty() ? std::nullopt : ctx.getenv(name);
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // Left as written; the closing "%" may open the next reference.
            out.append(text, open, close - open);
            i = close;
        }
    }
    return out;
}

// Python's Path.exists(): false for a missing path, the error for anything else.
bool path_exists(const fs::path& path)
{
    // This overload throws on errors other than a missing path; documents_from_registry() catches
    // that and treats the folder as not found.
    return fs::exists(path);
}

}  // namespace

std::optional<std::string> InstallerContext::getenv(const std::string& name) const
{
    // Calling an empty std::function would throw, so a context without an environment callback
    // behaves as if every variable were unset.
    if (!env)
        return std::nullopt;
    return env(name);
}

fs::path InstallerContext::path_from_text(const std::string& text) const
{
    // Outside Windows a backslash is an ordinary file name character, so the text must stay
    // untouched.
    if (os_name != "Windows")
        return fs::path(text);
    std::string unified = text;
    for (char& c : unified) {
        if (c == '\\')
            c = '/';
    }
    if (unified.size() >= 2 && unified[1] == ':'
        && ((unified[0] >= 'A' && unified[0] <= 'Z') || (unified[0] >= 'a' && unified[0] <= 'z'))) {
        // Clearing bit 0x20 turns a lower-case ASCII letter into upper case, so "c:" and "C:" both
        // ask drive_root for 'C'.
        const char letter = static_cast<char>(unified[0] & ~0x20);
        const std::optional<fs::path> root = drive_root ? drive_root(letter) : std::nullopt;
        if (root) {
            // With "C:\Users\me" and a known root for C, rest goes from "/Users/me" to "Users/me"
            // and is joined to that root. The leading slashes must go because joining an absolute
            // path with operator/ would discard the root. A bare "C:\" gives the root itself, and
            // a drive without a root falls through to the plain path below.
            std::string rest = unified.substr(2);
            while (!rest.empty() && rest.front() == '/')
                rest.erase(rest.begin());
            return rest.empty() ? *root : *root / rest;
        }
    }
    return fs::path(unified);
}

InstallerContext system_installer_context()
{
    const std::shared_ptr<const platform::Folders> folders = platform::folders();
    InstallerContext ctx;
    ctx.os_name = platform::os_name();
    ctx.env = [](const std::string& name) -> std::optional<std::string> {
        // std::getenv returns a pointer into storage that later environment changes may overwrite,
        // so the value is copied into a string at once. A variable set to empty text is returned
        // as empty, not as nullopt.
        const char* value = std::getenv(name.c_str());
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    };
    ctx.home = folders->home_dir();
    ctx.documents = folders->documents_dir();
    // Drive letters exist only on Windows; elsewhere no drive is ever present.
    ctx.drive_root = [](char) -> std::optional<fs::path> { return std::nullopt; };
    // Any hive name other than HKEY_LOCAL_MACHINE is read as the current user's hive.
    const auto hive_of = [](const std::string& hive) {
        return hive == "HKEY_LOCAL_MACHINE" ? platform::Hive::LocalMachine : platform::Hive::CurrentUser;
    };
    ctx.registry_subkeys = [hive_of](const std::string& hive, const std::string& key)
        -> std::optional<std::vector<std::string>> { return platform::registry()->subkeys(hive_of(hive), key); };
    ctx.registry_values = [hive_of](const std::string& hive, const std::string& key)
        -> std::optional<std::vector<std::pair<std::string, core::Json>>> {
        // The result is an engaged optional even when no values were listed, so with this context
        // a caller sees an empty list, not nullopt. Names and values are moved into out, each
        // value wrapped as Json so that callers test its type before reading it.
        std::vector<std::pair<std::string, core::Json>> out;
        for (auto& [name, value] : platform::registry()->values(hive_of(hive), key))
            out.emplace_back(std::move(name), core::Json(std::move(value)));
        return out;
    };
    ctx.system_root = "/";
    ctx.executable_dir = folders->executable_dir();
    ctx.bundle_dir = folders->bundle_unpack_dir();
    ctx.app_version = core::VERSION;
    return ctx;
}

// Reads at most two parts, so "5.3.1" gives {5, 3} and "2024" gives {2024, 0}. One missing side of
// the dot counts as 0, making ".5" {0, 5}, but "." alone, empty text, a non-digit in either part
// or an overflow gives the default ParsedVersion.
ParsedVersion parse_version(std::string_view ver_str)
{
    const std::size_t dot = ver_str.find('.');
    if (dot == std::string_view::npos) {
        if (!all_ascii_digits(ver_str))
            return {};
        const auto major = read_number(ver_str);
        return major ? ParsedVersion{*major, 0} : ParsedVersion{};
    }
    const std::string_view first = ver_str.substr(0, dot);
    std::string_view second = ver_str.substr(dot + 1);
    // Cuts off everything from the next dot on; without one, find() returns npos and the whole
    // remainder is kept. A third part is therefore not checked: "4.2.x" still reads as {4, 2}.
    second = second.substr(0, second.find('.'));
    if (first.empty() && second.empty())
        return {};
    const auto major = read_number(first);
    const auto minor = read_number(second);
    if (!major || !minor)
        return {};
    return {*major, *minor};
}

std::string_view shelf_xml()
{
    // The view points at a string literal, so it stays valid for the life of the program. Each
    // memberTool name must match a tool name further down, and the Python lines start at column
    // zero because indentation is syntax there.
    static constexpr std::string_view SHELF_XML =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<shelfDocument>\n"
        "  <toolshelf name=\"qor_shelf\" label=\"QOR\" icon=\"NETWORKS_material\">\n"
        "    <memberTool name=\"qor_connect\"/>\n"
        "    <memberTool name=\"qor_disconnect\"/>\n"
        "    <memberTool name=\"qor_change_shader\"/>\n"
        "    <memberTool name=\"qor_capture\"/>\n"
        "  </toolshelf>\n"
        "  <tool name=\"qor_connect\" label=\"QOR Connect\" icon=\"PLASMA_App\">\n"
        "    <script scriptType=\"python\"><![CDATA[\n"
        "import qor_houdini_plugin\n"
        "qor_houdini_plugin.connect()\n"
        "]]></script>\n"
        "  </tool>\n"
        "  <tool name=\"qor_disconnect\" label=\"QOR Disconnect\" icon=\"PLASMA_App\">\n"
        "    <script scriptType=\"python\"><![CDATA[\n"
        "import qor_houdini_plugin\n"
        "qor_houdini_plugin.disconnect()\n"
        "]]></script>\n"
        "  </tool>\n"
        "  <tool name=\"qor_change_shader\" label=\"QOR Shader\" icon=\"PLASMA_App\">\n"
        "    <script scriptType=\"python\"><![CDATA[\n"
        "import qor_houdini_plugin\n"
        "qor_houdini_plugin.change_shader()\n"
        "]]></script>\n"
        "  </tool>\n"
        "  <tool name=\"qor_capture\" label=\"QOR Capture\" icon=\"PLASMA_App\">\n"
        "    <script scriptType=\"python\"><![CDATA[\n"
        "import qor_houdini_plugin\n"
        "qor_houdini_plugin.capture_to_qor()\n"
        "]]></script>\n"
        "  </tool>\n"
        "</shelfDocument>\n";
    return SHELF_XML;
}

Installer::Installer(InstallerContext context)
    : m_ctx(std::move(context))
{
}

// Every failure is thrown as an exception so that a single handler logs it and the function
// returns nullopt. documents_dir() then moves on to its next source.
std::optional<fs::path> Installer::documents_from_registry() const
{
    try {
        if (!m_ctx.registry_values)
            throw std::runtime_error("no registry on this system");
        const auto values = m_ctx.registry_values(
            "HKEY_CURRENT_USER", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders");
        if (!values)
            throw std::runtime_error("the Shell Folders key does not exist");
        // Points into values, which outlives it. The loop does not stop at a match, so the last
        // value named Personal would win.
        const core::Json* personal = nullptr;
        for (const auto& [name, value] : *values) {
            if (name == "Personal")
                personal = &value;
        }
        if (personal == nullptr)
            throw std::runtime_error("the value Personal does not exist");
        if (!personal->is_string())
            throw std::runtime_error("the value Personal is not text");
        // The stored text may contain references such as "%USERPROFILE%\Documents", which have to
        // be replaced before the text can name a folder.
        const std::string expanded = expand_env_references(m_ctx, personal->get<std::string>());
        if (!expanded.empty()) {
            const fs::path folder = m_ctx.path_from_text(expanded);
            if (path_exists(folder))
                return folder;
        }
    } catch (const std::exception& e) {
        qCDebug(lc, "Could not read Documents from registry: %s", e.what());
    }
    return std::nullopt;
}

// On Windows the sources are tried in order: the registry folder, an existing Documents folder
// under OneDrive, then Documents under the profile. The last is returned without checking that it
// exists, so callers that read from it must check themselves.
fs::path Installer::documents_dir() const
{
    if (m_ctx.os_name == "Windows") {
        if (auto folder = documents_from_registry())
            return *folder;
        // An unset USERPROFILE becomes "~", which the next block turns into the home folder. For
        // "~\work" the separator is stripped first, giving home/work, since an absolute right-hand
        // side would replace home in the join.
        std::string profile_text = m_ctx.getenv("USERPROFILE").value_or("~");
        fs::path profile;
        if (!profile_text.empty() && profile_text.front() == '~') {
            std::string rest = profile_text.substr(1);
            while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
                rest.erase(rest.begin());
            profile = rest.empty() ? m_ctx.home : m_ctx.home / m_ctx.path_from_text(rest);
        } else {
            profile = m_ctx.path_from_text(profile_text);
        }
        std::optional<std::string> onedrive = m_ctx.getenv("OneDrive");
        if (!onedrive || onedrive->empty())
            onedrive = m_ctx.getenv("OneDriveConsumer");
        if (onedrive && !onedrive->empty()) {
            const fs::path candidate = m_ctx.path_from_text(*onedrive) / "Documents";
            // The error_code overload makes an unreachable OneDrive folder count as absent instead
            // of throwing out of this function.
            std::error_code ec;
            if (fs::exists(candidate, ec))
                return candidate;
        }
        return profile / "Documents";
    }
    if (m_ctx.os_name == "Linux" && !m_ctx.documents.empty())
        return m_ctx.documents;
    return m_ctx.home / "Documents";
}

fs::path Installer::maya_app_dir() const
{
    // MAYA_APP_DIR overrides the platform default on every system; when set to empty text it
    // counts as unset.
    const std::optional<std::string> custom = m_ctx.getenv("MAYA_APP_DIR");
    if (custom && !custom->empty())
        return m_ctx.path_from_text(*custom);
    if (m_ctx.os_name == "Windows")
        return documents_dir() / "maya";
    if (m_ctx.os_name == "Darwin")
        return m_ctx.home / "Library/Preferences/Autodesk/maya";
    return m_ctx.home / "maya";
}

// An unpacked bundle settles the answer at once. Otherwise the first candidate that holds a
// qor_plugins directory wins, so the order of the list is the order of preference.
fs::path Installer::get_plugin_source_dir() const
{
    if (m_ctx.bundle_dir)
        return *m_ctx.bundle_dir / "qor_plugins";
    const fs::path exe_dir = m_ctx.executable_dir;
    std::vector<fs::path> candidates = {exe_dir / "qor" / "server", exe_dir / "qor", exe_dir};
    // Adds three levels of parents: for /opt/app/bin these are /opt/app, /opt and /. The parent of
    // a root is the root itself, so a shallow folder just repeats a candidate.
    fs::path up = exe_dir;
    for (int i = 0; i < 3; ++i) {
        up = up.parent_path();
        candidates.push_back(up);
    }
    for (const fs::path& folder : candidates) {
        std::error_code ec;
        if (fs::is_directory(folder / "qor_plugins", ec))
            return folder / "qor_plugins";
    }
    // Nothing was found, so the returned path may not exist. It still names a definite place
    // beside the executable, with links resolved where possible and the raw folder used if
    // resolving fails.
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(exe_dir, ec);
    return (ec ? exe_dir : resolved) / "qor_plugins";
}

}  // namespace qor::server
