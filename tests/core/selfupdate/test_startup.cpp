/*
 * Checks what a start of the program decides about updates and that each decision can be carried
 * out. An UpdateWorld stands in for the installation, the signed update service, the registry and
 * the launcher; publish() offers a release and check_and_stage() answers with nothing or with a
 * Decision. Its action says which call comes next: "handoff" leads to handoff(), "restart" to
 * apply_staged() and then relaunch(), "installer" to run_installer(), with the path, root or exe
 * taken from the decision. The last test covers the tidying that runs on a thread of its own some
 * time after a start.
 */
#include <thread>

#include <gtest/gtest.h>

#include "qor/core/selfupdate/selfupdate.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/core/selfupdate/update_service.h"

using namespace qor::core::selfupdate;
using namespace qor::test;
using qor::core::Json;
using qor::platform::Hive;
namespace fs = std::filesystem;

namespace {

// Keeps only the update engine's messages, in order, so that exact comparisons are not upset by
// what other parts log.
std::vector<std::string> engine_lines(const LogCapture& log)
{
    std::vector<std::string> out;
    for (const auto& e : log.entries())
        if (e.category == "qor.core.selfupdate")
            out.push_back(e.message);
    return out;
}

// A copy that is not installable: no uninstaller beside it and no uninstall entry.
void make_portable(UpdateWorld& w)
{
    fs::remove(w.root / "unins000.exe");
    w.registry->remove_key(Hive::CurrentUser, uninstall_key());
}

Json installer_entry(UpdateWorld& w, const std::string& content)
{
    // Called for its effect as well: the service then serves the content as a blob. The path is a
    // dummy, as only digest and size go into the entry.
    const Json blob = w.blob("unused", content);
    return Json({{"name", "QOR_2.4.0_Linux_Setup.run"}, {"h", blob["h"]}, {"s", blob["s"]}});
}

}  // namespace

TEST(StartupDecision, NothingWhenTurnedOffOrUnpackaged)
{
    UpdateWorld w;
    // A newer version is on offer, so the empty results below can only come from the two settings.
    w.publish("2.4.0", {{"qorvane", "new"}});
    {
        // The block limits the variable to the first check; the second has to give nothing because
        // of the missing build information alone.
        ScopedEnv env;
        env.set("QOR_DEV_NO_SELF_UPDATE", "1");
        EXPECT_EQ(check_and_stage(w.ctx, "2.3.0"), std::nullopt);
    }
    w.ctx.build_info.reset();
    EXPECT_EQ(check_and_stage(w.ctx, "2.3.0"), std::nullopt);
    EXPECT_TRUE(w.service.requests().empty());
}

TEST(StartupDecision, HandsOffToTheInstalledCopy)
{
    UpdateWorld w;
    w.publish("2.4.0", {{"qorvane", "new"}});
    write_file(w.tmp / "portable" / "qorvane", "portable");
    // The running program lies outside the installation that the uninstall entry names, which is
    // what calls for a hand-off.
    w.ctx.executable = w.tmp / "portable" / "qorvane";
    const std::optional<Decision> d = check_and_stage(w.ctx, "2.3.0");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->action, "handoff");
    EXPECT_EQ(d->path, w.root / "qorvane");
    // The hand-off is decided before the service is asked, so there is no version or root to
    // report.
    EXPECT_EQ(d->version, "");
    EXPECT_EQ(d->root, std::nullopt);
    EXPECT_TRUE(w.service.requests().empty());

    handoff(w.ctx, *d->path);
    const auto call = w.launcher->calls().back();
    EXPECT_FALSE(call.detached);
    EXPECT_EQ(call.request.program, w.root / "qorvane");
    EXPECT_TRUE(call.request.arguments.empty());
    EXPECT_EQ(call.request.working_dir, w.root);

    // The uninstall entry naming the running copy itself: no hand-off, the service is asked.
    fs::remove(w.root / "unins000.exe");
    w.ctx.executable = w.root / "qorvane";
    w.publish("2.4.0", {{"qorvane", "new"}});
    // Without its uninstaller the copy is not updated in place, and this manifest names no setup
    // program, so a newer version still leads to nothing.
    EXPECT_EQ(check_and_stage(w.ctx, "2.3.0"), std::nullopt);  // no setup program offered
    // The hand-off above made no request, so this one belongs to the check just made.
    EXPECT_EQ(w.service.requests("/v1/update/qor/linux").size(), 1u);
}

