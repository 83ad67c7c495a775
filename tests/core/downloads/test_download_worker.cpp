/*
 * Drives a real DownloadWorker thread against a local fake HTTP server and checks the signals it
 * emits, the files it leaves and the requests it makes. In the Worker fixture a queued item goes
 * through download, unpacking, optional conversion, map matching and the two writers, with the
 * disk-facing steps replaced by small lambdas. Signal handlers run on the emitting thread and
 * append to one locked event list, while the test thread waits on an atomic count of finished
 * downloads before it reads that list. The WorkerSteps tests leave the thread out and call the
 * default conversion step directly on image files.
 */
#include <algorithm>
#include <map>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "qor/core/downloads/download_worker.h"
#include "qor/core/textures/texture_convert.h"
#include "tests/support/http_fake.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/queued_spy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace fs = std::filesystem;
using qor::core::DownloadItem;
using qor::core::DownloadSource;
using qor::core::DownloadWorker;
using qor::test::FakeReply;

namespace {

std::string pack_zip()
{
    return qor::test::build_zip({{"Pack_2K/Pack_2K_Color.png", "c"}, {"Pack_2K/Pack_2K_Roughness.png", "r"}});
}

// Runs a worker with light stand-ins for conversion, matching and the writers, and
// records every signal in order.
class Worker : public ::testing::Test {
protected:
    // Connections are made before any item is queued, so no signal can be missed. All of them are
    // direct: the lambdas run at once on the thread that emits, which keeps the recorded order
    // equal to the emission order, whichever event loop is running.
    Worker()
    {
        DownloadWorker::Steps steps;
        // Evaluated when the worker asks for it, not here. The lib folder is not created by the
        // fixture, so a test can tell from its absence that the worker has not touched the disk.
        steps.library_dir = [this] { return m_tmp / "lib"; };
        steps.convert_textures = [this](const fs::path& dir, const std::string& from, const std::string& to,
                                        const std::string& fmt, const std::function<bool()>& cancelled) {
            // Recording the arguments lets a test check which resolution and format were asked
            // for. The files themselves stay as they were, so the matcher later sees the names
            // that came out of the archive.
            record("convert:" + from + ">" + to + " " + fmt);
            if (m_convert)
                m_convert(cancelled);
        };
        steps.normalize_textures = [](const fs::path&) {};
        // Maps at most one kind, "diffuse", to a file with "Color" in its name. A folder that
        // cannot be opened gives an empty loop through the error code instead of an exception, and
        // the empty set that results is how a pack without maps shows itself to the worker.
        steps.match_textures = [](const fs::path& dir) {
            qor::core::TextureSet set;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec))
                if (e.path().filename().string().find("Color") != std::string::npos)
                    set["diffuse"] = e.path().generic_string();
            return set;
        };
        steps.write_mtlx = [](const std::string&, const qor::core::TextureSet&, const fs::path& p) {
            qor::test::write_file(p, "mtlx");
        };
        // Writes the name it was handed into the file, so a test can read back which MaterialX
        // file the stage was told to refer to.
        steps.write_usda = [](const std::string&, const qor::core::TextureSet&, const std::string& name,
                              const fs::path& p) { qor::test::write_file(p, "usda " + name); };
        steps.read_timeout = 20;
        m_worker = std::make_unique<DownloadWorker>(steps);
        QObject::connect(m_worker.get(), &DownloadWorker::status_changed, m_worker.get(),
                         [this](const QString& id, const QString& t) { record("status:" + t.toStdString()); },
                         Qt::DirectConnection);
        // Cuts the number to two decimals: 0.7 becomes "0.700000" and then "0.70". Events can then
        // be compared as plain text.
        QObject::connect(m_worker.get(), &DownloadWorker::progress, m_worker.get(),
                         [this](const QString&, double f) { record("progress:" + std::to_string(f).substr(0, 4)); },
                         Qt::DirectConnection);
        // The event is recorded before the counter rises. A test that sees the count reached can
        // therefore rely on the final event already being in the list; the failed handler keeps
        // the same order.
        QObject::connect(m_worker.get(), &DownloadWorker::completed, m_worker.get(),
                         [this](const QString& id, const QString& path) {
                             record("completed:" + id.toStdString());
                             ++m_done;
                         },
                         Qt::DirectConnection);
        // Takes the first two of the signal's three arguments, which Qt permits for a slot. The
        // third, the short reason, is read through a spy in the test that needs it.
        QObject::connect(m_worker.get(), &DownloadWorker::failed, m_worker.get(),
                         [this](const QString& id, const QString& message) {
                             record("failed:" + id.toStdString() + ":" + message.toStdString());
                             ++m_done;
                         },
                         Qt::DirectConnection);
    }

    // The thread has to end before the members go. The mutex, the event list and the counter are
    // declared after the worker and so are destroyed before it, while its handlers still write to
    // them.
    ~Worker() override { m_worker->stop(); }

    void record(const std::string& event)
    {
        const std::lock_guard lock(m_mutex);
        m_events.push_back(event);
    }

    // Returns a copy made under the lock, so the caller can walk through it while the worker goes
    // on recording.
    std::vector<std::string> events()
    {
        const std::lock_guard lock(m_mutex);
        return m_events;
    }

    // Keeps the order of emission. Searching backwards from position 0 can match only at the very
    // start, so this is a prefix test and not a search within the text.
    std::vector<std::string> events_starting(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.rfind(prefix, 0) == 0)
                out.push_back(e);
        return out;
    }

    // The count covers the whole test, completed and failed downloads together, and is not reset
    // between calls: after waiting for 1, two more items mean waiting for 3. Returns false when
    // the time runs out first.
    bool wait_done(int count, int ms = 15000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_done < count && std::chrono::steady_clock::now() < end) {
            // Lets events queued for the test thread be delivered while it waits.
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_done >= count;
    }

    // Describes one place to fetch from. The resolution and format are what the source serves,
    // which may differ from what the item asks for; an empty format names none.
    DownloadSource source(const std::string& path, const std::string& label = "direct", const std::string& res = "2K",
                          const std::string& fmt = "")
    {
        DownloadSource s;
        s.url = m_fake.url(path);
        s.resolution = res;
        s.label = label;
        s.fmt = fmt;
        return s;
    }

    // Describes what is wanted, with the sources in the order they are to be tried. A test for
    // another kind of material changes the type afterwards.
    DownloadItem item(const std::string& id, std::vector<DownloadSource> sources, const std::string& res = "2K",
                      const std::string& fmt = "JPG")
    {
        return DownloadItem{id, res, fmt, std::move(sources), "texture_pack"};
    }

    fs::path downloads() const { return m_tmp / "lib/downloads"; }

    // Declared first and so destroyed last: the folder outlives the server and the worker that use
    // it.
    qor::test::TempDir m_tmp;
    qor::test::HttpFake m_fake;
    // What the conversion does besides being recorded; set before the item is queued.
    std::function<void(const std::function<bool()>& cancelled)> m_convert;
    std::unique_ptr<DownloadWorker> m_worker;
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    // Raised on the thread that emits the signal and read by the test thread without the mutex,
    // hence atomic.
    std::atomic<int> m_done{0};
};

}  // namespace

