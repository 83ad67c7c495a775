#include "qor/ui/settings/library_move.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/remove_tree.h"
#include "qor/core/settings/safety.h"
#include "qor/core/settings/user_config.h"
#include "qor/platform/atomic_file.h"
#include "qor/platform/folders.h"

QOR_LOGGER("qor.ui.settings_dialog")

namespace fs = std::filesystem;

namespace qor::ui::settings {

namespace {

constexpr double GIB = 1073741824.0;
constexpr double MIB = 1048576.0;

// Bytes copied between two looks at the cancel request and two progress reports.
constexpr std::size_t COPY_CHUNK = 1 << 20;

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error)
{
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void throw_errno(const char* what, const fs::path& from, const fs::path& to, int error)
{
    throw fs::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

// Thrown inside a move when the user cancelled it.
struct MoveCancelled {};

std::string random_suffix()
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    auto value = rng();
    for (int i = 0; i < 12; ++i, value >>= 4)
        out += HEX[value & 0xF];
    return out;
}

// rename(2) that refuses to replace anything at the target. Answers errno (0 on success).
int rename_no_replace(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS)
        return error;
    // A file system without the flag: look first, then rename.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec)))
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Whether anything, a dangling link included, stands at the path.
bool present(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Whether the path is a folder of its own, not a link to one.
bool real_folder(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// The device an entry itself lies on (a link's own, not its target's).
dev_t device_of_entry(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw_errno("cannot examine", path, errno);
    return st.st_dev;
}

// The device of the folder that entries created in `folder` land on.
dev_t device_of_folder(const fs::path& folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        throw_errno("cannot examine", folder, errno);
    return st.st_dev;
}

std::uintmax_t statvfs_free(const fs::path& folder)
{
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0)
        throw_errno("cannot read the free space of", folder, errno);
    return static_cast<std::uintmax_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::uintmax_t block_size_of(const fs::path& folder)
{
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0 || vfs.f_frsize == 0)
        return 4096;
    return vfs.f_frsize;
}

// The same folder once links and "." and ".." are resolved.
bool same_place(const fs::path& a, const fs::path& b)
{
    try {
        return core::resolve_path(a) == core::resolve_path(b);
    } catch (const std::exception&) {
        return a.lexically_normal() == b.lexically_normal();
    }
}

// --- The plan and its journal -------------------------------------------------------------------

// One entry to move: renamed in place, or first copied to its staged place beside `to`.
struct Step {
    fs::path from;
    fs::path to;
    bool copy = false;
};

// A move as written down in the journal, and as the next start reads it back.
struct Plan {
    fs::path old_dir;
    fs::path new_dir;
    std::string mark;  // MOVE_MARK and a random suffix: the name of this move's copy folders
    std::vector<Step> steps;
    // The data folders whose entries moved, old and new place: the catalogue's rebase roots.
    std::vector<std::pair<fs::path, fs::path>> roots;

    fs::path staged(const Step& step) const { return step.to.parent_path() / mark / step.to.filename(); }

    // The folders this move copies into, one beside each new place that takes a copy.
    std::vector<fs::path> copy_folders() const
    {
        std::set<fs::path> folders;
        for (const Step& step : steps) {
            if (step.copy)
                folders.insert(step.to.parent_path() / mark);
        }
        return {folders.begin(), folders.end()};
    }

    std::vector<std::pair<std::string, std::string>> rebase_roots() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [from, to] : roots)
            out.emplace_back(from.string(), to.string());
        return out;
    }
};

// The states a move passes through, as the journal records them.
constexpr const char* COPYING = "copying";      // nothing in place yet: undo
constexpr const char* PLACING = "placing";      // entries taking their places: undo unless stored
constexpr const char* CLEANING = "cleaning";    // stored: finish

void write_journal(const fs::path& journal, const Plan& plan, const char* state)
{
    core::Json steps = core::Json::array();
    for (const Step& step : plan.steps)
        steps.push_back({{"from", step.from.string()}, {"to", step.to.string()}, {"copy", step.copy}});
    core::Json roots = core::Json::array();
    for (const auto& [from, to] : plan.roots)
        roots.push_back(core::Json::array({from.string(), to.string()}));
    const core::Json record = {{"state", state},        {"old", plan.old_dir.string()},
                               {"new", plan.new_dir.string()}, {"mark", plan.mark},
                               {"steps", steps},        {"roots", roots}};
    fs::create_directories(journal.parent_path());
    core::json_text::DumpOptions options;
    options.indent = 2;
    platform::write_file_atomic(journal, core::json_text::dumps(record, options), fs::perms(0600));
}

void remove_journal(const fs::path& journal)
{
    std::error_code ec;
    fs::remove(journal, ec);
    if (ec)
        qCWarning(lc, "Could not remove the library move journal %s: %s", journal.c_str(), ec.message().c_str());
}

std::string text_of(const core::Json& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        throw std::runtime_error(std::string("the journal has no text \"") + key + "\"");
    return it->get<std::string>();
}

// Whether `path` is `dir` / one of the data folders, or an entry directly inside one: the only
// places a move ever takes entries from or puts them.
bool is_data_place(const fs::path& path, const fs::path& dir)
{
    const fs::path relative = path.lexically_relative(dir);
    std::vector<std::string> parts;
    for (const fs::path& part : relative)
        parts.push_back(part.string());
    if (parts.empty() || parts.size() > 2)
        return false;
    if (std::find_if(DATA_FOLDERS.begin(), DATA_FOLDERS.end(), [&](const char* n) { return parts[0] == n; })
        == DATA_FOLDERS.end())
        return false;
    return parts.size() == 1 || (parts[1] != "." && parts[1] != ".." && !parts[1].empty());
}

std::string read_whole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the journal back; a record that names anything but data places of its two library
// folders is refused, so that no journal can steer a removal elsewhere.
std::pair<Plan, std::string> read_journal(const fs::path& journal)
{
    const core::Json record = core::json_text::loads_object(read_whole(journal));
    Plan plan;
    const std::string state = text_of(record, "state");
    plan.old_dir = text_of(record, "old");
    plan.new_dir = text_of(record, "new");
    plan.mark = text_of(record, "mark");
    if (!plan.old_dir.is_absolute() || !plan.new_dir.is_absolute())
        throw std::runtime_error("the journal names a library folder that is not absolute");
    if (!plan.mark.starts_with(MOVE_MARK) || plan.mark.find('/') != std::string::npos || plan.mark.size() <= MOVE_MARK.size())
        throw std::runtime_error("the journal names no copy folder of a move");
    const auto steps = record.find("steps");
    const auto roots = record.find("roots");
    if (steps == record.end() || !steps->is_array() || roots == record.end() || !roots->is_array())
        throw std::runtime_error("the journal lists no steps");
    for (const core::Json& item : *steps) {
        if (!item.is_object())
            throw std::runtime_error("the journal holds a step that is no record");
        Step step{text_of(item, "from"), text_of(item, "to"), item.value("copy", false)};
        if (!is_data_place(step.from, plan.old_dir) || !is_data_place(step.to, plan.new_dir)
            || step.from.lexically_relative(plan.old_dir) != step.to.lexically_relative(plan.new_dir))
            throw std::runtime_error("the journal holds a step outside the data folders: " + step.from.string());
        plan.steps.push_back(std::move(step));
    }
    for (const core::Json& item : *roots) {
        if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string())
            throw std::runtime_error("the journal holds a rebase root that is no pair");
        plan.roots.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    }
    return {std::move(plan), state};
}

