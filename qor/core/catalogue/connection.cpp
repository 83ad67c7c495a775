/*
 * Gives each thread its own SQLite connection to a catalogue file and runs statements through it,
 * turning SQLite result codes into exceptions. Database::thread_conn finds or opens the calling
 * thread's connection; prepare then hands out a cached statement, which is bound, stepped and read
 * back as JSON rows. The first step of a data-changing statement opens a transaction that stays
 * open until commit or rollback. Connections are listed both per thread and per Database, so
 * either side can close them. Closing, committing and starting a write also decide when the
 * write-ahead log goes back into the file, and the damage mark overrides them all.
 */
#include "qor/core/catalogue/database.h"

// Per-thread connections, statements and transactions of the catalogue.

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <QChar>
#include <QUuid>
#include <sqlite3.h>

#include "qor/core/catalogue/catalogue_internal.h"
#include "qor/core/catalogue/recovery.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/common/timestamps.h"
#include "qor/platform/folders.h"

QOR_LOGGER("qor.core.database")

namespace qor::core {

using namespace catalogue_detail;

// One connection of one catalogue object on one thread. Shared between the thread's own
// registry and the object's, so that whichever ends first (thread or object) closes it.
struct ConnectionSlot {
    // Ties the slot to one Database object. Numbers are handed out once per object, so a slot left
    // by a destroyed catalogue cannot match a later one, even for the same path.
    std::uint64_t serial = 0;
    // Held while conn is reset or tested from outside its thread, since the ending thread and the
    // closing Database may reach the slot together.
    std::mutex mutex;
    std::unique_ptr<Connection> conn;
};

namespace {

// Starts at 1, so the default serial 0 of a new slot matches no Database.
std::atomic<std::uint64_t> g_next_serial{1};

struct ThreadConnections {
    std::vector<std::shared_ptr<ConnectionSlot>> entries;

    // Runs when the thread ends. The emptied slot may live on in its Database's list until
    // thread_conn next adds a connection there.
    ~ThreadConnections()
    {
        for (auto& slot : entries) {
            std::lock_guard lock(slot->mutex);
            slot->conn.reset();
        }
    }
};

thread_local ThreadConnections t_connections;

// Whether a statement changes data and so opens the implicit transaction: its first word,
// after blanks and comments, is INSERT, UPDATE, DELETE or REPLACE.
bool is_dml(std::string_view sql)
{
    std::size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            ++i;
        } else if (sql.substr(i, 2) == "--") {
            const auto end = sql.find('\n', i);
            i = end == std::string_view::npos ? sql.size() : end + 1;
        } else if (sql.substr(i, 2) == "/*") {
            const auto end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else {
            break;
        }
    }
    std::size_t j = i;
    while (j < sql.size() && ((sql[j] >= 'a' && sql[j] <= 'z') || (sql[j] >= 'A' && sql[j] <= 'Z')))
        ++j;
    const std::string word = pytext::ascii_lower(sql.substr(i, j - i));
    return word == "insert" || word == "update" || word == "delete" || word == "replace";
}

const char* json_type_label(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return value.type_name();
    }
}

}  // namespace

namespace catalogue_detail {

// Extended codes keep the basic code in their low byte: 2067 (unique constraint) & 0xFF is 19,
// SQLITE_CONSTRAINT, and becomes an IntegrityError. The exception still carries the full rc.
[[noreturn]] void raise(sqlite3* db, int rc)
{
    const int primary = rc & 0xFF;
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // sqlite3_errmsg describes the handle's latest error. When that is of another kind than rc,
    // its text would mislead, so the generic text for rc replaces it.
    if (db != nullptr && (sqlite3_extended_errcode(db) & 0xFF) != primary)
        message = sqlite3_errstr(rc);
    // A file found damaged gets no checkpoint from any connection of it from now on.
    if (db != nullptr && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)) {
        // An in-memory or temporary database has no file name, hence nothing to mark.
        if (const char* file = sqlite3_db_filename(db, "main"); file != nullptr && file[0] != '\0')
            mark_catalogue_damaged(file);
        // By default SQLite checkpoints when the last connection to a file closes; this switches
        // that off for this handle. Other connections learn of the damage from the mark, which
        // close() looks up.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    switch (primary) {
    case SQLITE_CONSTRAINT:
        throw IntegrityError(message, rc);
    case SQLITE_ERROR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_INTERRUPT:
    case SQLITE_ABORT:
    case SQLITE_PERM:
    case SQLITE_PROTOCOL:
    case SQLITE_SCHEMA:
        throw OperationalError(message, rc);
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
        throw ProgrammingError(message, rc);
    // SQLITE_CORRUPT and SQLITE_NOTADB end up here, after the marking above.
    default:
        throw DatabaseError(message, rc);
    }
}

