/*
 * Builds the instruction text for one material from a fixed template and a table of category
 * hints. build_prompt() looks up the hint through category_hint(), then copies the template piece
 * by piece, putting the values where the fields stand. The template and the field list in
 * build_prompt() depend on each other: both must hold the same fields in the same order. The data
 * is constant, so calls share nothing that changes.
 */
#include "qor/ai_tagging/prompts.h"

namespace qor::ai_tagging {

// Each field must occur here, in the order name, category, hint, as build_prompt() searches
// forward only. The request for comma-separated tags matches OllamaClient::parse_tags(), which
// splits at commas and also drops a "Tags:" label if the model repeats the closing one.
const std::string_view MATERIAL_ANALYSIS_PROMPT =
    "Analyze this PBR material thumbnail and generate 10-15 descriptive tags.\n"
    "\n"
    "Describe the material across these dimensions (pick the most relevant ones):\n"
    "- Primary substance (e.g. metal, wood, stone, concrete, fabric, plastic, water)\n"
    "- Dominant colors (e.g. dark gray, warm brown, neon green, pastel blue)\n"
    "- Surface texture (e.g. smooth, rough, brushed, grainy, porous, cracked)\n"
    "- Pattern type (e.g. voronoi, grid, fractal, organic, woven, tiled, random)\n"
    "- Reflectivity (e.g. matte, glossy, metallic, emissive, satin)\n"
    "- Opacity (e.g. opaque, translucent, transparent, subsurface)\n"
    "- Art style (e.g. photorealistic, stylized, sci-fi, natural, industrial)\n"
    "- Shape language (e.g. sharp, rounded, crystalline, fluid, jagged)\n"
    "- Detail level (e.g. minimalist, intricate, noisy, clean)\n"
    "- Mood/vibe (e.g. eerie, warm, clinical, serene, gritty, vibrant)\n"
    "- Use case (e.g. terrain, wall, floor, vehicle, UI background, VFX)\n"
    "\n"
    "Material: {name}\n"
    "Category: {category}\n"
    "{category_hint}\n"
    "Rules:\n"
    "- Output ONLY comma-separated tags, nothing else\n"
    "- Lowercase, 1-3 words per tag\n"
    "- Be specific: \"brushed aluminum\" not \"metal\"\n"
    "- Focus on what you SEE in the image\n"
    "\n"
    "Tags:";

// The array size is part of the type and is repeated in the header, so adding a hint means raising
// both numbers. Too small a number fails to compile; too large a one leaves pairs with an empty
// key, which an empty category would then match.
const std::array<std::pair<std::string_view, std::string_view>, 22> CATEGORY_HINTS = {{
    {"Brick", "Focus on: brick pattern, mortar condition, weathering, color variation"},
    {"Ceramic", "Focus on: glaze type, tile pattern, surface finish, grout"},
    {"Concrete", "Focus on: surface finish, cracks, staining, aggregate visibility"},
    {"Fabric", "Focus on: weave type, material feel, pattern, drape quality"},
    {"Ground", "Focus on: soil type, debris, vegetation, moisture level"},
    {"Leather", "Focus on: grain pattern, finish, wear, stitching"},
    {"Marble", "Focus on: vein pattern, color variation, polish level"},
    {"Metal", "Focus on: finish (brushed/polished/corroded), oxidation, reflectivity"},
    {"Moss", "Focus on: density, color variation, underlying surface"},
    {"Plaster", "Focus on: surface smoothness, cracks, paint condition"},
    {"Plastic", "Focus on: surface finish, transparency, color vibrancy"},
    {"Road", "Focus on: surface condition, markings, cracks, material type"},
    {"Rock", "Focus on: rock type, surface texture, color, geological features"},
    {"Roofing", "Focus on: tile/shingle type, pattern, weathering, material"},
    {"Rust", "Focus on: oxidation level, pitting, color variation, base metal"},
    {"Snow", "Focus on: compaction, ice crystals, surface texture"},
    {"Soil", "Focus on: moisture, composition, debris, organic matter"},
    {"Stone", "Focus on: stone type, cut/natural, surface texture, color bands"},
    {"Terrazzo", "Focus on: aggregate type, color pattern, polish level"},
    {"Tiles", "Focus on: tile shape, grout, pattern, material type"},
    {"Wood", "Focus on: grain pattern, species feel, finish (varnished/raw), weathering"},
    {"WoodFloor", "Focus on: plank pattern, wood species, finish, wear"},
}};

std::optional<std::string_view> category_hint(std::string_view category)
{
    // A linear search over the small table. The view returned points into a string literal and
    // stays valid for the whole run; "wood" finds nothing, since the key is "Wood".
    for (const auto& [key, hint] : CATEGORY_HINTS) {
        if (key == category)
            return hint;
    }
    return std::nullopt;
}

std::string build_prompt(std::string_view name, std::string_view category)
{
    // Without a hint the field is replaced by nothing and the template's own line break remains;
    // with one, the text brings its own line break. Either way exactly one blank line stands
    // before "Rules:".
    std::string hint;
    if (const auto found = category_hint(category))
        hint = "Hint: " + std::string(*found) + "\n";

    // Each field is replaced once, left to right, so that braces inside an inserted value
    // are never read as fields.
    const std::pair<std::string_view, std::string> fields[] = {
        {"{name}", name.empty() ? std::string("Unknown") : std::string(name)},
        {"{category}", category.empty() ? std::string("Unknown") : std::string(category)},
        {"{category_hint}", hint},
    };
    std::string out;
    out.reserve(MATERIAL_ANALYSIS_PROMPT.size() + name.size() + category.size() + hint.size());
    std::size_t pos = 0;
    for (const auto& [field, value] : fields) {
        // The search starts after the previous field, in the template and not in the output, so a
        // material named "{category}" is copied as it is. The closing brace is part of the field,
        // which keeps "{category}" from matching inside "{category_hint}". The result is used
        // unchecked, so a field missing from the template would give npos and a wrong position for
        // the next piece.
        const std::size_t at = MATERIAL_ANALYSIS_PROMPT.find(field, pos);
        out.append(MATERIAL_ANALYSIS_PROMPT.substr(pos, at - pos));
        out += value;
        pos = at + field.size();
    }
    out.append(MATERIAL_ANALYSIS_PROMPT.substr(pos));
    return out;
}

}  // namespace qor::ai_tagging
