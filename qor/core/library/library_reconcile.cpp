// The start's end of a library move the last run left unfinished: the two library folders, the
// move's copy folders and the catalogue are brought in step, file by file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/logging.h"
#include "qor/core/library/library_move.h"
#include "qor/core/library/move_journal.h"
#include "qor/core/settings/user_config.h"

QOR_LOGGER("qor.core.library")

namespace fs = std::filesystem;

namespace qor::core {

namespace {

using namespace move_detail;

std::string error_text(int error)
{
    return std::generic_category().message(error);
}

// --- What two places hold ----------------------------------------------------------------------

// Whether two entries hold the same, or the errno of a read that failed.
struct Likeness {
    bool same = false;
    int error = 0;
};

// Whether two regular files hold the same bytes, read through.
Likeness same_bytes(const fs::path& a, const fs::path& b)
{
    const int fa = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fa < 0)
        return {false, errno};
    const int fb = ::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fb < 0) {
        const int error = errno;
        ::close(fa);
        return {false, error};
    }
    // Reads up to `size` bytes, short only at the end of the file; -1 on an error.
    const auto fill = [](int fd, char* data, std::size_t size) -> ssize_t {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd, data + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(done);
    };
    std::vector<char> bx(1 << 16);
    std::vector<char> by(1 << 16);
    Likeness likeness;
    for (;;) {
        const ssize_t nx = fill(fa, bx.data(), bx.size());
        const ssize_t ny = nx < 0 ? 0 : fill(fb, by.data(), by.size());
        if (nx < 0 || ny < 0) {
            likeness.error = errno;
            break;
        }
        if (nx != ny || !std::equal(bx.begin(), bx.begin() + nx, by.begin()))
            break;
        if (nx == 0) {
            likeness.same = true;
            break;
        }
    }
    ::close(fa);
    ::close(fb);
    return likeness;
}

// Whether two entries that are no folders are the same: files of the same bytes, or links to
// the same target.
Likeness same_leaf(const fs::path& a, const struct stat& sa, const fs::path& b, const struct stat& sb)
{
    if (S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode)) {
        if (sa.st_size != sb.st_size)
            return {};
        return same_bytes(a, b);
    }
    if (S_ISLNK(sa.st_mode) && S_ISLNK(sb.st_mode)) {
        std::error_code ea;
        std::error_code eb;
        const fs::path ta = fs::read_symlink(a, ea);
        const fs::path tb = fs::read_symlink(b, eb);
        if (ea || eb)
            return {false, (ea ? ea : eb).value()};
        return {ta == tb, 0};
    }
    return {};
}

// --- The start's directions ---------------------------------------------------------------------

// One entry of a data folder as a move handled it: its place in the old library, in the new
// one, and in the move's copy folder.
struct Unit {
    fs::path from;
    fs::path to;
    fs::path staged;
    bool copy = false;
};

// A place of a unit whose files the start brings home, and what they may do on the way: go home
// by rename where their place there is free (only from a place on home's volume), and be removed
// where home holds the same bytes or, for the move's own copies, while the source they were
// copied from still stands. Anything else stays where it is.
struct Leg {
    fs::path Unit::*place;
    bool goes_home;
    bool own_copy;
};

// The start's four directions: a move finished into the new library or undone into the old
// one, that renamed its entries within one volume or copied them across.
struct Direction {
    fs::path Unit::*home;
    std::vector<Leg> legs;
};

const Direction& direction_of(bool finish, bool copy)
{
    static const Direction finish_renamed{&Unit::to, {{&Unit::from, true, false}}};
    // The copy, beside its new place, takes it; its source on the other volume goes where the
    // new place holds the same.
    static const Direction finish_copied{&Unit::to, {{&Unit::staged, true, true}, {&Unit::from, false, false}}};
    static const Direction undo_renamed{&Unit::from, {{&Unit::to, true, false}}};
    // Nothing is carried back across volumes: the copies go where the old place holds the same,
    // or while their source stands.
    static const Direction undo_copied{&Unit::from, {{&Unit::staged, false, true}, {&Unit::to, false, false}}};
    if (finish)
        return copy ? finish_copied : finish_renamed;
    return copy ? undo_copied : undo_renamed;
}

