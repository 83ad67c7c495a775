#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <QElapsedTimer>
#include <QTest>

#include "qor/ui/browser/thumbnail_loader.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/preview_server.h"
#include "tests/support/queued_spy.h"
#include "tests/ui/browser/browser_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::test::FakeReply;
using qor::test::PreviewServer;
using qor::test::QueuedSpy;
using qor::ui::ThumbnailLoader;

namespace {

class ThumbnailLoaderTest : public qor::test::BrowserTest {};

// Holds a handler of the fake until released (or 20 s), so a transfer can be caught mid-way.
class Gate {
public:
    FakeReply hold(FakeReply reply)
    {
        m_entered = true;
        for (int i = 0; i < 2000 && !m_open; ++i)
            std::this_thread::sleep_for(10ms);
        return reply;
    }
    // The fake serves a square picture of the id, held here until the gate opens.
    void hold_picture(PreviewServer& server, const char* id, int side)
    {
        server.fake().on("GET", PreviewServer::path(id), [this, side](const qor::test::RecordedRequest&) {
            FakeReply reply;
            reply.body = qor::test::png_bytes(side, side);
            return hold(reply);
        });
    }
    bool entered() const { return m_entered; }
    void open() { m_open = true; }
    ~Gate() { m_open = true; }

private:
    std::atomic<bool> m_entered{false};
    std::atomic<bool> m_open{false};
};

bool wait_until(const std::function<bool()>& done, int ms = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QTest::qWait(5);
    }
    return true;
}

QStringList ids_of(const QueuedSpy& spy)
{
    QStringList ids;
    for (const auto& args : spy)
        ids.push_back(args.at(0).toString());
    return ids;
}

}  // namespace

TEST(Queueable, TakesSafeIdsWithWebAddressesOnly)
{
    const QString url = QStringLiteral("https://example.invalid/p.jpg");
    const struct {
        QString id;
        QString url;
        bool ok;
    } cases[] = {
        {"Wood041", url, true},
        {"Wood041", "HTTPS://example.invalid/p.jpg", true},
        {"Wood041", "Http://example.invalid/p.jpg", true},
        {"Wood041", QString::fromUtf8("http\u017f://example.invalid/p.jpg"), false},  // long s
        {"Wood041", "file:///etc/passwd", false},
        {"Wood041", "ftp://example.invalid/p.jpg", false},
        {"Wood041", "/var/thumbs/p.jpg", false},
        {"Wood041", "", false},
        {"Wood041", QString(), false},
        {"", url, false},
        {QString(129, QLatin1Char('a')), url, false},
        {QString(128, QLatin1Char('a')), url, true},
        {"a/b", url, false},
        {".x", url, false},
        {"_x", url, false},
        {"a.b", url, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qor::ui::queueable(c.id, c.url), c.ok) << c.id.toStdString() << " " << c.url.toStdString();
}

TEST_F(ThumbnailLoaderTest, StoresAnImageByteForByteAndDeliversIt)
{
    // Delivered at most as large as the largest card, and fitted to the grid's card on the
    // loader's thread.
    PreviewServer server;
    const std::string bytes = qor::test::png_bytes(512, 384);
    server.serve("Wood041", bytes);
    ThumbnailLoader loader;
    loader.set_card_side(184);
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);
    QueuedSpy fitted(&loader, &ThumbnailLoader::thumbnail_fitted);

    loader.enqueue("Wood041", QString::fromStdString(server.url("Wood041")));
    ASSERT_TRUE(fitted.wait(5000));
    EXPECT_EQ(ready.at(0).at(0).toString(), "Wood041");
    EXPECT_EQ(ready.at(0).at(1).value<QImage>().size(), QSize(256, 192));
    EXPECT_EQ(fitted.at(0), (QVariantList{"Wood041", fitted.at(0).at(1), 184}));
    EXPECT_EQ(fitted.at(0).at(1).value<QImage>().size(), QSize(184, 138));
    EXPECT_EQ(qor::test::read_file(thumb_file("Wood041")), bytes);
    const auto request = server.fake().requests().at(0);
    EXPECT_FALSE(request.header("X-QOR-Client-ID").has_value());
    EXPECT_FALSE(request.header("X-QOR-Version").has_value());
    ASSERT_TRUE(loader.wait(5000));
    EXPECT_FALSE(loader.isRunning());
}

