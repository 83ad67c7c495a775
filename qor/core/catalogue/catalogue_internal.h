#pragma once

// Pieces of the catalogue shared by its source files; not part of its interface.

#include <filesystem>
#include <optional>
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

// Counts a connection of a catalogue file as open; the first of those open at once notes which
// of the file's journal files lie beside it. Answers the key note_closing takes.
std::string note_opening(const std::filesystem::path& db_path);
void note_closing(const std::string& key);
// The damage mark and the notes of a file follow it when it is kept aside or put back.
void catalogue_file_moved(const std::filesystem::path& from, const std::filesystem::path& to);
// Why the file cannot be opened as it is: it is shorter than one page while its write-ahead log
// holds committed pages (SQLite would take it for a new, empty catalogue and delete the log).
// None for any other file. Reads the two files and changes neither.
std::optional<std::string> short_file_beside_log(const std::filesystem::path& db_path);

}  // namespace qor::core::catalogue_detail
