#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qor::core {

// The files a material document names, as written in it: the "filename" inputs of a MaterialX
// document (with the file prefixes of the elements around them), or the asset paths of a USD
// stage in text form; chosen by the file's suffix. None when the file cannot be read, is not
// a document of either kind, does not parse, or is larger than a material document can be.
std::optional<std::vector<std::string>> files_named_by(const std::filesystem::path& document);

// Whether every file the documents name is in the material folder: a path is taken relative
// to its document's folder, and one that leads out of the material folder, or a document that
// cannot be read, means the material is not whole. Nothing outside the folder is looked at.
bool named_files_present(const std::filesystem::path& material_folder,
                         const std::vector<std::filesystem::path>& documents);

}  // namespace qor::core
