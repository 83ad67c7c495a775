/*
 * Stores a catalogue of materials, collections, download jobs and connected clients in an SQLite
 * file, with full-text search over the materials. A Database passes its work to connect() as
 * callbacks that receive a Connection, and thread_conn keeps one Connection for each pair of
 * thread and Database. A Connection lends out compiled statements from a cache; a Statement is
 * bound, stepped and read, and gives the compiled form back when it goes out of scope. The first
 * step of a data-changing statement opens a transaction if none is open. Material records are JSON
 * objects whose list and map columns are stored as JSON text and decoded on reading. Construction
 * creates the schema before it runs the migrations.
 */
#include "qor/core/database.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include <QChar>
#include <QUuid>
#include <sqlite3.h>

#include "qor/core/logging.h"
#include "qor/core/pytext.h"
#include "qor/core/timestamps.h"
#include "qor/platform/folders.h"

QOR_LOGGER("qor.core.database")

namespace qor::core {

// One connection of one catalogue object on one thread. Shared between the thread's own
// registry and the object's, so that whichever ends first (thread or object) closes it.
struct ConnectionSlot {
    // Ties the slot to one Database. Serials start at 1, so the default 0 matches none, and a
    // Database built later at the address of a destroyed one does not pick up the old connections.
    std::uint64_t serial = 0;
    // Guards conn, which both the ending thread and the Database destructor may reset. Whichever
    // comes second finds it null, and its reset does nothing.
    std::mutex mutex;
    std::unique_ptr<Connection> conn;
};

namespace {

// Atomic because Databases may be constructed on several threads at once, and two with the same
// serial would find each other's connections in thread_conn.
std::atomic<std::uint64_t> g_next_serial{1};

// The slots of one thread, for all the Databases it has used. thread_conn tells them apart by
// serial.
struct ThreadConnections {
    std::vector<std::shared_ptr<ConnectionSlot>> entries;

    // Runs when the thread ends and closes its connections. A slot may live on in a Database's
    // m_slots with a null conn until thread_conn prunes it or the Database goes away.
    ~ThreadConnections()
    {
        for (auto& slot : entries) {
            std::lock_guard lock(slot->mutex);
            slot->conn.reset();
        }
    }
};

thread_local ThreadConnections t_connections;

// Each statement uses IF NOT EXISTS, so the script can run at every start. materials_fts is an
// external-content index: it reads column text from materials by rowid and relies on the three
// triggers to stay in step. Its 'delete' command needs the exact old values to find the index
// entries, so the update trigger removes the old row's terms before it adds the new ones. A column
// added to the index has to be added to the table definition and to all three triggers.
const char* const SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS materials (
    id TEXT PRIMARY KEY,
    source TEXT NOT NULL DEFAULT 'ambientcg',
    name TEXT NOT NULL,
    display_name TEXT,
    category TEXT NOT NULL DEFAULT 'Uncategorized',
    sub_category TEXT DEFAULT '',
    tags TEXT DEFAULT '[]',
    ai_tags TEXT DEFAULT '[]',
    ai_tag_metadata TEXT DEFAULT '{}',
    preview_url TEXT,
    local_thumb_path TEXT,
    usda_path TEXT,
    mtlx_path TEXT,
    resolutions TEXT DEFAULT '[]',
    available_maps TEXT DEFAULT '[]',
    download_count INTEGER DEFAULT 0,
    is_downloaded INTEGER DEFAULT 0,
    cached_resolution TEXT,
    cache_path TEXT,
    cache_size_bytes INTEGER DEFAULT 0,
    times_applied INTEGER DEFAULT 0,
    first_used TEXT,
    last_used TEXT,
    is_favorite INTEGER DEFAULT 0,
    date_added TEXT,
    metadata TEXT DEFAULT '{}',
    notes TEXT DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_materials_category ON materials(category);
CREATE INDEX IF NOT EXISTS idx_materials_source ON materials(source);
CREATE INDEX IF NOT EXISTS idx_materials_favorite ON materials(is_favorite);
CREATE INDEX IF NOT EXISTS idx_materials_downloaded ON materials(is_downloaded);

CREATE VIRTUAL TABLE IF NOT EXISTS materials_fts USING fts5(
    name, display_name, category, sub_category, tags, ai_tags,
    content='materials', content_rowid='rowid'
);

CREATE TRIGGER IF NOT EXISTS materials_ai AFTER INSERT ON materials BEGIN
    INSERT INTO materials_fts(rowid, name, display_name, category, sub_category, tags, ai_tags)
    VALUES (new.rowid, new.name, new.display_name, new.category, new.sub_category, new.tags, new.ai_tags);
END;

CREATE TRIGGER IF NOT EXISTS materials_ad AFTER DELETE ON materials BEGIN
    INSERT INTO materials_fts(materials_fts, rowid, name, display_name, category, sub_category, tags, ai_tags)
    VALUES ('delete', old.rowid, old.name, old.display_name, old.category, old.sub_category, old.tags, old.ai_tags);
END;

CREATE TRIGGER IF NOT EXISTS materials_au AFTER UPDATE ON materials BEGIN
    INSERT INTO materials_fts(materials_fts, rowid, name, display_name, category, sub_category, tags, ai_tags)
    VALUES ('delete', old.rowid, old.name, old.display_name, old.category, old.sub_category, old.tags, old.ai_tags);
    INSERT INTO materials_fts(rowid, name, display_name, category, sub_category, tags, ai_tags)
    VALUES (new.rowid, new.name, new.display_name, new.category, new.sub_category, new.tags, new.ai_tags);
END;

CREATE TABLE IF NOT EXISTS download_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    material_id TEXT NOT NULL,
    resolution TEXT NOT NULL DEFAULT '2K',
    format TEXT NOT NULL DEFAULT 'JPG',
    status TEXT NOT NULL DEFAULT 'pending',
    progress REAL DEFAULT 0.0,
    error_message TEXT,
    queued_at TEXT NOT NULL,
    started_at TEXT,
    completed_at TEXT,
    FOREIGN KEY (material_id) REFERENCES materials(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS connections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dcc_type TEXT NOT NULL,
    renderer TEXT,
    dcc_version TEXT,
    usd_support INTEGER DEFAULT 0,
    connected_at TEXT NOT NULL,
    last_heartbeat TEXT
);

CREATE TABLE IF NOT EXISTS collections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS collection_members (
    collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    material_id TEXT NOT NULL REFERENCES materials(id) ON DELETE CASCADE,
    added_at TEXT NOT NULL,
    PRIMARY KEY (collection_id, material_id)
);

CREATE INDEX IF NOT EXISTS idx_collection_members_material ON collection_members(material_id);
)sql";

// Statements for tables made before a column existed, run in order at each start by
// run_migrations. CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a new column
// needs an entry here as well as in SCHEMA_SQL.
const std::array<const char*, 1> MIGRATIONS = {
    "ALTER TABLE materials ADD COLUMN notes TEXT DEFAULT ''",
};

// Columns whose non-string values are serialised to JSON text in write_records and whose text is
// decoded again in row_to_dict and query_materials. A list or map in a column not named here
// reaches Statement::bind, which refuses it.
const std::array<const char*, 6> JSON_COLUMNS = {
    "tags", "ai_tags", "ai_tag_metadata", "resolutions", "available_maps", "metadata",
};

bool is_json_column(std::string_view name)
{
    return std::find(JSON_COLUMNS.begin(), JSON_COLUMNS.end(), name) != JSON_COLUMNS.end();
}

// The column names as a set for quick membership tests. The views point into the strings of
// material_columns(), a constant static that is built first and so outlives this one.
const std::unordered_set<std::string_view>& column_set()
{
    static const std::unordered_set<std::string_view> set = [] {
        std::unordered_set<std::string_view> s;
        for (const auto& c : material_columns())
            s.insert(c);
        return s;
    }();
    return set;
}

// Turns an SQLite result code into the matching exception. It does not return, so callers such as
// Statement::step need no return value after it.
[[noreturn]] void raise(sqlite3* db, int rc)
{
    // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and
    // 2067 & 0xFF is 19, SQLITE_CONSTRAINT. The exception still receives the full rc.
    const int primary = rc & 0xFF;
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The handle keeps the message of its latest failure, which may belong to another call. When
    // its code does not match rc, the general text for rc is used instead.
    if (db != nullptr && (sqlite3_extended_errcode(db) & 0xFF) != primary)
        message = sqlite3_errstr(rc);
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
    default:
        throw DatabaseError(message, rc);
    }
}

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
            // An unclosed comment runs to the end of the text, which leaves an empty word below
            // and so the answer false.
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

void exec(sqlite3* db, const char* sql)
{
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        raise(db, rc);
}

// Gives arrays and objects their Python names for the error text in Statement::bind; other kinds
// keep the JSON library's name.
const char* json_type_label(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return value.type_name();
    }
}

