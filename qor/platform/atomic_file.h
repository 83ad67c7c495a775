#pragma once

#include <filesystem>
#include <string_view>

namespace qor::platform {

// Writes bytes to a temporary file in the target's folder, flushes it to disk and renames it
// over the target, so that a crash leaves either the old or the new content, never a mix.
// The folder must exist. A new file gets `mode`; a replaced file keeps its own permissions.
// A target that is a symbolic link stays one: the file at the end of its links is written
// (the temporary file lies beside that file), created when the link dangles.
// Throws std::filesystem::filesystem_error on failure; the temporary file is removed then.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       std::filesystem::perms mode = std::filesystem::perms(0644));

// The same replacement without the flush: readers only ever see the old or the whole new
// content, but a crash soon after may leave the old content or an empty file. For files the
// program can make again (thumbnails), where a flush per file costs more than the write. A
// link at the name is itself replaced, never written through.
void replace_file(const std::filesystem::path& target, std::string_view bytes,
                  std::filesystem::perms mode = std::filesystem::perms(0644));

}  // namespace qor::platform
