#include "qor/core/catalogue/recovery.h"

// What the program knows of a damaged catalogue file while it runs: that it was found damaged,
// which files lay beside it before the program opened it, and whether it can be opened at all.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "qor/core/catalogue/catalogue_internal.h"
#include "qor/core/catalogue/sqlite_pages.h"
#include "qor/core/common/logging.h"

QOR_LOGGER("qor.core.database")

namespace fs = std::filesystem;

namespace qor::core {

namespace {

// The connections of one catalogue file open in this run, and which of its journal files lay
// beside it when the first of them opened.
struct FileUse {
    int open = 0;
    bool wal_before = false;
    bool shm_before = false;
};

struct CatalogueFiles {
    std::mutex mutex;
    std::set<std::string> damaged;
    std::map<std::string, FileUse> uses;
};

CatalogueFiles& files()
{
    static CatalogueFiles instance;
    return instance;
}

// Whether any file was marked in this run: until one is, closing a connection asks nothing.
std::atomic<bool> g_any_damaged{false};

// The file's path as one spelling, so that each opening of it finds the same marks.
std::string key_of(const fs::path& path)
{
    std::error_code ec;
    fs::path normal = fs::weakly_canonical(path, ec);
    if (ec)
        normal = fs::absolute(path, ec).lexically_normal();
    return normal.string();
}

bool is_there(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

void mark_catalogue_damaged(const fs::path& db_path)
{
    CatalogueFiles& state = files();
    std::lock_guard lock(state.mutex);
    if (state.damaged.insert(key_of(db_path)).second)
        qCWarning(lc, "The catalogue %s is damaged: nothing is checkpointed into it from now on", db_path.c_str());
    g_any_damaged = true;
}

bool catalogue_marked_damaged(const fs::path& db_path)
{
    if (!g_any_damaged)
        return false;
    CatalogueFiles& state = files();
    std::lock_guard lock(state.mutex);
    return state.damaged.count(key_of(db_path)) > 0;
}

void remove_files_added_beside(const fs::path& db_path)
{
    CatalogueFiles& state = files();
    FileUse use;
    {
        std::lock_guard lock(state.mutex);
        const auto found = state.uses.find(key_of(db_path));
        if (found == state.uses.end())
            return;
        use = found->second;
    }
    if (use.open > 0) {
        qCWarning(lc, "The catalogue %s is still open; the files this run added beside it stay", db_path.c_str());
        return;
    }
    const fs::path wal = db_path.string() + "-wal";
    const fs::path shm = db_path.string() + "-shm";
    std::error_code ec;
    if (!use.shm_before && fs::remove(shm, ec))
        qCInfo(lc, "Removed %s, which this run's opening of the catalogue had added", shm.c_str());
    if (!use.wal_before && is_there(wal) && fs::file_size(wal, ec) == 0 && !ec && fs::remove(wal, ec))
        qCInfo(lc, "Removed %s, which this run's opening of the catalogue had added", wal.c_str());
}

namespace catalogue_detail {

std::string note_opening(const fs::path& db_path)
{
    CatalogueFiles& state = files();
    std::string key = key_of(db_path);
    std::lock_guard lock(state.mutex);
    FileUse& use = state.uses[key];
    if (use.open++ == 0) {
        use.wal_before = is_there(db_path.string() + "-wal");
        use.shm_before = is_there(db_path.string() + "-shm");
        // A file opened afresh is judged afresh: the damage is found again where it lies.
        state.damaged.erase(key);
    }
    return key;
}

void note_closing(const std::string& key)
{
    CatalogueFiles& state = files();
    std::lock_guard lock(state.mutex);
    if (const auto found = state.uses.find(key); found != state.uses.end() && found->second.open > 0)
        --found->second.open;
}

void catalogue_file_moved(const fs::path& from, const fs::path& to)
{
    CatalogueFiles& state = files();
    const std::string old_key = key_of(from);
    const std::string new_key = key_of(to);
    std::lock_guard lock(state.mutex);
    if (state.damaged.erase(old_key) > 0)
        state.damaged.insert(new_key);
    state.uses.erase(new_key);
    if (const auto found = state.uses.find(old_key); found != state.uses.end()) {
        state.uses.emplace(new_key, found->second);
        state.uses.erase(found);
    }
}

std::optional<std::string> short_file_beside_log(const fs::path& db_path)
{
    constexpr std::uintmax_t largest_page = 65536;
    constexpr std::uintmax_t smallest_frame = 24 + 512;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(db_path, ec);
    if (ec || size >= largest_page)
        return std::nullopt;
    const std::uintmax_t log_size = fs::file_size(db_path.string() + "-wal", ec);
    if (ec || log_size < 32 + smallest_frame)
        return std::nullopt;
    // Only the log can then hold pages: it is sound when it gives a page size and committed pages.
    sqlite_pages::PageReader reader(db_path);
    if (!reader.choose_reading() || reader.page_count() == 0 || size >= reader.figures().page_size)
        return std::nullopt;
    if (size == 0)
        return std::string("the file is empty, but its write-ahead log (-wal) holds pages of the catalogue");
    return "the file is " + std::to_string(size)
        + " bytes long, less than one page, but its write-ahead log (-wal) holds pages of the catalogue";
}

}  // namespace catalogue_detail

}  // namespace qor::core