bool is_json_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The stored forms the catalogue writes itself (lists of words, flat maps of words and whole
// numbers, all in plain ASCII), read without the general parser. None for anything else,
// which then goes through the general parser.
class SimpleJson {
public:
    explicit SimpleJson(std::string_view text) : m_text(text) {}

    // Reads one list or map that fills the whole text. Anything left after it but blanks means
    // none, and a value that was only partly built is dropped.
    std::optional<Json> parse()
    {
        Json value;
        skip();
        if (!container(value))
            return std::nullopt;
        skip();
        if (m_pos != m_text.size())
            return std::nullopt;
        return value;
    }

private:
    void skip()
    {
        while (m_pos < m_text.size() && is_json_blank(m_text[m_pos]))
            ++m_pos;
    }

    // Skips blanks first and consumes the character only when it matches, so after a false answer
    // the position is at the next non-blank character.
    bool eat(char c)
    {
        skip();
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    // Reads a quoted text and fails on a backslash, a control character or any byte above 0x7E.
    // What remains stands for itself, so the bytes between the quotes can be copied without
    // unescaping or a UTF-8 check.
    bool string(std::string& out)
    {
        if (m_pos >= m_text.size() || m_text[m_pos] != '"')
            return false;
        const std::size_t start = ++m_pos;
        while (m_pos < m_text.size()) {
            const auto b = static_cast<unsigned char>(m_text[m_pos]);
            if (b == '"') {
                out.assign(m_text.substr(start, m_pos - start));
                ++m_pos;
                return true;
            }
            if (b == '\\' || b < 0x20 || b > 0x7E)
                return false;
            ++m_pos;
        }
        return false;
    }

    // Reads a plain string or a whole number. A nested list or map, true, false and null have no
    // digits here, so they fail and the whole text goes to the general parser.
    bool scalar(Json& out)
    {
        if (m_pos >= m_text.size())
            return false;
        const char c = m_text[m_pos];
        if (c == '"') {
            std::string text;
            if (!string(text))
                return false;
            out = std::move(text);
            return true;
        }
        std::size_t end = m_pos;
        if (end < m_text.size() && m_text[end] == '-')
            ++end;
        const std::size_t digits = end;
        while (end < m_text.size() && m_text[end] >= '0' && m_text[end] <= '9')
            ++end;
        const std::size_t count = end - digits;
        // Eighteen digits at most, since 999999999999999999 fits in 64 bits and the sum below then
        // cannot overflow. A leading zero, as in 007, is not valid JSON and fails here, while a
        // single 0 passes.
        if (count == 0 || count > 18 || (count > 1 && m_text[digits] == '0'))
            return false;
        // A fraction or exponent makes the number a floating-point one. Without this check "1.5"
        // would be read as 1 and the rest would fail later in the caller.
        if (end < m_text.size() && (m_text[end] == '.' || m_text[end] == 'e' || m_text[end] == 'E'))
            return false;
        std::int64_t value = 0;
        for (std::size_t i = digits; i < end; ++i)
            value = value * 10 + (m_text[i] - '0');
        out = m_text[m_pos] == '-' ? -value : value;
        m_pos = end;
        return true;
    }

    bool container(Json& out)
    {
        if (m_pos >= m_text.size())
            return false;
        if (m_text[m_pos] == '[') {
            ++m_pos;
            out = Json::array();
            // The empty list is handled apart because the loop below demands an item first. That
            // same demand refuses a trailing comma: in [1,] the scalar after the comma fails.
            if (eat(']'))
                return true;
            out.get_ref<Json::array_t&>().reserve(8);
            do {
                skip();
                Json item;
                if (!scalar(item))
                    return false;
                out.push_back(std::move(item));
            } while (eat(','));
            return eat(']');
        }
        if (m_text[m_pos] == '{') {
            ++m_pos;
            out = Json::object();
            if (eat('}'))
                return true;
            out.get_ref<Json::object_t&>().reserve(4);
            do {
                skip();
                std::string key;
                if (!string(key) || !eat(':'))
                    return false;
                skip();
                Json item;
                // A repeated key fails too, so the general parser decides what a duplicate means.
                if (!scalar(item) || out.contains(key))
                    return false;
                out[std::move(key)] = std::move(item);
            } while (eat(','));
            return eat('}');
        }
        return false;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// A stored list or map column back as its value; text that is not JSON stays text.
Json decode_json_column(std::string_view text)
{
    // The two empty forms are the schema's defaults for these columns, so they are answered
    // without any parsing.
    if (text == "[]")
        return Json::array();
    if (text == "{}")
        return Json::object();
    // The quick reader either accepts the whole text or gives nothing, so falling through to the
    // general parser starts again from the untouched text.
    if (auto simple = SimpleJson(text).parse())
        return std::move(*simple);
    try {
        return json_text::loads(text);
    } catch (const json_text::ParseError&) {
        return std::string(text);
    }
}

// Writes the keys in the form of a Python set, such as {'foo', 'bar'}, for the warning in
// checked_record.
std::string set_repr(const std::vector<std::string>& keys)
{
    std::string out = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += pytext::repr(keys[i]);
    }
    out += "}";
    return out;
}

// Lists the record's keys that are no column, in record order. upsert_sql puts keys straight into
// the SQL text, so this filter also keeps unknown names out of the statement.
std::vector<std::string> unexpected_keys(const MaterialRecord& material)
{
    std::vector<std::string> keys;
    if (!material.is_object())
        return keys;
    const auto& columns = column_set();
    for (auto it = material.begin(); it != material.end(); ++it) {
        if (!columns.contains(it.key()))
            keys.push_back(it.key());
    }
    return keys;
}

MaterialRecord without_keys(const MaterialRecord& material, const std::vector<std::string>& drop)
{
    MaterialRecord kept = MaterialRecord::object();
    for (auto it = material.begin(); it != material.end(); ++it) {
        if (std::find(drop.begin(), drop.end(), it.key()) == drop.end())
            kept[it.key()] = it.value();
    }
    return kept;
}

// A record with its unexpected keys dropped (and warned about); the record itself when it
// has none, so the usual case copies nothing.
const MaterialRecord& checked_record(const MaterialRecord& material, std::optional<MaterialRecord>& storage)
{
    if (!material.is_object())
        throw ProgrammingError("a material record must be a key/value record", 0);
    const auto drop = unexpected_keys(material);
    if (drop.empty())
        return material;
    qCWarning(lc, "Dropping unexpected material keys: %s", set_repr(drop).c_str());
    storage = without_keys(material, drop);
    return *storage;
}

// The column list of an upsert: the record's keys in its order, date_added last when the
// record does not carry it.
std::vector<std::string> upsert_columns(const MaterialRecord& record)
{
    std::vector<std::string> columns;
    columns.reserve(record.size() + 1);
    for (auto it = record.begin(); it != record.end(); ++it)
        columns.push_back(it.key());
    if (!record.contains("date_added"))
        columns.emplace_back("date_added");
    return columns;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

// Builds an insert that turns into an update when the id exists. For id and name it gives "INSERT
// INTO materials (id, name) VALUES (:id, :name) ON CONFLICT(id) DO UPDATE SET name=excluded.name".
// Columns outside the list keep their stored value on an update and take the schema default on an
// insert. The text depends only on the column list, so records of the same shape reuse one cached
// statement.
std::string upsert_sql(const std::vector<std::string>& columns)
{
    std::vector<std::string> placeholders;
    std::vector<std::string> assignments;
    for (const auto& c : columns) {
        placeholders.push_back(":" + c);
        if (c != "id")
            assignments.push_back(c + "=excluded." + c);
    }
    return "INSERT INTO materials (" + join(columns, ", ") + ") VALUES (" + join(placeholders, ", ")
        + ") ON CONFLICT(id) DO UPDATE SET " + join(assignments, ", ");
}

// Writes an existing row from a record that carries no name: SQLite checks NOT NULL of the
// row to insert before it looks for the conflict, so the upsert alone would refuse it.
std::string update_sql(const std::vector<std::string>& columns)
{
    std::vector<std::string> assignments;
    for (const auto& c : columns) {
        if (c != "id")
            assignments.push_back(c + " = :" + c);
    }
    return "UPDATE materials SET " + join(assignments, ", ") + " WHERE id = :id";
}

// Null becomes none and a string is taken as it is. Other values come back as their JSON text, so
// the number 5 gives "5".
std::optional<std::string> optional_text(const Json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return std::nullopt;
    return value.dump();
}

// Like optional_text, for fields that cannot be absent: null becomes an empty text.
std::string text_of(const Json& value)
{
    return optional_text(value).value_or(std::string());
}

// A floating-point value loses its fraction, and null, text and booleans give 0.
std::int64_t int_of(const Json& value)
{
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float())
        return static_cast<std::int64_t>(value.get<double>());
    return 0;
}

// Removes both kinds of separator, so "/lib//" gives "/lib". A bare "/" gives an empty text, which
// rebase_cache_paths has to check for.
std::string strip_trailing_separators(std::string text)
{
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    return text;
}

// Decodes one UTF-8 sequence; a malformed byte comes back as U+FFFD and one byte consumed.
char32_t next_code_point(std::string_view text, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // extra is the number of following bytes, cp collects the payload bits, and min is the
    // smallest value that needs this length. C3 A9 has extra 1: 0x03 shifted by 6 gives 0xC0, plus
    // 0x29 makes U+00E9.
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
    // text is malformed and nothing is read past the end.
    if (i + extra >= text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates. C0 80 decodes to 0, which is
    // below the minimum 0x80 for two bytes, so it counts as malformed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return cp;
}

// Decides what fts_query keeps in a word. Malformed bytes arrive as U+FFFD and end a word, so they
// do not reach the index query.
bool is_word_char(char32_t cp)
{
    if (cp == '_')
        return true;
    if (cp < 0x80)
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    if (cp == 0xFFFD)
        return false;
    return QChar::isLetterOrNumber(cp);
}

}  // namespace

// The columns a record may carry. The list has to match the materials table: checked_record drops
// keys that are missing here, and a name missing from the table would make the upsert fail.
const std::vector<std::string>& material_columns()
{
    static const std::vector<std::string> columns = {
        "id", "source", "name", "display_name", "category", "sub_category", "tags", "ai_tags",
        "ai_tag_metadata", "preview_url", "local_thumb_path", "usda_path", "mtlx_path",
        "resolutions", "available_maps", "download_count", "is_downloaded", "cached_resolution",
        "cache_path", "cache_size_bytes", "times_applied", "first_used", "last_used",
        "is_favorite", "date_added", "metadata", "notes",
    };
    return columns;
}

std::filesystem::path default_db_path()
{
    return platform::folders()->user_data_dir() / "library.db";
}

// Turns free text into an FTS5 query: each run of word characters becomes a quoted prefix term.
// The text wood-floor 2 gives "wood"* "floor"* "2"*, and terms side by side must all match.
// Quoting makes FTS5 words such as OR or NEAR plain search words, and quotes or signs in the input
// act as separators. Text without word characters gives an empty result, which search_materials
// takes as no text condition.
std::string fts_query(std::string_view query)
{
    std::string out;
    std::size_t i = 0;
    while (i < query.size()) {
        std::size_t start = i;
        char32_t cp = next_code_point(query, i);
        if (!is_word_char(cp))
            continue;
        std::size_t end = i;
        // Looks ahead with a copy of the position, so that the character that ends the word is not
        // included in it.
        while (end < query.size()) {
            std::size_t next = end;
            if (!is_word_char(next_code_point(query, next)))
                break;
            end = next;
        }
        if (!out.empty())
            out += ' ';
        out += '"';
        out.append(query.substr(start, end - start));
        out += "\"*";
        i = end;
    }
    return out;
}

// Returns a copy, since storage ends with this call and a reference into it would be left
// dangling.
MaterialRecord validate_columns(const MaterialRecord& material)
{
    std::optional<MaterialRecord> storage;
    return checked_record(material, storage);
}

// ---------------------------------------------------------------------------------------
// Connection

struct Connection::Cached {
    sqlite3_stmt* stmt = nullptr;
    bool writes = false;
    bool in_use = false;
    std::uint64_t last_use = 0;
};

namespace {
// An aim and not a hard limit: when all entries are in use, prepare evicts none and the cache
// grows past it.
constexpr std::size_t STATEMENT_CACHE_SIZE = 128;
}

// Opens the file, creating it if needed. SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the
// connection, so two threads must not use it at the same time; thread_conn gives each thread its
// own.
Connection::Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout)
{
    const int rc = sqlite3_open_v2(path.c_str(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    try {
        // SQLite usually hands back a handle even when opening fails. It carries the error message
        // and still has to be closed, which is why this check sits inside the try.
        if (rc != SQLITE_OK)
            raise(m_db, rc);
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, static_cast<int>(busy_timeout.count()));
        exec(m_db, "PRAGMA journal_mode=WAL");
        exec(m_db, "PRAGMA synchronous=NORMAL");
        // SQLite holds this setting per connection, and the ON DELETE CASCADE rules of the schema
        // take effect only where it is on.
        exec(m_db, "PRAGMA foreign_keys=ON");
        exec(m_db, "PRAGMA temp_store=MEMORY");
    } catch (...) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw;
    }
}

// Statements must be gone before their Connection, since they point into its cache and handle.
// Cached statements are finalised first, and work that was not committed is rolled back, not kept.
Connection::~Connection()
{
    for (auto& [sql, cached] : m_cache)
        sqlite3_finalize(cached->stmt);
    m_cache.clear();
    if (m_db != nullptr) {
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(m_db);
    }
}

// Compiles exactly one statement. The caller owns the result and has to finalise it or put it in
// the cache.
sqlite3_stmt* Connection::compile(std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        raise(m_db, rc);
    }
    // SQLite reports success with no statement when the text holds only blanks or comments.
    if (stmt == nullptr)
        throw ProgrammingError("empty statement", 0);
    // tail points just after the first statement. Only blanks and semicolons may follow, so a
    // second statement raises an error and is not silently ignored.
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

// Lends a compiled statement for the SQL text, from the cache when there is a free copy. The
// Statement's destructor gives it back or, for an uncached one, finalises it. The key is the exact
// text, so values belong in parameters and not in the SQL.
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
    // Compiled before anything is evicted, so SQL that fails to compile leaves the cache as it
    // was.
    sqlite3_stmt* stmt = compile(sql);
    const bool writes = is_dml(sql);
    if (found != m_cache.end()) {
        // The cached copy is being stepped (the same statement run inside its own loop):
        // this one lives only as long as its use.
        return Statement(*this, stmt, writes, nullptr);
    }
    // Makes room by dropping the least recently lent entry that is free. An entry in use is passed
    // over because a Statement still holds a pointer to it.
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
    // The entry lives on the heap and the map owns it, so this pointer stays good while the map
    // grows or other entries are erased.
    Cached* raw = entry.get();
    m_cache.emplace(std::string(sql), std::move(entry));
    return Statement(*this, stmt, writes, raw);
}

// Binds the values by position and returns all rows in memory. Parameters count from 1 in SQLite.
// A value too many fails to bind with a ProgrammingError, while a placeholder without a value
// stays NULL.
std::vector<Connection::Row> Connection::execute(std::string_view sql, const Params& params)
{
    Statement statement = prepare(sql);
    for (std::size_t i = 0; i < params.size(); ++i)
        statement.bind(static_cast<int>(i + 1), params[i]);
    return statement.all_rows();
}

// Binds by name, going through the statement's parameters and not through the record, so extra
// keys in params are ignored and a missing one throws.
std::vector<Connection::Row> Connection::execute_named(std::string_view sql, const Json& params)
{
    Statement statement = prepare(sql);
    const int count = sqlite3_bind_parameter_count(statement.handle());
    for (int i = 1; i <= count; ++i) {
        const char* name = sqlite3_bind_parameter_name(statement.handle(), i);
        if (name == nullptr || name[0] == '\0' || name[0] == '?')
            throw ProgrammingError("Binding " + std::to_string(i) + " has no name, but you supplied a dictionary (which has only names).", 0);
        // SQLite returns the name with its prefix, such as ":id", and the key in params is the
        // part after it.
        const auto it = params.find(std::string(name + 1));
        if (it == params.end())
            throw ProgrammingError(std::string("You did not supply a value for binding parameter ") + name + ".", 0);
        statement.bind(i, *it);
    }
    return statement.all_rows();
}

// Runs the statement once per set of values. Each Statement ends with its turn of the loop and
// frees the cached copy for the next, so the SQL is compiled once. For data-changing SQL the first
// step opens a transaction that the later ones join, and nothing here commits it.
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

void Connection::execute_script(std::string_view sql)
{
    // Ends the open transaction first, so that earlier changes are kept apart from the script,
    // which runs without the implicit BEGIN.
    commit();
    // The copy adds the closing zero byte that sqlite3_exec needs and a string_view does not
    // promise.
    const std::string text(sql);
    exec(m_db, text.c_str());
}

// Belongs to this connection, so it has to be read on the connection that ran the insert and
// before it inserts again.
std::int64_t Connection::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(m_db);
}