void exec(sqlite3* db, const char* sql)
{
    // No error text is requested, as raise reads it from the handle; asking for it would mean
    // freeing it as well.
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        raise(db, rc);
}

}  // namespace catalogue_detail

// ---------------------------------------------------------------------------------------
// Connection

struct Connection::Cached {
    // Owned by the cache entry: finalized when the entry is evicted or when the connection is
    // destroyed, not by the Statement that borrows it.
    sqlite3_stmt* stmt = nullptr;
    // The answer of is_dml, kept so that a cache hit need not scan the text again.
    bool writes = false;
    // True from prepare until the Statement is destroyed. Such an entry is neither lent a second
    // time nor evicted.
    bool in_use = false;
    // The value of m_use_counter at the last loan; the smallest one is evicted first.
    std::uint64_t last_use = 0;
};

namespace {
// A soft limit: if all entries are in use, none can go and the cache grows past it.
constexpr std::size_t STATEMENT_CACHE_SIZE = 128;
}

Connection::Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) : m_path(path)
{
    // SQLite would open such a file as a new, empty catalogue and delete the log beside it.
    if (const std::optional<std::string> why = short_file_beside_log(path)) {
        // Thrown before note_opening, so there is no open count to take back.
        mark_catalogue_damaged(path);
        throw DatabaseError(*why, SQLITE_CORRUPT);
    }
    // Must come before SQLite opens the file, because opening can create the -wal and -shm files
    // and the note records which were there beforehand.
    m_use_key = note_opening(path);
    const int rc = sqlite3_open_v2(path.c_str(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    // A failed sqlite3_open_v2 usually still yields a handle, so its result is checked inside the
    // try, where close() can release it.
    try {
        if (rc != SQLITE_OK)
            raise(m_db, rc);
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, static_cast<int>(busy_timeout.count()));
        exec(m_db, "PRAGMA journal_mode=WAL");
        exec(m_db, "PRAGMA synchronous=NORMAL");
        // SQLite keeps this setting per connection, so it has to be repeated on each one.
        exec(m_db, "PRAGMA foreign_keys=ON");
        exec(m_db, "PRAGMA temp_store=MEMORY");
        // A negative cache_size counts KiB rather than pages: -32768 gives 32 MiB whatever the
        // page size.
        exec(m_db, ("PRAGMA cache_size=-" + std::to_string(CACHE_KIB)).c_str());
        // Takes the place of SQLite's automatic checkpoint, which uses the same hook and would
        // know nothing of the damage mark. The hook keeps the address of this object, so a
        // Connection must not move while it is open.
        sqlite3_wal_hook(m_db, &Connection::after_commit, this);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handle and
        // the open count are released here.
        close();
        throw;
    }
}

// The order matters: sqlite3_close_v2 would keep the database open behind unfinalized statements,
// and a checkpoint cannot run inside an open transaction. Uncommitted work is rolled back, and a
// failure of that is ignored because a destructor must not throw.
Connection::~Connection()
{
    for (auto& [sql, cached] : m_cache)
        sqlite3_finalize(cached->stmt);
    m_cache.clear();
    if (m_db != nullptr && !sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    close();
}

// When a connection writes the write-ahead log back into the catalogue file. One rule, as
// SQLite's automatic checkpoint makes it, passive (it never waits for readers or writers and
// leaves what they still read):
// - after a commit that leaves the log a thousand pages long or longer;
// - but a connection that puts the write-back off (the rewrite of a whole catalogue on a worker
//   thread) writes none after its commits, so that whoever waits for that rewrite goes on at
//   once. It writes its own work back when it closes, and, before it begins a write, writes back
//   a log already that long: what an earlier run left (a run that ended without closing its
//   connections makes no write-back) or other connections wrote. So the log restarts there
//   instead of growing by each run's work.
// - never into a file found damaged, whichever connection, until the user has chosen.
namespace {
constexpr int WRITE_BACK_PAGES = 1000;
}

// Works after a failed opening too, and a second call does nothing: m_db is nulled and the key is
// emptied as it is handed over, so the open count drops once.
void Connection::close()
{
    if (m_db != nullptr) {
        if (catalogue_marked_damaged(m_path)) {
            // Neither the write-ahead log nor the damaged file changes until the user has chosen.
            sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        } else if (m_checkpoint_due) {
            // The result is ignored: pages that could not be written back stay in the log, which
            // still holds the committed data.
            sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
    if (!m_use_key.empty())
        note_closing(std::exchange(m_use_key, std::string()));
}

// SQLite calls this after a commit in WAL mode, with the log's length in pages: 999 does nothing,
// 1000 starts a write-back. It returns SQLITE_OK even if the checkpoint fails, since another value
// would make the statement report an error although its commit stands.
int Connection::after_commit(void* connection, sqlite3* db, const char* name, int pages)
{
    const auto* self = static_cast<const Connection*>(connection);
    if (pages >= WRITE_BACK_PAGES && !self->m_checkpoint_due && !catalogue_marked_damaged(self->m_path))
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

// The write-back has to precede BEGIN, as SQLite refuses a checkpoint within the connection's own
// write transaction. BEGIN IMMEDIATE takes the write lock now; plain BEGIN leaves that to the
// first write.
void Connection::begin_write(bool immediate)
{
    if (m_checkpoint_due && log_is_long() && !catalogue_marked_damaged(m_path))
        sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    exec(m_db, immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

// The log holds no more frames than its file has room for, so a file shorter than a thousand
// frames holds a shorter log; a longer file may hold a log that was restarted since, whose
// write-back then costs what little it holds.
bool Connection::log_is_long()
{
    if (m_page_size == 0) {
        sqlite3_stmt* stmt = compile("PRAGMA page_size");
        m_page_size = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 4096;
        sqlite3_finalize(stmt);
    }
    // The log is a 32-byte header followed by frames of a 24-byte header and one page. With
    // 4096-byte pages the threshold is 32 + 1000 * 4120 = 4,120,032 bytes.
    constexpr std::uintmax_t header = 32;
    constexpr std::uintmax_t frame_header = 24;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(m_path.string() + "-wal", ec);
    // A missing or unreadable log sets ec and counts as not long.
    return !ec && size >= header + WRITE_BACK_PAGES * (static_cast<std::uintmax_t>(m_page_size) + frame_header);
}

void Connection::put_off_checkpoint()
{
    m_checkpoint_due = true;
}

// Returns a statement the caller must finalize or hand to the cache.
sqlite3_stmt* Connection::compile(std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        raise(m_db, rc);
    }
    // SQLite reports success with a null statement for text that is blank or only a comment.
    if (stmt == nullptr)
        throw ProgrammingError("empty statement", 0);
    // tail points just past the first statement. "SELECT 1; " leaves one blank and passes; "SELECT
    // 1; SELECT 2" leaves " SELECT 2" and is refused, as is a comment after the semicolon.
    const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    const bool only_blank = std::all_of(rest.begin(), rest.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';';
    });
    if (!only_blank) {
        sqlite3_finalize(stmt);
        throw ProgrammingError("You can only execute one statement at a time.", 0);
    }
    return stmt;
}

// Lends out the cached statement for exactly this text, or compiles one. The returned Statement
// refers to this connection and must not outlive it.
Connection::Statement Connection::prepare(std::string_view sql)
{
    ++m_use_counter;
    const auto found = m_cache.find(sql);
    if (found != m_cache.end() && !found->second->in_use) {
        Cached& entry = *found->second;
        entry.in_use = true;
        entry.last_use = m_use_counter;
        return Statement(*this, entry.stmt, entry.writes, &entry);
    }
    // Compiled before anything is evicted, so faulty SQL throws with the cache unchanged.
    sqlite3_stmt* stmt = compile(sql);
    const bool writes = is_dml(sql);
    if (found != m_cache.end()) {
        // The cached copy is being stepped (the same statement run inside its own loop):
        // this one lives only as long as its use.
        return Statement(*this, stmt, writes, nullptr);
    }
    // Looks through the whole cache for the idle entry used longest ago: with idle entries last
    // used at 7 and 12, the one at 7 goes.
    if (m_cache.size() >= STATEMENT_CACHE_SIZE) {
        auto oldest = m_cache.end();
        for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
            if (!it->second->in_use
                && (oldest == m_cache.end() || it->second->last_use < oldest->second->last_use))
                oldest = it;
        }
        if (oldest != m_cache.end()) {
            sqlite3_finalize(oldest->second->stmt);
            m_cache.erase(oldest);
        }
    }
    auto entry = std::make_unique<Cached>();
    entry->stmt = stmt;
    entry->writes = writes;
    entry->in_use = true;
    entry->last_use = m_use_counter;
    // The entry lives on the heap, so this pointer stays valid when the map later gains or loses
    // other entries.
    Cached* raw = entry.get();
    m_cache.emplace(std::string(sql), std::move(entry));
    return Statement(*this, stmt, writes, raw);
}

std::vector<Connection::Row> Connection::execute(std::string_view sql, const Params& params)
{
    // SQLite numbers parameters from 1, hence i + 1. Placeholders without a value stay NULL; a
    // value too many fails with SQLITE_RANGE, which becomes a ProgrammingError.
    Statement statement = prepare(sql);
    for (std::size_t i = 0; i < params.size(); ++i)
        statement.bind(static_cast<int>(i + 1), params[i]);
    return statement.all_rows();
}

std::vector<Connection::Row> Connection::execute_named(std::string_view sql, const Json& params)
{
    Statement statement = prepare(sql);
    const int count = sqlite3_bind_parameter_count(statement.handle());
    for (int i = 1; i <= count; ++i) {
        const char* name = sqlite3_bind_parameter_name(statement.handle(), i);
        // A plain ? has no name and ?3 is named "?3"; neither can be looked up by key.
        if (name == nullptr || name[0] == '\0' || name[0] == '?')
            throw ProgrammingError("Binding " + std::to_string(i) + " has no name, but you supplied a dictionary (which has only names).", 0);
        // Skips the prefix character, so ":id" is looked up as "id". Keys the statement does not
        // mention are ignored.
        const auto it = params.find(std::string(name + 1));
        if (it == params.end())
            throw ProgrammingError(std::string("You did not supply a value for binding parameter ") + name + ".", 0);
        statement.bind(i, *it);
    }
    return statement.all_rows();
}

// Each pass releases its Statement at the end, so the next prepare gets the same cached one back.
// For data changes the first step opens the transaction and later ones join it; after a failure
// the earlier rows remain in it, for the caller to commit or roll back.
void Connection::execute_many(std::string_view sql, const std::vector<Params>& params)
{
    for (const auto& values : params) {
        Statement statement = prepare(sql);
        for (std::size_t i = 0; i < values.size(); ++i)
            statement.bind(static_cast<int>(i + 1), values[i]);
        while (statement.step()) {
        }
    }
}

// Commits pending work first, then runs the script outside the implicit transaction: unless it has
// its own BEGIN, its statements commit one by one, and those before a failure stay. The write
// counter is raised here because Statement::step is bypassed.
void Connection::execute_script(std::string_view sql)
{
    commit();
    ++m_write_counter;
    // sqlite3_exec needs a terminating zero, which a string_view does not promise.
    const std::string text(sql);
    exec(m_db, text.c_str());
}

std::int64_t Connection::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(m_db);
}

std::int64_t Connection::changes() const
{
    return sqlite3_changes64(m_db);
}

bool Connection::in_transaction() const
{
    return sqlite3_get_autocommit(m_db) == 0;
}

void Connection::commit()
{
    if (in_transaction())
        exec(m_db, "COMMIT");
}

// Counts as a write, because rows this connection has already read as changed go back to their old
// values.
void Connection::rollback()
{
    if (in_transaction()) {
        ++m_write_counter;
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// ---------------------------------------------------------------------------------------
// Statement

Connection::Statement::Statement(Connection& connection, sqlite3_stmt* stmt, bool writes, Cached* cached)
    : m_connection(connection), m_stmt(stmt), m_writes(writes), m_cached(cached)
{
}

// Resetting ends a read left half way, which would otherwise hold its snapshot and keep
// checkpoints from finishing. Clearing the bindings makes the next borrower start from NULLs.
Connection::Statement::~Statement()
{
    if (m_cached == nullptr) {
        sqlite3_finalize(m_stmt);
        return;
    }
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    m_cached->in_use = false;
}

// Text and blobs are copied by SQLite (SQLITE_TRANSIENT), so value may be a temporary. Lists and
// maps are refused; the caller has to turn them into text first.
void Connection::Statement::bind(int index, const Json& value)
{
    int rc = SQLITE_OK;
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        rc = sqlite3_bind_null(m_stmt, index);
        break;
    case Json::value_t::boolean:
        rc = sqlite3_bind_int64(m_stmt, index, value.get<bool>() ? 1 : 0);
        break;
    case Json::value_t::number_integer:
        rc = sqlite3_bind_int64(m_stmt, index, value.get<std::int64_t>());
        break;
    case Json::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        // SQLite integers are signed 64-bit: 9223372036854775807 is accepted, and one more would
        // wrap to a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw ProgrammingError("Error binding parameter " + std::to_string(index) + ": integer too large", 0);
        rc = sqlite3_bind_int64(m_stmt, index, static_cast<std::int64_t>(u));
        break;
    }
    case Json::value_t::number_float:
        rc = sqlite3_bind_double(m_stmt, index, value.get<double>());
        break;
    case Json::value_t::string: {
        const auto& s = value.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(m_stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    case Json::value_t::binary: {
        const auto& b = value.get_binary();
        rc = sqlite3_bind_blob64(m_stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
    }
    case Json::value_t::array:
    case Json::value_t::object:
        throw ProgrammingError("Error binding parameter " + std::to_string(index) + ": type '"
                                   + json_type_label(value) + "' is not supported",
                               0);
    }
    if (rc != SQLITE_OK)
        raise(m_connection.m_db, rc);
}

// Binds a string without copying it, which spares memory for large texts. The string must stay
// alive and unchanged until the parameter is bound again or the Statement is gone; other kinds of
// value go through bind.
void Connection::Statement::bind_ref(int index, const Json& value)
{
    if (!value.is_string()) {
        bind(index, value);
        return;
    }
    const auto& s = value.get_ref<const std::string&>();
    const int rc = sqlite3_bind_text64(m_stmt, index, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        raise(m_connection.m_db, rc);
}

void Connection::Statement::bind_text(int index, std::string_view text)
{
    const int rc = sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        raise(m_connection.m_db, rc);
}

void Connection::Statement::bind_int(int index, std::int64_t value)
{
    const int rc = sqlite3_bind_int64(m_stmt, index, value);
    if (rc != SQLITE_OK)
        raise(m_connection.m_db, rc);
}

void Connection::Statement::bind_null(int index)
{
    const int rc = sqlite3_bind_null(m_stmt, index);
    if (rc != SQLITE_OK)
        raise(m_connection.m_db, rc);
}

// Returns true while there is a row to read. After false the statement is reset with its bindings
// kept, so a further call runs it again from the start.
bool Connection::Statement::step()
{
    // Counted once per Statement, before it runs, so a failed write counts too.
    // sqlite3_stmt_readonly also catches writes that is_dml does not, such as CREATE TABLE.
    if (!m_counted) {
        m_counted = true;
        if (sqlite3_stmt_readonly(m_stmt) == 0)
            ++m_connection.m_write_counter;
    }
    // Opens the implicit transaction at the first step, not in prepare, so a statement that is
    // prepared but not run leaves none behind. A transaction already open is joined.
    if (m_writes && !m_begun) {
        m_begun = true;
        if (!m_connection.in_transaction())
            m_connection.begin_write(false);
    }
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE) {
        sqlite3_reset(m_stmt);
        return false;
    }
    sqlite3_reset(m_stmt);
    raise(m_connection.m_db, rc);
}

int Connection::Statement::column_count() const
{
    return sqlite3_column_count(m_stmt);
}

// Keeps the type SQLite stored for this row, with NULL as JSON null. Lengths come from
// sqlite3_column_bytes, so text with zero bytes inside stays whole.
Json Connection::Statement::column_value(int index) const
{
    switch (sqlite3_column_type(m_stmt, index)) {
    case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, index));
    case SQLITE_FLOAT:
        return sqlite3_column_double(m_stmt, index);
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
        return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, index)));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, index));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, index));
        return Json::binary(std::vector<std::uint8_t>(data, data + size));
    }
    default:
        return nullptr;
    }
}

