#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor/core/common/json_text.h"

// The rules every use of an outside id, resolution, format or folder goes through before it
// becomes part of a path, or before a folder is deleted. No function here writes to disk, and
// every thread may call them at once.
namespace qor::core {

// A material id: 1 to 128 characters, the first an ASCII letter or digit, the others ASCII
// letters, digits, "_" or "-". Anything that is not text is not an id.
bool is_safe_id(std::string_view value);
bool is_safe_id(const Json& value);
inline bool is_safe_id(const char* value) { return value != nullptr && is_safe_id(std::string_view(value)); }
inline bool is_safe_id(const std::string& value) { return is_safe_id(std::string_view(value)); }

// A resolution token: one or two ASCII digits and an upper-case "K" ("2K", "16K", "02K").
bool is_safe_resolution(std::string_view value);
bool is_safe_resolution(const Json& value);
inline bool is_safe_resolution(const char* value) { return value != nullptr && is_safe_resolution(std::string_view(value)); }
inline bool is_safe_resolution(const std::string& value) { return is_safe_resolution(std::string_view(value)); }

// "JPG" or "PNG" for a text that is one of them in any letter case; otherwise `fallback`,
// returned as given.
std::string safe_format(std::string_view value, std::string_view fallback = "JPG");
std::string safe_format(const Json& value, std::string_view fallback = "JPG");
inline std::string safe_format(const char* value, std::string_view fallback = "JPG")
{
    return safe_format(std::string_view(value != nullptr ? value : ""), fallback);
}
inline std::string safe_format(const std::string& value, std::string_view fallback = "JPG")
{
    return safe_format(std::string_view(value), fallback);
}

// Whether `path`, made absolute with links and ".." resolved, is a material folder of that
// material: its parent folder is named "materials" and its own name is the id ("materials/<id>",
// an imported material) or the id, "_" and a resolution token ("materials/<id>_<res>", a
// download). The folder need not exist. False for an unsafe id and for any file-system error.
bool is_material_dir(const std::filesystem::path& path, std::string_view material_id);

// False only when the path lies on a removable drive that is not attached now (see the
// platform's drive probe); relative paths count as present.
bool drive_present(const std::filesystem::path& path);

// Whether a downloaded material's recorded folder counts as lost: an empty or missing path
// does; a folder on an absent drive does not; otherwise it does when nothing exists there.
// A file-system error other than absence is thrown (std::filesystem::filesystem_error).
bool is_orphaned(const std::optional<std::string>& cache_path);

// Whether `path` is `root` or lies inside it, after both are resolved as in is_material_dir,
// comparing whole components ("lib" does not contain "library/x"). False on a file-system error.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// A path made absolute, with links followed as far as it exists and "." and ".." resolved;
// a trailing separator is dropped. Throws std::filesystem::filesystem_error.
std::filesystem::path resolve_path(const std::filesystem::path& path);

}  // namespace qor::core
