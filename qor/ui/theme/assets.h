#pragma once

#include <filesystem>
#include <optional>

namespace qor::ui {

// The folder of icons, logos and fonts that the interface reads: the program's assets folder
// unless another has been set. Every window that reads an asset asks here.
std::filesystem::path assets_dir();

// Points assets_dir() at another folder (tests, the gallery); none restores the default.
void set_assets_dir(std::optional<std::filesystem::path> folder);

}  // namespace qor::ui
