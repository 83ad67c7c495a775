#pragma once

#include <string>
#include <string_view>

// Unicode-aware text rules shared by the answer parser and the tag cleaner. Text is UTF-8;
// malformed bytes read as U+FFFD.
namespace qor::ai_tagging::text {

// Python's str.isspace() set, the one str.strip() and str.split() use.
bool is_space(char32_t c);

// str.strip() without arguments.
std::string strip(std::string_view text);

// str.strip(chars) for a set of ASCII characters.
std::string strip_ascii(std::string_view text, std::string_view chars);

// str.lower(): the full Unicode lower-case mapping.
std::string lower(std::string_view text);

// Number of code points.
std::size_t length(std::string_view text);

// ' '.join(text.split()): runs of white space become one space, none at the ends.
std::string collapse_spaces(std::string_view text);

// The first max_chars code points of the text, malformed bytes replaced by U+FFFD, with
// every line break written as an escape so that one log line stays one line.
std::string log_excerpt(std::string_view bytes, std::size_t max_chars);

}  // namespace qor::ai_tagging::text