// --- Copying ------------------------------------------------------------------------------------

// Copies entries across volumes, keeping count of bytes and files, looking at the cancel request
// between files and chunks of a file.
class Copier {
public:
    Copier(const MoveHooks& hooks, const std::atomic<bool>& cancelled, MoveProgress& progress)
        : m_hooks(hooks), m_cancelled(cancelled), m_progress(progress)
    {
    }

    // Copies a file, link or folder tree to `to`, where nothing stands yet. Links are copied as
    // links, files and folders keep their permission bits and modification times; anything
    // else (a device, a pipe, a socket) cannot be carried over and fails the copy.
    void tree(const fs::path& from, const fs::path& to)
    {
        check_cancel();
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0)
            throw_errno("cannot examine", from, errno);
        if (S_ISLNK(st.st_mode)) {
            fs::copy_symlink(from, to);
        } else if (S_ISREG(st.st_mode)) {
            file(from, to);
        } else if (S_ISDIR(st.st_mode)) {
            if (::mkdir(to.c_str(), 0700) != 0)
                throw_errno("cannot create folder", to, errno);
            for (const fs::directory_entry& entry : fs::directory_iterator(from))
                tree(entry.path(), to / entry.path().filename());
            // Owner rights stay, so that the copy can always be removed again.
            ::chmod(to.c_str(), (st.st_mode & 07777) | S_IRWXU);
            set_times(to, st);
        } else {
            throw_errno("cannot copy an entry that is no file, folder or link", from, ENOTSUP);
        }
    }