// Whether the start can put anything at a place: yes; no, since something other than a folder
// stands above it (nothing is then looked at or put there); or no, since a folder above it
// could not be made.
enum class Reach { Open, Blocked, Failed };

// What the start did with the files of a move, and what it could not do.
struct Tally {
    std::size_t moved = 0;
    std::size_t removed = 0;
    // Stayed because their other place holds something else: the rule at work.
    std::size_t kept = 0;
    // System calls that failed (each logged), and the first of them in words.
    std::size_t failures = 0;
    std::string first_failure;
};

// Brings the files of an unfinished move home through the library's file calls, and keeps the
// tally.
class Homecoming {
public:
    explicit Homecoming(const FileCalls& calls) : m_calls(calls) {}

    // Brings what `from` holds to the same place under `to`, file by file, never following a
    // link, as the leg allows. Folders are made where files go, and those the files left empty
    // are removed.
    void carry(const fs::path& from, const fs::path& to, const Leg& leg, const std::optional<fs::path>& source,
               Reach reach = Reach::Open)
    {
        struct stat sf {};
        if (::lstat(from.c_str(), &sf) != 0) {
            if (const int error = errno; error != ENOENT && error != ENOTDIR)
                failed("Could not examine " + from.string(), error);
            return;
        }
        struct stat st {};
        bool taken = false;
        bool vacant = false;
        if (reach == Reach::Open) {
            const int error = ::lstat(to.c_str(), &st) == 0 ? 0 : errno;
            if (error == 0) {
                taken = true;
            } else if (error == ENOENT) {
                vacant = true;
            } else if (error == ENOTDIR) {
                reach = Reach::Blocked;
            } else {
                failed("Could not examine " + to.string(), error);
                reach = Reach::Failed;
            }
        }
        if (S_ISDIR(sf.st_mode)) {
            Reach below = reach;
            if (vacant && leg.goes_home && !make_folder(to, sf.st_mode))
                below = Reach::Failed;
            else if (below == Reach::Open && !real_folder(to))
                below = Reach::Blocked;
            std::vector<fs::path> names;
            std::error_code ec;
            for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
                names.push_back(it->path().filename());
            if (ec)
                failed("Could not read the folder " + from.string(), ec.value());
            for (const fs::path& name : names)
                carry(from / name, to / name, leg, source ? std::optional<fs::path>(*source / name) : std::nullopt,
                      below);
            remove_if_empty(from);
            return;
        }
        if (vacant && leg.goes_home) {
            const int error = m_calls.rename(from, to);
            if (error == 0) {
                ++m_tally.moved;
                return;
            }
            if (error != EEXIST) {
                failed("Could not move " + from.string() + " to " + to.string(), error);
                return;
            }
            taken = ::lstat(to.c_str(), &st) == 0;
        }
        if (taken && sf.st_dev == st.st_dev && sf.st_ino == st.st_ino) {
            // One file under two names (a folder bind-mounted, a volume that ignores letter
            // case): it is its own twin, and nothing of it goes.
            ++m_tally.kept;
            qCWarning(lc, "Kept %s: it is the same file as %s, under another name", from.c_str(), to.c_str());
            return;
        }
        Likeness likeness;
        if (taken)
            likeness = same_leaf(from, sf, to, st);
        if (likeness.error != 0) {
            failed("Could not compare " + from.string() + " with " + to.string(), likeness.error);
            return;
        }
        if (likeness.same || (leg.own_copy && source && present(*source))) {
            if (const int error = m_calls.remove_file(from); error != 0)
                failed("Could not remove " + from.string(), error);
            else
                ++m_tally.removed;
            return;
        }
        if (reach == Reach::Failed)
            return;  // its folder could not be made, which is logged
        ++m_tally.kept;
        qCWarning(lc, "Kept %s where it is: %s does not hold the same", from.c_str(), to.c_str());
    }

