/*
 * Turns raw tag texts into a tidy list and joins machine tags with those entered by hand. Tags are
 * normalised first and then tested, because the stop words and the allowed characters are
 * lower-case only. pipeline() chains cleaning, removal of duplicates and the limit, while
 * merge_with_existing() treats manual tags more leniently and lets them win. The methods work on
 * their arguments alone and keep the input order.
 */
#include "qor/ai_tagging/tag_processor.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "qor/ai_tagging/text_rules.h"

namespace qor::ai_tagging {
namespace {

// Both bounds are inclusive and are compared with text::length() of the normalised tag.
constexpr std::size_t MAX_LEN = 50;
constexpr std::size_t MIN_LEN = 2;

// Generic nouns, rendering terms, 3D applications and renderers, filler words.
const std::unordered_set<std::string_view>& stop_words()
{
    // Built once, on first use. The views point at string literals, so they stay valid, and new
    // entries must be lower-case or a normalised tag will never match them.
    static const std::unordered_set<std::string_view> words = {
        "bitmap", "image", "map", "material", "shader", "surface", "texture",
        "2d", "3d", "pbr", "render", "rendering", "seamless", "tileable",
        "arnold", "blender", "houdini", "maya", "redshift", "unity", "unreal",
        "diffuse", "etc", "item", "normal", "other", "tag", "tags", "various",
    };
    return words;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_lower_letter(char c)
{
    return c >= 'a' && c <= 'z';
}

// The first character must be a letter a-z, so "sci-fi" passes and "2k wood" does not. Bytes of
// non-ASCII letters fall outside these ranges and fail the tag.
bool in_alphabet(std::string_view tag)
{
    if (tag.empty() || !is_lower_letter(tag.front()))
        return false;
    return std::all_of(tag.begin() + 1, tag.end(), [](char c) {
        return is_lower_letter(c) || is_digit(c) || c == ' ' || c == '-' || c == '_' || c == '/';
    });
}

}  // namespace

std::string normalise_tag(std::string_view raw)
{
    // Outer white space is removed before quotes and brackets so that these are at the edge when
    // stripped: ' "Brushed Metal" ' becomes 'brushed metal'.
    const std::string trimmed = text::strip(text::lower(raw));
    return text::collapse_spaces(text::strip_ascii(trimmed, "\"'()[]"));
}

bool is_stop_word(std::string_view tag)
{
    // Compares the whole tag, so "texture" is a stop word but "wood texture" is not.
    return stop_words().count(tag) != 0;
}

// Expects a tag already passed through normalise_tag(); "Wood" as typed fails on its capital
// letter.
bool is_valid_tag(std::string_view tag)
{
    const std::size_t len = text::length(tag);
    if (len < MIN_LEN || len > MAX_LEN)
        return false;
    if (is_stop_word(tag))
        return false;
    if (std::all_of(tag.begin(), tag.end(), is_digit))
        return false;
    return in_alphabet(tag);
}

std::vector<std::string> TagProcessor::clean(const std::vector<std::string>& tags) const
{
    std::vector<std::string> out;
    out.reserve(tags.size());
    for (const std::string& raw : tags) {
        std::string tag = normalise_tag(raw);
        if (is_valid_tag(tag))
            out.push_back(std::move(tag));
    }
    return out;
}

std::vector<std::string> TagProcessor::clean_tags(const std::vector<std::string>& raw_tags) const
{
    return clean(raw_tags);
}

bool TagProcessor::validate_tag(std::string_view tag) const
{
    // Normalises first, so it accepts exactly the raw texts that clean() would keep.
    return is_valid_tag(normalise_tag(tag));
}

std::vector<std::string> TagProcessor::deduplicate(const std::vector<std::string>& tags) const
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const std::string& tag : tags) {
        // insert() reports whether the key was new, so the first spelling of a tag stays, in its
        // place, and later ones differing only in case are dropped.
        if (seen.insert(text::lower(tag)).second)
            out.push_back(tag);
    }
    return out;
}

std::vector<std::string> TagProcessor::prioritize_tags(const std::vector<std::string>& tags,
                                                       long long max_count) const
{
    // Must precede the cast below, where a negative limit would turn into a huge one. No ranking
    // takes place: the earliest tags are kept.
    if (max_count <= 0)
        return {};
    const auto n = static_cast<std::size_t>(
        std::min<unsigned long long>(static_cast<unsigned long long>(max_count), tags.size()));
    return {tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<std::string> TagProcessor::pipeline(const std::vector<std::string>& raw_tags,
                                                long long max_count) const
{
    // The limit comes last so that rejected and repeated tags use up no places: "Wood", "wood",
    // "texture", "Oak" with a limit of 2 gives "wood", "oak".
    return prioritize_tags(deduplicate(clean(raw_tags)), max_count);
}

MergedTags TagProcessor::merge_with_existing(const std::vector<std::string>& ai_tags,
                                             const std::vector<std::string>& manual_tags) const
{
    // Manual tags are normalised but not validated, so a user's "4K" or "texture" survives; only
    // those that end up empty are dropped.
    std::vector<std::string> manual;
    for (const std::string& raw : manual_tags) {
        std::string tag = normalise_tag(raw);
        if (!tag.empty())
            manual.push_back(std::move(tag));
    }
    manual = deduplicate(manual);

    // Manual "Wood", "4K" with machine tags "wood", "texture", "oak" leave only "oak" as a machine
    // tag, and the combined list is "wood", "4k", "oak".
    std::unordered_set<std::string> manual_keys;
    for (const std::string& tag : manual)
        manual_keys.insert(text::lower(tag));

    std::vector<std::string> ai;
    for (std::string& tag : clean(ai_tags)) {
        if (manual_keys.count(text::lower(tag)) == 0)
            ai.push_back(std::move(tag));
    }
    ai = deduplicate(ai);

    MergedTags merged;
    // The combined list is copied before the two parts are moved out below; the other way round it
    // would be filled from moved-from lists.
    merged.combined = manual;
    merged.combined.insert(merged.combined.end(), ai.begin(), ai.end());
    merged.manual = std::move(manual);
    merged.ai = std::move(ai);
    return merged;
}

}  // namespace qor::ai_tagging
