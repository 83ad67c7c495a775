#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qor::core {

// What a material document may be before it counts as one that cannot be read. Whatever a
// file holds, reading it then takes memory and time in proportion to these, not to what its
// names would add up to.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t(16) << 20;
// The longest path the system takes (PATH_MAX): a longer name reaches no file.
inline constexpr std::size_t MAX_NAMED_PATH_BYTES = 4096;
// The names of one document together, file prefixes included. A material names one file per
// map, a few dozen of them, each a short path; these bounds are far above that, and keep the
// looking up of what a document names as short as its reading.
inline constexpr std::size_t MAX_NAMED_BYTES = std::size_t(1) << 20;
inline constexpr std::size_t MAX_NAMED_FILES = 4096;
// Elements of a MaterialX document nest a few levels: document, node graph, node, input.
inline constexpr int MAX_ELEMENT_DEPTH = 64;

// Hands each file a material document names to `visit`, as written in it, in order, until
// `visit` returns false: the "filename" inputs of a MaterialX document (with the file prefix
// of the element, or else the nearest one around it, in front), or the asset paths of a USD
// stage in text form; the kind is chosen by the file's suffix. Nothing is kept between names.
// False, with a warning naming the document and the reason, when it cannot be read: not a
// regular file of either kind, unreadable, not parsing, or beyond the bounds above (larger
// than MAX_DOCUMENT_BYTES, a name longer than MAX_NAMED_PATH_BYTES, names adding up to more
// than MAX_NAMED_BYTES or more than MAX_NAMED_FILES of them, elements nested deeper than
// MAX_ELEMENT_DEPTH, or a document type declaration, whose entities could make any value
// grow). A read that `visit` stopped is true.
bool for_each_named_file(const std::filesystem::path& document,
                         const std::function<bool(const std::string& name)>& visit);

// Whether every file the documents name is in the material folder: a path is taken relative
// to its document's folder, and one that leads out of the material folder, or a document that
// cannot be read, means the material is not whole. Nothing outside the folder is looked at;
// the first file found missing ends the reading.
bool named_files_present(const std::filesystem::path& material_folder,
                         const std::vector<std::filesystem::path>& documents);

}  // namespace qor::core