TEST_F(Worker, DownloadsUnpacksAndWritesTheMaterialInOrder)
{
    FakeReply reply{200, {}, pack_zip()};
    m_fake.on("GET", "/pack.zip", reply);
    m_worker->enqueue(item("Bricks076", {source("/pack.zip", "ambientCG")}));
    ASSERT_TRUE(wait_done(1));

    const std::vector<std::string> expected_statuses = {
        "status:Downloading...",           "status:Downloading 2K from ambientCG...", "status:Extracting...",
        "status:Identifying texture maps...", "status:Generating MaterialX...",    "status:Generating USD...",
        "status:Complete",
    };
    EXPECT_EQ(events_starting("status:"), expected_statuses);
    const auto progress = events_starting("progress:");
    // Guards the iterator arithmetic below, which needs at least five entries. Just the last five
    // are compared, because the transfer itself may report a varying number of steps before them.
    ASSERT_GE(progress.size(), 5u);
    const std::vector<std::string> tail(progress.end() - 5, progress.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"progress:0.70", "progress:0.80", "progress:0.85", "progress:0.90",
                                              "progress:1.00"}));
    EXPECT_EQ(events().back(), "completed:Bricks076");

    const fs::path folder = m_tmp / "lib/materials/Bricks076_2K";
    EXPECT_TRUE(fs::exists(folder / "textures/Pack_2K_Color.png"));
    // The stage refers to the MaterialX file by its bare name, not by a full path, so the two can
    // be moved together with their folder.
    EXPECT_EQ(qor::test::read_file(folder / "Bricks076_2K.usda"), "usda Bricks076_2K.mtlx");
    EXPECT_TRUE(fs::exists(folder / "Bricks076_2K.mtlx"));
    // The archive is deleted once its content is in the library.
    EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST_F(Worker, RefusesUnsafeIdsAndResolutionsBeforeTouchingDisk)
{
    m_worker->enqueue(item("a b", {source("/x")}));
    // The resolution is compared with case in mind: "2K" passes elsewhere in these tests, "2k"
    // does not. The message quotes both values, so it is clear which pair was turned down.
    m_worker->enqueue(item("Wood", {source("/x")}, "2k"));
    ASSERT_TRUE(wait_done(2));
    EXPECT_EQ(events_starting("failed:"),
              (std::vector<std::string>{"failed:a b:Refusing unsafe material id/resolution: 'a b' '2K'",
                                        "failed:Wood:Refusing unsafe material id/resolution: 'Wood' '2k'"}));
    EXPECT_FALSE(fs::exists(m_tmp / "lib"));
}

