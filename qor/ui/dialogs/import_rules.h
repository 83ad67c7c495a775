#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>
#include <QRegularExpression>
#include <QSize>

#include "qor/core/catalogue/database.h"
#include "qor/core/textures/texture_set.h"

// What the folder import and the DCC capture import share: material ids, the resolution token
// of a texture folder, the library layout of an imported material, its thumbnail and its
// catalogue row. Everything here may run on any thread.
namespace qor::ui {

inline constexpr const char* LOCAL_ID_PREFIX = "local_";
inline constexpr const char* DCC_ID_PREFIX = "dcc_";
// Longest slug each prefix takes, so that prefix, slug, "_" and six digits stay within the
// 128 characters of a safe material id.
inline constexpr std::size_t LOCAL_SLUG_LIMIT = 115;
inline constexpr std::size_t DCC_SLUG_LIMIT = 117;

inline constexpr int THUMBNAIL_SIZE = 256;
inline constexpr int THUMBNAIL_QUALITY = 90;
inline constexpr const char* CUSTOM_RESOLUTION = "Custom";

// The name lower-cased, every run of characters other than a-z and 0-9 made one "_", and "_"
// trimmed from both ends; may be empty.
std::string slug(std::string_view text);

// prefix, the slug of name (cut to the prefix's limit, trailing "_" trimmed), "_" and the first
// six lower-case hexadecimal digits of a random UUID.
std::string make_material_id(std::string_view prefix, std::string_view name);

// A resolution token 1K, 2K, 4K or 8K standing on its own between non-word characters
// (letters and digits in the Unicode sense, and "_"), in any letter case.
const QRegularExpression& resolution_pattern();

// The token of the first entry of folder (files and sub-folders, not descending, in the file
// system's order) whose name carries one, in upper case; "Custom" when none does. Throws
// std::filesystem::filesystem_error when the folder cannot be listed.
std::string detect_resolution(const std::filesystem::path& folder);

// Total size of the regular files under folder, sub-folders included; links are not followed.
std::int64_t folder_size(const std::filesystem::path& folder);

// Whether path is absolute and names a regular file or a link to one. Nothing is opened.
bool is_readable_file_path(const std::filesystem::path& path);

// The image at path decoded to fit within box (aspect kept, smoothly scaled, small images
// scaled up), read at that size where the format allows. Null for anything that is not an
// absolute path to a regular file, and for what Qt cannot decode.
QImage read_fitted(const std::filesystem::path& path, QSize box);

// Writes image as a JPEG (quality 90) through a temporary file renamed over target, so a link
// at target is replaced. False when it could not be written; nothing is left behind then.
bool write_jpeg_replacing(const QImage& image, const std::filesystem::path& target);

// The folders of one imported material under the library root.
struct MaterialFolders {
    std::filesystem::path material;  // <root>/materials/<id>
    std::filesystem::path textures;  // <material>/textures
    std::filesystem::path thumbnails;  // <root>/thumbnails
};

// Refuses an id that is not a safe material id, then creates <root>/materials/<id>/textures
// (an existing one is reused). A material or textures folder that is a link is refused.
// Throws std::runtime_error or std::filesystem::filesystem_error.
MaterialFolders prepare_material_folders(const std::filesystem::path& library_root, const std::string& id);

// Copies a texture file flat into the textures folder under its own name, replacing one of the
// same name. Anything but a regular file (or a link to one) is refused before it is opened.
// Returns the copy's path.
std::filesystem::path copy_texture(const std::filesystem::path& source, const std::filesystem::path& textures_dir);

// The map a thumbnail is made from: the set's diffuse map, else its first map; empty for an
// empty set.
std::string thumbnail_source(const core::TextureSet& set);

// Writes the 256 × 256 thumbnail of a texture map; false when the map does not decode or the
// file cannot be written.
bool write_map_thumbnail(const std::filesystem::path& map, const std::filesystem::path& target);

// The catalogue record both import pipelines write.
struct ImportedMaterialRow {
    std::string id;
    std::string name;
    std::string category;
    std::filesystem::path cache_path;
    std::filesystem::path usda_path;
    std::filesystem::path mtlx_path;
    std::filesystem::path local_thumb_path;  // empty when there is no thumbnail
    std::string resolution;
    std::int64_t cache_size_bytes = 0;
    std::vector<std::string> available_maps;
    std::vector<std::string> tags;

    // The 15 catalogue columns: source "local", downloaded, one resolution.
    core::MaterialRecord record() const;
};

}  // namespace qor::ui
