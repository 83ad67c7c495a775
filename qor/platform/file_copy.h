#pragma once

#include <filesystem>

namespace qor::platform {

// Copies one file with its modification time and permission bits, always readable and writable
// by its owner so that a later copy can replace it. The copy goes to a temporary file in the
// target's folder that is then renamed over the target, so a link standing at the target is
// itself replaced, never written through. Throws std::filesystem::filesystem_error; the
// temporary file is removed then.
void copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace qor::platform
