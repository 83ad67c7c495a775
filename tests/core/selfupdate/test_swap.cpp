#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "qor/core/selfupdate/selfupdate.h"
#include "qor/platform/launcher.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/core/selfupdate/update_service.h"

using namespace qor::core::selfupdate;
using namespace qor::test;
using qor::core::Json;
using qor::platform::Hive;
namespace fs = std::filesystem;

namespace {

fs::perms mode_of(const fs::path& p)
{
    return fs::status(p).permissions() & fs::perms::mask;
}

std::string journal_state_of(const fs::path& root)
{
    return Json::parse(read_file(journal_path(root)))["state"].get<std::string>();
}

// Keeps a copy of the installation as it is, to go back to with restore_installation().
fs::path save_installation(UpdateWorld& w)
{
    const fs::path saved = w.tmp / "saved";
    fs::remove_all(saved);
    fs::copy(w.root, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return saved;
}

void restore_installation(UpdateWorld& w, const fs::path& saved)
{
    fs::remove_all(w.root);
    fs::copy(saved, w.root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// How a swap-in run in a child process ended.
enum class SwapEnd { Killed, Applied, Threw };

// Puts the installation back as saved, then runs apply_staged in a child process, killed just
// after the kill_after-th change whose step `counts` accepts. `also` runs at every change
// first and may throw, as a change that cannot be made.
SwapEnd swap_in_child(UpdateWorld& w, const fs::path& saved, int kill_after,
                      const std::function<bool(std::string_view)>& counts,
                      const std::function<void(std::string_view)>& also = {})
{
    restore_installation(w, saved);
    const pid_t child = fork();
    if (child == 0) {
        UpdateContext ctx = w.ctx;
        int changes = 0;
        ctx.swap_checkpoint = [&](std::string_view step) {
            if (also)
                also(step);
            if (counts(step) && ++changes == kill_after)
                ::kill(::getpid(), SIGKILL);
        };
        try {
            apply_staged(ctx, w.root);
        } catch (...) {
            ::_exit(4);
        }
        ::_exit(3);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "no child process";
        return SwapEnd::Threw;
    }
    if (WIFSIGNALED(status))
        return SwapEnd::Killed;
    return WIFEXITED(status) && WEXITSTATUS(status) == 3 ? SwapEnd::Applied : SwapEnd::Threw;
}

// Swaps the staged update of w in once for every change the swap makes, each time in a process
// killed just after that change, and checks that the next start finishes the swap; last, once
// without a kill. Each time, check() judges the installation. Leaves the update applied.
void swap_killed_after_each_change(UpdateWorld& w, const std::function<void()>& check)
{
    const fs::path saved = save_installation(w);
    for (int kill_after = 1; kill_after < 200; ++kill_after) {
        SCOPED_TRACE("killed after change " + std::to_string(kill_after));
        const SwapEnd end = swap_in_child(w, saved, kill_after, [](std::string_view) { return true; });
        if (end != SwapEnd::Killed) {
            // Fewer changes than that: the swap ran to its end undisturbed.
            ASSERT_EQ(end, SwapEnd::Applied) << "the uninterrupted swap failed";
            EXPECT_EQ(journal_state_of(w.root), "applied");
            check();
            ASSERT_GT(kill_after, 1);
            return;
        }
        EXPECT_EQ(journal_state_of(w.root), "swapping");
        const std::size_t before = w.launcher->calls().size();
        EXPECT_TRUE(finish_pending(w.ctx));
        EXPECT_EQ(w.launcher->calls().size(), before + 1);
        check();
    }
    FAIL() << "the swap never ended";
}

// An installation at 2.3.0 with a file list of its own, and 2.4.0 staged from the service:
// a new executable, a new library, a tool marked executable, a link, and a stale file.
class Swap : public ::testing::Test {
protected:
    UpdateWorld w;
    std::string exe_sha, lib_sha, tool_sha;

    void SetUp() override
    {
        ScopedEnv env;
        write_file(w.root / "lib" / "old.so", "old lib");
        write_file(w.root / "data" / "keep.txt", "kept");
        write_file(w.root / "qor_files.json",
                   R"({"version": "2.3.0", "files": {"qorvane": "", "lib/old.so": "", "data/keep.txt": ""}})");
        Json exe = w.blob("qorvane", "new exe"), lib = w.blob("lib/libqor.so", "new lib"),
             tool = w.blob("bin/tool", "tool");
        tool["x"] = 1;
        exe_sha = exe["h"], lib_sha = lib["h"], tool_sha = tool["h"];
        Json payload = {{"product", "qor"}, {"platform", "linux"}, {"version", "2.4.0"}, {"exe", "qorvane"},
                        {"files", Json::array({exe, lib, tool, Json({{"p", "lib/current"}, {"l", "libqor.so"}}),
                                               Json({{"p", "data/keep.txt"}, {"h", sha256_hex("kept")}, {"s", 4}})})}};
        w.service.on("GET", "/v1/update/qor/linux", FakeReply::json(signed_document(payload, w.key)));
        const std::optional<Json> manifest = fetch_manifest(w.ctx, "linux");
        ASSERT_TRUE(manifest);
        const Plan plan = make_plan(*manifest, w.root);
        ASSERT_EQ(plan.remove, std::vector<std::string>{"lib/old.so"});
        stage(w.ctx, plan);
    }

    void expect_whole_installation()
    {
        const fs::path& r = w.root;
        EXPECT_EQ(read_file(r / "qorvane"), "new exe");
        EXPECT_EQ(read_file(r / "lib" / "libqor.so"), "new lib");
        EXPECT_EQ(read_file(r / "bin" / "tool"), "tool");
        EXPECT_EQ(read_file(r / "data" / "keep.txt"), "kept");
        EXPECT_EQ(mode_of(r / "qorvane"), fs::perms(0755));
        EXPECT_EQ(mode_of(r / "bin" / "tool"), fs::perms(0755));
        EXPECT_EQ(mode_of(r / "lib" / "libqor.so") & fs::perms::owner_exec, fs::perms::none);
        ASSERT_TRUE(fs::is_symlink(r / "lib" / "current"));
        EXPECT_EQ(fs::read_symlink(r / "lib" / "current"), "libqor.so");
        EXPECT_FALSE(fs::exists(r / "lib" / "old.so"));
        const fs::path old = work_dir(r) / "old-2.4.0";
        EXPECT_EQ(read_file(old / "lib" / "old.so"), "old lib");
        EXPECT_EQ(read_file(old / "qorvane"), "old exe");
        EXPECT_EQ(read_file(r / "qor_files.json"),
                  R"({"version": "2.4.0", "files": {"qorvane": ")" + exe_sha + R"(", "lib/libqor.so": ")" + lib_sha
                      + R"(", "bin/tool": ")" + tool_sha + R"(", "lib/current": "", "data/keep.txt": ")"
                      + sha256_hex("kept") + R"("}})");
        EXPECT_EQ(read_journal(r).value()["state"], "applied");
    }

    std::string journal_state() { return journal_state_of(w.root); }
};

}  // namespace

