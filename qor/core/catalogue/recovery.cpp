#include "qor/core/catalogue/recovery.h"

// Damaged catalogue files: the structure check, keeping a file aside, and reading what is left
// of the user's data into a new catalogue.

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "qor/core/catalogue/catalogue_internal.h"
#include "qor/core/catalogue/sqlite_pages.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/common/timestamps.h"
#include "qor/platform/folders.h"

QOR_LOGGER("qor.core.database")

namespace fs = std::filesystem;

namespace qor::core {

using namespace catalogue_detail;
using namespace sqlite_pages;

namespace {

// A read-only connection that never writes to the file it reads (no journal change, no
// checkpoint), closed with its owner. A file shorter than one page beside its write-ahead log is
// not opened: SQLite would delete the log, read-only or not.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const fs::path& path)
    {
        if (const std::optional<std::string> why = short_file_beside_log(path))
            throw DatabaseError(*why, SQLITE_CORRUPT);
        m_use_key = note_opening(path);
        const int rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            std::string message = m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
            sqlite3_close_v2(m_db);
            note_closing(m_use_key);
            throw DatabaseError(message, rc);
        }
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~ReadOnlyFile()
    {
        sqlite3_close_v2(m_db);
        note_closing(m_use_key);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    sqlite3* handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
    std::string m_use_key;
};

bool is_damage_code(int rc)
{
    const int primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Json column_of(sqlite3_stmt* stmt, int i)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT:
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
        return Json::binary(std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt, i)));
    }
    default: return nullptr;
    }
}

std::string text_value(const Json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t int_value(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end())
        return 0;
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_number_float())
        return static_cast<std::int64_t>(it->get<double>());
    return 0;
}

bool non_empty_list(const Json& row, const char* key)
{
    const std::string text = text_value(row, key);
    return !text.empty() && text != "[]" && text != "{}";
}

// Sources whose rows the start-up sync makes again from the saved manifest.
bool rebuilt_by_sync(const std::string& source)
{
    return source == "ambientcg";
}

// Whether a material row holds anything of the user's: the rows the sync cannot make again,
// and the synced rows the user has touched.
bool holds_user_data(const Json& row)
{
    if (!rebuilt_by_sync(text_value(row, "source")))
        return true;
    return !text_value(row, "notes").empty() || int_value(row, "is_favorite") != 0 || non_empty_list(row, "ai_tags")
        || int_value(row, "times_applied") != 0 || int_value(row, "is_downloaded") != 0
        || (row.contains("last_used") && !row["last_used"].is_null())
        || (row.contains("local_thumb_path") && !row["local_thumb_path"].is_null());
}

// Reads every row of one table in rowid order through the file's own schema. A damaged stretch
// ends the scan there; it starts again past it, further each time the same place fails, so the
// rows beyond a damaged page are still read. True when the whole table was read.
bool scan_table(sqlite3* db, const std::string& table, const std::function<void(Json)>& keep,
                std::vector<std::string>& problems)
{
    const std::string sql = "SELECT rowid, * FROM " + table + " NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        problems.push_back(table + ": " + sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return false;
    }
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr int max_failures = 64;
    std::int64_t from = lowest;
    std::int64_t skip = 0;
    int failures = 0;
    bool whole = true;
    for (;;) {
        sqlite3_reset(stmt);
        sqlite3_bind_int64(stmt, 1, from);
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const std::int64_t rowid = sqlite3_column_int64(stmt, 0);
            Json row = Json::object();
            const int count = sqlite3_column_count(stmt);
            for (int i = 1; i < count; ++i)
                row[sqlite3_column_name(stmt, i)] = column_of(stmt, i);
            keep(std::move(row));
            skip = 0;
            if (rowid == std::numeric_limits<std::int64_t>::max()) {
                rc = SQLITE_DONE;
                break;
            }
            from = rowid + 1;
        }
        if (rc == SQLITE_DONE)
            break;
        whole = false;
        problems.push_back(table + " from row " + (from == lowest ? std::string("1") : std::to_string(from)) + ": "
                           + sqlite3_errmsg(db));
        if (++failures > max_failures)
            break;
        skip = skip == 0 ? 1 : skip * 2;
        const std::int64_t base = from == lowest ? 0 : from;
        if (skip > std::numeric_limits<std::int64_t>::max() / 4 || base > std::numeric_limits<std::int64_t>::max() - skip)
            break;
        from = base + skip;
    }
    sqlite3_finalize(stmt);
    return whole;
}

