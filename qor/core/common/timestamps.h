#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qor::core::timestamps {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" in UTC; the fraction is left out when it is zero,
// so text order is time order.
std::string format_utc(TimePoint when);
std::string utc_now();

// Lenient ISO-8601 reading: a date alone, "T" or a blank before the time, minutes and
// seconds optional, a fraction of 1 to 6 digits, and "Z" or a numeric offset. A time
// without an offset is taken as UTC. Anything else gives none.
std::optional<TimePoint> parse_iso(std::string_view text);

}  // namespace qor::core::timestamps