TEST_F(Worker, TriesSourcesInOrderAndNamesEveryFailure)
{
    qor::test::LogCapture log;
    m_fake.on("GET", "/missing", FakeReply::status_only(404));
    m_fake.on("GET", "/busy", FakeReply::status_only(429));
    m_fake.on("GET", "/page", FakeReply::text("<html>not here</html>"));
    m_fake.on("GET", "/pack.zip", FakeReply{200, {}, pack_zip()});

    m_worker->enqueue(item("A1", {source("/missing", "mirror"), source("/pack.zip", "direct")}));
    ASSERT_TRUE(wait_done(1));
    EXPECT_EQ(events().back(), "completed:A1");
    // A source that fails is logged even though a later one succeeds; the failed signal is not
    // sent for it, since the item as a whole completed.
    EXPECT_TRUE(log.contains("[A1] mirror failed: 404 Client Error: Not Found for url: " + m_fake.url("/missing")));
    EXPECT_TRUE(fs::is_empty(downloads()));

    m_worker->enqueue(item("A2", {source("/missing", "mirror"), source("/busy", "direct"), source("/page", "page")}));
    m_worker->enqueue(item("A3", {}));
    ASSERT_TRUE(wait_done(3));
    const auto failures = events_starting("failed:");
    ASSERT_EQ(failures.size(), 2u);
    // The item's message joins the failures as "label: text" with semicolons, in the order tried.
    // The size it gives is the length of the page served: 6 characters for the opening tag, 8 for
    // the text and 7 for the closing tag make 21.
    EXPECT_EQ(failures[0], "failed:A2:mirror: 404 Client Error: Not Found for url: " + m_fake.url("/missing")
                               + "; direct: The server is busy. Try again in a minute.; page: Downloaded file is not a "
                                 "valid ZIP (size=21 bytes). The download URL may have returned an error page instead "
                                 "of the file.");
    EXPECT_EQ(failures[1], "failed:A3:No download source available");
    EXPECT_TRUE(fs::is_empty(downloads()));
}

