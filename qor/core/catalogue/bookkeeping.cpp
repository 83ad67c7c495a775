/*
 * Reads and writes the catalogue's smaller tables, along with the usage and cache columns of the
 * materials table. Each method hands its SQL to connect as a function that receives the
 * connection, and reads copy their rows into plain structs before it returns. Time stamps are
 * taken before that call, so one operation uses a single time for all its columns and rows.
 * Downloads move from queue_download through update_download_status, while mark_downloaded
 * separately sets the flag that the cache figures and the eviction list select by.
 */
#include "qor/core/catalogue/database.h"

// Collections, usage, the download queue, cache figures and connected DCC clients.

#include <algorithm>
#include <array>
#include <exception>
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

// Keeps SQL NULL apart from empty text: null gives none and "" stays "". A value of another kind
// is given as its JSON text, so the number 42 reads as "42".
std::optional<std::string> optional_text(const Json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return std::nullopt;
    return value.dump();
}

std::string text_of(const Json& value)
{
    return optional_text(value).value_or(std::string());
}

// A fraction is cut towards zero, 3.9 to 3. Null and text give 0, even text that holds digits.
std::int64_t int_of(const Json& value)
{
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float())
        return static_cast<std::int64_t>(value.get<double>());
    return 0;
}

}  // namespace

// --- Collections -------------------------------------------------------------------------

std::string Database::create_collection(const std::string& name)
{
    // The id is made here and not by the database, so it can be returned without reading the row
    // back.
    const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
    const std::string now = timestamps::utc_now();
    const std::string stripped = pytext::strip(name);
    connect([&](Connection& conn) {
        conn.execute("INSERT INTO collections (id, name, created_at) VALUES (?, ?, ?)", {id, stripped, now});
    });
    return id;
}

void Database::delete_collection(const std::string& collection_id)
{
    // An id without a row deletes nothing and raises no error.
    connect([&](Connection& conn) { conn.execute("DELETE FROM collections WHERE id = ?", {collection_id}); });
}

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
        // The left join keeps collections without members. Their one joined row has a null
        // material_id, which COUNT(cm.material_id) skips, so they show 0 where COUNT(*) would show
        // 1.
        auto statement = conn.prepare(
            "SELECT c.id, c.name, c.created_at, COUNT(cm.material_id) as member_count "
            "FROM collections c "
            "LEFT JOIN collection_members cm ON c.id = cm.collection_id "
            "GROUP BY c.id "
            "ORDER BY c.name");
        while (statement.step()) {
            // Columns are read by position, so this order must follow the SELECT list above.
            out.push_back({statement.column_text(0).value_or(std::string()),
                           statement.column_text(1).value_or(std::string()),
                           statement.column_text(2).value_or(std::string()), statement.column_int(3)});
        }
        return out;
    });
}

void Database::add_to_collection(const std::string& collection_id, const std::string& material_id)
{
    const std::string now = timestamps::utc_now();
    connect([&](Connection& conn) {
        // OR IGNORE passes over a row that breaks a uniqueness rule, leaving the existing row and
        // its added_at as they were. It does not cover a foreign key violation, which still raises
        // an error.
        conn.execute("INSERT OR IGNORE INTO collection_members (collection_id, material_id, added_at) VALUES (?, ?, ?)",
                     {collection_id, material_id, now});
    });
}