// ---------------------------------------------------------------------------------------
// Values that fit their columns: what was read of a damaged file may be any bytes.

// The rule every writer of a catalogue id keeps: letters and digits, '_' and '-', a letter or
// digit first, at most 128 characters.
bool is_catalogue_id(const Json& value)
{
    if (!value.is_string())
        return false;
    const std::string& text = value.get_ref<const std::string&>();
    const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || text.size() > 128 || !alnum(text.front()))
        return false;
    return std::all_of(text.begin(), text.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

// UTF-8 text without NUL bytes: no writer of the catalogue stores one, and a run of them is what
// a zeroed page leaves in a value.
bool is_text(const Json& value)
{
    if (!value.is_string())
        return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.find('\0') == std::string::npos && pytext::is_valid_utf8(text);
}

// Null, or text that parses as JSON of the kind asked for.
bool is_json_text(const Json& value, bool list)
{
    if (value.is_null())
        return true;
    if (!is_text(value))
        return false;
    const Json parsed = Json::parse(value.get_ref<const std::string&>(), nullptr, false);
    return list ? parsed.is_array() : parsed.is_object();
}

// Null, or a whole number not below 0.
bool is_count(const Json& value)
{
    return value.is_null() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Null, 0 or 1.
bool is_mark(const Json& value)
{
    return value.is_null()
        || (value.is_number_integer() && (value.get<std::int64_t>() == 0 || value.get<std::int64_t>() == 1));
}

bool fits_material_column(std::string_view column, const Json& value)
{
    static const std::set<std::string_view, std::less<>> lists = {"tags", "ai_tags", "resolutions", "available_maps"};
    static const std::set<std::string_view, std::less<>> maps = {"ai_tag_metadata", "metadata"};
    static const std::set<std::string_view, std::less<>> counts = {"download_count", "cache_size_bytes",
                                                                   "times_applied"};
    static const std::set<std::string_view, std::less<>> marks = {"is_downloaded", "is_favorite"};
    static const std::set<std::string_view, std::less<>> required = {"name", "category"};
    if (lists.count(column))
        return is_json_text(value, true);
    if (maps.count(column))
        return is_json_text(value, false);
    if (counts.count(column))
        return is_count(value);
    if (marks.count(column))
        return is_mark(value);
    if (required.count(column))
        return is_text(value);
    return value.is_null() || is_text(value);
}

// Keeps of a material row the values that fit their columns; false when the row is not one at
// all (its id or its source does not fit), which is then left out whole.
bool fit_material(Json& row, CatalogueSalvage& salvage)
{
    if (!is_catalogue_id(row.value("id", Json())) || !is_catalogue_id(row.value("source", Json()))) {
        ++salvage.rows_left_out;
        return false;
    }
    std::vector<std::string> unfit;
    for (const auto& [column, value] : row.items())
        if (column != "id" && column != "source" && !fits_material_column(column, value))
            unfit.push_back(column);
    for (const std::string& column : unfit)
        row.erase(column);
    salvage.values_left_out += static_cast<int>(unfit.size());
    // A download without its folder cannot be found: the row comes back as not downloaded, as
    // the cache leaves a row whose folder it let go.
    if (int_value(row, "is_downloaded") != 0 && text_value(row, "cache_path").empty()) {
        row["is_downloaded"] = 0;
        for (const char* column : {"cached_resolution", "cache_path", "usda_path", "mtlx_path"})
            row[column] = nullptr;
        row["cache_size_bytes"] = 0;
        ++salvage.values_left_out;
    }
    // A row needs a name: one that did not fit gives way to the display name, else the id.
    if (!row.contains("name"))
        row["name"] = row.contains("display_name") && is_text(row["display_name"])
                && !row["display_name"].get_ref<const std::string&>().empty()
            ? row["display_name"]
            : row["id"];
    return true;
}

bool fit_collection(const Json& row, CatalogueSalvage& salvage)
{
    const bool fits = is_catalogue_id(row.value("id", Json())) && is_text(row.value("name", Json()))
        && !row["name"].get_ref<const std::string&>().empty() && is_text(row.value("created_at", Json()));
    if (!fits)
        ++salvage.rows_left_out;
    return fits;
}

bool fit_member(const Json& row, CatalogueSalvage& salvage)
{
    const bool fits = is_catalogue_id(row.value("collection_id", Json()))
        && is_catalogue_id(row.value("material_id", Json())) && is_text(row.value("added_at", Json()));
    if (!fits)
        ++salvage.rows_left_out;
    return fits;
}

// ---------------------------------------------------------------------------------------
// The catalogue's rows in the pages of a file whose schema cannot be read.

bool all_text(const std::vector<Json>& values, std::initializer_list<std::size_t> positions)
{
    return std::all_of(positions.begin(), positions.end(),
                       [&](std::size_t i) { return i < values.size() && values[i].is_string(); });
}

// Whether every value of a material row fits its column, as a row written in full does: its id
// and source are ids, a time parses as a time, and each other value is of its column's kind.
bool every_value_fits(const Json& row)
{
    static const std::set<std::string_view, std::less<>> times = {"first_used", "last_used", "date_added"};
    for (const auto& [column, value] : row.items()) {
        if (column == "id" || column == "source") {
            if (!is_catalogue_id(value))
                return false;
        } else if (times.count(column) > 0) {
            if (!value.is_null() && !(is_text(value) && timestamps::parse_iso(value.get_ref<const std::string&>())))
                return false;
        } else if (!fits_material_column(column, value)) {
            return false;
        }
    }
    return true;
}

// A material row of the values of a record, when they look like one. A record one value short
// is a row written before the last column was added, and is taken as one only when every value
// fits its column: a record that lost a value to damage would put the values after it in the
// columns before theirs. It is then left out whole.
std::optional<Json> material_row(std::vector<Json>& values, CatalogueSalvage& salvage)
{
    const std::vector<std::string>& columns = material_columns();
    const std::size_t count = values.size();
    if ((count != columns.size() && count != columns.size() - 1) || !all_text(values, {0, 1, 2, 4}))
        return std::nullopt;
    Json row = Json::object();
    for (std::size_t i = 0; i < count; ++i)
        row[columns[i]] = std::move(values[i]);
    if (count < columns.size() && !every_value_fits(row)) {
        ++salvage.rows_left_out;
        return std::nullopt;
    }
    return row;
}

std::uint64_t key_of(const std::string& first, const std::string* second, std::int64_t rowid)
{
    std::string key = first;
    if (second != nullptr)
        key += '\0' + *second;
    key += '\0' + std::to_string(rowid);
    return std::hash<std::string>{}(key);
}

// A record of three texts, with its row number: a collection's or a membership's.
struct ThreeTexts {
    std::int64_t rowid = 0;
    std::vector<Json> values;
};

// Collections and their members both hold three texts, and so look alike row by row; a page
// belongs to one table, told by the records of the two tables' keys. A membership's key is its
// collection and its material, kept with its row number as an index record of two texts and a
// number; a collection's key is its id alone, a record of one text and a number. A page most of
// whose rows have a key of one shape, and more of them of that shape than of the other, belongs
// to that table. Without that (the index pages are lost too), a page on which a collection
// repeats, or that names only collections a page of collections holds, is a page of members;
// any other is a page of collections.
std::vector<bool> pages_of_members(const std::vector<std::vector<ThreeTexts>>& pages,
                                   const std::unordered_set<std::uint64_t>& member_keys,
                                   const std::unordered_set<std::uint64_t>& collection_keys)
{
    enum class Kind { Unknown, Members, Collections };
    std::vector<Kind> kinds(pages.size(), Kind::Unknown);
    std::unordered_set<std::string> collection_ids;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::size_t members = 0;
        std::size_t collections = 0;
        std::unordered_set<std::string> firsts;
        bool repeats = false;
        for (const ThreeTexts& row : pages[i]) {
            const std::string& first = row.values[0].get_ref<const std::string&>();
            const std::string& second = row.values[1].get_ref<const std::string&>();
            members += member_keys.count(key_of(first, &second, row.rowid));
            collections += collection_keys.count(key_of(first, nullptr, row.rowid));
            repeats = !firsts.insert(first).second || repeats;
        }
        const std::size_t rows = pages[i].size();
        if (2 * members > rows && members > collections)
            kinds[i] = Kind::Members;
        else if (2 * collections > rows && collections > members)
            kinds[i] = Kind::Collections;
        else if (repeats)
            kinds[i] = Kind::Members;
        if (kinds[i] == Kind::Collections)
            collection_ids.insert(firsts.begin(), firsts.end());
    }
    std::vector<bool> members(pages.size(), false);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        members[i] = kinds[i] == Kind::Members
            || (kinds[i] == Kind::Unknown && !collection_ids.empty()
                && std::all_of(pages[i].begin(), pages[i].end(), [&](const ThreeTexts& row) {
                       return collection_ids.count(row.values[0].get_ref<const std::string&>()) > 0;
                   }));
    }
    return members;
}

