#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/core/textures/texture_set.h"

namespace qor::core {

struct TextureRule;

// How well one file fits one channel.
struct TextureScore {
    std::string path;  // forward slashes, as in a TextureSet
    std::string role;  // channel id
    int score = 0;     // TextureMatcher::W_TOKEN or W_LOOSE
    std::string note;  // normal maps: "DirectX", "OpenGL" or ""; empty for other channels
};

// Sorts the image files of a texture folder (sub-folders included) into texture channels
// by their file names alone; no image is opened. Stateless and safe on any thread.
class TextureMatcher {
public:
    // The name carries one of the channel's suffix tokens ("Wood_Color.png").
    static constexpr int W_TOKEN = 10;
    // The name merely contains one of the channel's keywords ("WoodColor.png").
    static constexpr int W_LOOSE = 4;

    // For each channel of the texture rule table, in table order, the file that fits it
    // best: higher score first, then the shorter file name, then the first listed. A path
    // is the folder as given followed by the file's path below it, with "/" separators;
    // one file may serve several channels. A missing folder or a file yields an empty set.
    static TextureSet get_best_paths(const std::filesystem::path& directory);

    // The winning score of each channel, in the same order as get_best_paths.
    static nlohmann::ordered_map<std::string, TextureScore> classify(const std::filesystem::path& directory);

    // W_TOKEN, W_LOOSE or 0 for a file stem (name without its last extension) and a rule.
    static int score_stem(std::string_view stem, const TextureRule& rule);

    // The normal-map convention a stem names: "DirectX" ("dx"), "OpenGL" ("gl") or "".
    static std::string normal_note(std::string_view stem);
};

}  // namespace qor::core
