#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qor/core/catalogue/database.h"

namespace qor::test {

// How a catalogue file gets damaged: cut to half its length, its first page overwritten, one
// page in the middle of its materials overwritten, or one page of the recently-used sort index
// (which a start reads nothing of) overwritten.
enum class Damage { Truncated, FirstPage, MiddlePage, SortIndexPage };
const char* damage_name(Damage how);

// The synced materials of the user's catalogue, "Bricks0000" to "Bricks1999", as ambientCG
// records.
inline constexpr int SYNCED_COUNT = 2000;
std::string synced_id(int i);
std::vector<core::MaterialRecord> synced_records();

// A catalogue as a user leaves it, closed so that everything is in the file: an imported
// material "Mine" and a collection "Walls" holding it and Bricks0001, made before the synced
// rows; a note on Bricks0001 ("mossy") and on the last synced row ("last one"), Bricks0002 a
// favourite, AI tags on Bricks0003, Bricks0004 used once.
// `sync`, when given, makes the synced rows in place of synced_records(), all before the edits.
void make_user_catalogue(const std::filesystem::path& path,
                         const std::function<void(core::Database&)>& sync = {});

// Does `recent` on a closed catalogue with its checkpoints held off, and leaves the catalogue
// as a crash does: what `recent` wrote only in its write-ahead log ("-wal") beside the file.
void write_recent_work_to_log(const std::filesystem::path& path, const std::function<void(core::Database&)>& recent);

// Damages the closed catalogue file in place.
void damage_catalogue(const std::filesystem::path& path, Damage how);

}  // namespace qor::test