// The catalogue's rows found by reading the database's table leaf pages, outside its free list.
void scan_pages(const fs::path& path, CatalogueSalvage& salvage)
{
    PageReader reader(path);
    if (!reader.choose_reading()) {
        salvage.problems.push_back("pages: the file holds no readable page");
        salvage.pages = reader.figures();
        return;
    }
    // The widest of the catalogue's tables: no record of it holds more columns.
    const std::size_t max_columns = material_columns().size();
    const std::unordered_set<std::uint32_t> free = reader.free_pages();
    OverflowMarks overflow_pages;
    // Material rows that hold nothing of the user's, by id: the page that holds each, should a
    // collection name it.
    std::unordered_map<std::string, std::uint32_t> untouched;
    std::unordered_set<std::string> kept;
    std::vector<std::vector<ThreeTexts>> three_text_pages;
    std::unordered_set<std::uint64_t> member_keys;
    std::unordered_set<std::uint64_t> collection_keys;
    std::vector<std::uint8_t> page;
    // Each page past the first that the file holds, then those past them that only the log holds.
    const auto visit = [&](std::uint32_t number) {
        if (free.count(number) > 0)
            return;
        if (const auto mark = overflow_pages.find(number); mark != overflow_pages.end() && mark->second == Overflow::Taken)
            return;
        if (!reader.read(number, page))
            return;
        if (page[0] == 0x0A || page[0] == 0x02) {
            index_records(reader, page, 3, [&](std::vector<Json> values) {
                if (values.size() == 3 && all_text(values, {0, 1}) && values[2].is_number_integer())
                    member_keys.insert(key_of(values[0].get_ref<const std::string&>(),
                                              &values[1].get_ref<const std::string&>(), values[2].get<std::int64_t>()));
                else if (values.size() == 2 && all_text(values, {0}) && values[1].is_number_integer())
                    collection_keys.insert(
                        key_of(values[0].get_ref<const std::string&>(), nullptr, values[1].get<std::int64_t>()));
            });
            return;
        }
        if (page[0] != 0x0D)
            return;
        std::vector<ThreeTexts> threes;
        leaf_records(reader, page, overflow_pages, max_columns, [&](std::int64_t rowid, std::vector<Json> values) {
            if (std::optional<Json> row = material_row(values, salvage)) {
                if (!fit_material(*row, salvage))
                    return;
                const std::string id = text_value(*row, "id");
                if (holds_user_data(*row)) {
                    kept.insert(id);
                    salvage.materials.push_back(std::move(*row));
                } else {
                    untouched.emplace(id, number);
                }
            } else if (values.size() == 3 && all_text(values, {0, 1, 2})) {
                threes.push_back({rowid, std::move(values)});
            }
        });
        if (!threes.empty())
            three_text_pages.push_back(std::move(threes));
    };
    for (std::uint64_t number = 2; number <= reader.pages_in_file(); ++number)
        visit(static_cast<std::uint32_t>(number));
    for (const std::uint32_t number : reader.pages_past_file())
        visit(number);
    const std::vector<bool> members = pages_of_members(three_text_pages, member_keys, collection_keys);
    member_keys.clear();
    collection_keys.clear();
    std::unordered_set<std::string> wanted;
    std::set<std::uint32_t> pages_again;
    for (std::size_t i = 0; i < three_text_pages.size(); ++i) {
        for (ThreeTexts& three : three_text_pages[i]) {
            std::vector<Json>& values = three.values;
            if (members[i]) {
                Json row = {{"collection_id", values[0]}, {"material_id", values[1]}, {"added_at", values[2]}};
                if (!fit_member(row, salvage))
                    continue;
                const auto it = untouched.find(text_value(row, "material_id"));
                if (it != untouched.end() && wanted.insert(it->first).second)
                    pages_again.insert(it->second);
                salvage.members.push_back(std::move(row));
            } else {
                Json row = {{"id", values[0]}, {"name", values[1]}, {"created_at", values[2]}};
                if (fit_collection(row, salvage))
                    salvage.collections.push_back(std::move(row));
            }
        }
    }
    three_text_pages.clear();
    // A place in a collection is the user's too: the rows of materials in one are read again
    // from their pages, whose overflow each cell may follow once more.
    OverflowMarks overflow_again;
    for (const std::uint32_t number : pages_again) {
        if (!reader.read(number, page))
            continue;
        leaf_records(reader, page, overflow_again, max_columns, [&](std::int64_t, std::vector<Json> values) {
            CatalogueSalvage counted_already;
            std::optional<Json> row = material_row(values, counted_already);
            if (row && wanted.erase(text_value(*row, "id")) > 0) {
                if (fit_material(*row, counted_already))
                    salvage.materials.push_back(std::move(*row));
            }
        });
    }
    for (const std::string& problem : reader.problems())
        salvage.problems.push_back("pages: " + problem);
    salvage.pages = reader.figures();
}