TEST_F(Swap, FullCycleSwapsRecordsAndRelaunches)
{
    w.registry->write_value(Hive::CurrentUser, uninstall_key(), "DisplayVersion", "2.3.0");
    LogCapture log;
    ASSERT_TRUE(apply_staged(w.ctx, w.root));
    expect_whole_installation();
    EXPECT_EQ(w.registry->read_value(Hive::CurrentUser, uninstall_key(), "DisplayVersion"), "2.4.0");
    EXPECT_EQ(w.registry->read_value(Hive::CurrentUser, uninstall_key(), "DisplayName"), "Qorvane");
    EXPECT_TRUE(log.contains("Update 2.4.0 applied in " + w.root.string()));

    relaunch(w.ctx, w.root, "qorvane");
    const auto calls = w.launcher->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].detached);
    EXPECT_EQ(calls[0].request.program, w.root / "qorvane");
    EXPECT_EQ(calls[0].request.arguments, std::vector<std::string>{"--after-update"});
    EXPECT_EQ(calls[0].request.working_dir, w.root);

    // A second call finds "applied" and does nothing; tidying removes the work files.
    EXPECT_FALSE(apply_staged(w.ctx, w.root));
    cleanup(w.root);
    EXPECT_FALSE(fs::exists(journal_path(w.root)));
    EXPECT_FALSE(fs::exists(work_dir(w.root) / "old-2.4.0"));
    EXPECT_FALSE(fs::exists(work_dir(w.root) / "stage-2.4.0"));
    EXPECT_EQ(read_file(w.root / "qorvane"), "new exe");
}

