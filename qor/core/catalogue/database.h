#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QMetaType>

#include "qor/core/common/json_text.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qor::core {

struct ConnectionSlot;

// One row of the materials table as an open key/value record: the 27 catalogue columns
// (any subset on the way in), list and map columns decoded on the way out.
using MaterialRecord = Json;

// SQLite failures, sorted the way callers tell them apart: OperationalError for what the
// database could not do right now (busy, locked, I/O, a refused full-text query, a missing
// table), IntegrityError for a broken constraint, ProgrammingError for a statement that was
// handed the wrong values. code() is SQLite's extended result code (0 when none applies).
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& message, int code) : std::runtime_error(message), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

class OperationalError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

class IntegrityError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

class ProgrammingError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// The catalogue file's default place: library.db in the per-user data folder.
std::filesystem::path default_db_path();

// The text typed into the search box as an FTS5 query: every run of word characters becomes
// a quoted prefix term ("worn"* "metal"*); nothing else survives, so the text never reaches
// FTS5 as query syntax. Empty when the text holds no word character.
std::string fts_query(std::string_view query);

// Keeps the keys of a record that are catalogue columns, in the record's order; warns once
// about the others.
MaterialRecord validate_columns(const MaterialRecord& material);

// The 27 catalogue columns in table order.
const std::vector<std::string>& material_columns();

struct SearchFilters {
    std::string category;       // "" or "All": any
    bool favorites_only = false;
    bool downloaded_only = false;
    std::string source;         // "" or "All": any
    std::string collection_id;  // "": any
    std::string resolution;     // "" or "All": any
    std::int64_t limit = 0;     // 0: no limit
};

struct FacetCounts {
    std::int64_t total = 0;
    std::map<std::string, std::int64_t> source;
    std::map<std::string, std::int64_t> category;
};

// The sort orders of the material grid, by the names the sort box shows. Every order but "Name"
// puts the highest or latest value first, a null counting as 0 (the empty text for
// last_used); equal keys keep the name order. Names that tie are ordered by id.
inline constexpr const char* SORT_NAME = "Name";
inline constexpr const char* SORT_MOST_USED = "Most Used";            // times_applied
inline constexpr const char* SORT_RECENTLY_USED = "Recently Used";    // last_used, compared as text
inline constexpr const char* SORT_POPULARITY = "Popularity";          // download_count

// What one card of the grid, its tooltip, its badges, its menus and its sort need of a
// material: a narrow slice of its row, cheap to fetch a page at a time. Columns that may be
// null are optional; found is false when no row had the id asked for.
struct CardRow {
    bool found = false;
    std::string id;
    std::string source;
    std::string name;
    std::optional<std::string> display_name;
    std::string category;
    std::optional<std::string> sub_category;
    std::optional<std::int64_t> is_downloaded;
    std::optional<std::string> cached_resolution;
    std::optional<std::int64_t> is_favorite;
    std::optional<std::string> notes;
    std::optional<std::int64_t> times_applied;
    std::optional<std::string> last_used;
    std::optional<std::int64_t> download_count;
    std::optional<std::string> preview_url;
    std::optional<std::string> local_thumb_path;

    // The same fields as a record with get_material's keys and values (nulls as null), in
    // the table's column order; an empty record when the row was not found.
    MaterialRecord to_record() const;
};

// What a provider's last sync of its whole catalogue was made from, kept with the catalogue so
// that the same catalogue can be stamped again later without writing it row by row.
struct SyncMark {
    std::string fingerprint;   // of what the records were made from
    std::int64_t entries = 0;  // entries that source held
    std::int64_t records = 0;  // records written, a repeated id counted each time
};

// How far a batch edit got: the first `written` ids of the batch were written (all of them
// unless `error` ended the batch at the next one), and which of those the catalogue holds.
struct BatchEdit {
    std::size_t written = 0;
    std::vector<std::string> catalogued;  // in the batch's order; an id given twice is listed twice
    std::exception_ptr error;
};

struct CollectionRow {
    std::string id;
    std::string name;
    std::string created_at;
    std::int64_t member_count = 0;
};

struct CollectionRef {
    std::string id;
    std::string name;
};

struct DownloadQueueRow {
    std::int64_t id = 0;
    std::string material_id;
    std::string resolution;
    std::string format;
    std::string status;
    double progress = 0.0;
    std::optional<std::string> error_message;
    std::string queued_at;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
};

struct CacheStats {
    std::int64_t count = 0;
    std::int64_t total_bytes = 0;
};

struct ConnectionRow {
    std::int64_t id = 0;
    std::string dcc_type;
    std::optional<std::string> renderer;
    std::optional<std::string> dcc_version;
    std::int64_t usd_support = 0;
    std::string connected_at;
    std::optional<std::string> last_heartbeat;
};