// The keys of every row a table read saw, kept or left out: a row the table read saw is
// its current row, whatever an older copy of it on a page holds.
struct SeenRows {
    std::unordered_set<std::string> materials;
    std::unordered_set<std::string> collections;
    std::unordered_set<std::string> members;
};

std::string member_key(const Json& row)
{
    return text_value(row, "collection_id") + '\n' + text_value(row, "material_id");
}

// Adds to `into` the rows of `more` whose key the table read never saw.
template <typename Key>
void merge_rows(std::vector<Json>& into, std::vector<Json>&& more, std::unordered_set<std::string> seen, Key key)
{
    for (const Json& row : into)
        seen.insert(key(row));
    for (Json& row : more) {
        if (seen.insert(key(row)).second)
            into.push_back(std::move(row));
    }
}

std::string two_digits(int value)
{
    return (value < 10 ? "0" : "") + std::to_string(value);
}

}  // namespace

bool is_damaged_catalogue_error(const DatabaseError& error)
{
    return is_damage_code(error.code());
}

std::optional<std::string> check_catalogue(const fs::path& db_path, const std::atomic<bool>* cancelled)
{
    const auto damaged = [&](std::string why) {
        mark_catalogue_damaged(db_path);
        return std::optional<std::string>(std::move(why));
    };
    std::unique_ptr<ReadOnlyFile> file;
    try {
        file = std::make_unique<ReadOnlyFile>(db_path);
    } catch (const DatabaseError& e) {
        if (is_damage_code(e.code()))
            return damaged(e.what());
        throw;
    }
    if (cancelled != nullptr)
        sqlite3_progress_handler(
            file->handle(), 1000,
            [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
            const_cast<std::atomic<bool>*>(cancelled));
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(file->handle(), "PRAGMA quick_check", -1, &stmt, nullptr);
    std::optional<std::string> found;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            const std::string line = text != nullptr ? text : "";
            if (line != "ok")
                found = line;
            rc = SQLITE_OK;
        }
    }
    const std::string message = sqlite3_errmsg(file->handle());
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        if (is_damage_code(rc))
            return damaged(message);
        throw OperationalError(message, rc);
    }
    return found ? damaged(*found) : found;
}