// Beside its whole text a failure carries a few plain words for the window, taken from the kind
// of error: the HTTP client's failure kind, the server's status, the system's reason for a file
// that cannot be written, the step that refused the pack.
TEST_F(Worker, FailuresCarryAShortPlainReason)
{
    m_fake.on("GET", "/500", FakeReply::status_only(500));
    m_fake.on("GET", "/404", FakeReply::status_only(404));
    m_fake.on("GET", "/busy", FakeReply::status_only(429));
    m_fake.on("GET", "/page", FakeReply::text("<html>not here</html>"));
    m_fake.on("GET", "/pack.zip", FakeReply{200, {}, pack_zip()});
    m_fake.on("GET", "/no-maps.zip", FakeReply{200, {}, qor::test::build_zip({{"Pack/readme.txt", "r"}})});
    DownloadSource unreachable = source("/x");
    {
        // The server lives just for this block. Its address is kept, but nothing answers there
        // once the block ends, which gives a refused connection without leaving the machine.
        qor::test::HttpFake gone;
        unreachable.url = gone.url("/x");
    }
    // A disk that is full: the archive's file is the device that answers every write so.
    const bool have_full_device = fs::exists("/dev/full");
    // The downloads folder must exist before the link can be placed in it. The link's name has to
    // match the one the worker gives its archive, made from id, resolution and format: Full1, 2K
    // and JPG.
    fs::create_directories(downloads());
    if (have_full_device)
        fs::create_symlink("/dev/full", downloads() / "Full1_2K-JPG.zip");

    const struct {
        const char* id;
        std::vector<DownloadSource> sources;
        const char* reason;
    } cases[] = {
        {"Err1", {source("/500")}, "Server answered 500"},
        {"Busy1", {source("/busy")}, "Server busy (429)"},
        {"Gone1", {unreachable}, "Host unreachable"},
        {"Page1", {source("/page")}, "Archive refused"},
        {"Maps1", {source("/no-maps.zip")}, "Textures could not be prepared"},
        {"Last1", {source("/500", "mirror"), source("/404", "direct")}, "Server answered 404"},
        {"Full1", {source("/pack.zip"), source("/500", "direct", "4K")}, "Disk full"},
        {"None1", {}, "No download source"},
    };
    // Collects the complete signal with all three arguments, which the fixture's own handler does
    // not keep.
    qor::test::QueuedSpy failed(m_worker.get(), &DownloadWorker::failed);
    int expected = 0;
    for (const auto& c : cases) {
        if (std::string(c.id) == "Full1" && !have_full_device)
            continue;
        m_worker->enqueue(item(c.id, c.sources));
        ++expected;
    }
    ASSERT_TRUE(wait_done(expected));
    // A separate wait, because the fixture's counter tells that its direct handlers ran, not that
    // the spy has received its copies.
    ASSERT_TRUE(failed.wait_for(expected));
    std::map<std::string, std::string> reasons;
    for (const QList<QVariant>& signal : failed)
        reasons[signal.at(0).toString().toStdString()] = signal.at(2).toString().toStdString();
    // Results are looked up by id. With several failed sources the last one gives the reason, as
    // in Last1 (500, then 404), but a full disk is still reported in Full1 although the source
    // after it answers 500.
    for (const auto& c : cases) {
        if (std::string(c.id) == "Full1" && !have_full_device)
            continue;
        EXPECT_EQ(reasons[c.id], c.reason) << c.id;
    }
}

TEST_F(Worker, RepeatsOnceWhenTheClockWasCorrected)
{
    m_fake.sequence("GET", "/signed", {FakeReply::status_only(401), FakeReply{200, {}, pack_zip()}});
    m_fake.on("GET", "/always401", FakeReply::status_only(401));
    std::atomic<int> signatures{0};
    auto signed_source = [&](const std::string& path, bool corrected) {
        DownloadSource s = source(path, "maker");
        // Each call yields a new token, t1 and then t2, so the server's record shows whether the
        // worker built the headers again for the repeat or sent the old ones.
        s.headers_factory = [&] { return qor::net::Headers{{"X-QOR-Token", "t" + std::to_string(++signatures)}}; };
        // Returning true tells the worker that the clock was corrected and that the same source
        // deserves another request. Here that is the answer to a 401.
        s.note_server_time = [corrected](const qor::net::Response& r) { return corrected && r.status == 401; };
        return s;
    };
    m_worker->enqueue(item("S1", {signed_source("/signed", true)}));
    ASSERT_TRUE(wait_done(1));
    EXPECT_EQ(events().back(), "completed:S1");
    const auto requests = m_fake.requests("/signed");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("X-QOR-Token"), "t1");
    EXPECT_EQ(requests[1].header("X-QOR-Token"), "t2");

    m_worker->enqueue(item("S2", {signed_source("/always401", true)}));
    ASSERT_TRUE(wait_done(2));
    EXPECT_EQ(m_fake.requests("/always401").size(), 2u);  // one repeat, never a third
    EXPECT_NE(events().back().find("401 Client Error"), std::string::npos);
}

