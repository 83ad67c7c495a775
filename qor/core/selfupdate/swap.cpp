#include "qor/core/selfupdate/selfupdate.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/common/remove_tree.h"
#include "qor/platform/launcher.h"
#include "qor/platform/registry.h"

QOR_LOGGER("qor.core.selfupdate")

namespace fs = std::filesystem;

namespace qor::core::selfupdate {
namespace {

// A swap that cannot go on is undone ("rollback"); a rollback that cannot finish either is
// given up ("failed"), keeping what it could not put back in the set-aside folder.
constexpr const char* ROLLBACK = "rollback";
constexpr const char* FAILED = "failed";
// How many starts may take up an unfinished swap, or an unfinished rollback, before it is given
// up: a change that fails every time must not be retried at every start for ever.
constexpr int MAX_SWAP_ATTEMPTS = 3;

bool is_live(const std::string& state)
{
    return state == "staged" || state == "swapping";
}

// States whose journal still names the update's files, links and removals.
bool has_lists(const std::string& state)
{
    return is_live(state) || state == ROLLBACK;
}

bool is_string(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

// The journal is read back from disk, so it is checked like a manifest: a version that names
// folders, and relative paths and link targets that stay inside the installation.
bool journal_is_sound(const Json& j)
{
    if (!is_string(j, "state") || !is_string(j, "version") || !parse_version(j["version"].get<std::string>()))
        return false;
    if (j.contains("exe") && !safe_rel(j["exe"]))
        return false;
    const bool live = has_lists(j["state"].get<std::string>());
    for (const char* key : {"fetch", "links", "remove"}) {
        if (!j.contains(key)) {
            if (live)
                return false;
            continue;
        }
        if (!j[key].is_array())
            return false;
    }
    if (j.contains("fetch")) {
        for (const Json& e : j["fetch"])
            if (!e.is_object() || !e.contains("p") || !safe_rel(e["p"]))
                return false;
    }
    if (j.contains("links")) {
        for (const Json& e : j["links"])
            if (!e.is_object() || !e.contains("p") || !safe_rel(e["p"]) || !e.contains("l")
                || !link_ok(e["p"].get<std::string>(), e["l"]))
                return false;
    }
    if (j.contains("remove")) {
        for (const Json& p : j["remove"])
            if (!safe_rel(p))
                return false;
    }
    if (j.contains("files")) {
        if (!j["files"].is_object())
            return false;
        for (auto it = j["files"].begin(); it != j["files"].end(); ++it)
            if (!safe_rel(std::string_view(it.key())) || !it->is_string())
                return false;
    } else if (live) {
        return false;
    }
    return true;
}

std::string stage_rel(const std::string& version, const std::string& rel)
{
    return std::string(WORK_DIR) + "/stage-" + version + "/" + rel;
}

std::vector<std::string> split_rel(std::string_view rel)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel.find('/', start);
        parts.emplace_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            return parts;
        start = slash + 1;
    }
}

// Every folder that holds a path of the list, the paths themselves not included.
std::set<std::string> folders_of(const std::vector<std::string>& paths)
{
    std::set<std::string> folders;
    for (const std::string& rel : paths) {
        for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
            folders.insert(rel.substr(0, slash));
    }
    return folders;
}

bool is_real_folder(const fs::path& p)
{
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// Whether every folder between root and root/rel is a folder, not a link or a file.
bool real_folders_to(const fs::path& root, std::string_view rel)
{
    fs::path current = root;
    const std::vector<std::string> parts = split_rel(rel);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        current /= fs::path(parts[i]);
        if (!is_real_folder(current))
            return false;
    }
    return true;
}

bool is_link_to(const fs::path& p, const std::string& target)
{
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)))
        return false;
    const fs::path held = fs::read_symlink(p, ec);
    return !ec && held.string() == target;
}

void checkpoint(const UpdateContext& ctx, std::string_view step)
{
    if (ctx.swap_checkpoint)
        ctx.swap_checkpoint(step);
}

bool marked_executable(const Json& entry)
{
    auto x = entry.find("x");
    return x != entry.end() && pytext::truthy(*x);
}

}  // namespace