TEST_F(ThumbnailLoaderTest, FailedFetchesAreReportedCountedAndAskedAgainAfterABackoff)
{
    // A server error and a body that is no image: nothing stored or shown, each item reported
    // failed, the run's log line counts them, and neither is asked for again until its
    // back-off has passed on the loader's clock, which doubles with a further failure.
    PreviewServer server;
    server.reply("Broken", FakeReply::status_only(500));
    server.serve("Junk", qor::test::not_an_image(), "text/html");
    std::atomic<std::int64_t> now_ms{0};
    const auto start = std::chrono::steady_clock::now();
    ThumbnailLoader::Options options;
    options.retry_after_ms = 30'000;
    options.clock = [&] { return start + std::chrono::milliseconds(now_ms.load()); };
    ThumbnailLoader loader(options, nullptr);
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);
    QueuedSpy failed(&loader, &ThumbnailLoader::thumbnail_failed);
    qor::test::LogCapture log;
    const auto ask = [&](const char* id) { loader.enqueue(id, QString::fromStdString(server.url(id))); };

    ask("Broken");
    ask("Junk");
    ASSERT_TRUE(failed.wait_for(2));
    ASSERT_TRUE(loader.wait(5000));
    EXPECT_EQ(ids_of(failed), (QStringList{"Broken", "Junk"}));
    EXPECT_TRUE(ready.isEmpty());
    EXPECT_TRUE(fs::is_empty(thumbs()));
    EXPECT_TRUE(log.contains("Thumbnail loader finished (0 cached, 2 failed)"));

    // A run the request started would be waited for here and counted by the server.
    now_ms = 29'999;
    ask("Junk");
    EXPECT_EQ(loader.queued_count(), 0);
    ASSERT_TRUE(loader.wait(5000));
    EXPECT_EQ(server.hits("Junk"), 1u);

    // Once the back-off has passed, a later request fetches again.
    server.serve("Junk", qor::test::png_bytes(8, 8));
    now_ms = 30'000;
    ask("Junk");
    ask("Broken");
    ASSERT_TRUE(ready.wait());
    ASSERT_TRUE(failed.wait_for(3));
    ASSERT_TRUE(loader.wait(5000));
    EXPECT_EQ(ids_of(ready), QStringList{"Junk"});
    EXPECT_EQ(qor::test::read_file(thumb_file("Junk")), qor::test::png_bytes(8, 8));
    EXPECT_EQ(server.hits("Junk"), 2u);

    // A second failure waits twice as long.
    now_ms = 30'000 + 59'999;
    ask("Broken");
    ASSERT_TRUE(loader.wait(5000));
    EXPECT_EQ(server.hits("Broken"), 2u);
    now_ms = 30'000 + 60'000;
    ask("Broken");
    ASSERT_TRUE(failed.wait_for(4));
    EXPECT_EQ(server.hits("Broken"), 3u);
}

TEST_F(ThumbnailLoaderTest, ACachedFileThatDoesNotDecodeCompletelyIsFetchedAgain)
{
    // A JPEG cut short would decode with a grey lower half: it is removed and fetched again.
    // An imported material's file cannot be fetched again: it stays, and the card is told.
    const std::string whole = qor::test::encode_image(qor::test::noise_image(64, 64), "JPEG");
    const std::string cut = whole.substr(0, whole.size() * 2 / 3);
    fs::create_directories(thumbs());
    qor::test::write_file(thumb_file("Cut"), cut);
    qor::test::write_file(thumb_file("Imported"), cut);
    PreviewServer server;
    server.serve("Cut", whole, "image/jpeg");
    ThumbnailLoader loader;
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);
    QueuedSpy failed(&loader, &ThumbnailLoader::thumbnail_failed);
    qor::test::LogCapture log;

    loader.enqueue("Cut", QString::fromStdString(server.url("Cut")));
    loader.enqueue_from_disk("Imported");
    ASSERT_TRUE(wait_until([&] { return ready.count() + failed.count() == 2; }));
    EXPECT_EQ(ids_of(ready), QStringList{"Cut"});
    EXPECT_EQ(ready.at(0).at(1).value<QImage>().size(), QSize(64, 64));
    EXPECT_EQ(server.hits("Cut"), 1u);
    EXPECT_EQ(qor::test::read_file(thumb_file("Cut")), whole);
    EXPECT_TRUE(log.contains("Thumbnail file for Cut fetched again: the data ends before the picture does"));
    EXPECT_EQ(ids_of(failed), QStringList{"Imported"});
    EXPECT_EQ(qor::test::read_file(thumb_file("Imported")), cut);
}

