// A damaged catalogue file: finding the damage, keeping the file aside, and carrying the user's
// own data over into a new catalogue.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/catalogue/recovery.h"
#include "tests/support/damaged_catalogue.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using qor::core::Database;
using qor::core::Json;
using qor::test::Damage;
using qor::test::read_file;
using qor::test::synced_id;

namespace {

Json column(Database& db, const std::string& id, const std::string& name)
{
    const auto rows = db.connect([&](qor::core::Connection& c) {
        return c.execute("SELECT " + name + " AS v FROM materials WHERE id = ?", {id});
    });
    return rows.empty() ? Json() : rows.front()["v"];
}

// Pieces of crafted catalogue files, byte for byte as the file format lays them out.
std::string varint(std::uint64_t value)
{
    std::string bytes;
    bytes.insert(bytes.begin(), static_cast<char>(value & 0x7F));
    for (value >>= 7; value != 0; value >>= 7)
        bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7F)));
    return bytes;
}

std::string be(std::uint32_t value, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A record of texts, a null where there is none.
std::string record_of(const std::vector<std::optional<std::string>>& values)
{
    std::string types;
    std::string body;
    for (const auto& value : values) {
        types += varint(value ? 13 + 2 * value->size() : 0);
        if (value)
            body += *value;
    }
    std::size_t header = types.size() + 1;
    while (varint(header).size() + types.size() != header)
        header = varint(header).size() + types.size();
    return varint(header) + types + body;
}

// A table leaf page of `size` bytes whose cell pointers are `pointers`, the cells' bytes laid
// at the page's end.
std::string leaf_page(std::uint32_t size, const std::vector<std::uint32_t>& pointers, const std::string& cells)
{
    std::string page(size, '\0');
    const std::uint32_t content = size - static_cast<std::uint32_t>(cells.size());
    page.replace(0, 8, "\x0D" + be(0, 2) + be(static_cast<std::uint32_t>(pointers.size()), 2) + be(content, 2) + '\0');
    for (std::size_t i = 0; i < pointers.size(); ++i)
        page.replace(8 + 2 * i, 2, be(pointers[i], 2));
    page.replace(content, cells.size(), cells);
    return page;
}

// The part of a record of `size` bytes that a page of `usable` bytes holds itself.
std::size_t local_part(std::size_t size, std::size_t usable)
{
    const std::size_t max_local = usable - 35;
    const std::size_t min_local = (usable - 12) * 32 / 255 - 23;
    if (size <= max_local)
        return size;
    const std::size_t k = min_local + (size - min_local) % (usable - 4);
    return k <= max_local ? k : min_local;
}

std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The damage is found, the file kept aside byte for byte, and a catalogue made again from the
// synced records gets the user's data back: all of it that lies outside the damage.
TEST(CatalogueRecovery, WhatCanStillBeReadGoesIntoTheNewCatalogue)
{
    struct Case {
        Damage how;
        bool opens;           // a catalogue can still be opened on it
        bool late_note_kept;  // the note on the last synced row lies in what is left
    };
    for (const Case c : {Case{Damage::Truncated, false, false}, Case{Damage::FirstPage, false, true},
                         Case{Damage::MiddlePage, true, true}}) {
        SCOPED_TRACE(qor::test::damage_name(c.how));
        qor::test::TempDir dir;
        const fs::path path = dir / "data/library.db";
        qor::test::make_user_catalogue(path);
        EXPECT_EQ(qor::core::check_catalogue(path), std::nullopt);
        qor::test::damage_catalogue(path, c.how);

        EXPECT_NE(qor::core::check_catalogue(path), std::nullopt);
        bool opened = false;
        try {
            Database probe(path);
            opened = probe.get_material_count() > 0;
        } catch (const qor::core::DatabaseError& e) {
            EXPECT_TRUE(qor::core::is_damaged_catalogue_error(e)) << e.what();
        }
        EXPECT_EQ(opened, c.opens);
        const std::string damaged = read_file(path);

        const auto salvage = qor::core::salvage_catalogue(path);
        EXPECT_TRUE(read_file(path) == damaged);  // reading changed nothing
        const fs::path kept = qor::core::keep_catalogue_aside(path);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(kept.parent_path(), path.parent_path());
        EXPECT_TRUE(read_file(kept) == damaged);

        Database db(path);
        db.upsert_materials_batch(qor::test::synced_records());
        const auto saved = qor::core::restore_salvage(db, salvage);

        EXPECT_EQ(column(db, synced_id(1), "notes"), "mossy");
        EXPECT_EQ(column(db, synced_id(2), "is_favorite"), 1);
        EXPECT_EQ(db.get_material(synced_id(3)).value()["ai_tags"], Json::array({"weathered", "porous"}));
        EXPECT_EQ(column(db, synced_id(4), "times_applied"), 1);
        EXPECT_EQ(column(db, "Mine", "name"), "My scan");
        EXPECT_EQ(column(db, synced_id(qor::test::SYNCED_COUNT - 1), "notes"), c.late_note_kept ? "last one" : "");
        const auto collections = db.get_collections();
        ASSERT_EQ(collections.size(), 1u);
        EXPECT_EQ(collections[0].name, "Walls");
        EXPECT_EQ(collections[0].member_count, 2);
        // The new rows are searchable: the full-text index followed the carried tags.
        EXPECT_EQ(db.search_materials("porous").size(), 1u);

        EXPECT_EQ(saved.notes, c.late_note_kept ? 2 : 1);
        EXPECT_EQ(saved.favourites, 1);
        EXPECT_EQ(saved.ai_tagged, 1);
        EXPECT_EQ(saved.used, 1);
        EXPECT_EQ(saved.own_materials, 1);
        EXPECT_EQ(saved.collections, 1);
        EXPECT_EQ(saved.members, 2);
        EXPECT_EQ(db.get_material_count(), qor::test::SYNCED_COUNT + 1);
    }
}

TEST(CatalogueRecovery, TheDamagedFileIsKeptUnderAFreeDatedNameWithItsJournal)
{
    qor::test::TempDir dir;
    const fs::path path = dir / "library.db";
    qor::test::write_file(path, "damaged");
    qor::test::write_file(dir / "library.db-wal", "journal");
    qor::test::write_file(dir / "library.damaged-20250301-142530.db", "an earlier one");
    const fs::path kept = qor::core::keep_catalogue_aside(path, local_time(2025, 3, 1, 14, 25, 30));
    EXPECT_EQ(kept, dir / "library.damaged-20250301-142530-2.db");
    EXPECT_EQ(read_file(kept), "damaged");
    EXPECT_EQ(read_file(kept.string() + "-wal"), "journal");
    EXPECT_FALSE(fs::exists(dir / "library.db-wal"));
    EXPECT_EQ(read_file(dir / "library.damaged-20250301-142530.db"), "an earlier one");
}

TEST(CatalogueRecovery, TheCheckIsDueAfterAnUncleanCloseOrOnceADay)
{
    qor::test::TempDir dir;
    const fs::path path = dir / "library.db";
    const auto now = std::chrono::system_clock::now();
    EXPECT_TRUE(qor::core::catalogue_check_due(path, true, now));  // never checked
    qor::core::note_catalogue_checked(path);
    const auto checked = std::chrono::file_clock::to_sys(fs::last_write_time(qor::core::check_stamp_path(path)));
    struct Case {
        bool clean;
        std::chrono::hours later;
        bool due;
    };
    for (const Case c : {Case{true, std::chrono::hours(1), false}, Case{true, std::chrono::hours(23), false},
                         Case{true, std::chrono::hours(24), true}, Case{false, std::chrono::hours(0), true}}) {
        SCOPED_TRACE(std::to_string(c.later.count()) + "h");
        EXPECT_EQ(qor::core::catalogue_check_due(path, c.clean,
                                                 std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                                     checked + c.later)),
                  c.due);
    }
}

}  // namespace