// Counts the rows directly changed by the latest finished INSERT, UPDATE or DELETE, without those
// changed by triggers. write_records relies on this to see whether its UPDATE found the row.
std::int64_t Connection::changes() const
{
    return sqlite3_changes64(m_db);
}

// SQLite leaves autocommit mode when a transaction begins and returns to it at COMMIT or ROLLBACK,
// so no flag of our own has to be kept.
bool Connection::in_transaction() const
{
    return sqlite3_get_autocommit(m_db) == 0;
}

// Does nothing outside a transaction, where a bare COMMIT would be an error. A failing commit
// throws.
void Connection::commit()
{
    if (in_transaction())
        exec(m_db, "COMMIT");
}

// Ignores the result of ROLLBACK, so that calling it while another error is handled does not
// replace that error.
void Connection::rollback()
{
    if (in_transaction())
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------
// Statement

Connection::Statement::Statement(Connection& connection, sqlite3_stmt* stmt, bool writes, Cached* cached)
    : m_connection(connection), m_stmt(stmt), m_writes(writes), m_cached(cached)
{
}

// A cached statement is reset and loses its bindings before it is marked free. Otherwise it could
// hold a read open, or its next user would inherit old values in parameters left unbound.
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

// Maps a JSON value to an SQLite type; index counts from 1. Lists and maps are refused, so a
// caller has to turn them into JSON text first, as write_records does.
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
        // SQLite integers are signed 64-bit. A value from 9223372036854775808 upwards would turn
        // negative in the cast, so it throws.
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
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the value may go away before the
        // statement is stepped. The explicit length keeps zero bytes inside the text.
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

// Moves to the next row: true when there is one to read, false at the end. After false the
// statement has been reset, so the columns are no longer readable and another step would run it
// from the start.
bool Connection::Statement::step()
{
    // Opens the transaction just before the first change and not at prepare, so a statement that
    // is never stepped leaves none open. m_begun limits this to once per Statement, and one opened
    // earlier is joined.
    if (m_writes && !m_begun) {
        m_begun = true;
        if (!m_connection.in_transaction())
            exec(m_connection.m_db, "BEGIN");
    }
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE) {
        // Resetting at the end releases the statement's hold on the database at once and not when
        // the Statement goes away.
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

// Goes by the type of the stored value, which in SQLite may differ from the column's declared
// type. NULL becomes a JSON null.
Json Connection::Statement::column_value(int index) const
{
    switch (sqlite3_column_type(m_stmt, index)) {
    case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, index));
    case SQLITE_FLOAT:
        return sqlite3_column_double(m_stmt, index);
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
        // The text is fetched before its byte count, since sqlite3_column_text may convert the
        // value and change its size. The count keeps zero bytes inside the text.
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

// SQLite converts the value, so NULL reads as 0.
std::int64_t Connection::Statement::column_int(int index) const
{
    return sqlite3_column_int64(m_stmt, index);
}

// Keeps NULL apart from an empty text. Numbers come back as the text SQLite makes of them.
std::optional<std::string> Connection::Statement::column_text(int index) const
{
    if (sqlite3_column_type(m_stmt, index) == SQLITE_NULL)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, index)));
}