    // Makes a folder with the permission bits of `mode` and owner rights; answers whether it
    // stands.
    bool make_folder(const fs::path& folder, mode_t mode)
    {
        if (const int error = m_calls.make_folder(folder, (mode & 07777) | S_IRWXU); error != 0) {
            failed("Could not make the folder " + folder.string(), error);
            return false;
        }
        return true;
    }

    // Removes a folder of the move's once nothing is left in it.
    void remove_if_empty(const fs::path& folder)
    {
        std::error_code ec;
        if (!real_folder(folder) || !fs::is_empty(folder, ec) || ec)
            return;
        const int error = m_calls.remove_folder(folder);
        // Filled meanwhile, gone meanwhile, or a mount point, which stays.
        if (error != 0 && error != ENOTEMPTY && error != EEXIST && error != ENOENT && error != EBUSY)
            failed("Could not remove the folder " + folder.string(), error);
    }

    // Counts and logs a failure, the system's error text last.
    void failed(const std::string& what, int error) { failed(what + ": " + error_text(error)); }
    void failed(const std::string& text)
    {
        qCCritical(lc, "%s", text.c_str());
        if (m_tally.failures++ == 0)
            m_tally.first_failure = text;
    }

    const Tally& tally() const { return m_tally; }

private:
    const FileCalls& m_calls;
    Tally m_tally;
};

// Whether the step moved a whole data folder (not one entry of it).
bool whole(const Plan& plan, const Step& step)
{
    const fs::path relative = step.from.lexically_relative(plan.old_dir);
    return std::distance(relative.begin(), relative.end()) == 1;
}

// The entries a move handled, one by one: an entry moved by itself, and each entry of a data
// folder that moved whole, as its journal names them (a journal of an earlier program names
// none: then whatever the three places hold now). A data folder that is a link or a file is
// one entry.
std::vector<Unit> units_of(const Plan& plan)
{
    std::vector<Unit> out;
    for (const Step& step : plan.steps) {
        const fs::path staged = plan.staged(step);
        const auto odd = [](const fs::path& place) { return present(place) && !real_folder(place); };
        if (!whole(plan, step) || odd(step.from) || odd(step.to) || (step.copy && odd(staged))) {
            out.push_back({step.from, step.to, staged, step.copy});
            continue;
        }
        std::set<std::string> names;
        if (step.entries) {
            names.insert(step.entries->begin(), step.entries->end());
        } else {
            for (const fs::path& folder : {step.from, step.to, staged}) {
                std::error_code ec;
                for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                    const std::string name = it->path().filename().string();
                    if (!name.starts_with(MOVE_MARK) && !is_passing_thumbnail_file(it->path()))
                        names.insert(name);
                }
            }
        }
        for (const std::string& name : names)
            out.push_back({step.from / name, step.to / name, staged / name, step.copy});
    }
    return out;
}

