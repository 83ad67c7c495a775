/*
 * Checks how a plan of an update becomes unpacked, verified files in a stage folder, with a
 * journal that says they are ready. Tests serve compressed blobs from a local HTTP fake, wrap the
 * matching entries in a plan and run stage(), then look at the files, the progress reports, the
 * requests received and the journal; the refusals of single blobs call download_blob() directly.
 * Replies must be registered before staging starts, and registering a path again replaces its
 * reply. A run that fails or is stopped must leave the journal as it was, while files it finished
 * serve the next run.
 */
#include "qor/core/selfupdate/selfupdate.h"

#include <atomic>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/http_fake.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/core/selfupdate/update_fixtures.h"

using namespace qor::core::selfupdate;
using namespace qor::test;
using qor::core::Json;
namespace fs = std::filesystem;

namespace {

// The installation root is a subfolder of the temporary folder, so tests can place things beside
// it, such as "out" and "elsewhere", without them counting as part of the installation.
class Staging : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path root = tmp / "app";
    HttpFake fake;
    UpdateContext ctx;

    void SetUp() override
    {
        // The work folder has to exist before a test plants something in it directly, such as the
        // linked stage folder.
        fs::create_directories(work_dir(root));
        ctx.api_base = fake.base_url();
        ctx.headers = [] {
            return HeaderList{{"X-QOR-Client-ID", "cid-1"}, {"X-QOR-Version", "2.3.0"}, {"X-QOR-Platform", "linux"}};
        };
        ctx.blob_timeout = 5;
    }

    // A blob's address is the digest of the unpacked content, not of the compressed body, so a
    // test can serve a wrong or damaged body at the right address.
    static std::string blob_path(const std::string& content) { return "/v1/update/qor/blob/" + sha256_hex(content); }

    // A file entry whose blob the service serves as the given body.
    Json serve(const std::string& p, const std::string& content, FakeReply reply)
    {
        fake.on("GET", blob_path(content), std::move(reply));
        // Digest and size describe the unpacked content and are taken from it, never from the
        // reply: 300000 letters give an "s" of 300000 however small the compressed body is.
        return Json({{"p", p}, {"h", sha256_hex(content)}, {"s", content.size()}});
    }
    Json serve(const std::string& p, const std::string& content)
    {
        FakeReply reply;
        reply.body = xz(content);
        return serve(p, content, reply);
    }

    // The manifest's exe is the path of the first entry, fetched files before links, so the order
    // given by the caller matters and the two lists must not both be empty. With only a link to
    // lib/current, that link is the exe.
    Plan plan_of(std::vector<Json> fetch, std::vector<Json> links = {}, std::vector<std::string> remove = {})
    {
        Json files = Json::array();
        for (const Json& e : fetch)
            files.push_back(e);
        for (const Json& e : links)
            files.push_back(e);
        Json manifest = {{"product", "qor"}, {"platform", "linux"}, {"version", "2.4.0"}, {"exe", files[0]["p"]},
                         {"files", files}};
        // The lists are moved only here, after the loops above have copied their entries into the
        // manifest.
        return Plan{"2.4.0", root, manifest, std::move(fetch), std::move(links), std::move(remove)};
    }

    // The folder name carries the version that plan_of() puts in every plan; the two have to
    // change together.
    fs::path staged(const std::string& rel) const { return work_dir(root) / "stage-2.4.0" / rel; }

    // The refusal of one blob: its message and whether it was an UpdateError.
    std::pair<std::string, bool> failure_of(const std::string& content, std::int64_t size, FakeReply reply)
    {
        // Gives an empty message when the download succeeds. Handlers are tried in order, so the
        // one for UpdateError stands before the general one; errors of the HTTP client and the
        // decoder end in the general one and give false.
        fake.on("GET", blob_path(content), std::move(reply));
        try {
            download_blob(ctx, ctx.api_base, sha256_hex(content), size, tmp / "out" / "file.bin");
            return {"", false};
        } catch (const UpdateError& e) {
            return {e.what(), true};
        } catch (const std::exception& e) {
            return {e.what(), false};
        }
    }
};

FakeReply body_of(std::string body)
{
    FakeReply reply;
    reply.body = std::move(body);
    return reply;
}

}  // namespace

