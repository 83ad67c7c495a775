#include "qor/core/common/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <system_error>

#include "qor/core/common/pytext.h"

namespace qor::core::json_text {
namespace {

void append_hex4(std::string& out, unsigned value)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    out += digits[(value >> 12) & 0xF];
    out += digits[(value >> 8) & 0xF];
    out += digits[(value >> 4) & 0xF];
    out += digits[value & 0xF];
}

// Decodes one UTF-8 sequence at text[i]; the strings of a Json value are valid UTF-8
// (the parser checks them, and the program only builds them from UTF-8 text).
char32_t decode_utf8(const std::string& text, size_t& i)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    // A continuation byte past the end counts as zero bits, so a cut sequence never reads outside
    // the string.
    auto cont = [&](size_t k) -> unsigned {
        return k < text.size() ? static_cast<unsigned char>(text[k]) & 0x3Fu : 0u;
    };
    if (b0 < 0x80) {
        i += 1;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        const char32_t c = ((b0 & 0x1Fu) << 6) | cont(i + 1);
        i += 2;
        return c;
    }
    if ((b0 & 0xF0) == 0xE0) {
        const char32_t c = ((b0 & 0x0Fu) << 12) | (cont(i + 1) << 6) | cont(i + 2);
        i += 3;
        return c;
    }
    const char32_t c = ((b0 & 0x07u) << 18) | (cont(i + 1) << 12) | (cont(i + 2) << 6) | cont(i + 3);
    i += 4;
    return c;
}

// Alternates between two steps: append the longest run that needs no escape, then handle the
// single character that stopped it. With ensure_ascii any byte from 0x80 up stops the run and is
// decoded to a code point; without it such bytes belong to the run and are copied unchanged.
void write_string(std::string& out, const std::string& text, bool ensure_ascii)
{
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        // Copy a run of characters that need no escape in one go.
        size_t run = i;
        while (run < text.size()) {
            const auto b = static_cast<unsigned char>(text[run]);
            if (b < 0x20 || b == '"' || b == '\\' || b == 0x7F || (b >= 0x80 && ensure_ascii))
                break;
            ++run;
        }
        if (run > i) {
            out.append(text, i, run - i);
            i = run;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        default: break;
        }
        if (byte < 0x20) {
            append_hex4(out, byte);
            ++i;
        } else if (byte < 0x7F) {
            out += static_cast<char>(byte);
            ++i;
        } else if (byte == 0x7F) {
            if (ensure_ascii)
                append_hex4(out, byte);
            else
                out += static_cast<char>(byte);
            ++i;
        } else if (!ensure_ascii) {
            out += static_cast<char>(byte);
            ++i;
        } else {
            const char32_t c = decode_utf8(text, i);
            if (c >= 0x10000) {
                const char32_t v = c - 0x10000;
                append_hex4(out, 0xD800 + (v >> 10));
                append_hex4(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_hex4(out, c);
            }
        }
    }
    out += '"';
}

// Holds the state of one dumps call. options is a reference, so the DumpOptions object must
// outlive the Writer.
struct Writer {
    const DumpOptions& options;
    std::string item_sep;
    std::string key_sep;
    std::string out;

    // Dereferences options.indent, so callers must check first that it is set. An indent of 2 at
    // level 3 gives six blanks; an indent of 0 still breaks the line.
    void newline(int level)
    {
        out += '\n';
        out.append(static_cast<size_t>(*options.indent) * static_cast<size_t>(level), ' ');
    }

    void write(const Json& value, int level)
    {
        switch (value.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
        case Json::value_t::number_float: out += float_repr(value.get<double>()); break;
        case Json::value_t::string: write_string(out, value.get_ref<const std::string&>(), options.ensure_ascii); break;
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first)
                    out += item_sep;
                first = false;
                if (options.indent)
                    newline(level + 1);
                write(item, level + 1);
            }
            if (options.indent)
                newline(level);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first)
                    out += item_sep;
                first = false;
                if (options.indent)
                    newline(level + 1);
                write_string(out, key, options.ensure_ascii);
                out += key_sep;
                write(item, level + 1);
            }
            if (options.indent)
                newline(level);
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            throw std::invalid_argument("value is not JSON serializable");
        }
    }
};

}  // namespace