// Brings an unfinished move's files home: into the new library when the move is finished, into
// the old one when it is undone, each unit as its direction says.
Tally bring_home(const Plan& plan, const std::vector<Unit>& units, bool finish, const FileCalls& calls)
{
    Homecoming homecoming(calls);
    // A data folder that moved whole is made again where its entries go and it is missing; the
    // entries of one that could not be made stay where they are.
    std::set<fs::path> unmade;
    for (const Step& step : plan.steps) {
        const fs::path source = finish ? (step.copy ? plan.staged(step) : step.from) : step.to;
        const fs::path target = finish ? step.to : step.from;
        struct stat st {};
        if (whole(plan, step) && (finish || !step.copy) && real_folder(source) && !present(target)
            && ::lstat(source.c_str(), &st) == 0 && !homecoming.make_folder(target, st.st_mode))
            unmade.insert(target);
    }
    for (const Unit& unit : units) {
        const Direction& direction = direction_of(finish, unit.copy);
        const fs::path& home = unit.*direction.home;
        const Reach reach = unmade.count(home.parent_path()) != 0 ? Reach::Failed : Reach::Open;
        for (const Leg& leg : direction.legs) {
            const std::optional<fs::path> source = leg.own_copy ? std::optional<fs::path>(unit.from) : std::nullopt;
            homecoming.carry(unit.*leg.place, home, leg, source, reach);
        }
    }
    // The data folders and copy folders the move made or emptied go once nothing is left in them.
    for (const Step& step : plan.steps) {
        if (whole(plan, step))
            homecoming.remove_if_empty(finish ? step.from : step.to);
        if (step.copy)
            homecoming.remove_if_empty(plan.staged(step));
    }
    for (const fs::path& folder : plan.copy_folders())
        homecoming.remove_if_empty(folder);
    return homecoming.tally();
}

// Whether anything but folders stands at a place or below it, never looking through a link.
bool holds_files(const fs::path& place)
{
    if (!real_folder(place))
        return present(place);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(place, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->symlink_status(ec).type() != fs::file_type::directory)
            return true;
    }
    return false;
}

// The library folders of a move that hold any of its files, old before new.
std::vector<fs::path> holding(const Plan& plan, const std::vector<Unit>& units)
{
    const bool in_old = std::any_of(units.begin(), units.end(), [](const Unit& u) { return holds_files(u.from); });
    const bool in_new = std::any_of(units.begin(), units.end(), [](const Unit& u) {
        return holds_files(u.to) || (u.copy && holds_files(u.staged));
    });
    std::vector<fs::path> out;
    if (in_old)
        out.push_back(plan.old_dir);
    if (in_new)
        out.push_back(plan.new_dir);
    return out;
}

// --- The catalogue's rows -----------------------------------------------------------------------

// Which libraries to look in for a row's files, in order, given the library its path names, its
// path inside it ("materials/<entry>", "thumbnails/<file>") and a test of whether a library
// holds the row's files. None leaves the row as it is.
using Holds = std::function<bool(const fs::path& lib)>;
using Order = std::function<std::vector<fs::path>(const fs::path& lib, const fs::path& relative, const Holds& holds)>;

// The catalogue's paths that go elsewhere: for every row whose folder of files (or own
// thumbnail) lies directly in a data folder of some library, the first library `order` names
// that holds them. A downloaded material's folder holds its files when it stands with its
// document files in it.
std::vector<std::pair<std::string, std::string>> row_moves(Database& db, const Order& order)
{
    const std::vector<Json> rows = db.connect([](Connection& c) {
        return c.execute("SELECT cache_path, usda_path, mtlx_path, local_thumb_path, is_downloaded FROM materials "
                         "WHERE (is_downloaded = 1 AND cache_path IS NOT NULL) OR local_thumb_path IS NOT NULL");
    });
    std::vector<std::pair<std::string, std::string>> moves;
    std::set<std::string> sources;
    const auto consider = [&](const fs::path& path, const std::vector<fs::path>& inside) {
        const fs::path data = path.parent_path();
        if (std::find_if(DATA_FOLDERS.begin(), DATA_FOLDERS.end(),
                         [&](const char* name) { return data.filename() == name; })
            == DATA_FOLDERS.end())
            return;
        const fs::path lib = data.parent_path();
        const fs::path relative = data.filename() / path.filename();
        const Holds holds = [&](const fs::path& candidate) {
            const fs::path place = candidate / relative;
            if (!present(place))
                return false;
            return std::all_of(inside.begin(), inside.end(), [&](const fs::path& file) { return present(place / file); });
        };
        for (const fs::path& candidate : order(lib, relative, holds)) {
            if (!holds(candidate))
                continue;
            const fs::path target = candidate / relative;
            if (target != path && sources.insert(path.string()).second)
                moves.emplace_back(path.string(), target.string());
            return;
        }
    };
    for (const Json& row : rows) {
        if (row["is_downloaded"] == 1 && row["cache_path"].is_string()) {
            const fs::path folder = row["cache_path"].get<std::string>();
            std::vector<fs::path> inside;
            for (const char* key : {"usda_path", "mtlx_path"}) {
                if (!row[key].is_string())
                    continue;
                const fs::path relative = fs::path(row[key].get<std::string>()).lexically_relative(folder);
                if (!relative.empty() && *relative.begin() != "..")
                    inside.push_back(relative);
            }
            consider(folder, inside);
        }
        if (row["local_thumb_path"].is_string())
            consider(row["local_thumb_path"].get<std::string>(), {});
    }
    // A path moved onto another's old place would be taken along by that one's move.
    std::erase_if(moves, [&](const auto& move) { return sources.count(move.second) != 0; });
    return moves;
}

