#include "qor/core/library/library_move.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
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

#include "qor/core/common/logging.h"
#include "qor/core/common/remove_tree.h"
#include "qor/core/library/move_journal.h"
#include "qor/platform/folders.h"

QOR_LOGGER("qor.core.library")

namespace fs = std::filesystem;

namespace qor::core {

namespace {

using namespace move_detail;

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

// Flushes a folder's own entries (the names placed in it) and then the whole file system it
// lies on (what was written into it below). A file system that cannot flush a folder by
// itself says so with EINVAL and relies on the file system's flush. Answers errno (0 on
// success).
int flush_folder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = ::fsync(fd) == 0 ? 0 : errno;
    if (error == EINVAL)
        error = 0;
    if (error == 0 && ::syncfs(fd) != 0)
        error = errno;
    ::close(fd);
    return error;
}

std::uintmax_t block_size_of(const fs::path& folder)
{
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0 || vfs.f_frsize == 0)
        return 4096;
    return vfs.f_frsize;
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
    // else (a device, a pipe, a socket) cannot be carried over and fails the copy. The passing
    // files of thumbnail writes stay behind.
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
            for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
                if (!is_passing_thumbnail_file(entry.path()))
                    tree(entry.path(), to / entry.path().filename());
            }
            // Owner rights stay, so that the copy can always be removed again.
            kept_or_refused(::chmod(to.c_str(), (st.st_mode & 07777) | S_IRWXU), "cannot set the permissions of", to);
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
        kept_or_refused(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), "cannot set the times of",
                        path);
    }

    // Checks the answer of a call that gives a copy its permission bits or times. A file system
    // that keeps none (or not these) refuses them, and the copy goes on without; any other
    // failure (the drive, the volume turned read-only) fails the copy.
    static void kept_or_refused(int answer, const char* what, const fs::path& path)
    {
        if (answer == 0)
            return;
        const int error = errno;
        if (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS) {
            qCDebug(lc, "%s %s: %s; the copy goes on without", what, path.c_str(),
                    std::generic_category().message(error).c_str());
            return;
        }
        throw_errno(what, path, error);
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
            kept_or_refused(::fchmod(out, st.st_mode & 07777), "cannot set the permissions of", to);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            kept_or_refused(::futimens(out, times), "cannot set the times of", to);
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

// Puts every step's entry (or its copy) in its new place. Throws on the first that cannot be
// placed.
void place_all(const Plan& plan, const MoveHooks& hooks)
{
    for (const Step& step : plan.steps) {
        const fs::path source = step.copy ? plan.staged(step) : step.from;
        if (present(step.to) && !present(source))
            continue;
        if (const int error = rename_no_replace(source, step.to); error != 0)
            throw_errno("cannot put in place", source, step.to, error);
        if (hooks.committing)
            hooks.committing("placed");
    }
}

// Takes every placed entry back to where it came from (a copy back to its copy folder), last
// placed first. Answers whether every entry is back.
bool unplace_all(const Plan& plan, const MoveHooks& hooks)
{
    bool all = true;
    for (auto it = plan.steps.rbegin(); it != plan.steps.rend(); ++it) {
        const fs::path source = it->copy ? plan.staged(*it) : it->from;
        if (!present(it->to) || present(source))
            continue;
        int error = 0;
        try {
            if (hooks.committing)
                hooks.committing("putting back");
            error = rename_no_replace(it->to, source);
        } catch (const std::system_error& e) {
            error = e.code().value();
        }
        if (error != 0) {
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
        if (!remove_tree_best_effort(folder)) {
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
        if (!remove_tree_best_effort(step.from))
            qCWarning(lc, "Moved %s but could not remove all of it there", step.from.c_str());
    }
}

// Which earlier move a journal holds, and what ends it, for a move that must wait for it.
std::string waiting_for(const fs::path& journal)
{
    try {
        const Written written = read_journal(journal);
        if (!refusal(written)) {
            if (foreign(written))
                return "A library move written down by another version of the program is waiting:\n" + journal.string()
                    + "\nThis version cannot end it. The version that wrote it ends it when it starts; until that "
                      "file is gone, the library is not moved again.";
            return "An earlier library move, from:\n" + written.plan.old_dir.string() + "\nto:\n"
                + written.plan.new_dir.string()
                + "\nis not finished yet. The program tries again to finish it at its next start; the library can "
                  "be moved once that is done.";
        }
    } catch (const std::exception&) {
    }
    return "An earlier library move is written down in:\n" + journal.string()
        + "\nbut cannot be used as it stands. The program sets it aside at its next start; the library can be moved "
          "once that is done.";
}

// --- The stages of a move -----------------------------------------------------------------------

// One run of a move through its stages: plan, check space, copy, place, store, rebase, clean up.
// Up to the copies' end a stage fails the move by throwing, and nothing has changed yet; from
// placing on, a failure undoes what was placed.
class MoveRun {
public:
    MoveRun(const fs::path& old_dir, const fs::path& new_dir, const MoveHooks& hooks,
            const std::atomic<bool>& cancelled)
        : m_hooks(hooks), m_cancelled(cancelled)
    {
        m_plan.old_dir = old_dir;
        m_plan.new_dir = new_dir;
        m_plan.mark = std::string(MOVE_MARK) + random_suffix();
    }

    MoveResult run()
    {
        // A move that waits for the next start to be ended: a second one would write its journal
        // over it, and the start could no longer end the first.
        if (present(m_hooks.journal)) {
            m_result.error = waiting_for(m_hooks.journal);
            qCWarning(lc, "Library move from %s to %s refused: the earlier move written down in %s is not ended yet",
                      m_plan.old_dir.c_str(), m_plan.new_dir.c_str(), m_hooks.journal.c_str());
            m_result.outcome = MoveOutcome::Refused;
            return m_result;
        }
        try {
            plan();
            if (!space_enough())
                return fail(MoveOutcome::ShortOfSpace, {});
            check_cancel();
            write_down();
            copy();
        } catch (const MoveCancelled&) {
            return fail(MoveOutcome::Cancelled, {});
        } catch (const std::exception& e) {
            return fail(MoveOutcome::Failed, e.what());
        }
        report_finishing();
        try {
            place();
            flush_places();
            mark_storing();
        } catch (const std::exception& e) {
            return undo(e.what());
        }
        if (!store())
            return take_back("The settings file could not be written.");
        if (std::optional<MoveResult> ended = rebase())
            return std::move(*ended);
        clean_up();
        return completed();
    }

private:
    void check_cancel() const
    {
        if (m_cancelled)
            throw MoveCancelled{};
    }

    // Plan: what moves whole, what merges, what stays, and what crosses volumes.
    void plan()
    {
        fs::create_directories(m_plan.new_dir);
        for (const char* name : DATA_FOLDERS) {
            const fs::path src = m_plan.old_dir / name;
            const fs::path dst = m_plan.new_dir / name;
            if (!present(src))
                continue;
            std::vector<Step> steps = steps_of(src, dst);
            if (steps.empty())
                continue;
            m_plan.roots.emplace_back(src, dst);
            for (Step& step : steps) {
                decide_copy(step);
                m_plan.steps.push_back(std::move(step));
            }
        }
    }

    // The entries of one data folder to move: the folder whole when the new library has none of
    // that name, else each entry the new one does not hold yet (the others are kept).
    std::vector<Step> steps_of(const fs::path& src, const fs::path& dst)
    {
        if (!present(dst)) {
            Step whole{src, dst};
            // The entries it holds now, so that the next start can tell them from those made in
            // either folder since.
            if (real_folder(src)) {
                whole.entries.emplace();
                for (const fs::directory_entry& entry : fs::directory_iterator(src)) {
                    if (!is_passing_thumbnail_file(entry.path()))
                        whole.entries->push_back(entry.path().filename().string());
                }
            }
            return {std::move(whole)};
        }
        if (!fs::is_directory(dst))
            throw_errno("cannot merge into", dst, ENOTDIR);
        std::vector<Step> steps;
        // The listing is read whole first, since entries leave the folder later.
        for (const fs::directory_entry& entry : fs::directory_iterator(src)) {
            const fs::path target = dst / entry.path().filename();
            if (is_passing_thumbnail_file(entry.path()))
                continue;
            if (present(target))
                m_result.kept.push_back(entry.path());
            else
                steps.push_back({entry.path(), target});
        }
        return steps;
    }

    // Whether the step crosses volumes; when it does, what it copies counts against the free
    // space of its target volume (in whole blocks) and in the progress totals.
    void decide_copy(Step& step)
    {
        const fs::path target_folder = step.to.parent_path();
        const dev_t target = device_of_folder(target_folder);
        step.copy = m_hooks.crosses_volumes ? m_hooks.crosses_volumes(step.from, target_folder)
                                            : device_of_entry(step.from) != target;
        if (!step.copy)
            return;
        auto& [folder, bytes] = m_needed[target];
        folder = target_folder;
        const std::uintmax_t block = block_size_of(target_folder);
        const auto add = [&](const struct stat& st) {
            if (S_ISREG(st.st_mode)) {
                m_progress.bytes_total += static_cast<std::uintmax_t>(st.st_size);
                ++m_progress.files_total;
                bytes += (static_cast<std::uintmax_t>(st.st_size) + block - 1) / block * block;
            } else {
                bytes += block;
            }
        };
        struct stat st {};
        if (::lstat(step.from.c_str(), &st) != 0)
            throw_errno("cannot examine", step.from, errno);
        add(st);
        if (!S_ISDIR(st.st_mode))
            return;
        for (auto it = fs::recursive_directory_iterator(step.from); it != fs::recursive_directory_iterator(); ++it) {
            check_cancel();
            if (is_passing_thumbnail_file(it->path()))
                continue;
            if (::lstat(it->path().c_str(), &st) != 0)
                throw_errno("cannot examine", it->path(), errno);
            add(st);
        }
    }

    // Check space: each target volume has room for the copies it takes.
    bool space_enough()
    {
        for (const auto& [device, want] : m_needed) {
            const std::uintmax_t available = m_hooks.free_space(want.first);
            if (want.second > available) {
                m_result.needed = want.second;
                m_result.available = available;
                return false;
            }
        }
        return true;
    }

    // The move is written down before anything on disk changes, so that the next start can end it.
    void write_down()
    {
        if (m_plan.steps.empty())
            return;
        record(COPYING);
        m_journal_written = true;
    }

    // Copy: each entry that crosses volumes into this move's copy folder beside its new place.
    void copy()
    {
        if (m_hooks.progress)
            m_hooks.progress(m_progress);
        Copier copier(m_hooks, m_cancelled, m_progress);
        std::set<fs::path> made;
        for (const Step& step : m_plan.steps) {
            if (!step.copy)
                continue;
            const fs::path folder = step.to.parent_path() / m_plan.mark;
            if (made.insert(folder).second)
                fs::create_directory(folder);
            copier.tree(step.from, m_plan.staged(step));
        }
        if (m_progress.files_total > 0)
            flush_copies();
        check_cancel();
    }

    // The copies reach the disk before any source is removed: a flush that fails (a write-back
    // error of a failing drive or a network file system) fails the move.
    void flush_copies()
    {
        for (const fs::path& folder : m_plan.copy_folders()) {
            if (const int error = m_hooks.flush(folder); error != 0)
                throw_errno("cannot flush the copies to the disk of", folder, error);
        }
    }

    // The copies are taking their places: too late to cancel.
    void report_finishing()
    {
        m_progress.finishing = true;
        if (m_hooks.progress)
            m_hooks.progress(m_progress);
    }

    void record(const char* state) { m_hooks.write_journal(m_hooks.journal, journal_text(m_plan, state)); }

    // Place: every entry (or its copy) in its new place.
    void place()
    {
        if (m_plan.steps.empty())
            return;
        record(PLACING);
        place_all(m_plan, m_hooks);
    }

    // The places reach the disk before the new folder is stored and before any source goes:
    // until then a power cut can still take the renames back, and only the copy folders would
    // hold what the sources held. A flush that fails undoes the move.
    void flush_places()
    {
        std::vector<fs::path> folders;
        for (const Step& step : m_plan.steps) {
            const fs::path folder = step.to.parent_path();
            if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
        }
        for (const fs::path& folder : folders) {
            if (const int error = m_hooks.flush(folder); error != 0)
                throw_errno("cannot flush the moved entries to the disk of", folder, error);
        }
    }

    // The journal says the store begins before it does: from here on the next start finishes the
    // move, whatever folder the settings name by then.
    void mark_storing()
    {
        if (m_plan.steps.empty())
            return;
        // The settings file as it stands before the store, so that the next start can tell a
        // store that never happened (the file is still the same) from a folder chosen since.
        if (!m_hooks.settings_file.empty())
            m_plan.settings = settings_state(m_hooks.settings_file);
        record(STORING);
    }

    // Store: the new library folder in the settings. Past it the move counts as done.
    bool store()
    {
        if (m_hooks.store_library && !m_hooks.store_library(true))
            return false;
        if (m_hooks.committing)
            m_hooks.committing("stored");
        return true;
    }

    // Rebase: the catalogue's paths follow the data. When the catalogue cannot take it, the old
    // folder is stored again and the move taken back; should the settings refuse that, the new
    // folder stays stored and the next start finishes the move. Answers the ending when the move
    // ends here.
    std::optional<MoveResult> rebase()
    {
        if (!m_hooks.rebase || m_plan.roots.empty())
            return std::nullopt;
        try {
            m_hooks.rebase(m_plan.rebase_roots());
            return std::nullopt;
        } catch (const std::exception& e) {
            if (m_hooks.store_library && !m_hooks.store_library(false)) {
                m_result.outcome = MoveOutcome::Completed;
                m_result.error = std::string("The catalogue could not be updated: ") + e.what()
                    + " (the program tries again at its next start)";
                qCCritical(lc, "Library moved to %s, but its catalogue paths are not rebased yet: %s",
                           m_plan.new_dir.c_str(), e.what());
                return m_result;
            }
            return take_back(std::string("The catalogue could not be updated: ") + e.what());
        }
    }

    // Takes the move back once its store was tried. Nobody has used the new folder yet, but the
    // journal says the next start finishes the move; it must say otherwise before anything goes
    // back. When it cannot, the move stays as it is, the new folder is stored again if it can be,
    // and the next start finishes the move.
    MoveResult take_back(const std::string& error)
    {
        if (m_plan.steps.empty())
            return undo(error);
        try {
            record(UNDOING);
        } catch (const std::exception& e) {
            if (m_hooks.store_library)
                m_hooks.store_library(true);
            m_result.outcome = MoveOutcome::Completed;
            m_result.error = error + " The move could not be taken back either: " + e.what()
                + " (the program finishes it at its next start)";
            qCCritical(lc, "Library moved to %s, but not finished: %s; taking it back could not be written "
                           "down: %s",
                       m_plan.new_dir.c_str(), error.c_str(), e.what());
            return m_result;
        }
        return undo(error);
    }

    // Clean up: the copied sources, the copy folders and the journal go, once the journal says
    // so. Until it does, the next start might take the move back into the copy folders and
    // remove them, so a journal that cannot record it stops the clean-up with every source in
    // place; the journal still holds the placed move, which the next start finishes.
    void clean_up()
    {
        if (m_plan.steps.empty())
            return;
        try {
            record(CLEANING);
        } catch (const std::exception& e) {
            qCCritical(lc, "Could not record the library move from %s to %s as done, so its old data stays "
                           "until the next start: %s",
                       m_plan.old_dir.c_str(), m_plan.new_dir.c_str(), e.what());
            m_result.error = std::string("The old library folder still holds its data, because the move could not "
                                         "be written down as done: ")
                + e.what() + " (the program removes it at its next start)";
            return;
        }
        remove_copied_sources(m_plan);
        discard_copies(m_plan);
        remove_journal(m_hooks.journal);
    }

    MoveResult completed()
    {
        m_result.outcome = MoveOutcome::Completed;
        for (const Step& step : m_plan.steps)
            m_result.places.emplace_back(step.from, step.to);
        m_result.moved = static_cast<int>(m_result.places.size());
        for (const fs::path& kept : m_result.kept)
            qCWarning(lc, "Kept %s in the old library: the new one holds an entry of that name", kept.c_str());
        qCInfo(lc, "Moved %d items from %s to %s", m_result.moved, m_plan.old_dir.c_str(), m_plan.new_dir.c_str());
        return m_result;
    }

    // A move that did not complete, with nothing placed: its copies and its journal go.
    MoveResult fail(MoveOutcome outcome, const std::string& error)
    {
        m_result.outcome = outcome;
        m_result.error = error;
        m_result.moved = 0;
        m_result.places.clear();
        if (m_journal_written) {
            discard_copies(m_plan);
            remove_journal(m_hooks.journal);
        }
        const char* old_dir = m_plan.old_dir.c_str();
        const char* new_dir = m_plan.new_dir.c_str();
        switch (outcome) {
        case MoveOutcome::Cancelled:
            qCInfo(lc, "Library move from %s to %s cancelled; nothing was moved", old_dir, new_dir);
            break;
        case MoveOutcome::ShortOfSpace:
            // Qt's formatting reads no "j" length, so the figures go as unsigned long long.
            qCWarning(lc, "Library move from %s to %s not started: it needs %llu bytes, %llu are free", old_dir,
                      new_dir, static_cast<unsigned long long>(m_result.needed),
                      static_cast<unsigned long long>(m_result.available));
            break;
        default:
            qCCritical(lc, "Library move from %s to %s undone: %s", old_dir, new_dir, error.c_str());
        }
        return m_result;
    }

    // Takes placed entries back, then fails the move; what cannot be put back now stays written
    // down for the next start.
    MoveResult undo(const std::string& error)
    {
        if (unplace_all(m_plan, m_hooks))
            return fail(MoveOutcome::Failed, error);
        qCCritical(lc, "Library move from %s to %s could not be undone completely", m_plan.old_dir.c_str(),
                   m_plan.new_dir.c_str());
        m_result.outcome = MoveOutcome::Failed;
        m_result.error = error;
        m_result.restored = false;
        return m_result;
    }

    const MoveHooks& m_hooks;
    const std::atomic<bool>& m_cancelled;
    Plan m_plan;
    MoveResult m_result;
    MoveProgress m_progress;
    // Per target volume: a folder on it, and the bytes the copies take there.
    std::map<dev_t, std::pair<fs::path, std::uintmax_t>> m_needed;
    bool m_journal_written = false;
};

}  // namespace

// --- The move -----------------------------------------------------------------------------------

LibraryMove::LibraryMove(fs::path old_dir, fs::path new_dir, MoveHooks hooks)
    : m_old_dir(std::move(old_dir)), m_new_dir(std::move(new_dir)), m_hooks(std::move(hooks))
{
    if (m_hooks.journal.empty())
        m_hooks.journal = move_journal_path();
    if (!m_hooks.free_space)
        m_hooks.free_space = statvfs_free;
    if (!m_hooks.flush)
        m_hooks.flush = flush_folder;
    if (!m_hooks.write_journal)
        m_hooks.write_journal = store_journal;
}

MoveResult LibraryMove::run()
{
    return MoveRun(m_old_dir, m_new_dir, m_hooks, m_cancelled).run();
}

MoveResult move_library_data(const fs::path& old_dir, const fs::path& new_dir)
{
    return LibraryMove(old_dir, new_dir).run();
}

fs::path move_journal_path()
{
    return platform::folders()->user_data_dir() / "library_move.json";
}

}  // namespace qor::core