// Gets the shortest digits from std::to_chars, reduces them to a bare digit string plus a decimal
// point position, then lays them out in fixed or exponent form. Throws std::invalid_argument for
// NaN and the infinities, which JSON cannot express.
std::string float_repr(double value)
{
    if (!std::isfinite(value))
        throw std::invalid_argument("Out of range float values are not JSON compliant");
    // Zero is settled here so that the sign of -0.0 survives; the comparison holds for both zeros,
    // and only signbit tells them apart.
    if (value == 0.0)
        return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits, in scientific form: [-]d[.ddd]e[+-]xx
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e_pos = sci.find('e');
    std::string mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    const std::string exp_text = sci.substr(e_pos + 1);
    // std::from_chars accepts a minus sign but not a plus sign, so a leading + is stepped over.
    std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;
    // For 1234.5 the text is 1.2345e+03, so digits is 12345 and decpt is 4: the point falls after
    // the fourth digit.
    const int decpt = exponent + 1;  // position of the decimal point relative to the digits

    std::string out = sign;
    // Fixed form covers decpt from -3 to 16. 1e15 has decpt 16 and is written out in full, while
    // 1e16 has 17 and becomes 1e+16; 0.0001 has -3 and stays fixed, while 0.00001 has -4 and
    // becomes 1e-05.
    if (decpt > 16 || decpt < -3) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        const int e = decpt - 1;
        out += e < 0 ? '-' : '+';
        const int magnitude = e < 0 ? -e : e;
        if (magnitude < 10)
            out += '0';
        out += std::to_string(magnitude);
    } else if (decpt <= 0) {
        out += "0.";
        // For 0.00123, digits is 123 and decpt is -2, so two zeros follow the point.
        out.append(static_cast<size_t>(-decpt), '0');
        out += digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(decpt) - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<size_t>(decpt));
    }
    return out;
}

std::string dumps(const Json& value, const DumpOptions& options)
{
    Writer writer{options,
                  options.item_separator.value_or(options.indent ? "," : ", "),
                  options.key_separator.value_or(": "),
                  {}};
    writer.write(value, 0);
    // out is a member of a local object, so a plain return would copy it; std::move avoids that.
    return std::move(writer.out);
}