// Reading the pages one by one stays bounded by the file whatever its cells point at: one
// record behind thousands of cells is put together once (and, wider than any table, dropped),
// and many cells sharing one overflow chain read it once, the first cell keeping its record.
TEST(CatalogueRecovery, ReadingPagesOneByOneStaysProportionalToTheFile)
{
    struct Shape {
        const char* name;
        std::uint32_t page_size;
        std::string bytes;
        std::uint64_t most_cells;
        std::size_t kept;
    };
    std::vector<Shape> shapes;
    std::size_t note_length = 0;
    {
        // A 64 KiB leaf whose 5,000 cells all point at one record of 25,000 NULL columns.
        constexpr std::uint32_t size = 65536;
        const std::string record = record_of(std::vector<std::optional<std::string>>(25000));
        const std::string cell = varint(record.size()) + varint(1) + record;
        const std::vector<std::uint32_t> pointers(5000, size - static_cast<std::uint32_t>(cell.size()));
        shapes.push_back({"one record behind 5,000 cells", size,
                          std::string(size, '\0') + leaf_page(size, pointers, cell), 1, 0});
    }
    {
        // 20 leaves of 10 cells each, every cell starting the same chain of about 200 overflow
        // pages with its own few bytes of a record of an imported material.
        constexpr std::uint32_t size = 512;
        // The note's length makes the page hold the least of the record, so that 10 cells fit.
        const std::size_t least_local = (size - 12) * 32 / 255 - 23;
        std::string record;
        for (note_length = 200 * (size - 4);; ++note_length) {
            std::vector<std::optional<std::string>> values(qor::core::material_columns().size());
            values[0] = "Crafted";
            values[1] = "local";
            values[2] = "Crafted";
            values[4] = "Wood";
            values.back() = std::string(note_length, 'n');
            record = record_of(values);
            if (local_part(record.size(), size) == least_local)
                break;
        }
        const std::size_t local = local_part(record.size(), size);
        const std::uint32_t leaves = 20;
        const std::uint32_t first_overflow = 2 + leaves;
        std::string bytes(size, '\0');
        for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) {
            std::string cells;
            std::vector<std::uint32_t> pointers;
            for (std::uint32_t i = 0; i < 10; ++i) {
                const std::string cell =
                    varint(record.size()) + varint(i + 1) + record.substr(0, local) + be(first_overflow, 4);
                cells = cell + cells;
                pointers.push_back(size - static_cast<std::uint32_t>(cells.size()));
            }
            bytes += leaf_page(size, pointers, cells);
        }
        for (std::size_t at = local, page = first_overflow; at < record.size(); at += size - 4, ++page) {
            const bool last = at + (size - 4) >= record.size();
            std::string overflow = be(last ? 0 : static_cast<std::uint32_t>(page + 1), 4) + record.substr(at, size - 4);
            overflow.resize(size, '\0');
            bytes += overflow;
        }
        shapes.push_back({"200 cells sharing one overflow chain", size, bytes, 200, 1});
    }
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        qor::test::TempDir dir;
        const fs::path path = dir / "library.db";
        qor::test::write_file(path, shape.bytes);
        const auto salvage = qor::core::salvage_catalogue(path);
        EXPECT_EQ(salvage.method, "pages");
        ASSERT_TRUE(salvage.pages);
        const qor::core::PageScan& scan = *salvage.pages;
        EXPECT_EQ(scan.page_size, shape.page_size);
        EXPECT_EQ(scan.file_pages, shape.bytes.size() / shape.page_size);
        EXPECT_LE(scan.pages_read, 3 * scan.file_pages);
        EXPECT_LE(scan.bytes_read, 5 * shape.bytes.size());
        EXPECT_LE(scan.cells_read, shape.most_cells);
        ASSERT_EQ(salvage.materials.size(), shape.kept);
        if (shape.kept > 0)
            EXPECT_EQ(salvage.materials[0]["notes"].get<std::string>().size(), note_length);
    }
}

// A damaged cell whose overflow pointer names a table page takes nothing from it: the page's
// own rows are still read.
TEST(CatalogueRecovery, AnOverflowPointerAtATablePageTakesNothingFromIt)
{
    constexpr std::uint32_t size = 512;
    const std::string long_record = record_of({std::string(600, 'x')});
    const std::size_t local = local_part(long_record.size(), size);
    const std::string damaged = varint(long_record.size()) + varint(1) + long_record.substr(0, local) + be(3, 4);
    std::vector<std::optional<std::string>> values(qor::core::material_columns().size());
    values[0] = "Kept";
    values[1] = "local";
    values[2] = "Kept";
    values[4] = "Wood";
    const std::string kept = varint(record_of(values).size()) + varint(1) + record_of(values);
    const std::string bytes = std::string(size, '\0')
        + leaf_page(size, {size - static_cast<std::uint32_t>(damaged.size())}, damaged)
        + leaf_page(size, {size - static_cast<std::uint32_t>(kept.size())}, kept);

    qor::test::TempDir dir;
    const fs::path path = dir / "library.db";
    qor::test::write_file(path, bytes);
    const auto salvage = qor::core::salvage_catalogue(path);
    ASSERT_EQ(salvage.materials.size(), 1u);
    EXPECT_EQ(salvage.materials[0]["id"], "Kept");
}

