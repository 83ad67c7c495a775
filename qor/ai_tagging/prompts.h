#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The instruction text sent to the vision model with every thumbnail.
namespace qor::ai_tagging {

// The template, with the fields {name}, {category} and {category_hint}.
extern const std::string_view MATERIAL_ANALYSIS_PROMPT;

// One-line hints keyed by catalogue category, spelled as the catalogue spells them.
extern const std::array<std::pair<std::string_view, std::string_view>, 22> CATEGORY_HINTS;

// The hint of a category (exact, case-sensitive match), or none.
std::optional<std::string_view> category_hint(std::string_view category);

// Fills the template for one material. An empty name or category reads "Unknown"; the
// values are inserted as they are, never interpreted.
std::string build_prompt(std::string_view name, std::string_view category = {});

}  // namespace qor::ai_tagging
