#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The data folder of `library` that `candidate` is or lies inside, compared after links are
// resolved; none when it is in none of them (or on a file-system error).
std::optional<std::string> data_folder_holding(const std::filesystem::path& candidate,
                                               const std::filesystem::path& library);

}  // namespace qor::core