std::string Connection::Statement::column_name(int index) const
{
    const char* name = sqlite3_column_name(m_stmt, index);
    return name != nullptr ? name : "";
}

// SQLite converts here, and NULL reads as 0; use column_value where the difference matters.
std::int64_t Connection::Statement::column_int(int index) const
{
    return sqlite3_column_int64(m_stmt, index);
}

// Empty text and NULL stay distinct: "" against nullopt. A number is converted, so 5 comes back as
// "5".
std::optional<std::string> Connection::Statement::column_text(int index) const
{
    if (sqlite3_column_type(m_stmt, index) == SQLITE_NULL)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, index)));
}

Connection::Row Connection::Statement::row() const
{
    Row row = Row::object();
    const int count = column_count();
    for (int i = 0; i < count; ++i)
        row[column_name(i)] = column_value(i);
    return row;
}

std::vector<Connection::Row> Connection::Statement::all_rows()
{
    std::vector<Row> rows;
    while (step())
        rows.push_back(row());
    return rows;
}

// ---------------------------------------------------------------------------------------
// Database

Database::Database() : Database(default_db_path()) {}

Database::Database(const std::filesystem::path& db_path) : Database(db_path, Options{}) {}

Database::Database(const std::filesystem::path& db_path, Options options)
    : m_db_path(db_path), m_options(options), m_serial(g_next_serial.fetch_add(1))
{
    // A bare file name has no parent and needs no directory.
    if (m_db_path.has_parent_path())
        std::filesystem::create_directories(m_db_path.parent_path());
    try {
        init_db();
        run_migrations();
    } catch (...) {
        // A catalogue that could not be opened leaves no connection of it open.
        close_connections();
        throw;
    }
}