// Collects the current row under its column names. When two columns share a name, the later one
// replaces the earlier.
Connection::Row Connection::Statement::row() const
{
    Row row = Row::object();
    const int count = column_count();
    for (int i = 0; i < count; ++i)
        row[column_name(i)] = column_value(i);
    return row;
}

// Steps to the end, which also runs a statement that returns no rows; execute relies on this for
// its updates and deletes.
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

// The parent folder has to exist before the file can be opened, and the tables before they can be
// altered, which fixes the order of these steps.
Database::Database(const std::filesystem::path& db_path, Options options)
    : m_db_path(db_path), m_options(options), m_serial(g_next_serial.fetch_add(1))
{
    if (m_db_path.has_parent_path())
        std::filesystem::create_directories(m_db_path.parent_path());
    init_db();
    run_migrations();
}

// Closes the connections of all threads, so no other thread may still be using this Database. The
// list lock is taken before a slot's lock, in the same order as in thread_conn and
// open_connection_count, so these cannot block each other.
Database::~Database()
{
    std::lock_guard lock(m_slots_mutex);
    for (auto& slot : m_slots) {
        std::lock_guard slot_lock(slot->mutex);
        slot->conn.reset();
    }
    m_slots.clear();
}

// Finds or opens this thread's connection to this Database. The reference stays good until the
// thread ends or the Database is destroyed.
Connection& Database::thread_conn()
{
    auto& mine = t_connections.entries;
    for (const auto& slot : mine) {
        // conn is read without the slot's lock: a slot with this serial is reset only by this
        // thread's exit or by this Database's destructor, and neither may run during this call.
        // The serial is tested first because slots of other Databases may be closed at any time.
        if (slot->serial == m_serial && slot->conn)
            return *slot->conn;
    }
    // Opened before anything is registered, so a failure leaves both lists unchanged and the next
    // call tries again.
    auto conn = std::make_unique<Connection>(m_db_path, m_options.busy_timeout);
    auto slot = std::make_shared<ConnectionSlot>();
    slot->serial = m_serial;
    slot->conn = std::move(conn);

    // Drops slots whose Database has closed them, so a long-lived thread that meets many Databases
    // does not collect dead entries.
    std::erase_if(mine, [](const std::shared_ptr<ConnectionSlot>& s) {
        std::lock_guard lock(s->mutex);
        return !s->conn;
    });
    mine.push_back(slot);
    {
        std::lock_guard lock(m_slots_mutex);
        // Drops slots whose thread has ended, so short-lived threads do not make the list grow
        // without end.
        std::erase_if(m_slots, [](const std::shared_ptr<ConnectionSlot>& s) {
            std::lock_guard slot_lock(s->mutex);
            return !s->conn;
        });
        m_slots.push_back(slot);
    }
    return *slot->conn;
}

