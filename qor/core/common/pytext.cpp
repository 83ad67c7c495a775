/*
 * Imitates Python's string, truth and path behaviour on UTF-8 text, and checks raw bytes for valid
 * UTF-8. repr and strip walk the text through next_code_point, which tolerates bad bytes, whereas
 * is_valid_utf8 relies on the strict utf8_sequence_length. length and left count code points by
 * skipping continuation bytes. The path helpers build on one another: name works on the result of
 * normalise_path, suffix on name, and stem on name and suffix. No state is shared between calls.
 */
#include "qor/core/common/pytext.h"

#include <algorithm>
#include <cstdio>

namespace qor::core::pytext {
namespace {

// Decodes one code point of valid UTF-8 and advances i; returns U+FFFD on a bad byte.
char32_t next_code_point(std::string_view text, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t c = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        c = b0 & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    ++i;
    // Continuation bytes are not checked, only masked, and a sequence cut off by the end of the
    // text yields the bits read so far.
    for (int k = 0; k < extra && i < text.size(); ++k, ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return c;
}

bool is_python_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0
        || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
        || c == 0x205F || c == 0x3000;
}

bool is_printable(char32_t c)
{
    // Python treats control, format, separator (but the ASCII blank) and unassigned
    // characters as non-printable; the controls and separators are what our logs meet.
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD)
        return false;
    if (c == 0x2028 || c == 0x2029 || (c >= 0x200B && c <= 0x200F) || c == 0xFEFF || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000)
        return false;
    return true;
}

}  // namespace

std::string repr(std::string_view text)
{
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are chosen only when the text has a single quote and no double one: it's
    // becomes "it's", while a text with both kinds keeps single quotes and escapes those inside.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        char buf[16];
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (!is_printable(c)) {
            if (c < 0x100)
                std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned>(c));
            else if (c < 0x10000)
                std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(c));
            else
                std::snprintf(buf, sizeof(buf), "\\U%08x", static_cast<unsigned>(c));
            out += buf;
        } else {
            // Printable characters are copied as their original bytes, not encoded again.
            out.append(text.substr(start, i - start));
        }
    }
    out += quote;
    return out;
}

std::string repr(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k != 0)
            out += ", ";
        out += repr(items[k]);
    }
    out += "]";
    return out;
}

std::string strip(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        std::size_t i = begin;
        if (!is_python_space(next_code_point(text, i)))
            break;
        begin = i;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        // Backs up over continuation bytes to the lead byte, so a wide blank such as U+3000 is
        // tested and removed as a whole.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t i = start;
        if (!is_python_space(next_code_point(text, i)))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

bool truthy(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // NaN is true here, since it differs from 0.0; both zeros are false.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;
    }
}

std::size_t length(std::string_view text)
{
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

std::string left(std::string_view text, std::size_t n)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Reached at the lead byte of character n + 1, so the cut does not split a sequence; a
            // text of n characters or fewer comes back whole.
            if (count == n)
                return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

// at must lie inside bytes. Zero means that no valid sequence starts there, which mend_text and
// is_valid_utf8 both depend on; otherwise the result is 1 to 4.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at)
{
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    if (b0 < 0x80)
        return 1;
    std::size_t extra = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        c = b0 & 0x1F;
        minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        c = b0 & 0x0F;
        minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        c = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + extra >= bytes.size())
        return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(bytes[at + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates: E0 80 AF has the right shape
    // but decodes to 0x2F, below the minimum of 0x800.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return extra + 1;
}

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(bytes, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// Splits at slashes of either kind and joins again without the empty and single-dot parts, so
// a\b//./c/ becomes a/b/c. A .. part is kept, not resolved, and an empty result becomes a single
// dot.
std::string normalise_path(std::string_view path)
{
    std::string unified(path);
    for (char& c : unified)
        if (c == '\\')
            c = '/';
    const bool absolute = !unified.empty() && unified[0] == '/';
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= unified.size()) {
        const std::size_t next = std::min(unified.find('/', pos), unified.size());
        const std::string part = unified.substr(pos, next - pos);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        pos = next + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k != 0)
            out += '/';
        out += parts[k];
    }
    if (out.empty())
        out = ".";
    return out;
}

std::string name(std::string_view path)
{
    const std::string normal = normalise_path(path);
    // Neither the current folder nor the root has a last component.
    if (normal == "." || normal == "/")
        return "";
    const auto slash = normal.rfind('/');
    return slash == std::string::npos ? normal : normal.substr(slash + 1);
}

std::string suffix(std::string_view path)
{
    const std::string n = name(path);
    const auto dot = n.rfind('.');
    // A dot at the start or the end marks no suffix: .profile and notes. both give an empty one,
    // while a.tar.gz gives .gz.
    if (dot == std::string::npos || dot == 0 || dot + 1 == n.size())
        return "";
    return n.substr(dot);
}

std::string stem(std::string_view path)
{
    const std::string n = name(path);
    const std::string s = suffix(path);
    // suffix returns the tail of this same name, so the subtraction cannot wrap: a.tar.gz leaves
    // a.tar.
    return n.substr(0, n.size() - s.size());
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    // Only ASCII letters change; bytes from 0x80 up pass through, so UTF-8 sequences stay intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace qor::core::pytext