fs::path check_stamp_path(const fs::path& db_path)
{
    fs::path stamp = db_path;
    stamp.replace_extension(".checked");
    return stamp;
}

bool catalogue_check_due(const fs::path& db_path, bool last_close_clean, std::chrono::system_clock::time_point now)
{
    if (!last_close_clean)
        return true;
    std::error_code ec;
    const auto written = fs::last_write_time(check_stamp_path(db_path), ec);
    if (ec)
        return true;
    const auto checked = std::chrono::file_clock::to_sys(written);
    return now - checked >= std::chrono::hours(24) || checked > now + std::chrono::hours(24);
}

void note_catalogue_checked(const fs::path& db_path)
{
    const fs::path stamp = check_stamp_path(db_path);
    std::ofstream out(stamp, std::ios::trunc);
    out << "The catalogue's structure was last checked when this file was written.\n";
    out.close();
    std::error_code ec;
    fs::last_write_time(stamp, fs::file_time_type::clock::now(), ec);
}

CatalogueSalvage salvage_catalogue(const fs::path& db_path)
{
    CatalogueSalvage salvage;
    SeenRows seen;
    bool schema_read = false;
    bool whole = true;
    try {
        ReadOnlyFile file(db_path);
        sqlite3* db = file.handle();
        // The schema is read by the first statement; a file whose schema is damaged fails here.
        char* error = nullptr;
        if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &error) == SQLITE_OK) {
            schema_read = true;
            salvage.method = "tables";
            // The members first: a material in a collection is kept though nothing else of it
            // is the user's.
            std::unordered_set<std::string> members;
            whole = scan_table(db, "collections",
                               [&](Json row) {
                                   seen.collections.insert(text_value(row, "id"));
                                   if (fit_collection(row, salvage))
                                       salvage.collections.push_back(std::move(row));
                               },
                               salvage.problems)
                && whole;
            whole = scan_table(db, "collection_members",
                               [&](Json row) {
                                   seen.members.insert(member_key(row));
                                   if (!fit_member(row, salvage))
                                       return;
                                   members.insert(text_value(row, "material_id"));
                                   salvage.members.push_back(std::move(row));
                               },
                               salvage.problems)
                && whole;
            whole = scan_table(db, "materials",
                               [&](Json row) {
                                   seen.materials.insert(text_value(row, "id"));
                                   if (fit_material(row, salvage)
                                       && (holds_user_data(row) || members.count(text_value(row, "id")) > 0))
                                       salvage.materials.push_back(std::move(row));
                               },
                               salvage.problems)
                && whole;
        } else {
            salvage.problems.push_back(std::string("schema: ") + (error != nullptr ? error : "unreadable"));
        }
        sqlite3_free(error);
    } catch (const DatabaseError& e) {
        salvage.problems.push_back(std::string("open: ") + e.what());
    }
    if (!schema_read || !whole) {
        // What the tables could not give, the pages may: rows the tables never saw are added.
        CatalogueSalvage pages;
        try {
            scan_pages(db_path, pages);
        } catch (const std::exception& e) {
            // A read of the file that fails part way (an I/O error) keeps what came before it.
            pages.problems.push_back(std::string("pages: ") + e.what());
        }
        if (!schema_read)
            salvage.method = "pages";
        const auto id = [](const Json& r) { return text_value(r, "id"); };
        merge_rows(salvage.materials, std::move(pages.materials), std::move(seen.materials), id);
        merge_rows(salvage.collections, std::move(pages.collections), std::move(seen.collections), id);
        merge_rows(salvage.members, std::move(pages.members), std::move(seen.members), member_key);
        for (auto& problem : pages.problems)
            salvage.problems.push_back(std::move(problem));
        salvage.values_left_out += pages.values_left_out;
        salvage.rows_left_out += pages.rows_left_out;
        salvage.pages = pages.pages;
    }
    for (const std::string& problem : salvage.problems)
        qCWarning(lc, "Reading the damaged catalogue %s: %s", db_path.c_str(), problem.c_str());
    if (salvage.values_left_out > 0 || salvage.rows_left_out > 0)
        qCWarning(lc, "Left out of what was read of the damaged catalogue %s: %d values that did not fit their "
                  "column, %d rows whose id did not fit",
                  db_path.c_str(), salvage.values_left_out, salvage.rows_left_out);
    if (salvage.pages)
        qCInfo(lc, "Read the pages of the damaged catalogue %s as %u-byte pages (%u reserved): %llu pages read of "
               "%llu (%llu of them from its -wal, %llu passed over as free), %llu bytes in all",
               db_path.c_str(), salvage.pages->page_size, salvage.pages->reserved,
               static_cast<unsigned long long>(salvage.pages->pages_read),
               static_cast<unsigned long long>(salvage.pages->file_pages),
               static_cast<unsigned long long>(salvage.pages->log_pages),
               static_cast<unsigned long long>(salvage.pages->free_pages),
               static_cast<unsigned long long>(salvage.pages->bytes_read));
    qCInfo(lc, "Read from the damaged catalogue %s (%s): %zu materials, %zu collections, %zu members",
           db_path.c_str(), salvage.method.c_str(), salvage.materials.size(), salvage.collections.size(),
           salvage.members.size());
    return salvage;
}

