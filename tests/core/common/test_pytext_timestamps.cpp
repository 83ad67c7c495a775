/*
 * Compares the Python-style text helpers and the ISO timestamp functions with literal expected
 * results. The cases are independent and share no state; the timestamps are whole microseconds in
 * UTC, so format_utc() and parse_iso() can be checked against the same time point.
 */
#include <gtest/gtest.h>

#include "qor/core/common/pytext.h"
#include "qor/core/common/timestamps.h"

namespace py = qor::core::pytext;
namespace ts = qor::core::timestamps;

TEST(PyText, ReprMatchesPython)
{
    const struct { std::string in; std::string out; } cases[] = {
        {"abc", "'abc'"}, {"it's", "\"it's\""}, {"a'b\"c", "'a\\'b\"c'"}, {"x\ny\t\\", "'x\\ny\\t\\\\'"},
        {"\x01", "'\\x01'"}, {"B\xc3\xa9ton", "'B\xc3\xa9ton'"}, {"", "''"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(py::repr(c.in), c.out);
    EXPECT_EQ(py::repr(std::vector<std::string>{"a", "b"}), "['a', 'b']");
}

TEST(PyText, StripSuffixStemAndCodePoints)
{
    // Besides ASCII blanks the input has U+00A0 in front and U+3000 at the end, which Python's
    // strip removes too; the space between x and y stays.
    EXPECT_EQ(py::strip(" \t\xc2\xa0x y\n\xe3\x80\x80"), "x y");
    EXPECT_EQ(py::suffix("a/b/Wood_Color.PNG"), ".PNG");
    EXPECT_EQ(py::stem("a\\b\\Wood.tar.gz"), "Wood.tar");
    EXPECT_EQ(py::suffix(".hidden"), "");
    EXPECT_EQ(py::normalise_path("a//./b\\..\\c"), "a/b/../c");
    // Six bytes but five code points, as the accented letter takes two bytes.
    EXPECT_EQ(py::length("B\xc3\xa9ton"), 5u);
    EXPECT_EQ(py::left("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
    EXPECT_TRUE(py::is_valid_utf8("\xf0\x9d\x84\x9e"));
    EXPECT_FALSE(py::is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(py::is_valid_utf8("\xe2\x98"));      // cut short
}

TEST(Timestamps, FormatAndParse)
{
    using namespace std::chrono;
    const ts::TimePoint t = time_point_cast<microseconds>(sys_days{2026y / 12 / 16}) + hours{21} + minutes{5}
        + seconds{7};
    EXPECT_EQ(ts::format_utc(t), "2026-12-16T21:05:07+00:00");
    EXPECT_EQ(ts::format_utc(t + microseconds{42}), "2026-12-16T21:05:07.000042+00:00");

    EXPECT_EQ(ts::parse_iso("2026-12-16T21:05:07+00:00"), t);
    EXPECT_EQ(ts::parse_iso("2026-12-16T21:05:07Z"), t);
    EXPECT_EQ(ts::parse_iso("2026-12-16T22:05:07+01:00"), t);
    EXPECT_EQ(ts::parse_iso("2026-12-16 21:05:07"), t);
    EXPECT_EQ(ts::parse_iso("2026-12-16T21:05:07.000042"), t + microseconds{42});
    EXPECT_EQ(ts::parse_iso("2026-12-16"), time_point_cast<microseconds>(sys_days{2026y / 12 / 16}));
    // Month 13, hour 25 and a trailing line break each give no value; parsing does not stop early
    // and ignore the rest.
    for (const char* bad : {"", "yesterday", "2026-13-01", "2026-12-16T25:00", "2026-12-16T21:05:07+00:00\n"})
        EXPECT_FALSE(ts::parse_iso(bad).has_value()) << bad;
}