TEST_F(ThumbnailLoaderTest, ErrorStatusesWriteNothingButAdvanceTheBulkFetch)
{
    PreviewServer server;
    server.reply("Gone", FakeReply::status_only(404));
    server.reply("Broken", FakeReply::status_only(500));
    FakeReply empty = FakeReply::status_only(204);
    server.reply("Empty", empty);
    ThumbnailLoader loader;
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);
    QueuedSpy failed(&loader, &ThumbnailLoader::thumbnail_failed);
    QueuedSpy progress(&loader, &ThumbnailLoader::bulk_progress);

    std::vector<std::pair<QString, QString>> items;
    for (const char* id : {"Gone", "Broken", "Empty"})
        items.emplace_back(id, QString::fromStdString(server.url(id)));
    EXPECT_EQ(loader.enqueue_bulk(items), 3);
    ASSERT_TRUE(progress.wait_for(3));
    EXPECT_EQ(progress.at(0), (QVariantList{1, 3, 1}));
    EXPECT_EQ(progress.at(2), (QVariantList{3, 3, 3}));
    EXPECT_EQ(ready.count(), 0);
    EXPECT_EQ(failed.count(), 3);
    EXPECT_TRUE(fs::is_empty(thumbs()));
    ASSERT_TRUE(loader.wait(5000));
    EXPECT_EQ(loader.bulk_counters(), std::make_pair(0, 0));

    // Fetching all missing thumbnails asks again, back-off or not.
    EXPECT_EQ(loader.enqueue_bulk(items), 3);
}

TEST_F(ThumbnailLoaderTest, RefusesUnsafeTransfersAndOversizePreviews)
{
    // A redirect to a local file, a body over the cap, pictures whose header declares more than
    // a preview may take (a side beyond the bound; a GIF of 8192² once a texture conversion has
    // raised the process-wide image limit): nothing is shown or stored, and each refused
    // picture logs one line. A large picture that can be read at card size is shown at it.
    const qor::test::ScopedImageLimit raised(4096);
    PreviewServer server;
    const std::string big = qor::test::large_png_bytes(8192, 4096);
    server.reply("Redirected", FakeReply::redirect("file:///etc/passwd"));
    server.serve("Large", std::string(big.size() + 1, 'x'));
    server.serve("Wide", qor::test::png_declaring(qor::ui::PREVIEW_MAX_SIDE + 1, 1));
    server.serve("Huge", qor::test::png_declaring(60000, 60000));
    server.serve("Bomb", qor::test::gif_declaring(8192, 8192), "image/gif");
    server.serve("Big", big);
    ThumbnailLoader::Options options;
    options.max_body_bytes = big.size();
    ThumbnailLoader loader(options, nullptr);
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);
    QueuedSpy failed(&loader, &ThumbnailLoader::thumbnail_failed);
    qor::test::LogCapture log;

    for (const char* id : {"Redirected", "Large", "Wide", "Huge", "Bomb", "Big"})
        loader.enqueue(id, QString::fromStdString(server.url(id)));
    ASSERT_TRUE(wait_until([&] { return failed.count() + ready.count() == 6; }, 20000));
    EXPECT_EQ(ids_of(failed), (QStringList{"Redirected", "Large", "Wide", "Huge", "Bomb"}));
    for (const char* id : {"Redirected", "Large", "Wide", "Huge", "Bomb"})
        EXPECT_FALSE(fs::exists(thumb_file(id))) << id;
    ASSERT_EQ(ids_of(ready), QStringList{"Big"});
    EXPECT_EQ(ready.at(0).at(1).value<QImage>().size(), QSize(256, 128));
    EXPECT_TRUE(fs::exists(thumb_file("Big")));
    const auto lines = log.messages();
    for (const char* id : {"Wide", "Huge", "Bomb"}) {
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.find("refused") != std::string::npos
                                        && line.find(id) != std::string::npos;
                                }),
                  1)
            << id;
    }
    EXPECT_TRUE(log.contains("Preview for Huge refused: declares 60000 × 60000 pixels"));
    EXPECT_TRUE(log.contains("Preview for Bomb refused: declares 8192 × 8192 pixels"));
}