// A process killed in the middle of the swap, just after any one of its changes, leaves a
// journal at "swapping"; the next start finishes the swap and starts the new executable.
TEST_F(Swap, NextStartFinishesASwapKilledAtEachStep)
{
    swap_killed_after_each_change(w, [&] {
        expect_whole_installation();
        EXPECT_EQ(w.launcher->calls().back().request.program, w.canonical_root() / "qorvane");
    });
}

TEST_F(Swap, JournalsThatAreNotSwapped)
{
    const std::string staged = read_file(journal_path(w.root));
    {
        ScopedEnv env;
        env.set("QOR_DEV_NO_SELF_UPDATE", "1");
        EXPECT_FALSE(finish_pending(w.ctx));
        EXPECT_EQ(read_file(journal_path(w.root)), staged);
    }
    // A journal with a path that leaves the installation counts as unreadable.
    Json bad = Json::parse(staged);
    bad["fetch"][0]["p"] = "../outside";
    write_journal(w.root, bad);
    EXPECT_FALSE(apply_staged(w.ctx, w.root));
    bad = Json::parse(staged);
    bad["links"][0]["l"] = "../../../etc";
    write_journal(w.root, bad);
    EXPECT_FALSE(apply_staged(w.ctx, w.root));
    EXPECT_EQ(read_file(w.root / "qorvane"), "old exe");

    // A staged version that is not newer than the running one is discarded.
    UpdateContext newer_running = w.ctx;
    newer_running.current_version = "2.4.0";
    write_file(journal_path(w.root), staged);
    EXPECT_FALSE(apply_staged(newer_running, w.root));
    EXPECT_FALSE(fs::exists(journal_path(w.root)));

    // "applied" stays as it is.
    Json applied = Json::parse(staged);
    applied["state"] = "applied";
    write_journal(w.root, applied);
    EXPECT_FALSE(apply_staged(w.ctx, w.root));
    EXPECT_EQ(journal_state(), "applied");

    fs::remove(journal_path(w.root));
    EXPECT_FALSE(apply_staged(w.ctx, w.root));
    EXPECT_FALSE(finish_pending(w.ctx));
    EXPECT_TRUE(w.launcher->calls().empty());
}

TEST_F(Swap, IncompleteStagedUpdateIsDiscarded)
{
    const std::string staged = read_file(journal_path(w.root));
    const fs::path stage_dir = work_dir(w.root) / "stage-2.4.0";
    fs::remove(stage_dir / "qorvane");
    fs::remove(stage_dir / "bin" / "tool");
    fs::create_directories(stage_dir / "bin" / "tool");  // a folder is no staged file
    {
        LogCapture log;
        EXPECT_FALSE(apply_staged(w.ctx, w.root));
        EXPECT_TRUE(log.contains("Staged update 2.4.0 is incomplete (['qorvane', 'bin/tool']); discarding it"));
    }
    EXPECT_FALSE(fs::exists(journal_path(w.root)));
    EXPECT_EQ(read_file(w.root / "qorvane"), "old exe");

    // With five missing, only the first three are named.
    Json many = Json::parse(staged);
    for (const char* p : {"m1", "m2", "m3"})
        many["fetch"].push_back(Json({{"p", p}, {"x", 0}}));
    write_journal(w.root, many);
    LogCapture log;
    EXPECT_FALSE(apply_staged(w.ctx, w.root));
    EXPECT_TRUE(log.contains("(['qorvane', 'bin/tool', 'm1'])"));
}