// The two modes treat an unknown material differently. For the ids A, X and B with no material X,
// the batch mode adds A and B and returns true; with stop_at_failure A is added, X raises
// IntegrityError and B is not tried. A false result comes only from the batch mode, when the
// database refuses the insert.
bool Database::add_all_to_collection(const std::string& collection_id, const std::vector<std::string>& material_ids,
                                     bool stop_at_failure)
{
    // An empty list succeeds without a look at the database, so it does not tell whether the
    // collection exists.
    if (material_ids.empty())
        return true;
    const std::string now = timestamps::utc_now();
    if (!stop_at_failure) {
        // One statement for the whole batch: the ids without a material are left out by the
        // join, and a collection that does not exist refuses every row, as it does one by one.
        const std::string list = json_id_list(material_ids);
        // The ids travel as one JSON text in one parameter, so the size of the batch does not run
        // into SQLite's limit on bound parameters.
        try {
            connect([&](Connection& conn) {
                // SQLite keeps the table order of a CROSS JOIN, so it walks the given ids and
                // looks up a material for each instead of starting from the whole materials table.
                conn.execute(
                    "INSERT OR IGNORE INTO collection_members (collection_id, material_id, added_at) "
                    "SELECT ?1, m.id, ?2 FROM json_each(?3) AS j CROSS JOIN materials m ON m.id = j.value",
                    {collection_id, now, list});
            });
        } catch (const IntegrityError& e) {
            // The number logged is the size of the batch asked for, not a count of refused rows.
            qCWarning(lc, "Not adding %zu materials to collection %s, which no longer exists: %s", material_ids.size(),
                      collection_id.c_str(), e.what());
            return false;
        }
        return true;
    }
    // The error is kept outside the function and thrown again only after connect has returned.
    // Thrown from inside, it would leave connect as a failure and put the rows already added at
    // risk.
    std::exception_ptr failure;
    connect([&](Connection& conn) {
        // Cleared on entry, so that a run of this function reports only its own failure.
        failure = nullptr;
        auto statement = conn.prepare(
            "INSERT OR IGNORE INTO collection_members (collection_id, material_id, added_at) VALUES (?1, ?2, ?3)");
        // SQLite keeps bound values from one execution to the next, so the collection and the time
        // are bound once and only slot 2 changes for each id.
        statement.bind_text(1, collection_id);
        statement.bind_text(3, now);
        for (const std::string& id : material_ids) {
            statement.bind_text(2, id);
            // A refused row undoes only its own statement; the transaction goes on.
            try {
                // The insert gives no rows back; stepping to the end is what carries it out.
                while (statement.step()) {
                }
            } catch (const IntegrityError&) {
                failure = std::current_exception();
                break;
            }
        }
    });
    if (failure)
        std::rethrow_exception(failure);
    return true;
}

void Database::remove_from_collection(const std::string& collection_id, const std::string& material_id)
{
    connect([&](Connection& conn) {
        // Both columns are needed in the condition: with one alone, the material would leave all
        // its collections or the collection would lose all its members.
        conn.execute("DELETE FROM collection_members WHERE collection_id = ? AND material_id = ?",
                     {collection_id, material_id});
    });
}

std::vector<CollectionRef> Database::get_material_collections(const std::string& material_id)
{
    return connect([&](Connection& conn) {
        std::vector<CollectionRef> out;
        // The inner join leaves a material without memberships with an empty list.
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
        // The count is raised inside the statement, so no other writer can come between reading
        // and writing it. COALESCE keeps the first time: starting from 0 and null, uses at T1 and
        // T2 leave a count of 2, first_used T1 and last_used T2.
        conn.execute(
            "UPDATE materials SET times_applied = times_applied + 1, last_used = ?, "
            "first_used = COALESCE(first_used, ?) WHERE id = ?",
            {now, now, material_id});
    });
}

std::int64_t Database::queue_download(const std::string& material_id, const std::string& resolution,
                                      const std::string& fmt)
{
    const std::string now = timestamps::utc_now();
    return connect([&](Connection& conn) {
        // The status written here is the one get_pending_downloads selects; any other status takes
        // the row off that list.
        conn.execute(
            "INSERT INTO download_queue (material_id, resolution, format, status, queued_at) "
            "VALUES (?, ?, ?, 'pending', ?)",
            {material_id, resolution, fmt, now});
        // SQLite keeps the last row id per connection, so it has to be read on the connection that
        // did the insert.
        return conn.last_insert_rowid();
    });
}

