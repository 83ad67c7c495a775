/*
 * Decides which folder counts as an installation and which relative paths and link targets an
 * update may use. install_root finds the folder and tests it with writable; safe_rel and link_ok
 * judge one entry by its text, while link_chain_ok follows a link through a whole layout held in a
 * map. join_rel turns an accepted path into one on disk, and require_no_link_parents looks at the
 * real folders on the way. The text checks have to come first, because join_rel accepts whatever
 * it is given.
 */
#include "qor/core/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "qor/core/common/pytext.h"

namespace fs = std::filesystem;

namespace qor::core::selfupdate {
namespace {

// The parts are views into text, so text must outlive them. Empty parts are kept: "a//b" gives
// "a", "", "b", and an empty text gives one empty part, so the result is never an empty list.
std::vector<std::string_view> split_slash(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

fs::path work_dir(const fs::path& root)
{
    return root / WORK_DIR;
}

fs::path file_list_path(const fs::path& root)
{
    return root / FILE_LIST;
}

// True when a file can be both created and removed directly in root. The work folder is made on
// the way and stays behind.
bool writable(const fs::path& root)
{
    std::error_code ec;
    fs::create_directories(work_dir(root), ec);
    if (ec)
        return false;
    // The process number keeps two programs running at once from sharing a probe.
    const fs::path probe = root / (".qor-probe-" + std::to_string(::getpid()));
    // Never through a link that someone left at the probe's name.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return ::unlink(probe.c_str()) == 0;
}

std::optional<fs::path> install_root(const UpdateContext& ctx)
{
    if (!is_compiled(ctx) || is_onefile(ctx))
        return std::nullopt;
    std::error_code ec;
    // Links are resolved first, so a program started through a link still leads to its real
    // folder.
    const fs::path exe = fs::canonical(ctx.executable, ec);
    if (ec)
        return std::nullopt;
    const fs::path candidate = exe.parent_path();
    const fs::file_status marker = fs::symlink_status(candidate / ctx.uninstaller_name, ec);
    if (ec || !fs::exists(marker))
        return std::nullopt;
    // Asked last because writable creates the work folder; the checks above keep it out of folders
    // without the marker.
    if (!writable(candidate))
        return std::nullopt;
    return candidate;
}

bool safe_rel(const Json& p)
{
    return p.is_string() && safe_rel(std::string_view(p.get_ref<const std::string&>()));
}

bool safe_rel(std::string_view p)
{
    if (p.empty() || !pytext::is_valid_utf8(p) || pytext::length(p) > 400)
        return false;
    if (p.find('\\') != std::string_view::npos || p.find(':') != std::string_view::npos
        || p.find('\0') != std::string_view::npos)
        return false;
    // Keeps entries off the engine's own data. The work folder is compared as a prefix, so
    // ".qor_update/x" and ".qor_update2" are both refused; the file list is refused by its exact
    // name at the root.
    if (p.front() == '/' || starts_with(p, WORK_DIR) || p == FILE_LIST)
        return false;
    const std::vector<std::string_view> parts = split_slash(p);
    for (std::string_view part : parts) {
        if (part.empty() || part == "." || part == "..")
            return false;
    }
    // The last part alone is compared, in lower case: "bin/Unins000.exe" is refused, "unins/a" is
    // not. install_root looks for the uninstaller as its marker, so losing it would make the
    // installation unrecognisable.
    return !starts_with(pytext::ascii_lower(parts.back()), "unins");
}

// Works out from the text where the target ends, starting in the link's folder. For rel "lib/x",
// "../y" comes to "y" and passes, while "../../y" comes to "../y" and is refused. Other links on
// the way are left to link_chain_ok.
bool link_ok(std::string_view rel, const Json& target_value)
{
    if (!target_value.is_string())
        return false;
    const std::string& target = target_value.get_ref<const std::string&>();
    // A ":" could name a drive or a stream on some systems, and a NUL cannot be stored in a
    // link: both are refused outright.
    if (target.empty() || target.front() == '/' || target.find('\\') != std::string::npos
        || target.find(':') != std::string::npos || target.find('\0') != std::string::npos)
        return false;
    const std::size_t slash = rel.rfind('/');
    const std::string folder(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
    std::vector<std::string_view> joined;
    const std::string whole = folder.empty() ? target : folder + "/" + target;
    for (std::string_view part : split_slash(whole)) {
        if (part.empty() || part == ".")
            continue;
        // A ".." cancels the part before it and is kept when there is none. A kept ".." stays in
        // front for good, so testing the first part is enough; an empty result is the root itself
        // and passes.
        if (part == ".." && !joined.empty() && joined.back() != "..")
            joined.pop_back();
        else
            joined.push_back(part);
    }
    return joined.empty() || joined.front() != "..";
}

bool link_chain_ok(const std::map<std::string, std::string>& links, std::string_view rel)
{
    // As the system resolves a path: each link met, the last part of a path included, is
    // replaced by its target, read from the link's folder. As many links as the system follows
    // in one path, and no more.
    constexpr int MAX_LINKS = 40;
    auto link = links.find(std::string(rel));
    if (link == links.end())
        return true;
    std::vector<std::string> current;
    const std::vector<std::string_view> own = split_slash(rel);
    for (std::size_t i = 0; i + 1 < own.size(); ++i)
        current.emplace_back(own[i]);
    std::vector<std::string> pending;  // parts still to walk, the next one last
    auto push_target = [&](const std::string& target) {
        const std::vector<std::string_view> parts = split_slash(target);
        // Pushed in reverse, so the target's first part is popped next and the rest of the
        // interrupted path waits below it.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            pending.emplace_back(*it);
    };
    push_target(link->second);
    int followed = 1;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".")
            continue;
        // Applied after links have been replaced, so it leaves the folder a link led to, which can
        // differ from the one written in the text.
        if (part == "..") {
            if (current.empty())
                return false;  // above the root
            current.pop_back();
            continue;
        }
        current.push_back(part);
        // The map is keyed by the full path from the root, so that path is rebuilt after each
        // step. With "a" → "b/c" and "b" → "d", the walk meets "b", swaps it for "d" and ends at
        // "d/c".
        std::string joined;
        for (const std::string& c : current)
            joined += (joined.empty() ? "" : "/") + c;
        link = links.find(joined);
        if (link == links.end())
            continue;
        // The count starts at 1 for the link at rel, so the 41st link is refused. "a" → "a" ends
        // here too.
        if (++followed > MAX_LINKS)
            return false;  // a loop, or a chain no system would follow
        current.pop_back();
        push_target(link->second);
    }
    return true;
}

fs::path join_rel(const fs::path& root, std::string_view rel)
{
    fs::path out = root;
    for (std::string_view part : split_slash(rel))
        out /= fs::path(std::string(part));
    return out;
}

// The last part is not looked at, so the entry itself may be a link. Folders that do not exist yet
// pass.
void require_no_link_parents(const fs::path& root, std::string_view rel)
{
    const std::vector<std::string_view> parts = split_slash(rel);
    fs::path current = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        current /= fs::path(std::string(parts[i]));
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(current, ec)))
            throw fs::filesystem_error("Refusing to go through a symbolic link", current,
                                       std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
}

}  // namespace qor::core::selfupdate
