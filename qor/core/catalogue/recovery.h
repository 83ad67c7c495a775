#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qor/core/catalogue/database.h"
#include "qor/core/catalogue/sqlite_pages.h"

// A damaged catalogue file: telling damage from a passing failure, checking a file's
// structure, keeping a damaged file aside, and carrying what can still be read of the user's
// own data over into a new catalogue.
namespace qor::core {

// Whether a catalogue error means the file itself is damaged (malformed, or not a catalogue
// file at all), as opposed to a lock, a full disk or a failed read that may pass.
bool is_damaged_catalogue_error(const DatabaseError& error);

// Marks a catalogue file as found damaged. From then on no connection of it makes a checkpoint,
// on closing or otherwise: that would copy its write-ahead log into the damaged file and remove
// the log before the user has chosen what to do with either. The mark holds until the file is
// next opened with no connection of it open; that opening finds the damage again.
void mark_catalogue_damaged(const std::filesystem::path& db_path);
bool catalogue_marked_damaged(const std::filesystem::path& db_path);

// Removes what this run's openings added beside the catalogue and left there (a "-shm", a "-wal"
// that is empty), for a damaged file the user leaves as it is. Nothing while a connection of the
// file is still open.
void remove_files_added_beside(const std::filesystem::path& db_path);

// PRAGMA quick_check over the file on a read-only connection of its own: none when the file
// is sound, else the first problem found. An open that finds the file damaged counts as a
// problem, and a damaged file is marked so (mark_catalogue_damaged); any other failure (the file
// is busy or cannot be read) is thrown. A check whose `cancelled` turns true ends early with an
// OperationalError.
std::optional<std::string> check_catalogue(const std::filesystem::path& db_path,
                                           const std::atomic<bool>* cancelled = nullptr);

// Whether the structure check is due at this start: after a run that did not close cleanly,
// or when the last check is a day old or more (or was never made). The time of the last check
// is the modification time of check_stamp_path(db_path).
bool catalogue_check_due(const std::filesystem::path& db_path, bool last_close_clean,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
void note_catalogue_checked(const std::filesystem::path& db_path);
std::filesystem::path check_stamp_path(const std::filesystem::path& db_path);

// What could still be read of a damaged catalogue: the material rows that hold anything of the
// user's (all rows of imported and captured materials, and the rows of others with a note, a
// favourite mark, AI tags, use figures, a download, a picture made here or a place in a
// collection), every collection and membership. Rows keep their stored values (list and map
// columns as their text); a value that does not fit its column is left out of its row, and a
// row whose id (or source) does not fit is left out whole.
struct CatalogueSalvage {
    std::vector<Json> materials;
    std::vector<Json> collections;
    std::vector<Json> members;
    // How the rows were read: "tables" when the file's own schema could be read, "pages" when
    // only its pages could be read one by one.
    std::string method;
    // Reads that failed (a table or a damaged stretch of one), for the log.
    std::vector<std::string> problems;
    // What was read but did not fit: values left out of rows, and rows left out whole.
    int values_left_out = 0;
    int rows_left_out = 0;
    // Set when the pages were read one by one.
    std::optional<PageScan> pages;
};

// Reads a damaged catalogue without changing it or its write-ahead log: each table on its own
// and row by row, going on past a damaged stretch; when the file's schema cannot be read at
// all, or a table only in part, its pages are read one by one, as the log leaves them, for the
// rows of the catalogue's tables, and of those only rows the tables never saw are added. Never
// throws for damage; what could not be read is left out and named in `problems`. Memory and
// reads stay proportional to the size of the file and its log whatever their bytes hold.
CatalogueSalvage salvage_catalogue(const std::filesystem::path& db_path);

// Moves the damaged file, with its WAL and shared-memory files, aside in its own folder under a
// dated name ("library.damaged-20250301-142530.db"; "-2" and so on when taken) and answers the
// new name. Throws std::filesystem::filesystem_error when the move fails (the file then stays).
std::filesystem::path keep_catalogue_aside(const std::filesystem::path& db_path,
                                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Puts a file kept aside back under its old name, with its WAL and shared-memory files, when
// no new catalogue could be made in its place: what the failed attempt left under that name
// (an empty catalogue, its journal) goes first. Throws std::filesystem::filesystem_error when a
// move fails.
void put_catalogue_back(const std::filesystem::path& kept, const std::filesystem::path& db_path);

// How much of the salvage went into the new catalogue.
struct SalvageCount {
    int notes = 0;
    int favourites = 0;
    int collections = 0;
    int members = 0;
    int ai_tagged = 0;
    int used = 0;
    int own_materials = 0;  // imported and captured materials (and others the sync does not make)

    int total() const { return notes + favourites + collections + members + ai_tagged + used + own_materials; }
};

// Writes the salvage into a new catalogue whose synced materials are already there: the user's
// columns onto the rows that exist, whole rows, as read, for the others (imported, captured,
// the maker's catalogue's, and synced ones the sync did not make this time, which a later sync
// updates as usual), then the collections and their members. A row the catalogue refuses
// is left out (logged); the rest goes on.
SalvageCount restore_salvage(Database& db, const CatalogueSalvage& salvage);

}  // namespace qor::core