TEST_F(ThumbnailLoaderTest, AnswersFromTheFolderWithoutTheNetwork)
{
    PreviewServer server;
    server.serve("OnDisk", qor::test::png_bytes(4, 4));
    server.serve("Imported", qor::test::png_bytes(4, 4));
    fs::create_directories(thumbs());
    qor::test::write_file(thumb_file("OnDisk"), qor::test::jpeg_bytes(20, 10));
    qor::test::write_file(thumb_file("Imported"), qor::test::png_bytes(30, 10));
    ThumbnailLoader loader;
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);
    QueuedSpy progress(&loader, &ThumbnailLoader::bulk_progress);

    QueuedSpy failed(&loader, &ThumbnailLoader::thumbnail_failed);

    loader.enqueue("OnDisk", QString::fromStdString(server.url("OnDisk")));
    loader.enqueue_from_disk("Imported");
    loader.enqueue_from_disk("NoFile");
    loader.enqueue_from_disk("../x");
    ASSERT_TRUE(wait_until([&] { return ready.count() == 2 && failed.count() == 1; }));
    ASSERT_TRUE(loader.wait(5000));
    EXPECT_EQ(ids_of(ready), (QStringList{"OnDisk", "Imported"}));
    EXPECT_EQ(ids_of(failed), QStringList{"NoFile"});
    EXPECT_EQ(ready.at(0).at(1).value<QImage>().size(), QSize(20, 10));
    EXPECT_EQ(server.total_hits(), 0u);
    EXPECT_EQ(progress.count(), 0);
}

TEST_F(ThumbnailLoaderTest, DeliversWhenTheFolderCannotBeWritten)
{
    // The thumbnail folder's place is taken by a file: nothing can be stored there.
    fs::create_directories(thumbs().parent_path());
    qor::test::write_file(thumbs(), "in the way");
    qor::test::LogCapture log;
    PreviewServer server;
    server.serve("Wood041", qor::test::png_bytes(16, 16));
    ThumbnailLoader loader;
    EXPECT_TRUE(log.contains("Cannot create thumbnail cache: "));
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);

    loader.enqueue("Wood041", QString::fromStdString(server.url("Wood041")));
    ASSERT_TRUE(ready.wait(5000));
    EXPECT_EQ(qor::test::read_file(thumbs()), "in the way");
}

TEST_F(ThumbnailLoaderTest, QueuesAnIdOnceWhileItIsPending)
{
    PreviewServer server;
    Gate gate;
    gate.hold_picture(server, "Slow", 4);
    ThumbnailLoader loader;
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);
    const QString url = QString::fromStdString(server.url("Slow"));

    loader.enqueue("Slow", url);
    ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
    loader.enqueue("Slow", url);  // in hand
    EXPECT_EQ(loader.queued_count(), 0);
    EXPECT_EQ(loader.enqueue_bulk({{"Slow", url}}), 0);
    gate.open();
    ASSERT_TRUE(ready.wait(5000));
    ASSERT_TRUE(loader.wait(5000));
    EXPECT_EQ(server.hits("Slow"), 1u);

    // Held in memory: neither queued nor started.
    loader.store_pixmap("Slow", QPixmap::fromImage(ready.at(0).at(1).value<QImage>()));
    loader.enqueue("Slow", url);
    EXPECT_FALSE(loader.isRunning());
    EXPECT_EQ(loader.queued_count(), 0);
}

TEST_F(ThumbnailLoaderTest, StopReturnsWithinItsBoundAndARestartTakesNewWork)
{
    PreviewServer server;
    Gate gate;
    gate.hold_picture(server, "Stalled", 4);
    server.serve("Next", qor::test::png_bytes(6, 6));
    server.serve("Queued", qor::test::png_bytes(6, 6));
    ThumbnailLoader loader;
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);

    loader.enqueue("Stalled", QString::fromStdString(server.url("Stalled")));
    loader.enqueue("Queued", QString::fromStdString(server.url("Queued")));
    ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
    QElapsedTimer timer;
    timer.start();
    loader.stop();
    EXPECT_GE(timer.elapsed(), 1900);
    EXPECT_LT(timer.elapsed(), 4000);
    EXPECT_TRUE(loader.isRunning());
    EXPECT_EQ(loader.queued_count(), 0);

    // The worker is still finishing; a new item is taken by a new run once it has.
    std::thread opener([&] {
        std::this_thread::sleep_for(200ms);
        gate.open();
    });
    loader.enqueue("Next", QString::fromStdString(server.url("Next")));
    opener.join();
    ASSERT_TRUE(wait_until([&] { return ids_of(ready).contains("Next"); }));
    EXPECT_EQ(server.hits("Queued"), 0u);
}

