// The start's end of a library move the last run left unfinished: the two library folders, the
// move's copy folders and the catalogue are brought in step, file by file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

// Whether two regular files hold the same bytes, read through.
bool same_bytes(const fs::path& a, const fs::path& b)
{
    std::ifstream x(a, std::ios::binary);
    std::ifstream y(b, std::ios::binary);
    if (!x || !y)
        return false;
    std::vector<char> bx(1 << 16);
    std::vector<char> by(1 << 16);
    for (;;) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        const std::streamsize n = x.gcount();
        if (x.bad() || y.bad() || n != y.gcount() || !std::equal(bx.begin(), bx.begin() + n, by.begin()))
            return false;
        if (x.eof() || y.eof())
            return x.eof() && y.eof();
    }
}

// Whether two entries that are no folders are the same: files of the same bytes, or links to
// the same target.
bool same_leaf(const fs::path& a, const struct stat& sa, const fs::path& b, const struct stat& sb)
{
    if (S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode))
        return sa.st_size == sb.st_size && same_bytes(a, b);
    if (S_ISLNK(sa.st_mode) && S_ISLNK(sb.st_mode)) {
        std::error_code ea;
        std::error_code eb;
        const fs::path ta = fs::read_symlink(a, ea);
        return !ea && ta == fs::read_symlink(b, eb) && !eb;
    }
    return false;
}

// What the start did with the files of a move.
struct Tally {
    std::size_t moved = 0;
    std::size_t removed = 0;
    std::size_t kept = 0;
};

// Brings what `from` holds to the same place under `to`, file by file, never following a link:
// a file goes there when its place is free (and `may_move`), and is removed when its place
// holds the same bytes, or when it is a copy of the move's that never took its place while its
// source (the same place under `source`) still stands. Any other stays, and is logged. Folders
// are made where files go, and those the files left empty are removed. Below a place taken by
// anything but a folder (a link to one included) nothing is looked at or put (`reachable`).
void carry(const fs::path& from, const fs::path& to, bool may_move, const std::optional<fs::path>& source,
           Tally& tally, bool reachable = true)
{
    struct stat sf {};
    if (::lstat(from.c_str(), &sf) != 0)
        return;
    struct stat st {};
    const bool taken = reachable && ::lstat(to.c_str(), &st) == 0;
    const bool vacant = reachable && !taken && errno == ENOENT;
    if (S_ISDIR(sf.st_mode)) {
        if (vacant && may_move && ::mkdir(to.c_str(), (sf.st_mode & 07777) | S_IRWXU) != 0)
            qCWarning(lc, "Could not make the folder %s: %s", to.c_str(), std::generic_category().message(errno).c_str());
        std::vector<fs::path> names;
        std::error_code ec;
        for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename());
        if (ec)
            qCWarning(lc, "Could not read the folder %s: %s", from.c_str(), ec.message().c_str());
        const bool below = reachable && real_folder(to);
        for (const fs::path& name : names)
            carry(from / name, to / name, may_move, source ? std::optional<fs::path>(*source / name) : std::nullopt,
                  tally, below);
        ::rmdir(from.c_str());
        return;
    }
    if (vacant && may_move && rename_no_replace(from, to) == 0) {
        ++tally.moved;
        return;
    }
    if ((taken && same_leaf(from, sf, to, st)) || (source && present(*source))) {
        if (::unlink(from.c_str()) == 0) {
            ++tally.removed;
            return;
        }
    }
    ++tally.kept;
    qCWarning(lc, "Kept %s where it is: %s does not hold the same", from.c_str(), to.c_str());
}

