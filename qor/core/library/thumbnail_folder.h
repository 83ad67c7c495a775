#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

// The thumbnail folder of a library (<library>/thumbnails) holds one <id>.jpg per material:
// either a preview fetched from the material's address, which can be fetched again (cache), or
// a picture of the user's own (made by an import or a capture, or chosen for a card), which
// cannot. One rule keeps the two apart: a file goes into the folder only while the folder's
// lock is held, and a picture of the user's own goes in only once the catalogue records it as
// theirs. Clearing the cache reads what is the user's own and lists the folder within one
// hold of that lock, so that everything it finds is either recorded as the user's or cache.
// Any thread may call these; none of them may be called from within another.
namespace qor::core {

// What the folder's lock guards besides the folder, for a preview download that runs meanwhile
// to see: how many pictures of the user's own were written for an id, and how many times the
// folder was cleared.
struct ThumbnailWrites {
    std::unordered_map<std::string, std::uint64_t> own_pictures;
    std::uint64_t clears = 0;

    std::uint64_t own_pictures_of(const std::string& id) const;
};

// Runs `fn` with the folder's lock held; whatever it puts into the folder follows the rule.
void with_thumbnail_folder(const std::function<void(ThumbnailWrites& writes)>& fn);

// Puts a picture of the user's own in the folder as <id>.jpg (the folder made when missing),
// whole and flushed, under the lock: a link at that name is replaced, never written through,
// and a preview download for the id under way leaves the picture alone. The catalogue already
// records the picture as the user's. Throws std::invalid_argument for an unsafe id and
// std::filesystem::filesystem_error when the write fails.
void write_own_thumbnail(const std::filesystem::path& folder, const std::string& id, std::string_view bytes);

// Runs `clear` on the folder under the lock and counts one clearing, so that a preview
// download under way that only stores its picture (nobody asked to see it) leaves the picture
// out: nothing fetched before comes back.
void clear_thumbnail_folder(const std::filesystem::path& folder,
                            const std::function<void(const std::filesystem::path& folder)>& clear);

}  // namespace qor::core