private:
    void check_cancel() const
    {
        if (m_cancelled)
            throw MoveCancelled{};
    }

    void advance(std::uintmax_t bytes)
    {
        m_progress.bytes_done += bytes;
        m_copied += bytes;
        if (m_hooks.copied)
            m_hooks.copied(m_copied);
        if (m_hooks.progress)
            m_hooks.progress(m_progress);
        check_cancel();
    }

    static void set_times(const fs::path& path, const struct stat& st)
    {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    void file(const fs::path& from, const fs::path& to)
    {
        const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0)
            throw_errno("cannot open", from, errno);
        struct stat st {};
        if (::fstat(in, &st) != 0) {
            const int error = errno;
            ::close(in);
            throw_errno("cannot examine", from, error);
        }
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            const int error = errno;
            ::close(in);
            throw_errno("cannot create", to, error);
        }
        try {
            pump(in, out, from, to);
            ::fchmod(out, st.st_mode & 07777);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(out, times);
        } catch (...) {
            ::close(in);
            ::close(out);
            throw;
        }
        ::close(in);
        // Writing to the disk starts now, while the next files are copied, so that the flush
        // before the sources go finds little left to do.
        ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
        if (::close(out) != 0)
            throw_errno("cannot write", to, errno);
        ++m_progress.files_done;
        if (m_hooks.progress)
            m_hooks.progress(m_progress);
    }

    // Moves the bytes in chunks: in the kernel where it can, through a buffer where it cannot.
    void pump(int in, int out, const fs::path& from, const fs::path& to)
    {
        bool kernel = true;
        std::vector<char> buffer;
        for (;;) {
            ssize_t n = 0;
            if (kernel) {
                n = ::sendfile(out, in, nullptr, COPY_CHUNK);
                if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                    kernel = false;
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    throw_errno("cannot copy", from, to, errno);
            } else {
                buffer.resize(COPY_CHUNK);
                n = ::read(in, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    throw_errno("cannot read", from, errno);
                for (ssize_t written = 0; written < n;) {
                    const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w < 0)
                        throw_errno("cannot write", to, errno);
                    written += w;
                }
            }
            if (n == 0)
                return;
            advance(static_cast<std::uintmax_t>(n));
        }
    }

    const MoveHooks& m_hooks;
    const std::atomic<bool>& m_cancelled;
    MoveProgress& m_progress;
    std::uintmax_t m_copied = 0;
};

// --- Putting entries in place and taking them back ----------------------------------------------

