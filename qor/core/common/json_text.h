#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qor::core {

using Json = nlohmann::ordered_json;

// JSON text in the exact form Python's json.dumps writes, and strict reading.
namespace json_text {

struct DumpOptions {
    std::optional<int> indent;                 // none: one line
    bool ensure_ascii = true;                  // non-ASCII as \uXXXX (lower-case hex)
    std::optional<std::string> item_separator; // default ", " (one line) or "," (indented)
    std::optional<std::string> key_separator;  // default ": "
};

// Python's json.dumps(value, indent=…, ensure_ascii=…, separators=…). Throws
// std::invalid_argument for a non-finite number.
std::string dumps(const Json& value, const DumpOptions& options = {});

// Python's repr() of a float: the shortest text that reads back to the same number.
std::string float_repr(double value);

class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int DEFAULT_MAX_DEPTH = 256;

// Strict reading: UTF-8 only, no byte-order mark, nesting at most max_depth deep, no NaN or
// Infinity; a repeated key keeps its first position and its last value. Throws ParseError.
Json loads(std::string_view text, int max_depth = DEFAULT_MAX_DEPTH);

// What loads_marking_bad_text read: the value, and the character that stands in it for each
// piece of text that was not UTF-8 (its UTF-8 bytes; empty when the text had no such piece).
struct MarkedValue {
    Json value;
    std::string mark;

    // Whether a string or a key anywhere inside part holds the stand-in.
    bool holds_mark(const Json& part) const;
};

// loads() for the answers of outside services: a byte sequence that is not UTF-8 (a stray or
// cut sequence, an encoded surrogate) or the \u escape of a lone surrogate inside a string does
// not refuse the whole text. Each becomes a character the text does not otherwise hold, so
// the caller can refuse just the parts that held one. Throws ParseError as loads() does for
// text that is not JSON for any other reason.
MarkedValue loads_marking_bad_text(std::string_view text, int max_depth = DEFAULT_MAX_DEPTH);

// loads() that also requires the top level to be an object.
Json loads_object(std::string_view text, int max_depth = DEFAULT_MAX_DEPTH);

}  // namespace json_text
}  // namespace qor::core
