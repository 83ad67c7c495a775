/*
 * Pins the text of the tagging prompt line by line, both as a raw template and after build_prompt
 * has filled it in. The tests split the text with lines() and look at fixed indexes, so a line
 * added to or removed from the template shifts the numbers used here. A category with a hint gives
 * one line more than a category without.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/ai_tagging/prompts.h"

namespace {

using qor::ai_tagging::build_prompt;
using qor::ai_tagging::CATEGORY_HINTS;
using qor::ai_tagging::MATERIAL_ANALYSIS_PROMPT;

// Splits at each line break and keeps empty pieces: "a\n" gives "a" and "", and an empty text
// gives one empty line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos)
            return out;
        pos = nl + 1;
    }
}

TEST(Prompt, TemplateShape)
{
    EXPECT_EQ(MATERIAL_ANALYSIS_PROMPT.size(), 1140u);
    const auto l = lines(std::string(MATERIAL_ANALYSIS_PROMPT));
    // A wrong count ends the test here, because the indexes below could otherwise run past the
    // end.
    ASSERT_EQ(l.size(), 25u);
    EXPECT_EQ(l[0], "Analyze this PBR material thumbnail and generate 10-15 descriptive tags.");
    EXPECT_EQ(l[15], "Material: {name}");
    EXPECT_EQ(l[16], "Category: {category}");
    EXPECT_EQ(l[17], "{category_hint}");
    EXPECT_EQ(l[21], "- Be specific: \"brushed aluminum\" not \"metal\"");
    EXPECT_EQ(l[24], "Tags:");
    for (const std::string& line : l) {
        EXPECT_TRUE(line.empty() || (line.front() != ' ' && line.back() != ' ')) << line;
        // The cast matters where char is signed: byte 0xC3 would compare as a negative number and
        // pass as ASCII.
        for (const char c : line)
            EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << line;
    }
    std::size_t braces = 0;
    for (const char c : MATERIAL_ANALYSIS_PROMPT)
        braces += (c == '{' || c == '}');
    // Three placeholders with two braces each; a stray brace elsewhere in the template breaks the
    // count.
    EXPECT_EQ(braces, 6u);
    EXPECT_EQ(CATEGORY_HINTS.size(), 22u);
    for (const auto& [key, hint] : CATEGORY_HINTS)
        EXPECT_EQ(hint.substr(0, 10), "Focus on: ") << key;
}

TEST(Prompt, KnownCategoryAddsHintLine)
{
    const std::string p = build_prompt("Rusty Plate", "Metal");
    const auto l = lines(p);
    ASSERT_EQ(l.size(), 26u);
    EXPECT_EQ(l[15], "Material: Rusty Plate");
    EXPECT_EQ(l[16], "Category: Metal");
    EXPECT_EQ(l[17], "Hint: Focus on: finish (brushed/polished/corroded), oxidation, reflectivity");
    EXPECT_EQ(l[18], "");
    EXPECT_EQ(l[19], "Rules:");
    EXPECT_EQ(p.substr(p.size() - 5), "Tags:");

    EXPECT_EQ(lines(build_prompt("Oak", "WoodFloor"))[17],
              "Hint: Focus on: plank pattern, wood species, finish, wear");
}

TEST(Prompt, CategoryWithoutHint)
{
    // Hints are found by exact spelling only, so another case, a leading space or an inner space
    // finds none.
    const struct {
        const char* category;
        const char* shown;
    } cases[] = {
        {"metal", "metal"}, {" Metal", " Metal"}, {"Wood Floor", "Wood Floor"}, {"", "Unknown"},
    };
    for (const auto& c : cases) {
        const std::string p = build_prompt("Plate", c.category);
        const auto l = lines(p);
        ASSERT_EQ(l.size(), 25u) << c.category;
        EXPECT_EQ(l[16], std::string("Category: ") + c.shown);
        EXPECT_EQ(l[17], "");
        EXPECT_EQ(l[18], "Rules:");
        EXPECT_EQ(p.substr(p.size() - 5), "Tags:");
    }
}

TEST(Prompt, InsertedValuesAreNotInterpreted)
{
    const auto l = lines(build_prompt("", "{name}"));
    EXPECT_EQ(l[15], "Material: Unknown");
    EXPECT_EQ(l[16], "Category: {name}");

    // Filling placeholders one after another over the whole text would expand the {category} that
    // came in with the name.
    const auto m = lines(build_prompt("A {category} {category_hint} {}", "Brick"));
    EXPECT_EQ(m[15], "Material: A {category} {category_hint} {}");
    EXPECT_EQ(m[16], "Category: Brick");
    EXPECT_EQ(m[17].substr(0, 16), "Hint: Focus on: ");
}

}  // namespace