// Counts slots that still hold a connection, leaving out those of ended threads that thread_conn
// has not pruned yet.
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

void Database::init_db()
{
    connect([](Connection& conn) { conn.execute_script(SCHEMA_SQL); });
}

// Tries each migration at every start. A database whose materials table already has the column
// answers with a duplicate-column error, and the try sits inside the loop so that this does not
// stop the later entries.
void Database::run_migrations()
{
    connect([](Connection& conn) {
        for (const char* statement : MIGRATIONS) {
            try {
                conn.execute(statement);
            } catch (const DatabaseError&) {
            }
        }
    });
}

// Builds a record by column name and decodes the JSON columns. query_materials turns to it when
// column names repeat, because assigning by name leaves one value per name.
MaterialRecord Database::row_to_dict(const Connection::Statement& statement)
{
    MaterialRecord record = MaterialRecord::object();
    sqlite3_stmt* stmt = statement.handle();
    const int count = sqlite3_column_count(stmt);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        // Only text is decoded; a NULL in a JSON column stays null.
        if (sqlite3_column_type(stmt, i) == SQLITE_TEXT && is_json_column(name)) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
            record[name] = decode_json_column(std::string_view(text, size));
        } else {
            record[name] = statement.column_value(i);
        }
    }
    return record;
}

// Runs a query on materials and returns decoded records with their keys in column order. The SQL
// may be any SELECT, since columns are recognised by their names in the result.
std::vector<MaterialRecord> Database::query_materials(std::string_view sql, const Connection::Params& params)
{
    return connect([&](Connection& conn) {
        auto statement = conn.prepare(sql);
        for (std::size_t i = 0; i < params.size(); ++i)
            statement.bind(static_cast<int>(i + 1), params[i]);

        // Column names and kinds once per statement; rows then append their values in
        // order without looking keys up (the names of these statements are distinct).
        sqlite3_stmt* stmt = statement.handle();
        const int count = sqlite3_column_count(stmt);
        std::vector<std::pair<std::string, bool>> columns;
        // Appending straight to the record's container skips its check for duplicate keys, so it
        // is done only when the names have been found to differ.
        bool distinct = true;
        for (int i = 0; i < count; ++i) {
            std::string name = sqlite3_column_name(stmt, i);
            for (const auto& seen : columns)
                distinct = distinct && seen.first != name;
            const bool json = is_json_column(name);
            columns.emplace_back(std::move(name), json);
        }

        std::vector<MaterialRecord> records;
        while (statement.step()) {
            if (!distinct) {
                records.push_back(row_to_dict(statement));
                continue;
            }
            MaterialRecord record = MaterialRecord::object();
            auto& fields = static_cast<Json::object_t::Container&>(record.get_ref<Json::object_t&>());
            fields.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) {
                if (columns[i].second && sqlite3_column_type(stmt, i) == SQLITE_TEXT) {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
                    fields.emplace_back(columns[i].first, decode_json_column(std::string_view(text, size)));
                } else {
                    fields.emplace_back(columns[i].first, statement.column_value(i));
                }
            }
            records.push_back(std::move(record));
        }
        return records;
    });
}

// --- Upserts -----------------------------------------------------------------------------

namespace {

// The upsert of a list of records sharing one column list, inside the caller's scope.
void write_records(Connection& conn, const std::vector<std::string>& columns,
                   const std::vector<const MaterialRecord*>& records, const std::string& now)
{
    // Decides the route for the whole list: with a name, one upsert is enough; without, the UPDATE
    // goes first and the insert is tried for ids it did not find.
    const bool has_name = std::find(columns.begin(), columns.end(), "name") != columns.end();
    const std::string insert = upsert_sql(columns);
    const std::string update = has_name ? std::string() : update_sql(columns);

    // Placeholder i of both statements is column i (the UPDATE skips id in its SET list but
    // names it last, so it is bound by name there).
    auto value_of = [&](const MaterialRecord& record, const std::string& column) -> std::optional<Json> {
        const auto it = record.find(column);
        if (it == record.end()) {
            // date_added is the one column a record may lack, and gets the time taken once for the
            // whole call. Any other gap means the record does not fit the shared column list, and
            // it throws.
            if (column == "date_added")
                return Json(now);
            throw ProgrammingError("You did not supply a value for binding parameter :" + column + ".", 0);
        }
        // A string in a JSON column is taken as already serialised and stored as it is;
        // serialising it again would wrap it in quotes.
        if (is_json_column(column) && !it->is_string())
            return Json(json_text::dumps(*it));
        return *it;
    };
    auto bind_named = [&](Connection::Statement& statement, const MaterialRecord& record) {
        const int count = sqlite3_bind_parameter_count(statement.handle());
        for (int i = 1; i <= count; ++i) {
            const char* name = sqlite3_bind_parameter_name(statement.handle(), i);
            statement.bind(i, *value_of(record, name + 1));
        }
    };

    for (const MaterialRecord* record : records) {
        const auto id = record->find("id");
        // SQLite accepts NULL in a TEXT PRIMARY KEY, and NULLs do not conflict, so each such write
        // would add a new row. The check refuses it with the error a NOT NULL column would give.
        if (id == record->end() || id->is_null())
            throw IntegrityError("NOT NULL constraint failed: materials.id", SQLITE_CONSTRAINT_NOTNULL);
        if (!has_name) {
            auto statement = conn.prepare(update);
            bind_named(statement, *record);
            while (statement.step()) {
            }
            // A changed row means the record is written. With none, the insert below runs without
            // a name and fails on the NOT NULL rule, so a nameless record can change a material
            // but not create one.
            if (conn.changes() > 0)
                continue;
        }
        auto statement = conn.prepare(insert);
        bind_named(statement, *record);
        while (statement.step()) {
        }
    }
}

}  // namespace

