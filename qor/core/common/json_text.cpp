#include "qor/core/common/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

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

struct Writer {
    const DumpOptions& options;
    std::string item_sep;
    std::string key_sep;
    std::string out;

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

std::string float_repr(double value)
{
    if (!std::isfinite(value))
        throw std::invalid_argument("Out of range float values are not JSON compliant");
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
    std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;
    const int decpt = exponent + 1;  // position of the decimal point relative to the digits

    std::string out = sign;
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
            throw ParseError(e.what());
        }
    }

    const Json::parser_callback_t limit_depth = [&](int depth, Json::parse_event_t event, Json&) {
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

Json loads_object(std::string_view text, int max_depth)
{
    Json value = loads(text, max_depth);
    if (!value.is_object())
        throw ParseError("JSON top level is not an object");
    return value;
}

}  // namespace qor::core::json_text
