#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "qor/core/common/json_text.h"

namespace qor::providers::ambientcg {

// Reads the entries of manifest text, an object whose `materials` member is the list (the last
// one when the key repeats) or a bare list, without building the whole document: each entry
// reaches `entry` in order as a value of its own, and its memory is free again before the
// next. Returns the number of entries, or none when the text holds no non-empty list. Every
// entry, value and error is what json_text::loads gives for the same text; nothing reaches
// `entry` when the text is not valid JSON (json_text::ParseError).
std::optional<std::size_t> for_each_manifest_entry(std::string_view text,
                                                   const std::function<void(qor::core::Json&&)>& entry);

}  // namespace qor::providers::ambientcg
