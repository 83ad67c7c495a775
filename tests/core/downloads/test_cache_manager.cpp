/*
 * Drives a cache manager against a real SQLite catalogue, a temporary library folder and a fake
 * HTTP server, and checks the answer, the signals, the catalogue row and the files on disk. A
 * request is refused, answered from the library or queued; queued work ends in the worker's
 * completed or failed signal, which a QueuedSpy made before the request collects. The Cache
 * fixture replaces the steps that convert and write material files with tiny ones, and the last
 * test runs the default steps instead. Signals reach the spies through the event loop, so tests
 * let it run before counting.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <gtest/gtest.h>

#include "qor/core/downloads/cache_manager.h"
#include "qor/core/downloads/material_documents.h"
#include "tests/support/http_fake.h"
#include "tests/support/log_capture.h"
#include "tests/support/queued_spy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace fs = std::filesystem;
using qor::core::CacheManager;
using qor::core::Json;
using qor::test::QueuedSpy;

namespace {

// A cache manager on a real catalogue file, with light stand-ins for matching and the
// writers so that these tests look at the bookkeeping only.
class Cache : public ::testing::Test {
protected:
    // A short busy time-out, so that a locked catalogue gives up quickly.
    Cache() : m_db(m_tmp / "library.db", qor::core::Database::Options{std::chrono::milliseconds(300)})
    {
        // The lambdas that capture the fixture read it when called, so m_normalize_error can be
        // changed after the manager has been built with these steps.
        qor::core::DownloadWorker::Steps& steps = m_steps;
        steps.library_dir = [this] { return lib(); };
        steps.convert_textures = [](const fs::path&, const std::string&, const std::string&, const std::string&,
                                        const std::function<bool()>&) {};
        steps.normalize_textures = [this](const fs::path&) {
            if (!m_normalize_error.empty())
                throw std::runtime_error(m_normalize_error);
        };
        // Reports whatever file is in the folder as the diffuse map; with several, the last one
        // listed wins, so tests that look at the path keep one file. The error code makes a
        // missing folder an empty set instead of an exception.
        steps.match_textures = [](const fs::path& dir) {
            qor::core::TextureSet set;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec))
                set["diffuse"] = e.path().generic_string();
            return set;
        };
        // One byte per document keeps recorded sizes easy to add up: a pack holding "abc" ends at
        // 3 + 1 + 1 = 5.
        steps.write_mtlx = [](const std::string&, const qor::core::TextureSet&, const fs::path& p) {
            qor::test::write_file(p, "m");
        };
        steps.write_usda = [](const std::string&, const qor::core::TextureSet&, const std::string&,
                              const fs::path& p) { qor::test::write_file(p, "u"); };
        m_cache = std::make_unique<CacheManager>(m_db, std::nullopt, steps);
    }

    // cleanup() runs in the destructor body, while the database, the steps and the temporary
    // folder still exist.
    ~Cache() override { m_cache->cleanup(); }

    fs::path lib() const { return m_tmp / "lib"; }

    void add(const std::string& id, const std::string& source = "ambientcg")
    {
        m_db.upsert_material(Json{{"id", id}, {"source", source}, {"name", id}});
    }

    // Records a download of id at res with a folder of the given size on disk.
    fs::path downloaded(const std::string& id, const std::string& res, std::size_t bytes, bool favourite = false)
    {
        // The row is made first and then marked. Both document paths are recorded as empty, so the
        // integrity check has no documents to look for in such a download.
        add(id);
        const fs::path folder = lib() / "materials" / (id + "_" + res);
        qor::test::write_file(folder / "textures" / (id + "_Color.jpg"), std::string(bytes, 'x'));
        m_db.mark_downloaded(id, res, folder.string(), "", "", static_cast<std::int64_t>(bytes));
        m_db.set_favorite(id, favourite);
        return folder;
    }

    // Records a download of id at 2K whose folder holds the maps (textures/<map>.jpg) and the
    // documents, by file name: a stage (.usda) and a MaterialX document (.mtlx), either one left
    // out when not given.
    fs::path downloaded_with(const std::string& id, const std::vector<std::string>& maps,
                             const std::map<std::string, std::string>& documents)
    {
        add(id);
        const fs::path folder = lib() / "materials" / (id + "_2K");
        for (const std::string& map : maps)
            qor::test::write_file(folder / "textures" / (map + ".jpg"), "x");
        // The conditional below picks which of the two variables receives the path: .usda goes to
        // the stage, any other name to MaterialX. A variable that stays empty records that
        // document as not given.
        std::string usda, mtlx;
        for (const auto& [name, text] : documents) {
            qor::test::write_file(folder / name, text);
            (fs::path(name).extension() == ".usda" ? usda : mtlx) = (folder / name).string();
        }
        m_db.mark_downloaded(id, "2K", folder.string(), usda, mtlx, 10);
        return folder;
    }

    // The id must be in the catalogue, because the result is dereferenced without a test.
    Json row(const std::string& id) { return *m_db.get_material(id); }

    std::vector<std::string> orphan_ids()
    {
        std::vector<std::string> ids;
        for (const auto& orphan : m_cache->check_integrity())
            ids.push_back(orphan.id);
        return ids;
    }

    // Names in the library's materials folder, hidden ones included.
    std::vector<std::string> material_folders() const
    {
        // A materials folder that does not exist gives an empty list through the error code. The
        // names are sorted because directory order is unspecified.
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(lib() / "materials", ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // m_tmp must be declared before m_db, which opens its file inside it during construction.
    // Destruction runs the other way: the manager goes first, then the database, and the folder
    // last.
    qor::test::TempDir m_tmp;
    qor::core::Database m_db;
    qor::core::DownloadWorker::Steps m_steps;
    std::string m_normalize_error;
    std::unique_ptr<CacheManager> m_cache;
};

// Holds the catalogue file locked from a second connection, as another program would.
class CatalogueLock {
public:
    explicit CatalogueLock(const fs::path& path)
    {
        // gtest's ASSERT macros return from the function and cannot be used in a constructor, so
        // failures are recorded with EXPECT. BEGIN EXCLUSIVE takes the lock at once, whereas a
        // plain BEGIN would wait for the first statement that needs one.
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_conn), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(m_conn, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~CatalogueLock()
    {
        sqlite3_exec(m_conn, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_conn);
    }
    // A copy would roll back and close the same connection a second time.
    CatalogueLock(const CatalogueLock&) = delete;
    CatalogueLock& operator=(const CatalogueLock&) = delete;

private:
    sqlite3* m_conn = nullptr;
};

// Makes the entries of a folder impossible to remove, root or not, until destroyed:
// the immutable flag where the file system has it, else (for other users) a read-only mode.
class Undeletable {
public:
    explicit Undeletable(fs::path folder) : m_folder(std::move(folder))
    {
        // Setting the flag needs a privilege and a file system that supports it. The mode is tried
        // only for ordinary users, since root can delete entries in a read-only folder.
        if (set_flag(true)) {
            m_flag = true;
        } else if (geteuid() != 0) {
            fs::permissions(m_folder, fs::perms(0555), fs::perm_options::replace);
            m_mode = true;
        }
    }
    // Takes back only what was applied. The guard must be destroyed before the fixture removes its
    // temporary folder, which holds for a local variable of a test.
    ~Undeletable()
    {
        if (m_flag)
            set_flag(false);
        if (m_mode)
            fs::permissions(m_folder, fs::perms(0755), fs::perm_options::replace);
    }
    Undeletable(const Undeletable&) = delete;
    Undeletable& operator=(const Undeletable&) = delete;
    // False when neither way worked, for example as root on a file system without the flag; the
    // folder is then ordinary and a test has to skip.
    bool active() const { return m_flag || m_mode; }

private:
    bool set_flag(bool on)
    {
        const int fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return false;
        // The flags are read first and one bit is changed, so other flags of the folder survive.
        // If the read fails, nothing is written.
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    fs::path m_folder;
    bool m_flag = false;
    bool m_mode = false;
};

bool wait_for(QueuedSpy& spy, int count = 1)
{
    // The time-out is in milliseconds. The count is a total for the spy, so after one failure the
    // next is awaited with a count of 2.
    return spy.wait_for(count, 15000);
}

}  // namespace

TEST_F(Cache, RefusesUnsafeRequestsWithoutTouchingAnything)
{
    // The three refusals are an id with a path in it, a resolution in lower case and an id with no
    // catalogue row. Each still emits failed, so a listener learns of a refusal even though
    // nothing was queued.
    QueuedSpy failed(m_cache->worker(), &qor::core::DownloadWorker::failed);
    EXPECT_EQ(m_cache->request_download("../x", "http://127.0.0.1:1/x.zip"), qor::core::DownloadRequest::Refused);
    EXPECT_EQ(m_cache->request_download("Wood", "http://127.0.0.1:1/x.zip", "2k"), qor::core::DownloadRequest::Refused);
    // Safe, but not catalogued: the download queue could not record it.
    EXPECT_EQ(m_cache->request_download("Nowhere1", "http://127.0.0.1:1/x.zip", "2K"),
              qor::core::DownloadRequest::Refused);
    QCoreApplication::processEvents();  // lets the refusals' signals in
    ASSERT_EQ(failed.count(), 3);
    EXPECT_EQ(failed.at(0).at(1).toString(), "Invalid material id or resolution");
    EXPECT_EQ(failed.at(2).at(1).toString(), "Material not in the catalogue");
    EXPECT_TRUE(m_db.get_pending_downloads().empty());
}

TEST_F(Cache, AnswersFromTheLibraryWhenTheResolutionIsThere)
{
    // The stage is written after the download was recorded without one, so the request has to find
    // it and record the folder again: 100 bytes of texture plus the 5 of "stage" make 105. Asking
    // for PNG does not prevent the library answer once the resolution is there.
    const fs::path folder = downloaded("Bricks076", "2K", 100);
    qor::test::write_file(folder / "Bricks076_2K.usda", "stage");
    QueuedSpy completed(m_cache->worker(), &qor::core::DownloadWorker::completed);
    EXPECT_EQ(m_cache->request_download("Bricks076", "http://127.0.0.1:1/x.zip", "2K", "PNG"),
              qor::core::DownloadRequest::FromLibrary);
    QCoreApplication::processEvents();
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
    // Its record stays after the folder goes, which is the state that must lead to a new fetch and
    // not to a library answer.
    downloaded("Rock024", "2K", 10);
    fs::remove_all(lib() / "materials/Rock024_2K");  // recorded, but its files are gone

    QueuedSpy completed(m_cache->worker(), &qor::core::DownloadWorker::completed);
    using qor::core::DownloadRequest;
    EXPECT_EQ(m_cache->request_download("Rock023", fake.url("/pack.zip"), "2K", "tif"), DownloadRequest::Queued);
    // Already waiting: accepted, the worker fetches it once.
    EXPECT_EQ(m_cache->request_download("Rock023", fake.url("/pack.zip"), "2K"), DownloadRequest::Queued);
    // Recorded, but its files are gone: fetched again.
    EXPECT_EQ(m_cache->request_download("Rock024", fake.url("/pack.zip"), "2K"), DownloadRequest::Queued);
    ASSERT_TRUE(wait_for(completed, 2));
    QCoreApplication::processEvents();

    // Three requests leave three queue entries even though they lead to two fetches. The format
    // "tif" of the first is recorded as JPG.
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

    // Clearing resets the download columns but keeps the material's row; after that the integrity
    // check has nothing left to report.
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
    // The helper recorded it under another source; this second upsert turns it into a local
    // material and keeps its download, as the count of 3 below shows.
    m_db.upsert_material(Json{{"id", "local_mine_a1b2c3"}, {"source", "local"}, {"name", "mine"}});
    // A recorded folder that is no material folder is never removed.
    add("Odd1");
    qor::test::write_file(m_tmp / "elsewhere/file", "x");
    m_db.mark_downloaded("Odd1", "2K", (m_tmp / "elsewhere").string(), "", "", 100);

    // Four downloads of 100 bytes are recorded, 400 in all, so a limit of 1000 removes nothing.
    // With 0 every candidate is tried, and the favourite, the local material and the odd folder
    // are what remains.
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

// A catalogue locked past its busy time-out fails the download (the error text on the
// worker's failed signal) and leaves the material as it was, whether the lock comes
// while the pack is on its way or before the request.
TEST_F(Cache, ALockedCatalogueFailsTheDownloadAndKeepsTheProgramRunning)
{
    qor::test::HttpFake fake;
    fake.on("GET", "/pack.zip", qor::test::FakeReply{200, {}, qor::test::build_zip({{"Rock_Color.jpg", "abc"}})});
    add("Rock1");
    add("Rock2");
    QueuedSpy completed(m_cache->worker(), &qor::core::DownloadWorker::completed);
    QueuedSpy failed(m_cache->worker(), &qor::core::DownloadWorker::failed);

    m_cache->request_download("Rock1", fake.url("/pack.zip"));
    {
        // The pack is already requested when the lock is taken, so the worker meets it when it
        // goes to record the result. The block ends the lock before the rows are read below, as
        // those reads could otherwise hit it too.
        const CatalogueLock lock(m_tmp / "library.db");
        ASSERT_TRUE(wait_for(failed));
        EXPECT_EQ(m_cache->request_download("Rock2", fake.url("/pack.zip")), qor::core::DownloadRequest::Refused);
        QCoreApplication::processEvents();
        ASSERT_EQ(failed.count(), 2);
    }
    EXPECT_EQ(completed.count(), 0);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(failed.at(k).at(0).toString(), k == 0 ? "Rock1" : "Rock2");
        EXPECT_TRUE(failed.at(k).at(1).toString().contains("database is locked")) << failed.at(k).at(1).toString().toStdString();
    }
    EXPECT_EQ(row("Rock1")["is_downloaded"], 0);
    EXPECT_EQ(row("Rock2")["is_downloaded"], 0);
    EXPECT_EQ(fake.requests("/pack.zip").size(), 1u);  // Rock2 never reached the worker
    EXPECT_TRUE(material_folders().empty());           // nothing the catalogue does not know

    // With the lock gone, the same download goes through.
    m_cache->request_download("Rock1", fake.url("/pack.zip"));
    ASSERT_TRUE(wait_for(completed));
    EXPECT_EQ(row("Rock1")["is_downloaded"], 1);
}

// A material whose folder was deleted by hand and whose second download fails stays a
// missing download: no folder, no paths, reported by the integrity check, fetched again
// (never "already cached") when asked once more.
TEST_F(Cache, AFailedDownloadAgainLeavesTheMaterialMissing)
{
    qor::test::HttpFake fake;
    fake.on("GET", "/pack.zip", qor::test::FakeReply{200, {}, qor::test::build_zip({{"Tile_Color.jpg", "abc"}})});
    // An HTML page instead of a pack: the fetch itself works and the failure comes when the data
    // is opened as an archive.
    fake.on("GET", "/page", qor::test::FakeReply::text("<html>Please sign in</html>"));
    add("Tile1");
    QueuedSpy completed(m_cache->worker(), &qor::core::DownloadWorker::completed);
    QueuedSpy failed(m_cache->worker(), &qor::core::DownloadWorker::failed);
    m_cache->request_download("Tile1", fake.url("/pack.zip"));
    ASSERT_TRUE(wait_for(completed));
    const fs::path folder = lib() / "materials/Tile1_2K";
    ASSERT_TRUE(m_cache->get_material_paths("Tile1"));

    fs::remove_all(folder);
    EXPECT_EQ(orphan_ids(), std::vector<std::string>{"Tile1"});
    m_cache->request_download("Tile1", fake.url("/page"));
    ASSERT_TRUE(wait_for(failed));
    EXPECT_TRUE(failed.at(0).at(1).toString().contains("not a valid ZIP"));
    EXPECT_FALSE(fs::exists(folder));
    // The list includes hidden names, so an unfinished working folder left behind would be noticed
    // as well.
    EXPECT_TRUE(material_folders().empty());
    EXPECT_EQ(orphan_ids(), std::vector<std::string>{"Tile1"});
    EXPECT_FALSE(m_cache->get_material_paths("Tile1"));

    qor::test::LogCapture log;
    m_cache->request_download("Tile1", fake.url("/page"));
    ASSERT_TRUE(wait_for(failed, 2));
    EXPECT_FALSE(log.contains("already cached"));
    // Two fetches of the page show that the second request was not answered from the stale row.
    EXPECT_EQ(fake.requests("/page").size(), 2u);
    EXPECT_EQ(completed.count(), 1);
}

// A folder that is there counts as the download only with the documents recorded for it.
TEST_F(Cache, AFolderCountsOnlyWithTheDocumentsRecordedForIt)
{
    // downloaded() records no documents, so the row is marked again with both paths once the files
    // exist.
    const fs::path folder = downloaded("Doc1", "2K", 10);
    qor::test::write_file(folder / "Doc1_2K.usda", "u");
    qor::test::write_file(folder / "Doc1_2K.mtlx", "m");
    m_db.mark_downloaded("Doc1", "2K", folder.string(), (folder / "Doc1_2K.usda").string(),
                         (folder / "Doc1_2K.mtlx").string(), 12);
    ASSERT_TRUE(m_cache->get_material_paths("Doc1"));
    ASSERT_TRUE(orphan_ids().empty());

    // Both documents are written back at the start of each pass, so exactly one is missing when
    // the check runs.
    for (const char* document : {"Doc1_2K.mtlx", "Doc1_2K.usda"}) {
        SCOPED_TRACE(document);
        qor::test::write_file(folder / "Doc1_2K.usda", "u");
        qor::test::write_file(folder / "Doc1_2K.mtlx", "m");
        fs::remove(folder / document);
        EXPECT_FALSE(m_cache->get_material_paths("Doc1"));
        EXPECT_EQ(orphan_ids(), std::vector<std::string>{"Doc1"});
    }
    QueuedSpy completed(m_cache->worker(), &qor::core::DownloadWorker::completed);
    // The resolution is left out and defaults to 2K, the one recorded, so only the missing
    // document keeps the library from answering.
    m_cache->request_download("Doc1", "http://127.0.0.1:1/x.zip");
    QCoreApplication::processEvents();
    EXPECT_EQ(completed.count(), 0);  // not answered from the library
    EXPECT_EQ(m_db.get_pending_downloads().size(), 1u);
}

// A material is answered from the library only while every file its recorded documents name
// is in its folder; otherwise the same resolution is downloaded again. The documents are read
// as files on disk: one that does not parse, or that names a file outside the folder, means the
// material is not whole.
TEST_F(Cache, AMaterialIsAnsweredFromTheLibraryOnlyWithEveryFileItsDocumentsName)
{
    // This document names two files: textures/Color.jpg directly, and textures/Roughness.jpg by
    // joining the nodegraph's fileprefix with the value. The input of type string holds Gone.jpg
    // as plain text, which must not count, because no such map is written.
    const std::string mtlx =
        "<?xml version='1.0' encoding='utf-8'?>\n<materialx version=\"1.39\">\n"
        "  <tiledimage name=\"c\" type=\"color3\"><input name=\"file\" type=\"filename\" value=\"textures/Color.jpg\" /></tiledimage>\n"
        "  <nodegraph name=\"g\" fileprefix=\"textures/\">\n"
        "    <tiledimage name=\"r\" type=\"float\"><input name=\"file\" type=\"filename\" value=\"Roughness.jpg\" /></tiledimage>\n"
        "  </nodegraph>\n"
        "  <input name=\"label\" type=\"string\" value=\"Gone.jpg\" />\n"
        "</materialx>";
    // The stage names Color, Height and Normal. The @ signs inside the triple-quoted string, the
    // comment and the quoted note must be skipped, the escaped quote must not end that note early,
    // and @@@ is the long form of the same delimiter. Roughness is left to the MaterialX document,
    // so each document has a map only it names.
    const std::string usda =
        "#usda 1.0\n(\n    doc = \"\"\"names @textures/Gone.jpg@ in a string\"\"\"\n)\n"
        "# @textures/Gone.jpg@ in a comment\n"
        "def Shader \"c\" { asset inputs:file = @./textures/Color.jpg@ }\n"
        "def Shader \"h\" { asset inputs:file = @@@textures/Height.jpg@@@ }\n"
        "def Shader \"n\" { asset inputs:file = @textures/Normal.jpg@ string note = 'it\\'s @x@' }\n";
    const struct {
        const char* name;
        std::function<void(const fs::path& folder)> change;
        bool from_library;
    } cases[] = {
        {"whole", [](const fs::path&) {}, true},
        {"a map both documents name deleted", [](const fs::path& f) { fs::remove(f / "textures/Color.jpg"); }, false},
        {"a map under a file prefix deleted", [](const fs::path& f) { fs::remove(f / "textures/Roughness.jpg"); }, false},
        {"a map only the stage names deleted", [](const fs::path& f) { fs::remove(f / "textures/Height.jpg"); }, false},
        {"a map replaced by a folder",
         [](const fs::path& f) {
             // The path still exists afterwards but is a folder, so testing for existence alone
             // would not be enough.
             fs::remove(f / "textures/Normal.jpg");
             fs::create_directories(f / "textures/Normal.jpg");
         },
         false},
        {"an absolute path inside the folder",
         [](const fs::path& f) {
             qor::test::write_file(f / "Doc_2K.mtlx", "<materialx><input name=\"file\" type=\"filename\" value=\""
                                                          + (f / "textures/Color.jpg").string() + "\" /></materialx>");
         },
         true},
        {"a path out of the folder to a file that is there",
         [](const fs::path& f) {
             // The named file does exist, which leaves its place outside the material folder as
             // the one reason to reject it.
             qor::test::write_file(f.parent_path() / "Outside.jpg", "x");
             qor::test::write_file(f / "Doc_2K.mtlx",
                                   "<materialx><input name=\"file\" type=\"filename\" value=\"../Outside.jpg\" /></materialx>");
         },
         false},
        {"MaterialX that does not parse",
         [](const fs::path& f) { qor::test::write_file(f / "Doc_2K.mtlx", "<materialx><input name=\"file\""); }, false},
        {"a stage with an asset path left open",
         [](const fs::path& f) { qor::test::write_file(f / "Doc_2K.usda", "asset inputs:file = @textures/Color.jpg\n"); },
         false},
        {"a document that cannot be read",
         [](const fs::path& f) {
             // A folder under the document's name exists but cannot be read as a file.
             fs::remove(f / "Doc_2K.usda");
             fs::create_directories(f / "Doc_2K.usda");
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an id and folder of its own, so no change to a material carries over to
        // the next. The change is made after recording, as if files were touched later by hand.
        const std::string id = "Doc" + std::to_string(++n);
        const fs::path folder = downloaded_with(id, {"Color", "Roughness", "Height", "Normal"},
                                                {{"Doc_2K.mtlx", mtlx}, {"Doc_2K.usda", usda}});
        c.change(folder);
        EXPECT_EQ(m_cache->request_download(id, "http://127.0.0.1:1/x.zip", "2K"),
                  c.from_library ? qor::core::DownloadRequest::FromLibrary : qor::core::DownloadRequest::Queued);
    }
}

// A document beyond what a material document can be is not read, whatever maps it names are
// there: the material is downloaded again, and the log says why. Up to each bound it is read.
// The bounds keep the reading small (bench_material_documents has its memory and time).
TEST_F(Cache, ADocumentBeyondTheBoundsOfAMaterialDocumentIsNotRead)
{
    using qor::core::MAX_ELEMENT_DEPTH;
    using qor::core::MAX_NAMED_BYTES;
    using qor::core::MAX_NAMED_FILES;
    using qor::core::MAX_NAMED_PATH_BYTES;
    // color() below uses this to pad a path without changing what it points to: its two parts take
    // 9 bytes each, so 4096 bytes need (4096 - 18) / 2 = 2039 repeats of "./". The next longer
    // name is therefore two bytes more, not one.
    const auto repeat = [](const std::string& text, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i)
            out += text;
        return out;
    };
    // "textures/Color.jpg" written out to `bytes` bytes (an even number) with "./".
    const auto color = [&](std::size_t bytes) { return "textures/" + repeat("./", (bytes - 18) / 2) + "Color.jpg"; };
    const auto inputs = [&](const std::string& name, std::size_t count) {
        return repeat("<input name=\"f\" type=\"filename\" value=\"" + name + "\"/>", count);
    };
    const auto mtlx = [](const std::string& body) { return "<materialx version=\"1.39\">" + body + "</materialx>"; };
    // The input is the depth-th element, the document's own counted.
    const auto nested = [&](int depth) {
        // The outer materialx and the input itself are two of the levels. For 64 that leaves 62
        // nested g elements, and 63 for the refused case.
        const auto wrappers = static_cast<std::size_t>(depth - 2);
        return mtlx(repeat("<g>", wrappers) + inputs("textures/Color.jpg", 1) + repeat("</g>", wrappers));
    };
    // 1048576 / 4096 = 256 names of full length fill the byte budget exactly; 257 exceed it while
    // staying far below the 4096 names allowed, so the refusal comes from the budget.
    const std::size_t longest_names = MAX_NAMED_BYTES / MAX_NAMED_PATH_BYTES;
    // Numeric limits come as a pair: the largest document still read and the smallest step beyond
    // it. The prefix case has 65536 bytes of "./" in one attribute, which counts because prefix
    // and value are measured joined. The entity would expand to 4000 * 20000 = 80000000 bytes, but
    // the declaration alone is enough to refuse.
    const struct {
        const char* name;
        const char* document;
        std::string text;
        const char* refused;  // what the log says; null when the document is read
    } cases[] = {
        {"a name as long as a path can be", "Doc_2K.mtlx", mtlx(inputs(color(MAX_NAMED_PATH_BYTES), 1)), nullptr},
        {"a name longer", "Doc_2K.mtlx", mtlx(inputs(color(MAX_NAMED_PATH_BYTES + 2), 1)),
         "a name in it is longer than 4096 bytes"},
        {"a long file prefix over many inputs", "Doc_2K.mtlx",
         mtlx("<nodegraph name=\"g\" fileprefix=\"textures/" + repeat("./", 32 << 10) + "\">" + inputs("Color.jpg", 400)
              + "</nodegraph>"),
         "a name in it is longer than 4096 bytes"},
        {"as many names as a document may have", "Doc_2K.mtlx", mtlx(inputs("textures/Color.jpg", MAX_NAMED_FILES)),
         nullptr},
        {"one name more", "Doc_2K.mtlx", mtlx(inputs("textures/Color.jpg", MAX_NAMED_FILES + 1)),
         "it names more than 4096 files"},
        {"names adding up to the budget", "Doc_2K.mtlx", mtlx(inputs(color(MAX_NAMED_PATH_BYTES), longest_names)), nullptr},
        {"names adding up to more", "Doc_2K.mtlx", mtlx(inputs(color(MAX_NAMED_PATH_BYTES), longest_names + 1)),
         "the files it names have more than 1 MiB of names between them"},
        {"elements as deep as a document may nest", "Doc_2K.mtlx", nested(MAX_ELEMENT_DEPTH), nullptr},
        {"one level deeper", "Doc_2K.mtlx", nested(MAX_ELEMENT_DEPTH + 1), "its elements nest deeper than 64"},
        {"a document type declaration", "Doc_2K.mtlx", "<!DOCTYPE materialx>" + mtlx(inputs("textures/Color.jpg", 1)),
         "it has a document type declaration"},
        {"an entity that grows a value", "Doc_2K.mtlx",
         "<!DOCTYPE materialx [<!ENTITY e \"" + std::string(4000, 'e') + "\">]>"
             + mtlx(inputs(repeat("&e;", 20000), 1)),
         "it has a document type declaration"},
        {"a stage's asset path as long as a path can be", "Doc_2K.usda",
         "asset inputs:file = @" + color(MAX_NAMED_PATH_BYTES) + "@\n", nullptr},
        {"a stage's asset path longer", "Doc_2K.usda", "asset inputs:file = @" + color(MAX_NAMED_PATH_BYTES + 2) + "@\n",
         "a name in it is longer than 4096 bytes"},
        {"a stage's quoted asset path longer", "Doc_2K.usda",
         "asset inputs:file = @@@" + color(MAX_NAMED_PATH_BYTES + 2) + "@@@\n", "a name in it is longer than 4096 bytes"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "Big" + std::to_string(++n);
        const fs::path folder = downloaded_with(id, {"Color"}, {{c.document, c.text}});
        // Captured only from here on, so the log holds what this request wrote and nothing from
        // earlier cases.
        qor::test::LogCapture log;
        EXPECT_EQ(m_cache->request_download(id, "http://127.0.0.1:1/x.zip", "2K"),
                  c.refused ? qor::core::DownloadRequest::Queued : qor::core::DownloadRequest::FromLibrary);
        if (c.refused)
            EXPECT_TRUE(log.contains((folder / c.document).string() + " not read: " + c.refused)) << c.refused;
        else
            EXPECT_FALSE(log.contains(" not read: "));
    }
}

// A folder that cannot be removed is left recorded and the next candidate is evicted.
TEST_F(Cache, EvictionGoesOnPastAFolderThatCannotBeRemoved)
{
    const fs::path stuck = downloaded("Stuck1", "2K", 100);
    const fs::path next = downloaded("Next1", "2K", 100);
    // The guard sits on the textures folder, so the map inside cannot be deleted and the material
    // folder above it cannot be emptied.
    const Undeletable guard(stuck / "textures");
    if (!guard.active())
        GTEST_SKIP() << "no way to make a folder undeletable here";
    qor::test::LogCapture log;
    m_cache->evict_to_fit(0);
    EXPECT_TRUE(log.contains("Failed to evict Stuck1: "));
    // The row must stay downloaded because the files are still there; clearing it would leave a
    // folder the catalogue does not know.
    EXPECT_EQ(row("Stuck1")["is_downloaded"], 1);
    EXPECT_TRUE(fs::exists(stuck / "textures/Stuck1_Color.jpg"));
    EXPECT_FALSE(fs::exists(next));
    EXPECT_EQ(row("Next1")["is_downloaded"], 0);
}

// Normalisation failing fails a download (nothing recorded, no folder), but only warns
// when the paths of a material already there are asked for.
TEST_F(Cache, NormalisationFailingFailsTheDownloadButNotThePathLookUp)
{
    qor::test::HttpFake fake;
    fake.on("GET", "/pack.zip", qor::test::FakeReply{200, {}, qor::test::build_zip({{"N_Color.jpg", "abc"}})});
    add("Norm1");
    downloaded("Have1", "2K", 10);
    // Have1 was put on disk by the helper without running any step, so the error set here affects
    // only the download and the later path look-up.
    m_normalize_error = "cannot read N_Color.jpg";
    QueuedSpy failed(m_cache->worker(), &qor::core::DownloadWorker::failed);
    m_cache->request_download("Norm1", fake.url("/pack.zip"));
    ASSERT_TRUE(wait_for(failed));
    EXPECT_EQ(failed.at(0).at(1).toString(), "cannot read N_Color.jpg");
    EXPECT_EQ(row("Norm1")["is_downloaded"], 0);
    EXPECT_EQ(material_folders(), std::vector<std::string>{"Have1_2K"});

    qor::test::LogCapture log;
    const auto paths = m_cache->get_material_paths("Have1");
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->textures.count("diffuse"), 1u);
    EXPECT_TRUE(log.contains("Texture normalisation failed for Have1: cannot read N_Color.jpg"));
}

// A library folder that cannot be made is logged, and downloads into it fail with the
// reason before anything is fetched.
TEST_F(Cache, ALibraryFolderThatCannotBeMadeFailsDownloads)
{
    qor::test::write_file(m_tmp / "blocker", "a file where a folder should be");
    // The copied steps differ only in the library folder, which would lie below a plain file. The
    // capture starts before the manager is built, since the message is expected as soon as the
    // constructor is done.
    auto steps = m_steps;
    steps.library_dir = [this] { return m_tmp / "blocker/lib"; };
    qor::test::LogCapture log;
    CacheManager blocked(m_db, std::nullopt, steps);
    EXPECT_TRUE(log.contains("Cannot create library dir " + (m_tmp / "blocker/lib").string()));

    qor::test::HttpFake fake;
    fake.on("GET", "/pack.zip", qor::test::FakeReply{200, {}, qor::test::build_zip({{"W_Color.jpg", "abc"}})});
    add("Wall1");
    QueuedSpy failed(blocked.worker(), &qor::core::DownloadWorker::failed);
    blocked.request_download("Wall1", fake.url("/pack.zip"));
    ASSERT_TRUE(wait_for(failed));
    EXPECT_TRUE(failed.at(0).at(1).toString().contains("Not a directory")) << failed.at(0).at(1).toString().toStdString();
    EXPECT_TRUE(fake.requests("/pack.zip").empty());
    EXPECT_EQ(row("Wall1")["is_downloaded"], 0);
    // The fixture's destructor cleans up only its own manager, so this second one is cleaned up
    // here while the shared database and the fake are alive.
    blocked.cleanup();
}

namespace {

std::string png_bytes(QColor colour)
{
    // A plain 64 by 64 image is encoded in memory, giving the real steps something they can decode
    // without an image file on disk.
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
    // Declared first so that the folder and the database outlive the manager that uses them; the
    // fixture's light steps play no part.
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
    // Only the destination is replaced; conversion, matching and both writers stay the program's
    // own.
    auto steps = qor::core::DownloadWorker::default_steps();
    steps.library_dir = [&] { return tmp / "lib"; };
    CacheManager cache(db, std::nullopt, steps);

    // The source offers a 4K PNG pack while 1K JPG is requested, so the folder and the row carry
    // 1K and the textures have to be converted.
    qor::core::DownloadSource source;
    source.url = fake.url("/Ground054_4K-PNG.zip");
    source.resolution = "4K";
    source.label = "ambientCG";
    source.fmt = "PNG";
    QueuedSpy completed(cache.worker(), &qor::core::DownloadWorker::completed);
    QueuedSpy failed(cache.worker(), &qor::core::DownloadWorker::failed);
    cache.request_download("Ground054", std::vector<qor::core::DownloadSource>{source}, "1K", "JPG");
    // Waiting for either signal lets a failure end the wait at once instead of running into the
    // time-out. The text streamed after the assertion is evaluated only if it fails, so
    // failed.at(0) is not reached when the list is empty.
    QTest::qWaitFor([&] { return completed.count() + failed.count() > 0; }, 15000);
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
    // These three bytes open a JPEG file: the colour map arrived as PNG and was really re-encoded,
    // not just renamed.
    EXPECT_EQ(qor::test::read_file(fs::path(paths->textures.at("diffuse"))).substr(0, 3), "\xff\xd8\xff");
    cache.cleanup();
}