// One thread's SQLite connection to a catalogue file, with the transaction rule of the
// catalogue: the first statement that changes data (INSERT, UPDATE, DELETE, REPLACE) opens a
// deferred transaction when none is open; reads and schema statements run on their own. So
// a scope that reads and then writes takes its write snapshot only when it starts writing.
// Rows come back as ordered records keyed by column name in select order.
class Connection {
public:
    using Row = Json;
    using Params = std::vector<Json>;

    // Opens the file, made when missing. A file shorter than one page beside a write-ahead log
    // that holds its pages is not opened: that throws the DatabaseError of a damaged file.
    Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One statement with positional (?) values; every row of its result.
    std::vector<Row> execute(std::string_view sql, const Params& params = {});
    // One statement with named (:name) values taken from a record.
    std::vector<Row> execute_named(std::string_view sql, const Json& params);
    // The same statement once per list of positional values.
    void execute_many(std::string_view sql, const std::vector<Params>& params);
    // Several statements; commits any open transaction first, each statement on its own.
    void execute_script(std::string_view sql);
    std::int64_t last_insert_rowid() const;
    // Rows changed by the latest INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    bool in_transaction() const;
    // Moves whenever this connection runs a statement that may change the file (or rolls one
    // back); with PRAGMA data_version, which moves on other connections' commits, it tells
    // whether an answer read earlier on this connection still holds.
    std::uint64_t write_counter() const { return m_write_counter; }
    void commit();
    void rollback();
    // Holds back the write-back of the WAL into the file (the automatic checkpoint) that a
    // commit past a thousand pages does: for the rewrite of a whole catalogue on a worker
    // thread, whose end then writes the pages back while the thread that waited for the
    // catalogue goes on. Its own work is written back when it closes; a log already that long
    // when it begins a write is written back first. Called before the write begins.
    void put_off_checkpoint();
    // Opens the write transaction ("BEGIN", or "BEGIN IMMEDIATE" to take the write lock at
    // once), first writing back the log as put_off_checkpoint says.
    void begin_write(bool immediate);

    // A prepared statement from the connection's cache, reset and cleared. Calls bind with
    // positional values and opens the implicit transaction when the statement writes.
    class Statement;
    Statement prepare(std::string_view sql);

    sqlite3* handle() const { return m_db; }

private:
    struct Cached;
    sqlite3_stmt* compile(std::string_view sql);
    // Closes the handle, with no checkpoint once the file is marked damaged.
    void close();
    static int after_commit(void* connection, sqlite3* db, const char* name, int pages);
    // Whether the write-ahead log may hold a thousand pages or more.
    bool log_is_long();

    std::filesystem::path m_path;
    // While the connection counts as open on its file.
    std::string m_use_key;
    sqlite3* m_db = nullptr;
    std::map<std::string, std::unique_ptr<Cached>, std::less<>> m_cache;
    std::uint64_t m_use_counter = 0;
    std::uint64_t m_write_counter = 0;
    int m_scope_depth = 0;
    bool m_checkpoint_due = false;
    std::int64_t m_page_size = 0;

    // The facet counts last read on this connection and the state of the file they describe.
    struct FacetMemo {
        std::int64_t data_version = 0;
        std::int64_t total_changes = 0;
        std::uint64_t write_counter = 0;
        FacetCounts counts;
    };
    std::optional<FacetMemo> m_facet_memo;

    friend class Database;
};

// A statement ready to run: bind values, then step through rows. Resets itself when it ends.
class Connection::Statement {
public:
    Statement(Connection& connection, sqlite3_stmt* stmt, bool writes, Cached* cached);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const Json& value);
    // As bind, but text is handed to SQLite without a copy: the value must stay alive and
    // unchanged until the statement has run.
    void bind_ref(int index, const Json& value);
    void bind_text(int index, std::string_view text);
    void bind_int(int index, std::int64_t value);
    void bind_null(int index);
    // Moves to the next row; false at the end.
    bool step();
    int column_count() const;
    Json column_value(int index) const;
    std::string column_name(int index) const;
    std::int64_t column_int(int index) const;
    std::optional<std::string> column_text(int index) const;
    Row row() const;
    std::vector<Row> all_rows();
    sqlite3_stmt* handle() const { return m_stmt; }

private:
    Connection& m_connection;
    sqlite3_stmt* m_stmt;
    bool m_writes;
    Cached* m_cached;
    bool m_begun = false;
    bool m_counted = false;
};

// The material catalogue: one SQLite file with full-text search, collections, usage and
// download bookkeeping and the table of connected DCC clients. Any thread may call it; each
// thread works on its own connection, opened at its first call and closed when the thread
// ends or the catalogue object is destroyed, whichever comes first. Every operation is one
// transaction. SQLite's locking, the WAL journal and the busy time-out order the threads.
class Database {
public:
    struct Options {
        std::chrono::milliseconds busy_timeout{10000};
    };