TEST_F(Worker, ConvertsOnlyWhenTheSourceServesSomethingElse)
{
    m_fake.on("GET", "/pack.zip", FakeReply{200, {}, pack_zip()});
    // The source serves 4K JXL and the item wants 2K png, so a conversion is due; the format
    // reaches the step in capitals. The second item gets the resolution it asked for from a source
    // that names no format, and no conversion is recorded for it.
    m_worker->enqueue(item("C1", {source("/pack.zip", "mirror", "4K", "JXL")}, "2K", "png"));
    m_worker->enqueue(item("C2", {source("/pack.zip", "direct", "2K")}, "2K", "JPG"));
    ASSERT_TRUE(wait_done(2));
    EXPECT_EQ(events_starting("convert:"), (std::vector<std::string>{"convert:4K>2K PNG"}));
    const auto statuses = events_starting("status:Preparing");
    EXPECT_EQ(statuses, (std::vector<std::string>{"status:Preparing 2K PNG..."}));
}

TEST_F(Worker, StopEndsAStalledTransferAndDropsTheQueue)
{
    FakeReply stalled{200, {}, pack_zip()};
    // Far longer than the 4 seconds allowed for stopping below, so a stop that merely waited for
    // the reply would be noticed.
    stalled.delay_before = std::chrono::milliseconds(15000);
    m_fake.on("GET", "/stall", stalled);
    m_fake.on("GET", "/pack.zip", FakeReply{200, {}, pack_zip()});
    m_worker->enqueue(item("T1", {source("/stall"), source("/pack.zip")}));
    m_worker->enqueue(item("T2", {source("/pack.zip")}));
    m_worker->enqueue(item("T1", {source("/pack.zip")}));  // a duplicate: dropped
    // Gives the first transfer time to start, so that the stop meets a request under way and not
    // just a queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto start = std::chrono::steady_clock::now();
    m_worker->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    ASSERT_TRUE(wait_done(1));
    EXPECT_EQ(events_starting("failed:"), (std::vector<std::string>{"failed:T1:Download cancelled"}));
    EXPECT_TRUE(events_starting("completed:").empty());
    // One check for three rules: after a stop the second source of T1 is not tried, T2 is not
    // started, and the duplicate T1 is not run. T2 also ends without a failed signal, as the list
    // above holds T1 alone.
    EXPECT_TRUE(m_fake.requests("/pack.zip").empty());
    EXPECT_FALSE(m_worker->isRunning());
}

