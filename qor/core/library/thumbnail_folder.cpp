/*
 * Serialises changes to thumbnail folders behind one mutex for the whole process and counts the
 * user's own pictures and the clearings under it. Both writers go through with_thumbnail_folder(),
 * which hands the counters to the callback only while the lock is held.
 */
#include "qor/core/library/thumbnail_folder.h"

#include <mutex>
#include <stdexcept>
#include <system_error>

#include "qor/core/settings/safety.h"
#include "qor/platform/atomic_file.h"

namespace fs = std::filesystem;

namespace qor::core {
namespace {

struct Folder {
    std::mutex mutex;
    ThumbnailWrites writes;
};

Folder& folder_state()
{
    static Folder state;
    return state;
}

}  // namespace

std::uint64_t ThumbnailWrites::own_pictures_of(const std::string& id) const
{
    const auto it = own_pictures.find(id);
    return it == own_pictures.end() ? 0 : it->second;
}

void with_thumbnail_folder(const std::function<void(ThumbnailWrites& writes)>& fn)
{
    Folder& state = folder_state();
    // The mutex is not recursive, so fn must not call back into these functions. The guard
    // releases it when fn throws too.
    const std::lock_guard lock(state.mutex);
    fn(state.writes);
}

void write_own_thumbnail(const fs::path& folder, const std::string& id, std::string_view bytes)
{
    if (!is_safe_id(id))
        throw std::invalid_argument("unsafe material id");
    with_thumbnail_folder([&](ThumbnailWrites& writes) {
        // Counted before the write, so the count rises even when the write then fails.
        ++writes.own_pictures[id];
        fs::create_directories(folder);
        const fs::path target = folder / (id + ".jpg");
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(target, ec)))
            fs::remove(target);
        platform::write_file_atomic(target, bytes);
    });
}

void clear_thumbnail_folder(const fs::path& folder, const std::function<void(const fs::path& folder)>& clear)
{
    with_thumbnail_folder([&](ThumbnailWrites& writes) {
        ++writes.clears;
        clear(folder);
    });
}

}  // namespace qor::core