    Database();
    explicit Database(const std::filesystem::path& db_path);
    Database(const std::filesystem::path& db_path, Options options);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& db_path() const { return m_db_path; }

    // Runs body(Connection&) as one transaction on the calling thread's connection: commits
    // when it returns, rolls back and rethrows when it or the commit throws. A scope opened
    // inside another joins it.
    template <typename Body>
    auto connect(Body&& body) -> decltype(body(std::declval<Connection&>()));

    // The calling thread's connection, opened on its first request.
    Connection& thread_conn();
    // Connections of this object still open (all threads).
    std::size_t open_connection_count() const;

    // Materials. An upsert leaves a catalogued row whose columns already hold the record's
    // values as it is, but for date_added, which every upsert stamps; only a change of indexed
    // text re-indexes the row's full-text entry.
    void upsert_material(const MaterialRecord& material);
    void upsert_materials_batch(const std::vector<MaterialRecord>& materials);
    // A provider's whole catalogue: upsert_materials_batch, and in the same transaction the
    // mark of what it was made from, with the time stamp the batch wrote and the number of rows
    // holding it. An empty list forgets the source's mark.
    void upsert_synced_catalogue(const std::string& source, const std::vector<MaterialRecord>& materials,
                                 const SyncMark& mark);
    // When the last synced catalogue of the source had this fingerprint and every row it wrote
    // still holds that sync's stamp (every write of a row stamps date_added, so no writer has
    // changed or removed one since), stamps those rows with the current time in one statement,
    // which is all a batch upsert of the same records would change, and returns the mark.
    // Otherwise changes nothing and returns none. Not for use inside another scope.
    std::optional<SyncMark> restamp_synced_catalogue(const std::string& source, const std::string& fingerprint);
    // The same test of the mark and the rows, without writing: when they pass, the stamp of
    // this moment is held for settle_restamp() to write, and the mark is returned. A start uses
    // it to show its window before the rows are stamped. The rows end as if stamped now: any
    // write that has stamped or removed one of them since keeps its effect, and a newer sync's
    // mark is left alone. Whatever reads the stamps or the marks settles it first.
    std::optional<SyncMark> restamp_synced_catalogue_later(const std::string& source,
                                                           const std::string& fingerprint);
    // Writes the stamp held by restamp_synced_catalogue_later, if any (once; a failed write
    // leaves the rows as they were). Not for use inside another scope.
    void settle_restamp();
    bool restamp_pending() const;
    std::optional<MaterialRecord> get_material(const std::string& material_id);
    std::vector<MaterialRecord> get_all_materials(const std::string& source = {});
    std::vector<MaterialRecord> search_materials(std::string_view query,
                                                 const SearchFilters& filters = {});
    std::vector<std::string> get_categories();
    // The non-empty categories of the materials whose source is not `source`, in byte order:
    // what the import dialogs offer, read without loading a record.
    std::vector<std::string> get_categories_except_source(const std::string& source);
    std::vector<std::string> get_sources();
    // Rows per source and per category over the whole catalogue. The last answer is kept per
    // connection and reused while neither SQLite's data_version (commits by other
    // connections) nor this connection's own write counter has moved.
    FacetCounts get_facet_counts();
    std::int64_t get_material_count();

    // The grid's rows for a filter state: the ids of the materials search_materials would
    // return, already in the final order of sort_order (SORT_NAME and its siblings; any other
    // text keeps the name order). One statement; no record is built. filters.limit, when not
    // 0, keeps the first rows of that final order. A query the full-text engine refuses gives
    // an empty list, as in search_materials.
    std::vector<std::string> material_ids(std::string_view query, const SearchFilters& filters = {},
                                          std::string_view sort_order = SORT_NAME);
    // The card fields of the given materials in one statement; result[i] belongs to ids[i]
    // (found false when that id has no row).
    std::vector<CardRow> card_rows(const std::vector<std::string>& ids);
    // The source of each given material in one statement (a null one as empty text); result[i]
    // belongs to ids[i], none when that id has no row.
    std::vector<std::optional<std::string>> material_sources(const std::vector<std::string>& ids);

