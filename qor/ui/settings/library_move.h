#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

// The file work behind the library location: usage figures, the write probe and moving the
// library's data folders to a new library folder. No widgets; any thread may call these.
namespace qor::ui::settings {

// The folders of a library that hold its data, in the order they are moved. Anything else in
// a library folder is never touched.
inline constexpr std::array<const char*, 3> DATA_FOLDERS = {"materials", "thumbnails", "downloads"};

// The name of the file written and removed again to learn whether a folder takes files.
inline constexpr const char* WRITE_PROBE = ".qor_write_test";

// "Current usage: 1.5 GB" from one GiB up, else whole MiB ("Current usage: 1024 MB").
QString usage_text(std::uintmax_t bytes);
// The usage line of a library folder: its files added up at every depth, "Directory does not
// exist yet (will be created)" when it is missing, "Current usage: unknown" when the walk fails.
QString usage_line(const std::filesystem::path& folder);

// Makes the folder (with its parents) and proves that it takes a new file: the probe is
// created exclusively (never through a link) with the text "test" and removed again. Whatever
// stood under the probe's name before, apart from a folder, is removed first; a link is removed
// as a link. Throws std::filesystem::filesystem_error.
void probe_writable(const std::filesystem::path& folder);

// The data folder of `library` that `candidate` is or lies inside, compared after links are
// resolved; none when it is in none of them (or on a file-system error).
std::optional<std::string> data_folder_holding(const std::filesystem::path& candidate,
                                               const std::filesystem::path& library);

// Moves one file, link or folder to a place where nothing stands yet; an entry already at
// `to` is never replaced. Within a volume a rename. Across volumes the entry is copied (links
// as links) under a temporary name beside `to`, renamed into place, and only then is the
// source removed, without following links; when the copy fails, the partial copy is dropped,
// the source stays, and the error is thrown (std::filesystem::filesystem_error). A source that
// cannot be removed after a complete copy is logged and counts as moved.
void move_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// What a library move did.
struct MoveResult {
    // Entries moved: a whole data folder counts as one, and so does each entry merged into a
    // data folder that stood in the new library already.
    int moved = 0;
    // Each moved entry's old and new place, in the order moved; the catalogue's stored paths
    // follow exactly these.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> places;
};

// Moves the data folders of old_dir into new_dir (made when missing). A data folder missing in
// new_dir moves whole; one that is there already takes only the entries it does not hold, so
// nothing is overwritten and folders are not merged further down. A failure ends the work on
// that data folder, is logged ("Failed to move %s: %s") and the next one is tried; entries
// moved before stay moved. Ends with the log line "Moved %d items from %s to %s".
MoveResult move_library_data(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

}  // namespace qor::ui::settings
