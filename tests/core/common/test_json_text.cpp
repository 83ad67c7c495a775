/*
 * Pins down how JSON text is written and read. Writing is compared character by character with
 * fixed texts, covering escapes, number forms, indentation and key order. Reading must refuse
 * malformed text, bad UTF-8 and nesting beyond a limit, while a second reader replaces undecodable
 * pieces with a mark, so that the entries around them stay usable.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qor/core/common/json_text.h"

using qor::core::Json;
namespace jt = qor::core::json_text;

// Expected texts are what Python's json.dumps writes for the same values.
TEST(JsonText, MatchesPythonDumps)
{
    const struct {
        const char* name;
        Json value;
        // An empty {} takes the defaults, {4} sets the indent, and {std::nullopt, false} means no
        // indent and characters outside ASCII written as they are.
        jt::DumpOptions options;
        std::string expected;
    } cases[] = {
        {"unicode", Json{{"name", "B\xc3\xa9ton \xe2\x98\x83"}}, {}, R"({"name": "B\u00e9ton \u2603"})"},
        {"surrogate", Json::array({"\xf0\x9d\x84\x9ex"}), {}, R"(["\ud834\udd1ex"])"},
        {"controls", Json::array({std::string("a\"b\\c\n\r\t\b\f\x01\x1f\x7f")}), {},
         R"(["a\"b\\c\n\r\t\b\f\u0001\u001f\u007f"])"},
        {"floats", Json::array({1e16, 1e-05, 0.1, 1.0, 1e15, 0.0001, -2.5, 1.5e300, 123456789.125, 5e-324, -0.0}),
         {}, "[1e+16, 1e-05, 0.1, 1.0, 1000000000000000.0, 0.0001, -2.5, 1.5e+300, 123456789.125, 5e-324, -0.0]"},
        {"nested", Json{{"b", 1}, {"a", Json::array({1, Json{{"z", nullptr}, {"y", true}}})}, {"c", Json::object()}},
         {}, R"({"b": 1, "a": [1, {"z": null, "y": true}], "c": {}})"},
        {"indent4",
         Json{{"a", Json::array({1, 2})}, {"b", Json::object()}, {"c", Json::array()}, {"d", Json{{"e", "\xc3\xa9"}}}},
         {4}, "{\n    \"a\": [\n        1,\n        2\n    ],\n    \"b\": {},\n    \"c\": [],\n    \"d\": {\n        \"e\": \"\\u00e9\"\n    }\n}"},
        {"indent2", Json{{"a", Json::array({1, Json{{"b", false}}})}}, {2},
         "{\n  \"a\": [\n    1,\n    {\n      \"b\": false\n    }\n  ]\n}"},
        {"no_ascii", Json{{"name", "B\xc3\xa9ton \xe2\x98\x83 \xf0\x9d\x84\x9e\x7f"}}, {std::nullopt, false},
         "{\"name\": \"B\xc3\xa9ton \xe2\x98\x83 \xf0\x9d\x84\x9e\x7f\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jt::dumps(c.value, c.options), c.expected) << c.name;
}

TEST(JsonText, RefusesNonFiniteNumbers)
{
    EXPECT_THROW(jt::dumps(Json(std::numeric_limits<double>::quiet_NaN())), std::invalid_argument);
    // The value sits inside an array, so the refusal must reach nested values too.
    EXPECT_THROW(jt::dumps(Json::array({std::numeric_limits<double>::infinity()})), std::invalid_argument);
}

TEST(JsonText, StrictReading)
{
    EXPECT_EQ(jt::loads(R"({"a": 1, "b": [true]})")["b"][0], true);
    const Json dup = jt::loads(R"({"a": 1, "b": 2, "a": 3})");
    // The last value of a repeated key wins, but the key keeps its first place, so a comes before
    // b.
    EXPECT_EQ(jt::dumps(dup), R"({"a": 3, "b": 2})");

    const char* bad[] = {
        "\xef\xbb\xbf{}",          // byte-order mark
        "{\"a\": \"\xff\"}",       // invalid UTF-8
        "{\"a\": \"\xc0\xaf\"}",   // overlong
        "{\"a\": NaN}",
        "{\"a\": 1",
        "",
    };
    for (const char* text : bad)
        EXPECT_THROW(jt::loads(text), jt::ParseError) << text;

    // Together with the 100 levels accepted below, this places the default limit somewhere from
    // 100 to 299.
    std::string deep(300, '[');
    deep += std::string(300, ']');
    EXPECT_THROW(jt::loads(deep), jt::ParseError);
    EXPECT_NO_THROW(jt::loads(std::string(100, '[') + std::string(100, ']')));

    // The limit counts containers only: brackets inside strings, escaped quotes included, do not nest.
    const auto nested = [](int levels, const std::string& inner) {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    };
    EXPECT_NO_THROW(jt::loads(nested(4, "1"), 4));
    EXPECT_THROW(jt::loads(nested(5, "1"), 4), jt::ParseError);
    // Two real levels hold a string full of opening brackets. The escaped quote must not end the
    // string, or the brackets after it would count.
    EXPECT_NO_THROW(jt::loads(nested(2, R"("[[[{{\"[[")"), 4));
    // The reverse case: closing brackets in a string must not lower the count and hide the fifth
    // level.
    EXPECT_THROW(jt::loads(nested(5, R"("]]]]")"), 4), jt::ParseError);
    // Surplus closing brackets are an error even when the depth stays within the limit.
    EXPECT_THROW(jt::loads(nested(3, "1") + "]]", 4), jt::ParseError);

    // Both texts are valid JSON; they fail only because the top value is not an object.
    EXPECT_THROW(jt::loads_object("[1]"), jt::ParseError);
    EXPECT_THROW(jt::loads_object("null"), jt::ParseError);
}

TEST(JsonText, MarkingBadTextKeepsTheRestReadable)
{
    // Clean text reads as loads() does, with no stand-in.
    const auto clean = jt::loads_marking_bad_text(R"({"a": "caf\u00e9"})");
    EXPECT_TRUE(clean.mark.empty());
    EXPECT_FALSE(clean.holds_mark(clean.value));

    // Each bad piece becomes the first noncharacter the text does not hold already.
    const auto marked = jt::loads_marking_bad_text(std::string(R"([{"x": "\ufdd0)") + "\xEF\xB7\x91"
                                                          + R"("}, {"y": "\ud800"}, {")" + "\xFF" + R"(": 1}])");
    // The text already holds U+FDD0 as an escape and U+FDD1 as raw bytes, so the first free one is
    // U+FDD2, whose bytes are EF B7 92. It replaces both the lone surrogate and the byte FF.
    EXPECT_EQ(marked.mark, "\xEF\xB7\x92");
    EXPECT_FALSE(marked.holds_mark(marked.value[0]));
    EXPECT_TRUE(marked.holds_mark(marked.value[1]));
    EXPECT_TRUE(marked.holds_mark(marked.value[2]));  // in a key

    // Text that is not JSON for another reason, or that leaves no stand-in free, still fails.
    std::string every_stand_in;
    for (int k = 0; k < 32; ++k)
        every_stand_in += "\\ufd" + std::string(1, "de"[k / 16]) + std::string(1, "0123456789abcdef"[k % 16]);
    // The first text stays an unclosed array even with its bad byte marked; the second has a bad
    // byte but uses up all 32 characters.
    for (const std::string& text : {std::string("[\"a\xFF\", "), "[\"" + every_stand_in + "\", \"\xFF\"]"})
        EXPECT_THROW(jt::loads_marking_bad_text(text), jt::ParseError);
}
