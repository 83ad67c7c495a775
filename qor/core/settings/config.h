#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QRegularExpression>

#include "qor/build_config.h"

// The program's fixed values and tables. Nothing here changes while the program runs. The
// tables are built before main(); read them from functions, not from other static initialisers.
namespace qor::core {

inline constexpr const char* VERSION = "2.3.0";
static_assert(std::string_view(VERSION) == qor::build::PROJECT_VERSION,
              "the program version and the CMake project version must agree");

// Version of the terms of use; the terms are shown again when the accepted one differs.
inline constexpr const char* TOS_VERSION = "4";

// Age in days after which the ambientCG catalogue counts as stale.
inline constexpr int CATALOG_REFRESH_DAYS = 7;

// AI tagging defaults, used when neither the caller nor the user's AI settings give a value.
inline constexpr bool AI_TAGGING_ENABLED = true;
inline constexpr const char* OLLAMA_HOST = "http://localhost:11434";
inline constexpr const char* OLLAMA_MODEL = "qwen3-vl:2b";
inline constexpr int AI_TAG_MAX_COUNT = 15;
inline constexpr int AI_TAGGING_TIMEOUT = 120;  // seconds

// Defaults of the user settings.
inline constexpr int SERVER_PORT = 9876;
inline constexpr double DEFAULT_CACHE_MAX_GB = 10.0;
inline constexpr const char* DEFAULT_RESOLUTION = "2K";
inline constexpr const char* DEFAULT_FORMAT = "JPG";

// ambientCG category word (the letters in front of an asset id's number, "WoodFloor" of
// "WoodFloor043", compared exactly) to the program's main category.
extern const std::map<std::string, std::string, std::less<>> AMBIENTCG_CATEGORY_MAP;

// Where the read-only data folder lies:
// - the bundle's unpack folder joined with "data" when the program runs from a
//   self-extracting single-file form (no existence test);
// - else "data" beside the executable when that folder exists;
// - else "data" in the parent of the executable's folder, whether or not it exists.
// An error while testing for the folder counts as its absence.
std::filesystem::path derive_package_dir(const std::filesystem::path& executable_dir);
std::filesystem::path derive_data_dir(const std::filesystem::path& executable_dir,
                                      const std::optional<std::filesystem::path>& bundle_unpack_dir);

// The values derived from the running program's folders, worked out on first use and then
// kept for the life of the process. The assets folder (icons, logos, fonts) is "assets"
// beside the data folder.
const std::filesystem::path& package_dir();
const std::filesystem::path& data_dir();
std::filesystem::path assets_dir();

// How image files of one texture channel are recognised by name, and the colour space its
// images are read in ("sRGB" for colour, "Raw" for data).
struct TextureRule {
    TextureRule(std::string id, std::string label, std::string color_space,
                std::vector<std::string> suffixes = {}, std::vector<std::string> keywords = {});

    std::string id;
    std::string label;
    std::string color_space;
    // Name tokens that mark a file of this channel when one stands whole in the file's stem,
    // between "." "_" "-" separators or at the end (letter case ignored). Each suffix is a
    // fragment of the token pattern, not escaped.
    std::vector<std::string> suffixes;
    // Lower-case words that mark a file of this channel when one occurs anywhere in the
    // lower-cased stem (a weaker sign than a token).
    std::vector<std::string> keywords;
    // The token pattern built from the suffixes when the rule is made; none without suffixes.
    std::optional<QRegularExpression> compiled_regex;

    // Whether the token pattern finds a token anywhere in the stem (false without a pattern).
    bool matches_token(std::string_view stem) const;
    // Whether a keyword occurs in the stem, lower-cased (ASCII).
    bool matches_keyword(std::string_view stem) const;
};

// The nine channel rules, in the order the matcher scores them.
extern const std::vector<TextureRule> TEXTURE_RULES;

// The first rule with that channel id, if any.
const TextureRule* find_texture_rule(std::string_view id);

// File extensions, lower case with the dot, that count as texture images.
extern const std::set<std::string, std::less<>> ALLOWED_TEXTURE_EXTENSIONS;

}  // namespace qor::core
