#pragma once

// A generated ambientCG manifest as the maker's proxy serves it, for the start-up benchmarks.

#include <cstdio>
#include <string>

#include "qor/core/common/json_text.h"

namespace qor::bench {

// `count` entries with ids that are unique up to 20,000 per letter of the alphabet; `variant`
// goes into every display name, so two variants differ in every entry.
inline std::string generated_manifest(int count, const std::string& variant = "")
{
    using qor::core::Json;
    const char* words[] = {"Bricks", "Wood", "Metal", "Ground", "Tiles", "Fabric", "Rock", "Plaster",
                           "Concrete", "Leather", "Marble", "Paint"};
    const char* maps[] = {"Color", "Roughness", "NormalGL", "NormalDX", "Displacement", "AmbientOcclusion"};
    Json materials = Json::array();
    for (int i = 0; i < count; ++i) {
        const char* word = words[i % 12];
        char id[32];
        // Twelve words times a thousand numbers, then a letter for each further 12,000.
        const int round = i / 12000;
        std::snprintf(id, sizeof id, "%s%03d%s", word, i / 12 % 1000,
                      round == 0 ? "" : std::string(1, static_cast<char>('A' + round - 1)).c_str());
        Json m = {{"id", id},
                  {"display_name", std::string(word) + " " + std::to_string(i / 12) + variant},
                  {"tags", {word, "pbr", i % 2 ? "outdoor" : "indoor"}},
                  {"maps", Json::array()},
                  {"resolutions", {"1K", "2K", "4K", "8K"}},
                  {"download_count", (i * 7919) % 50000},
                  {"creation_method", i % 3 ? "Photogrammetry" : "Substance Designer"}};
        for (int k = 0; k < 4 + i % 3; ++k)
            m["maps"].push_back(maps[k]);
        materials.push_back(std::move(m));
    }
    return qor::core::json_text::dumps(Json{{"last_synced", "2026-06-01T00:00:00+00:00"},
                                            {"version", 1},
                                            {"count", count},
                                            {"materials", materials}});
}

}  // namespace qor::bench
