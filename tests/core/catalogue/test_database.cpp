// The catalogue file, its schema, the per-thread connections, the transaction scope and the
// table of connected DCC clients.
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "qor/core/catalogue/database.h"
#include "tests/core/catalogue/database_fixture.h"
#include "tests/support/log_capture.h"

using qor::core::Connection;
using qor::core::Database;
using qor::core::IntegrityError;
using qor::core::Json;
using qor::core::OperationalError;
using qor::test::DatabaseTest;

namespace {

// Reads names from sqlite_master and leaves out what SQLite makes for itself. The first pattern
// drops entries such as sqlite_sequence and the automatic indexes behind primary keys. The second
// drops the shadow tables of the full-text index but keeps materials_fts itself, since the pattern
// needs at least one more character after "materials_fts".
std::set<std::string> schema_names(DatabaseTest& t, const std::string& type)
{
    std::set<std::string> names;
    for (const auto& row : t.db->connect([&](Connection& c) {
             return c.execute("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' "
                              "AND name NOT LIKE 'materials_fts_%'",
                              {type});
         }))
        names.insert(row["name"].get<std::string>());
    return names;
}

// FTS5's own check that the index holds exactly the current text of the content table.
void expect_index_in_step(DatabaseTest& t)
{
    // The INSERT is an FTS5 command and stores no row. The rank of 1 makes the check compare the
    // index with the content table; without it, an index over external content is tested just for
    // being consistent in itself.
    EXPECT_NO_THROW(t.db->connect([](Connection& c) {
        c.execute("INSERT INTO materials_fts(materials_fts, rank) VALUES ('integrity-check', 1)");
    }));
}

// Returns the rowids matching an FTS5 query. The statement has no ORDER BY, so callers compare
// against one hit or none; a test expecting several would have to settle the order first.
std::vector<std::int64_t> fts_hits(DatabaseTest& t, const std::string& match)
{
    std::vector<std::int64_t> ids;
    for (const auto& row : t.rows("SELECT rowid FROM materials_fts WHERE materials_fts MATCH ?", {match}))
        ids.push_back(row["rowid"].get<std::int64_t>());
    return ids;
}

}  // namespace

TEST_F(DatabaseTest, CreatesFolderChainAndWholeSchema)
{
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "library.db"));
    // The sets are compared whole, so an extra table fails this as surely as a missing one. The
    // same holds for the indexes and triggers below, and a schema change has to be entered here
    // too.
    EXPECT_EQ(schema_names(*this, "table"),
              (std::set<std::string>{"materials", "materials_fts", "download_queue", "connections", "collections",
                                     "collection_members", "catalogue_syncs"}));
    EXPECT_EQ(schema_names(*this, "index"),
              (std::set<std::string>{"idx_materials_category", "idx_materials_source", "idx_materials_favorite",
                                     "idx_materials_downloaded", "idx_materials_name", "idx_materials_times_applied",
                                     "idx_materials_last_used", "idx_materials_download_count",
                                     "idx_collection_members_material"}));
    EXPECT_EQ(schema_names(*this, "trigger"), (std::set<std::string>{"materials_ai", "materials_ad", "materials_au"}));
    // WAL mode is stored in the database file, while foreign_keys belongs to a single connection
    // and has to be switched on again each time one is opened.
    EXPECT_EQ(rows("PRAGMA journal_mode").front()["journal_mode"], "wal");
    EXPECT_EQ(rows("PRAGMA foreign_keys").front()["foreign_keys"], 1);

    // The column order of a record is the table's.
    std::vector<std::string> columns;
    // table_info lists columns in the order of the table, and comparing vectors rather than sets
    // catches two columns that have changed places.
    for (const auto& row : rows("PRAGMA table_info(materials)"))
        columns.push_back(row["name"]);
    EXPECT_EQ(columns, qor::core::material_columns());
}

