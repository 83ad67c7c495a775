#pragma once

#include <filesystem>

namespace qor::ui {

// The program's log file, qor.log in the per-user log folder. Looked up afresh at each call,
// so it follows the environment the folders are read from.
std::filesystem::path log_file();

}  // namespace qor::ui
