#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qor::core {

// Texture channel id ("diffuse", "normal" …) to texture file path with forward slashes.
// Channels keep the order of the texture rule table; replacing a value keeps its place.
using TextureSet = nlohmann::ordered_map<std::string, std::string>;

}  // namespace qor::core