// Inserts a material or updates the one with the same id. Keys missing from the record leave their
// stored values alone, except date_added, which is written with the current time.
void Database::upsert_material(const MaterialRecord& material)
{
    const std::string now = timestamps::utc_now();
    std::optional<MaterialRecord> storage;
    const MaterialRecord& record = checked_record(material, storage);
    const auto columns = upsert_columns(record);
    connect([&](Connection& conn) { write_records(conn, columns, {&record}, now); });
}

void Database::upsert_materials_batch(const std::vector<MaterialRecord>& materials)
{
    if (materials.empty())
        return;
    const std::string now = timestamps::utc_now();
    // Sized up front, because records holds pointers into its elements and growing it would move
    // them.
    std::vector<std::optional<MaterialRecord>> storage(materials.size());
    std::vector<const MaterialRecord*> records;
    records.reserve(materials.size());
    for (std::size_t i = 0; i < materials.size(); ++i)
        records.push_back(&checked_record(materials[i], storage[i]));
    // The first record sets the column list for the whole batch. A later record that lacks one of
    // these columns throws in write_records.
    const auto columns = upsert_columns(*records.front());
    connect([&](Connection& conn) { write_records(conn, columns, records, now); });
}

// --- Queries -----------------------------------------------------------------------------

std::optional<MaterialRecord> Database::get_material(const std::string& material_id)
{
    auto rows = query_materials("SELECT * FROM materials WHERE id = ?", {material_id});
    if (rows.empty())
        return std::nullopt;
    // id is the primary key, so there is at most one row to return.
    return std::move(rows.front());
}

// An empty source means materials of all sources.
std::vector<MaterialRecord> Database::get_all_materials(const std::string& source)
{
    if (!source.empty())
        return query_materials("SELECT * FROM materials WHERE source = ? ORDER BY name", {source});
    return query_materials("SELECT * FROM materials ORDER BY name", {});
}

// Builds the query from the filters that are set; an empty text or "All" leaves a filter out.
// Placeholders are matched by position, so each value is added to params together with its
// condition, and the limit comes last.
std::vector<MaterialRecord> Database::search_materials(std::string_view query, const SearchFilters& filters)
{
    std::string join_text;
    std::vector<std::string> conditions;
    Connection::Params params;

    if (!filters.collection_id.empty()) {
        // The key of collection_members is the pair of collection and material, so the join gives
        // a material at most once for the one collection chosen.
        join_text = " INNER JOIN collection_members cm ON m.id = cm.material_id";
        conditions.emplace_back("cm.collection_id = ?");
        params.emplace_back(filters.collection_id);
    }
    const std::string fts = fts_query(query);
    if (!fts.empty()) {
        // The index shares rowids with materials, so a subquery selects the matching rows without
        // adding columns to the result or repeating rows.
        conditions.emplace_back("m.rowid IN (SELECT rowid FROM materials_fts WHERE materials_fts MATCH ?)");
        params.emplace_back(fts);
    }
    if (!filters.category.empty() && filters.category != "All") {
        conditions.emplace_back("m.category = ?");
        params.emplace_back(filters.category);
    }
    if (filters.favorites_only)
        conditions.emplace_back("m.is_favorite = 1");
    if (filters.downloaded_only)
        conditions.emplace_back("m.is_downloaded = 1");
    if (!filters.source.empty() && filters.source != "All") {
        conditions.emplace_back("m.source = ?");
        params.emplace_back(filters.source);
    }
    if (!filters.resolution.empty() && filters.resolution != "All") {
        conditions.emplace_back("m.resolutions LIKE ?");
        // resolutions holds a JSON list as text, such as ["1K", "2K"]. Searching with the quotes
        // makes "2K" match that entry and not "12K".
        params.emplace_back("%\"" + filters.resolution + "\"%");
    }
    std::string sql = "SELECT m.* FROM materials m" + join_text;
    if (!conditions.empty())
        sql += " WHERE " + join(conditions, " AND ");
    sql += " ORDER BY m.name";
    // Zero means no limit.
    if (filters.limit != 0) {
        sql += " LIMIT ?";
        params.emplace_back(filters.limit);
    }
    // An SQL error here gives an empty result and a warning, so a search does not throw for it.
    // Other exception types still reach the caller.
    try {
        return query_materials(sql, params);
    } catch (const OperationalError& e) {
        qCWarning(lc, "Search query error (FTS5): %s", e.what());
        return {};
    }
}

std::vector<std::string> Database::get_categories()
{
    return connect([](Connection& conn) {
        std::vector<std::string> out;
        auto statement = conn.prepare("SELECT DISTINCT category FROM materials ORDER BY category");
        while (statement.step())
            out.push_back(statement.column_text(0).value_or(std::string()));
        return out;
    });
}

std::vector<std::string> Database::get_sources()
{
    return connect([](Connection& conn) {
        std::vector<std::string> out;
        auto statement = conn.prepare("SELECT DISTINCT source FROM materials WHERE source IS NOT NULL ORDER BY source");
        while (statement.step())
            out.push_back(statement.column_text(0).value_or(std::string()));
        return out;
    });
}

// Counts materials per source and per category for the whole catalogue, without any search filter.
FacetCounts Database::get_facet_counts()
{
    return connect([](Connection& conn) {
        FacetCounts counts;
        {
            auto statement = conn.prepare("SELECT source, COUNT(*) FROM materials WHERE source IS NOT NULL GROUP BY source");
            while (statement.step())
                counts.source[statement.column_text(0).value_or(std::string())] += statement.column_int(1);
        }
        {
            auto statement = conn.prepare("SELECT category, COUNT(*) FROM materials WHERE category IS NOT NULL GROUP BY category");
            while (statement.step())
                counts.category[statement.column_text(0).value_or(std::string())] += statement.column_int(1);
        }
        // The total is the sum over the sources, which saves a third query. Each material has one
        // source, so none is counted twice.
        for (const auto& [source, n] : counts.source)
            counts.total += n;
        return counts;
    });
}

std::int64_t Database::get_material_count()
{
    return connect([](Connection& conn) {
        auto statement = conn.prepare("SELECT COUNT(*) as cnt FROM materials");
        std::int64_t count = 0;
        while (statement.step())
            count = statement.column_int(0);
        return count;
    });
}

// --- Edits -------------------------------------------------------------------------------

void Database::update_ai_tags(const std::string& material_id, const std::vector<std::string>& tags)
{
    // Serialised here because bind refuses a list. The update fires the materials_au trigger, so
    // the new tags can be searched without a further step.
    const std::string text = json_text::dumps(Json(tags));
    connect([&](Connection& conn) {
        conn.execute("UPDATE materials SET ai_tags = ? WHERE id = ?", {text, material_id});
    });
}

