#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <QRegularExpression>

#include "qor/core/catalogue/database.h"
#include "qor/core/library/staging.h"

// The folder rules the folder import and the DCC capture import share: material ids, the
// resolution token of a texture folder, the library layout of an imported material and its
// catalogue row. Everything here may run on any thread.
namespace qor::core {

inline constexpr const char* LOCAL_ID_PREFIX = "local_";
inline constexpr const char* DCC_ID_PREFIX = "dcc_";
// Longest slug each prefix takes, so that prefix, slug, "_" and six digits stay within the
// 128 characters of a safe material id.
inline constexpr std::size_t LOCAL_SLUG_LIMIT = 115;
inline constexpr std::size_t DCC_SLUG_LIMIT = 117;

inline constexpr const char* CUSTOM_RESOLUTION = "Custom";

// The name lower-cased, every run of characters other than a-z and 0-9 made one "_", and "_"
// trimmed from both ends; may be empty.
std::string slug(std::string_view text);

// prefix, the slug of name (cut to the prefix's limit, trailing "_" trimmed), "_" and the first
// six lower-case hexadecimal digits of a random UUID.
std::string make_material_id(std::string_view prefix, std::string_view name);

// The id itself when nothing in the library goes by it yet (no material folder, none being
// built or replaced, no thumbnail), else the same id with a new random six-digit ending in
// place of its own, so that an import never takes the place of what is there. Throws
// std::runtime_error when no free id turns up.
std::string unused_material_id(const std::filesystem::path& library_root, const std::string& id);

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

// The folders of one imported material under the library root. The material is built in a
// hidden folder beside its place (materials/.<id>.partial) and moved there only once complete,
// so an import that fails, or is still running when the program ends, leaves nothing that looks
// like a material. Until kept, the object takes what the import made with it when it goes: the
// folder it was building, and the material folder once installed. The thumbnail goes in only
// once the catalogue records the material (see thumbnail_folder.h).
class MaterialFolders {
public:
    // Refuses an id that is not a safe material id, and one whose material folder (a link
    // included) or thumbnail is there already; then makes the folder the material is built in,
    // with its textures folder. Throws std::runtime_error or std::filesystem::filesystem_error.
    MaterialFolders(const std::filesystem::path& library_root, const std::string& id);
    ~MaterialFolders();
    MaterialFolders(const MaterialFolders&) = delete;
    MaterialFolders& operator=(const MaterialFolders&) = delete;

    // Where the finished material lives: <root>/materials/<id>.
    const std::filesystem::path& material() const { return m_build.final_path(); }
    // Where it is built until then, and its textures folder.
    const std::filesystem::path& build() const { return m_build.path(); }
    std::filesystem::path textures() const { return build() / "textures"; }
    // <root>/thumbnails, and the material's thumbnail in it.
    const std::filesystem::path& thumbnails() const { return m_thumbnails; }
    std::filesystem::path thumbnail() const;

    // Moves the finished material to its place, where nothing may stand: a folder that turned
    // up there meanwhile is left alone and the import fails.
    void install();
    // The catalogue records the material: nothing of it goes any more.
    void keep() { m_kept = true; }

private:
    std::string m_id;
    std::filesystem::path m_thumbnails;
    StagingFolder m_build;
    bool m_installed = false;
    bool m_kept = false;
};

// Copies a texture file flat into the textures folder under its own name, replacing one of the
// same name. Anything but a regular file (or a link to one) is refused before it is opened.
// Returns the copy's path.
std::filesystem::path copy_texture(const std::filesystem::path& source, const std::filesystem::path& textures_dir);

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
    MaterialRecord record() const;
};

}  // namespace qor::core
