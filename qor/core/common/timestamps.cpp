/*
 * Converts between microsecond UTC time points and ISO-8601 text. Formatting splits the time into
 * a calendar day and the rest of that day, then prints the parts. Parsing moves one position
 * through the text, with read_digits taking fixed-width fields, and checks ranges once the whole
 * text is read. Both directions keep the value in UTC, so an offset in the input is folded into
 * the result and not kept.
 */
#include "qor/core/common/timestamps.h"

#include <cstdio>

namespace qor::core::timestamps {
namespace {

// Reads exactly count digits. pos moves only on success, while value may already hold a partial
// number after a failure, so callers give up at once on false.
bool read_digits(std::string_view text, size_t& pos, size_t count, int& value)
{
    if (pos + count > text.size())
        return false;
    value = 0;
    for (size_t k = 0; k < count; ++k) {
        const char c = text[pos + k];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

}  // namespace

std::string format_utc(TimePoint when)
{
    using namespace std::chrono;
    // floor rounds towards the earlier day, so times before 1970 keep a non-negative time of day:
    // one second before the epoch gives 1969-12-31T23:59:59.
    const auto day = floor<days>(when);
    const year_month_day ymd{day};
    const auto since_midnight = when - day;
    const auto h = duration_cast<hours>(since_midnight);
    const auto m = duration_cast<minutes>(since_midnight - h);
    const auto s = duration_cast<seconds>(since_midnight - h - m);
    const auto us = duration_cast<microseconds>(since_midnight - h - m - s);
    char buf[64];
    int n = std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
    std::string out(buf, static_cast<size_t>(n));
    // Leaving out a zero fraction keeps text order because '+' sorts before '.', so
    // "12:00:00+00:00" comes before "12:00:00.000001+00:00".
    if (us.count() != 0) {
        n = std::snprintf(buf, sizeof(buf), ".%06d", static_cast<int>(us.count()));
        out.append(buf, static_cast<size_t>(n));
    }
    out += "+00:00";
    return out;
}

std::string utc_now()
{
    return format_utc(std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()));
}

std::optional<TimePoint> parse_iso(std::string_view text)
{
    using namespace std::chrono;
    size_t pos = 0;
    int y = 0, mo = 0, d = 0, hh = 0, mi = 0, ss = 0, micro = 0, offset_minutes = 0;
    if (!read_digits(text, pos, 4, y) || pos >= text.size() || text[pos++] != '-'
        || !read_digits(text, pos, 2, mo) || pos >= text.size() || text[pos++] != '-'
        || !read_digits(text, pos, 2, d))
        return std::nullopt;
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != ' ')
            return std::nullopt;
        ++pos;
        if (!read_digits(text, pos, 2, hh))
            return std::nullopt;
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!read_digits(text, pos, 2, mi))
                return std::nullopt;
            if (pos < text.size() && text[pos] == ':') {
                ++pos;
                if (!read_digits(text, pos, 2, ss))
                    return std::nullopt;
                if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
                    ++pos;
                    size_t count = 0;
                    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                        // Digits after the sixth are consumed but dropped, so ".1234567" gives
                        // 123456 microseconds, cut and not rounded.
                        if (count < 6)
                            micro = micro * 10 + (text[pos] - '0');
                        ++count;
                        ++pos;
                    }
                    if (count == 0)
                        return std::nullopt;
                    // Scales a short fraction up to microseconds: ".5" reads as 5 with one digit,
                    // and five more factors of ten make 500000.
                    for (size_t k = count; k < 6; ++k)
                        micro *= 10;
                }
            }
        }
        if (pos < text.size()) {
            const char sign = text[pos];
            if (sign == 'Z' && pos + 1 == text.size()) {
                ++pos;
            } else if (sign == '+' || sign == '-') {
                ++pos;
                int oh = 0, om = 0;
                if (!read_digits(text, pos, 2, oh))
                    return std::nullopt;
                // The colon and the minutes are both optional: "+05:30" and "+0530" give 330
                // minutes, "+05" gives 300.
                if (pos < text.size() && text[pos] == ':')
                    ++pos;
                if (pos < text.size() && !read_digits(text, pos, 2, om))
                    return std::nullopt;
                if (oh > 23 || om > 59)
                    return std::nullopt;
                offset_minutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
            } else {
                return std::nullopt;
            }
        }
    }
    if (pos != text.size())
        return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // The calendar check refuses days such as February 30. Hour 24 and second 60 are refused too.
    if (!ymd.ok() || hh > 23 || mi > 59 || ss > 59)
        return std::nullopt;
    TimePoint tp = time_point_cast<microseconds>(sys_days{ymd}) + hours{hh} + minutes{mi} + seconds{ss}
        + microseconds{micro};
    // The offset is how far local time is ahead of UTC, so it is subtracted: 10:00+02:00 becomes
    // 08:00 UTC.
    tp -= minutes{offset_minutes};
    return tp;
}

}  // namespace qor::core::timestamps
