#include "qor/core/catalogue/database.h"

// Marks of the providers' last whole-catalogue syncs, and stamping an unchanged catalogue again.

#include <sqlite3.h>

#include "qor/core/catalogue/catalogue_internal.h"
#include "qor/core/common/timestamps.h"

namespace qor::core {

using namespace catalogue_detail;

void Database::upsert_synced_catalogue(const std::string& source, const std::vector<MaterialRecord>& materials,
                                       const SyncMark& mark)
{
    settle_restamp();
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
    settle_restamp();
    const std::string now = timestamps::utc_now();
    return connect([&](Connection& conn) -> std::optional<SyncMark> {
        conn.put_off_checkpoint();
        // The write lock first: no other writer can touch a row between the count and the stamp.
        if (!conn.in_transaction())
            conn.begin_write(true);
        const auto found = conn.execute(
            "SELECT fingerprint, stamp, entry_count, record_count, row_count FROM catalogue_syncs WHERE source = ?",
            {source});
        if (found.empty() || found.front()["fingerprint"] != fingerprint)
            return std::nullopt;
        const Json& row = found.front();
        conn.execute("UPDATE materials SET date_added = ? WHERE date_added = ?", {now, row["stamp"]});
        if (conn.changes() != row["row_count"].get<std::int64_t>()) {
            conn.rollback();
            return std::nullopt;
        }
        conn.execute("UPDATE catalogue_syncs SET stamp = ? WHERE source = ?", {now, source});
        return SyncMark{fingerprint, row["entry_count"].get<std::int64_t>(), row["record_count"].get<std::int64_t>()};
    });
}

std::optional<SyncMark> Database::restamp_synced_catalogue_later(const std::string& source,
                                                                 const std::string& fingerprint)
{
    settle_restamp();
    const std::string now = timestamps::utc_now();
    std::lock_guard lock(m_restamp_mutex);
    Connection& conn = thread_conn();
    // The count reads every row once: read through a mapping of the file rather than copied
    // into the page cache, which takes a third of the time.
    exec(conn.handle(), "PRAGMA mmap_size=1073741824");
    struct Unmap {
        Connection& c;
        ~Unmap() { sqlite3_exec(c.handle(), "PRAGMA mmap_size=0", nullptr, nullptr, nullptr); }
    } unmap{conn};
    std::optional<SyncMark> mark = connect([&](Connection& c) -> std::optional<SyncMark> {
        // One snapshot for the mark and its rows.
        if (!c.in_transaction())
            exec(c.handle(), "BEGIN");
        const auto found = c.execute(
            "SELECT fingerprint, stamp, entry_count, record_count, row_count FROM catalogue_syncs WHERE source = ?",
            {source});
        if (found.empty() || found.front()["fingerprint"] != fingerprint)
            return std::nullopt;
        const Json& row = found.front();
        const auto count = c.execute("SELECT count(*) AS n FROM materials WHERE date_added = ?", {row["stamp"]});
        if (count.front()["n"] != row["row_count"])
            return std::nullopt;
        m_held_restamp = HeldRestamp{source, fingerprint, row["stamp"].get<std::string>(), now};
        return SyncMark{fingerprint, row["entry_count"].get<std::int64_t>(), row["record_count"].get<std::int64_t>()};
    });
    return mark;
}

void Database::settle_restamp()
{
    std::lock_guard lock(m_restamp_mutex);
    if (!m_held_restamp)
        return;
    const HeldRestamp held = std::move(*m_held_restamp);
    m_held_restamp.reset();
    connect([&](Connection& conn) {
        conn.put_off_checkpoint();
        if (!conn.in_transaction())
            conn.begin_write(true);
        // The rows that still hold the old stamp are those no write has stamped or removed
        // since the mark was read: stamping them now leaves what stamping them then and every
        // later write would have left.
        conn.execute("UPDATE materials SET date_added = ? WHERE date_added = ?", {held.stamp, held.old_stamp});
        conn.execute("UPDATE catalogue_syncs SET stamp = ? WHERE source = ? AND fingerprint = ? AND stamp = ?",
                     {held.stamp, held.source, held.fingerprint, held.old_stamp});
    });
}

bool Database::restamp_pending() const
{
    std::lock_guard lock(m_restamp_mutex);
    return m_held_restamp.has_value();
}

}  // namespace qor::core
