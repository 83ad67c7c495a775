// A damaged catalogue file: finding the damage, keeping the file aside, and carrying the user's
// own data over into a new catalogue.
#include <cstdint>
#include <ctime>
#include <fstream>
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