TEST_F(Swap, ResumedSwapAndOccupiedSetAsidePaths)
{
    // Half of the files already moved in by a swap that stopped; an old copy already set aside.
    Json journal = Json::parse(read_file(journal_path(w.root)));
    journal["state"] = "swapping";
    write_journal(w.root, journal);
    const fs::path stage_dir = work_dir(w.root) / "stage-2.4.0";
    const fs::path old = work_dir(w.root) / "old-2.4.0";
    write_file(old / "qorvane", "old exe");
    fs::rename(stage_dir / "qorvane", w.root / "qorvane");
    fs::permissions(w.root / "qorvane", fs::perms(0755));
    write_file(old / "lib" / "libqor.so", "from an earlier attempt");
    fs::create_directories(w.root / "lib");
    write_file(w.root / "lib" / "libqor.so", "present before");

    w.registry->remove_key(Hive::CurrentUser, uninstall_key());  // no uninstall entry: still applied
    ASSERT_TRUE(apply_staged(w.ctx, w.root));
    EXPECT_EQ(read_file(w.root / "qorvane"), "new exe");
    EXPECT_EQ(read_file(old / "lib" / "libqor.so"), "present before");
    EXPECT_EQ(read_journal(w.root).value()["state"], "applied");
    EXPECT_TRUE(w.registry->values(Hive::CurrentUser, uninstall_key()).empty());
}

// A link standing where the update needs a folder is set aside, never written through.
TEST_F(Swap, NeverWritesThroughALinkedFolder)
{
    fs::create_directories(w.tmp / "elsewhere");
    fs::remove_all(w.root / "lib");
    fs::create_symlink(w.tmp / "elsewhere", w.root / "lib");
    ASSERT_TRUE(apply_staged(w.ctx, w.root));
    EXPECT_TRUE(fs::is_empty(w.tmp / "elsewhere"));
    EXPECT_FALSE(fs::is_symlink(w.root / "lib"));
    EXPECT_EQ(read_file(w.root / "lib" / "libqor.so"), "new lib");
    EXPECT_EQ(fs::read_symlink(work_dir(w.root) / "old-2.4.0" / "lib"), w.tmp / "elsewhere");
}

// A link planted at the name of a staged program is never followed to change a mode: a staged
// update holding one is discarded, and a swap already under way stops at it.
TEST_F(Swap, ModesAreNeverChangedThroughALink)
{
    const std::string staged = read_file(journal_path(w.root));
    const fs::path tool = work_dir(w.root) / "stage-2.4.0" / "bin" / "tool";
    write_file(w.tmp / "victim", "outside");
    fs::permissions(w.tmp / "victim", fs::perms(0644), fs::perm_options::replace);
    fs::remove(tool);
    fs::create_symlink(w.tmp / "victim", tool);
    for (const std::string state : {"staged", "swapping"}) {
        SCOPED_TRACE(state);
        Json journal = Json::parse(staged);
        journal["state"] = state;
        write_journal(w.root, journal);
        if (state == "staged") {
            EXPECT_FALSE(apply_staged(w.ctx, w.root));
            EXPECT_FALSE(fs::exists(journal_path(w.root)));
        } else {
            EXPECT_THROW(apply_staged(w.ctx, w.root), fs::filesystem_error);
        }
        EXPECT_EQ(mode_of(w.tmp / "victim"), fs::perms(0644));
        EXPECT_EQ(read_file(w.tmp / "victim"), "outside");
    }
}

TEST_F(Swap, JournalWithoutExeStartsTheDefaultExecutable)
{
    Json journal = Json::parse(read_file(journal_path(w.root)));
    journal.erase("exe");
    write_journal(w.root, journal);
    ASSERT_TRUE(finish_pending(w.ctx));
    EXPECT_EQ(w.launcher->calls().back().request.program, w.canonical_root() / "qorvane");
}

