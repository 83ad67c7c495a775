#pragma once

// The journal of a library move, shared by the move and the start that ends what a move left;
// not part of the library's interface.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor::core::move_detail {

// One entry to move: renamed in place, or first copied to its staged place beside `to`. A data
// folder that moves whole names the entries it held when the move began, so that the next start
// can tell them from entries made in either folder since.
struct Step {
    std::filesystem::path from;
    std::filesystem::path to;
    bool copy = false;
    // Only for a whole data folder; none in a journal of an earlier program.
    std::optional<std::vector<std::string>> entries;
};

// A move as written down in the journal, and as the next start reads it back.
struct Plan {
    std::filesystem::path old_dir;
    std::filesystem::path new_dir;
    std::string mark;  // MOVE_MARK and a random suffix: the name of this move's copy folders
    std::vector<Step> steps;
    // The data folders whose entries moved, old and new place: the catalogue's rebase roots.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> roots;
    // The settings file as it stood when the store began (see settings_state); empty when the
    // move was given no settings file, or the store has not begun.
    std::string settings;

    std::filesystem::path staged(const Step& step) const { return step.to.parent_path() / mark / step.to.filename(); }

    // The folders this move copies into, one beside each new place that takes a copy.
    std::vector<std::filesystem::path> copy_folders() const;

    std::vector<std::pair<std::string, std::string>> rebase_roots() const;
};

// The states a move passes through, as the journal records them. The journal decides at the
// next start whether a move is finished or undone: once the new folder may have been stored the
// user may have worked in it, so the move is only ever finished from there on.
inline constexpr const char* COPYING = "copying";    // nothing in place yet: undo
inline constexpr const char* PLACING = "placing";    // entries taking their places, nothing stored: undo
inline constexpr const char* STORING = "storing";    // the new folder may be stored: finish
inline constexpr const char* UNDOING = "undoing";    // taken back after a store the move reverted: undo
inline constexpr const char* CLEANING = "cleaning";  // stored and rebased, sources going: finish
// Journals of this version write STORING before the store; one without a version was written by
// a program that did not, so its PLACING cannot tell whether the store happened. Any other
// version is a program's this one does not know.
inline constexpr int JOURNAL_VERSION = 2;

// A journal as read back: the move, its state, and the version of the program that wrote it
// (none for one that wrote none).
struct Written {
    Plan plan;
    std::string state;
    std::optional<long long> version;
};

std::string journal_text(const Plan& plan, const char* state);
// Reads the journal back as it stands; throws when it is no journal (not JSON, a record of
// another shape, a value of the wrong kind). Nothing in it is trusted yet: see refusal().
Written read_journal(const std::filesystem::path& journal);
// Why the start must not act on a journal it read: it names a library folder that is not
// absolute, two names of one folder, two libraries whose data folders clash (a move no library
// move could have written), anything but data places of its two folders, or a copy folder or
// an entry that is no plain name; so that no journal can steer a removal elsewhere. None when
// it may be acted on.
std::optional<std::string> refusal(const Written& written);
// Why this program cannot end a journal it may act on: it was written by a program of another
// version, or holds a state this one does not know. None when it can.
std::optional<std::string> foreign(const Written& written);
// The durable replacement of the journal file.
void store_journal(const std::filesystem::path& journal, const std::string& text);
void remove_journal(const std::filesystem::path& journal);

// A settings file's state as one text that any rewrite of the file changes (it is replaced
// whole: another file, another change time); "absent" when there is none.
std::string settings_state(const std::filesystem::path& file);

}  // namespace qor::core::move_detail