// One entry of a data folder as a move handled it: its place in the old library, in the new
// one, and in the move's copy folder.
struct Unit {
    fs::path from;
    fs::path to;
    fs::path staged;
    bool copy = false;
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

// Brings an unfinished move's files to one side, its home: the new library when the move is
// finished, the old one when it is undone. What the other side holds goes home where its place
// there is free (by rename, within one volume) and is removed where home holds the same bytes;
// a copy the move made goes where it never took its place while its source stands. Anything
// else stays where it is.
Tally reconcile_files(const Plan& plan, const std::vector<Unit>& units, bool finish)
{
    Tally tally;
    // A data folder that moved whole is made again where its entries go and it is missing.
    for (const Step& step : plan.steps) {
        const fs::path source = finish ? (step.copy ? plan.staged(step) : step.from) : step.to;
        const fs::path target = finish ? step.to : step.from;
        if (whole(plan, step) && (finish || !step.copy) && real_folder(source) && !present(target)) {
            struct stat st {};
            ::lstat(source.c_str(), &st);
            if (::mkdir(target.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0)
                qCWarning(lc, "Could not make the folder %s: %s", target.c_str(),
                          std::generic_category().message(errno).c_str());
        }
    }
    for (const Unit& unit : units) {
        if (finish && unit.copy) {
            carry(unit.staged, unit.to, true, unit.from, tally);
            carry(unit.from, unit.to, false, std::nullopt, tally);
        } else if (finish) {
            carry(unit.from, unit.to, true, std::nullopt, tally);
        } else if (unit.copy) {
            carry(unit.staged, unit.from, false, unit.from, tally);
            carry(unit.to, unit.from, false, std::nullopt, tally);
        } else {
            carry(unit.to, unit.from, true, std::nullopt, tally);
        }
    }
    // The data folders and copy folders the move made or emptied go once nothing is left in them.
    for (const Step& step : plan.steps) {
        if (whole(plan, step) && real_folder(finish ? step.from : step.to))
            ::rmdir((finish ? step.from : step.to).c_str());
        if (step.copy && real_folder(plan.staged(step)))
            ::rmdir(plan.staged(step).c_str());
    }
    for (const fs::path& folder : plan.copy_folders()) {
        if (real_folder(folder))
            ::rmdir(folder.c_str());
    }
    return tally;
}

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

bool same_lib(const fs::path& a, const fs::path& b)
{
    return a.lexically_normal() == b.lexically_normal();
}

// The catalogue follows the files of a move the start ended: a row of an entry the move handled
// points at its home when that holds its files, else at the other library; any other row of the
// two libraries whose files are gone points at the first of the folder in force, the home and
// the other library that holds them.
void follow_files(Database& db, const Plan& plan, const std::vector<Unit>& units, bool finish, const fs::path& in_force)
{
    std::set<fs::path> handled;
    for (const Unit& unit : units)
        handled.insert(unit.from.lexically_relative(plan.old_dir));
    const fs::path home = finish ? plan.new_dir : plan.old_dir;
    const fs::path other = finish ? plan.old_dir : plan.new_dir;
    const auto moves = row_moves(db, [&](const fs::path& lib, const fs::path& relative, const Holds& holds) {
        if (!same_lib(lib, plan.old_dir) && !same_lib(lib, plan.new_dir))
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

// Whether the start finishes the move the journal holds (or else undoes it). From "storing" on
// the user may have worked in the new folder and chosen another one since, so the move is
// finished. A journal of a program that wrote no "storing" cannot tell in "placing" whether the
// store happened; it is undone only when nothing stands in its new place yet and the settings
// do not name the new folder. Throws on a state or a version it does not know.
bool finishes(const Written& written, UserConfig& config)
{
    if (written.version && *written.version != JOURNAL_VERSION)
        throw std::runtime_error("the journal was written by a program of another version ("
                                 + std::to_string(*written.version) + ")");
    const std::string& state = written.state;
    if (state == COPYING || state == UNDOING)
        return false;
    if (state == STORING || state == CLEANING)
        return true;
    if (state != PLACING)
        throw std::runtime_error("the journal holds the unknown state \"" + state + "\"");
    if (written.version)
        return false;
    const Plan& plan = written.plan;
    return std::any_of(plan.steps.begin(), plan.steps.end(), [](const Step& step) { return present(step.to); })
        || same_place(config.get_library_dir(), plan.new_dir);
}

// Whether the store of a finished move never happened: the settings file stands as it stood
// when the store began, or (a journal of an earlier program, which kept no such record) the
// settings name the old folder. A folder chosen since rewrote the file, and stays chosen.
bool store_missed(const Written& written, UserConfig& config)
{
    const Plan& plan = written.plan;
    if (same_place(config.get_library_dir(), plan.new_dir))
        return false;
    if (!plan.settings.empty())
        return settings_state(config.config_file()) == plan.settings;
    return !written.version && written.state == PLACING && same_place(config.get_library_dir(), plan.old_dir);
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
                       std::generic_category().message(error).c_str());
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

// Ends the move the journal holds; throws when it cannot, and then leaves the journal.
void end_move(const Written& written, Database* db, UserConfig& config, fs::path& library)
{
    const Plan& plan = written.plan;
    const bool finish = finishes(written, config);
    if (db == nullptr)
        throw std::runtime_error("no catalogue to bring in step with the library");
    const std::vector<Unit> units = units_of(plan);
    const Tally tally = reconcile_files(plan, units, finish);
    if (finish && store_missed(written, config)) {
        const bool is_default = same_place(config.library_dir_for(std::nullopt), plan.new_dir);
        config.set_library_dir(is_default ? std::nullopt : std::optional<std::string>(plan.new_dir.string()));
        if (config.save_config())
            qCWarning(lc, "Stored %s as the library folder, as the interrupted move meant to", plan.new_dir.c_str());
        library = config.get_library_dir();
    }
    follow_files(*db, plan, units, finish, library);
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
}

}  // namespace

fs::path finish_interrupted_move(Database* db, UserConfig& config, const fs::path& library, fs::path journal)
{
    // At start, a file is removed only when it is a copy the move made that never took its place
    // (its source still standing), or when a byte-identical copy of it stands where the
    // catalogue will point after the start; no whole folder is renamed or removed on the
    // strength of the journal alone; every catalogue row ends pointing at a folder that holds
    // its files.
    if (journal.empty())
        journal = move_journal_path();
    fs::path in_force = library;
    // The mark of the move the journal keeps for a later start, whose copy folders must stay.
    std::string pending;
    if (present(journal)) {
        std::optional<Written> written;
        try {
            written = read_journal(journal);
        } catch (const std::exception& e) {
            // Nothing can be done by it; it is kept aside, and the rows find their files in the
            // folder in force where they can.
            qCCritical(lc, "Ignoring the library move journal %s: %s", journal.c_str(), e.what());
            keep_aside(journal);
            if (db != nullptr) {
                try {
                    const auto moves = row_moves(*db, [&](const fs::path& lib, const fs::path&, const Holds& holds) {
                        return holds(lib) ? std::vector<fs::path>{} : std::vector<fs::path>{in_force};
                    });
                    if (!moves.empty())
                        db->rebase_cache_paths(moves);
                } catch (const std::exception& e2) {
                    qCCritical(lc, "Could not point the catalogue at the library folder in force: %s", e2.what());
                }
            }
        }
        if (written) {
            try {
                end_move(*written, db, config, in_force);
                remove_journal(journal);
            } catch (const std::exception& e) {
                qCCritical(lc, "Could not end the interrupted library move written down in %s: %s", journal.c_str(),
                           e.what());
                pending = written->plan.mark;
            }
        }
    }
    for (const fs::path& folder : {library, in_force}) {
        report_marked_folders(folder, pending);
        for (const char* name : DATA_FOLDERS)
            report_marked_folders(folder / name, pending);
        if (same_lib(in_force, library))
            break;
    }
    return in_force;
}

}  // namespace qor::core
