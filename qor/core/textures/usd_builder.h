#pragma once

#include <filesystem>
#include <string>

#include "qor/core/textures/texture_set.h"

namespace qor::core {

// Writes a material's USD ASCII stage: a "MaterialLibrary" scope (the default prim) holding
// one Material whose UsdPreviewSurface is fed by one UsdUVTexture per texture channel, plus
// a displacement shader pair when the set has a height map. Keeps no state; any thread may
// use it.
class UsdBuilder {
public:
    // Writes the stage for material_id to output_path (its folders are created; an existing
    // file is replaced) and returns the path. Textures inside the stage's folder are written
    // relative to it, others as they are. A channel whose path holds control characters, is
    // not UTF-8 or holds "@@@" is left out with a WARNING. mtlx_filename names the MaterialX
    // document written beside the stage; the stage does not refer to it.
    // Throws std::filesystem::filesystem_error / std::runtime_error when the file cannot be
    // written.
    std::string build(const std::string& material_id, const TextureSet& texture_paths,
                      const std::string& mtlx_filename, const std::filesystem::path& output_path) const;

    // The material's prim name: "-" and blanks become "_", and a leading digit gets a "_"
    // in front, as a USD identifier cannot start with one.
    static std::string prim_name(const std::string& material_id);

    // The stage text for a prim name and texture paths already in their written form.
    static std::string build_usda(const std::string& safe_id, const TextureSet& texture_paths,
                                  const std::string& mtlx_filename = "");
};

}  // namespace qor::core