namespace {

// One release: files (path → contents) and links (path → target).
struct Release {
    std::string version;
    std::map<std::string, std::string> files, links;
};

// What stands at a path, links not followed: "file:" and the contents, "link:" and the target,
// or "none" (a folder, or nothing).
std::string entry_at(const fs::path& p)
{
    const fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st))
        return "link:" + fs::read_symlink(p).string();
    if (fs::is_regular_file(st))
        return "file:" + read_file(p);
    return "none";
}

std::map<std::string, std::string> layout_of(const Release& r)
{
    std::map<std::string, std::string> out;
    for (const auto& [p, content] : r.files)
        out[p] = "file:" + content;
    for (const auto& [p, target] : r.links)
        out[p] = "link:" + target;
    return out;
}

// The files and links of the installation (folders only as the places of their contents),
// without the engine's own and the uninstaller.
std::map<std::string, std::string> installed_layout(const fs::path& root)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (rel == WORK_DIR || rel == FILE_LIST || rel == "unins000.exe") {
            it.disable_recursion_pending();
            continue;
        }
        if (entry_at(it->path()) != "none")
            out[rel] = entry_at(it->path());
    }
    return out;
}

// Publishes a release on the service and stages it over the installation.
void stage_release(UpdateWorld& w, const Release& r)
{
    std::vector<std::pair<std::string, std::string>> files(r.files.begin(), r.files.end()),
        links(r.links.begin(), r.links.end());
    w.publish(r.version, files, links);
    const std::optional<Json> manifest = fetch_manifest(w.ctx, "linux");
    ASSERT_TRUE(manifest);
    stage(w.ctx, make_plan(*manifest, w.root));
}

void install(UpdateWorld& w, const Release& r)
{
    Json list = Json::object();
    for (const auto& [p, content] : r.files) {
        write_file(join_rel(w.root, p), content);
        list[p] = sha256_hex(content);
    }
    for (const auto& [p, target] : r.links) {
        fs::create_directories(join_rel(w.root, p).parent_path());
        fs::create_symlink(target, join_rel(w.root, p));
        list[p] = "";
    }
    write_file(file_list_path(w.root), qor::core::json_text::dumps(Json({{"version", r.version}, {"files", list}})));
}

// Releases that turn a file into a folder, a folder into a link, a link into a folder or a folder
// into a file, each followed by one more release.
struct LayoutCase {
    const char* name;
    Release releases[3];
};

const std::vector<LayoutCase>& layout_cases()
{
    static const std::vector<LayoutCase> cases = {
        {"file to folder",
         {{"2.3.0", {{"qorvane", "exe 2.3"}, {"docs", "docs as a file"}, {"lib/libqor.so", "lib 2.3"}}, {}},
          {"2.4.0", {{"qorvane", "exe 2.4"}, {"docs/index.html", "index 2.4"}, {"lib/libqor.so", "lib 2.4"}}, {}},
          {"2.5.0", {{"qorvane", "exe 2.5"}, {"docs/index.html", "index 2.5"}, {"docs/guide/intro.html", "intro"},
                     {"lib/libqor.so", "lib 2.4"}}, {}}}},
        {"folder to link",
         {{"2.3.0", {{"qorvane", "exe 2.3"}, {"lib/a.so", "a 2.3"}, {"lib/libqor.so", "lib 2.3"}}, {}},
          {"2.4.0", {{"qorvane", "exe 2.4"}, {"lib64/a.so", "a 2.4"}, {"lib64/libqor.so", "lib 2.3"}}, {{"lib", "lib64"}}},
          {"2.5.0", {{"qorvane", "exe 2.5"}, {"lib64/a.so", "a 2.5"}, {"lib64/b.so", "b"}, {"lib64/libqor.so", "lib 2.3"}},
           {{"lib", "lib64"}, {"lib64/current", "a.so"}}}}},
        {"link to folder",
         {{"2.3.0", {{"qorvane", "exe 2.3"}, {"lib64/a.so", "a 2.3"}}, {{"lib", "lib64"}, {"lib64/current", "a.so"}}},
          {"2.4.0", {{"qorvane", "exe 2.4"}, {"lib/a.so", "a 2.3"}, {"lib/b.so", "b 2.4"}}, {{"lib/current", "a.so"}}},
          {"2.5.0", {{"qorvane", "exe 2.5"}, {"lib/a.so", "a 2.5"}, {"lib/b.so", "b 2.4"}},
           {{"lib/current", "a.so"}, {"lib64", "lib"}}}}},
        {"folder to file",
         {{"2.3.0", {{"qorvane", "exe 2.3"}, {"docs/index.html", "index 2.3"}, {"docs/img/logo.png", "logo"}}, {}},
          {"2.4.0", {{"qorvane", "exe 2.4"}, {"docs", "docs as a file 2.4"}}, {}},
          {"2.5.0", {{"qorvane", "exe 2.5"}, {"docs", "docs as a file 2.5"}}, {}}}},
    };
    return cases;
}

}  // namespace