TEST_F(ThumbnailLoaderTest, ItemsQueuedAsTheWorkerEndsAreNeverLost)
{
    fs::create_directories(thumbs());
    const std::string bytes = qor::test::png_bytes(2, 2);
    constexpr int COUNT = 300;
    for (int i = 0; i < COUNT; ++i)
        qor::test::write_file(thumb_file("m" + std::to_string(i)), bytes);
    ThumbnailLoader loader;
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);

    // Each item is a quick disk hit, so the worker keeps finding its queue empty and ending
    // just as the next item arrives.
    for (int i = 0; i < COUNT; ++i) {
        loader.enqueue(QString("m%1").arg(i), "http://127.0.0.1:9/unused");
        std::this_thread::sleep_for(std::chrono::microseconds((i % 7) * 150));
    }
    ASSERT_TRUE(wait_until([&] { return ready.count() == COUNT; }, 20000)) << ready.count();
}

TEST_F(ThumbnailLoaderTest, DestroyingCancelsAStalledTransfer)
{
    PreviewServer server;
    Gate gate;
    server.fake().on("GET", PreviewServer::path("Stalled"), [&](const qor::test::RecordedRequest&) {
        return gate.hold(FakeReply::status_only(200));
    });
    auto loader = std::make_unique<ThumbnailLoader>();
    loader->enqueue("Stalled", QString::fromStdString(server.url("Stalled")));
    ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
    QElapsedTimer timer;
    timer.start();
    loader.reset();
    EXPECT_LT(timer.elapsed(), 5000);
}

// A second bulk fetch while one runs adds its new items to it, and tries an item of it that
// failed again as the same item: one total, which the count never passes and reaches once, at
// the end, with the items that ended without a picture counted apart.
TEST_F(ThumbnailLoaderTest, ASecondBulkFetchJoinsTheRunningOne)
{
    PreviewServer server;
    Gate gate;
    gate.hold_picture(server, "b", 8);
    for (const char* id : {"c", "d"})
        server.serve(id, qor::test::png_bytes(8, 8));  // "a" answers 404
    ThumbnailLoader loader;
    QueuedSpy progress(&loader, &ThumbnailLoader::bulk_progress);
    auto item = [&](const char* id) { return std::make_pair(QString(id), QString::fromStdString(server.url(id))); };

    EXPECT_EQ(loader.enqueue_bulk({item("a"), item("b"), item("c")}), 3);
    ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
    EXPECT_EQ(loader.bulk_counters(), std::make_pair(1, 3));
    fs::create_directories(thumbs());
    qor::test::write_file(thumb_file("e"), qor::test::not_an_image());  // on disk: passed over
    qor::test::LogCapture log;
    EXPECT_EQ(loader.enqueue_bulk({item("a"), item("b"), item("d"), item("e"), {"bad/id", "http://x"}}), 2);
    EXPECT_TRUE(log.contains("Bulk thumbnail fetch: 2 to download"));
    EXPECT_EQ(loader.bulk_counters(), std::make_pair(0, 4));
    EXPECT_EQ(loader.enqueue_bulk({}), 0);
    EXPECT_EQ(loader.bulk_counters(), std::make_pair(0, 4));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return loader.queued_count() == 0 && !loader.busy(); }));
    QCoreApplication::processEvents();
    QList<QVariantList> counts;
    for (const auto& args : progress)
        counts.push_back(args);
    EXPECT_EQ(counts, (QList<QVariantList>{{1, 3, 1}, {1, 4, 0}, {2, 4, 0}, {3, 4, 1}, {4, 4, 1}}));
    EXPECT_EQ(loader.bulk_counters(), std::make_pair(0, 0));
}