TEST_F(Staging, StagesBlobsInPlanOrderAndWritesTheJournal)
{
    // One reused file (already staged earlier), one XZ blob, one legacy LZMA blob, a file of a
    // path outside ASCII; the first blob is the slowest.
    const std::string a = "first file, slow to arrive", b(300000, 'b'), c = "c contents", d = "dd";
    write_file(staged("bin/reused"), c);
    FakeReply slow = body_of(xz(a));
    // Eight bytes every 20 ms keep this blob arriving while the others could already be finished,
    // so reports in plan order cannot come from the order of arrival.
    slow.chunk_size = 8;
    slow.chunk_delay = std::chrono::milliseconds(20);
    Json ea = serve("qorvane", a, slow);
    // Where an entry has a "z", progress counts that number instead of "s": this file adds 7, not
    // its 26 bytes.
    ea["z"] = 7;
    Json eb = serve("lib/libqor.so", b, body_of(legacy_lzma(b)));
    // The value goes into the journal as given, so true stays true there, while entries without an
    // "x" are written with 0.
    eb["x"] = true;
    Json ec = serve("bin/reused", c);
    Json ed = serve("data/caf\xc3\xa9.txt", d);
    const Json link = {{"p", "lib/current"}, {"l", "libqor.so"}};
    const Plan plan = plan_of({ea, eb, ec, ed}, {link}, {"old/tool"});

    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    LogCapture log;
    stage(ctx, plan, "", [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); });

    // 7 + 300000 + 10 + 2 = 300019.
    const std::int64_t total = 7 + std::int64_t(b.size() + c.size() + d.size());
    // Expected are 7, 300007, 300017 and 300019. The third step is the reused file: it counts at
    // its place in the plan although nothing is downloaded for it, so the last report still
    // reaches the total.
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                           {7, total}, {7 + std::int64_t(b.size()), total},
                           {total - std::int64_t(d.size()), total}, {total, total}}));
    EXPECT_EQ(read_file(staged("qorvane")), a);
    EXPECT_EQ(read_file(staged("lib/libqor.so")), b);
    EXPECT_EQ(read_file(staged("data/caf\xc3\xa9.txt")), d);
    EXPECT_TRUE(fake.requests(blob_path(c)).empty());  // reused, not asked for again
    for (const auto& r : fake.requests()) {
        EXPECT_EQ(r.header("X-QOR-Client-ID"), "cid-1");
        EXPECT_EQ(r.header("X-QOR-Platform"), "linux");
    }

    const std::string journal = read_file(journal_path(root));
    EXPECT_EQ(journal,
              R"({"version": "2.4.0", "state": "staged", "exe": "qorvane", "fetch": [{"p": "qorvane", "x": 0}, )"
              R"({"p": "lib/libqor.so", "x": true}, {"p": "bin/reused", "x": 0}, {"p": "data/caf\u00e9.txt", "x": 0}], )"
              R"("links": [{"p": "lib/current", "l": "libqor.so"}], "remove": ["old/tool"], "files": {"qorvane": ")"
                  + sha256_hex(a) + R"(", "lib/libqor.so": ")" + sha256_hex(b) + R"(", "bin/reused": ")" + sha256_hex(c)
                  + R"(", "data/caf\u00e9.txt": ")" + sha256_hex(d) + R"(", "lib/current": ""}})");
    EXPECT_FALSE(fs::exists(work_dir(root) / "journal.tmp"));
    // Nothing but the stage folder and the journal was written.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).generic_string();
        EXPECT_TRUE(rel == ".qor_update" || rel == ".qor_update/journal.json" || rel.rfind(".qor_update/stage-2.4.0", 0) == 0)
            << rel;
        // Partial downloads carry this suffix; once staging succeeds, each must have been renamed
        // or removed.
        EXPECT_EQ(rel.find(".part"), std::string::npos) << rel;
    }
    // The byte count in the log is the progress total with the 7 in it, 300019, not the 300038
    // bytes the four files really hold.
    EXPECT_TRUE(log.contains("Update 2.4.0 staged: 4 files (" + std::to_string(total) + " bytes), 1 links, 1 removals"));
}

