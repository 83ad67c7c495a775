#include "qor/core/catalogue/database.h"

// Writing material records: upserts, batches and edits.

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include <QChar>
#include <QUuid>
#include <sqlite3.h>

#include "qor/core/catalogue/catalogue_internal.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/common/timestamps.h"
#include "qor/platform/folders.h"

QOR_LOGGER("qor.core.database")

namespace qor::core {

using namespace catalogue_detail;

namespace {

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

// Whether upsert_columns of the record would give exactly these columns.
bool has_upsert_columns(const MaterialRecord& record, const std::vector<std::string>& columns)
{
    std::size_t i = 0;
    for (auto it = record.begin(); it != record.end(); ++it, ++i) {
        if (i >= columns.size() || columns[i] != it.key())
            return false;
    }
    return i == columns.size() || (i + 1 == columns.size() && columns.back() == "date_added");
}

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

// Compares a catalogued row with a record: whether every column the record carries, but
// date_added, already holds the record's value (as it would be stored), and whether
// date_added does too. Columns carry no collation, so IS compares text byte for byte.
std::string check_sql(const std::vector<std::string>& columns)
{
    std::vector<std::string> same;
    for (const auto& c : columns) {
        if (c != "id" && c != "date_added")
            same.push_back(c + " IS :" + c);
    }
    return "SELECT rowid, " + (same.empty() ? std::string("1") : join(same, " AND "))
        + ", date_added IS :date_added FROM materials WHERE id = :id";
}

}  // namespace

namespace catalogue_detail {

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

std::string json_id_list(const std::vector<std::string>& ids)
{
    Json list = Json::array();
    for (const auto& id : ids)
        list.push_back(id);
    return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace catalogue_detail

MaterialRecord validate_columns(const MaterialRecord& material)
{
    std::optional<MaterialRecord> storage;
    return checked_record(material, storage);
}

// --- Upserts -----------------------------------------------------------------------------

namespace {

// The upsert of a list of records sharing one column list, inside the caller's scope.
void write_records(Connection& conn, const std::vector<std::string>& columns,
                   const std::vector<const MaterialRecord*>& records, const std::string& now)
{
    const bool has_name = std::find(columns.begin(), columns.end(), "name") != columns.end();
    const std::string insert = upsert_sql(columns);
    const std::string update = has_name ? std::string() : update_sql(columns);
    const std::string check = check_sql(columns);
    const std::size_t date_column =
        static_cast<std::size_t>(std::find(columns.begin(), columns.end(), "date_added") - columns.begin());
    std::vector<bool> json_column(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c)
        json_column[c] = is_json_column(columns[c]);
    const Json now_value(now);

    // A record's value for each column, as bound: list and map values as their JSON text,
    // date_added = now when the record has none.
    std::vector<const Json*> values(columns.size());
    std::vector<Json> made(columns.size());
    auto gather = [&](const MaterialRecord& record) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const auto it = record.find(columns[c]);
            if (it == record.end()) {
                if (c != date_column)
                    throw ProgrammingError("You did not supply a value for binding parameter :" + columns[c] + ".", 0);
                values[c] = &now_value;
            } else if (json_column[c] && !it->is_string()) {
                made[c] = Json(json_text::dumps(*it));
                values[c] = &made[c];
            } else {
                values[c] = &*it;
            }
        }
    };
    // Every statement names its placeholders after the columns; which column each one takes
    // is looked up once per statement.
    struct Placeholders {
        bool known = false;
        std::vector<std::size_t> columns;
    };
    Placeholders check_places, insert_places, update_places;
    auto bind = [&](Connection::Statement& statement, Placeholders& places) {
        if (!places.known) {
            const int count = sqlite3_bind_parameter_count(statement.handle());
            for (int i = 1; i <= count; ++i) {
                const std::string_view name = sqlite3_bind_parameter_name(statement.handle(), i) + 1;
                places.columns.push_back(
                    static_cast<std::size_t>(std::find(columns.begin(), columns.end(), name) - columns.begin()));
            }
            places.known = true;
        }
        // The record, the made texts and now outlive each statement's run.
        for (std::size_t i = 0; i < places.columns.size(); ++i)
            statement.bind_ref(static_cast<int>(i + 1), *values[places.columns[i]]);
    };

    // A row whose columns already hold the record's values is not rewritten: at most its
    // date_added is stamped, which touches no index and no trigger. The write lock is taken
    // first, so no other writer can change a row between its comparison and its write.
    if (!conn.in_transaction())
        conn.begin_write(true);
    for (const MaterialRecord* record : records) {
        const auto id = record->find("id");
        if (id == record->end() || id->is_null())
            throw IntegrityError("NOT NULL constraint failed: materials.id", SQLITE_CONSTRAINT_NOTNULL);
        gather(*record);
        bool catalogued = false;
        {
            auto statement = conn.prepare(check);
            bind(statement, check_places);
            if (statement.step()) {
                catalogued = true;
                const std::int64_t rowid = statement.column_int(0);
                const bool same = statement.column_int(1) != 0;
                const bool same_date = statement.column_int(2) != 0;
                if (same) {
                    if (!same_date) {
                        auto stamp = conn.prepare("UPDATE materials SET date_added = ? WHERE rowid = ?");
                        stamp.bind_ref(1, *values[date_column]);
                        stamp.bind_int(2, rowid);
                        while (stamp.step()) {
                        }
                    }
                    continue;
                }
            }
        }
        if (catalogued && !has_name) {
            auto statement = conn.prepare(update);
            bind(statement, update_places);
            while (statement.step()) {
            }
            continue;
        }
        auto statement = conn.prepare(insert);
        bind(statement, insert_places);
        while (statement.step()) {
        }
    }
}

}  // namespace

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
    std::vector<std::optional<MaterialRecord>> storage(materials.size());
    std::vector<const MaterialRecord*> records;
    records.reserve(materials.size());
    for (std::size_t i = 0; i < materials.size(); ++i)
        records.push_back(&checked_record(materials[i], storage[i]));
    // Each record writes its own columns: consecutive records with the same keys share one
    // statement, and the runs are written in list order, all in one transaction.
    struct Run {
        std::vector<std::string> columns;
        std::vector<const MaterialRecord*> records;
    };
    std::vector<Run> runs;
    for (const MaterialRecord* record : records) {
        if (runs.empty() || !has_upsert_columns(*record, runs.back().columns))
            runs.push_back({upsert_columns(*record), {}});
        runs.back().records.push_back(record);
    }
    connect([&](Connection& conn) {
        for (const Run& run : runs)
            write_records(conn, run.columns, run.records, now);
    });
}

