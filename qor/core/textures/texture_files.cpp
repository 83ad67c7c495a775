/*
 * Turns folders and path texts into the file lists and path strings that material documents use.
 * Path handling is purely textual: split() breaks a path into components, join() puts them back
 * together, and both lexical_normal() and document_path() are built from that pair.
 * document_paths() screens each texture path first and makes only the accepted ones relative to
 * the document's folder. Only walk_files() touches the disk, and it reports no errors to its
 * caller.
 */
#include "qor/core/textures/texture_files.h"

#include <algorithm>
#include <system_error>

#include "qor/core/common/pytext.h"

namespace fs = std::filesystem;

namespace qor::core::texture_files {

std::string suffix(std::string_view file_name)
{
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return "";
    return std::string(file_name.substr(dot));
}

std::string stem(std::string_view file_name)
{
    // Built on suffix() so that the two always add up to the whole name: "a.tar.gz" gives "a.tar"
    // and ".gz", while ".hidden" stays whole.
    return std::string(file_name.substr(0, file_name.size() - suffix(file_name).size()));
}

namespace {

void walk_into(const fs::path& folder, std::vector<fs::path>& out)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    // Directory iteration order is unspecified, so entries are collected and sorted before any are
    // output or descended into.
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        // Links are tested first because is_directory() follows them; a link back to a parent
        // folder would otherwise make the recursion loop.
        if (entry.is_symlink(type_ec)) {
            if (fs::is_regular_file(entry.path(), type_ec))
                files.push_back(entry.path());
            continue;
        }
        if (entry.is_directory(type_ec))
            folders.push_back(entry.path());
        else if (entry.is_regular_file(type_ec))
            files.push_back(entry.path());
    }
    const auto by_name = [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    };
    std::sort(files.begin(), files.end(), by_name);
    std::sort(folders.begin(), folders.end(), by_name);
    out.insert(out.end(), files.begin(), files.end());
    for (const fs::path& sub : folders)
        walk_into(sub, out);
}

struct Split {
    bool absolute = false;
    std::vector<std::string> parts;
};

Split split(std::string_view path)
{
    Split s;
    s.absolute = !path.empty() && path.front() == '/';
    std::size_t pos = 0;
    // A missing slash makes next the path's size, so pos ends one past it and the loop stops. ".."
    // is kept as an ordinary component.
    while (pos <= path.size()) {
        const std::size_t next = std::min(path.find('/', pos), path.size());
        const std::string_view part = path.substr(pos, next - pos);
        if (!part.empty() && part != ".")
            s.parts.emplace_back(part);
        pos = next + 1;
    }
    return s;
}

std::string join(bool absolute, const std::vector<std::string>& parts, std::size_t from)
{
    std::string out = absolute ? "/" : "";
    for (std::size_t k = from; k < parts.size(); ++k) {
        if (k != from)
            out += '/';
        out += parts[k];
    }
    // Nothing left to write, as when a relative path equals its folder, becomes "." rather than an
    // empty text.
    return out.empty() ? "." : out;
}

}  // namespace

std::vector<fs::path> walk_files(const fs::path& folder)
{
    std::vector<fs::path> out;
    std::error_code ec;
    if (fs::is_directory(folder, ec))
        walk_into(folder, out);
    return out;
}

std::string lexical_normal(std::string_view path)
{
    const Split s = split(path);
    return join(s.absolute, s.parts, 0);
}

std::string document_path(std::string_view texture_path, const fs::path& document_folder)
{
    const Split texture = split(texture_path);
    const Split folder = split(document_folder.native());
    // Whole components are compared, so folder "/m/wo" does not lead "/m/wood/a.png", whereas
    // "/m/wood" leaves "a.png". The size test must come before std::equal, which would otherwise
    // read past the texture's parts.
    const bool leads = texture.absolute == folder.absolute && folder.parts.size() <= texture.parts.size()
        && std::equal(folder.parts.begin(), folder.parts.end(), texture.parts.begin());
    if (leads)
        return join(false, texture.parts, folder.parts.size());
    return join(texture.absolute, texture.parts, 0);
}

std::string unwritable_reason(std::string_view path)
{
    if (!pytext::is_valid_utf8(path))
        return "text that is not UTF-8";
    for (std::size_t k = 0; k < path.size(); ++k) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters without this cast.
        const auto c = static_cast<unsigned char>(path[k]);
        if (c < 0x20 || c == 0x7f)
            return "control characters";
        // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xc2 && k + 1 < path.size()) {
            const auto next = static_cast<unsigned char>(path[k + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return "control characters";
        }
    }
    return "";
}

DocumentPaths document_paths(const TextureSet& texture_paths, const std::filesystem::path& document_folder)
{
    DocumentPaths out;
    for (const auto& [channel, path] : texture_paths) {
        // The full path is checked, so a bad character in the folder part that document_path()
        // would drop still skips the channel.
        std::string reason = unwritable_reason(path);
        if (reason.empty() && path.find("@@@") != std::string::npos)
            reason = "\"@@@\"";
        if (reason.empty())
            out.written.emplace(channel, document_path(path, document_folder));
        else
            out.skipped.emplace_back(channel, reason);
    }
    return out;
}

}  // namespace qor::core::texture_files