fs::path keep_catalogue_aside(const fs::path& db_path, std::chrono::system_clock::time_point now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const std::string date = std::to_string(local.tm_year + 1900) + two_digits(local.tm_mon + 1)
        + two_digits(local.tm_mday) + "-" + two_digits(local.tm_hour) + two_digits(local.tm_min)
        + two_digits(local.tm_sec);
    const fs::path folder = db_path.parent_path();
    const std::string stem = db_path.stem().string();
    const std::string extension = db_path.extension().string();
    const auto taken = [](const fs::path& p) {
        std::error_code ec;
        return fs::exists(p, ec) || fs::exists(p.string() + "-wal", ec) || fs::exists(p.string() + "-shm", ec);
    };
    fs::path kept = folder / (stem + ".damaged-" + date + extension);
    for (int n = 2; taken(kept); ++n)
        kept = folder / (stem + ".damaged-" + date + "-" + std::to_string(n) + extension);

    // The journal files go first and come back when the file itself cannot move: a new file
    // under the old name must never meet the old file's journal.
    std::vector<std::pair<fs::path, fs::path>> moved;
    const auto undo = [&] {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            std::error_code ec;
            fs::rename(it->second, it->first, ec);
        }
    };
    try {
        for (const char* suffix : {"-wal", "-shm"}) {
            const fs::path from = db_path.string() + suffix;
            std::error_code ec;
            if (!fs::exists(from, ec))
                continue;
            const fs::path to = kept.string() + suffix;
            fs::rename(from, to);
            moved.emplace_back(from, to);
        }
        fs::rename(db_path, kept);
    } catch (...) {
        undo();
        throw;
    }
    catalogue_file_moved(db_path, kept);
    qCWarning(lc, "Kept the damaged catalogue %s as %s", db_path.c_str(), kept.c_str());
    return kept;
}

