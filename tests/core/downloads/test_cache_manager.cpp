#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "qor/core/downloads/cache_manager.h"
#include "tests/support/http_fake.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace fs = std::filesystem;
using qor::core::CacheManager;
using qor::core::Json;

namespace {

// A cache manager on a real catalogue file, with light stand-ins for matching and the
// writers so that these tests look at the bookkeeping only.
class Cache : public ::testing::Test {
protected:
    Cache() : m_db(m_tmp / "library.db")
    {
        qor::core::DownloadWorker::Steps steps;
        steps.library_dir = [this] { return lib(); };
        steps.convert_textures = [](const fs::path&, const std::string&, const std::string&, const std::string&) {};
        steps.normalize_textures = [](const fs::path&) {};
        steps.match_textures = [](const fs::path& dir) {
            qor::core::TextureSet set;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec))
                set["diffuse"] = e.path().generic_string();
            return set;
        };
        steps.write_mtlx = [](const std::string&, const qor::core::TextureSet&, const fs::path& p) {
            qor::test::write_file(p, "m");
        };
        steps.write_usda = [](const std::string&, const qor::core::TextureSet&, const std::string&,
                              const fs::path& p) { qor::test::write_file(p, "u"); };
        m_cache = std::make_unique<CacheManager>(m_db, std::nullopt, steps);
    }

    ~Cache() override { m_cache->cleanup(); }

    fs::path lib() const { return m_tmp / "lib"; }

    void add(const std::string& id, const std::string& source = "ambientcg")
    {
        m_db.upsert_material(Json{{"id", id}, {"source", source}, {"name", id}});
    }

    // Records a download of id at res with a folder of the given size on disk.
    fs::path downloaded(const std::string& id, const std::string& res, std::size_t bytes, bool favourite = false)
    {
        add(id);
        const fs::path folder = lib() / "materials" / (id + "_" + res);
        qor::test::write_file(folder / "textures" / (id + "_Color.jpg"), std::string(bytes, 'x'));
        m_db.mark_downloaded(id, res, folder.string(), "", "", static_cast<std::int64_t>(bytes));
        m_db.set_favorite(id, favourite);
        return folder;
    }

    Json row(const std::string& id) { return *m_db.get_material(id); }

    qor::test::TempDir m_tmp;
    qor::core::Database m_db;
    std::unique_ptr<CacheManager> m_cache;
};

bool wait_for(QSignalSpy& spy, int count = 1)
{
    for (int i = 0; i < 300 && spy.count() < count; ++i)
        spy.wait(50);
    return spy.count() >= count;
}

}  // namespace

TEST_F(Cache, RefusesUnsafeRequestsWithoutTouchingAnything)
{
    QSignalSpy failed(m_cache->worker(), &qor::core::DownloadWorker::failed);
    EXPECT_EQ(m_cache->request_download("../x", "http://127.0.0.1:1/x.zip"), qor::core::DownloadRequest::Refused);
    EXPECT_EQ(m_cache->request_download("Wood", "http://127.0.0.1:1/x.zip", "2k"), qor::core::DownloadRequest::Refused);
    // Safe, but not catalogued: the download queue could not record it.
    EXPECT_EQ(m_cache->request_download("Nowhere1", "http://127.0.0.1:1/x.zip", "2K"),
              qor::core::DownloadRequest::Refused);
    ASSERT_EQ(failed.count(), 3);
    EXPECT_EQ(failed.at(0).at(1).toString(), "Invalid material id or resolution");
    EXPECT_EQ(failed.at(2).at(1).toString(), "Material not in the catalogue");
    EXPECT_TRUE(m_db.get_pending_downloads().empty());
}

TEST_F(Cache, AnswersFromTheLibraryWhenTheResolutionIsThere)
{
    const fs::path folder = downloaded("Bricks076", "2K", 100);
    qor::test::write_file(folder / "Bricks076_2K.usda", "stage");
    QSignalSpy completed(m_cache->worker(), &qor::core::DownloadWorker::completed);
    EXPECT_EQ(m_cache->request_download("Bricks076", "http://127.0.0.1:1/x.zip", "2K", "PNG"),
              qor::core::DownloadRequest::FromLibrary);
    ASSERT_EQ(completed.count(), 1);
    EXPECT_EQ(completed.at(0).at(1).toString().toStdString(), folder.string());
    // Recorded again, the size summed afresh and the stage found.
    EXPECT_EQ(row("Bricks076")["cache_size_bytes"], 105);
    EXPECT_EQ(row("Bricks076")["usda_path"], (folder / "Bricks076_2K.usda").string());
    EXPECT_TRUE(m_db.get_pending_downloads().empty());
}

