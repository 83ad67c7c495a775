#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/core/textures/texture_set.h"

// File-name and folder-walk rules shared by the texture matcher, the material writers and
// the texture converter. On this platform "/" is the only separator: a backslash is an
// ordinary character of a file name and is kept as it is.
namespace qor::core::texture_files {

// The suffix of a file name from its last dot ("" when there is none, or when the only
// dot is the first character); the stem is the name without it.
std::string suffix(std::string_view file_name);
std::string stem(std::string_view file_name);

// Every regular file under folder (links to files count), the folder's own files first,
// then each sub-folder's files followed by those of its own sub-folders. Entries of a
// folder are taken in byte order of their names, so the walk is the same on every run.
// Links to folders are not followed; a folder that cannot be read contributes nothing.
// A path that is no folder yields nothing.
std::vector<std::filesystem::path> walk_files(const std::filesystem::path& folder);

// A path text with empty and "." components dropped ("a//./b/" -> "a/b").
std::string lexical_normal(std::string_view path);

// The text written into a material document for a texture: its path relative to the
// document's folder when the folder's components lead it, else the texture's own path,
// both lexically normalised. Nothing is resolved.
std::string document_path(std::string_view texture_path, const std::filesystem::path& document_folder);

// Why a texture path cannot be written into a material document, or "" when it can: text
// that is not UTF-8, or that holds control characters.
std::string unwritable_reason(std::string_view path);

// The texture paths as a document in document_folder writes them, and the channels left
// out because their paths cannot be written safely (channel, reason).
struct DocumentPaths {
    TextureSet written;
    std::vector<std::pair<std::string, std::string>> skipped;
};
DocumentPaths document_paths(const TextureSet& texture_paths, const std::filesystem::path& document_folder);

}  // namespace qor::core::texture_files