TEST(StartupDecision, QuietOrLoggedWhenNoUpdateComes)
{
    UpdateWorld w;
    {
        LogCapture log;
        // Nothing has been published yet; a service without a manifest is normal and must not
        // leave a line in the log.
        EXPECT_EQ(check_and_stage(w.ctx, "2.3.0"), std::nullopt);  // 404
        EXPECT_TRUE(engine_lines(log).empty());
    }
    {
        SigningKey stranger;
        Json payload = w.publish("2.4.0", {{"qorvane", "new"}});
        // Takes the place of the properly signed document that publish() registered: same payload,
        // but signed with a key the program does not accept.
        w.service.on("GET", "/v1/update/qor/linux", FakeReply::json(signed_document(payload, stranger)));
        LogCapture log;
        EXPECT_EQ(check_and_stage(w.ctx, "2.3.0"), std::nullopt);
        EXPECT_EQ(engine_lines(log), std::vector<std::string>{"Ignoring update manifest: Update manifest signature is not valid"});
        EXPECT_EQ(log.messages(QtCriticalMsg).size(), 1u);
    }
    {
        LogCapture log;
        // The last argument overrides the service address for this call. An unreachable service is
        // only worth an information message, unlike the bad signature above, which is logged as
        // critical.
        EXPECT_EQ(check_and_stage(w.ctx, "2.3.0", {}, "http://127.0.0.1:1"), std::nullopt);
        const auto lines = engine_lines(log);
        ASSERT_EQ(lines.size(), 1u);
        // Only the start is compared, as the rest is the text of the network error.
        EXPECT_EQ(lines[0].rfind("Update check skipped: ", 0), 0u);
        EXPECT_EQ(log.messages(QtInfoMsg).size(), 1u);
    }
    // The same version, or files that already match: nothing to do.
    w.publish("2.3.0", {{"qorvane", "new"}});
    EXPECT_EQ(check_and_stage(w.ctx, "2.3.0"), std::nullopt);
    // The version is newer, but the installed executable already has this content, so there is
    // nothing to fetch and no journal is written.
    w.publish("2.4.0", {{"qorvane", "old exe"}});
    EXPECT_EQ(check_and_stage(w.ctx, "2.3.0"), std::nullopt);
    EXPECT_FALSE(fs::exists(journal_path(w.root)));
}

TEST(StartupDecision, StagesANewerVersionForRestart)
{
    UpdateWorld w;
    w.publish("2.4.0", {{"qorvane", "new exe"}, {"lib/a.so", std::string(5000, 'a')}, {"lib/b.so", "bb"}});
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    const std::optional<Decision> d = check_and_stage(w.ctx, "2.3.0", [&](std::int64_t done, std::int64_t total) {
        reports.emplace_back(done, total);
    });
    ASSERT_TRUE(d);
    EXPECT_EQ(d->action, "restart");
    EXPECT_EQ(d->version, "2.4.0");
    EXPECT_EQ(d->notes, "Notes of 2.4.0");
    EXPECT_EQ(d->exe, "qorvane");
    EXPECT_EQ(d->root, w.canonical_root());
    EXPECT_EQ(d->path, std::nullopt);
    // Sizes 7, 5000 and 2 make 5009; each report is the running sum after one more file: 7, 5007,
    // 5009.
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 5009}, {5007, 5009}, {5009, 5009}}));
    // This state is what apply_staged() looks for; without it the swap below would not start.
    EXPECT_EQ(read_journal(w.root).value()["state"], "staged");

    // The entry code's part: swap in and start the new executable.
    ASSERT_TRUE(apply_staged(w.ctx, *d->root));
    // Must follow the swap, since the exe is a path relative to the root and would otherwise still
    // lead to the old program.
    relaunch(w.ctx, *d->root, d->exe);
    EXPECT_EQ(read_file(w.root / "qorvane"), "new exe");
    EXPECT_EQ(w.launcher->calls().back().request.arguments, std::vector<std::string>{"--after-update"});
}