TEST_F(Staging, BlobRefusals)
{
    const std::string content = "twelve bytes";
    const std::int64_t size = std::int64_t(content.size());
    FakeReply truncated = body_of(xz(content));
    // The complete stream arrives, but the reply announces 100 bytes more, so the failure comes
    // from the HTTP client and not from the decoder.
    truncated.announced_length = truncated.body.size() + 100;
    const std::string bomb_content(16 << 20, '\0');  // 16 MiB of zeros in a few KiB
    // In each row content fixes the digest and the address, size is what the manifest claims, and
    // reply is what really arrives, so each can be wrong alone. "other digest" asks for "twelve
    // bytez" and gets "twelve bytes": 12 bytes as promised, so only the digest gives it away. A
    // stream cut off after 30 bytes is reported as a mismatch, not as corrupt data.
    const struct {
        const char* name;
        std::string content;
        std::int64_t size;
        FakeReply reply;
        std::string message;  // prefix
        bool update_error;
    } cases[] = {
        {"exact", content, size, body_of(xz(content)), "", false},
        {"one byte more", content + "!", size, body_of(xz(content + "!")), "file.bin: larger than the manifest says", true},
        {"one byte less", content.substr(1), size, body_of(xz(content.substr(1))), "file.bin: does not match the manifest", true},
        {"other digest", "twelve bytez", size, body_of(xz(content)), "file.bin: does not match the manifest", true},
        {"cut-off stream", content, size, body_of(xz(content).substr(0, 30)), "file.bin: does not match the manifest", true},
        {"truncated body", content, size, truncated, "", false},
        {"not compressed", content, size, body_of(content), "Input format not supported", false},
        {"corrupt", content, size, body_of(xz(content).replace(20, 4, "XXXX")), "Compressed data is corrupt", false},
        {"data after the stream", content, size, body_of(xz(content) + "junk"), "Compressed data is corrupt", false},
        {"server error", content, size, FakeReply::status_only(500), "500 Server Error", false},
        {"bomb", bomb_content, 1000, body_of(xz(bomb_content)), "file.bin: larger than the manifest says", true},
    };
    for (const auto& c : cases) {
        // Files left by the row before would otherwise distort the checks on the part file and the
        // final file.
        fs::remove_all(tmp / "out");
        const auto [message, update_error] = failure_of(c.content, c.size, c.reply);
        // An empty prefix matches any message, so this row needs its own check that there was an
        // error.
        if (std::string(c.name) == "truncated body") {
            EXPECT_FALSE(message.empty()) << c.name;  // the HTTP client's own error
        } else {
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << " gave " << message;
        }
        EXPECT_EQ(update_error, c.update_error) << c.name;
        const fs::path part = tmp / "out" / "file.bin.part";
        // A file that unpacked fully but has the wrong content is deleted, so no later run can
        // take it up.
        if (c.message.find("does not match") != std::string::npos)
            EXPECT_FALSE(fs::exists(part)) << c.name;
        // Output stops at the promised size: of the 16777216 zeros at most 1000 reach the disk.
        // Since file_size() throws for a missing file, this also requires the part file to be
        // there still.
        if (c.message.find("larger") != std::string::npos)
            EXPECT_LE(fs::file_size(part), std::uintmax_t(c.size)) << c.name;
        if (!message.empty())
            EXPECT_FALSE(fs::exists(tmp / "out" / "file.bin")) << c.name;
    }
    // An empty file: a blob that decodes to nothing.
    fake.on("GET", blob_path(""), body_of(xz("")));
    download_blob(ctx, ctx.api_base, sha256_hex(""), 0, tmp / "out" / "empty");
    EXPECT_TRUE(fs::is_regular_file(tmp / "out" / "empty"));
    EXPECT_EQ(fs::file_size(tmp / "out" / "empty"), 0u);
}