std::vector<DownloadQueueRow> Database::get_pending_downloads()
{
    return connect([](Connection& conn) {
        std::vector<DownloadQueueRow> out;
        // Rows are read by column name, so the order of the columns behind SELECT * does not
        // matter. The oldest request comes first.
        for (const auto& row : conn.execute("SELECT * FROM download_queue WHERE status = 'pending' ORDER BY queued_at")) {
            DownloadQueueRow r;
            r.id = int_of(row.value("id", Json()));
            r.material_id = text_of(row.value("material_id", Json()));
            r.resolution = text_of(row.value("resolution", Json()));
            r.format = text_of(row.value("format", Json()));
            r.status = text_of(row.value("status", Json()));
            const Json progress = row.value("progress", Json());
            // A row without a numeric progress counts as not begun.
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

void Database::update_download_status(std::int64_t queue_id, const std::string& status, double progress,
                                      const std::optional<std::string>& error)
{
    const std::string now = timestamps::utc_now();
    // A null value is stored as NULL, so an update without an error clears the message of an
    // earlier failure.
    const Json error_value = error ? Json(*error) : Json();
    connect([&](Connection& conn) {
        // A CASE without ELSE gives NULL, and the two times use that differently. started_at is
        // set by the first 'downloading' and then kept, while completed_at is written anew on each
        // call. A download that fails and goes back to 'downloading' keeps its first start and
        // loses its completion time. The status is bound three times and the time twice, in the
        // order of the question marks.
        conn.execute(
            "UPDATE download_queue SET status = ?, progress = ?, error_message = ?, "
            "started_at = COALESCE(started_at, CASE WHEN ? = 'downloading' THEN ? END), "
            "completed_at = CASE WHEN ? IN ('done', 'failed') THEN ? END WHERE id = ?",
            {status, progress, error_value, status, now, status, now, queue_id});
    });
}

void Database::mark_downloaded(const std::string& material_id, const std::string& resolution,
                               const std::string& cache_path, const std::string& usda_path,
                               const std::string& mtlx_path, std::int64_t size_bytes)
{
    connect([&](Connection& conn) {
        // A material has one set of cache columns, so a second resolution replaces the path, size
        // and resolution recorded for the first. An unknown material changes no row.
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
        // SUM over no rows is NULL, which COALESCE turns into 0 for an empty cache. A downloaded
        // material without a recorded size still counts in the number but adds nothing to the
        // total.
        auto statement = conn.prepare(
            "SELECT COUNT(*) as count, COALESCE(SUM(cache_size_bytes), 0) as total_bytes "
            "FROM materials WHERE is_downloaded = 1");
        while (statement.step()) {
            // An aggregate without GROUP BY gives exactly one row, so this runs once.
            stats.count = statement.column_int(0);
            stats.total_bytes = statement.column_int(1);
        }
        return stats;
    });
}

std::vector<MaterialRecord> Database::get_eviction_candidates(bool protect_favorites)
{
    // The order reads date_added: a start's stamp still held back is written first.
    settle_restamp();
    // The least recently used material comes first, and one that was never applied is placed by
    // the day it was added. The list is not cut to a size; how many to evict is left to the
    // caller. The added pieces need their leading space and hold no outside values.
    std::string sql = "SELECT * FROM materials WHERE is_downloaded = 1";
    if (protect_favorites)
        sql += " AND is_favorite = 0";
    sql += " ORDER BY COALESCE(last_used, date_added) ASC";
    return query_materials(sql, {});
}

// --- Connected DCC clients ---------------------------------------------------------------

void Database::clear_connections()
{
    // Row by row: emptying the table whole writes a page even when it holds no row.
    connect([](Connection& conn) { conn.execute("DELETE FROM connections WHERE id IS NOT NULL"); });
}

std::int64_t Database::add_connection(const std::string& dcc_type, const std::optional<std::string>& renderer,
                                      const std::optional<std::string>& dcc_version, bool usd_support)
{
    const std::string now = timestamps::utc_now();
    return connect([&](Connection& conn) {
        // Both times start equal, so a client that has not yet sent a heartbeat already has one on
        // record. A missing renderer or version is stored as NULL and comes back from
        // get_connections as none, not as empty text.
        conn.execute(
            "INSERT INTO connections (dcc_type, renderer, dcc_version, usd_support, connected_at, last_heartbeat) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {dcc_type, renderer ? Json(*renderer) : Json(), dcc_version ? Json(*dcc_version) : Json(),
             usd_support ? 1 : 0, now, now});
        // The caller has to keep this id: update_heartbeat and remove_connection find the row by
        // it alone.
        return conn.last_insert_rowid();
    });
}

void Database::update_heartbeat(std::int64_t connection_id)
{
    const std::string now = timestamps::utc_now();
    connect([&](Connection& conn) {
        // A heartbeat for a row already removed changes nothing and does not bring it back; such a
        // client needs a new add_connection.
        conn.execute("UPDATE connections SET last_heartbeat = ? WHERE id = ?", {now, connection_id});
    });
}

void Database::remove_connection(std::int64_t connection_id)
{
    connect([&](Connection& conn) { conn.execute("DELETE FROM connections WHERE id = ?", {connection_id}); });
}

std::vector<ConnectionRow> Database::get_connections()
{
    return connect([](Connection& conn) {
        std::vector<ConnectionRow> out;
        // No order is asked for, so callers should not rely on the sequence of the rows.
        for (const auto& row : conn.execute("SELECT * FROM connections")) {
            ConnectionRow r;
            r.id = int_of(row.value("id", Json()));
            r.dcc_type = text_of(row.value("dcc_type", Json()));
            r.renderer = optional_text(row.value("renderer", Json()));
            r.dcc_version = optional_text(row.value("dcc_version", Json()));
            // The flag stays a number here: add_connection stores 1 for true and 0 for false, and
            // a null reads as 0.
            r.usd_support = int_of(row.value("usd_support", Json()));
            r.connected_at = text_of(row.value("connected_at", Json()));
            r.last_heartbeat = optional_text(row.value("last_heartbeat", Json()));
            out.push_back(std::move(r));
        }
        return out;
    });
}

}  // namespace qor::core