// Puts every step's entry (or its copy) in its new place, skipping those already there. Throws
// on the first that cannot be placed. Without hooks (at start) an entry that is nowhere any
// more is passed over.
void place_all(const Plan& plan, const MoveHooks* hooks)
{
    for (const Step& step : plan.steps) {
        const fs::path source = step.copy ? plan.staged(step) : step.from;
        if (present(step.to) && !present(source))
            continue;
        if (hooks == nullptr && !present(source)) {
            qCWarning(lc, "%s is gone: it cannot be put in place at %s", source.c_str(), step.to.c_str());
            continue;
        }
        if (const int error = rename_no_replace(source, step.to); error != 0)
            throw_errno("cannot put in place", source, step.to, error);
        if (hooks != nullptr && hooks->committing)
            hooks->committing("placed");
    }
}

// Takes every placed entry back to where it came from (a copy back to its copy folder), last
// placed first. Answers whether every entry is back.
bool unplace_all(const Plan& plan)
{
    bool all = true;
    for (auto it = plan.steps.rbegin(); it != plan.steps.rend(); ++it) {
        const fs::path source = it->copy ? plan.staged(*it) : it->from;
        if (!present(it->to) || present(source))
            continue;
        if (const int error = rename_no_replace(it->to, source); error != 0) {
            qCCritical(lc, "Could not put %s back to %s: %s", it->to.c_str(), source.c_str(),
                       std::generic_category().message(error).c_str());
            all = false;
        }
    }
    return all;
}

// Removes this move's copy folders with whatever they hold. Answers whether they are gone.
bool discard_copies(const Plan& plan)
{
    bool all = true;
    for (const fs::path& folder : plan.copy_folders()) {
        if (!core::remove_tree_best_effort(folder)) {
            qCWarning(lc, "Could not remove the partial copy %s", folder.c_str());
            all = false;
        }
    }
    return all;
}

// Removes the sources of copied entries once their copies stand in place.
void remove_copied_sources(const Plan& plan)
{
    for (const Step& step : plan.steps) {
        if (!step.copy || !present(step.to) || !present(step.from))
            continue;
        if (!core::remove_tree_best_effort(step.from))
            qCWarning(lc, "Moved %s but could not remove all of it there", step.from.c_str());
    }
}

// Removes the partial copies of moves directly in `folder`: our own marked folders only, never
// through a link.
void remove_marked_folders(const fs::path& folder)
{
    if (!real_folder(folder))
        return;
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(MOVE_MARK) && real_folder(it->path()))
            found.push_back(it->path());
    }
    for (const fs::path& path : found) {
        if (core::remove_tree_best_effort(path))
            qCInfo(lc, "Removed the partial copy of an interrupted library move: %s", path.c_str());
        else
            qCWarning(lc, "Could not remove the partial copy of an interrupted library move: %s", path.c_str());
    }
}

}  // namespace

// --- Usage and probe ----------------------------------------------------------------------------

QString size_text(std::uintmax_t bytes)
{
    const double gb = static_cast<double>(bytes) / GIB;
    if (gb >= 1.0)
        return QStringLiteral("%1 GB").arg(QString::number(gb, 'f', 1));
    return QStringLiteral("%1 MB").arg(QString::number(static_cast<double>(bytes) / MIB, 'f', 0));
}

QString usage_text(std::uintmax_t bytes)
{
    return QStringLiteral("Current usage: ") + size_text(bytes);
}

QString usage_line(const fs::path& folder, const std::atomic<bool>* cancelled)
{
    try {
        if (!fs::exists(folder))
            return QStringLiteral("Directory does not exist yet (will be created)");
        std::uintmax_t total = 0;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
            if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed))
                return {};
            if (entry.is_regular_file())
                total += entry.file_size();
        }
        return usage_text(total);
    } catch (const std::exception&) {
        return QStringLiteral("Current usage: unknown");
    }
}