// A stop asked for while a pack is converted ends a conversion that heeds it early; after one
// that does not, nothing takes the material's place. Either way the download ends as cancelled
// and leaves no folder, so nothing lies in the library that the catalogue does not know.
TEST_F(Worker, AStopDuringTheConversionLeavesNoMaterialFolder)
{
    m_fake.on("GET", "/pack.zip", FakeReply{200, {}, pack_zip()});
    const fs::path materials = m_tmp / "lib/materials";
    for (const bool heeds_stop : {true, false}) {
        SCOPED_TRACE(heeds_stop ? "a conversion that heeds the stop" : "a conversion that cannot be stopped");
        // Two flags keep the threads in step: the conversion raises the first when it has begun,
        // and the test raises the second to let the unstoppable one finish. The conversion holds
        // references to them, so the worker must have ended before this pass does.
        std::atomic<bool> converting{false}, release{false};
        m_convert = [&](const std::function<bool()>& cancelled) {
            converting = true;
            // Ends on the stop or the release, whichever this pass uses. The bound of 3000 rounds
            // of 10 ms, about 30 seconds, keeps a failed test from hanging.
            for (int i = 0; i < 3000 && !(heeds_stop ? cancelled() : release.load()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (heeds_stop && cancelled())
                throw std::runtime_error("Conversion cancelled");
        };
        // The counter carries over from the first pass, so the wait is for one more than its
        // present value.
        const int done = m_done;
        m_worker->enqueue(item("C1", {source("/pack.zip", "mirror", "4K")}));
        for (int i = 0; i < 2000 && !converting; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(converting);
        m_worker->request_stop();
        if (!heeds_stop) {
            // Asking for a stop does not wait for it. The conversion is still held by the release
            // flag, so the thread must be alive here.
            EXPECT_TRUE(m_worker->isRunning());
            release = true;
        }
        ASSERT_TRUE(wait_done(done + 1));
        // The text is the worker's own, not the "Conversion cancelled" thrown by the step, and it
        // is the same when the conversion returned normally after the stop.
        EXPECT_EQ(events().back(), "failed:C1:Download cancelled");
        // Waits for the thread itself, since the failed signal comes before it has ended. The next
        // pass then queues on a finished worker, which has to start again.
        ASSERT_TRUE(m_worker->wait(10000));
        EXPECT_FALSE(fs::exists(materials / "C1_2K"));
        EXPECT_FALSE(fs::exists(materials / ".C1_2K.partial"));
    }
}

// The program's own conversion step hears the worker's stop request.
TEST(WorkerSteps, TheConversionStepStopsOnRequest)
{
    qor::test::TempDir dir;
    qor::test::write_image(dir / "Pack_4K-PNG_Color.png", QSize(64, 64));
    const auto steps = DownloadWorker::default_steps();
    EXPECT_THROW(steps.convert_textures(dir.path(), "4K", "1K", "JPG", [] { return true; }),
                 qor::core::texture_convert::Cancelled);
    // A cancelled conversion leaves its source image in place, so the second call can work on the
    // same folder.
    EXPECT_TRUE(fs::exists(dir / "Pack_4K-PNG_Color.png"));
    steps.convert_textures(dir.path(), "4K", "1K", "JPG", [] { return false; });
    // Both parts of the name follow the request: 4K-PNG becomes 1K-JPG, and the extension changes
    // with the format.
    EXPECT_TRUE(fs::exists(dir / "Pack_1K-JPG_Color.jpg"));
}

// A disk that fills while a map is written reads "Disk full", with the cause in the message,
// for both output formats; the source map stays and no temporary file is left.
TEST(WorkerSteps, AFullDiskWhileConvertingReadsDiskFull)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no device that answers every write with a full disk";
    const struct {
        const char* source;
        const char* format;
        const char* written;
    } cases[] = {
        {"Pack_4K-PNG_Color.png", "JPG", "Pack_1K-JPG_Color.jpg"},
        {"Pack_4K-JPG_Color.jpg", "PNG", "Pack_1K-PNG_Color.png"},
    };
    const auto steps = DownloadWorker::default_steps();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        qor::test::TempDir dir;
        const std::string source_format = fs::path(c.source).extension() == ".png" ? "PNG" : "JPG";
        qor::test::write_image(dir / c.source, QSize(64, 64), Qt::gray, source_format.c_str());
        // The temporary file the map is written to is the device that answers every write so.
        const fs::path part = dir / (std::string(c.written) + ".part");
        // The converter writes to the final name plus ".part". With a link already there, opening
        // succeeds and the writing fails, as it would on a disk that fills up midway.
        fs::create_symlink("/dev/full", part);
        std::string reason;
        std::string message;
        try {
            steps.convert_textures(dir.path(), "4K", "1K", c.format, [] { return false; });
        } catch (const std::exception& e) {
            // The reason is worked out from the exception and the step it came from. If nothing is
            // thrown, both texts stay empty and the checks below fail.
            reason = qor::core::failure_reason(e, qor::core::DownloadStep::Prepare);
            message = e.what();
        }
        EXPECT_EQ(reason, "Disk full");
        EXPECT_NE(message.find(c.written), std::string::npos) << message;
        EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
        EXPECT_TRUE(fs::exists(dir / c.source));
        // Asks about the link itself. A plain existence check would follow it and answer for the
        // device behind it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
        EXPECT_FALSE(fs::exists(dir / c.written));
    }
}

TEST_F(Worker, HostileTransfersFailTheSource)
{
    FakeReply truncated{200, {}, pack_zip()};
    // Promises 100 bytes more than are sent, which is the number the error message must report as
    // still to be read.
    truncated.announced_length = pack_zip().size() + 100;
    m_fake.on("GET", "/truncated", truncated);
    m_fake.on("GET", "/to-file", FakeReply::redirect("file:///etc/passwd"));
    for (const char* path : {"/truncated", "/to-file"}) {
        // Skips the leading slash, so "/truncated" gives the id "Htruncated"; a slash would not do
        // in a name that becomes a folder.
        m_worker->enqueue(item("H" + std::string(path + 1), {source(path)}));
    }
    ASSERT_TRUE(wait_done(2));
    const auto failures = events_starting("failed:");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], "failed:Htruncated:direct: transfer closed with 100 bytes remaining to read (url: "
                               + m_fake.url("/truncated") + ")");
    // The message names the address that was asked for, not the target of the redirect.
    EXPECT_EQ(failures[1], "failed:Hto-file:direct: Refused redirect to a scheme other than http or https from "
                               + m_fake.url("/to-file"));
    EXPECT_TRUE(events_starting("completed:").empty());
    EXPECT_FALSE(fs::exists(m_tmp / "lib/materials/Hto-file_2K/Hto-file_2K.mtlx"));
    EXPECT_TRUE(fs::is_empty(downloads()));
}