// The catalogue follows the files of a move the start ended, or tried to: a row of an entry the
// move handled points at its home when that holds its files, else at the other library; any
// other row of the two libraries whose files are gone points at the first of the folder in
// force, the home and the other library that holds them.
void follow_files(Database& db, const Plan& plan, const std::vector<Unit>& units, bool finish, const fs::path& in_force)
{
    std::set<fs::path> handled;
    for (const Unit& unit : units)
        handled.insert(unit.from.lexically_relative(plan.old_dir));
    const fs::path home = finish ? plan.new_dir : plan.old_dir;
    const fs::path other = finish ? plan.old_dir : plan.new_dir;
    const auto moves = row_moves(db, [&](const fs::path& lib, const fs::path& relative, const Holds& holds) {
        if (!same_folder(lib, plan.old_dir) && !same_folder(lib, plan.new_dir))
            return std::vector<fs::path>{};
        if (handled.count(relative) != 0)
            return std::vector<fs::path>{home, other};
        if (holds(lib))
            return std::vector<fs::path>{};
        return std::vector<fs::path>{in_force, home, other};
    });
    if (!moves.empty())
        db.rebase_cache_paths(moves);
}

// A folder a journal names, as a place to look in: absolute and plain, else none.
std::optional<fs::path> place_named(const fs::path& folder)
{
    if (!folder.is_absolute())
        return std::nullopt;
    fs::path plain = folder.lexically_normal();
    if (!plain.has_filename() && plain.has_relative_path())
        plain = plain.parent_path();
    return plain;
}

// The rows of a journal the start does not act on: each row whose files are gone points at the
// first of the folder in force and the folders the journal names that holds them, as they stand.
// Nothing on disk changes.
void find_rows_files(Database* db, const fs::path& in_force, const std::optional<Written>& written)
{
    if (db == nullptr)
        return;
    std::vector<fs::path> places{in_force};
    if (written) {
        for (const fs::path& folder : {written->plan.old_dir, written->plan.new_dir})
            if (const auto place = place_named(folder))
                places.push_back(*place);
    }
    try {
        const auto moves = row_moves(*db, [&](const fs::path& lib, const fs::path&, const Holds& holds) {
            return holds(lib) ? std::vector<fs::path>{} : places;
        });
        if (!moves.empty())
            db->rebase_cache_paths(moves);
    } catch (const std::exception& e) {
        qCCritical(lc, "Could not point the catalogue at the folders that hold the files: %s", e.what());
    }
}

// --- Ending the move ----------------------------------------------------------------------------