// A join found what it adds before the fetch had stored or tried some of them: a picture the
// fetch has stored is not queued again, one in hand is left to end, and one that failed is tried
// again as the same item. Each picture counts once, and the end never counts more than the fetch
// announced.
TEST_F(ThumbnailLoaderTest, AJoinCountsEachPictureOnce)
{
    PreviewServer server;
    Gate gate;
    gate.hold_picture(server, "c", 8);
    server.serve("a", qor::test::png_bytes(8, 8));  // "b" answers 404
    ThumbnailLoader loader;
    QueuedSpy progress(&loader, &ThumbnailLoader::bulk_progress);
    const auto item = [&](const char* id) { return std::make_pair(QString(id), QString::fromStdString(server.url(id))); };

    EXPECT_EQ(loader.enqueue_bulk({item("a"), item("b"), item("c")}), 3);
    ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
    EXPECT_EQ(loader.bulk_counters(), std::make_pair(2, 3));
    const ThumbnailLoader::BulkQueued joined = loader.enqueue_bulk_candidates(
        {{"a", server.url("a")}, {"b", server.url("b")}, {"c", server.url("c")}});
    EXPECT_EQ(joined.queued, 1);
    EXPECT_EQ(joined.completed, 1);
    EXPECT_EQ(joined.total, 3);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return loader.queued_count() == 0 && !loader.busy(); }));
    QCoreApplication::processEvents();
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.back(), (QVariantList{3, 3, 1}));
    EXPECT_EQ(server.hits("a"), 1u);
    EXPECT_EQ(server.hits("b"), 2u);
}

// A bulk fetch stores its pictures without showing them, behind every other request. One of its
// items that is asked for (its card came into view) goes ahead of the rest and is shown, also
// when it is the item in hand.
TEST_F(ThumbnailLoaderTest, BulkPicturesAreStoredBehindRequestsAndShownOnlyWhenAskedFor)
{
    PreviewServer server;
    Gate gate;
    gate.hold_picture(server, "a", 8);
    for (const char* id : {"b", "c", "d", "x"})
        server.serve(id, qor::test::png_bytes(8, 8));
    ThumbnailLoader loader;
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);
    const auto url = [&](const char* id) { return QString::fromStdString(server.url(id)); };

    EXPECT_EQ(loader.enqueue_bulk({{"a", url("a")}, {"b", url("b")}, {"c", url("c")}, {"d", url("d")}}), 4);
    ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
    loader.enqueue("x", url("x"));  // a card in view
    loader.enqueue("c", url("c"));  // a card of the fetch's that came into view
    loader.enqueue("a", url("a"));  // the fetch's item in hand, asked for meanwhile
    EXPECT_EQ(loader.queued_count(), 4);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return loader.queued_count() == 0 && !loader.isRunning(); }));
    QCoreApplication::processEvents();  // what the ended run sent has arrived

    QStringList order;
    for (const auto& request : server.fake().requests())
        order.push_back(QString::fromStdString(request.path).section('/', -1));
    EXPECT_EQ(order, (QStringList{"a", "x", "c", "b", "d"}));
    EXPECT_EQ(ids_of(ready), (QStringList{"a", "x", "c"}));
    for (const char* id : {"a", "b", "c", "d", "x"})
        EXPECT_TRUE(fs::exists(thumb_file(id))) << id;

    // Stored, a picture of the fetch's is read from its file when its card asks.
    loader.enqueue("d", url("d"));
    ASSERT_TRUE(ready.wait_for(4));
    EXPECT_EQ(ready.back().at(0).toString(), "d");
    EXPECT_EQ(server.hits("d"), 1u);
}

// Items of a bulk fetch that their file or a picture in memory answers before the worker takes
// them (a card's own request stored them meanwhile) count too: the count reaches the total.
TEST_F(ThumbnailLoaderTest, ABulkFetchCountsEveryItemHoweverItEnds)
{
    PreviewServer server;
    Gate gate;
    gate.hold_picture(server, "a", 8);
    ThumbnailLoader loader;
    QueuedSpy progress(&loader, &ThumbnailLoader::bulk_progress);
    const auto item = [&](const char* id) { return std::make_pair(QString(id), QString::fromStdString(server.url(id))); };

    server.serve("card", qor::test::png_bytes(8, 8));

    EXPECT_EQ(loader.enqueue_bulk({item("a"), item("on_disk"), item("in_memory")}), 3);
    ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
    qor::test::write_file(thumb_file("on_disk"), qor::test::png_bytes(8, 8));
    loader.store_pixmap("in_memory", QPixmap(8, 8));
    // A card's own request, fetched meanwhile, is no item of the fetch and does not count.
    loader.enqueue("card", QString::fromStdString(server.url("card")));
    gate.open();
    ASSERT_TRUE(progress.wait_for(3));
    ASSERT_TRUE(wait_until([&] { return loader.queued_count() == 0 && !loader.busy(); }));
    QCoreApplication::processEvents();
    QList<QVariantList> counts;
    for (const auto& args : progress)
        counts.push_back(args);
    EXPECT_EQ(counts, (QList<QVariantList>{{1, 3, 0}, {2, 3, 0}, {3, 3, 0}}));
    EXPECT_EQ(server.total_hits(), 2u);
}

