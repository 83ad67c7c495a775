#include "qor/core/common/remove_tree.h"

#include <system_error>

namespace fs = std::filesystem;

namespace qor::core {

namespace {

void remove_contents(const fs::path& folder)
{
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // The entry's own status: a link to a folder is a link here, not a folder.
        if (it->symlink_status(entry_ec).type() == fs::file_type::directory) {
            remove_contents(it->path());
            fs::remove(it->path(), entry_ec);
        } else {
            fs::remove(it->path(), entry_ec);
        }
    }
}

}  // namespace

fs::path without_trailing_dots(const fs::path& path)
{
    fs::path out = path;
    while (out.has_relative_path() && (out.filename().empty() || out.filename() == "."))
        out = out.parent_path();
    return out;
}

bool remove_tree_best_effort(const fs::path& path)
{
    // "folder/" and "folder/." name what a link at "folder" points to: look at the link itself.
    const fs::path folder = without_trailing_dots(path);
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (ec || status.type() == fs::file_type::not_found)
        return status.type() == fs::file_type::not_found;
    if (status.type() == fs::file_type::directory)
        remove_contents(folder);
    fs::remove(folder, ec);
    return fs::symlink_status(folder, ec).type() == fs::file_type::not_found;
}

}  // namespace qor::core