// Whether the start finishes the move the journal holds (or else undoes it). From "storing" on
// the user may have worked in the new folder and chosen another one since, so the move is
// finished. A journal of a program that wrote no "storing" cannot tell in "placing" whether the
// store happened; it is undone only when nothing stands in its new place yet and the settings
// do not name the new folder.
bool finishes(const Written& written, UserConfig& config)
{
    const std::string& state = written.state;
    if (state == COPYING || state == UNDOING)
        return false;
    if (state == STORING || state == CLEANING)
        return true;
    if (written.version)
        return false;
    const Plan& plan = written.plan;
    return std::any_of(plan.steps.begin(), plan.steps.end(), [](const Step& step) { return present(step.to); })
        || same_folder(config.get_library_dir(), plan.new_dir);
}

// Whether the store of a finished move never happened: the settings file stands as it stood
// when the store began, or (a journal of an earlier program, which kept no such record) the
// settings name the old folder. A folder chosen since rewrote the file, and stays chosen.
bool store_missed(const Written& written, UserConfig& config)
{
    const Plan& plan = written.plan;
    if (same_folder(config.get_library_dir(), plan.new_dir))
        return false;
    if (!plan.settings.empty())
        return settings_state(config.config_file()) == plan.settings;
    return !written.version && written.state == PLACING && same_folder(config.get_library_dir(), plan.old_dir);
}

// Moves an unreadable or refused journal aside under a name of its own, so that it is kept but
// no longer comes up at every start.
void keep_aside(const fs::path& journal)
{
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int n = 0; n < 100; ++n) {
        const fs::path kept = journal.parent_path()
            / (journal.stem().string() + ".unreadable-" + std::to_string(seconds) + (n == 0 ? "" : "-" + std::to_string(n))
               + journal.extension().string());
        const int error = rename_no_replace(journal, kept);
        if (error == 0) {
            qCCritical(lc, "Kept the library move journal aside as %s", kept.c_str());
            return;
        }
        if (error != EEXIST) {
            qCCritical(lc, "Could not keep the library move journal %s aside: %s", journal.c_str(),
                       error_text(error).c_str());
            return;
        }
    }
}

// Logs the folders directly in `folder` that bear the mark of a move's copy folders and were
// left standing. Those of the move still written down (`pending`, its mark) wait for it; any
// other is kept too, since no journal says what it holds: it may be the only copy of data whose
// move ended before its places reached the disk. Never looks through a link.
void report_marked_folders(const fs::path& folder, const std::string& pending)
{
    if (!real_folder(folder))
        return;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(MOVE_MARK) || !real_folder(it->path()))
            continue;
        if (!pending.empty() && name == pending)
            qCWarning(lc, "Kept %s for the library move that is still written down", it->path().c_str());
        else
            qCWarning(lc, "Kept %s: it looks like the copy folder of a library move, but no unfinished move names "
                          "it, so it may hold the only copy of library data; look through it before removing it",
                      it->path().c_str());
    }
}