std::optional<Json> read_journal(const fs::path& root)
{
    std::ifstream in(journal_path(root), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    try {
        Json j = json_text::loads_object(text.str());
        if (!journal_is_sound(j))
            return std::nullopt;
        return j;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool move_aside(const fs::path& root, std::string_view rel, const fs::path& old_dir)
{
    const fs::path target = join_rel(root, rel);
    if (!fs::exists(fs::symlink_status(target)))
        return false;
    require_no_link_parents(root, rel);
    // The set-aside folder is never reached through a link; inside it, whatever an earlier
    // attempt left in the way is only a set-aside copy, and makes way.
    for (const fs::path& folder : {work_dir(root), old_dir}) {
        if (fs::is_symlink(fs::symlink_status(folder)))
            throw fs::filesystem_error("Refusing to go through a symbolic link", folder,
                                       std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    fs::create_directories(old_dir);
    fs::path aside = old_dir;
    const std::vector<std::string> parts = split_rel(rel);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        aside /= fs::path(parts[i]);
        const fs::file_status there = fs::symlink_status(aside);
        if (fs::is_directory(there))
            continue;
        if (fs::exists(there))
            fs::remove(aside);
        fs::create_directory(aside);
    }
    aside /= fs::path(parts.back());
    if (fs::exists(fs::symlink_status(aside)))
        fs::remove_all(aside);  // never follows a link
    fs::rename(target, aside);
    return true;
}

void set_display_version(const UpdateContext& ctx, const std::string& version)
{
    if (!ctx.registry)
        return;
    try {
        const std::string key = uninstall_key();
        // The entry is the setup program's: it is updated, never made.
        if (ctx.registry->values(platform::Hive::CurrentUser, key).empty())
            return;
        if (ctx.registry->write_value(platform::Hive::CurrentUser, key, "DisplayVersion", version))
            ctx.registry->write_value(platform::Hive::CurrentUser, key, "DisplayName", DISPLAY_NAME);
    } catch (const std::exception&) {
    }
}

namespace {

// What a swap and its undoing work with, read from the journal.
struct SwapPaths {
    std::string version;
    fs::path stage_dir;
    fs::path old_dir;
    std::string exe;
    std::set<std::string> release;  // every path of the new release
    std::set<std::string> folders;  // every folder that holds one of them
};

SwapPaths swap_paths(const fs::path& root, const Json& journal)
{
    SwapPaths paths;
    paths.version = journal["version"].get<std::string>();
    paths.stage_dir = work_dir(root) / ("stage-" + paths.version);
    paths.old_dir = work_dir(root) / ("old-" + paths.version);
    paths.exe = journal.contains("exe") ? journal["exe"].get<std::string>() : std::string();
    std::vector<std::string> release_paths;
    for (auto it = journal["files"].begin(); it != journal["files"].end(); ++it)
        release_paths.push_back(it.key());
    for (const char* list : {"fetch", "links"})
        for (const Json& entry : journal[list])
            release_paths.push_back(entry["p"].get<std::string>());
    paths.release.insert(release_paths.begin(), release_paths.end());
    paths.folders = folders_of(release_paths);
    return paths;
}

// Moves the staged files in, makes the links and sets the stale paths aside; everything it
// replaces or takes out goes to the set-aside folder. Picks up where a swap cut short stopped.
void move_in(const UpdateContext& ctx, const fs::path& root, const Json& journal, const SwapPaths& paths)
{
    const fs::path& stage_dir = paths.stage_dir;
    const fs::path& old_dir = paths.old_dir;

    // Clear the way before anything new moves in: whatever stands where the new release needs
    // a folder (a file or a link), and every folder where it puts a file or a link, is set
    // aside. None of them belongs to the new release, so a resumed swap finds them gone or
    // already set aside. Shorter paths come first, so each folder is looked at through real
    // folders only.
    for (const std::string& folder : paths.folders) {
        const fs::path path = join_rel(root, folder);
        const fs::file_status st = fs::symlink_status(path);
        if (fs::exists(st) && !fs::is_directory(st) && move_aside(root, folder, old_dir))
            checkpoint(ctx, "set aside");
    }
    for (const char* list : {"fetch", "links"}) {
        for (const Json& entry : journal[list]) {
            const std::string rel = entry["p"].get<std::string>();
            if (is_real_folder(join_rel(root, rel)) && move_aside(root, rel, old_dir))
                checkpoint(ctx, "set aside");
        }
    }

    for (const Json& entry : journal["fetch"]) {
        const std::string rel = entry["p"].get<std::string>();
        const fs::path staged = join_rel(stage_dir, rel);
        if (!fs::exists(fs::status(staged)))
            continue;  // moved in by a swap that was cut short
        require_no_link_parents(root, stage_rel(paths.version, rel));
        require_no_link_parents(root, rel);
        move_aside(root, rel, old_dir);
        const fs::path dest = join_rel(root, rel);
        fs::create_directories(dest.parent_path());
        if (marked_executable(entry) || rel == paths.exe)
            set_mode_nofollow(staged, fs::perms(0755));
        fs::rename(staged, dest);
        checkpoint(ctx, "files");
    }

    for (const Json& entry : journal["links"]) {
        const std::string rel = entry["p"].get<std::string>();
        const std::string target = entry["l"].get<std::string>();
        const fs::path dest = join_rel(root, rel);
        if (is_link_to(dest, target))
            continue;  // made by a swap that was cut short
        require_no_link_parents(root, rel);
        move_aside(root, rel, old_dir);
        fs::create_directories(dest.parent_path());
        fs::create_symlink(target, dest);
        checkpoint(ctx, "links");
    }

    // A stale path is set aside only where the old release's file can still be: never a path or
    // a folder of the new release, never through a link or a file that now stands in its way
    // (the old file went with what was set aside there).
    for (const Json& rel_value : journal["remove"]) {
        const std::string rel = rel_value.get<std::string>();
        if (paths.release.count(rel) != 0 || paths.folders.count(rel) != 0 || !real_folders_to(root, rel))
            continue;
        if (move_aside(root, rel, old_dir))
            checkpoint(ctx, "removals");
    }
}

// Creates the missing folders between root and root/rel, refusing a link or a file on the way.
void make_real_folders_to(const fs::path& root, std::string_view rel)
{
    fs::path current = root;
    const std::vector<std::string> parts = split_rel(rel);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        current /= fs::path(parts[i]);
        if (!fs::exists(fs::symlink_status(current)))
            fs::create_directory(current);
        if (!is_real_folder(current))
            throw fs::filesystem_error("Refusing to go through what is not a folder", current,
                                       std::make_error_code(std::errc::not_a_directory));
    }
}

// Puts what the set-aside folder holds at rel back into the installation: whole where its place
// is free (or an empty folder), else entry by entry inside a folder that is still there. What
// finds its place taken by something else stays set aside, with a warning.
void put_back(const UpdateContext& ctx, const fs::path& root, const fs::path& old_dir, const std::string& rel)
{
    const fs::path aside = rel.empty() ? old_dir : join_rel(old_dir, rel);
    if (!rel.empty()) {
        const fs::path dest = join_rel(root, rel);
        std::error_code ec;
        if (is_real_folder(dest) && fs::is_empty(dest, ec))
            fs::remove(dest);
        if (!fs::exists(fs::symlink_status(dest))) {
            make_real_folders_to(root, rel);
            fs::rename(aside, dest);
            checkpoint(ctx, "rollback");
            return;
        }
        if (!is_real_folder(aside) || !is_real_folder(dest)) {
            qCWarning(lc, "Keeping %s set aside: its place is taken", rel.c_str());
            return;
        }
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(aside))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        put_back(ctx, root, old_dir, rel.empty() ? name : rel + "/" + name);
}

// Undoes a swap that cannot go on. Each file and link it moved in is replaced by what it had set
// aside there in one rename (so the program is never missing), or goes when nothing was there;
// the folders it made go once they are empty; then everything else it set aside returns to its
// place. Nothing is reached through a link; running it again after it was cut short finishes it.
void roll_back(const UpdateContext& ctx, const fs::path& root, const Json& journal, const SwapPaths& paths)
{
    for (const fs::path& folder : {work_dir(root), paths.old_dir}) {
        if (fs::is_symlink(fs::symlink_status(folder)))
            throw fs::filesystem_error("Refusing to go through a symbolic link", folder,
                                       std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    // A file of the new release is known by its digest (the plan fetched only files that
    // differ), a link by its target.
    const Json& digests = journal["files"];
    const auto holds_new = [&](const Json& entry, const std::string& rel) {
        const fs::path dest = join_rel(root, rel);
        if (!real_folders_to(root, rel))
            return false;
        if (entry.contains("l"))
            return is_link_to(dest, entry["l"].get<std::string>());
        const auto digest = digests.find(rel);
        return digest != digests.end() && fs::is_regular_file(fs::symlink_status(dest))
            && sha256_file(dest) == digest->get<std::string>();
    };
    for (const char* list : {"fetch", "links"}) {
        for (const Json& entry : journal[list]) {
            const std::string rel = entry["p"].get<std::string>();
            if (!holds_new(entry, rel))
                continue;
            const fs::path aside = join_rel(paths.old_dir, rel);
            const bool replaceable = real_folders_to(paths.old_dir, rel)
                && fs::exists(fs::symlink_status(aside)) && !is_real_folder(aside);
            if (replaceable)
                fs::rename(aside, join_rel(root, rel));
            else
                fs::remove(join_rel(root, rel));
            checkpoint(ctx, "rollback");
        }
    }
    for (auto it = paths.folders.rbegin(); it != paths.folders.rend(); ++it) {
        const fs::path folder = join_rel(root, *it);
        std::error_code ec;
        if (real_folders_to(root, *it) && is_real_folder(folder) && fs::is_empty(folder, ec)) {
            fs::remove(folder);
            checkpoint(ctx, "rollback");
        }
    }
    if (is_real_folder(paths.old_dir))
        put_back(ctx, root, paths.old_dir, "");
}

// Counts one more start taking up an unfinished swap or rollback, in the journal.
int next_attempt(const fs::path& root, Json& journal)
{
    const Json before = journal.value("attempts", Json(0));
    const int attempts = (before.is_number_integer() ? before.get<int>() : 0) + 1;
    journal["attempts"] = attempts;
    write_journal(root, journal);
    return attempts;
}

void begin_rollback(const fs::path& root, Json& journal)
{
    journal["state"] = ROLLBACK;
    journal["attempts"] = 0;
    write_journal(root, journal);
}

// Undoes the swap and deletes the journal; a failure leaves the journal at "rollback" for the
// next start and goes to the caller.
void finish_rollback(const UpdateContext& ctx, const fs::path& root, const Json& journal, const SwapPaths& paths)
{
    try {
        roll_back(ctx, root, journal, paths);
    } catch (const std::exception& e) {
        qCCritical(lc, "Putting the previous version back after update %s failed: %s", paths.version.c_str(),
                   e.what());
        throw;
    }
    std::error_code ec;
    fs::remove(journal_path(root), ec);
    qCWarning(lc, "Update %s was not applied; the previous version is in place again", paths.version.c_str());
}

}  // namespace

bool apply_staged(const UpdateContext& ctx, const fs::path& root)
{
    std::optional<Json> read = read_journal(root);
    if (!read)
        return false;
    Json journal = std::move(*read);
    const std::string state = journal["state"].get<std::string>();
    if (!is_live(state) && state != ROLLBACK)
        return false;
    const SwapPaths paths = swap_paths(root, journal);
    const std::string& version = paths.version;

    if (state == "staged") {
        // Staged before a newer version was installed by other means: never go back.
        if (!ctx.current_version.empty() && !is_newer(version, ctx.current_version)) {
            qCWarning(lc, "Staged update %s is not newer than the running version %s; discarding it",
                      version.c_str(), ctx.current_version.c_str());
            std::error_code ec;
            fs::remove(journal_path(root), ec);
            return false;
        }
        std::vector<std::string> missing;
        for (const Json& entry : journal["fetch"]) {
            const std::string rel = entry["p"].get<std::string>();
            std::error_code ec;
            // A link at a staged file's name is not a staged file.
            if (!fs::is_regular_file(fs::symlink_status(join_rel(paths.stage_dir, rel), ec)))
                missing.push_back(rel);
        }
        if (!missing.empty()) {
            if (missing.size() > 3)
                missing.resize(3);
            qCCritical(lc, "Staged update %s is incomplete (%s); discarding it", version.c_str(),
                       pytext::repr(missing).c_str());
            std::error_code ec;
            fs::remove(journal_path(root), ec);
            return false;
        }
        journal["state"] = "swapping";
        write_journal(root, journal);
    } else if (next_attempt(root, journal) > MAX_SWAP_ATTEMPTS) {
        if (state == ROLLBACK) {
            journal["state"] = FAILED;
            write_journal(root, journal);
            qCCritical(lc, "Update %s could neither be applied nor undone; what could not be put back is kept in %s",
                       version.c_str(), paths.old_dir.c_str());
            return false;
        }
        qCCritical(lc, "Update %s is still not applied after %d starts; putting the previous version back",
                   version.c_str(), MAX_SWAP_ATTEMPTS);
        begin_rollback(root, journal);
        finish_rollback(ctx, root, journal, paths);
        return false;
    }
    if (state == ROLLBACK) {
        finish_rollback(ctx, root, journal, paths);
        return false;
    }

    try {
        move_in(ctx, root, journal, paths);
    } catch (const std::exception& e) {
        // A change that cannot be made (a link planted on the way, a file that cannot be moved)
        // would fail the same way at every start: the previous version is put back instead.
        qCCritical(lc, "Update %s cannot be swapped in: %s; putting the previous version back", version.c_str(),
                   e.what());
        try {
            begin_rollback(root, journal);
            finish_rollback(ctx, root, journal, paths);
        } catch (const std::exception&) {
            // Logged; the next start takes the rollback up again.
        }
        throw;
    }

    Json list = Json::object();
    list["version"] = version;
    list["files"] = journal["files"];
    write_file_nofollow(file_list_path(root), json_text::dumps(list));
    checkpoint(ctx, "file list");

    journal["state"] = "applied";
    write_journal(root, journal);
    set_display_version(ctx, version);
    qCInfo(lc, "Update %s applied in %s", version.c_str(), root.string().c_str());
    return true;
}

void relaunch(const UpdateContext& ctx, const fs::path& root, std::string_view exe_rel)
{
    if (!safe_rel(exe_rel))
        throw std::invalid_argument("Not a path inside the installation: " + pytext::repr(exe_rel));
    if (!ctx.launcher)
        throw std::runtime_error("No launcher to start the updated program");
    ctx.launcher->start_detached(platform::LaunchRequest{join_rel(root, exe_rel), {AFTER_UPDATE_ARG}, root});
}

bool finish_pending(const UpdateContext& ctx)
{
    if (disabled())
        return false;
    const std::optional<fs::path> root = install_root(ctx);
    if (!root)
        return false;
    try {
        if (!apply_staged(ctx, *root))
            return false;
        const std::optional<Json> journal = read_journal(*root);
        if (!journal)
            throw std::runtime_error("The update journal cannot be read after the swap");
        const std::string exe = journal->contains("exe") ? (*journal)["exe"].get<std::string>() : ctx.exe_name;
        relaunch(ctx, *root, exe);
        return true;
    } catch (const std::exception& e) {
        qCCritical(lc, "Finishing a pending update failed: %s", e.what());
        return false;
    }
}

void cleanup(const fs::path& root)
{
    const fs::path work = work_dir(root);
    if (!fs::is_directory(fs::symlink_status(work)))
        return;
    // The folder the journal still needs: a live update's staged files, or what an undone (or
    // given up) swap set aside.
    std::string live;
    if (std::optional<Json> journal = read_journal(root)) {
        const std::string state = (*journal)["state"].get<std::string>();
        const std::string version = (*journal)["version"].get<std::string>();
        if (is_live(state)) {
            live = "stage-" + version;
        } else if (state == ROLLBACK || state == FAILED) {
            live = "old-" + version;
        } else {
            std::error_code ec;
            fs::remove(journal_path(root), ec);
        }
    }
    std::error_code ec;
    for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec))
            continue;
        const std::string name = it->path().filename().string();
        if (name == live || !(name.rfind("old-", 0) == 0 || name.rfind("stage-", 0) == 0))
            continue;
        remove_tree_best_effort(it->path());
    }
}

}  // namespace qor::core::selfupdate
