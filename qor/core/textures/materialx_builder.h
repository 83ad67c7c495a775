#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "qor/core/common/json_text.h"
#include "qor/core/textures/texture_set.h"
#include "qor/core/textures/xml_tree.h"

namespace qor::core {

// Constant shading values captured from a DCC: slot name to a number (float slots) or a
// list of at least three numbers (colour slots). Slots: diffuse, base_color, roughness,
// metalness, emission, opacity, ior; other keys are ignored.
using MaterialConstants = Json;

// Writes a material's MaterialX document (version 1.39, standard_surface): one image node
// per texture channel, a normal map, a displacement shader when there is a height map, and
// the constants for inputs no texture drives. Keeps no state; any thread may use it.
class MaterialXBuilder {
public:
    // Writes the document for material_id to output_path (its folders are created; an
    // existing file is replaced) and returns the path. Textures inside the document's
    // folder are written relative to it ("textures/Color.jpg"), others as they are. A
    // channel whose path holds control characters, is not UTF-8 or holds "@@@" is left out
    // with a WARNING. constants may be null or an object.
    // Throws std::filesystem::filesystem_error / std::runtime_error when the file cannot be
    // written, and std::invalid_argument for a colour constant whose first three elements
    // are not all numbers (no document is written then).
    std::string build(const std::string& material_id, const TextureSet& texture_paths,
                      const std::filesystem::path& output_path,
                      const MaterialConstants& constants = MaterialConstants()) const;

    // The document text for texture paths already in their written form; touches no file.
    std::string document_text(const std::string& material_id, const TextureSet& rel_paths,
                              const MaterialConstants& constants = MaterialConstants()) const;

private:
    xml_tree::Element build_xml(const std::string& material_id, const TextureSet& rel_paths,
                                const MaterialConstants& constants) const;
};

}  // namespace qor::core