// Every swap of the layout cases completes, also when it was killed after any one of its
// changes, and leaves exactly the new release's files and links, with every file, folder or link
// of the previous release that is gone or replaced set aside, never deleted.
TEST(UpdateLayout, LayoutChangesSwapInAndResume)
{
    for (const auto& c : layout_cases()) {
        SCOPED_TRACE(c.name);
        UpdateWorld w;
        install(w, c.releases[0]);
        for (int i = 1; i < 3; ++i) {
            const Release& previous = c.releases[i - 1];
            const Release& next = c.releases[i];
            SCOPED_TRACE(next.version);
            stage_release(w, next);
            if (::testing::Test::HasFatalFailure())
                return;
            swap_killed_after_each_change(w, [&] {
                const auto wanted = layout_of(next);
                EXPECT_EQ(installed_layout(w.root), wanted);
                EXPECT_EQ(Json::parse(read_file(file_list_path(w.root)))["version"], next.version);
                const fs::path old = work_dir(w.root) / ("old-" + next.version);
                for (const auto& [p, was] : layout_of(previous)) {
                    auto now = wanted.find(p);
                    if (now == wanted.end() || now->second != was)
                        EXPECT_EQ(entry_at(join_rel(old, p)), was) << p << " set aside";
                }
            });
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
}

// Replaces the staged lib folder with a link to a copy of it outside the installation, as
// someone could while a swap runs.
void plant_stage_link(UpdateWorld& w)
{
    const fs::path stage_lib = work_dir(w.root) / "stage-2.4.0" / "lib";
    fs::rename(stage_lib, w.tmp / "planted");
    fs::create_directory_symlink(w.tmp / "planted", stage_lib);
}

// A link planted in the stage folder once the swap has begun stops it at the next staged file.
// The swap is undone: the installation is exactly the previous release again, the journal is
// gone, and the next start has nothing to finish.
TEST_F(Swap, ALinkPlantedInTheStageFolderDuringTheSwapPutsThePreviousReleaseBack)
{
    const auto before = installed_layout(w.root);
    const std::string file_list = read_file(file_list_path(w.root));
    UpdateContext ctx = w.ctx;
    bool planted = false;
    ctx.swap_checkpoint = [&](std::string_view step) {
        if (step == "files" && !std::exchange(planted, true))
            plant_stage_link(w);
    };
    {
        LogCapture log;
        EXPECT_THROW(apply_staged(ctx, w.root), fs::filesystem_error);
        EXPECT_TRUE(log.contains("Update 2.4.0 was not applied; the previous version is in place again"));
    }
    EXPECT_EQ(installed_layout(w.root), before);
    EXPECT_EQ(read_file(file_list_path(w.root)), file_list);
    EXPECT_FALSE(fs::exists(journal_path(w.root)));
    EXPECT_EQ(read_file(w.tmp / "planted" / "libqor.so"), "new lib");
    EXPECT_FALSE(finish_pending(w.ctx));
    EXPECT_TRUE(w.launcher->calls().empty());
}

// A swap that fails at its last change (setting the stale file aside) is undone, with the
// process killed just after each change of the undoing: the next start finishes putting the
// previous release back, and starts nothing.
TEST_F(Swap, AnUndoingKilledAtEachChangeIsFinishedByTheNextStart)
{
    const auto before = installed_layout(w.root);
    const fs::path saved = save_installation(w);
    const auto stale_file_stays = [](std::string_view step) {
        if (step == "removals")
            throw fs::filesystem_error("cannot be moved", std::make_error_code(std::errc::device_or_resource_busy));
    };
    for (int kill_after = 1; kill_after < 100; ++kill_after) {
        SCOPED_TRACE("killed after change " + std::to_string(kill_after));
        const SwapEnd end = swap_in_child(
            w, saved, kill_after, [](std::string_view step) { return step == "rollback"; }, stale_file_stays);
        if (end != SwapEnd::Killed) {
            // Fewer changes than that: the undoing ran to its end.
            ASSERT_EQ(end, SwapEnd::Threw);
            EXPECT_EQ(installed_layout(w.root), before);
            EXPECT_FALSE(fs::exists(journal_path(w.root)));
            ASSERT_GT(kill_after, 5);  // new exe, library, tool and link, the tool's folder, the stale file
            return;
        }
        EXPECT_EQ(journal_state(), "rollback");
        EXPECT_FALSE(finish_pending(w.ctx));
        EXPECT_EQ(installed_layout(w.root), before);
        EXPECT_FALSE(fs::exists(journal_path(w.root)));
        EXPECT_TRUE(w.launcher->calls().empty());
    }
    FAIL() << "the undoing never ended";
}

// A swap that cannot go on and cannot be undone either (its set-aside folder has become a link)
// is taken up by three more starts, then given up: later starts leave it alone, and tidying
// keeps the journal and the set-aside folder.
TEST_F(Swap, ASwapThatCanNeitherFinishNorBeUndoneIsGivenUpAfterThreeStarts)
{
    const fs::path old = work_dir(w.root) / "old-2.4.0";
    UpdateContext ctx = w.ctx;
    bool planted = false;
    int changes = 0;
    ctx.swap_checkpoint = [&](std::string_view step) {
        ++changes;
        if (step == "files" && !std::exchange(planted, true)) {
            fs::rename(old, w.tmp / "aside");
            fs::create_directory_symlink(w.tmp / "aside", old);
        }
    };
    EXPECT_THROW(apply_staged(ctx, w.root), fs::filesystem_error);
    for (int start = 1; start <= 3; ++start) {
        EXPECT_EQ(journal_state(), "rollback") << start;
        EXPECT_THROW(apply_staged(ctx, w.root), fs::filesystem_error) << start;
    }
    {
        LogCapture log;
        EXPECT_FALSE(finish_pending(ctx));
        EXPECT_TRUE(log.contains("Update 2.4.0 could neither be applied nor undone"));
    }
    EXPECT_EQ(journal_state(), "failed");
    const int changes_when_given_up = changes;
    EXPECT_FALSE(apply_staged(ctx, w.root));
    EXPECT_FALSE(finish_pending(ctx));
    EXPECT_EQ(changes, changes_when_given_up);
    EXPECT_TRUE(w.launcher->calls().empty());
    EXPECT_EQ(read_file(w.tmp / "aside" / "qorvane"), "old exe");

    cleanup(w.root);
    EXPECT_EQ(journal_state(), "failed");
    EXPECT_TRUE(fs::is_symlink(old));
    EXPECT_FALSE(fs::exists(work_dir(w.root) / "stage-2.4.0"));
}

// A swap of the layout cases that fails after any one of its changes (a file that cannot be
// moved, a link that cannot be made) is undone: exactly the previous release's files and links
// are back, with the previous file list, and the journal is gone.
TEST(UpdateLayout, ASwapFailingAfterAnyChangeIsUndoneExactly)
{
    for (const auto& c : layout_cases()) {
        SCOPED_TRACE(c.name);
        UpdateWorld w;
        install(w, c.releases[0]);
        const std::string file_list = read_file(file_list_path(w.root));
        stage_release(w, c.releases[1]);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const fs::path saved = save_installation(w);
        for (int fail_after = 1;; ++fail_after) {
            SCOPED_TRACE("failing after change " + std::to_string(fail_after));
            ASSERT_LT(fail_after, 200);
            restore_installation(w, saved);
            UpdateContext ctx = w.ctx;
            int changes = 0;
            ctx.swap_checkpoint = [&](std::string_view step) {
                if (step != "rollback" && step != "file list" && ++changes == fail_after)
                    throw fs::filesystem_error("injected", std::make_error_code(std::errc::device_or_resource_busy));
            };
            bool failed = false;
            try {
                apply_staged(ctx, w.root);
            } catch (const fs::filesystem_error&) {
                failed = true;
            }
            if (!failed) {
                ASSERT_GT(fail_after, 2);  // fewer changes than that: the swap went through
                break;
            }
            EXPECT_EQ(installed_layout(w.root), layout_of(c.releases[0]));
            EXPECT_EQ(read_file(file_list_path(w.root)), file_list);
            EXPECT_FALSE(fs::exists(journal_path(w.root)));
        }
    }
}

TEST(UpdateCleanup, KeepsOnlyTheLiveStageFolder)
{
    TempDir tmp;
    const fs::path root = tmp.path();
    auto make = [&](const std::string& journal) {
        fs::remove_all(work_dir(root));
        for (const char* d : {"stage-2.3.0", "stage-2.4.0", "old-2.3.0", "logs"})
            write_file(work_dir(root) / d / "f", "x");
        write_file(work_dir(root) / "stage-note.txt", "a file, not a folder");
        if (!journal.empty())
            write_file(journal_path(root), journal);
    };
    auto present = [&] {
        std::vector<std::string> names;
        for (const char* d : {"stage-2.3.0", "stage-2.4.0", "old-2.3.0", "logs", "stage-note.txt", "journal.json"})
            if (fs::exists(work_dir(root) / d))
                names.push_back(d);
        return names;
    };
    using Names = std::vector<std::string>;
    const std::string staged = R"({"version": "2.4.0", "state": "staged", "exe": "qorvane", "fetch": [], "links": [], "remove": [], "files": {}})";
    make(staged);
    cleanup(root);
    EXPECT_EQ(present(), (Names{"stage-2.4.0", "logs", "stage-note.txt", "journal.json"}));

    make(R"({"version": "2.4.0", "state": "applied", "exe": "qorvane", "fetch": [], "links": [], "remove": [], "files": {}})");
    cleanup(root);
    EXPECT_EQ(present(), (Names{"logs", "stage-note.txt"}));

    make("{not json");
    cleanup(root);
    EXPECT_EQ(present(), (Names{"logs", "stage-note.txt", "journal.json"}));

    // A linked folder in the work folder is not followed.
    make("");
    fs::create_directories(tmp / "outside");
    write_file(tmp / "outside" / "precious", "x");
    fs::create_symlink(tmp / "outside", work_dir(root) / "old-link");
    cleanup(root);
    EXPECT_TRUE(fs::exists(tmp / "outside" / "precious"));

    TempDir empty;
    cleanup(empty.path());
    EXPECT_FALSE(fs::exists(work_dir(empty.path())));
}

// The real launcher starts the new executable as a process of its own.
TEST(UpdateRelaunch, StartsARealDetachedProcess)
{
    TempDir tmp;
    const fs::path root = tmp / "with space";
    const fs::path out = tmp / "out.txt";
    write_file(root / "bin" / "app", "#!/bin/sh\necho \"$# $1 $(pwd)\" > '" + out.string() + ".tmp' && mv '"
                                          + out.string() + ".tmp' '" + out.string() + "'\n");
    fs::permissions(root / "bin" / "app", fs::perms(0755));
    UpdateContext ctx;
    ctx.launcher = std::make_shared<qor::platform::PosixLauncher>();
    relaunch(ctx, root, "bin/app");
    for (int i = 0; i < 100 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(out), "1 --after-update " + root.string() + "\n");
    EXPECT_THROW(relaunch(ctx, root, "../escape"), std::invalid_argument);
}