// A hold released while the worker still ends its item in hand (a library move cancelled
// during a fetch): the requests that came meanwhile are taken as soon as that item is done.
TEST_F(ThumbnailLoaderTest, RequestsQueuedWhileHeldAreTakenAfterTheItemInHand)
{
    PreviewServer server;
    Gate gate;
    gate.hold_picture(server, "InHand", 4);
    server.serve("Waiting", qor::test::png_bytes(4, 4));
    ThumbnailLoader loader;
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);

    loader.enqueue("InHand", QString::fromStdString(server.url("InHand")));
    ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
    loader.set_held(true);
    loader.enqueue("Waiting", QString::fromStdString(server.url("Waiting")));
    loader.set_held(false);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return ids_of(ready).contains("Waiting"); }));
    EXPECT_EQ(ids_of(ready), (QStringList{"InHand", "Waiting"}));
    EXPECT_EQ(loader.queued_count(), 0);
}

// A bulk fetch ended part way drops what it still holds and reports nothing more; an item of it
// a card asked for stays as the card's request, and the item in hand is stored, not shown.
TEST_F(ThumbnailLoaderTest, ACancelledBulkFetchDropsItsWaitingItems)
{
    PreviewServer server;
    Gate gate;
    gate.hold_picture(server, "a", 8);
    for (const char* id : {"b", "c"})
        server.serve(id, qor::test::png_bytes(8, 8));
    ThumbnailLoader loader;
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);
    QueuedSpy progress(&loader, &ThumbnailLoader::bulk_progress);
    const auto url = [&](const char* id) { return QString::fromStdString(server.url(id)); };

    EXPECT_EQ(loader.enqueue_bulk({{"a", url("a")}, {"b", url("b")}, {"c", url("c")}}), 3);
    ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
    loader.enqueue("c", url("c"));
    loader.cancel_bulk();
    EXPECT_EQ(loader.bulk_counters(), std::make_pair(0, 0));
    EXPECT_EQ(loader.queued_count(), 1);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return loader.queued_count() == 0 && !loader.busy(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(ids_of(ready), QStringList{"c"});
    EXPECT_TRUE(progress.isEmpty());
    EXPECT_TRUE(fs::exists(thumb_file("a")));
    EXPECT_EQ(server.hits("b"), 0u);

    // The next fetch counts afresh.
    EXPECT_EQ(loader.enqueue_bulk({{"b", url("b")}}), 1);
    ASSERT_TRUE(progress.wait());
    EXPECT_EQ(progress.back(), (QVariantList{1, 1, 0}));
}