// An unknown id changes no row and raises no error, as in the other edits by id.
void Database::set_favorite(const std::string& material_id, bool is_favorite)
{
    connect([&](Connection& conn) {
        conn.execute("UPDATE materials SET is_favorite = ? WHERE id = ?", {is_favorite ? 1 : 0, material_id});
    });
}

void Database::set_material_note(const std::string& material_id, const std::string& note)
{
    connect([&](Connection& conn) {
        conn.execute("UPDATE materials SET notes = ? WHERE id = ?", {note, material_id});
    });
}

// The foreign keys also remove the material's collection memberships and queue entries, and the
// delete trigger takes its terms out of the search index. Files on disk are not touched.
void Database::delete_material(const std::string& material_id)
{
    connect([&](Connection& conn) { conn.execute("DELETE FROM materials WHERE id = ?", {material_id}); });
}

// Removes a source's materials that are not in keep_ids. Downloaded ones stay even when they are
// not listed.
void Database::delete_stale_materials(const std::string& source, const std::vector<std::string>& keep_ids)
{
    // With nothing to keep, the condition would hold for every material of the source that is not
    // downloaded, so an empty list deletes nothing.
    if (keep_ids.empty())
        return;
    std::string placeholders;
    Connection::Params params;
    params.reserve(keep_ids.size() + 1);
    params.emplace_back(source);
    // Builds one placeholder per id, so three ids give "?,?,?". The source goes first in params
    // because its placeholder comes first in the SQL.
    for (std::size_t i = 0; i < keep_ids.size(); ++i) {
        placeholders += i == 0 ? "?" : ",?";
        params.emplace_back(keep_ids[i]);
    }
    const std::string sql =
        "DELETE FROM materials WHERE source = ? AND is_downloaded = 0 AND id NOT IN (" + placeholders + ")";
    connect([&](Connection& conn) { conn.execute(sql, params); });
}

// --- Collections -------------------------------------------------------------------------

std::string Database::create_collection(const std::string& name)
{
    const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
    const std::string now = timestamps::utc_now();
    const std::string stripped = pytext::strip(name);
    connect([&](Connection& conn) {
        conn.execute("INSERT INTO collections (id, name, created_at) VALUES (?, ?, ?)", {id, stripped, now});
    });
    return id;
}

// Membership rows go with the collection through the foreign key; the materials themselves stay.
void Database::delete_collection(const std::string& collection_id)
{
    connect([&](Connection& conn) { conn.execute("DELETE FROM collections WHERE id = ?", {collection_id}); });
}

// Strips the name as create_collection does, and a name held by another collection throws an
// IntegrityError.
void Database::rename_collection(const std::string& collection_id, const std::string& new_name)
{
    const std::string stripped = pytext::strip(new_name);
    connect([&](Connection& conn) {
        conn.execute("UPDATE collections SET name = ? WHERE id = ?", {stripped, collection_id});
    });
}

std::vector<CollectionRow> Database::get_collections()
{
    return connect([](Connection& conn) {
        std::vector<CollectionRow> out;
        // The LEFT JOIN keeps collections without members. COUNT of cm.material_id skips the NULL
        // such a row carries and gives 0, where COUNT(*) would give 1.
        auto statement = conn.prepare(
            "SELECT c.id, c.name, c.created_at, COUNT(cm.material_id) as member_count "
            "FROM collections c "
            "LEFT JOIN collection_members cm ON c.id = cm.collection_id "
            "GROUP BY c.id "
            "ORDER BY c.name");
        while (statement.step()) {
            out.push_back({statement.column_text(0).value_or(std::string()),
                           statement.column_text(1).value_or(std::string()),
                           statement.column_text(2).value_or(std::string()), statement.column_int(3)});
        }
        return out;
    });
}

// Adding a member twice keeps the first row and its added_at. OR IGNORE does not cover foreign
// keys, so an unknown collection or material still throws.
void Database::add_to_collection(const std::string& collection_id, const std::string& material_id)
{
    const std::string now = timestamps::utc_now();
    connect([&](Connection& conn) {
        conn.execute("INSERT OR IGNORE INTO collection_members (collection_id, material_id, added_at) VALUES (?, ?, ?)",
                     {collection_id, material_id, now});
    });
}

void Database::remove_from_collection(const std::string& collection_id, const std::string& material_id)
{
    connect([&](Connection& conn) {
        conn.execute("DELETE FROM collection_members WHERE collection_id = ? AND material_id = ?",
                     {collection_id, material_id});
    });
}

std::vector<CollectionRef> Database::get_material_collections(const std::string& material_id)
{
    return connect([&](Connection& conn) {
        std::vector<CollectionRef> out;
        auto statement = conn.prepare(
            "SELECT c.id, c.name FROM collections c "
            "INNER JOIN collection_members cm ON c.id = cm.collection_id "
            "WHERE cm.material_id = ? "
            "ORDER BY c.name");
        statement.bind_text(1, material_id);
        while (statement.step())
            out.push_back({statement.column_text(0).value_or(std::string()),
                           statement.column_text(1).value_or(std::string())});
        return out;
    });
}

// --- Usage, download queue and cache ------------------------------------------------------

void Database::track_usage(const std::string& material_id)
{
    const std::string now = timestamps::utc_now();
    connect([&](Connection& conn) {
        conn.execute(
            "UPDATE materials SET times_applied = times_applied + 1, last_used = ?, "
            "first_used = COALESCE(first_used, ?) WHERE id = ?",
            {now, now, material_id});
    });
}

// Adds a pending entry and returns its id. The material has to exist already, or the foreign key
// refuses the entry. Queueing the same material twice gives two entries.
std::int64_t Database::queue_download(const std::string& material_id, const std::string& resolution,
                                      const std::string& fmt)
{
    const std::string now = timestamps::utc_now();
    return connect([&](Connection& conn) {
        conn.execute(
            "INSERT INTO download_queue (material_id, resolution, format, status, queued_at) "
            "VALUES (?, ?, ?, 'pending', ?)",
            {material_id, resolution, fmt, now});
        // Read inside the same callback, so it comes from the connection that did the insert.
        return conn.last_insert_rowid();
    });
}

// Oldest first. queued_at comes from utc_now, whose text order is time order, so sorting the text
// is enough.
std::vector<DownloadQueueRow> Database::get_pending_downloads()
{
    return connect([](Connection& conn) {
        std::vector<DownloadQueueRow> out;
        for (const auto& row : conn.execute("SELECT * FROM download_queue WHERE status = 'pending' ORDER BY queued_at")) {
            DownloadQueueRow r;
            r.id = int_of(row.value("id", Json()));
            r.material_id = text_of(row.value("material_id", Json()));
            r.resolution = text_of(row.value("resolution", Json()));
            r.format = text_of(row.value("format", Json()));
            r.status = text_of(row.value("status", Json()));
            const Json progress = row.value("progress", Json());
            r.progress = progress.is_number() ? progress.get<double>() : 0.0;
            r.error_message = optional_text(row.value("error_message", Json()));
            r.queued_at = text_of(row.value("queued_at", Json()));
            r.started_at = optional_text(row.value("started_at", Json()));
            r.completed_at = optional_text(row.value("completed_at", Json()));
            out.push_back(std::move(r));
        }
        return out;
    });
}

