#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <QImage>
#include <QSize>

#include "qor/core/library/import_folders.h"
#include "qor/core/textures/texture_set.h"
#include "qor/ui/widgets/preview_decoder.h"

// What the folder import and the DCC capture import share beyond the library's folder rules
// (qor/core/library/import_folders.h): the previews of their maps and the material's
// thumbnail. Everything here may run on any thread.
namespace qor::ui {

using core::CUSTOM_RESOLUTION;
using core::DCC_ID_PREFIX;
using core::ImportedMaterialRow;
using core::LOCAL_ID_PREFIX;
using core::MaterialFolders;
using core::copy_texture;
using core::detect_resolution;
using core::folder_size;
using core::is_readable_file_path;
using core::make_material_id;
using core::slug;

inline constexpr int THUMBNAIL_SIZE = 256;
inline constexpr int THUMBNAIL_QUALITY = 90;

// A preview of the map at path fitted within box (aspect kept, smoothly scaled, small images
// enlarged), decoded at that size by the bounded preview decoder: a map whose header declares
// more than a preview may take is refused from its header, with the reason. Anything that is
// not an absolute path to a regular file is never opened. Any thread but the GUI thread: even
// a bounded decode of a large map takes a while.
PreviewImage fitted_preview(const std::filesystem::path& path, QSize box);

// The image at path fitted within box as fitted_preview makes it; a map the preview decode
// refuses for its memory alone (a deep 8K map) is read as conversion reads maps, within
// conversion's own size limit. Null for anything that is not an absolute path to a regular
// file, for what does not decode, and for a map above that limit.
QImage read_fitted(const std::filesystem::path& path, QSize box);

// The image as a JPEG of quality 90; none when it is null or does not encode.
std::optional<std::string> thumbnail_jpeg(const QImage& image);

// The map a thumbnail is made from: the set's diffuse map, else its first map; empty for an
// empty set.
std::string thumbnail_source(const core::TextureSet& set);

// The thumbnail of a texture map, fitted within 256 × 256, as a JPEG; none when the map does
// not decode.
std::optional<std::string> map_thumbnail(const std::filesystem::path& map);

}  // namespace qor::ui