void put_catalogue_back(const fs::path& kept, const fs::path& db_path)
{
    // The failed attempt's files go first: the old file must never meet a new file's journal.
    for (const char* suffix : {"-wal", "-shm", ""})
        fs::remove(db_path.string() + suffix);
    fs::rename(kept, db_path);
    catalogue_file_moved(kept, db_path);
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path from = kept.string() + suffix;
        std::error_code ec;
        if (fs::exists(from, ec))
            fs::rename(from, db_path.string() + suffix);
    }
    qCWarning(lc, "Put the damaged catalogue %s back as %s", kept.c_str(), db_path.c_str());
}

SalvageCount restore_salvage(Database& db, const CatalogueSalvage& salvage)
{
    SalvageCount count;
    // The user's columns, and a download's bookkeeping, onto a row the sync has made again.
    static const std::array<const char*, 14> user_columns = {
        "notes",          "is_favorite", "ai_tags",           "ai_tag_metadata", "times_applied",
        "first_used",     "last_used",   "local_thumb_path",  "is_downloaded",   "cached_resolution",
        "cache_path",     "cache_size_bytes", "usda_path",    "mtlx_path",
    };
    const auto tally = [&count](const Json& row) {
        if (!text_value(row, "notes").empty())
            ++count.notes;
        if (int_value(row, "is_favorite") != 0)
            ++count.favourites;
        if (non_empty_list(row, "ai_tags"))
            ++count.ai_tagged;
        if (int_value(row, "times_applied") != 0)
            ++count.used;
    };
    const auto skipped = [](const char* what, const std::string& key, const std::exception& e) {
        qCWarning(lc, "Not carried over from the damaged catalogue: %s %s: %s", what, key.c_str(), e.what());
    };

    db.connect([&](Connection& conn) {
        std::unordered_set<std::string> present;
        for (const Json& row : conn.execute("SELECT id FROM materials"))
            present.insert(row["id"].get<std::string>());

        std::string update = "UPDATE materials SET ";
        for (std::size_t i = 0; i < user_columns.size(); ++i)
            update += std::string(i ? ", " : "") + user_columns[i] + " = COALESCE(?" + std::to_string(i + 2) + ", "
                + user_columns[i] + ")";
        update += " WHERE id = ?1";

        // A column with a default takes it in place of a null: a count must stay a number, or
        // adding to it would keep it null for good.
        std::unordered_set<std::string> defaulted;
        for (const Json& column : conn.execute("PRAGMA table_info(materials)"))
            if (!column["dflt_value"].is_null())
                defaulted.insert(column["name"].get<std::string>());

        const std::vector<std::string>& columns = material_columns();
        for (const Json& row : salvage.materials) {
            const std::string id = text_value(row, "id");
            const std::string source = text_value(row, "source");
            try {
                if (present.count(id)) {
                    Connection::Params params{id};
                    for (const char* column : user_columns)
                        params.push_back(row.contains(column) ? row[column] : Json());
                    conn.execute(update, params);
                    if (conn.changes() > 0)
                        tally(row);
                } else {
                    // A row the sync did not make this time (or never makes) comes back whole,
                    // as read; a later sync updates a synced one as usual.
                    std::vector<std::string> names;
                    Connection::Params params;
                    for (const std::string& column : columns) {
                        if (row.contains(column) && !(row[column].is_null() && defaulted.count(column) > 0)) {
                            names.push_back(column);
                            params.push_back(row[column]);
                        }
                    }
                    std::string marks;
                    for (std::size_t i = 0; i < names.size(); ++i)
                        marks += i ? ", ?" : "?";
                    conn.execute("INSERT OR IGNORE INTO materials (" + join(names, ", ") + ") VALUES (" + marks + ")",
                                 params);
                    if (conn.changes() > 0) {
                        present.insert(id);
                        tally(row);
                        if (!rebuilt_by_sync(source) && source != "tarnwick")
                            ++count.own_materials;
                    }
                }
            } catch (const DatabaseError& e) {
                skipped("material", id, e);
            }
        }
        for (const Json& row : salvage.collections) {
            try {
                conn.execute("INSERT OR IGNORE INTO collections (id, name, created_at) VALUES (?, ?, ?)",
                             {row.value("id", Json()), row.value("name", Json()), row.value("created_at", Json())});
                if (conn.changes() > 0)
                    ++count.collections;
            } catch (const DatabaseError& e) {
                skipped("collection", text_value(row, "name"), e);
            }
        }
        for (const Json& row : salvage.members) {
            const std::string material_id = text_value(row, "material_id");
            if (!present.count(material_id))
                continue;
            try {
                conn.execute(
                    "INSERT OR IGNORE INTO collection_members (collection_id, material_id, added_at) VALUES (?, ?, ?)",
                    {row.value("collection_id", Json()), material_id, row.value("added_at", Json())});
                if (conn.changes() > 0)
                    ++count.members;
            } catch (const DatabaseError& e) {
                skipped("collection member", material_id, e);
            }
        }
    });
    qCInfo(lc,
           "Carried over from the damaged catalogue: %d notes, %d favourites, %d collections with %d members, "
           "%d AI-tagged, %d used, %d own materials",
           count.notes, count.favourites, count.collections, count.members, count.ai_tagged, count.used,
           count.own_materials);
    return count;
}

}  // namespace qor::core
