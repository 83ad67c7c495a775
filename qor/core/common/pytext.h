#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qor/core/common/json_text.h"

// The few Python text behaviours the program's messages and rules rely on. Text is UTF-8.
namespace qor::core::pytext {

// repr() of a text: single quotes unless the text holds ' and no ", backslash escapes for
// quotes, \\, \n, \r, \t, other control characters as \xNN; printable non-ASCII kept.
std::string repr(std::string_view text);
// repr() of a list of texts: ['a', 'b'].
std::string repr(const std::vector<std::string>& items);

// str.strip() with Python's whitespace set (ASCII blanks, \x1c-\x1f, \x85, \xa0 and the
// Unicode spaces).
std::string strip(std::string_view text);

// Truthiness of a JSON value: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value);

// Number of code points, and the first n code points, of valid UTF-8 text.
std::size_t length(std::string_view text);
std::string left(std::string_view text, std::size_t n);

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The length of the well-formed UTF-8 sequence that starts at bytes[at], or 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// pathlib's pure path rules on text: separators unified to "/", repeated separators and
// "." parts dropped, ".." kept. suffix() is the last extension with its dot ("" for none,
// and for names such as ".hidden"); stem() is the name without it.
std::string normalise_path(std::string_view path);
std::string name(std::string_view path);
std::string suffix(std::string_view path);
std::string stem(std::string_view path);

// ASCII lower and upper case (Python's lower() on ASCII letters; other text unchanged).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace qor::core::pytext
