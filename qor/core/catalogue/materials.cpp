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

    // Placeholder i of both statements is column i (the UPDATE skips id in its SET list but
    // names it last, so it is bound by name there).
    auto value_of = [&](const MaterialRecord& record, const std::string& column) -> std::optional<Json> {
        const auto it = record.find(column);
        if (it == record.end()) {
            if (column == "date_added")
                return Json(now);
            throw ProgrammingError("You did not supply a value for binding parameter :" + column + ".", 0);
        }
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
        if (id == record->end() || id->is_null())
            throw IntegrityError("NOT NULL constraint failed: materials.id", SQLITE_CONSTRAINT_NOTNULL);
        if (!has_name) {
            auto statement = conn.prepare(update);
            bind_named(statement, *record);
            while (statement.step()) {
            }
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
    const auto columns = upsert_columns(*records.front());
    connect([&](Connection& conn) { write_records(conn, columns, records, now); });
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
        return query_materials("SELECT * FROM materials WHERE source = ? ORDER BY name", {source});
    return query_materials("SELECT * FROM materials ORDER BY name", {});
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

void Database::set_material_note(const std::string& material_id, const std::string& note)
{
    connect([&](Connection& conn) {
        conn.execute("UPDATE materials SET notes = ? WHERE id = ?", {note, material_id});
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
    const std::string sql =
        "DELETE FROM materials WHERE source = ? AND is_downloaded = 0 AND id NOT IN (" + placeholders + ")";
    connect([&](Connection& conn) { conn.execute(sql, params); });
}

}  // namespace qor::core