Database::~Database()
{
    // A start's stamp never written by then is written now, as the start would have; never
    // into a file found damaged.
    if (restamp_pending() && !catalogue_marked_damaged(m_db_path)) {
        try {
            settle_restamp();
        } catch (const std::exception& e) {
            // The rows keep the stamp of the sync before, as after a start that failed to write.
            qCWarning(lc, "Stamping the catalogue %s on closing failed; its rows keep the stamp of the sync before: %s",
                      m_db_path.c_str(), e.what());
        }
    }
    close_connections();
}

// Closes the connections of other threads as well, so none of them may still be using a Connection
// reference from thread_conn. Locks are taken in the order list, then slot, as elsewhere here.
void Database::close_connections()
{
    std::lock_guard lock(m_slots_mutex);
    for (auto& slot : m_slots) {
        std::lock_guard slot_lock(slot->mutex);
        slot->conn.reset();
    }
    m_slots.clear();
}

// The reference stays valid until the thread ends or the Database closes its connections. It
// belongs to the calling thread: the handle is opened with SQLITE_OPEN_NOMUTEX and does no locking
// of its own.
Connection& Database::thread_conn()
{
    auto& mine = t_connections.entries;
    for (const auto& slot : mine) {
        if (slot->serial == m_serial && slot->conn)
            return *slot->conn;
    }
    // Opened before either list is touched, so a throwing constructor leaves both as they were.
    auto conn = std::make_unique<Connection>(m_db_path, m_options.busy_timeout);
    auto slot = std::make_shared<ConnectionSlot>();
    slot->serial = m_serial;
    slot->conn = std::move(conn);

    // Drops slots emptied by Databases closed since; otherwise a long-lived thread would collect
    // them.
    std::erase_if(mine, [](const std::shared_ptr<ConnectionSlot>& s) {
        std::lock_guard lock(s->mutex);
        return !s->conn;
    });
    mine.push_back(slot);
    {
        std::lock_guard lock(m_slots_mutex);
        // Likewise drops the slots of threads that have ended.
        std::erase_if(m_slots, [](const std::shared_ptr<ConnectionSlot>& s) {
            std::lock_guard slot_lock(s->mutex);
            return !s->conn;
        });
        m_slots.push_back(slot);
    }
    return *slot->conn;
}

// Slots emptied by an ended thread may still be listed, so the open ones are counted instead of
// taking the list's size.
std::size_t Database::open_connection_count() const
{
    std::lock_guard lock(m_slots_mutex);
    std::size_t count = 0;
    for (const auto& slot : m_slots) {
        std::lock_guard slot_lock(slot->mutex);
        if (slot->conn)
            ++count;
    }
    return count;
}

}  // namespace qor::core
