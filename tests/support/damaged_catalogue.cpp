/*
 * Builds a catalogue database with known contents, can leave further work only in its write-ahead
 * log, and can then damage the file in a chosen way. Each step expects the catalogue to be closed
 * by the one before. The ids from synced_id link them: the string that names a row is later
 * searched for in the raw file to find the page to overwrite.
 */
#include "tests/support/damaged_catalogue.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <sqlite3.h>

namespace fs = std::filesystem;

namespace qor::test {

const char* damage_name(Damage how)
{
    switch (how) {
    case Damage::Truncated: return "truncated";
    case Damage::FirstPage: return "first page";
    case Damage::MiddlePage: return "middle page";
    case Damage::SortIndexPage: return "sort index page";
    }
    return "";
}

std::string synced_id(int i)
{
    // Padding gives the ids equal length (7 becomes Bricks0007), so no id is part of another and a
    // byte search for one cannot hit a different row.
    char id[16];
    std::snprintf(id, sizeof id, "Bricks%04d", i);
    return id;
}

std::vector<core::MaterialRecord> synced_records()
{
    std::vector<core::MaterialRecord> records;
    for (int i = 0; i < SYNCED_COUNT; ++i)
        records.push_back({{"id", synced_id(i)}, {"source", "ambientcg"}, {"name", "Bricks " + std::to_string(i)},
                           {"category", "Brick"}, {"tags", core::Json::array({"brick", "wall", "red"})}});
    return records;
}

void make_user_catalogue(const fs::path& path, const std::function<void(core::Database&)>& sync)
{
    core::Database db(path);
    if (sync)
        sync(db);
    db.upsert_material({{"id", "Mine"}, {"source", "local"}, {"name", "My scan"}, {"category", "Wood"}});
    const auto records = synced_records();
    // Without a sync, the first five rows come now because the edits below use ids 1 to 4. The
    // other 1995 follow after the edits.
    if (!sync)
        db.upsert_materials_batch({records.begin(), records.begin() + 5});
    const std::string walls = db.create_collection("Walls");
    db.add_to_collection(walls, "Mine");
    db.add_to_collection(walls, synced_id(1));
    db.set_material_note(synced_id(1), "mossy");
    db.set_favorite(synced_id(2), true);
    db.update_ai_tags(synced_id(3), {"weathered", "porous"});
    db.track_usage(synced_id(4));
    if (!sync)
        db.upsert_materials_batch({records.begin() + 5, records.end()});
    // This is Bricks1999, which exists only once the second batch is in.
    db.set_material_note(synced_id(SYNCED_COUNT - 1), "last one");
}

void write_recent_work_to_log(const fs::path& path, const std::function<void(core::Database&)>& recent)
{
    // A reader holding its snapshot from before the work keeps every checkpoint from copying
    // it into the file, and its close, told to make none, leaves the log in place.
    sqlite3* holder = nullptr;
    if (sqlite3_open_v2(path.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path.string());
    sqlite3_db_config(holder, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const auto exec = [&](const char* sql) {
        if (sqlite3_exec(holder, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(holder));
    };
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA wal_autocheckpoint=0");
    exec("BEGIN");
    // BEGIN alone takes no snapshot in SQLite; the first read does, so this has to run before the
    // work.
    exec("SELECT count(*) FROM materials");
    try {
        core::Database db(path);
        recent(db);
    } catch (...) {
        sqlite3_close_v2(holder);
        throw;
    }
    // The work's own connection has gone out of scope by now, which leaves the holder to close
    // after it.
    exec("COMMIT");
    sqlite3_close_v2(holder);
    if (!fs::exists(path.string() + "-wal") || fs::file_size(path.string() + "-wal") == 0)
        throw std::runtime_error("the recent work is not in the log of " + path.string());
}

void damage_catalogue(const fs::path& path, Damage how)
{
    const auto size = fs::file_size(path);
    if (how == Damage::Truncated) {
        fs::resize_file(path, size / 2);
        return;
    }
    // Offsets are counted in SQLite's default page size, so the file must have been created with
    // it.
    constexpr std::size_t page_size = 4096;
    // Counted from zero. FirstPage has no branch below and keeps this value, while MiddlePage
    // reads it as nothing found.
    std::size_t page = 0;
    if (how == Damage::MiddlePage) {
        // The table page that holds the middle synced row.
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string middle = synced_id(SYNCED_COUNT / 2);
        for (std::size_t at = bytes.find(middle); at != std::string::npos; at = bytes.find(middle, at + 1)) {
            // In SQLite, 0x0D opens a leaf page of a table. Index pages can hold the id too but
            // start with another byte, so the search passes over them. A hit at byte 10000 is in
            // page 2, which starts at 8192.
            if (static_cast<unsigned char>(bytes[at / page_size * page_size]) == 0x0D) {
                page = at / page_size;
                break;
            }
        }
        if (page == 0)
            throw std::runtime_error("no table page holds " + middle);
    } else if (how == Damage::SortIndexPage) {
        core::Database db(path);
        const auto rows = db.connect([](core::Connection& c) {
            return c.execute("SELECT pageno FROM dbstat WHERE name = 'idx_materials_last_used' AND pagetype = 'leaf' "
                             "ORDER BY pageno");
        });
        if (rows.empty())
            throw std::runtime_error("the sort index has no leaf page");
        // dbstat counts pages from 1. With leaves 7, 9 and 12, the middle one is 9, so page
        // becomes 8 and the write starts at byte 32768.
        page = static_cast<std::size_t>(rows[rows.size() / 2]["pageno"].get<std::int64_t>()) - 1;
    }
    // Opening for reading as well as writing keeps the existing contents; writing alone would
    // empty the file.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(page * page_size));
    const std::string garbage(page_size, '\x5A');
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

}  // namespace qor::test
