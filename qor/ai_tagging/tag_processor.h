#pragma once

#include <string>
#include <string_view>
#include <vector>

// Turns the words a vision model returns into catalogue tags.
namespace qor::ai_tagging {

// Lower case, outer quotes and brackets and surplus white space removed.
std::string normalise_tag(std::string_view raw);

// Whether a normalised tag is 2 to 50 characters, not a stop word, not digits only and
// written in the tag alphabet (a lower-case ASCII letter, then letters, digits, space, -, _, /).
bool is_valid_tag(std::string_view tag);

// Words that are never a tag: they describe any material, the rendering, a 3D application
// or nothing at all.
bool is_stop_word(std::string_view tag);

struct MergedTags {
    std::vector<std::string> manual;
    std::vector<std::string> ai;
    std::vector<std::string> combined;
};

class TagProcessor {
public:
    // Normalises each tag and keeps the valid ones, in order; duplicates stay.
    std::vector<std::string> clean(const std::vector<std::string>& tags) const;
    std::vector<std::string> clean_tags(const std::vector<std::string>& raw_tags) const;
    bool validate_tag(std::string_view tag) const;
    // Drops tags whose lower-case form was already seen; the first spelling stays.
    std::vector<std::string> deduplicate(const std::vector<std::string>& tags) const;
    // The first max_count tags, in the model's order (none for a count of 0 or less).
    std::vector<std::string> prioritize_tags(const std::vector<std::string>& tags,
                                             long long max_count = 15) const;
    std::vector<std::string> pipeline(const std::vector<std::string>& raw_tags,
                                      long long max_count = 15) const;
    // Merges AI tags into a material's own tags: the own tags are only normalised and
    // de-duplicated, AI tags they already hold are left out.
    MergedTags merge_with_existing(const std::vector<std::string>& ai_tags,
                                   const std::vector<std::string>& manual_tags) const;
};

}  // namespace qor::ai_tagging
