#include "qor/core/catalogue/database.h"

// Marks of the providers' last whole-catalogue syncs, and stamping an unchanged catalogue again.

#include "qor/core/catalogue/catalogue_internal.h"
#include "qor/core/common/timestamps.h"

namespace qor::core {

using namespace catalogue_detail;

void Database::upsert_synced_catalogue(const std::string& source, const std::vector<MaterialRecord>& materials,
                                       const SyncMark& mark)
{
    connect([&](Connection& conn) {
        conn.put_off_checkpoint();
        upsert_materials_batch(materials);
        if (materials.empty()) {
            conn.execute("DELETE FROM catalogue_syncs WHERE source = ?", {source});
            return;
        }
        // Every record of one batch is stamped with the same time; the first one's row tells it.
        const auto stamp = conn.execute("SELECT date_added FROM materials WHERE id = ?",
                                        {materials.front().at("id")});
        const Json stamped = stamp.empty() ? Json() : stamp.front()["date_added"];
        if (!stamped.is_string()) {
            conn.execute("DELETE FROM catalogue_syncs WHERE source = ?", {source});
            return;
        }
        const auto count = conn.execute("SELECT count(*) AS n FROM materials WHERE date_added = ?", {stamped});
        conn.execute("INSERT INTO catalogue_syncs (source, fingerprint, stamp, entry_count, record_count, row_count) "
                     "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(source) DO UPDATE SET fingerprint = excluded.fingerprint, "
                     "stamp = excluded.stamp, entry_count = excluded.entry_count, "
                     "record_count = excluded.record_count, row_count = excluded.row_count",
                     {source, mark.fingerprint, stamped, mark.entries, mark.records, count.front()["n"]});
    });
}

std::optional<SyncMark> Database::restamp_synced_catalogue(const std::string& source, const std::string& fingerprint)
{
    const std::string now = timestamps::utc_now();
    return connect([&](Connection& conn) -> std::optional<SyncMark> {
        // The write lock first: no other writer can touch a row between the count and the stamp.
        if (!conn.in_transaction())
            exec(conn.handle(), "BEGIN IMMEDIATE");
        const auto found = conn.execute(
            "SELECT fingerprint, stamp, entry_count, record_count, row_count FROM catalogue_syncs WHERE source = ?",
            {source});
        if (found.empty() || found.front()["fingerprint"] != fingerprint)
            return std::nullopt;
        const Json& row = found.front();
        conn.put_off_checkpoint();
        conn.execute("UPDATE materials SET date_added = ? WHERE date_added = ?", {now, row["stamp"]});
        if (conn.changes() != row["row_count"].get<std::int64_t>()) {
            conn.rollback();
            return std::nullopt;
        }
        conn.execute("UPDATE catalogue_syncs SET stamp = ? WHERE source = ?", {now, source});
        return SyncMark{fingerprint, row["entry_count"].get<std::int64_t>(), row["record_count"].get<std::int64_t>()};
    });
}

}  // namespace qor::core