// --- Queries -----------------------------------------------------------------------------

std::optional<MaterialRecord> Database::get_material(const std::string& material_id)
{
    auto rows = query_materials("SELECT * FROM materials WHERE id = ?", {material_id});
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

std::vector<MaterialRecord> Database::get_all_materials(const std::string& source)
{
    if (!source.empty())
        return query_materials("SELECT * FROM materials WHERE source = ? ORDER BY name, id", {source});
    return query_materials("SELECT * FROM materials ORDER BY name, id", {});
}

// --- Card rows -----------------------------------------------------------------------------

namespace {

std::optional<std::string> optional_text(sqlite3_stmt* stmt, int column)
{
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

std::optional<std::int64_t> optional_int(sqlite3_stmt* stmt, int column)
{
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(stmt, column);
}

template <typename T>
Json json_of(const std::optional<T>& value)
{
    return value ? Json(*value) : Json();
}

}  // namespace

MaterialRecord CardRow::to_record() const
{
    MaterialRecord record = MaterialRecord::object();
    if (!found)
        return record;
    record["id"] = id;
    record["source"] = source;
    record["name"] = name;
    record["display_name"] = json_of(display_name);
    record["category"] = category;
    record["sub_category"] = json_of(sub_category);
    record["preview_url"] = json_of(preview_url);
    record["local_thumb_path"] = json_of(local_thumb_path);
    record["download_count"] = json_of(download_count);
    record["is_downloaded"] = json_of(is_downloaded);
    record["cached_resolution"] = json_of(cached_resolution);
    record["times_applied"] = json_of(times_applied);
    record["last_used"] = json_of(last_used);
    record["is_favorite"] = json_of(is_favorite);
    record["notes"] = json_of(notes);
    return record;
}

std::vector<CardRow> Database::card_rows(const std::vector<std::string>& ids)
{
    std::vector<CardRow> rows(ids.size());
    if (ids.empty())
        return rows;
    // The ids travel as one JSON list; its positions place each row, so a repeated id fills
    // every place that asked for it.
    const std::string ids_text = json_id_list(ids);
    connect([&](Connection& conn) {
        auto statement = conn.prepare(
            "SELECT j.key, m.id, m.source, m.name, m.display_name, m.category, m.sub_category, "
            "m.is_downloaded, m.cached_resolution, m.is_favorite, m.notes, m.times_applied, m.last_used, "
            "m.download_count, m.preview_url, m.local_thumb_path "
            "FROM json_each(?) AS j CROSS JOIN materials m ON m.id = j.value");
        statement.bind_text(1, ids_text);
        sqlite3_stmt* stmt = statement.handle();
        while (statement.step()) {
            const auto at = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
            if (at >= rows.size())
                continue;
            CardRow& row = rows[at];
            row.found = true;
            row.id = optional_text(stmt, 1).value_or(std::string());
            row.source = optional_text(stmt, 2).value_or(std::string());
            row.name = optional_text(stmt, 3).value_or(std::string());
            row.display_name = optional_text(stmt, 4);
            row.category = optional_text(stmt, 5).value_or(std::string());
            row.sub_category = optional_text(stmt, 6);
            row.is_downloaded = optional_int(stmt, 7);
            row.cached_resolution = optional_text(stmt, 8);
            row.is_favorite = optional_int(stmt, 9);
            row.notes = optional_text(stmt, 10);
            row.times_applied = optional_int(stmt, 11);
            row.last_used = optional_text(stmt, 12);
            row.download_count = optional_int(stmt, 13);
            row.preview_url = optional_text(stmt, 14);
            row.local_thumb_path = optional_text(stmt, 15);
        }
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].found)
            rows[i].id = ids[i];
    }
    return rows;
}

// --- Edits -------------------------------------------------------------------------------

void Database::update_ai_tags(const std::string& material_id, const std::vector<std::string>& tags)
{
    const std::string text = json_text::dumps(Json(tags));
    connect([&](Connection& conn) {
        conn.execute("UPDATE materials SET ai_tags = ? WHERE id = ?", {text, material_id});
    });
}

void Database::set_favorite(const std::string& material_id, bool is_favorite)
{
    connect([&](Connection& conn) {
        conn.execute("UPDATE materials SET is_favorite = ? WHERE id = ?", {is_favorite ? 1 : 0, material_id});
    });
}

std::vector<std::optional<std::string>> Database::material_sources(const std::vector<std::string>& ids)
{
    std::vector<std::optional<std::string>> sources(ids.size());
    if (ids.empty())
        return sources;
    const std::string ids_text = json_id_list(ids);
    connect([&](Connection& conn) {
        auto statement =
            conn.prepare(
            "SELECT j.key, COALESCE(m.source, '') FROM json_each(?) AS j CROSS JOIN materials m ON m.id = j.value");
        statement.bind_text(1, ids_text);
        sqlite3_stmt* stmt = statement.handle();
        while (statement.step()) {
            const auto at = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
            if (at < sources.size())
                sources[at] = optional_text(stmt, 1);
        }
    });
    return sources;
}

BatchEdit Database::set_favorites(const std::vector<std::string>& material_ids, bool is_favorite)
{
    BatchEdit edit;
    if (material_ids.empty())
        return edit;
    const std::string list = json_id_list(material_ids);
    connect([&](Connection& conn) {
        edit = BatchEdit();
        edit.catalogued.reserve(material_ids.size());
        // One statement for the whole batch. Should it be refused (a trigger, say), the ids go
        // one at a time in the same transaction instead, so that the batch ends where a single
        // write fails, with the writes before it kept.
        std::unordered_set<std::string> changed;
        try {
            auto statement = conn.prepare(
                "UPDATE materials SET is_favorite = ?1 WHERE id IN (SELECT value FROM json_each(?2)) RETURNING id");
            statement.bind_int(1, is_favorite ? 1 : 0);
            statement.bind_text(2, list);
            while (statement.step())
                changed.insert(statement.column_text(0).value_or(std::string()));
        } catch (const std::exception&) {
            if (!conn.in_transaction()) {
                edit.error = std::current_exception();
                return;
            }
            changed.clear();
            auto statement = conn.prepare("UPDATE materials SET is_favorite = ?1 WHERE id = ?2");
            statement.bind_int(1, is_favorite ? 1 : 0);
            for (const std::string& id : material_ids) {
                statement.bind_text(2, id);
                try {
                    while (statement.step()) {
                    }
                } catch (const std::exception&) {
                    edit.error = std::current_exception();
                    break;
                }
                if (conn.changes() > 0)
                    changed.insert(id);
                ++edit.written;
            }
            // A failure that took the whole transaction with it (a full disk, say) leaves
            // nothing written; any other undid its own statement only.
            if (!conn.in_transaction())
                edit.written = 0;
        }
        if (!edit.error)
            edit.written = material_ids.size();
        for (std::size_t i = 0; i < edit.written; ++i) {
            if (changed.count(material_ids[i]))
                edit.catalogued.push_back(material_ids[i]);
        }
    });
    return edit;
}

void Database::set_material_note(const std::string& material_id, const std::string& note)
{
    connect([&](Connection& conn) {
        conn.execute("UPDATE materials SET notes = ? WHERE id = ?", {note, material_id});
    });
}

void Database::set_local_thumb_path(const std::string& material_id, const std::string& path)
{
    connect([&](Connection& conn) {
        conn.execute("UPDATE materials SET local_thumb_path = ? WHERE id = ?", {path, material_id});
    });
}

std::vector<std::string> Database::own_thumbnail_ids()
{
    return connect([](Connection& conn) {
        std::vector<std::string> out;
        auto statement = conn.prepare(
            "SELECT id FROM materials WHERE source = 'local' OR COALESCE(local_thumb_path, '') <> '' "
            "OR NOT (COALESCE(preview_url, '') LIKE 'http://%' OR COALESCE(preview_url, '') LIKE 'https://%')");
        while (statement.step())
            out.push_back(statement.column_text(0).value_or(std::string()));
        return out;
    });
}

void Database::delete_material(const std::string& material_id)
{
    connect([&](Connection& conn) { conn.execute("DELETE FROM materials WHERE id = ?", {material_id}); });
}

void Database::delete_stale_materials(const std::string& source, const std::vector<std::string>& keep_ids)
{
    if (keep_ids.empty())
        return;
    std::string placeholders;
    Connection::Params params;
    params.reserve(keep_ids.size() + 1);
    params.emplace_back(source);
    for (std::size_t i = 0; i < keep_ids.size(); ++i) {
        placeholders += i == 0 ? "?" : ",?";
        params.emplace_back(keep_ids[i]);
    }
    // A row that holds anything of the user's (a note, the favourite mark, a collection, AI
    // tags, a use) stays: that cannot be fetched again.
    const std::string sql = "DELETE FROM materials WHERE source = ? AND is_downloaded = 0"
                            " AND COALESCE(notes, '') = '' AND COALESCE(is_favorite, 0) = 0"
                            " AND (ai_tags IS NULL OR ai_tags IN ('', '[]'))"
                            " AND COALESCE(times_applied, 0) = 0"
                            " AND NOT EXISTS (SELECT 1 FROM collection_members m"
                            " WHERE m.material_id = materials.id)"
                            " AND id NOT IN ("
        + placeholders + ")";
    connect([&](Connection& conn) { conn.execute(sql, params); });
}

}  // namespace qor::core