namespace {

// The deepest nesting of arrays and objects in JSON text, counting brackets outside strings.
int nesting_depth(std::string_view text)
{
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

Json loads(std::string_view text, int max_depth)
{
    // The library would skip a byte-order mark silently, so it is refused before any parsing.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF
        && static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        throw ParseError("Unexpected UTF-8 BOM (decode using utf-8-sig)");

    // The depth-limiting parser is several times slower than the plain one (it copies every key for its
    // callback), so text whose nesting stays within the limit goes to the plain parser. Only text that
    // nests deeper takes the limiting parser, which reports either the limit or an earlier syntax error.
    if (nesting_depth(text) <= max_depth) {
        try {
            return Json::parse(text.begin(), text.end(), nullptr, true, false);
        } catch (const Json::exception& e) {
            // Catching the library's base exception also covers out-of-range numbers such as
            // 1e999, which are not reported as parse errors.
            throw ParseError(e.what());
        }
    }

    const Json::parser_callback_t limit_depth = [&](int depth, Json::parse_event_t event, Json&) {
        // The outermost bracket is reported with depth 0, so with a max_depth of 2 the third
        // nested opening has depth 2 and is refused. This agrees with nesting_depth, which would
        // count 3.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
            && depth >= max_depth) {
            throw ParseError("JSON nesting is too deep");
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limit_depth, true, false);
    } catch (const ParseError&) {
        throw;
    } catch (const Json::exception& e) {
        throw ParseError(e.what());
    }
}

namespace {

// The noncharacters U+FDD0 to U+FDEF, which no interchanged text should hold: the first one
// the text holds neither as UTF-8 nor as an escape stands in for the pieces that are not UTF-8.
constexpr char32_t FIRST_STAND_IN = 0xFDD0;
constexpr int STAND_INS = 32;

// Reads four hex digits of either case; a shorter rest or another character yields none, so
// callers can probe without checking the length first. 00e9 gives 0xE9.
std::optional<unsigned> hex4(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const char c = text[k];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// Records in a 32-bit mask which candidates the text already holds, then returns the lowest free
// one. Without that check a genuine character could be mistaken for a mark. None means that all 32
// are taken.
std::optional<char32_t> unused_stand_in(std::string_view text)
{
    std::uint32_t used = 0;
    const auto note = [&](unsigned code) {
        if (code >= FIRST_STAND_IN && code < FIRST_STAND_IN + STAND_INS)
            used |= 1u << (code - FIRST_STAND_IN);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // U+FDD0..U+FDEF is EF B7 90..AF in UTF-8.
        if (static_cast<unsigned char>(text[i]) == 0xEF && i + 2 < text.size()
            && static_cast<unsigned char>(text[i + 1]) == 0xB7) {
            // Third byte 0x90 gives 0xFDC0 + 0x10 = 0xFDD0 and 0xAF gives 0xFDEF; results outside
            // the range are dropped by note.
            note(0xFDC0 + (static_cast<unsigned char>(text[i + 2]) & 0x3Fu));
        } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
            // An escaped backslash followed by u is counted as an escape as well; that can only
            // rule out a candidate needlessly, not miss one.
            if (const auto unit = hex4(text, i + 2))
                note(*unit);
        }
    }
    for (int k = 0; k < STAND_INS; ++k) {
        if (!(used & (1u << k)))
            return FIRST_STAND_IN + static_cast<char32_t>(k);
    }
    return std::nullopt;
}

// The text with every piece that is not UTF-8 replaced by mark; none when it has no such piece.
std::optional<std::string> mend_text(std::string_view text, const std::string& mark)
{
    std::string mended;
    mended.reserve(text.size());
    bool changed = false;
    // Escapes matter only inside strings, so the quotes are tracked. A bad byte outside a string
    // is marked too, and the mark there makes the second reading fail.
    bool in_string = false;
    const auto is_high = [](unsigned u) { return u >= 0xD800 && u <= 0xDBFF; };
    const auto is_low = [](unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            const std::size_t n = pytext::utf8_sequence_length(text, i);
            if (n == 0) {
                // Only one byte is given up at a time, so a cut sequence such as E2 82 yields two
                // marks and the scan picks up again at the next valid character.
                mended += mark;
                changed = true;
                ++i;
            } else {
                mended.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        if (b == '"') {
            in_string = !in_string;
        } else if (in_string && b == '\\') {
            if (i + 1 < text.size() && text[i + 1] == 'u') {
                const auto unit = hex4(text, i + 2);
                if (unit && is_high(*unit)) {
                    const auto next = i + 8 <= text.size() && text.substr(i + 6, 2) == "\\u"
                        ? hex4(text, i + 8)
                        : std::nullopt;
                    if (next && is_low(*next)) {
                        mended.append(text.substr(i, 12));
                        i += 12;
                        continue;
                    }
                }
                if (unit && (is_high(*unit) || is_low(*unit))) {
                    mended += mark;
                    changed = true;
                    i += 6;
                    continue;
                }
            }
            // Any other escape: the backslash and the ASCII character it escapes.
            mended += '\\';
            ++i;
            // Taking the character here keeps an escaped quote from toggling in_string. A
            // non-ASCII byte is left for the next round, which checks it as UTF-8.
            if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
                mended += text[i++];
            continue;
        }
        mended += static_cast<char>(b);
        ++i;
    }
    if (!changed)
        return std::nullopt;
    return mended;
}

std::string utf8_of(char32_t c)
{
    // Only the stand-ins are encoded here: three bytes each.
    std::string out;
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
}

}  // namespace

bool MarkedValue::holds_mark(const Json& part) const
{
    // find with an empty mark would succeed on every string, so this test must come first.
    if (mark.empty())
        return false;
    if (part.is_string())
        return part.get_ref<const std::string&>().find(mark) != std::string::npos;
    if (part.is_object()) {
        for (auto it = part.begin(); it != part.end(); ++it) {
            if (it.key().find(mark) != std::string::npos || holds_mark(it.value()))
                return true;
        }
        return false;
    }
    if (part.is_array())
        return std::any_of(part.begin(), part.end(),
                           [this](const Json& item) { return holds_mark(item); });
    return false;
}

MarkedValue loads_marking_bad_text(std::string_view text, int max_depth)
{
    try {
        return {loads(text, max_depth), {}};
    } catch (const ParseError&) {
        // Read again below, when mending the pieces that are not UTF-8 is what it takes.
    }
    const auto stand_in = unused_stand_in(text);
    const std::string mark = stand_in ? utf8_of(*stand_in) : std::string();
    const auto mended = stand_in ? mend_text(text, mark) : std::nullopt;
    // Covers both a text that holds all 32 candidates and one with nothing to mend, such as a
    // plain syntax error.
    if (!mended)
        return {loads(text, max_depth), {}};  // throws the reading's own error
    return {loads(*mended, max_depth), mark};
}

Json loads_object(std::string_view text, int max_depth)
{
    Json value = loads(text, max_depth);
    // Arrays, plain scalars and null parse well but are refused here, so callers can look up keys
    // without testing the type.
    if (!value.is_object())
        throw ParseError("JSON top level is not an object");
    return value;
}

}  // namespace qor::core::json_text