TEST(StartupDecision, ManifestWithoutNotesAndABadBlob)
{
    UpdateWorld w;
    Json payload = w.publish("2.4.0", {{"qorvane", "new exe"}});
    payload.erase("notes");
    // The signature covers the payload, so after removing the notes the document has to be signed
    // afresh.
    w.service.on("GET", "/v1/update/qor/linux", FakeReply::json(signed_document(payload, w.key)));
    const std::optional<Decision> d = check_and_stage(w.ctx, "2.3.0");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->notes, "");

    UpdateWorld bad;
    bad.publish("2.4.0", {{"qorvane", "new exe"}});
    FakeReply wrong;
    // As long as the real content, 7 bytes, so the size check passes and only the digest can tell
    // them apart.
    wrong.body = xz("new exf");
    bad.service.on("GET", "/v1/update/qor/blob/" + sha256_hex("new exe"), wrong);
    // A failure after the manifest was accepted reaches the caller as an exception, while a bad
    // signature or an unreachable service only gives an empty result.
    EXPECT_THROW(check_and_stage(bad.ctx, "2.3.0"), UpdateError);
    EXPECT_FALSE(fs::exists(journal_path(bad.root)));
}

TEST(StartupDecision, FetchesTheSetupProgramWhenNotInstallable)
{
    UpdateWorld w;
    make_portable(w);
    const std::string setup = "#!/bin/sh\nexit 0\n";
    w.publish("2.4.0", {{"qorvane", "new exe"}}, {}, Json({{"installer", installer_entry(w, setup)}}));
    const std::optional<Decision> d = check_and_stage(w.ctx, "2.3.0");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->action, "installer");
    EXPECT_EQ(d->version, "2.4.0");
    const fs::path dest = w.tmp / "cache" / "updates" / "QOR_2.4.0_Linux_Setup.run";
    EXPECT_EQ(d->path, dest);
    EXPECT_EQ(read_file(dest), setup);
    EXPECT_EQ(w.service.requests("/v1/update/qor/blob/" + sha256_hex(setup)).size(), 1u);

    // A second check finds it in place.
    ASSERT_TRUE(check_and_stage(w.ctx, "2.3.0"));
    // Still one request in all: the file from the first check has the right content and is used
    // again.
    EXPECT_EQ(w.service.requests("/v1/update/qor/blob/" + sha256_hex(setup)).size(), 1u);

    run_installer(w.ctx, dest);
    const auto call = w.launcher->calls().back();
    EXPECT_FALSE(call.detached);
    EXPECT_EQ(call.request.program, dest);
    EXPECT_EQ(call.request.arguments,
              (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/relaunch=1"}));

    // The same version, or a newer one without a setup program: nothing.
    w.publish("2.3.0", {{"qorvane", "new exe"}}, {}, Json({{"installer", installer_entry(w, setup)}}));
    EXPECT_EQ(check_and_stage(w.ctx, "2.3.0"), std::nullopt);
    w.publish("2.4.0", {{"qorvane", "new exe"}});
    EXPECT_EQ(check_and_stage(w.ctx, "2.3.0"), std::nullopt);
}

TEST(DelayedCleanupThread, RunsOnceAfterTheDelayOrNotAtAll)
{
    UpdateWorld w;
    fs::create_directories(work_dir(w.root));
    // An "applied" journal and the set-aside folder are what tidying removes, so their presence
    // shows whether it has run.
    write_journal(w.root, Json({{"version", "2.3.0"}, {"state", "applied"}}));
    write_file(work_dir(w.root) / "old-2.3.0" / "x", "x");

    DelayedCleanup none;
    // A copy, because w.ctx must keep its build information for the two starts below.
    UpdateContext unpackaged = w.ctx;
    unpackaged.build_info.reset();
    EXPECT_FALSE(none.start(unpackaged));
    EXPECT_FALSE(none.running());

    // Stopped before its time: nothing is tidied.
    DelayedCleanup early;
    // The stop comes long before the 30 seconds are over, so the journal must survive.
    ASSERT_TRUE(early.start(w.ctx, std::nullopt, std::chrono::seconds(30)));
    EXPECT_TRUE(early.running());
    early.stop();
    EXPECT_TRUE(fs::exists(journal_path(w.root)));

    DelayedCleanup cleanup_thread;
    ASSERT_TRUE(cleanup_thread.start(w.ctx, std::nullopt, std::chrono::milliseconds(50)));
    // Waits at most 200 times 10 ms, about 2 seconds, for a delay of 50 ms. The files may be
    // looked at only once running() is false, or the checks would race with the thread.
    for (int i = 0; i < 200 && cleanup_thread.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(cleanup_thread.running());
    EXPECT_FALSE(fs::exists(journal_path(w.root)));
    EXPECT_FALSE(fs::exists(work_dir(w.root) / "old-2.3.0"));
}