TEST_F(Staging, ResumesAfterAnInterruption)
{
    ctx.download_threads = 1;  // one at a time, so "finished before the failure" is well defined
    // A journal from an earlier update serves as a marker: the failed run below must leave it byte
    // for byte the same.
    write_journal(root, Json({{"version", "2.3.5"}, {"state", "applied"}}));
    const std::string before = read_file(journal_path(root));
    std::vector<Json> fetch;
    std::vector<std::string> contents;
    for (int i = 0; i < 5; ++i) {
        contents.push_back("file number " + std::to_string(i));
        fetch.push_back(serve("f" + std::to_string(i), contents.back()));
    }
    // Replaces the good reply that serve() registered for the third file.
    fake.on("GET", blob_path(contents[2]), FakeReply::status_only(503));
    std::vector<std::int64_t> done;
    EXPECT_THROW(stage(ctx, plan_of(fetch), "", [&](std::int64_t d, std::int64_t) { done.push_back(d); }),
                 qor::net::HttpError);
    // Reports came for f0 and f1 only; f2 failed and ended the run.
    EXPECT_EQ(done.size(), 2u);
    EXPECT_EQ(read_file(journal_path(root)), before);
    EXPECT_TRUE(fs::exists(staged("f0")));
    EXPECT_TRUE(fs::exists(staged("f1")));
    EXPECT_FALSE(fs::exists(staged("f3")));  // never started

    fake.clear_requests();
    fake.on("GET", blob_path(contents[2]), body_of(xz(contents[2])));
    stage(ctx, plan_of(fetch));
    EXPECT_TRUE(fake.requests(blob_path(contents[0])).empty());
    EXPECT_TRUE(fake.requests(blob_path(contents[1])).empty());
    // f2, f3 and f4; the two files staged by the first run are not requested again.
    EXPECT_EQ(fake.requests().size(), 3u);
    EXPECT_EQ(Json::parse(read_file(journal_path(root)))["state"], "staged");
}

TEST_F(Staging, PlansWithoutBytes)
{
    // Only links and removals: no request, no stage folder, a journal with nothing to fetch.
    const Json link = {{"p", "lib/current"}, {"l", "libqor.so"}};
    Plan plan = plan_of({}, {link}, {"old"});
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    stage(ctx, plan, "", [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); });
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(fs::exists(work_dir(root) / "stage-2.4.0"));
    EXPECT_EQ(Json::parse(read_file(journal_path(root)))["fetch"], Json::array());
    EXPECT_TRUE(reports.empty());

    // Empty files only: progress (0, 1) once per entry.
    const Json e1 = serve("empty1", ""), e2 = {{"p", "empty2"}, {"h", sha256_hex("")}, {"s", 0}};
    stage(ctx, plan_of({e1, e2}), "", [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); });
    // The sizes add up to 0, yet the reported total is 1, so a caller can divide by it.
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {0, 1}}));
    EXPECT_EQ(fs::file_size(staged("empty2")), 0u);
}

TEST_F(Staging, RefusesOtherSchemesAndLinkedFolders)
{
    const Json e = serve("qorvane", "abc");
    // The second address is where the fake really listens, only without a scheme, so its refusal
    // cannot be a failed connection.
    for (const std::string base : {std::string("ftp://127.0.0.1"), std::string("127.0.0.1:") + std::to_string(fake.port()), std::string("")}) {
        ctx.api_base = base;
        EXPECT_THROW(stage(ctx, plan_of({e})), qor::net::HttpError) << base;
    }
    EXPECT_TRUE(fake.requests().empty());

    // A stage folder that is a link to somewhere else is never written through.
    ctx.api_base = fake.base_url();
    fs::create_directories(tmp / "elsewhere");
    // Creating the link fails if the name is taken, so this also relies on the refused runs above
    // having made no stage folder.
    fs::create_symlink(tmp / "elsewhere", work_dir(root) / "stage-2.4.0");
    EXPECT_THROW(stage(ctx, plan_of({e})), fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Staging, StopsOnRequest)
{
    // Written by the stopper thread while the staging code reads it through the callback, hence
    // atomic.
    std::atomic<bool> stop{false};
    ctx.cancelled = [&] { return stop.load(); };
    FakeReply slow;
    slow.chunk_size = 64;
    slow.chunk_delay = std::chrono::milliseconds(50);
    std::vector<Json> fetch;
    std::mt19937 rng(7);
    for (int i = 0; i < 8; ++i) {
        // Random bytes hardly compress, so each body stays above 4096 bytes: at 64 bytes every 50
        // ms it takes over 3 seconds, and the stop after 200 ms comes in the middle of a download.
        // Zeros would shrink to a body that could finish first.
        std::string content(4096, '\0');
        for (char& ch : content)
            ch = char(rng());
        FakeReply r = slow;
        r.body = xz(content);
        fetch.push_back(serve("f" + std::to_string(i), content, r));
    }
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    EXPECT_THROW(stage(ctx, plan_of(fetch)), std::exception);
    // EXPECT_THROW has caught the exception, so this line is reached; destroying a thread that was
    // not joined would end the whole test program.
    stopper.join();
    EXPECT_FALSE(fs::exists(journal_path(root)));
}