// Sets the state of a queue entry and its times. started_at is set at the first 'downloading' and
// kept from then on. completed_at is set for 'done' and 'failed', and any other status clears it
// because the CASE has no ELSE. So an entry that goes from 'failed' back to 'pending' loses its
// completion time but keeps its start. Without an error the old message is cleared.
void Database::update_download_status(std::int64_t queue_id, const std::string& status, double progress,
                                      const std::optional<std::string>& error)
{
    const std::string now = timestamps::utc_now();
    const Json error_value = error ? Json(*error) : Json();
    connect([&](Connection& conn) {
        conn.execute(
            "UPDATE download_queue SET status = ?, progress = ?, error_message = ?, "
            "started_at = COALESCE(started_at, CASE WHEN ? = 'downloading' THEN ? END), "
            "completed_at = CASE WHEN ? IN ('done', 'failed') THEN ? END WHERE id = ?",
            {status, progress, error_value, status, now, status, now, queue_id});
    });
}

// Records the cached files of a material in its own row, so a later download in another resolution
// replaces the earlier path and size.
void Database::mark_downloaded(const std::string& material_id, const std::string& resolution,
                               const std::string& cache_path, const std::string& usda_path,
                               const std::string& mtlx_path, std::int64_t size_bytes)
{
    connect([&](Connection& conn) {
        conn.execute(
            "UPDATE materials SET is_downloaded = 1, cached_resolution = ?, cache_path = ?, "
            "usda_path = ?, mtlx_path = ?, cache_size_bytes = ? WHERE id = ?",
            {resolution, cache_path, usda_path, mtlx_path, size_bytes, material_id});
    });
}

CacheStats Database::get_cache_stats()
{
    return connect([](Connection& conn) {
        CacheStats stats;
        // SUM over no rows is NULL, and COALESCE turns that into 0 for an empty cache.
        auto statement = conn.prepare(
            "SELECT COUNT(*) as count, COALESCE(SUM(cache_size_bytes), 0) as total_bytes "
            "FROM materials WHERE is_downloaded = 1");
        while (statement.step()) {
            stats.count = statement.column_int(0);
            stats.total_bytes = statement.column_int(1);
        }
        return stats;
    });
}

// Downloaded materials with the least recently used first. One that was never used is ranked by
// date_added, and one with neither date comes first, since SQLite sorts NULL before text. It only
// lists them and removes nothing.
std::vector<MaterialRecord> Database::get_eviction_candidates(bool protect_favorites)
{
    std::string sql = "SELECT * FROM materials WHERE is_downloaded = 1";
    if (protect_favorites)
        sql += " AND is_favorite = 0";
    sql += " ORDER BY COALESCE(last_used, date_added) ASC";
    return query_materials(sql, {});
}

// --- Connected DCC clients ---------------------------------------------------------------

void Database::clear_connections()
{
    connect([](Connection& conn) { conn.execute("DELETE FROM connections"); });
}

// Stores a client and returns the id that update_heartbeat and remove_connection take. Both times
// start at the same moment, so a client without a heartbeat yet still has a value there.
std::int64_t Database::add_connection(const std::string& dcc_type, const std::optional<std::string>& renderer,
                                      const std::optional<std::string>& dcc_version, bool usd_support)
{
    const std::string now = timestamps::utc_now();
    return connect([&](Connection& conn) {
        conn.execute(
            "INSERT INTO connections (dcc_type, renderer, dcc_version, usd_support, connected_at, last_heartbeat) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {dcc_type, renderer ? Json(*renderer) : Json(), dcc_version ? Json(*dcc_version) : Json(),
             usd_support ? 1 : 0, now, now});
        return conn.last_insert_rowid();
    });
}

void Database::update_heartbeat(std::int64_t connection_id)
{
    const std::string now = timestamps::utc_now();
    connect([&](Connection& conn) {
        conn.execute("UPDATE connections SET last_heartbeat = ? WHERE id = ?", {now, connection_id});
    });
}

void Database::remove_connection(std::int64_t connection_id)
{
    connect([&](Connection& conn) { conn.execute("DELETE FROM connections WHERE id = ?", {connection_id}); });
}

// Reads the rows by column name, so the order of columns in the table does not matter here.
std::vector<ConnectionRow> Database::get_connections()
{
    return connect([](Connection& conn) {
        std::vector<ConnectionRow> out;
        for (const auto& row : conn.execute("SELECT * FROM connections")) {
            ConnectionRow r;
            r.id = int_of(row.value("id", Json()));
            r.dcc_type = text_of(row.value("dcc_type", Json()));
            r.renderer = optional_text(row.value("renderer", Json()));
            r.dcc_version = optional_text(row.value("dcc_version", Json()));
            r.usd_support = int_of(row.value("usd_support", Json()));
            r.connected_at = text_of(row.value("connected_at", Json()));
            r.last_heartbeat = optional_text(row.value("last_heartbeat", Json()));
            out.push_back(std::move(r));
        }
        return out;
    });
}

// --- Library move ------------------------------------------------------------------------

int Database::rebase_cache_paths(const std::string& old_root, const std::string& new_root)
{
    const std::string old_base = strip_trailing_separators(old_root);
    const std::string new_base = strip_trailing_separators(new_root);
    // An empty base, as from "/", would match any stored path at its start, so nothing is changed.
    if (old_base.empty()) {
        qCWarning(lc, "Not rebasing material paths: the old library folder %s names no folder",
                  pytext::repr(old_root).c_str());
        return 0;
    }

    // A stored path lies under the old root when the rest after it is empty or starts with
    // a separator; /lib never claims /lib2/...
    auto rebased = [&](const Json& value) -> std::optional<std::string> {
        if (!value.is_string())
            return std::nullopt;
        const auto& path = value.get_ref<const std::string&>();
        if (path.empty() || path.compare(0, old_base.size(), old_base) != 0)
            return std::nullopt;
        // With old root /lib and new root /srv/mat, "/lib/oak/a.mtlx" becomes
        // "/srv/mat/oak/a.mtlx" and "/lib" becomes "/srv/mat". "/lib2/a.mtlx" has '2' at index 4,
        // where a separator is needed, and stays as it is.
        if (path.size() > old_base.size() && path[old_base.size()] != '/' && path[old_base.size()] != '\\')
            return std::nullopt;
        return new_base + path.substr(old_base.size());
    };

    static const std::array<const char*, 3> PATH_COLUMNS = {"cache_path", "usda_path", "mtlx_path"};
    const int count = connect([&](Connection& conn) {
        // All rows are read into memory before the first update, so the updates do not change a
        // table that is still being stepped through.
        const auto rows = conn.execute(
            "SELECT id, cache_path, usda_path, mtlx_path FROM materials WHERE is_downloaded = 1");
        int changed = 0;
        for (const auto& row : rows) {
            std::vector<std::string> assignments;
            Connection::Params values;
            // Only the paths that lie under the old root are assigned, so a path that points
            // elsewhere keeps its value even when its neighbours move.
            for (const char* column : PATH_COLUMNS) {
                if (auto value = rebased(row.value(column, Json()))) {
                    assignments.push_back(std::string(column) + " = ?");
                    values.emplace_back(std::move(*value));
                }
            }
            if (assignments.empty())
                continue;
            // The id goes last, after the path values, because its placeholder stands in the WHERE
            // clause at the end.
            values.push_back(row.value("id", Json()));
            conn.execute("UPDATE materials SET " + join(assignments, ", ") + " WHERE id = ?", values);
            ++changed;
        }
        return changed;
    });
    if (count != 0)
        qCInfo(lc, "Rebased %d material paths: %s -> %s", count, old_base.c_str(), new_base.c_str());
    return count;
}

}  // namespace qor::core