void probe_writable(const fs::path& folder)
{
    fs::create_directories(folder);
    const fs::path probe = folder / WRITE_PROBE;
    const fs::file_status existing = fs::symlink_status(probe);
    if (fs::exists(existing) && !fs::is_directory(existing))
        fs::remove(probe);

    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw_errno("cannot create the write probe", probe, errno);
    static constexpr char TEXT[] = "test";
    const ssize_t written = ::write(fd, TEXT, sizeof(TEXT) - 1);
    const int write_error = written < 0 ? errno : (written != sizeof(TEXT) - 1 ? ENOSPC : 0);
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (write_error != 0 || close_error != 0) {
        ::unlink(probe.c_str());
        throw_errno("cannot write the write probe", probe, write_error != 0 ? write_error : close_error);
    }
    fs::remove(probe);
}

std::optional<std::string> data_folder_holding(const fs::path& candidate, const fs::path& library)
{
    for (const char* name : DATA_FOLDERS) {
        if (core::is_within(candidate, library / name))
            return std::string(name);
    }
    return std::nullopt;
}

// --- The move -----------------------------------------------------------------------------------

LibraryMove::LibraryMove(fs::path old_dir, fs::path new_dir, MoveHooks hooks)
    : m_old_dir(std::move(old_dir)), m_new_dir(std::move(new_dir)), m_hooks(std::move(hooks))
{
    if (m_hooks.journal.empty())
        m_hooks.journal = move_journal_path();
    if (!m_hooks.free_space)
        m_hooks.free_space = statvfs_free;
}

