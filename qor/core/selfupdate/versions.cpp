/*
 * Reads and compares version numbers and answers small questions about the build, the environment,
 * hashes and installer names. Versions and installer names share one grammar, and is_newer() rests
 * on parse_version(), so text outside that grammar never counts as newer. Nothing is cached:
 * environment variables are read again at each call.
 */
#include "qor/core/selfupdate/selfupdate.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "qor/core/common/pytext.h"

namespace qor::core::selfupdate {
namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// One or more ASCII digits followed by 1 to 3 groups of "." and digits, the whole text.
bool matches_version(std::string_view t)
{
    std::size_t i = 0, groups = 0;
    while (true) {
        const std::size_t start = i;
        while (i < t.size() && is_digit(t[i]))
            ++i;
        // A group without digits is refused, which covers empty text, "1..2" and the trailing dot
        // of "1.2.".
        if (i == start)
            return false;
        ++groups;
        if (i == t.size())
            break;
        if (t[i] != '.')
            return false;
        ++i;
    }
    return groups >= 2 && groups <= 4;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text)
{
    const std::string trimmed = pytext::strip(text);
    if (!matches_version(trimmed))
        return std::nullopt;
    std::vector<std::uint64_t> parts;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i <= trimmed.size(); ++i) {
        // The index equal to the size closes the last number: "1.20" stores 1 at the dot and 20 at
        // the end.
        if (i == trimmed.size() || trimmed[i] == '.') {
            parts.push_back(value);
            value = 0;
            continue;
        }
        const std::uint64_t digit = std::uint64_t(trimmed[i] - '0');
        // Tests for overflow before multiplying: 1844674407370955161 may still take the digit 5,
        // which gives UINT64_MAX, but not 6.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return parts;
}

bool is_newer(std::string_view latest, std::string_view current)
{
    auto a = parse_version(latest);
    auto b = parse_version(current);
    if (!a || !b)
        return false;
    // Missing groups count as zero, so "1.2" equals "1.2.0"; groups compare as numbers, so "1.10"
    // is newer than "1.9".
    const std::size_t width = std::max(a->size(), b->size());
    a->resize(width, 0);
    b->resize(width, 0);
    for (std::size_t i = 0; i < width; ++i) {
        if ((*a)[i] != (*b)[i])
            return (*a)[i] > (*b)[i];
    }
    return false;
}

std::string_view platform_name(const UpdateContext& ctx)
{
    return ctx.platform;
}

bool is_compiled(const UpdateContext& ctx)
{
    return ctx.build_info.has_value();
}

bool is_onefile(const UpdateContext& ctx)
{
    if (ctx.build_info && ctx.build_info->onefile)
        return true;
    if (ctx.onefile_marker.empty())
        return false;
    const char* marker = std::getenv(ctx.onefile_marker.c_str());
    return marker != nullptr && *marker != '\0';
}

bool disabled()
{
    const char* value = std::getenv("QOR_DEV_NO_SELF_UPDATE");
    return value != nullptr && std::string_view(value) == "1";
}

bool is_sha256_hex(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text) {
        // Upper-case digits are refused, so each hash has a single spelling.
        if (!is_digit(c) && !(c >= 'a' && c <= 'f'))
            return false;
    }
    return true;
}

bool is_installer_name(std::string_view text, std::string_view suffix)
{
    constexpr std::string_view prefix = "QOR_";
    // Keeps the prefix and suffix from overlapping and the lengths below from wrapping under zero.
    if (suffix.empty() || text.size() < prefix.size() + suffix.size())
        return false;
    if (text.substr(0, prefix.size()) != prefix || text.substr(text.size() - suffix.size()) != suffix)
        return false;
    // With the suffix ".exe", "QOR_1.2.3.exe" leaves "1.2.3"; with nothing in between, the empty
    // text is refused.
    return matches_version(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
}

std::string uninstall_key()
{
    return std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + INNO_APP_ID + "_is1";
}

}  // namespace qor::core::selfupdate
