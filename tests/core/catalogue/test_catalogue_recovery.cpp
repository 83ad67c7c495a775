// A damaged catalogue file: finding the damage, keeping the file aside, and carrying the user's
// own data over into a new catalogue.
#include <ctime>
#include <fstream>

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
