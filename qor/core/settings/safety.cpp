/*
 * Decides whether outside text may become part of a path and whether a folder counts as a
 * material's own. The text tests are plain ASCII scans. The folder tests bring paths to one
 * absolute form through resolve_path before they compare names. When a path cannot be resolved,
 * is_material_dir and is_within answer false, while is_orphaned throws on an error that leaves
 * absence unproven.
 */
#include "qor/core/settings/safety.h"

#include <system_error>

#include "qor/core/common/pytext.h"
#include "qor/platform/drives.h"

namespace qor::core {

namespace {

// Compares against fixed ranges instead of calling isalnum, which depends on the locale and is
// undefined for a negative char.
bool is_ascii_alnum(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

bool is_safe_id(std::string_view value)
{
    if (value.empty() || value.size() > 128 || !is_ascii_alnum(value.front()))
        return false;
    for (const char c : value)
        if (!is_ascii_alnum(c) && c != '_' && c != '-')
            return false;
    return true;
}

bool is_safe_id(const Json& value)
{
    return value.is_string() && is_safe_id(std::string_view(value.get_ref<const std::string&>()));
}

bool is_safe_resolution(std::string_view value)
{
    if (value.size() < 2 || value.size() > 3 || value.back() != 'K')
        return false;
    for (std::size_t i = 0; i + 1 < value.size(); ++i)
        if (!is_digit(value[i]))
            return false;
    return true;
}

bool is_safe_resolution(const Json& value)
{
    return value.is_string() && is_safe_resolution(std::string_view(value.get_ref<const std::string&>()));
}

std::string safe_format(std::string_view value, std::string_view fallback)
{
    const std::string upper = pytext::ascii_upper(value);
    if (upper == "JPG" || upper == "PNG")
        return upper;
    return std::string(fallback);
}

std::string safe_format(const Json& value, std::string_view fallback)
{
    if (!value.is_string())
        return std::string(fallback);
    return safe_format(std::string_view(value.get_ref<const std::string&>()), fallback);
}

std::filesystem::path resolve_path(const std::filesystem::path& path)
{
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path));
    resolved = resolved.lexically_normal();
    // "/a/b/" ends in an empty component, which parent_path drops to leave "/a/b"; the bare root
    // "/" has no relative part and is kept.
    if (!resolved.has_filename() && resolved.has_relative_path())
        resolved = resolved.parent_path();
    return resolved;
}

bool is_material_dir(const std::filesystem::path& path, std::string_view material_id)
{
    if (!is_safe_id(material_id))
        return false;
    std::filesystem::path resolved;
    try {
        resolved = resolve_path(path);
    } catch (const std::exception&) {
        return false;
    }
    if (resolved.parent_path().filename() != "materials" || resolved.parent_path() == resolved)
        return false;
    const std::string name = resolved.filename().string();
    if (name == material_id)
        return true;
    // For the id "WoodFloor043" (12 characters) the name "WoodFloor043_2K" has 15, more than 13,
    // holds "_" at index 12 and leaves "2K" for the resolution test. "WoodFloor0431_2K" fails,
    // since index 12 holds "1".
    if (name.size() <= material_id.size() + 1 || name.compare(0, material_id.size(), material_id) != 0
        || name[material_id.size()] != '_')
        return false;
    return is_safe_resolution(std::string_view(name).substr(material_id.size() + 1));
}

bool drive_present(const std::filesystem::path& path)
{
    if (!path.is_absolute())
        return true;
    try {
        return !qor::platform::drive_probe()->is_absent(path);
    } catch (const std::exception&) {
        // A failed probe counts as an absent drive, so is_orphaned answers false and the folder is
        // not called lost.
        return false;
    }
}

bool is_orphaned(const std::optional<std::string>& cache_path)
{
    if (!cache_path || cache_path->empty())
        return true;
    const std::filesystem::path path(*cache_path);
    // Tested before the status call, because a folder on a detached drive would look just like a
    // deleted one.
    if (!drive_present(path))
        return false;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory
        && ec != std::errc::too_many_symbolic_link_levels)
        throw std::filesystem::filesystem_error("cannot test the material folder", path, ec);
    return !std::filesystem::exists(status);
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& root)
{
    std::filesystem::path resolved_path, resolved_root;
    try {
        resolved_path = resolve_path(path);
        resolved_root = resolve_path(root);
    } catch (const std::exception&) {
        return false;
    }
    auto p = resolved_path.begin();
    for (auto r = resolved_root.begin(); r != resolved_root.end(); ++r, ++p) {
        // A path that ends before the root does is outside it: "/lib" is not within "/lib/x".
        // Equal paths run through the whole loop and give true.
        if (p == resolved_path.end() || *p != *r)
            return false;
    }
    return true;
}

}  // namespace qor::core
