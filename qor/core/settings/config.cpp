/*
 * Provides the fixed tables for sorting materials and textures, and the folders the program reads
 * from. The category map, texture rules and extension set are built while the program loads. The
 * folder functions leave the choice of path to the derive functions, which take their folders as
 * arguments, and package_dir() and data_dir() keep the first answer. A texture rule joins its
 * suffixes into one pattern when it is made, then tests a file stem by that pattern or, more
 * loosely, by keyword.
 */
#include "qor/core/settings/config.h"

#include <system_error>

#include "qor/core/common/pytext.h"
#include "qor/platform/folders.h"

namespace qor::core {

namespace {

std::map<std::string, std::string, std::less<>> build_category_map()
{
    // Grouped by category for easy editing and turned round below, so that each word becomes a
    // key: "Bricks" and "Marble" both lead to "Stone/Masonry".
    const struct {
        const char* category;
        std::vector<const char*> words;
    } groups[] = {
        {"Stone/Masonry",
         {"Asphalt", "Bricks", "Concrete", "Facade", "Granite", "Marble", "OfficeCeiling", "Onyx", "PaintedBricks",
          "PaintedPlaster", "PavingStones", "Plaster", "Rock", "Rocks", "Roofing", "Stone", "TactilePaving",
          "Terrazzo", "Travertine"}},
        {"Wood/Plant Solids",
         {"Bamboo", "Bark", "Chip", "Chipboard", "Cork", "Fence", "Logs", "PaintedWood", "Planks", "StickSet",
          "TreeEnd", "Wood", "WoodChips", "WoodFloor", "WoodSiding"}},
        {"Metal",
         {"Chainmail", "CorrugatedSteel", "DiamondPlate", "Grate", "Metal", "MetalPlates", "MetalWalkway",
          "PaintedMetal", "Pipe", "Rails", "Rust", "SheetMetal", "Sign"}},
        {"Ground/Terrain",
         {"Clay", "Debris", "Footsteps", "Grass", "Gravel", "Ground", "Lava", "Pathway", "Road", "Sand", "Soil"}},
        {"Fabric/Textile", {"Carpet", "Costume", "Fabric", "Insulation", "Painting", "Tatami", "Wicker"}},
        {"Paint/Coatings", {"Fingerprints", "Paint", "Scratches", "Smear", "SurfaceImperfections"}},
        {"Plants/Foliage", {"FlowerSet", "Leaf", "Moss", "ScatteredLeaves", "ThatchedRoof"}},
        {"Rubber/Foam", {"AcousticFoam", "Foam", "Rubber", "Sponge", "Styrofoam"}},
        {"Ceramic/Porcelain", {"GlazedTerracotta", "Porcelain", "RoofingTiles", "Tiles"}},
        {"Paper/Packaging", {"Cardboard", "Foil", "Paper", "Wallpaper"}},
        {"Food", {"Candy", "Food", "Pizza"}},
        {"Ice/Snow", {"Ice", "Snow"}},
        {"Organic (Hard)", {"Ivory", "Shells"}},
        {"Plastic", {"PaymentCard", "Plastic"}},
        {"Rope/Net", {"Net", "Rope"}},
        {"Adhesives/Labels/Decals", {"Sticker"}},
        {"Glass/Crystal", {"ChristmasTreeOrnament"}},
        {"Leather", {"Leather"}},
        {"Tech", {"SolarPanel"}},
        {"Uncategorized", {"Misc"}},
    };
    std::map<std::string, std::string, std::less<>> map;
    // emplace() does not replace, so a word listed under two categories would keep the first.
    for (const auto& group : groups)
        for (const char* word : group.words)
            map.emplace(word, group.category);
    return map;
}

// The error_code form makes a missing or unreadable folder answer false instead of throwing, so
// the search for the data folder can go on to its next candidate.
bool is_directory_quietly(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace

// Filled during static initialisation, so globals in other source files must not read it while
// they are being set up themselves.
const std::map<std::string, std::string, std::less<>> AMBIENTCG_CATEGORY_MAP = build_category_map();

std::filesystem::path derive_package_dir(const std::filesystem::path& executable_dir)
{
    return executable_dir / "qor";
}

std::filesystem::path derive_data_dir(const std::filesystem::path& executable_dir,
                                      const std::optional<std::filesystem::path>& bundle_unpack_dir)
{
    // An unpack folder wins outright, without a test that "data" exists in it. Otherwise, for an
    // executable in /opt/app/bin, /opt/app/bin/data is taken if it is a folder, else
    // /opt/app/data, which is returned untested.
    if (bundle_unpack_dir)
        return *bundle_unpack_dir / "data";
    const std::filesystem::path beside = executable_dir / "data";
    if (is_directory_quietly(beside))
        return beside;
    // Two levels above the package folder: the parent of the executable's folder.
    return derive_package_dir(executable_dir).parent_path().parent_path() / "data";
}

const std::filesystem::path& package_dir()
{
    static const std::filesystem::path dir = derive_package_dir(qor::platform::folders()->executable_dir());
    return dir;
}

const std::filesystem::path& data_dir()
{
    // The choice is made once per process: a "data" folder that appears beside the executable
    // later is not noticed until the next start.
    static const std::filesystem::path dir = [] {
        const auto folders = qor::platform::folders();
        return derive_data_dir(folders->executable_dir(), folders->bundle_unpack_dir());
    }();
    return dir;
}

std::filesystem::path assets_dir()
{
    // Follows whichever data folder was chosen, so the two always lie side by side.
    return data_dir().parent_path() / "assets";
}

TextureRule::TextureRule(std::string id_, std::string label_, std::string color_space_,
                         std::vector<std::string> suffixes_, std::vector<std::string> keywords_)
    : id(std::move(id_))
    , label(std::move(label_))
    , color_space(std::move(color_space_))
    , suffixes(std::move(suffixes_))
    , keywords(std::move(keywords_))
{
    // The pattern stays unset and matches_token() answers false. An empty group would instead
    // match any stem ending in a separator, such as "wall_".
    if (suffixes.empty())
        return;
    // Suffixes enter the pattern unescaped, so they must hold no characters special to regular
    // expressions. A separator is needed in front and a separator or the end behind: for "ao",
    // "wall_AO_2k" matches but "chaos" and a bare "ao" do not. Their order is free, since
    // "_diffuse" fails on "diff" and then goes on to "diffuse".
    std::string alternatives;
    for (const auto& suffix : suffixes) {
        if (!alternatives.empty())
            alternatives += '|';
        alternatives += suffix;
    }
    // "\z" is the very end of the stem: a name that ends in a line break does not end there.
    compiled_regex.emplace(QString::fromStdString("[._-](" + alternatives + ")(\\z|[._-])"),
                           QRegularExpression::CaseInsensitiveOption);
    compiled_regex->optimize();  // compile now, not at the first match on some thread
}

bool TextureRule::matches_token(std::string_view stem) const
{
    if (!compiled_regex)
        return false;
    return compiled_regex->match(QString::fromUtf8(stem.data(), static_cast<qsizetype>(stem.size()))).hasMatch();
}

bool TextureRule::matches_keyword(std::string_view stem) const
{
    // Only the stem is lowered, so keywords must be written in lower case. They are found
    // anywhere, even inside a word: "ao" is in "chaos", which the token test turns down.
    const std::string lowered = pytext::ascii_lower(stem);
    for (const auto& keyword : keywords)
        if (lowered.find(keyword) != std::string::npos)
            return true;
    return false;
}

// Each entry gives id, label, colour space, suffixes and keywords. Maps that hold colour are sRGB,
// those that hold measurements are Raw. No suffix stands under two rules, yet one name can fit
// several: "x_metal_rough" matches both metalness and roughness, so the caller has to settle which
// one counts.
const std::vector<TextureRule> TEXTURE_RULES = {
    {"diffuse", "Diffuse/Color", "sRGB", {"diff", "diffuse", "albedo", "color", "col", "base", "basecolor"},
     {"diffuse", "albedo", "color"}},
    {"roughness", "Roughness", "Raw", {"rough", "roughness", "rgh"}, {"roughness", "rough"}},
    {"glossiness", "Glossiness", "Raw", {"gloss", "glossiness", "glossy", "gls"}, {"glossiness", "gloss", "glossy"}},
    {"metalness", "Metalness", "Raw", {"metal", "metalness", "metallic", "mtl", "met"}, {"metal", "metallic"}},
    {"normal", "Normal", "Raw", {"norm", "normal", "normalmap", "nrm", "nm", "bump", "normalgl"},
     {"normal", "norm", "bump"}},
    {"displacement", "Displacement", "Raw", {"disp", "displacement", "height", "hght", "dsp"},
     {"displacement", "height", "disp"}},
    {"emission", "Emission", "sRGB", {"emit", "emission", "emissive", "glow", "selfillum"},
     {"emission", "emit", "glow"}},
    {"opacity", "Opacity", "Raw", {"opac", "opacity", "alpha", "transp", "mask"}, {"opacity", "alpha", "mask"}},
    {"ao", "Ambient Occlusion", "Raw", {"ao", "ambientocclusion", "occlusion"}, {"ambient", "occlusion", "ao"}},
};

// The pointer leads into TEXTURE_RULES, so the caller must not delete it. Ids compare exactly,
// case included, and an unknown one gives null.
const TextureRule* find_texture_rule(std::string_view id)
{
    for (const auto& rule : TEXTURE_RULES)
        if (rule.id == id)
            return &rule;
    return nullptr;
}

// Entries are lower case with their dot and lookup is exact, so ".PNG" has to be lowered before it
// is looked up.
const std::set<std::string, std::less<>> ALLOWED_TEXTURE_EXTENSIONS = {
    ".png", ".jpg", ".jpeg", ".tif", ".tiff", ".exr", ".tga", ".hdr", ".tx",
};

}  // namespace qor::core