// Another legal page size (or reserved-bytes count) in the header of a file whose pages are all
// intact: the pages are read under the size that finds the most well-formed ones.
TEST(CatalogueRecovery, AWrongPageSizeInTheHeaderIsFoundByThePages)
{
    const struct {
        const char* name;
        std::streamoff at;
        std::string bytes;
    } cases[] = {
        {"1024-byte pages", 16, std::string("\x04\x00", 2)},
        {"8192-byte pages", 16, std::string("\x20\x00", 2)},
        {"65536-byte pages", 16, std::string("\x00\x01", 2)},
        {"32 reserved bytes", 20, std::string("\x20", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qor::test::TempDir dir;
        const fs::path path = dir / "library.db";
        qor::test::make_user_catalogue(path);
        {
            std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(c.at);
            out.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
        }
        const auto salvage = qor::core::salvage_catalogue(path);
        const fs::path kept = qor::core::keep_catalogue_aside(path);
        Database db(path);
        db.upsert_materials_batch(qor::test::synced_records());
        const auto saved = qor::core::restore_salvage(db, salvage);

        EXPECT_EQ(column(db, synced_id(1), "notes"), "mossy");
        EXPECT_EQ(column(db, synced_id(2), "is_favorite"), 1);
        EXPECT_EQ(column(db, synced_id(qor::test::SYNCED_COUNT - 1), "notes"), "last one");
        EXPECT_EQ(column(db, "Mine", "name"), "My scan");
        const auto collections = db.get_collections();
        ASSERT_EQ(collections.size(), 1u);
        EXPECT_EQ(collections[0].name, "Walls");
        EXPECT_EQ(collections[0].member_count, 2);
        EXPECT_EQ(saved.notes, 2);
        EXPECT_EQ(db.get_material_count(), qor::test::SYNCED_COUNT + 1);
        if (salvage.pages) {
            EXPECT_EQ(salvage.pages->page_size, 4096u);
            EXPECT_EQ(salvage.pages->reserved, 0u);
        }
    }
}

// After the loss of the first page, with no saved catalogue of the service and no network at
// that start, nothing makes the synced rows again: those the user touched come back whole, as
// read, with their notes, marks and places in collections.
TEST(CatalogueRecovery, SyncedRowsNothingMakesAgainComeBackWhole)
{
    for (const Damage how : {Damage::FirstPage, Damage::MiddlePage}) {
        SCOPED_TRACE(qor::test::damage_name(how));
        qor::test::TempDir dir;
        const fs::path path = dir / "library.db";
        qor::test::make_user_catalogue(path);
        qor::test::damage_catalogue(path, how);
        const auto salvage = qor::core::salvage_catalogue(path);
        qor::core::keep_catalogue_aside(path);

        Database db(path);  // the sync made nothing
        const auto saved = qor::core::restore_salvage(db, salvage);
        EXPECT_EQ(column(db, synced_id(1), "notes"), "mossy");
        EXPECT_EQ(column(db, synced_id(1), "name"), "Bricks 1");
        EXPECT_EQ(column(db, synced_id(2), "is_favorite"), 1);
        EXPECT_EQ(db.get_material(synced_id(3)).value()["ai_tags"], Json::array({"weathered", "porous"}));
        EXPECT_EQ(column(db, synced_id(qor::test::SYNCED_COUNT - 1), "notes"), "last one");
        const auto collections = db.get_collections();
        ASSERT_EQ(collections.size(), 1u);
        EXPECT_EQ(collections[0].member_count, 2);
        EXPECT_EQ(saved.notes, 2);
        EXPECT_EQ(saved.favourites, 1);
        EXPECT_EQ(saved.members, 2);
        EXPECT_EQ(saved.own_materials, 1);
        // Mine, the four touched rows and the last one; the untouched rows stay for the sync.
        EXPECT_EQ(db.get_material_count(), 6);
    }
}

// A collection of synced materials the user did not otherwise touch: after the loss of the
// first page its members are still told from collections, and they come back whether or not
// the sync made their rows again.
TEST(CatalogueRecovery, MembersOfUntouchedMaterialsComeBack)
{
    for (const bool synced : {true, false}) {
        SCOPED_TRACE(synced ? "the sync made the rows" : "nothing made the rows");
        qor::test::TempDir dir;
        const fs::path path = dir / "library.db";
        {
            Database db(path);
            db.upsert_materials_batch(qor::test::synced_records());
            const std::string untouched = db.create_collection("Untouched");
            db.add_to_collection(untouched, synced_id(10));
            db.add_to_collection(untouched, synced_id(11));
        }
        qor::test::damage_catalogue(path, Damage::FirstPage);
        const auto salvage = qor::core::salvage_catalogue(path);
        qor::core::keep_catalogue_aside(path);

        Database db(path);
        if (synced)
            db.upsert_materials_batch(qor::test::synced_records());
        const auto saved = qor::core::restore_salvage(db, salvage);
        const auto collections = db.get_collections();
        ASSERT_EQ(collections.size(), 1u);
        EXPECT_EQ(collections[0].name, "Untouched");
        EXPECT_EQ(collections[0].member_count, 2);
        EXPECT_EQ(saved.members, 2);
        EXPECT_EQ(column(db, synced_id(11), "name"), "Bricks 11");
        EXPECT_EQ(db.get_material_count(), synced ? qor::test::SYNCED_COUNT : 2);
    }
}

// Values read from a damaged file that do not fit their column (an id against the id rules,
// a mark other than 0 or 1, a count that is no count, text that is not UTF-8, a list that does
// not parse) are not carried over as the user's; the log counts them.
TEST(CatalogueRecovery, ValuesThatDoNotFitTheirColumnAreLeftOut)
{
    for (const bool pages : {false, true}) {
        SCOPED_TRACE(pages ? "read by pages" : "read by tables");
        qor::test::TempDir dir;
        const fs::path path = dir / "library.db";
        qor::test::make_user_catalogue(path);
        {
            Database db(path);
            db.connect([](qor::core::Connection& c) {
                c.execute("PRAGMA foreign_keys = OFF");
                c.execute("UPDATE materials SET notes = 'seven', is_favorite = '2025-03-01T14:25:30Z', "
                          "times_applied = -3, ai_tags = 'not a list' WHERE id = 'Bricks0007'");
                c.execute("INSERT INTO materials (id, source, name, category) VALUES "
                          "(NULL, CAST(x'01fe' AS TEXT), 'no id', 'Wood'), "
                          "(CAST(x'4142ff' AS TEXT), 'local', 'not UTF-8', 'Wood'), "
                          "('Mine2', 'local', 'My other scan', 'Wood')");
                c.execute("UPDATE materials SET notes = CAST(x'ff' AS TEXT) WHERE id = 'Mine2'");
                c.execute("INSERT INTO collection_members (collection_id, material_id, added_at) "
                          "SELECT id, CAST(x'ff00' AS TEXT), created_at FROM collections");
            });
        }
        if (pages)
            qor::test::damage_catalogue(path, Damage::FirstPage);
        qor::test::LogCapture log;
        const auto salvage = qor::core::salvage_catalogue(path);
        EXPECT_EQ(salvage.method, pages ? "pages" : "tables");
        if (!pages) {
            // The row with no id does not read as a material row by its pages at all.
            EXPECT_EQ(salvage.values_left_out, 4);
            EXPECT_EQ(salvage.rows_left_out, 3);
            EXPECT_TRUE(log.contains("4 values that did not fit their column, 3 rows whose id did not fit"));
        }
        for (const Json& row : salvage.materials)
            EXPECT_TRUE(row["id"].is_string()) << row.dump();
        qor::core::keep_catalogue_aside(path);

        Database db(path);
        db.upsert_materials_batch(qor::test::synced_records());
        qor::core::restore_salvage(db, salvage);
        EXPECT_EQ(column(db, synced_id(7), "notes"), "seven");
        EXPECT_EQ(column(db, synced_id(7), "is_favorite"), 0);
        EXPECT_EQ(column(db, synced_id(7), "times_applied"), 0);
        EXPECT_EQ(column(db, synced_id(7), "ai_tags"), "[]");
        EXPECT_EQ(column(db, "Mine2", "name"), "My other scan");
        EXPECT_EQ(column(db, "Mine2", "notes"), "");
        EXPECT_EQ(db.get_material_count(), qor::test::SYNCED_COUNT + 2);
        const auto collections = db.get_collections();
        ASSERT_EQ(collections.size(), 1u);
        EXPECT_EQ(collections[0].member_count, 2);
    }
}

// Values no writer of the catalogue leaves (text holding NUL bytes, a download without its
// folder, a count that is null) come back as the catalogue would hold them had the value never
// been there: left out, not downloaded, the column's default.
TEST(CatalogueRecovery, ValuesThatCannotBeRealComeBackAsTheCatalogueWouldHoldThem)
{
    const Json null;
    const struct Case {
        const char* name;
        const char* id;  // an own material "Own<n>" or a synced row
        const char* set;
        std::vector<std::pair<const char*, Json>> expected;
    } cases[] = {
        {"a note of NUL bytes", "Bricks0008", "notes = CAST(zeroblob(40) AS TEXT)", {{"notes", ""}}},
        {"a name holding a NUL byte", "Own1", "name = CAST(x'6f776e0078' AS TEXT)", {{"name", "Own 1"}}},
        {"downloaded with no folder", "Own2",
         "is_downloaded = 1, cache_path = NULL, cached_resolution = '2K', usda_path = '/lib/a.usda', "
         "mtlx_path = '/lib/a.mtlx', cache_size_bytes = 500",
         {{"is_downloaded", 0}, {"cached_resolution", null}, {"usda_path", null}, {"mtlx_path", null},
          {"cache_size_bytes", 0}}},
        {"downloaded with an empty folder", "Bricks0009",
         "is_downloaded = 1, cache_path = '', cached_resolution = '2K'",
         {{"is_downloaded", 0}, {"cached_resolution", null}}},
        {"downloaded into a folder holding a NUL byte", "Own3",
         "is_downloaded = 1, cache_path = CAST(x'2f6c6962002f61' AS TEXT), cached_resolution = '2K'",
         {{"is_downloaded", 0}, {"cache_path", null}, {"cached_resolution", null}}},
        {"counts and marks stored as null", "Own4",
         "times_applied = NULL, download_count = NULL, cache_size_bytes = NULL, is_favorite = NULL",
         {{"times_applied", 0}, {"download_count", 0}, {"cache_size_bytes", 0}, {"is_favorite", 0}}},
        {"a count that is no count", "Own5", "times_applied = -3", {{"times_applied", 0}}},
    };
    for (const bool pages : {false, true}) {
        SCOPED_TRACE(pages ? "read by pages" : "read by tables");
        qor::test::TempDir dir;
        const fs::path path = dir / "library.db";
        qor::test::make_user_catalogue(path);
        {
            Database db(path);
            for (int n = 1; n <= 5; ++n)
                db.upsert_material({{"id", "Own" + std::to_string(n)}, {"source", "local"}, {"name", "Own"},
                                    {"display_name", "Own " + std::to_string(n)}, {"category", "Wood"},
                                    {"notes", "mine"}});
            db.connect([&](qor::core::Connection& c) {
                for (const Case& k : cases)
                    c.execute(std::string("UPDATE materials SET ") + k.set + " WHERE id = ?", {k.id});
                c.execute("INSERT INTO collections (id, name, created_at) "
                          "VALUES ('nul-name', CAST(x'57616c6c730032' AS TEXT), '2025-03-01T14:25:30Z')");
            });
        }
        if (pages)
            qor::test::damage_catalogue(path, Damage::FirstPage);
        const auto salvage = qor::core::salvage_catalogue(path);
        EXPECT_EQ(salvage.method, pages ? "pages" : "tables");
        // The note, the name, three download marks and a folder, the count.
        EXPECT_EQ(salvage.values_left_out, 7);
        EXPECT_EQ(salvage.rows_left_out, 1);  // the collection whose name holds a NUL byte
        qor::core::keep_catalogue_aside(path);

        Database db(path);
        db.upsert_materials_batch(qor::test::synced_records());
        qor::core::restore_salvage(db, salvage);
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            for (const auto& [name, value] : k.expected)
                EXPECT_EQ(column(db, k.id, name), value) << name;
        }
        EXPECT_EQ(db.get_material_count(), qor::test::SYNCED_COUNT + 6);
        EXPECT_EQ(db.get_collections().size(), 1u);
        // A count that came back moves again.
        db.track_usage("Own4");
        EXPECT_EQ(column(db, "Own4", "times_applied"), 1);
    }
}

// Work done since the last checkpoint lies only in the catalogue's write-ahead log beside it:
// with the file's first page lost, its pages are read as the log leaves them, in place or after
// the file and its log are kept aside, and the log is never changed.
TEST(CatalogueRecovery, WorkSinceTheLastCheckpointComesBackFromTheLog)
{
    for (const bool kept_first : {false, true}) {
        SCOPED_TRACE(kept_first ? "read where it is kept" : "read in place");
        qor::test::TempDir dir;
        const fs::path path = dir / "library.db";
        qor::test::make_user_catalogue(path);
        qor::test::write_recent_work_to_log(path, [](Database& db) {
            db.set_material_note(synced_id(10), "recent");
            db.set_favorite(synced_id(11), true);
            db.upsert_material({{"id", "Fresh"}, {"source", "local"}, {"name", "Fresh scan"}, {"category", "Stone"}});
            const std::string floors = db.create_collection("Floors");
            db.add_to_collection(floors, "Fresh");
            db.add_to_collection(floors, synced_id(12));
        });
        qor::test::damage_catalogue(path, Damage::FirstPage);
        const std::string log = read_file(path.string() + "-wal");
        const fs::path read_from = kept_first ? qor::core::keep_catalogue_aside(path) : path;
        const auto salvage = qor::core::salvage_catalogue(read_from);
        EXPECT_EQ(salvage.method, "pages");
        EXPECT_TRUE(read_file(read_from.string() + "-wal") == log);
        if (!kept_first)
            qor::core::keep_catalogue_aside(path);

        Database db(path);
        db.upsert_materials_batch(qor::test::synced_records());
        qor::core::restore_salvage(db, salvage);
        EXPECT_EQ(column(db, synced_id(10), "notes"), "recent");
        EXPECT_EQ(column(db, synced_id(11), "is_favorite"), 1);
        EXPECT_EQ(column(db, "Fresh", "name"), "Fresh scan");
        EXPECT_EQ(column(db, synced_id(1), "notes"), "mossy");
        EXPECT_EQ(column(db, "Mine", "name"), "My scan");
        std::map<std::string, int> members;
        for (const auto& collection : db.get_collections())
            members[collection.name] = collection.member_count;
        EXPECT_EQ(members, (std::map<std::string, int>{{"Floors", 2}, {"Walls", 2}}));
    }
}

// The start opens the catalogue before it can tell that the file is damaged. That attempt
// leaves the file and its log as they were: the log is neither copied into the damaged file nor
// removed, so that quitting at the question changes nothing and starting anew reads the recent
// work from the log.
TEST(CatalogueRecovery, AFailedOpeningLeavesTheDamagedFileAndItsLogAsTheyWere)
{
    qor::test::TempDir dir;
    const fs::path path = dir / "library.db";
    qor::test::make_user_catalogue(path);
    qor::test::write_recent_work_to_log(
        path, [](Database& db) { db.set_material_note(synced_id(10), "recent"); });
    qor::test::damage_catalogue(path, Damage::FirstPage);
    const std::string file = read_file(path);
    const std::string log = read_file(path.string() + "-wal");

    EXPECT_THROW(Database{path}, qor::core::DatabaseError);
    ASSERT_TRUE(fs::exists(path.string() + "-wal"));
    EXPECT_TRUE(read_file(path) == file);
    EXPECT_TRUE(read_file(path.string() + "-wal") == log);

    const auto salvage = qor::core::salvage_catalogue(path);
    ASSERT_TRUE(salvage.pages.has_value());
    EXPECT_GT(salvage.pages->log_pages, 0u);
    const auto recent = std::find_if(salvage.materials.begin(), salvage.materials.end(),
                                     [](const Json& row) { return row["id"] == synced_id(10); });
    ASSERT_NE(recent, salvage.materials.end());
    EXPECT_EQ((*recent)["notes"], "recent");
}

namespace {

// The names in a folder, in order.
std::vector<std::string> listing(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Whatever finds the catalogue damaged, the file and its log stay as they are until the user has
// chosen: no opening deletes the log, no connection checkpoints it into the file (on closing, or
// after putting its checkpoint off), and what the openings added beside the file goes again.
TEST(CatalogueRecovery, NothingChangesTheDamagedFileOrItsLogUntilTheUserChooses)
{
    const auto empty = [](const fs::path& path) { fs::resize_file(path, 0); };
    const auto expect_damaged = [](const std::function<void()>& open) {
        try {
            open();
            ADD_FAILURE() << "the catalogue opened";
        } catch (const qor::core::DatabaseError& e) {
            EXPECT_TRUE(qor::core::is_damaged_catalogue_error(e)) << e.what();
        }
    };
    const auto open = [&](const fs::path& path) { expect_damaged([&] { Database db(path); }); };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;  // after the recent work went into the log
        std::function<void(const fs::path&)> find;
    };
    const std::vector<Case> cases = {
        {"an empty file beside its log, opened", empty, open},
        {"an empty file beside its log, checked",
         empty, [](const fs::path& path) { EXPECT_NE(qor::core::check_catalogue(path), std::nullopt); }},
        {"an empty file beside its log, read for the salvage",
         empty, [](const fs::path& path) { qor::core::salvage_catalogue(path); }},
        {"a damaged page met by a write that put its checkpoint off",
         [](const fs::path& path) { qor::test::damage_catalogue(path, Damage::MiddlePage); },
         [&](const fs::path& path) {
             Database db(path);
             expect_damaged([&] {
                 db.upsert_synced_catalogue("ambientcg", qor::test::synced_records(),
                                            qor::core::SyncMark{"changed", qor::test::SYNCED_COUNT,
                                                                qor::test::SYNCED_COUNT});
             });
         }},
        {"a damaged page found by the structure check while the catalogue is open", {},
         [](const fs::path& path) {
             Database db(path);
             EXPECT_EQ(db.get_material_count(), qor::test::SYNCED_COUNT + 1);
             EXPECT_NE(qor::core::check_catalogue(path), std::nullopt);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qor::test::TempDir dir;
        const fs::path path = dir / "library.db";
        qor::test::make_user_catalogue(path);
        if (!c.damage)
            qor::test::damage_catalogue(path, Damage::SortIndexPage);
        qor::test::write_recent_work_to_log(path, [](Database& db) { db.set_material_note(synced_id(10), "recent"); });
        if (c.damage)
            c.damage(path);
        const std::string file = read_file(path);
        const std::string log = read_file(path.string() + "-wal");
        const std::vector<std::string> names = listing(dir.path());

        c.find(path);
        // As a quit at the question leaves it.
        qor::core::remove_files_added_beside(path);
        EXPECT_TRUE(read_file(path) == file);
        EXPECT_TRUE(read_file(path.string() + "-wal") == log);
        EXPECT_EQ(listing(dir.path()), names);
    }
}

// The window may still write while the user has not answered: its commits grow the log, which is
// then never checkpointed into the damaged file, however long it gets, not even before a rewrite
// of the whole catalogue that would otherwise write a log that long back first.
TEST(CatalogueRecovery, WritesAfterTheDamageWasFoundStayInTheLog)
{
    qor::test::TempDir dir;
    const fs::path path = dir / "library.db";
    qor::test::make_user_catalogue(path);
    qor::test::damage_catalogue(path, Damage::SortIndexPage);
    const std::string file = read_file(path);
    {
        Database db(path);
        EXPECT_EQ(db.get_material_count(), qor::test::SYNCED_COUNT + 1);
        EXPECT_NE(qor::core::check_catalogue(path), std::nullopt);
        // Each commit writes a note on every row: past the length at which SQLite checkpoints by
        // itself.
        for (int i = 0; i < 20 && fs::file_size(path.string() + "-wal") < 1200 * 4096; ++i)
            db.connect([&](qor::core::Connection& c) { c.execute("UPDATE materials SET notes = ?", {std::string(40, 'a' + i)}); });
        EXPECT_GE(fs::file_size(path.string() + "-wal"), 1200u * 4096);
        db.upsert_synced_catalogue("ambientcg", qor::test::synced_records(),
                                   qor::core::SyncMark{"again", qor::test::SYNCED_COUNT, qor::test::SYNCED_COUNT});
    }
    EXPECT_TRUE(read_file(path) == file);
}

// Deletions since the last checkpoint lie only in the log: with one page of materials lost in
// the file, what the pages add to the tables' partial read is the rows as the log leaves them,
// and only rows the tables never saw. The deleted collection, its members, the deleted import
// and the cleared note stay gone.
TEST(CatalogueRecovery, DeletionsInTheLogStayDeleted)
{
    qor::test::TempDir dir;
    const fs::path path = dir / "library.db";
    qor::test::make_user_catalogue(path);
    qor::test::write_recent_work_to_log(path, [](Database& db) {
        for (const auto& collection : db.get_collections())
            db.delete_collection(collection.id);
        db.delete_material("Mine");
        db.set_material_note(synced_id(1), "");
    });
    qor::test::damage_catalogue(path, Damage::MiddlePage);
    const std::string log = read_file(path.string() + "-wal");
    const auto salvage = qor::core::salvage_catalogue(path);
    EXPECT_EQ(salvage.method, "tables");
    EXPECT_FALSE(salvage.problems.empty());  // the damage lies outside the log
    EXPECT_TRUE(read_file(path.string() + "-wal") == log);
    qor::core::keep_catalogue_aside(path);

    Database db(path);
    db.upsert_materials_batch(qor::test::synced_records());
    qor::core::restore_salvage(db, salvage);
    EXPECT_TRUE(db.get_collections().empty());
    EXPECT_FALSE(db.get_material("Mine"));
    EXPECT_EQ(column(db, synced_id(1), "notes"), "");
    EXPECT_EQ(column(db, synced_id(2), "is_favorite"), 1);
    EXPECT_EQ(column(db, synced_id(qor::test::SYNCED_COUNT - 1), "notes"), "last one");
    EXPECT_EQ(db.get_material_count(), qor::test::SYNCED_COUNT);
}

namespace {

std::string scan_id(int i)
{
    char id[16];
    std::snprintf(id, sizeof id, "Scan%03d", i);
    return id;
}

std::string scan_note(int i)
{
    return "Notes on " + scan_id(i) + ": " + std::string(120, static_cast<char>('a' + i % 26));
}

// Imported materials `from` to `to` (not included), each with its note.
void import_scans(Database& db, int from, int to)
{
    for (int i = from; i < to; ++i) {
        db.upsert_material({{"id", scan_id(i)}, {"source", "local"}, {"name", "Scan " + std::to_string(i)},
                            {"category", "Wood"}});
        db.set_material_note(scan_id(i), scan_note(i));
    }
}

// The first page past the file's header overwritten: its schema can no longer be read.
void damage_schema(const fs::path& path)
{
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(100);
    const std::string garbage(4096 - 100, '\x5A');
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

std::uint32_t be_at(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The imported rows a salvage holds with the note they were written with, and the others.
std::pair<int, int> scans_as_written(const qor::core::CatalogueSalvage& salvage)
{
    int as_written = 0;
    int other = 0;
    for (const Json& row : salvage.materials) {
        const std::string id = row.value("id", "");
        if (id.rfind("Scan", 0) != 0)
            continue;
        const int i = std::stoi(id.substr(4));
        (row.value("notes", Json()) == scan_note(i) ? as_written : other) += 1;
    }
    return {as_written, other};
}

}  // namespace

// One bit of one cell's payload size changed, on a page of imported materials, the schema
// lost: the cells after it on the page are still read, and the changed cell costs at most its
// own row.
TEST(CatalogueRecovery, OneDamagedCellCostsAtMostItsOwnRow)
{
    const struct {
        const char* name;
        bool middle;        // the cell in the middle of its page, else the first
        std::size_t byte;   // of the cell's payload size
        std::uint8_t bit;
    } cases[] = {
        {"first cell, 128 bytes less", false, 0, 0x01},
        {"first cell, 512 bytes more", false, 0, 0x04},
        {"first cell, 2048 bytes more", false, 0, 0x10},
        {"middle cell, 1024 bytes more", true, 0, 0x08},
        {"middle cell, 32 bytes off", true, 1, 0x20},
        {"middle cell, one byte off", true, 1, 0x01},
    };
    qor::test::TempDir dir;
    const fs::path sound = dir / "sound.db";
    {
        Database db(sound);
        import_scans(db, 0, 200);
    }
    const std::string bytes = read_file(sound);
    // A table page of imported rows, full of them.
    std::size_t page = 0;
    for (std::size_t at = bytes.find(scan_id(100)); at != std::string::npos; at = bytes.find(scan_id(100), at + 1)) {
        if (bytes[at / 4096 * 4096] == '\x0D') {
            page = at / 4096 * 4096;
            break;
        }
    }
    ASSERT_NE(page, 0u);
    std::vector<std::uint32_t> offsets;
    const std::uint32_t cells = be_at(bytes, page + 3) >> 16;
    for (std::uint32_t i = 0; i < cells; ++i)
        offsets.push_back(be_at(bytes, page + 8 + 2 * i) >> 16);
    std::sort(offsets.begin(), offsets.end());
    ASSERT_GE(offsets.size(), 10u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / (std::string(c.name) + ".db");
        std::string damaged = bytes;
        const std::size_t cell = page + offsets[c.middle ? offsets.size() / 2 : 0];
        ASSERT_EQ(static_cast<unsigned char>(damaged[cell]) & 0x80, 0x80);  // a size of two bytes
        damaged[cell + c.byte] = static_cast<char>(damaged[cell + c.byte] ^ c.bit);
        qor::test::write_file(path, damaged);
        damage_schema(path);
        const auto salvage = qor::core::salvage_catalogue(path);
        EXPECT_EQ(salvage.method, "pages");
        const auto [as_written, other] = scans_as_written(salvage);
        EXPECT_GE(as_written, 199);
        EXPECT_EQ(other, 0);
    }
}

// A free list that cannot be true (its trunk is a table page, it names page 1 or pages past the
// end, a trunk claims more pages than it holds, its chain loops) is not followed: every page is
// read, and no row of a live page is lost. A free list that can be true is followed: the rows
// of deleted materials on its pages stay deleted.
TEST(CatalogueRecovery, OnlyAFreeListThatCanBeTrueIsFollowed)
{
    qor::test::TempDir dir;
    const fs::path sound = dir / "sound.db";
    qor::test::make_user_catalogue(sound);
    {
        Database db(sound);
        import_scans(db, 0, 300);
    }
    {
        Database db(sound);
        for (int i = 0; i < 300; ++i)
            db.delete_material(scan_id(i));
    }
    const std::string bytes = read_file(sound);
    const std::uint32_t pages = static_cast<std::uint32_t>(bytes.size() / 4096);
    const std::uint32_t trunk = be_at(bytes, 32);
    ASSERT_GE(trunk, 2u);
    ASSERT_GE(be_at(bytes, 36), 10u);  // the deleted rows' pages are free
    std::uint32_t live_leaf = 0;       // a table page of synced rows
    for (std::size_t at = bytes.find(synced_id(1000)); at != std::string::npos;
         at = bytes.find(synced_id(1000), at + 1)) {
        if (bytes[at / 4096 * 4096] == '\x0D') {
            live_leaf = static_cast<std::uint32_t>(at / 4096) + 1;
            break;
        }
    }
    ASSERT_NE(live_leaf, 0u);
    // A trunk that names every page of the file but itself, as many as it holds, then `extra`
    // (none when 0), and claims `claimed` pages (as many as it names when 0).
    const std::uint32_t most = 4096 / 4 - 2;
    const auto every_page = [&](std::uint32_t next, std::uint32_t claimed, std::uint32_t extra) {
        std::string entries;
        std::uint32_t named = 0;
        for (std::uint32_t p = 2; p <= pages && named + 1 < most; ++p) {
            if (p != trunk) {
                entries += be(p, 4);
                ++named;
            }
        }
        if (extra != 0) {
            entries += be(extra, 4);
            ++named;
        }
        std::string trunk_bytes = be(next, 4) + be(claimed != 0 ? claimed : named, 4) + entries;
        trunk_bytes.resize(4096, '\0');
        return trunk_bytes;
    };
    const struct {
        const char* name;
        std::uint32_t first_trunk;
        std::string trunk_page;  // empty: as written
        bool can_be_true;
    } cases[] = {
        {"as written", trunk, "", true},
        {"a table page as trunk", live_leaf, "", false},
        {"a first trunk past the end", pages + 3, "", false},
        {"page 1 named", trunk, every_page(0, 0, 1), false},
        {"a page past the end named", trunk, every_page(0, 0, pages + 7), false},
        {"more pages claimed than a trunk holds", trunk, every_page(0, most + 1, 0), false},
        {"a chain that loops", trunk, every_page(trunk, 0, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = bytes;
        damaged.replace(32, 4, be(c.first_trunk, 4));
        if (!c.trunk_page.empty())
            damaged.replace(static_cast<std::size_t>(trunk - 1) * 4096, 4096, c.trunk_page);
        const fs::path path = dir / (std::string(c.name) + ".db");
        qor::test::write_file(path, damaged);
        damage_schema(path);
        const auto salvage = qor::core::salvage_catalogue(path);
        EXPECT_EQ(salvage.method, "pages");
        ASSERT_TRUE(salvage.pages);
        if (c.can_be_true) {
            EXPECT_GE(salvage.pages->free_pages, 10u);
            EXPECT_EQ(scans_as_written(salvage), std::make_pair(0, 0));
        } else {
            EXPECT_EQ(salvage.pages->free_pages, 0u);
        }
        qor::core::keep_catalogue_aside(path);

        Database db(path);
        db.upsert_materials_batch(qor::test::synced_records());
        qor::core::restore_salvage(db, salvage);
        EXPECT_EQ(column(db, synced_id(1), "notes"), "mossy");
        EXPECT_EQ(column(db, synced_id(2), "is_favorite"), 1);
        EXPECT_EQ(column(db, synced_id(qor::test::SYNCED_COUNT - 1), "notes"), "last one");
        EXPECT_EQ(column(db, "Mine", "name"), "My scan");
        const auto collections = db.get_collections();
        ASSERT_EQ(collections.size(), 1u);
        EXPECT_EQ(collections[0].member_count, 2);
    }
}

// A row the tables' partial read saw, and left out as nothing of the user's, is not taken from
// an older copy of its page that lies outside the database (past its end, here): its favourite
// mark, taken off since, stays off.
TEST(CatalogueRecovery, ARowTheTablesSawIsNotTakenFromAnOlderCopy)
{
    qor::test::TempDir dir;
    const fs::path path = dir / "library.db";
    qor::test::make_user_catalogue(path);
    const std::string before = read_file(path);
    const std::size_t at = before.find(synced_id(2) + "ambientcg");  // its row's first values
    ASSERT_NE(at, std::string::npos);
    const std::string old_page = before.substr(at / 4096 * 4096, 4096);
    {
        Database db(path);
        db.set_favorite(synced_id(2), false);
    }
    qor::test::damage_catalogue(path, Damage::MiddlePage);
    qor::test::write_file(path, read_file(path) + old_page);
    const auto salvage = qor::core::salvage_catalogue(path);
    EXPECT_EQ(salvage.method, "tables");
    for (const Json& row : salvage.materials)
        EXPECT_NE(row.value("id", ""), synced_id(2));
}

// The log is read as the database reads it: the latest frame of a page wins, and frames count
// only up to the last commit whose running checksum holds, under a header whose own checksum
// holds.
TEST(CatalogueRecovery, OnlyTheLogsSoundCommitsAreRead)
{
    constexpr std::size_t frame = 24 + 4096;
    const struct {
        const char* name;
        std::function<void(std::string&)> change;
        bool first_back;
        bool last_back;
    } cases[] = {
        {"as written", [](std::string&) {}, true, true},
        {"a byte of the last frame changed", [](std::string& log) { log[log.size() - 100] ^= 0x01; }, true, false},
        {"the last frame cut short", [](std::string& log) { log.resize(log.size() - 1); }, true, false},
        {"the header's checksum changed", [](std::string& log) { log[31] ^= 0x01; }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qor::test::TempDir dir;
        const fs::path path = dir / "library.db";
        qor::test::make_user_catalogue(path);
        // Two commits, the second writing again the page the first wrote.
        qor::test::write_recent_work_to_log(path, [](Database& db) {
            db.set_material_note(synced_id(10), "first");
            db.set_material_note(synced_id(11), "last");
        });
        std::string log = read_file(path.string() + "-wal");
        ASSERT_EQ((log.size() - 32) % frame, 0u);
        c.change(log);
        qor::test::write_file(path.string() + "-wal", log);
        qor::test::damage_catalogue(path, Damage::FirstPage);
        const auto salvage = qor::core::salvage_catalogue(path);
        std::map<std::string, Json> notes;
        for (const Json& row : salvage.materials)
            notes[row.value("id", "")] = row.value("notes", Json());
        EXPECT_EQ(notes[synced_id(10)], c.first_back ? Json("first") : Json());
        EXPECT_EQ(notes[synced_id(11)], c.last_back ? Json("last") : Json());
        EXPECT_EQ(notes[synced_id(1)], "mossy");
    }
}

namespace {

// A log of one commit: `frames` (each a page of the database by number, and its bytes), with
// the header's magic (naming the byte order of its checksums) and page size, and the database
// `pages` long after it.
std::string log_of(std::uint32_t magic, std::uint32_t page_size,
                   const std::vector<std::pair<std::uint32_t, std::string>>& frames, std::uint32_t pages)
{
    std::uint32_t sum0 = 0;
    std::uint32_t sum1 = 0;
    const auto add = [&](const std::string& data) {
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            std::uint32_t words[2] = {};
            for (int w = 0; w < 2; ++w)
                for (int b = 0; b < 4; ++b) {
                    const auto byte = static_cast<unsigned char>(data[i + 4 * w + ((magic & 1) ? b : 3 - b)]);
                    words[w] = (words[w] << 8) | byte;
                }
            sum0 += words[0] + sum1;
            sum1 += words[1] + sum0;
        }
    };
    std::string header = be(magic, 4) + be(3007000, 4) + be(page_size, 4) + be(0, 4) + be(0x1234, 4) + be(0x5678, 4);
    add(header);
    header += be(sum0, 4) + be(sum1, 4);
    std::string log = header;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::string frame_start = be(frames[i].first, 4) + be(i + 1 == frames.size() ? pages : 0, 4);
        add(frame_start);
        add(frames[i].second);
        log += frame_start + header.substr(16, 8) + be(sum0, 4) + be(sum1, 4) + frames[i].second;
    }
    return log;
}

}  // namespace

// A log's checksums are read in the byte order its magic names; a log whose pages are of
// another size than the file's belongs to no reading of it and is left unread.
TEST(CatalogueRecovery, TheLogIsReadInItsOwnByteOrderAndOnlyAtTheFilesPageSize)
{
    const struct {
        const char* name;
        std::uint32_t magic;
        std::uint32_t page_size;
        bool read;
    } cases[] = {
        {"little-endian checksums", 0x377F0682, 4096, true},
        {"big-endian checksums", 0x377F0683, 4096, true},
        {"pages of 1024 bytes", 0x377F0682, 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qor::test::TempDir dir;
        const fs::path path = dir / "library.db";
        qor::test::make_user_catalogue(path);
        const std::string bytes = read_file(path);
        const std::size_t at = bytes.find(synced_id(1) + "ambientcg");
        ASSERT_NE(at, std::string::npos);
        const std::size_t start = at / 4096 * 4096;
        std::string page = bytes.substr(start, 4096);
        const std::size_t note = page.find("mossy");
        ASSERT_NE(note, std::string::npos);
        page.replace(note, 5, "moist");
        page.resize(c.page_size);
        qor::test::write_file(path.string() + "-wal",
                              log_of(c.magic, c.page_size, {{static_cast<std::uint32_t>(start / 4096) + 1, page}},
                                     static_cast<std::uint32_t>(bytes.size() / 4096)));
        qor::test::damage_catalogue(path, Damage::FirstPage);
        const auto salvage = qor::core::salvage_catalogue(path);
        Json found;
        for (const Json& row : salvage.materials)
            if (row.value("id", "") == synced_id(1))
                found = row.value("notes", Json());
        EXPECT_EQ(found, c.read ? "moist" : "mossy");
        const bool named = std::any_of(salvage.problems.begin(), salvage.problems.end(), [](const std::string& p) {
            return p.find("-wal: its pages are of 1024 bytes") != std::string::npos;
        });
        EXPECT_EQ(named, !c.read);
    }
}

// A log of many pages of another size than the file's (here 512-byte pages, more of them than
// the file has of its own) does not choose how the file's pages are read: the file's header
// gives their size, and the file's rows come back.
TEST(CatalogueRecovery, ALogOfAnotherPageSizeDoesNotChooseTheFilesReading)
{
    qor::test::TempDir dir;
    const fs::path path = dir / "library.db";
    qor::test::make_user_catalogue(path);
    const auto pages = static_cast<std::uint32_t>(fs::file_size(path) / 4096);
    std::vector<std::pair<std::uint32_t, std::string>> frames;
    for (std::uint32_t i = 0; i < 2 * pages; ++i)
        frames.emplace_back(2 + i, leaf_page(512, {}, ""));
    qor::test::write_file(path.string() + "-wal", log_of(0x377F0682, 512, frames, 1 + 2 * pages));
    damage_schema(path);
    const auto salvage = qor::core::salvage_catalogue(path);
    ASSERT_TRUE(salvage.pages);
    EXPECT_EQ(salvage.pages->page_size, 4096u);
    qor::core::keep_catalogue_aside(path);

    Database db(path);
    db.upsert_materials_batch(qor::test::synced_records());
    qor::core::restore_salvage(db, salvage);
    EXPECT_EQ(column(db, synced_id(1), "notes"), "mossy");
    EXPECT_EQ(column(db, synced_id(qor::test::SYNCED_COUNT - 1), "notes"), "last one");
    EXPECT_EQ(column(db, "Mine", "name"), "My scan");
    EXPECT_EQ(db.get_collections().size(), 1u);
}

// The database is as long as the log's last commit says, whatever is left of the file: every
// page the log holds is read, though the file was cut short, emptied by a crash, or cut inside
// its header (the page size then comes from the log), with the schema unreadable.
TEST(CatalogueRecovery, EveryPageTheLogHoldsIsReadWhateverIsLeftOfTheFile)
{
    const struct {
        const char* name;
        std::function<void(const fs::path&)> cut;
    } cases[] = {
        {"cut to a third, its schema lost",
         [](const fs::path& path) {
             fs::resize_file(path, fs::file_size(path) / 3 / 4096 * 4096);
             damage_schema(path);
         }},
        {"emptied", [](const fs::path& path) { fs::resize_file(path, 0); }},
        {"cut inside its header", [](const fs::path& path) { fs::resize_file(path, 50); }},
    };
    const auto noted = [](int i) { return synced_id(i * 97 + 40); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qor::test::TempDir dir;
        const fs::path path = dir / "library.db";
        qor::test::make_user_catalogue(path);
        qor::test::write_recent_work_to_log(path, [&](Database& db) {
            for (int i = 0; i < 20; ++i)
                db.set_material_note(noted(i), "recent " + std::to_string(i));
            const std::string recent = db.create_collection("Recent");
            db.add_to_collection(recent, synced_id(500));
            db.add_to_collection(recent, synced_id(1500));
        });
        c.cut(path);
        const std::string log = read_file(path.string() + "-wal");
        const auto salvage = qor::core::salvage_catalogue(path);
        EXPECT_EQ(salvage.method, "pages");
        EXPECT_TRUE(read_file(path.string() + "-wal") == log);
        qor::core::keep_catalogue_aside(path);

        Database db(path);
        db.upsert_materials_batch(qor::test::synced_records());
        qor::core::restore_salvage(db, salvage);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(column(db, noted(i), "notes"), "recent " + std::to_string(i)) << noted(i);
        std::map<std::string, int> members;
        for (const auto& collection : db.get_collections())
            members[collection.name] = collection.member_count;
        EXPECT_EQ(members["Recent"], 2);
    }
}

// Collections and their members both hold three texts. A collection named like a material (and
// holding it) is still a collection: every collection comes back with its members, and no
// membership or material row that never was. The same when the pages of the tables' keys are
// lost too.
TEST(CatalogueRecovery, CollectionsNamedLikeMaterialsAreToldFromMembersByTheirRecords)
{
    const struct {
        const char* name;
        std::vector<const char*> lost;  // the indexes whose pages are overwritten
    } cases[] = {
        {"the schema lost", {}},
        {"the members' key lost too", {"sqlite_autoindex_collection_members_1"}},
        {"both keys lost too", {"sqlite_autoindex_collection_members_1", "sqlite_autoindex_collections_1"}},
    };
    const auto material = [](int i) {
        char id[16];
        std::snprintf(id, sizeof id, "Mat%04d", i);
        return std::string(id);
    };
    const std::vector<std::string> names = {"Mat0005", "Mat0010", "Walls", "Floors", "Stone", "Metal", "Wood"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qor::test::TempDir dir;
        const fs::path path = dir / "library.db";
        std::map<std::string, int> expected;
        std::set<std::string> in_one;
        {
            Database db(path);
            std::vector<qor::core::MaterialRecord> records;
            for (int i = 0; i < 100; ++i)
                records.push_back({{"id", material(i)}, {"source", "ambientcg"}, {"name", "Mat " + std::to_string(i)},
                                   {"category", "Misc"}});
            db.upsert_materials_batch(records);
            // "Mat0005" is the first collection and holds Mat0005 first: their rows share a row
            // number.
            for (std::size_t n = 0; n < names.size(); ++n) {
                const std::string id = db.create_collection(names[n]);
                for (int i = 0; i < 12; ++i) {
                    const int m = n == 0 && i == 0 ? 5 : static_cast<int>(n * 7 + i * 3) % 100;
                    db.add_to_collection(id, material(m));
                    in_one.insert(material(m));
                }
                expected[names[n]] = 12;
            }
        }
        std::vector<std::int64_t> lost;
        {
            Database db(path);
            for (const char* index : c.lost)
                for (const Json& row : db.connect([&](qor::core::Connection& conn) {
                         return conn.execute("SELECT pageno FROM dbstat WHERE name = ?", {index});
                     }))
                    lost.push_back(row["pageno"].get<std::int64_t>());
        }
        damage_schema(path);
        {
            std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
            for (const std::int64_t page : lost) {
                out.seekp((page - 1) * 4096);
                out.write(std::string(4096, '\x5A').data(), 4096);
            }
        }
        const auto salvage = qor::core::salvage_catalogue(path);
        EXPECT_EQ(salvage.method, "pages");
        for (const Json& member : salvage.members)
            EXPECT_TRUE(in_one.count(member.value("material_id", ""))) << member.dump();
        qor::core::keep_catalogue_aside(path);

        Database db(path);  // the sync made nothing: every row comes from the damaged file
        qor::core::restore_salvage(db, salvage);
        std::map<std::string, int> members;
        for (const auto& collection : db.get_collections())
            members[collection.name] = collection.member_count;
        EXPECT_EQ(members, expected);
        EXPECT_EQ(db.get_material_count(), static_cast<int>(in_one.size()));
    }
}

namespace {

// A record of nulls, whole numbers and texts.
std::string record_of_values(const std::vector<Json>& values)
{
    std::string types;
    std::string body;
    for (const Json& value : values) {
        if (value.is_null()) {
            types += varint(0);
        } else if (value.is_number_integer()) {
            types += varint(6);
            body += be(0, 4) + be(static_cast<std::uint32_t>(value.get<std::int64_t>()), 4);
        } else {
            const std::string& text = value.get_ref<const std::string&>();
            types += varint(13 + 2 * text.size());
            body += text;
        }
    }
    std::size_t header = types.size() + 1;
    while (varint(header).size() + types.size() != header)
        header = varint(header).size() + types.size();
    return varint(header) + types + body;
}

}  // namespace

// A material row whose record holds one value less than the catalogue's columns is a row of the
// catalogue as it was before its notes: taken as one only when each value fits its column (a
// time is a time, a list column holds a list). A record that lost a null to damage, every later
// value one column early, is left out whole rather than brought back with wrong values.
TEST(CatalogueRecovery, ARowIsTakenAsAnOlderOneOnlyWhenItsValuesFitThoseColumns)
{
    const Json null;
    // An imported material as written, in the columns' order.
    const std::vector<Json> written = {
        "Own1", "local", "Own one", "Own one", "Wood", "", "[\"oak\"]", "[]", "{}",
        null /* preview_url */, null /* local_thumb_path */, null /* usda_path */, null /* mtlx_path */,
        "[]", "[]", 0, 0, null /* cached_resolution */, null /* cache_path */, 0, 2,
        null /* first_used */, "2025-03-01T14:25:30+00:00", 1, "2025-02-01T10:00:00.250000+00:00", "{}", "a note"};
    ASSERT_EQ(written.size(), qor::core::material_columns().size());
    const auto without = [&](std::size_t column, std::size_t more = 0) {
        std::vector<Json> values = written;
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(column));
        values.resize(values.size() - more);
        return values;
    };
    const auto changed = [&](std::size_t column, const Json& value) {
        std::vector<Json> values = without(written.size() - 1);
        values[column] = value;
        return values;
    };
    const struct {
        const char* name;
        std::vector<Json> values;
        bool back;
    } cases[] = {
        {"as written", written, true},
        {"written before the notes", without(written.size() - 1), true},
        {"a null lost from preview_url", without(9), false},
        {"a null lost from mtlx_path", without(12), false},
        {"a null lost from cache_path", without(18), false},
        {"a null lost from first_used", without(21), false},
        {"before the notes, a date that is no time", changed(24, "{}"), false},
        {"before the notes, a list column holding a map", changed(6, "{}"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string record = record_of_values(c.values);
        const std::string cell = varint(record.size()) + varint(1) + record;
        qor::test::TempDir dir;
        const fs::path path = dir / "library.db";
        qor::test::write_file(path, std::string(4096, '\0')
                                        + leaf_page(4096, {4096 - static_cast<std::uint32_t>(cell.size())}, cell));
        const auto salvage = qor::core::salvage_catalogue(path);
        EXPECT_EQ(salvage.rows_left_out, c.back ? 0 : 1);
        EXPECT_EQ(salvage.materials.size(), c.back ? 1u : 0u);
        if (!c.back || salvage.materials.size() != 1)
            continue;
        const Json& row = salvage.materials[0];
        for (std::size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(row.value(qor::core::material_columns()[i], Json("absent")), c.values[i])
                << qor::core::material_columns()[i];
    }
}