TEST_F(Cache, QueuesDownloadsAndRecordsThemWhenTheyComplete)
{
    qor::test::HttpFake fake;
    fake.on("GET", "/pack.zip", qor::test::FakeReply{200, {}, qor::test::build_zip({{"Rock_Color.jpg", "abc"}})});
    add("Rock023");
    downloaded("Rock024", "2K", 10);
    fs::remove_all(lib() / "materials/Rock024_2K");  // recorded, but its files are gone

    QSignalSpy completed(m_cache->worker(), &qor::core::DownloadWorker::completed);
    using qor::core::DownloadRequest;
    EXPECT_EQ(m_cache->request_download("Rock023", fake.url("/pack.zip"), "2K", "tif"), DownloadRequest::Queued);
    // Already waiting: accepted, the worker fetches it once.
    EXPECT_EQ(m_cache->request_download("Rock023", fake.url("/pack.zip"), "2K"), DownloadRequest::Queued);
    // Recorded, but its files are gone: fetched again.
    EXPECT_EQ(m_cache->request_download("Rock024", fake.url("/pack.zip"), "2K"), DownloadRequest::Queued);
    ASSERT_TRUE(wait_for(completed, 2));
    QCoreApplication::processEvents();

    const auto pending = m_db.get_pending_downloads();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].format, "JPG");
    const Json r = row("Rock023");
    const fs::path folder = lib() / "materials/Rock023_2K";
    EXPECT_EQ(r["is_downloaded"], 1);
    EXPECT_EQ(r["cached_resolution"], "2K");
    EXPECT_EQ(r["cache_path"], folder.string());
    EXPECT_EQ(r["mtlx_path"], (folder / "Rock023_2K.mtlx").string());
    EXPECT_EQ(r["cache_size_bytes"], 5);  // "abc", "m", "u"
    EXPECT_EQ(fake.requests("/pack.zip").size(), 2u);

    const auto paths = m_cache->get_material_paths("Rock023");
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->textures.at("diffuse"), (folder / "textures/Rock_Color.jpg").generic_string());
    EXPECT_FALSE(m_cache->get_material_paths("Nothing1"));
}

TEST_F(Cache, FindsAndClearsDownloadsWhoseFilesAreGone)
{
    downloaded("Gone1", "2K", 10);
    downloaded("Kept1", "1K", 10);
    fs::remove_all(lib() / "materials/Gone1_2K");
    qor::test::LogCapture log;
    const auto orphans = m_cache->check_integrity();
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].id, "Gone1");
    EXPECT_EQ(orphans[0].cached_resolution, "2K");
    EXPECT_TRUE(log.contains("Found 1 orphaned downloads (files missing)"));
    EXPECT_FALSE(m_cache->get_material_paths("Gone1"));

    m_cache->clear_orphaned({"Gone1"});
    const Json r = row("Gone1");
    EXPECT_EQ(r["is_downloaded"], 0);
    EXPECT_TRUE(r["cache_path"].is_null());
    EXPECT_EQ(r["cache_size_bytes"], 0);
    EXPECT_TRUE(m_cache->check_integrity().empty());
}

