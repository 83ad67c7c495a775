/*
 * Builds the catalogue's SQLite tables, keeps the full-text index in step with them by triggers,
 * and turns selected rows into Json records. init_db runs the schema script and replaces a wider
 * update trigger, taking the new text from the same script, while run_migrations adds columns that
 * an existing table lacks. Reads go through query_materials, which runs one select inside a
 * connect scope and builds a record per row. Text in the list and map columns passes through
 * decode_json_column, which tries the small SimpleJson reader first and the general parser after
 * it.
 */
#include "qor/core/catalogue/database.h"

// The catalogue's schema, its columns and how stored rows read back as records.

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include <QChar>
#include <QUuid>
#include <sqlite3.h>

#include "qor/core/catalogue/catalogue_internal.h"
#include "qor/core/common/pytext.h"
#include "qor/core/common/timestamps.h"
#include "qor/platform/folders.h"

namespace qor::core {

using namespace catalogue_detail;

namespace {

// Every statement says IF NOT EXISTS, so the script can run on an existing file, but for the same
// reason it never alters a table or trigger already there. materials_fts is an external-content
// index: it reads its text from materials by rowid, and its 'delete' command must be given exactly
// the values that were indexed, hence the old.* lists. The update trigger compares with IS NOT
// because <> yields null when one side is null, so a display_name going from null to a text would
// go unnoticed. SQLite uses the COALESCE indexes only for queries that spell the same expression.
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
CREATE INDEX IF NOT EXISTS idx_materials_name ON materials(name, id);
CREATE INDEX IF NOT EXISTS idx_materials_times_applied
    ON materials(COALESCE(times_applied, 0) DESC, name, id, times_applied);
CREATE INDEX IF NOT EXISTS idx_materials_last_used
    ON materials(COALESCE(last_used, '') DESC, name, id, last_used);
CREATE INDEX IF NOT EXISTS idx_materials_download_count
    ON materials(COALESCE(download_count, 0) DESC, name, id, download_count);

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

CREATE TRIGGER IF NOT EXISTS materials_au
AFTER UPDATE OF rowid, name, display_name, category, sub_category, tags, ai_tags ON materials
WHEN old.rowid IS NOT new.rowid OR old.name IS NOT new.name OR old.display_name IS NOT new.display_name
    OR old.category IS NOT new.category OR old.sub_category IS NOT new.sub_category
    OR old.tags IS NOT new.tags OR old.ai_tags IS NOT new.ai_tags
BEGIN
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

CREATE TABLE IF NOT EXISTS catalogue_syncs (
    source TEXT PRIMARY KEY,
    fingerprint TEXT NOT NULL,
    stamp TEXT NOT NULL,
    entry_count INTEGER NOT NULL,
    record_count INTEGER NOT NULL,
    row_count INTEGER NOT NULL
);
)sql";

// The full-text update trigger of files made before it was narrowed to the indexed columns: it
// re-indexed a row on every update of any column. Replaced by the one of SCHEMA_SQL.
std::string narrowed_update_trigger()
{
    // Cutting the trigger out of SCHEMA_SQL keeps a single definition of it. The cut runs to the
    // first END; after the trigger's name, so the trigger body must not contain that text earlier,
    // and the 4 added is the length of END; itself.
    const std::string schema = SCHEMA_SQL;
    const auto start = schema.find("CREATE TRIGGER IF NOT EXISTS materials_au");
    const auto end = schema.find("END;", start) + 4;
    return schema.substr(start, end - start);
}

// ADD COLUMN appends the column at the end of the table, which is why notes also stands last in
// the schema and in material_columns(). A column added here belongs in both of those as well, and
// the array size has to grow with the list.
const std::array<const char*, 1> MIGRATIONS = {
    "ALTER TABLE materials ADD COLUMN notes TEXT DEFAULT ''",
};

// Columns whose text is decoded on reading; a new list or map column left out of this list would
// come back as plain text.
const std::array<const char*, 6> JSON_COLUMNS = {
    "tags", "ai_tags", "ai_tag_metadata", "resolutions", "available_maps", "metadata",
};

bool is_json_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The stored forms the catalogue writes itself (lists of words, flat maps of words and whole
// numbers, all in plain ASCII), read without the general parser. None for anything else,
// which then goes through the general parser.
class SimpleJson {
public:
    // Keeps only a view, so the text must outlive the parse.
    explicit SimpleJson(std::string_view text) : m_text(text) {}

    // Accepts one array or object with nothing but blanks around it: "[1] " is read, "[1] x" is
    // not. A refusal at any depth discards the partly built value, so the helpers may leave m_pos
    // anywhere when they return false.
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

    // Skips blanks even when the character does not match, which is harmless because blanks may
    // stand between any two tokens.
    bool eat(char c)
    {
        skip();
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    // Takes the bytes between the quotes as they are, which is right only because a backslash, a
    // control character or a byte above 0x7E ends the attempt. Escapes and UTF-8 are thus left to
    // the general parser.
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

    // Reads a string or a whole number; true, false, null and nested containers have no digits
    // where a number should start and are refused. For "-42", digits is 1 and end is 3, so count
    // is 2 and the result is -42.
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
        // Eighteen digits reach at most 999999999999999999, below the int64 limit of about
        // 9.22e18, so the sum further down cannot overflow. A lone 0 passes, while 07 is refused
        // because JSON allows no leading zero.
        if (count == 0 || count > 18 || (count > 1 && m_text[digits] == '0'))
            return false;
        // Without this test 1.5 would be read as 1 up to the point; fractions and exponents go to
        // the general parser.
        if (end < m_text.size() && (m_text[end] == '.' || m_text[end] == 'e' || m_text[end] == 'E'))
            return false;
        std::int64_t value = 0;
        for (std::size_t i = digits; i < end; ++i)
            value = value * 10 + (m_text[i] - '0');
        // The sign is looked up at m_pos, so m_pos may move past the number only afterwards.
        out = m_text[m_pos] == '-' ? -value : value;
        m_pos = end;
        return true;
    }

    // Items are read with scalar(), so the result is one level deep and "[[1]]" is refused. A
    // trailing comma as in "[1,]" is refused too, since scalar() then meets the closing bracket.
    bool container(Json& out)
    {
        if (m_pos >= m_text.size())
            return false;
        if (m_text[m_pos] == '[') {
            ++m_pos;
            out = Json::array();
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
                // A repeated key is refused rather than settled here, so the general parser alone
                // decides what {"a":1,"a":2} means.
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

}  // namespace

namespace catalogue_detail {

// Compares by content, since the view is matched against C strings; the case must match too.
bool is_json_column(std::string_view name)
{
    return std::find(JSON_COLUMNS.begin(), JSON_COLUMNS.end(), name) != JSON_COLUMNS.end();
}

// A stored list or map column back as its value; text that is not JSON stays text.
Json decode_json_column(std::string_view text)
{
    // These two texts are the schema's defaults for the decoded columns, so they are answered
    // before any parser is set up.
    if (text == "[]")
        return Json::array();
    if (text == "{}")
        return Json::object();
    if (auto simple = SimpleJson(text).parse())
        return std::move(*simple);
    try {
        return json_text::loads(text);
    } catch (const json_text::ParseError&) {
        // The result can therefore be a string where a list or map is expected, and a caller
        // should check its type before iterating. Only ParseError is handled this way; other
        // exceptions pass through.
        return std::string(text);
    }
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

}  // namespace catalogue_detail

const std::vector<std::string>& material_columns()
{
    // Built once, on the first call, and then shared, so the returned reference stays valid for
    // the rest of the run. The order has to follow the CREATE TABLE statement.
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

void Database::init_db()
{
    connect([](Connection& conn) {
        conn.execute_script(SCHEMA_SQL);
        // The script above leaves an existing materials_au untouched, so its stored definition is
        // read back to see which form the file has; sqlite_master keeps the text of the CREATE
        // statement.
        const auto found = conn.execute("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'materials_au'");
        const std::string sql = found.empty() ? std::string() : found.front().value("sql", std::string());
        // A missing trigger gives an empty text and is rebuilt as well. execute_script commits
        // each statement on its own, so the explicit BEGIN and COMMIT make the swap one step:
        // other connections never see the table without its update trigger. The drop must come
        // first, or IF NOT EXISTS would keep the old one.
        if (sql.find("UPDATE OF") == std::string::npos)
            conn.execute_script("BEGIN; DROP TRIGGER IF EXISTS materials_au; " + narrowed_update_trigger() + " COMMIT;");
    });
}

void Database::run_migrations()
{
    connect([](Connection& conn) {
        for (const char* statement : MIGRATIONS) {
            // SQLite has no IF NOT EXISTS for ADD COLUMN, so on a table that already has the
            // column the statement fails with a duplicate column error, the usual outcome here.
            // Catching inside the loop lets the statements after it still run.
            try {
                conn.execute(statement);
            } catch (const DatabaseError&) {
            }
        }
    });
}

// The statement must stand on a row, that is, its last step() returned true. Values are stored by
// key, so when two columns share a name the later value replaces the earlier one. A null in a list
// or map column stays null.
MaterialRecord Database::row_to_dict(const Connection::Statement& statement)
{
    MaterialRecord record = MaterialRecord::object();
    sqlite3_stmt* stmt = statement.handle();
    const int count = sqlite3_column_count(stmt);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        if (sqlite3_column_type(stmt, i) == SQLITE_TEXT && is_json_column(name)) {
            // The text is fetched before its byte count, the order SQLite advises, and the pointer
            // holds only until the statement moves on, so it is decoded at once.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
            record[name] = decode_json_column(std::string_view(text, size));
        } else {
            record[name] = statement.column_value(i);
        }
    }
    return record;
}

// Expects a statement that returns rows and as many params as it has placeholders. The whole run
// is one connect scope, joining an outer one if open, and all records are held in memory before it
// returns.
std::vector<MaterialRecord> Database::query_materials(std::string_view sql, const Connection::Params& params)
{
    return connect([&](Connection& conn) {
        auto statement = conn.prepare(sql);
        // SQLite numbers parameters from 1, so params[0] is bound to index 1.
        for (std::size_t i = 0; i < params.size(); ++i)
            statement.bind(static_cast<int>(i + 1), params[i]);

        // Column names and kinds once per statement; rows then append their values in
        // order without looking keys up (the names of these statements are distinct).
        sqlite3_stmt* stmt = statement.handle();
        const int count = sqlite3_column_count(stmt);
        std::vector<std::pair<std::string, bool>> columns;
        bool distinct = true;
        for (int i = 0; i < count; ++i) {
            std::string name = sqlite3_column_name(stmt, i);
            // Compares each name with all those before it; this is quadratic in the columns but
            // done once per statement, not per row.
            for (const auto& seen : columns)
                distinct = distinct && seen.first != name;
            const bool json = is_json_column(name);
            columns.emplace_back(std::move(name), json);
        }

        std::vector<MaterialRecord> records;
        while (statement.step()) {
            // Appending blindly would put the same key into a record twice, so a select with
            // repeated names, as a join can give, takes the slower path by key.
            if (!distinct) {
                records.push_back(row_to_dict(statement));
                continue;
            }
            MaterialRecord record = MaterialRecord::object();
            // Reaches the plain sequence beneath the ordered object, because inserting by key
            // searches the keys already present: for 27 columns that is 0 + 1 + ... + 26 = 351
            // comparisons a row. Nothing here checks for duplicates, so this relies on distinct
            // being true.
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

}  // namespace qor::core