// A full USD pack is used as it comes when a stage lies directly in it; otherwise the
// builders run on its textures folder, and a stage deeper down does not count.
TEST_F(Worker, FullUsdPacksUseATopLevelStageOrBuildOne)
{
    struct Case {
        std::string id;
        std::vector<qor::test::ZipMember> files;
        std::string outcome;  // "completed" or the failure text after the id
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const fs::path materials = m_tmp / "lib/materials";
    // U1 has its stage at the top, so no files are generated. U2 has one a folder down, so both
    // are built beside it. U3 keeps its image in "maps" and has no "textures" folder, so nothing
    // is found; its absent entry "." stands for the material folder itself.
    const std::vector<Case> cases = {
        {"U1", {{"U1.usda", "stage"}, {"textures/U1_Color.png", "c"}}, "completed",
         {"U1.usda", "textures/U1_Color.png"}, {"U1_2K.mtlx", "U1_2K.usda"}},
        {"U2", {{"usd/U2.usda", "stage"}, {"textures/U2_Color.png", "c"}}, "completed",
         {"U2_2K.mtlx", "U2_2K.usda", "usd/U2.usda"}, {}},
        {"U3", {{"readme.txt", "r"}, {"maps/U3_Color.png", "c"}},
         "No recognizable texture maps found in " + (materials / "U3_2K/textures").string(), {}, {"."}},
    };
    for (const auto& c : cases) {
        m_fake.on("GET", "/" + c.id + ".zip", FakeReply{200, {}, qor::test::build_zip(c.files)});
        auto queued = item(c.id, {source("/" + c.id + ".zip")});
        // The helper makes ordinary texture packs; this switches the item to the other path
        // through the worker.
        queued.material_type = "full_usd";
        m_worker->enqueue(queued);
    }
    ASSERT_TRUE(wait_done(static_cast<int>(cases.size())));
    const auto all = events();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string expected =
            c.outcome == "completed" ? "completed:" + c.id : "failed:" + c.id + ":" + c.outcome;
        EXPECT_NE(std::find(all.begin(), all.end(), expected), all.end()) << expected;
        const fs::path folder = materials / (c.id + "_2K");
        for (const auto& name : c.present)
            EXPECT_TRUE(fs::exists(folder / name)) << name;
        for (const auto& name : c.absent)
            EXPECT_FALSE(fs::exists(folder / name)) << name;
    }
    EXPECT_EQ(events_starting("convert:").size(), 0u);  // a full USD pack is never converted
}

