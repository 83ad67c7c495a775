#pragma once

// Pieces of the catalogue shared by its source files; not part of its interface.

#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "qor/core/catalogue/database.h"

namespace qor::core::catalogue_detail {

// The page cache of every connection, in KiB: room for the grid's sort indexes and the
// full-text index of a large catalogue (SQLite's default keeps 2 MB).
inline constexpr int CACHE_KIB = 32768;

// Throws the catalogue error that matches an SQLite result code.
[[noreturn]] void raise(sqlite3* db, int rc);
// Runs statements that return no rows, throwing on failure.
void exec(sqlite3* db, const char* sql);
bool is_json_column(std::string_view name);
// A stored list or map column back as its value; text that is not JSON stays text.
Json decode_json_column(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// The record with its unexpected keys dropped (and warned about); the record itself when it
// has none, so the usual case copies nothing.
const MaterialRecord& checked_record(const MaterialRecord& material, std::optional<MaterialRecord>& storage);
// Ids as one JSON list, for json_each in a statement that takes a whole batch of them.
std::string json_id_list(const std::vector<std::string>& ids);

}  // namespace qor::core::catalogue_detail