MoveResult LibraryMove::run()
{
    MoveResult result;
    Plan plan;
    plan.old_dir = m_old_dir;
    plan.new_dir = m_new_dir;
    plan.mark = std::string(MOVE_MARK) + random_suffix();
    MoveProgress progress;
    bool journal_written = false;

    const auto fail = [&](MoveOutcome outcome, const std::string& error) {
        result.outcome = outcome;
        result.error = error;
        result.moved = 0;
        result.places.clear();
        if (journal_written) {
            discard_copies(plan);
            remove_journal(m_hooks.journal);
        }
        switch (outcome) {
        case MoveOutcome::Cancelled:
            qCInfo(lc, "Library move from %s to %s cancelled; nothing was moved", m_old_dir.c_str(), m_new_dir.c_str());
            break;
        case MoveOutcome::ShortOfSpace:
            // Qt's formatting reads no "j" length, so the figures go as unsigned long long.
            qCWarning(lc, "Library move from %s to %s not started: it needs %llu bytes, %llu are free",
                      m_old_dir.c_str(), m_new_dir.c_str(), static_cast<unsigned long long>(result.needed),
                      static_cast<unsigned long long>(result.available));
            break;
        default:
            qCCritical(lc, "Library move from %s to %s undone: %s", m_old_dir.c_str(), m_new_dir.c_str(), error.c_str());
        }
        return result;
    };

    // The plan: what moves whole, what merges, what stays, and what crosses volumes.
    try {
        fs::create_directories(m_new_dir);
        std::map<dev_t, std::pair<fs::path, std::uintmax_t>> needed;  // per target volume
        for (const char* name : DATA_FOLDERS) {
            const fs::path src = m_old_dir / name;
            const fs::path dst = m_new_dir / name;
            if (!present(src))
                continue;
            std::vector<Step> steps;
            if (!present(dst)) {
                steps.push_back({src, dst});
            } else {
                if (!fs::is_directory(dst))
                    throw_errno("cannot merge into", dst, ENOTDIR);
                // The listing is read whole first, since entries leave the folder later.
                for (const fs::directory_entry& entry : fs::directory_iterator(src)) {
                    const fs::path target = dst / entry.path().filename();
                    if (present(target))
                        result.kept.push_back(entry.path());
                    else
                        steps.push_back({entry.path(), target});
                }
            }
            if (steps.empty())
                continue;
            plan.roots.emplace_back(src, dst);
            for (Step& step : steps) {
                const fs::path target_folder = step.to.parent_path();
                const dev_t target = device_of_folder(target_folder);
                step.copy = m_hooks.crosses_volumes ? m_hooks.crosses_volumes(step.from, target_folder)
                                                    : device_of_entry(step.from) != target;
                if (step.copy) {
                    auto& [folder, bytes] = needed[target];
                    folder = target_folder;
                    const std::uintmax_t block = block_size_of(target_folder);
                    const auto add = [&](const struct stat& st) {
                        if (S_ISREG(st.st_mode)) {
                            progress.bytes_total += static_cast<std::uintmax_t>(st.st_size);
                            ++progress.files_total;
                            bytes += (static_cast<std::uintmax_t>(st.st_size) + block - 1) / block * block;
                        } else {
                            bytes += block;
                        }
                    };
                    struct stat st {};
                    if (::lstat(step.from.c_str(), &st) != 0)
                        throw_errno("cannot examine", step.from, errno);
                    add(st);
                    if (S_ISDIR(st.st_mode)) {
                        for (auto it = fs::recursive_directory_iterator(step.from); it != fs::recursive_directory_iterator();
                             ++it) {
                            if (m_cancelled)
                                throw MoveCancelled{};
                            if (::lstat(it->path().c_str(), &st) != 0)
                                throw_errno("cannot examine", it->path(), errno);
                            add(st);
                        }
                    }
                }
                plan.steps.push_back(std::move(step));
            }
        }
        for (const auto& [device, want] : needed) {
            const std::uintmax_t available = m_hooks.free_space(want.first);
            if (want.second > available) {
                result.needed = want.second;
                result.available = available;
                return fail(MoveOutcome::ShortOfSpace, {});
            }
        }
        if (m_cancelled)
            throw MoveCancelled{};
        if (!plan.steps.empty()) {
            write_journal(m_hooks.journal, plan, COPYING);
            journal_written = true;
        }
    } catch (const MoveCancelled&) {
        return fail(MoveOutcome::Cancelled, {});
    } catch (const std::exception& e) {
        return fail(MoveOutcome::Failed, e.what());
    }

    // Copies across volumes, each into this move's copy folder beside its new place.
    try {
        if (m_hooks.progress)
            m_hooks.progress(progress);
        Copier copier(m_hooks, m_cancelled, progress);
        std::set<fs::path> made;
        for (const Step& step : plan.steps) {
            if (!step.copy)
                continue;
            const fs::path folder = step.to.parent_path() / plan.mark;
            if (made.insert(folder).second)
                fs::create_directory(folder);
            copier.tree(step.from, plan.staged(step));
        }
        if (progress.files_total > 0) {
            // The copies reach the disk before any source is removed.
            for (const fs::path& folder : plan.copy_folders()) {
                const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fd >= 0) {
                    ::syncfs(fd);
                    ::close(fd);
                }
            }
        }
        if (m_cancelled)
            throw MoveCancelled{};
    } catch (const MoveCancelled&) {
        return fail(MoveOutcome::Cancelled, {});
    } catch (const std::exception& e) {
        return fail(MoveOutcome::Failed, e.what());
    }

    // In place: every entry, then the stored folder, then the catalogue. Past the stored folder
    // the move counts as done.
    progress.finishing = true;
    if (m_hooks.progress)
        m_hooks.progress(progress);
    const auto undo = [&](const std::string& error) {
        if (!unplace_all(plan)) {
            // Left written down: the next start puts back what could not be put back now.
            qCCritical(lc, "Library move from %s to %s could not be undone completely", m_old_dir.c_str(),
                       m_new_dir.c_str());
            result.outcome = MoveOutcome::Failed;
            result.error = error;
            result.restored = false;
            return result;
        }
        return fail(MoveOutcome::Failed, error);
    };
    if (!plan.steps.empty()) {
        try {
            write_journal(m_hooks.journal, plan, PLACING);
            place_all(plan, &m_hooks);
        } catch (const std::exception& e) {
            return undo(e.what());
        }
    }
    if (m_hooks.store_library && !m_hooks.store_library(true))
        return undo("The settings file could not be written.");
    if (m_hooks.committing)
        m_hooks.committing("stored");
    if (m_hooks.rebase && !plan.roots.empty()) {
        try {
            m_hooks.rebase(plan.rebase_roots());
        } catch (const std::exception& e) {
            if (m_hooks.store_library && !m_hooks.store_library(false)) {
                // The new folder stays stored: the next start finishes the move.
                result.outcome = MoveOutcome::Completed;
                result.error = std::string("The catalogue could not be updated: ") + e.what()
                    + " (the program tries again at its next start)";
                qCCritical(lc, "Library moved to %s, but its catalogue paths are not rebased yet: %s",
                           m_new_dir.c_str(), e.what());
                return result;
            }
            return undo(std::string("The catalogue could not be updated: ") + e.what());
        }
    }
    if (!plan.steps.empty()) {
        try {
            write_journal(m_hooks.journal, plan, CLEANING);
        } catch (const std::exception& e) {
            qCWarning(lc, "Could not record the library move as done: %s", e.what());
        }
        remove_copied_sources(plan);
        discard_copies(plan);
        remove_journal(m_hooks.journal);
    }

    result.outcome = MoveOutcome::Completed;
    for (const Step& step : plan.steps)
        result.places.emplace_back(step.from, step.to);
    result.moved = static_cast<int>(result.places.size());
    for (const fs::path& kept : result.kept)
        qCWarning(lc, "Kept %s in the old library: the new one holds an entry of that name", kept.c_str());
    qCInfo(lc, "Moved %d items from %s to %s", result.moved, m_old_dir.c_str(), m_new_dir.c_str());
    return result;
}