// A try that fails leaves the material's folder as it was (a folder already there is kept,
// none is made), and nothing half-built is left beside it; a try that succeeds replaces it.
TEST_F(Worker, FailedTriesLeaveNoFolderAndSuccessReplacesTheOldOne)
{
    m_fake.on("GET", "/nomaps.zip", FakeReply{200, {}, qor::test::build_zip({{"readme.txt", "no images"}})});
    m_fake.on("GET", "/page", FakeReply::text("<html>sign in</html>"));
    m_fake.on("GET", "/pack.zip", FakeReply{200, {}, pack_zip()});
    const fs::path materials = m_tmp / "lib/materials";
    // Stands for a material from an earlier download. Its file name differs from those in the new
    // pack, so a replaced folder can be told from a merged one.
    qor::test::write_file(materials / "Old1_2K/textures/old_Color.png", "old");

    m_worker->enqueue(item("N1", {source("/nomaps.zip")}));
    m_worker->enqueue(item("Old1", {source("/page")}));
    ASSERT_TRUE(wait_done(2));
    EXPECT_EQ(events_starting("failed:N1"),
              (std::vector<std::string>{"failed:N1:No recognizable texture maps found in "
                                        + (materials / "N1_2K/textures").string()}));
    EXPECT_EQ(events_starting("failed:Old1").size(), 1u);
    EXPECT_FALSE(fs::exists(materials / "N1_2K"));
    EXPECT_EQ(qor::test::read_file(materials / "Old1_2K/textures/old_Color.png"), "old");

    m_worker->enqueue(item("Old1", {source("/pack.zip")}));
    ASSERT_TRUE(wait_done(3));
    EXPECT_EQ(events().back(), "completed:Old1");
    // The old folder is replaced as a whole: a file that the new pack lacks does not survive.
    EXPECT_FALSE(fs::exists(materials / "Old1_2K/textures/old_Color.png"));
    EXPECT_TRUE(fs::exists(materials / "Old1_2K/textures/Pack_2K_Color.png"));
    std::vector<std::string> names;
    // Lists names that begin with a dot too, so a leftover partial folder would show up here. The
    // order of iteration is unspecified, hence the sort.
    for (const auto& entry : fs::directory_iterator(materials))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Old1_2K"}));
}

// A download asked for again in answer to its failure (a retry) is taken, not dropped as
// a duplicate of the one that just ended.
TEST_F(Worker, ARetryInAnswerToAFailureIsTaken)
{
    m_fake.on("GET", "/page", FakeReply::text("<html>busy</html>"));
    m_fake.on("GET", "/pack.zip", FakeReply{200, {}, pack_zip()});
    std::atomic<bool> retried{false};
    // Qt calls slots in the order they were connected, so the fixture has recorded and counted the
    // failure before this one runs. The new item is queued from inside the signal, on the emitting
    // thread, so the worker must have forgotten the old id before it emits.
    QObject::connect(m_worker.get(), &DownloadWorker::failed, m_worker.get(),
                     [this, &retried](const QString& id, const QString&) {
                         // The exchange returns the previous value, so the first failure queues
                         // the retry and a second one would not start an endless round.
                         if (!retried.exchange(true))
                             m_worker->enqueue(item(id.toStdString(), {source("/pack.zip")}));
                     },
                     Qt::DirectConnection);
    m_worker->enqueue(item("R1", {source("/page")}));
    // Two endings for one id: the failure of the first try and the completion of the retry.
    ASSERT_TRUE(wait_done(2));
    EXPECT_EQ(events().back(), "completed:R1");
}
