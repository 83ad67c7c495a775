#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/core/library/layout.h"

// Moving the library's data folders to a new library folder, and ending at start a move the
// last run left unfinished. Any thread may call these.
namespace qor::core {

class Database;
class UserConfig;

// How far a move has got: the bytes and files copied to another volume, of those to copy.
struct MoveProgress {
    std::uintmax_t bytes_done = 0;
    std::uintmax_t bytes_total = 0;
    std::uintmax_t files_done = 0;
    std::uintmax_t files_total = 0;
    // The copies are taking their places: too late to cancel.
    bool finishing = false;
};

// How a move ended. Only a completed move changes anything: after any other ending every entry
// is where it was, the catalogue and the stored library folder are unchanged, and no partial
// copy is left. A move is refused, before anything is done, while an earlier one waits to be
// ended.
enum class MoveOutcome { Completed, Cancelled, ShortOfSpace, Failed, Refused };

// What a library move did.
struct MoveResult {
    MoveOutcome outcome = MoveOutcome::Failed;
    // Entries moved: a whole data folder counts as one, and so does each entry merged into a
    // data folder that stood in the new library already.
    int moved = 0;
    // Each moved entry's old and new place, in the order moved.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> places;
    // Entries left in the old library because the new one holds an entry of that name already
    // (nothing is overwritten).
    std::vector<std::filesystem::path> kept;
    // Why the move did not complete, in the system's words (Failed; Refused: which move waits,
    // and what ends it).
    std::string error;
    // Whether everything is back in place after a move that did not complete; when not, the
    // journal keeps the move for the next start to finish undoing.
    bool restored = true;
    // When the new place is short of space: the bytes the copies need there and those free.
    std::uintmax_t needed = 0;
    std::uintmax_t available = 0;
};

// What a move reaches beyond the library folders. Every member may stay empty.
struct MoveHooks {
    // Rewrites the catalogue's stored paths from each old data folder to its new place; throws
    // when the catalogue cannot take it (and then changes nothing).
    std::function<void(const std::vector<std::pair<std::string, std::string>>& roots)> rebase;
    // Stores the library folder in the settings: the new one once the data is in place (true),
    // the old one again when a move must be undone after that (false). Answers whether the
    // settings file took it. A move is complete once the new folder is stored.
    std::function<bool(bool moved)> store_library;
    // The settings file the store writes. Its state when the store begins goes into the journal,
    // so that the next start can tell a store that never happened from a folder chosen since.
    std::filesystem::path settings_file;
    // Told how far the move has got, on the moving thread.
    std::function<void(const MoveProgress&)> progress;
    // Whether an entry lies on another volume than the folder it moves into, so that it must
    // be copied; the devices are compared when empty (tests force copies within one volume).
    std::function<bool(const std::filesystem::path& entry, const std::filesystem::path& folder)> crosses_volumes;
    // Free bytes on the volume of a folder; the file system's own figure when empty.
    std::function<std::uintmax_t(const std::filesystem::path&)> free_space;
    // Flushes a folder to its disk: its own entries and everything written on its volume.
    // Called for each copy folder once the copies are complete, and for each folder that took
    // entries once they are placed, before the new folder is stored or any source removed.
    // Answers 0, or the errno of a flush that failed, which undoes the move. When empty: fsync
    // of the folder, then syncfs of its file system.
    std::function<int(const std::filesystem::path& folder)> flush;
    // The file where a move in progress is written down so that the next start can finish or
    // undo it; move_journal_path() when empty.
    std::filesystem::path journal;
    // Writes the journal's text to its file, throwing when it cannot; the durable replacement
    // of the file when empty.
    std::function<void(const std::filesystem::path& journal, const std::string& text)> write_journal;
    // Called with the bytes copied so far as copying goes on, at each step of putting the move in
    // place ("placed" after each entry, "stored"), and before each entry is put back when a move
    // is undone ("putting back"). A test fails a move by throwing here (a put-back by throwing a
    // std::system_error) or halts it to be killed.
    std::function<void(std::uintmax_t copied)> copied;
    std::function<void(std::string_view step)> committing;
};

// One move of a library's data folders into a new library folder, done so that it either
// completes or leaves everything as it was. A data folder missing in the new library moves
// whole; one that is there already takes the entries it does not hold, and those it does hold
// stay in the old library. Within a volume an entry is renamed; across volumes it is first
// copied (links as links; the passing files of thumbnail writes stay behind) into a folder
// marked MOVE_MARK beside its new place, after the free space was checked. Only once every
// copy is complete and flushed to its disk do the entries take their places; once the places
// are flushed too, the new library folder is stored and the catalogue's paths are rebased to
// it; then the copied sources go, but only after the journal has recorded that the move is
// being cleaned up. A failure or a cancel before the store undoes what was done. Each stage is
// written down in the journal first, the store's beginning included, so that
// finish_interrupted_move() can end a move that was killed. While a journal waits for the next
// start to end an earlier move, no other move begins.
class LibraryMove {
public:
    LibraryMove(std::filesystem::path old_dir, std::filesystem::path new_dir, MoveHooks hooks = {});