    // Edits.
    void update_ai_tags(const std::string& material_id, const std::vector<std::string>& tags);
    void set_favorite(const std::string& material_id, bool is_favorite);
    // set_favorite for each id in turn, all in one transaction. An error ends the batch at its
    // id: the writes before it are committed and the error is handed back, not thrown.
    BatchEdit set_favorites(const std::vector<std::string>& material_ids, bool is_favorite);
    void set_material_note(const std::string& material_id, const std::string& note);
    // Records the thumbnail file of a material whose picture was made here (imported, captured
    // or chosen by the user), so that it is never taken for a fetched one.
    void set_local_thumb_path(const std::string& material_id, const std::string& path);
    // The ids whose thumbnail cannot be fetched again: imported and captured materials, those
    // with a picture made here, and those without an http(s) preview address.
    std::vector<std::string> own_thumbnail_ids();
    void delete_material(const std::string& material_id);
    void delete_stale_materials(const std::string& source, const std::vector<std::string>& keep_ids);

    // Collections.
    std::string create_collection(const std::string& name);
    void delete_collection(const std::string& collection_id);
    void rename_collection(const std::string& collection_id, const std::string& new_name);
    std::vector<CollectionRow> get_collections();
    void add_to_collection(const std::string& collection_id, const std::string& material_id);
    // add_to_collection for each id in turn, all in one transaction and with one time stamp.
    // An id that cannot be added (no such material, or no such collection) is passed over; with
    // stop_at_failure the adding ends there instead: the ids before it stay added and its error
    // is thrown. False (logged) when the collection no longer exists, so that nothing was added.
    bool add_all_to_collection(const std::string& collection_id, const std::vector<std::string>& material_ids,
                               bool stop_at_failure = false);
    void remove_from_collection(const std::string& collection_id, const std::string& material_id);
    std::vector<CollectionRef> get_material_collections(const std::string& material_id);

    // Usage, download queue and cache bookkeeping.
    void track_usage(const std::string& material_id);
    std::int64_t queue_download(const std::string& material_id, const std::string& resolution = "2K",
                                const std::string& fmt = "JPG");
    std::vector<DownloadQueueRow> get_pending_downloads();
    void update_download_status(std::int64_t queue_id, const std::string& status, double progress = 0.0,
                                const std::optional<std::string>& error = std::nullopt);
    void mark_downloaded(const std::string& material_id, const std::string& resolution,
                         const std::string& cache_path, const std::string& usda_path,
                         const std::string& mtlx_path, std::int64_t size_bytes);
    CacheStats get_cache_stats();
    std::vector<MaterialRecord> get_eviction_candidates(bool protect_favorites = true);

    // Connected DCC clients.
    void clear_connections();
    std::int64_t add_connection(const std::string& dcc_type,
                                const std::optional<std::string>& renderer = std::nullopt,
                                const std::optional<std::string>& dcc_version = std::nullopt,
                                bool usd_support = false);
    void update_heartbeat(std::int64_t connection_id);
    void remove_connection(std::int64_t connection_id);
    std::vector<ConnectionRow> get_connections();

    // Library move: rewrites stored paths under old_root to lie under new_root, in one
    // statement; returns the number of rows changed.
    int rebase_cache_paths(const std::string& old_root, const std::string& new_root);
    // Several such moves in one transaction: each stored path follows the first pair whose
    // old root holds it. Returns the number of rows changed.
    int rebase_cache_paths(const std::vector<std::pair<std::string, std::string>>& roots);

    // A row of the materials table as a record, its list and map columns decoded.
    static MaterialRecord row_to_dict(const Connection::Statement& statement);

private:
    void init_db();
    void run_migrations();
    // Closes every thread's connection of this object.
    void close_connections();
    std::vector<MaterialRecord> query_materials(std::string_view sql, const Connection::Params& params);

    std::filesystem::path m_db_path;
    Options m_options;
    std::uint64_t m_serial;
    mutable std::mutex m_slots_mutex;
    std::vector<std::shared_ptr<ConnectionSlot>> m_slots;

    struct HeldRestamp {
        std::string source;
        std::string fingerprint;
        std::string old_stamp;
        std::string stamp;
    };
    // Held while a restamp is noted or written, so that a reader waits for one being written.
    mutable std::mutex m_restamp_mutex;
    std::optional<HeldRestamp> m_held_restamp;
};

template <typename Body>
auto Database::connect(Body&& body) -> decltype(body(std::declval<Connection&>()))
{
    Connection& conn = thread_conn();
    if (conn.m_scope_depth > 0)
        return body(conn);
    struct Depth {
        Connection& c;
        explicit Depth(Connection& conn) : c(conn) { ++c.m_scope_depth; }
        ~Depth() { --c.m_scope_depth; }
    };
    try {
        Depth depth(conn);
        if constexpr (std::is_void_v<decltype(body(conn))>) {
            body(conn);
            conn.commit();
        } else {
            auto result = body(conn);
            conn.commit();
            return result;
        }
    } catch (...) {
        conn.rollback();
        throw;
    }
}

}  // namespace qor::core

// Catalogue records travel in Qt signals and item data.
Q_DECLARE_METATYPE(qor::core::MaterialRecord)
