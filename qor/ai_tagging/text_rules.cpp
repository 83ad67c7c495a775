/*
 * Decodes UTF-8 into code points, applies the white space, case and length rules to them and
 * encodes the result again. One decoder, next_code_point, serves every function that has to see
 * whole characters, so they agree on what a malformed byte counts as. strip_ascii alone works on
 * bytes throughout, and lower does so for pure ASCII text. No state is kept between calls.
 */
#include "qor/ai_tagging/text_rules.h"

#include <charconv>

#include <QString>

namespace qor::ai_tagging::text {
namespace {

// Decodes one code point at i and advances i past it. A malformed or cut sequence yields
// U+FFFD and skips one byte, as a replacing decoder does.
char32_t next_code_point(std::string_view s, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t c = 0;
    char32_t min = 0;
    // The lead byte gives the number of continuation bytes, the top bits of the value and the
    // smallest value that needs this length. For C3 A9, c starts as 3 and becomes (3 << 6) | 0x29
    // = 0xE9.
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        c = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        c = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        c = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // i + extra is the index of the last byte needed, so this check keeps the loop below inside
    // the text.
    if (i + extra >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 80 would decode to
    // 0, below the minimum of 0x80; it yields two U+FFFD, one for each byte.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return c;
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::u32string decode(std::string_view s)
{
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is room enough.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size())
        out += next_code_point(s, i);
    return out;
}

std::string encode(std::u32string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (const char32_t c : s)
        append_utf8(out, c);
    return out;
}

bool is_line_break(char32_t c)
{
    // The characters str.splitlines() breaks at.
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E
        || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

bool is_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0
        || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
        || c == 0x205F || c == 0x3000;
}

std::string strip(std::string_view text)
{
    const std::u32string s = decode(text);
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && is_space(s[begin]))
        ++begin;
    // The test against begin stops this loop at once when the text was all white space, and the
    // result is empty.
    while (end > begin && is_space(s[end - 1]))
        --end;
    return encode(std::u32string_view(s).substr(begin, end - begin));
}

std::string strip_ascii(std::string_view text, std::string_view chars)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Comparing bytes is sound for an ASCII set, since no byte of a multi-byte UTF-8 sequence is
    // below 0x80. A set with other characters could cut a sequence in half.
    while (begin < end && chars.find(text[begin]) != std::string_view::npos)
        ++begin;
    while (end > begin && chars.find(text[end - 1]) != std::string_view::npos)
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::string lower(std::string_view text)
{
    bool ascii = true;
    for (const char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // Plain ASCII needs neither decoding nor Qt.
    if (ascii) {
        std::string out(text);
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    // Qt applies the full mapping, special cases included (U+0130 becomes two code points).
    const std::string valid = encode(decode(text));
    return QString::fromUtf8(valid.data(), static_cast<qsizetype>(valid.size())).toLower().toStdString();
}

std::size_t length(std::string_view text)
{
    // Counts what the decoder yields: C3 A9 is one, and a stray byte is one as well.
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        next_code_point(text, i);
        ++n;
    }
    return n;
}

std::string collapse_spaces(std::string_view text)
{
    const std::u32string s = decode(text);
    std::u32string out;
    out.reserve(s.size());
    bool pending_space = false;
    for (const char32_t c : s) {
        if (is_space(c)) {
            // A space is only noted here and written before the next visible character. Leading
            // white space is dropped because out is still empty, trailing because nothing follows:
            // "  a  b " gives "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out += U' ';
        pending_space = false;
        out += c;
    }
    return encode(out);
}

std::string log_excerpt(std::string_view bytes, std::size_t max_chars)
{
    std::string out;
    std::size_t i = 0;
    std::size_t n = 0;
    // The limit counts characters read, not written, so escapes can make the result longer than
    // max_chars.
    while (i < bytes.size() && n < max_chars) {
        const char32_t c = next_code_point(bytes, i);
        ++n;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (is_line_break(c)) {
            // The longest value reaching this point is U+2029, four hex digits. The number is
            // padded with zeros to two digits below 0x100 and to four above: 0x0B gives "b" and is
            // written as \x0b.
            char buf[8];
            const auto res = std::to_chars(buf, buf + sizeof(buf), static_cast<unsigned>(c), 16);
            const std::string hex(buf, res.ptr);
            out += c < 0x100 ? "\\x" : "\\u";
            out += std::string((c < 0x100 ? 2 : 4) - hex.size(), '0') + hex;
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

}  // namespace qor::ai_tagging::text
