#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <QString>

// The library folder on disk: the folders that hold its data, the names the program gives its
// own passing files there, and what the settings show and check of a library folder. Any
// thread may call these.
namespace qor::core {

// The folders of a library that hold its data, in the order they are moved. Anything else in
// a library folder is never touched.
inline constexpr std::array<const char*, 3> DATA_FOLDERS = {"materials", "thumbnails", "downloads"};

// The name of the file written and removed again to learn whether a folder takes files.
inline constexpr const char* WRITE_PROBE = ".qor_write_test";

// The start of the names of the folders a move copies into before the copies take their
// places. Whatever bears it after a move ended abruptly is a partial copy.
inline constexpr std::string_view MOVE_MARK = ".qor-move-";

// The folder of the library that holds the thumbnails.
inline constexpr const char* THUMBNAILS_FOLDER = "thumbnails";

// Whether path names a passing file of a thumbnail being written: ".<name>.tmp-<letters and
// digits>" directly in a thumbnail folder, which its writer renames into place or removes
// moments later. A library move leaves such files behind.
bool is_passing_thumbnail_file(const std::filesystem::path& path);

// rename(2) that refuses to replace anything at the target. Answers errno (0 on success).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// "Current usage: 1.5 GB" from one GiB up, else whole MiB ("Current usage: 1024 MB").
QString usage_text(std::uintmax_t bytes);
// The usage line of a library folder: its files added up at every depth, "Directory does not
// exist yet (will be created)" when it is missing, "Current usage: unknown" when the walk fails.
// A walk that `cancelled` stops early gives an empty text.
QString usage_line(const std::filesystem::path& folder, const std::atomic<bool>* cancelled = nullptr);
// A size as people read it: "1.5 GB" from one GiB up, else whole MiB ("300 MB").
QString size_text(std::uintmax_t bytes);

// Makes the folder (with its parents) and proves that it takes a new file: the probe is
// created exclusively (never through a link) with the text "test" and removed again. Whatever
// stood under the probe's name before, apart from a folder, is removed first; a link is removed
// as a link. Throws std::filesystem::filesystem_error.
void probe_writable(const std::filesystem::path& folder);

// Whether anything, a dangling link included, stands at the path.
bool present(const std::filesystem::path& path);
// Whether the path is a folder of its own, not a link to one.
bool real_folder(const std::filesystem::path& path);
// The path made absolute with links and "." and ".." resolved as far as it exists; the path
// as written, made plain, when that fails.
std::filesystem::path resolved(const std::filesystem::path& path);
// Whether two paths name one folder: the same path once resolved, or, where both exist, the
// same folder on the disk (same device and inode), as two names that no resolution joins give
// it (a bind mount, another letter case on a volume that ignores case).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `inner` is `outer` or lies inside it, by resolved names or by one folder on the disk.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// What keeps a library's data from moving from one library folder to another: a data folder
// of one that is, or lies inside, a data folder of the other. The two library folders
// themselves may lie one inside the other.
struct DataFolderClash {
    // The data folder that is, or holds, a data folder of the other library: the old
    // library's (the new library lies in it) or the new one's (the old library lies in it).
    std::string name;
    bool of_old = true;
};
// The rule every library move keeps, for the settings and for a move's journal alike: none
// when the data of old_dir may move to new_dir. Two names of one folder are not told apart
// here (see same_folder): nothing moves between them.
std::optional<DataFolderClash> data_folders_clash(const std::filesystem::path& old_dir,
                                                  const std::filesystem::path& new_dir);

// The system calls through which the start changes a library's folders when it ends a move.
// Each answers 0 or the errno of its failure; a test replaces one to make it fail.
struct FileCalls {
    // Renames without replacing anything at the target (rename_no_replace).
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<int(const std::filesystem::path& folder, mode_t mode)> make_folder;
    std::function<int(const std::filesystem::path& file)> remove_file;
    // Removes an empty folder; fails with ENOTEMPTY when it is not.
    std::function<int(const std::filesystem::path& folder)> remove_folder;

    // The system's own calls.
    static FileCalls system();
    // Every empty member filled with the system's own call.
    FileCalls or_system() const;
};

}  // namespace qor::core