TEST_F(Cache, EvictsLeastRecentlyUsedButNeverFavouritesOrLocalMaterials)
{
    const fs::path old_one = downloaded("Old1", "2K", 100);
    const fs::path fav = downloaded("Fav1", "2K", 100, true);
    const fs::path local = downloaded("local_mine_a1b2c3", "2K", 100);
    m_db.upsert_material(Json{{"id", "local_mine_a1b2c3"}, {"source", "local"}, {"name", "mine"}});
    // A recorded folder that is no material folder is never removed.
    add("Odd1");
    qor::test::write_file(m_tmp / "elsewhere/file", "x");
    m_db.mark_downloaded("Odd1", "2K", (m_tmp / "elsewhere").string(), "", "", 100);

    m_cache->evict_to_fit(1000);
    EXPECT_TRUE(fs::exists(old_one));

    qor::test::LogCapture log;
    m_cache->evict_to_fit(0);
    EXPECT_FALSE(fs::exists(old_one));
    EXPECT_EQ(row("Old1")["is_downloaded"], 0);
    EXPECT_TRUE(fs::exists(fav));
    EXPECT_TRUE(fs::exists(local));
    EXPECT_TRUE(fs::exists(m_tmp / "elsewhere/file"));
    EXPECT_TRUE(log.contains("not a material cache folder"));

    const Json stats = m_cache->get_cache_stats();
    EXPECT_EQ(stats["count"], 3);
    EXPECT_EQ(stats["cache_dir"], lib().string());
}

namespace {

std::string png_bytes(QColor colour)
{
    QImage image(64, 64, QImage::Format_RGB888);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

}  // namespace

// The whole road with the program's own steps: a pack served over HTTP becomes a material
// folder with converted textures, a MaterialX document and a USD stage, recorded in the
// catalogue.
TEST(CacheEndToEnd, ServedPackBecomesARecordedMaterial)
{
    qor::test::TempDir tmp;
    qor::core::Database db(tmp / "library.db");
    db.upsert_material(Json{{"id", "Ground054"}, {"source", "ambientcg"}, {"name", "Ground 054"}});
    qor::test::HttpFake fake;
    fake.on("GET", "/Ground054_4K-PNG.zip",
            qor::test::FakeReply{200, {}, qor::test::build_zip({
                                              {"Ground054_4K-PNG_Color.png", png_bytes(Qt::darkGreen)},
                                              {"Ground054_4K-PNG_NormalGL.png", png_bytes(QColor(128, 128, 255))},
                                              {"Ground054_4K-PNG_Glossiness.png", png_bytes(Qt::gray)},
                                          })});
    auto steps = qor::core::DownloadWorker::default_steps();
    steps.library_dir = [&] { return tmp / "lib"; };
    CacheManager cache(db, std::nullopt, steps);

    qor::core::DownloadSource source;
    source.url = fake.url("/Ground054_4K-PNG.zip");
    source.resolution = "4K";
    source.label = "ambientCG";
    source.fmt = "PNG";
    QSignalSpy completed(cache.worker(), &qor::core::DownloadWorker::completed);
    QSignalSpy failed(cache.worker(), &qor::core::DownloadWorker::failed);
    cache.request_download("Ground054", std::vector<qor::core::DownloadSource>{source}, "1K", "JPG");
    for (int i = 0; i < 300 && completed.count() + failed.count() == 0; ++i)
        completed.wait(50);
    ASSERT_EQ(failed.count(), 0) << failed.at(0).at(1).toString().toStdString();
    ASSERT_EQ(completed.count(), 1);
    QCoreApplication::processEvents();

    const fs::path folder = tmp / "lib/materials/Ground054_1K";
    const Json row = *db.get_material("Ground054");
    EXPECT_EQ(row["is_downloaded"], 1);
    EXPECT_EQ(row["cached_resolution"], "1K");
    EXPECT_EQ(row["usda_path"], (folder / "Ground054_1K.usda").string());
    const std::string mtlx = qor::test::read_file(folder / "Ground054_1K.mtlx");
    EXPECT_NE(mtlx.find("textures/"), std::string::npos);
    EXPECT_NE(qor::test::read_file(folder / "Ground054_1K.usda").find("UsdPreviewSurface"), std::string::npos);

    const auto paths = cache.get_material_paths("Ground054");
    ASSERT_TRUE(paths);
    EXPECT_TRUE(paths->textures.count("diffuse") == 1);
    EXPECT_TRUE(paths->textures.count("normal") == 1);
    EXPECT_TRUE(paths->textures.count("roughness") == 1);  // derived from the glossiness map
    EXPECT_EQ(qor::test::read_file(fs::path(paths->textures.at("diffuse"))).substr(0, 3), "\xff\xd8\xff");
    cache.cleanup();
}
