/*
 * Checks how raw tags from a model become a short, uniform list. Normalising tidies the spelling
 * of one tag, the validity check then accepts or drops it, and the pipeline adds removal of
 * duplicates and a limit on the count. Merging puts manual tags ahead of the model's and holds
 * them to looser rules.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/ai_tagging/tag_processor.h"

namespace {

using qor::ai_tagging::is_valid_tag;
using qor::ai_tagging::normalise_tag;
using qor::ai_tagging::TagProcessor;
using Tags = std::vector<std::string>;

TEST(TagCleaning, Normalise)
{
    // Brackets and quotes at the ends go in one pass that stops at a space, so "[ 'oak' ]" loses
    // its brackets but keeps its quotes.
    const struct {
        const char* raw;
        const char* normalised;
    } cases[] = {
        {"  \"Brushed   Aluminum\"  ", "brushed aluminum"},
        {"[ 'oak' ]", "'oak'"},
        {"((Rough Wood))", "rough wood"},
        {"\t'Sci-Fi'\n", "sci-fi"},
        {"Dark\xC2\xA0Gray", "dark gray"},              // no-break space between the words
        {"\xC3\x89MAIL", "\xC3\xA9mail"},               // Unicode lower case
        {"\"\"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalise_tag(c.raw), c.normalised) << "raw: " << c.raw;
}

TEST(TagCleaning, Validity)
{
    const std::string fifty(50, 'a');
    // Lengths 2 to 50 pass. Blocked words count only as the whole tag, so "texture" fails and
    // "rough texture" passes. Upper case fails too, so tags must be normalised first.
    const struct {
        std::string tag;
        bool valid;
    } cases[] = {
        {"ab", true}, {"a", false}, {fifty, true}, {fifty + "a", false},
        {"texture", false}, {"pbr", false}, {"houdini", false}, {"tags", false}, {"3d", false},
        {"seamless", false}, {"various", false},
        {"rough texture", true}, {"4k wood", false}, {"1234", false}, {"wood 2", true},
        {"sci-fi", true}, {"tile/shingle", true}, {"worn_paint", true},
        {"st. oak", false}, {"red,blue", false}, {"o'clock", false}, {"caf\xC3\xA9", false},
        {"'oak'", false}, {"-edge", false}, {"oak\n", false}, {"Oak", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_tag(c.tag), c.valid) << "tag: " << c.tag;
    // validate_tag normalises before it checks; the quotes and capitals here would fail
    // is_valid_tag.
    EXPECT_TRUE(TagProcessor().validate_tag("  \"Sci-Fi\" "));
}

TEST(TagCleaning, CleanKeepsOrderAndDuplicates)
{
    const TagProcessor p;
    const Tags raw = {"Oak", "texture", " \"Rough  Wood\" ", "a", "oak", "42", "caf\xC3\xA9"};
    EXPECT_EQ(p.clean(raw), (Tags{"oak", "rough wood", "oak"}));
    EXPECT_EQ(p.clean_tags(raw), p.clean(raw));
}

TEST(TagCleaning, DeduplicateAndPrioritize)
{
    const TagProcessor p;
    // Comparison ignores case and the first spelling wins, but spaces are not trimmed, so " oak"
    // stays beside "oak".
    EXPECT_EQ(p.deduplicate({"Wood", "wood", "WOOD", "oak", " oak"}), (Tags{"Wood", "oak", " oak"}));
    const Tags three = {"a1", "b2", "c3"};
    EXPECT_EQ(p.prioritize_tags(three), three);
    EXPECT_EQ(p.prioritize_tags(three, 2), (Tags{"a1", "b2"}));
    EXPECT_TRUE(p.prioritize_tags(three, 0).empty());
    EXPECT_TRUE(p.prioritize_tags(three, -1).empty());

    Tags twenty;
    for (int i = 0; i < 20; ++i)
        twenty.push_back("tag" + std::string(1, static_cast<char>('a' + i)));
    const Tags cut = p.pipeline(twenty);
    ASSERT_EQ(cut.size(), 15u);
    EXPECT_EQ(cut.front(), "taga");
    // The fifteenth name ends in 'a' + 14, which is 'o'.
    EXPECT_EQ(cut.back(), "tago");
    EXPECT_EQ(p.pipeline({"Metal", "metal", "texture", "Rust"}, 15), (Tags{"metal", "rust"}));
}

TEST(TagCleaning, MergeWithManualTags)
{
    const TagProcessor p;
    const auto merged = p.merge_with_existing({"metal", "rust", "wood"}, {"Wood", " metal "});
    EXPECT_EQ(merged.manual, (Tags{"wood", "metal"}));
    EXPECT_EQ(merged.ai, (Tags{"rust"}));
    EXPECT_EQ(merged.combined, (Tags{"wood", "metal", "rust"}));

    // Manual tags skip the validity check: "texture" and "42" stay, and only the blank one goes.
    const auto kept = p.merge_with_existing({"texture", "oak", "Oak"}, {"texture", "  ", "42"});
    EXPECT_EQ(kept.manual, (Tags{"texture", "42"}));
    EXPECT_EQ(kept.ai, (Tags{"oak"}));
}

}  // namespace