    // Runs the move on the calling thread. Logs "Moved %d items from %s to %s" when it
    // completes, and the reason when it does not.
    MoveResult run();
    // Asks the move to stop at the next file and undo itself; too late once the copies take
    // their places. Any thread.
    void cancel() { m_cancelled = true; }

private:
    const std::filesystem::path m_old_dir;
    const std::filesystem::path m_new_dir;
    MoveHooks m_hooks;
    std::atomic<bool> m_cancelled{false};
};

// Moves the data folders of old_dir into new_dir with no catalogue and no settings to update.
MoveResult move_library_data(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// The journal of a move in progress: "library_move.json" in the per-user data folder.
std::filesystem::path move_journal_path();

// What the start reaches beyond the library folders when it ends a move. Every member may
// stay empty.
struct EndHooks {
    // The journal of the move; move_journal_path() when empty.
    std::filesystem::path journal;
    // Stores the library folder in the settings (none: the default one) and answers whether the
    // settings file took it; when it did not, the settings are as they were.
    // UserConfig::store_library_dir when empty.
    std::function<bool(const std::optional<std::string>& folder)> store_library;
    // The calls that change the library's folders; the system's own where empty.
    FileCalls calls;
};

// A move the start could not end: it stays written down, and the next start tries again.
struct UnfinishedMove {
    std::filesystem::path old_dir;
    std::filesystem::path new_dir;
    // The library folders of the move that hold any of its data now, old before new.
    std::vector<std::filesystem::path> holding;
    // The first thing that failed, in the system's words, its error last.
    std::string reason;
};

// What the start made of a move the last run left unfinished.
struct MoveEnding {
    // The library folder in force afterwards: the one the settings file names.
    std::filesystem::path library;
    std::optional<UnfinishedMove> unfinished;
};

// Ends what the program's last run left of a library move, once at start before anything
// else uses the library (`library`, the folder in force, is logged and looked through for marked
// folders). The journal decides the direction: a move whose store had begun is finished into the
// new folder, whatever library folder the settings name since; any other is undone into the old
// one. A journal of an earlier program, which did not write the store's beginning down, is
// finished once any entry stands in its new place or the settings name its new folder. Either
// way the two folders are brought together file by file: a file goes where its place is free,
// is removed where the same bytes stand there (never where that is the file itself under
// another name), and otherwise stays; then every catalogue row points at the folder that holds
// its files. A store the move never made is made, and a folder chosen since stays chosen.
//
// The journal goes only once all of that is done. A file that stays because something else
// stands in its place is the rule at work; one that stays because a system call failed, or a
// store the settings file did not take, leaves the move written down (logged, and answered as
// unfinished), and the next start does it again from where it stands; the folder in force is
// always the one the settings file names.
//
// A journal that cannot be read, names one folder twice, or a move no library move could make,
// is kept aside under another name; one of a state or a version this program does not know is
// left alone. Either way nothing is changed on disk, and the catalogue's rows whose files are
// gone are pointed, looking only, at the first of the folder in force and the journal's folders
// that holds them. Only what a journal names is ever removed: any other folder whose name
// starts with MOVE_MARK, directly in `library` or in its data folders, may hold the only copy
// of data whose move ended unrecorded, and is kept and logged. Without a catalogue the move
// stays written down, its copy folders with it, for the next start. Logs what it did; throws
// nothing.
MoveEnding finish_interrupted_move(Database* db, UserConfig& config, const std::filesystem::path& library,
                                   EndHooks hooks = {});

}  // namespace qor::core
