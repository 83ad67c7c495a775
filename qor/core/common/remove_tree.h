#pragma once

#include <filesystem>

namespace qor::core {

// Removes a folder with everything in it as far as it can: what cannot be removed stays and
// the rest still goes. Links are removed themselves and never followed, the folder included:
// a `folder` that is a link loses only the link. Returns whether nothing is left at `folder`.
// A trailing separator or "." is dropped first, so "link/" loses the link too.
bool remove_tree_best_effort(const std::filesystem::path& folder);

// The path without trailing separators and "." components, so that its last component is the
// entry itself: "a/b/" and "a/b/." give "a/b", where the system would look through a link at b.
std::filesystem::path without_trailing_dots(const std::filesystem::path& path);

}  // namespace qor::core