TEST(DatabaseDefaultPlace, LivesInThePerUserDataFolderMadeOnFirstUse)
{
    // The test runner gives every suite a private home; point the data folder at a fresh one.
    qor::test::TempDir home;
    const char* previous = std::getenv("XDG_DATA_HOME");
    // The text is copied before setenv runs, because changing the variable may invalidate the
    // pointer from getenv. Afterwards the pointer is tested for null but not read through.
    const std::string saved = previous != nullptr ? previous : "";
    // Neither "a" nor "b" exists yet, so opening the database has to create the whole chain of
    // folders, not just the last one.
    setenv("XDG_DATA_HOME", (home / "a" / "b").c_str(), 1);
    {
        Database db;
        EXPECT_EQ(db.db_path(), home / "a" / "b" / "qor" / "library.db");
        EXPECT_TRUE(std::filesystem::exists(db.db_path()));
        EXPECT_EQ(db.get_material_count(), 0);
    }
    // A variable that was unset is removed again rather than set to an empty string, so later
    // tests in this process find the environment as it was.
    if (previous != nullptr)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

TEST_F(DatabaseTest, OpeningAgainKeepsRowsAndLogsNothing)
{
    add("m1", "Oak");
    // Capture starts after the fixture's own database is open and the row is in, so what it holds
    // can come just from the second opening.
    qor::test::LogCapture log;
    Database again(db->db_path());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(again.get_material_count(), 1);
    EXPECT_EQ(db->get_material_count(), 1);
}

TEST(DatabaseMigration, OldFileGainsNotesColumn)
{
    qor::test::TempDir dir;
    const auto path = dir / "library.db";
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // This table has 26 columns and no notes. The row goes in before the catalogue class sees the
    // file, so the upgrade has to cope with existing data as well as an old layout.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE materials (id TEXT PRIMARY KEY, source TEXT NOT NULL DEFAULT 'ambientcg', "
                           "name TEXT NOT NULL, display_name TEXT, category TEXT NOT NULL DEFAULT 'Uncategorized', "
                           "sub_category TEXT DEFAULT '', tags TEXT DEFAULT '[]', ai_tags TEXT DEFAULT '[]', "
                           "ai_tag_metadata TEXT DEFAULT '{}', preview_url TEXT, local_thumb_path TEXT, "
                           "usda_path TEXT, mtlx_path TEXT, resolutions TEXT DEFAULT '[]', "
                           "available_maps TEXT DEFAULT '[]', download_count INTEGER DEFAULT 0, "
                           "is_downloaded INTEGER DEFAULT 0, cached_resolution TEXT, cache_path TEXT, "
                           "cache_size_bytes INTEGER DEFAULT 0, times_applied INTEGER DEFAULT 0, first_used TEXT, "
                           "last_used TEXT, is_favorite INTEGER DEFAULT 0, date_added TEXT, "
                           "metadata TEXT DEFAULT '{}');"
                           "INSERT INTO materials (id, name) VALUES ('old1', 'Old');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    Database db(path);
    const auto record = db.get_material("old1");
    ASSERT_TRUE(record);
    // The row was written before the column existed, yet it must read as an empty string and not
    // as null. The 26 old columns plus notes give the 27 fields checked next.
    EXPECT_EQ((*record)["notes"], "");
    EXPECT_EQ(record->size(), 27u);
}

TEST_F(DatabaseTest, FullTextIndexFollowsInsertUpdateAndDelete)
{
    add("m1", "Mossy Rock", {{"tags", Json::array({"stone"})}});
    // The primary key is text, so the row has a separate integer rowid, and that is what links it
    // to its entry in the index.
    const auto rowid = column("m1", "rowid").get<std::int64_t>();
    EXPECT_EQ(fts_hits(*this, "mossy"), std::vector<std::int64_t>{rowid});
    expect_index_in_step(*this);

    db->track_usage("m1");  // a column outside the index
    expect_index_in_step(*this);
    // "stone" occurs in the tags and not in the name, so this hit shows that tags are indexed too
    // and that the usage update left them alone.
    EXPECT_EQ(fts_hits(*this, "stone"), std::vector<std::int64_t>{rowid});

    // Adding an id that is already there changes the row in place. The hit for "gravel" is
    // compared with the rowid read at the start, so the row must keep it, and the words of the old
    // name must leave the index.
    add("m1", "Wet Gravel");
    expect_index_in_step(*this);
    EXPECT_TRUE(fts_hits(*this, "mossy").empty());
    EXPECT_EQ(fts_hits(*this, "gravel"), std::vector<std::int64_t>{rowid});

    db->delete_material("m1");
    expect_index_in_step(*this);
    EXPECT_TRUE(fts_hits(*this, "gravel").empty());
}

TEST_F(DatabaseTest, ScopeOpensTransactionAtFirstWriteAndRollsBackOnFailure)
{
    // A read leaves the connection outside a transaction, the first write opens one, and the end
    // of the scope commits it. The check after the scope looks at the same connection, because
    // thread_conn gives the one belonging to the calling thread.
    db->connect([](Connection& c) {
        c.execute("SELECT COUNT(*) FROM materials");
        EXPECT_FALSE(c.in_transaction());
        c.execute("INSERT INTO materials (id, name) VALUES ('a', 'A')");
        EXPECT_TRUE(c.in_transaction());
    });
    EXPECT_FALSE(db->thread_conn().in_transaction());

    // The first two statements succeed and the third breaks the primary key. All three must be
    // undone together: the count stays 1, so 'b' is gone, and the name of 'a' is "A" again rather
    // than "changed".
    EXPECT_THROW(db->connect([](Connection& c) {
        c.execute("INSERT INTO materials (id, name) VALUES ('b', 'B')");
        c.execute("UPDATE materials SET name = 'changed' WHERE id = 'a'");
        c.execute("INSERT INTO materials (id, name) VALUES ('a', 'again')");  // primary key taken
    }),
                 IntegrityError);
    EXPECT_FALSE(db->thread_conn().in_transaction());
    EXPECT_EQ(db->get_material_count(), 1);
    EXPECT_EQ(column("a", "name"), "A");

    // A body that fails with an error of its own rolls back just the same.
    EXPECT_THROW(db->connect([](Connection& c) {
        c.execute("DELETE FROM materials");
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(db->get_material_count(), 1);
}

TEST_F(DatabaseTest, ConstraintsRefuseOrphanRowsAndDuplicateNames)
{
    add("m1", "Oak");
    // The material does not exist, so the foreign key refuses the queue row. The two calls to
    // add_to_collection try both ends of the link in turn, first an unknown material and then an
    // unknown collection.
    EXPECT_THROW(db->queue_download("nope"), IntegrityError);
    const auto c1 = db->create_collection("Wood");
    EXPECT_THROW(db->add_to_collection(c1, "nope"), IntegrityError);
    EXPECT_THROW(db->add_to_collection("no-such-collection", "m1"), IntegrityError);
    EXPECT_THROW(db->create_collection("Wood"), IntegrityError);
    EXPECT_TRUE(rows("SELECT * FROM download_queue").empty());
    EXPECT_TRUE(rows("SELECT * FROM collection_members").empty());
    EXPECT_EQ(db->get_collections().size(), 1u);
}

TEST(DatabaseLocks, WriteWaitingPastBusyTimeoutFailsAndLeavesNothing)
{
    qor::test::TempDir dir;
    Database holder(dir / "library.db");
    Database waiter(dir / "library.db", Database::Options{std::chrono::milliseconds(150)});
    // The insert opens a transaction that lasts until this body returns, so the write lock is held
    // throughout the waiter's attempt. Both objects are used on one thread, which works because
    // each has its own connection.
    holder.connect([&](Connection& c) {
        c.execute("INSERT INTO connections (dcc_type, connected_at) VALUES ('maya', 'x')");
        // The holder's write lock is still held: a writer on another connection waits, then fails.
        const auto start = std::chrono::steady_clock::now();
        try {
            waiter.add_connection("houdini");
            ADD_FAILURE() << "write went through a held lock";
        } catch (const OperationalError& e) {
            EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
            // SQLite keeps the primary result code in the low byte of an extended one. For
            // example, SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, which is SQLITE_BUSY.
            EXPECT_EQ(e.code() & 0xFF, SQLITE_BUSY);
        }
        // The bound sits 10 ms below the 150 ms timeout to leave room for timer rounding. It shows
        // that the writer really waited instead of failing at once.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
        EXPECT_FALSE(waiter.thread_conn().in_transaction());
    });
    const auto rows = waiter.get_connections();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].dcc_type, "maya");
}

TEST(DatabaseConnections, TwoObjectsOnOneThreadHaveTwoConnections)
{
    qor::test::TempDir dir;
    Database a(dir / "library.db");
    Database b(dir / "library.db");
    a.connect([&](Connection& c) {
        c.execute("INSERT INTO materials (id, name) VALUES ('m1', 'Oak')");
        // In WAL mode the reader is not blocked by the open write; it sees the last committed
        // state, which has no such row. On a shared connection the row would already be visible.
        EXPECT_FALSE(b.get_material("m1"));  // not committed yet
    });
    EXPECT_TRUE(b.get_material("m1"));
    EXPECT_NE(&a.thread_conn(), &b.thread_conn());
}

TEST(DatabaseConnections, ClosedWhenThreadEndsAndWhenObjectGoes)
{
    qor::test::TempDir dir;
    const auto path = dir / "library.db";
    std::optional<Database> db;
    std::thread([&] { db.emplace(path); }).join();  // made on a thread that has ended since
    EXPECT_EQ(db->open_connection_count(), 0u);

    // The worker raises "used" once its connection is open, then stays alive until "release" is
    // set. Without that wait the thread could end, and its connection close, before the count of 1
    // is taken.
    std::atomic<bool> used{false};
    std::atomic<bool> release{false};
    std::thread worker([&] {
        db->add_connection("maya");
        used = true;
        while (!release)
            std::this_thread::yield();
    });
    while (!used)
        std::this_thread::yield();
    EXPECT_EQ(db->open_connection_count(), 1u);
    release = true;
    worker.join();
    EXPECT_EQ(db->open_connection_count(), 0u);
    // With every connection closed, SQLite folds the journal back into the file.
    EXPECT_FALSE(std::filesystem::exists(dir / "library.db-wal"));

    // This opens a connection on the main thread, which brings the journal file back. The thread
    // goes on living, so it is the reset that has to close the connection this time.
    db->get_material_count();
    EXPECT_TRUE(std::filesystem::exists(dir / "library.db-wal"));
    db.reset();
    EXPECT_FALSE(std::filesystem::exists(dir / "library.db-wal"));
}

TEST(DatabaseConnections, NewObjectInOldObjectsPlaceGetsItsOwnFile)
{
    qor::test::TempDir dir;
    std::optional<Database> db;  // the second object lives at the first one's address
    db.emplace(dir / "first.db");
    db->connect([](Connection& c) { c.execute("INSERT INTO materials (id, name) VALUES ('m1', 'Oak')"); });
    db.reset();
    db.emplace(dir / "second.db");
    // A lookup of the thread's connection by object address alone would find the one opened for
    // first.db and count 1 here. The last line reopens first.db to show that its row was kept
    // there.
    EXPECT_EQ(db->get_material_count(), 0);
    EXPECT_EQ(Database(dir / "first.db").get_material_count(), 1);
}

// In WAL mode a transaction that has read and then tries to write fails at once if another
// connection committed in between, and waiting does not help. One thread reads before it writes
// while the other keeps committing, so such a clash would show up here.
TEST_F(DatabaseTest, ThreadsReadingThenWritingNeverFailOnStaleSnapshots)
{
    add("m1", "Oak");
    constexpr int ROUNDS = 150;
    std::atomic<int> failures{0};
    std::string first_error;
    std::mutex error_mutex;
    // An exception leaving a thread's function would end the process, so each round is caught and
    // counted. The mutex covers both the count and the text, so first_error is set once, and it is
    // read after both threads have been joined.
    auto guard = [&](auto&& body) {
        try {
            body();
        } catch (const std::exception& e) {
            std::lock_guard lock(error_mutex);
            if (failures++ == 0)
                first_error = e.what();
        }
    };
    std::thread reader_writer([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            guard([&] {
                db->connect([&](Connection& c) {
                    const auto before = c.execute("SELECT times_applied FROM materials WHERE id = 'm1'");
                    // This writes notes and leaves times_applied alone, so it cannot undo an
                    // increment made by the other thread. That is why the final count must be
                    // exactly ROUNDS.
                    c.execute("UPDATE materials SET notes = ? WHERE id = 'm1'", {before.front()["times_applied"].dump()});
                });
            });
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            guard([&] {
                db->track_usage("m1");
                db->search_materials("oak");
            });
        }
    });
    reader_writer.join();
    writer.join();
    EXPECT_EQ(failures.load(), 0) << first_error;
    EXPECT_EQ(column("m1", "times_applied"), ROUNDS);
}

// --- Connected DCC clients -----------------------------------------------------------------

TEST_F(DatabaseTest, ConnectionIdsStartAtOneAndAreNeverReused)
{
    EXPECT_EQ(db->add_connection("maya"), 1);
    db->clear_connections();
    // The table is empty at this point, and a plain SQLite rowid would start again at 1. Getting 2
    // shows that the last number used is remembered apart from the rows.
    EXPECT_EQ(db->add_connection("maya"), 2);
    db->clear_connections();
    EXPECT_TRUE(db->get_connections().empty());
    EXPECT_EQ(Database(db->db_path()).add_connection("blender"), 3);  // nor in a later run
}

TEST_F(DatabaseTest, ConnectionRowsFollowHelloHeartbeatAndDrop)
{
    const auto houdini = db->add_connection("houdini", "karma", "20.5", true);
    const auto maya = db->add_connection("maya");
    auto rows = db->get_connections();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dcc_type, "houdini");
    EXPECT_EQ(rows[0].renderer, "karma");
    EXPECT_EQ(rows[0].dcc_version, "20.5");
    EXPECT_EQ(rows[0].usd_support, 1);
    EXPECT_EQ(rows[0].last_heartbeat, rows[0].connected_at);
    EXPECT_EQ(rows[1].usd_support, 0);
    EXPECT_FALSE(rows[1].renderer);
    EXPECT_FALSE(rows[1].dcc_version);

    // The pause keeps the heartbeat from getting the same timestamp as the connection, which the
    // strict comparison below would reject.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    db->update_heartbeat(houdini);
    rows = db->get_connections();
    EXPECT_GT(*rows[0].last_heartbeat, rows[0].connected_at);
    EXPECT_EQ(rows[1].last_heartbeat, rows[1].connected_at);

    // An unknown id is not an error for either call; it matches no row and nothing changes.
    EXPECT_NO_THROW(db->update_heartbeat(999));
    EXPECT_NO_THROW(db->remove_connection(999));
    db->remove_connection(maya);
    rows = db->get_connections();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, houdini);
}

TEST_F(DatabaseTest, BridgeThreadsWriteConnectionsAtOnce)
{
    constexpr int CLIENTS = 6;
    constexpr int BEATS = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < CLIENTS; ++t) {
        // The number t is captured by value because the loop goes on changing it while the threads
        // run. The rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            try {
                const auto id = db->add_connection("dcc" + std::to_string(t));
                for (int i = 0; i < BEATS; ++i)
                    db->update_heartbeat(id);
                // Clients 0, 2 and 4 remove their rows and 1, 3 and 5 leave theirs, so 3 rows
                // remain, which is CLIENTS / 2.
                if (t % 2 == 0)
                    db->remove_connection(id);
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(db->get_connections().size(), static_cast<std::size_t>(CLIENTS / 2));
}