MoveResult move_library_data(const fs::path& old_dir, const fs::path& new_dir)
{
    return LibraryMove(old_dir, new_dir).run();
}

fs::path move_journal_path()
{
    return platform::folders()->user_data_dir() / "library_move.json";
}

// --- At start -----------------------------------------------------------------------------------

void finish_interrupted_move(core::Database* db, core::UserConfig& config, const fs::path& library, fs::path journal)
{
    if (journal.empty())
        journal = move_journal_path();
    if (present(journal)) {
        std::optional<std::pair<Plan, std::string>> written;
        try {
            written = read_journal(journal);
        } catch (const std::exception& e) {
            // Nothing can be done by it: it goes, so that it does not come up at every start.
            qCCritical(lc, "Ignoring the library move journal %s: %s", journal.c_str(), e.what());
            remove_journal(journal);
        }
        if (written) {
            const auto& [plan, state] = *written;
            try {
                if (state != COPYING && (state == CLEANING || same_place(config.get_library_dir(), plan.new_dir))) {
                    // The new folder was stored: the move is finished, not undone.
                    if (db == nullptr)
                        throw std::runtime_error("no catalogue to rebase");
                    place_all(plan, nullptr);
                    db->rebase_cache_paths(plan.rebase_roots());
                    remove_copied_sources(plan);
                    discard_copies(plan);
                    qCWarning(lc, "Finished the interrupted library move from %s to %s", plan.old_dir.c_str(),
                              plan.new_dir.c_str());
                } else {
                    if (!unplace_all(plan))
                        throw std::runtime_error("part of the library could not be put back");
                    discard_copies(plan);
                    qCWarning(lc, "Undid the interrupted library move from %s to %s; the library stays in %s",
                              plan.old_dir.c_str(), plan.new_dir.c_str(), plan.old_dir.c_str());
                }
                remove_journal(journal);
            } catch (const std::exception& e) {
                qCCritical(lc, "Could not end the interrupted library move written down in %s: %s", journal.c_str(),
                           e.what());
            }
        }
    }
    remove_marked_folders(library);
    for (const char* name : DATA_FOLDERS)
        remove_marked_folders(library / name);
}

}  // namespace qor::ui::settings