// Ends the move the journal holds as far as it can, the store it missed included, and points
// the rows at the files: none when all of it is done, else what is left for the next start.
// Throws when it cannot begin (no catalogue) or the catalogue fails.
std::optional<UnfinishedMove> end_move(const Written& written, Database* db, UserConfig& config,
                                       const EndHooks& hooks, fs::path& library)
{
    const Plan& plan = written.plan;
    const bool finish = finishes(written, config);
    if (db == nullptr)
        throw std::runtime_error("no catalogue to bring in step with the library");
    const std::vector<Unit> units = units_of(plan);
    const Tally tally = bring_home(plan, units, finish, hooks.calls);
    std::string store_failure;
    if (finish && store_missed(written, config)) {
        const bool is_default = same_folder(config.library_dir_for(std::nullopt), plan.new_dir);
        if (hooks.store_library(is_default ? std::nullopt : std::optional<std::string>(plan.new_dir.string()))) {
            qCWarning(lc, "Stored %s as the library folder, as the interrupted move meant to", plan.new_dir.c_str());
        } else {
            store_failure = "The settings file could not be written to name " + plan.new_dir.string()
                + " as the library folder.";
            qCCritical(lc, "%s", store_failure.c_str());
        }
        library = config.get_library_dir();
    }
    follow_files(*db, plan, units, finish, library);
    if (tally.failures != 0 || !store_failure.empty()) {
        qCCritical(lc, "Could not %s the interrupted library move from %s to %s, so it stays written down for the "
                       "next start; the library folder in force is %s",
                   finish ? "finish" : "undo", plan.old_dir.c_str(), plan.new_dir.c_str(), library.c_str());
        return UnfinishedMove{plan.old_dir, plan.new_dir, holding(plan, units),
                              tally.failures != 0 ? tally.first_failure : store_failure};
    }
    if (finish)
        qCWarning(lc, "Finished the interrupted library move from %s to %s; the library folder in force is %s",
                  plan.old_dir.c_str(), plan.new_dir.c_str(), library.c_str());
    else
        qCWarning(lc, "Undid the interrupted library move from %s to %s, whose data is back in %s; the library folder "
                      "in force is %s",
                  plan.old_dir.c_str(), plan.new_dir.c_str(), plan.old_dir.c_str(), library.c_str());
    if (tally.kept != 0)
        qCWarning(lc, "%llu files of the move stayed where they were, since their other place holds something else",
                  static_cast<unsigned long long>(tally.kept));
    return std::nullopt;
}

}  // namespace

MoveEnding finish_interrupted_move(Database* db, UserConfig& config, const fs::path& library, EndHooks hooks)
{
    // At start, a file is removed only when it is a copy the move made that never took its place
    // (its source still standing), or when a byte-identical copy of it, not the file itself under
    // another name, stands where the catalogue will point after the start; no whole folder is
    // renamed or removed on the strength of the journal alone; every catalogue row ends pointing
    // at a folder that holds its files; and the journal goes only once all of that is done.
    if (hooks.journal.empty())
        hooks.journal = move_journal_path();
    if (!hooks.store_library)
        hooks.store_library = [&config](const std::optional<std::string>& folder) {
            return config.store_library_dir(folder);
        };
    hooks.calls = hooks.calls.or_system();
    const fs::path& journal = hooks.journal;
    MoveEnding ending{library, std::nullopt};
    // The mark of the move the journal keeps for a later start, whose copy folders must stay.
    std::string pending;
    if (present(journal)) {
        std::optional<Written> written;
        std::optional<std::string> refused;
        try {
            written = read_journal(journal);
            refused = refusal(*written);
        } catch (const std::exception& e) {
            refused = e.what();
        }
        if (refused) {
            // Nothing can be done by it; it is kept aside, and the rows find their files where
            // they stand.
            qCCritical(lc, "Ignoring the library move journal %s: %s", journal.c_str(), refused->c_str());
            keep_aside(journal);
            find_rows_files(db, ending.library, written);
        } else if (const std::optional<std::string> why = foreign(*written)) {
            qCCritical(lc, "Leaving the library move journal %s alone: %s", journal.c_str(), why->c_str());
            pending = written->plan.mark;
            find_rows_files(db, ending.library, written);
        } else {
            try {
                ending.unfinished = end_move(*written, db, config, hooks, ending.library);
            } catch (const std::exception& e) {
                qCCritical(lc, "Could not end the interrupted library move written down in %s: %s", journal.c_str(),
                           e.what());
                const Plan& plan = written->plan;
                ending.unfinished = UnfinishedMove{plan.old_dir, plan.new_dir, holding(plan, units_of(plan)), e.what()};
            }
            if (ending.unfinished)
                pending = written->plan.mark;
            else
                remove_journal(journal);
        }
    }
    for (const fs::path& folder : {library, ending.library}) {
        report_marked_folders(folder, pending);
        for (const char* name : DATA_FOLDERS)
            report_marked_folders(folder / name, pending);
        if (same_folder(ending.library, library))
            break;
    }
    return ending;
}

}  // namespace qor::core