// Stopped with an item of a bulk fetch in hand, the loader stores that picture without showing
// it, as the fetch would have.
TEST_F(ThumbnailLoaderTest, AStopKeepsABulkItemInHandStoredOnly)
{
    PreviewServer server;
    Gate gate;
    gate.hold_picture(server, "a", 8);
    server.serve("b", qor::test::png_bytes(8, 8));
    ThumbnailLoader loader;
    QueuedSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);

    EXPECT_EQ(loader.enqueue_bulk({{"a", QString::fromStdString(server.url("a"))},
                                   {"b", QString::fromStdString(server.url("b"))}}),
              2);
    ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
    // Opened once the stop has dropped the queue, while the stop waits for the item in hand.
    std::thread opener([&] {
        for (int i = 0; i < 2000 && loader.queued_count() != 0; ++i)
            std::this_thread::sleep_for(5ms);
        gate.open();
    });
    loader.stop();
    opener.join();
    ASSERT_TRUE(loader.wait(5000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(ready.isEmpty());
    EXPECT_TRUE(fs::exists(thumb_file("a")));
    EXPECT_EQ(server.hits("b"), 0u);
}

// The bulk progress goes out without the loader's lock held: a receiver on the loader's own
// thread (a direct connection) may ask the loader anything.
TEST_F(ThumbnailLoaderTest, ADirectReceiverOfTheBulkProgressMayCallTheLoader)
{
    PreviewServer server;
    server.serve("a", qor::test::png_bytes(8, 8));  // "b" answers 404
    ThumbnailLoader loader;
    std::vector<std::thread> askers;  // the worker's alone until it has ended
    std::atomic<int> answered{0};
    std::atomic<int> stuck{0};
    QObject::connect(
        &loader, &ThumbnailLoader::bulk_progress, &loader,
        [&](int, int) {
            // Asked from a thread of its own: a lock still held makes the answer late, not the
            // test hang.
            auto answer = std::make_shared<std::promise<void>>();
            std::future<void> done = answer->get_future();
            askers.emplace_back([&loader, answer] {
                loader.queued_count();
                answer->set_value();
            });
            if (done.wait_for(10s) == std::future_status::ready)
                ++answered;
            else
                ++stuck;
        },
        Qt::DirectConnection);

    EXPECT_EQ(loader.enqueue_bulk({{"a", QString::fromStdString(server.url("a"))},
                                   {"b", QString::fromStdString(server.url("b"))}}),
              2);
    ASSERT_TRUE(wait_until([&] { return answered + stuck == 2; }, 60000));
    EXPECT_EQ(stuck, 0);
    ASSERT_TRUE(loader.wait(30000));
    for (std::thread& asker : askers)
        asker.join();
}

TEST_F(ThumbnailLoaderTest, MemoryCacheIsBoundedInBytesRefreshesOnReadAndEvictsTheOldest)
{
    ThumbnailLoader loader;
    const QPixmap pixmap(256, 256);
    const int fit = static_cast<int>(ThumbnailLoader::MAX_CACHE_BYTES / qor::ui::pixmap_bytes(pixmap));
    for (int i = 0; i < fit; ++i)
        loader.store_pixmap(QString::number(i), pixmap);
    EXPECT_TRUE(loader.get_cached("0").has_value());  // now the most recent
    loader.store_pixmap("1", QPixmap(256, 256));      // replaced in place: still the oldest
    loader.store_pixmap("new", pixmap);
    EXPECT_EQ(loader.memory_cache_size(), fit);
    EXPECT_LE(loader.memory_cache_bytes(), ThumbnailLoader::MAX_CACHE_BYTES);
    EXPECT_FALSE(loader.get_cached("1").has_value());
    EXPECT_TRUE(loader.get_cached("0").has_value());
    EXPECT_TRUE(loader.get_cached("new").has_value());
    EXPECT_FALSE(loader.get_cached("never").has_value());

    // Pictures of a quarter the bytes: four times as many are held.
    loader.clear_memory_cache();
    EXPECT_EQ(loader.memory_cache_bytes(), 0);
    for (int i = 0; i < 4 * fit + 10; ++i)
        loader.store_pixmap(QString::number(i), QPixmap(128, 128));
    EXPECT_EQ(loader.memory_cache_size(), 4 * fit);
}

TEST_F(ThumbnailLoaderTest, DiskCacheFiguresAndClearing)
{
    EXPECT_EQ(ThumbnailLoader::get_cached_count(), 0);
    EXPECT_EQ(ThumbnailLoader::get_cache_size_bytes(), 0);
    fs::create_directories(thumbs() / "sub.jpg");
    for (const char* name : {"a.jpg", "b.jpg", "c.JPG", "x.jpg.", "d.png", ".jpg"})
        qor::test::write_file(thumbs() / name, "12345");
    EXPECT_EQ(ThumbnailLoader::get_cached_count(), 3);  // a, b and the folder sub.jpg
    EXPECT_EQ(ThumbnailLoader::get_cache_size_bytes(), 30);

    // A linked thumbnail folder loses the link; what it points to is left alone.
    const fs::path elsewhere = home / "elsewhere";
    fs::create_directories(elsewhere);
    qor::test::write_file(elsewhere / "keep.jpg", "x");
    fs::remove_all(thumbs());
    fs::create_directory_symlink(elsewhere, thumbs());
    qor::test::LogCapture log;
    ThumbnailLoader::clear_disk_cache();
    EXPECT_TRUE(log.contains("Thumbnail disk cache cleared"));
    EXPECT_TRUE(fs::exists(elsewhere / "keep.jpg"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(thumbs())));
    EXPECT_TRUE(fs::is_empty(thumbs()));

    fs::remove_all(thumbs());
    ThumbnailLoader::clear_disk_cache();
    EXPECT_FALSE(fs::exists(thumbs()));
}
