// A library move across volumes (forced within one), without a window: what reaches the disk
// before the sources go, and what it leaves behind.
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/core/library/library_move.h"
#include "qor/core/settings/user_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qor::core::LibraryMove;
using qor::core::MoveOutcome;
using qor::test::read_file;
using qor::test::TempDir;
using qor::test::write_file;

class LibraryMoveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(old_lib / "materials/m1_2K/m1.usda", "usda");
        write_file(old_lib / "thumbnails/m1.jpg", "jpg");
        hooks.journal = dir / "journal/library_move.json";
        hooks.crosses_volumes = [](const fs::path&, const fs::path&) { return true; };
    }

    static std::string state_of(const std::string& journal_text)
    {
        return qor::core::json_text::loads(journal_text).value("state", "");
    }

    static std::set<std::string> names(const fs::path& folder)
    {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder))
            out.insert(entry.path().filename().string());
        return out;
    }

    // Every file under a folder, by its path inside it, with its bytes.
    using Files = std::map<std::string, std::string>;
    static Files files_of(const fs::path& lib)
    {
        Files out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(lib, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file())
                out[it->path().lexically_relative(lib).string()] = read_file(it->path());
        return out;
    }

    std::string cache_path_of(qor::core::Database& db, const std::string& id)
    {
        const auto record = db.get_material(id);
        return record && (*record)["cache_path"].is_string() ? (*record)["cache_path"].get<std::string>() : "";
    }

    // A move halted once the new folder is stored, before the catalogue follows: every entry in
    // its new place, every copied source still in the old library, the journal in "storing".
    void halt_after_store(qor::core::Database& db, qor::core::UserConfig& config)
    {
        db.upsert_material({{"id", "m1"},
                            {"name", "m1"},
                            {"is_downloaded", 1},
                            {"cache_path", (old_lib / "materials/m1_2K").string()}});
        config.set_library_dir(old_lib.string());
        hooks.flush = [](const fs::path&) { return 0; };
        hooks.store_library = [&](bool moved) {
            config.set_library_dir((moved ? new_lib : old_lib).string());
            return config.save_config();
        };
        hooks.rebase = [&](const auto& roots) { db.rebase_cache_paths(roots); };
        hooks.committing = [](std::string_view step) {
            if (step == "stored")
                throw std::runtime_error("killed");
        };
        EXPECT_THROW(LibraryMove(old_lib, new_lib, hooks).run(), std::runtime_error);
        hooks.committing = nullptr;
    }

    TempDir dir;
    const fs::path old_lib = dir / "old";
    const fs::path new_lib = dir / "new";
    qor::core::MoveHooks hooks;
};

// A flush that fails (a write-back error of the target drive) is a copy that failed: the move
// is undone, the sources stay and no copy is left.
TEST_F(LibraryMoveTest, AFlushThatFailsUndoesTheMove)
{
    std::vector<fs::path> flushed;
    hooks.flush = [&](const fs::path& folder) {
        flushed.push_back(folder);
        return EIO;
    };
    const auto result = LibraryMove(old_lib, new_lib, hooks).run();
    EXPECT_EQ(result.outcome, MoveOutcome::Failed);
    EXPECT_NE(result.error.find(std::generic_category().message(EIO)), std::string::npos) << result.error;
    EXPECT_TRUE(result.restored);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed.front().parent_path(), new_lib);
    EXPECT_EQ(read_file(old_lib / "materials/m1_2K/m1.usda"), "usda");
    EXPECT_EQ(read_file(old_lib / "thumbnails/m1.jpg"), "jpg");
    EXPECT_TRUE(names(new_lib).empty());
    EXPECT_FALSE(fs::exists(hooks.journal));
}

// Once the entries stand in their new places, the folders that took them are flushed before the
// new folder is stored and while every copied source still stands; a flush that fails there
// undoes the move before anything is stored.
TEST_F(LibraryMoveTest, PlacesReachTheDiskBeforeTheNewFolderIsStoredOrAnySourceGoes)
{
    const struct {
        const char* name;
        bool copy;
        bool merge;
        std::vector<std::string> events;
    } cases[] = {
        {"copied whole", true, false,
         {"flush copies in new", "placed", "placed", "flush new", "store new", "stored", "rebase"}},
        {"renamed whole", false, false, {"placed", "placed", "flush new", "store new", "stored", "rebase"}},
        {"copied, thumbnails merged", true, true,
         {"flush copies in new", "flush copies in new/thumbnails", "placed", "placed", "flush new",
          "flush new/thumbnails", "store new", "stored", "rebase"}},
    };
    std::vector<std::string> events;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& folder : {old_lib, new_lib})
            fs::remove_all(folder);
        write_file(old_lib / "materials/m1_2K/m1.usda", "usda");
        write_file(old_lib / "thumbnails/m1.jpg", "jpg");
        if (c.merge)
            fs::create_directories(new_lib / "thumbnails");
        events.clear();
        hooks.crosses_volumes = [&](const fs::path&, const fs::path&) { return c.copy; };
        hooks.flush = [&](const fs::path& folder) {
            const bool copies = folder.filename().string().starts_with(".qor-move-");
            const fs::path where = (copies ? folder.parent_path() : folder).lexically_relative(dir.path());
            events.push_back((copies ? "flush copies in " : "flush ") + where.string());
            if (c.copy && !copies) {
                EXPECT_EQ(read_file(old_lib / "materials/m1_2K/m1.usda"), "usda") << "a source went before the flush";
                EXPECT_EQ(read_file(old_lib / "thumbnails/m1.jpg"), "jpg") << "a source went before the flush";
            }
            return 0;
        };
        hooks.committing = [&](std::string_view step) { events.emplace_back(step); };
        hooks.store_library = [&](bool moved) {
            events.push_back(moved ? "store new" : "store old");
            return true;
        };
        hooks.rebase = [&](const auto&) { events.push_back("rebase"); };
        const auto result = LibraryMove(old_lib, new_lib, hooks).run();
        ASSERT_EQ(result.outcome, MoveOutcome::Completed) << result.error;
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(read_file(new_lib / "materials/m1_2K/m1.usda"), "usda");
        EXPECT_EQ(read_file(new_lib / "thumbnails/m1.jpg"), "jpg");
        EXPECT_FALSE(fs::exists(old_lib / "materials"));
        EXPECT_FALSE(fs::exists(hooks.journal));
    }

    // The flush of the places fails: everything goes back, and nothing is stored.
    fs::remove_all(new_lib);
    write_file(old_lib / "materials/m1_2K/m1.usda", "usda");
    write_file(old_lib / "thumbnails/m1.jpg", "jpg");
    hooks.crosses_volumes = [](const fs::path&, const fs::path&) { return true; };
    hooks.flush = [](const fs::path& folder) { return folder.filename().string().starts_with(".qor-move-") ? 0 : EIO; };
    events.clear();
    const auto result = LibraryMove(old_lib, new_lib, hooks).run();
    EXPECT_EQ(events, (std::vector<std::string>{"placed", "placed"}));
    EXPECT_EQ(result.outcome, MoveOutcome::Failed);
    EXPECT_NE(result.error.find("cannot flush the moved entries"), std::string::npos) << result.error;
    EXPECT_TRUE(result.restored);
    EXPECT_EQ(read_file(old_lib / "materials/m1_2K/m1.usda"), "usda");
    EXPECT_EQ(read_file(old_lib / "thumbnails/m1.jpg"), "jpg");
    EXPECT_TRUE(names(new_lib).empty());
    EXPECT_FALSE(fs::exists(hooks.journal));
}

// A journal that cannot record the clean-up stops it before any source goes: the move stands,
// says so, and keeps its old data; the journal still holds the placed move, and the next start
// finishes it.
TEST_F(LibraryMoveTest, AJournalThatCannotRecordTheCleanUpKeepsEverySource)
{
    qor::core::Database db(dir / "library.db");
    qor::core::UserConfig config(dir / "config");
    hooks.flush = [](const fs::path&) { return 0; };
    hooks.store_library = [&](bool moved) {
        config.set_library_dir((moved ? new_lib : old_lib).string());
        return config.save_config();
    };
    std::vector<std::string> states;
    hooks.write_journal = [&](const fs::path& journal, const std::string& text) {
        states.push_back(state_of(text));
        if (states.back() == "cleaning")
            throw fs::filesystem_error("cannot replace", journal, std::make_error_code(std::errc::no_space_on_device));
        write_file(journal, text);
    };
    const auto result = LibraryMove(old_lib, new_lib, hooks).run();
    EXPECT_EQ(result.outcome, MoveOutcome::Completed);
    EXPECT_NE(result.error.find("at its next start"), std::string::npos) << result.error;
    EXPECT_EQ(states, (std::vector<std::string>{"copying", "placing", "storing", "cleaning"}));
    EXPECT_EQ(config.get_library_dir(), new_lib);
    for (const fs::path& lib : {old_lib, new_lib}) {
        EXPECT_EQ(read_file(lib / "materials/m1_2K/m1.usda"), "usda") << lib;
        EXPECT_EQ(read_file(lib / "thumbnails/m1.jpg"), "jpg") << lib;
    }
    EXPECT_EQ(state_of(read_file(hooks.journal)), "storing");

    qor::core::finish_interrupted_move(&db, config, config.get_library_dir(), hooks.journal);
    EXPECT_FALSE(fs::exists(old_lib / "materials"));
    EXPECT_FALSE(fs::exists(old_lib / "thumbnails"));
    EXPECT_EQ(names(new_lib), (std::set<std::string>{"materials", "thumbnails"}));
    EXPECT_EQ(read_file(new_lib / "materials/m1_2K/m1.usda"), "usda");
    EXPECT_FALSE(fs::exists(hooks.journal));
}

// Once the new folder may have been stored the user can work in it, and later pick another
// library folder without moving: the next start then finishes the move from what its journal
// says, whatever folder the setting names. Every entry stays where it was placed, every row finds
// its files, the folder chosen stays chosen, and the old library loses only what the new one
// holds the same.
TEST_F(LibraryMoveTest, AMoveLeftStoredIsFinishedWhateverFolderIsChosenLater)
{
    enum class Ending { CleanUpNotWrittenDown, StartWithoutCatalogue };
    enum class Chosen { Old, OldAndUsed, Third, Default };
    const fs::path third = dir / "third";
    int run = 0;
    for (const Ending ending : {Ending::CleanUpNotWrittenDown, Ending::StartWithoutCatalogue})
        for (const Chosen chosen : {Chosen::Old, Chosen::OldAndUsed, Chosen::Third, Chosen::Default})
            for (const bool copy : {true, false}) {
                SCOPED_TRACE(testing::Message() << "ending " << int(ending) << ", chosen " << int(chosen)
                                                << (copy ? ", copied" : ", renamed"));
                for (const fs::path& folder : {old_lib, new_lib, third})
                    fs::remove_all(folder);
                fs::remove(hooks.journal);
                qor::core::Database db(dir / ("library" + std::to_string(run) + ".db"));
                qor::core::UserConfig config(dir / ("config" + std::to_string(run)));
                ++run;
                const auto download = [&](const std::string& id, const fs::path& lib) {
                    const fs::path folder = lib / "materials" / (id + "_2K");
                    write_file(folder / (id + ".usda"), id + " in " + lib.filename().string());
                    write_file(lib / "thumbnails" / (id + ".jpg"), "jpg");
                    db.upsert_material({{"id", id},
                                        {"name", id},
                                        {"is_downloaded", 1},
                                        {"cache_path", folder.string()},
                                        {"usda_path", (folder / (id + ".usda")).string()}});
                };
                download("m1", old_lib);
                download("m2", old_lib);
                config.set_library_dir(old_lib.string());

                hooks.crosses_volumes = [copy](const fs::path&, const fs::path&) { return copy; };
                hooks.flush = [](const fs::path&) { return 0; };
                hooks.rebase = [&](const auto& roots) { db.rebase_cache_paths(roots); };
                hooks.store_library = [&](bool moved) {
                    config.set_library_dir((moved ? new_lib : old_lib).string());
                    return config.save_config();
                };
                hooks.write_journal = [&](const fs::path& journal, const std::string& text) {
                    if (ending == Ending::CleanUpNotWrittenDown && state_of(text) == "cleaning")
                        throw fs::filesystem_error("cannot replace", journal,
                                                   std::make_error_code(std::errc::no_space_on_device));
                    write_file(journal, text);
                };
                hooks.committing = [&](std::string_view step) {
                    if (ending == Ending::StartWithoutCatalogue && step == "stored")
                        throw std::runtime_error("killed");
                };
                if (ending == Ending::CleanUpNotWrittenDown) {
                    EXPECT_EQ(LibraryMove(old_lib, new_lib, hooks).run().outcome, MoveOutcome::Completed);
                } else {
                    EXPECT_THROW(LibraryMove(old_lib, new_lib, hooks).run(), std::runtime_error);
                    qor::core::finish_interrupted_move(nullptr, config, config.get_library_dir(), hooks.journal);
                }
                ASSERT_TRUE(fs::exists(hooks.journal));
                ASSERT_EQ(config.get_library_dir(), new_lib);

                // The user works in the new folder, then picks another one without moving.
                download("d", new_lib);
                std::optional<std::string> setting;
                if (chosen == Chosen::Old || chosen == Chosen::OldAndUsed)
                    setting = old_lib.string();
                else if (chosen == Chosen::Third)
                    setting = third.string();
                config.set_library_dir(setting);
                ASSERT_NE(config.get_library_dir(), new_lib);
                if (chosen == Chosen::OldAndUsed)
                    download("z", old_lib);
                const fs::path in_force = config.get_library_dir();
                const Files old_before = files_of(old_lib);
                const Files new_before = files_of(new_lib);

                qor::test::LogCapture log;
                qor::core::finish_interrupted_move(&db, config, in_force, hooks.journal);

                EXPECT_EQ(config.get_library_dir(), in_force);
                EXPECT_FALSE(fs::exists(hooks.journal));
                EXPECT_TRUE(log.contains("Finished the interrupted library move from " + old_lib.string() + " to "
                                         + new_lib.string()));
                EXPECT_FALSE(log.contains("stays in"));
                // Nothing is lost: the new folder keeps all it held, and what the old one held is
                // still there or the same in the new one.
                const Files old_after = files_of(old_lib);
                const Files new_after = files_of(new_lib);
                EXPECT_EQ(new_after, new_before);
                for (const auto& [name, bytes] : old_before) {
                    const auto kept = old_after.find(name);
                    const auto moved = new_after.find(name);
                    EXPECT_TRUE((kept != old_after.end() && kept->second == bytes)
                                || (moved != new_after.end() && moved->second == bytes))
                        << name << " is lost";
                }
                // The old library keeps only what the new one lacks.
                const std::set<std::string> only_old = chosen == Chosen::OldAndUsed
                    ? std::set<std::string>{"materials/z_2K/z.usda", "thumbnails/z.jpg"}
                    : std::set<std::string>{};
                std::set<std::string> old_names;
                for (const auto& entry : old_after)
                    old_names.insert(entry.first);
                EXPECT_EQ(old_names, only_old);
                for (const auto& row : db.connect([](qor::core::Connection& c) {
                         return c.execute("SELECT id, usda_path FROM materials WHERE is_downloaded = 1");
                     })) {
                    const std::string id = row["id"].get<std::string>();
                    const fs::path usda = row["usda_path"].get<std::string>();
                    EXPECT_EQ(usda, (id == "z" ? old_lib : new_lib) / "materials" / (id + "_2K") / (id + ".usda"));
                    EXPECT_TRUE(fs::exists(usda)) << usda;
                }
            }
}

// At start the journal alone says whether a move is finished or undone, whatever folder the
// settings name. A journal of the earlier program, which did not write down that the store
// began, is undone in "placing" only while nothing stands in its new place and the settings do
// not name the new folder; a state no program writes is left alone.
TEST_F(LibraryMoveTest, TheJournalAloneDecidesAtStart)
{
    enum class End { Finished, Undone, Left };
    const struct {
        const char* state;
        bool versioned;
        bool placed;
        bool setting_new;
        End end;
    } cases[] = {
        {"copying", true, false, true, End::Undone},      {"placing", true, true, true, End::Undone},
        {"storing", true, true, false, End::Finished},    {"undoing", true, true, true, End::Undone},
        {"cleaning", true, true, false, End::Finished},   {"placing", false, true, false, End::Finished},
        {"placing", false, false, true, End::Finished},   {"placing", false, false, false, End::Undone},
        {"sweeping", true, true, true, End::Left},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << (c.versioned ? "" : " (earlier program)")
                                        << (c.placed ? ", placed" : ", not placed")
                                        << (c.setting_new ? ", new folder stored" : ", old folder stored"));
        for (const fs::path& folder : {old_lib, new_lib})
            fs::remove_all(folder);
        write_file(old_lib / "materials/m1_2K/m1.usda", "usda");
        write_file(old_lib / "thumbnails/m1.jpg", "jpg");
        qor::core::Database db(dir / ("decides" + std::to_string(run) + ".db"));
        qor::core::UserConfig config(dir / ("decides" + std::to_string(run)));
        ++run;
        halt_after_store(db, config);

        using qor::core::Json;
        Json journal = qor::core::json_text::loads(read_file(hooks.journal));
        journal["state"] = c.state;
        if (!c.versioned)
            journal.erase("version");
        if (!c.placed) {
            for (const Json& step : journal["steps"]) {
                const fs::path to = step["to"].get<std::string>();
                fs::rename(to, to.parent_path() / journal["mark"].get<std::string>() / to.filename());
            }
        }
        write_file(hooks.journal, qor::core::json_text::dumps(journal));
        config.set_library_dir((c.setting_new ? new_lib : old_lib).string());
        const Files old_before = files_of(old_lib);
        const Files new_before = files_of(new_lib);

        qor::core::finish_interrupted_move(&db, config, config.get_library_dir(), hooks.journal);

        EXPECT_EQ(config.get_library_dir(), c.setting_new ? new_lib : old_lib);
        EXPECT_EQ(fs::exists(hooks.journal), c.end == End::Left);
        if (c.end == End::Left) {
            EXPECT_EQ(files_of(old_lib), old_before);
            EXPECT_EQ(files_of(new_lib), new_before);
            EXPECT_EQ(cache_path_of(db, "m1"), (old_lib / "materials/m1_2K").string());
            continue;
        }
        const fs::path holder = c.end == End::Finished ? new_lib : old_lib;
        const fs::path other = c.end == End::Finished ? old_lib : new_lib;
        EXPECT_EQ(files_of(holder), (Files{{"materials/m1_2K/m1.usda", "usda"}, {"thumbnails/m1.jpg", "jpg"}}));
        EXPECT_TRUE(names(other).empty()) << "left in " << other;
        EXPECT_EQ(names(holder), (std::set<std::string>{"materials", "thumbnails"}));
        EXPECT_EQ(cache_path_of(db, "m1"), (holder / "materials/m1_2K").string());
    }
}

// A store that fails, or a catalogue that refuses the rebase once the new folder is stored,
// takes the move back only after the journal says so. When the journal cannot say it, the move
// stays with the new folder stored, and the next start finishes it.
TEST_F(LibraryMoveTest, AMoveIsTakenBackAfterItsStoreOnlyOnceTheJournalSaysSo)
{
    int run = 0;
    for (const bool store_fails : {true, false})
        for (const bool written : {true, false}) {
            SCOPED_TRACE(testing::Message() << (store_fails ? "the store fails" : "the rebase fails")
                                            << (written ? "" : ", and the journal cannot take it back"));
            for (const fs::path& folder : {old_lib, new_lib})
                fs::remove_all(folder);
            fs::remove(hooks.journal);
            write_file(old_lib / "materials/m1_2K/m1.usda", "usda");
            write_file(old_lib / "thumbnails/m1.jpg", "jpg");
            qor::core::Database db(dir / ("back" + std::to_string(run) + ".db"));
            qor::core::UserConfig config(dir / ("back" + std::to_string(run)));
            ++run;
            db.upsert_material({{"id", "m1"},
                                {"name", "m1"},
                                {"is_downloaded", 1},
                                {"cache_path", (old_lib / "materials/m1_2K").string()}});
            config.set_library_dir(old_lib.string());
            const Files moved_files = files_of(old_lib);
            int stores = 0;
            hooks.flush = [](const fs::path&) { return 0; };
            hooks.store_library = [&](bool moved) {
                if (store_fails && stores++ == 0)
                    return false;
                config.set_library_dir((moved ? new_lib : old_lib).string());
                return true;
            };
            hooks.rebase = [&](const auto&) {
                if (!store_fails)
                    throw std::runtime_error("the catalogue is read-only");
            };
            std::vector<std::string> states;
            hooks.write_journal = [&](const fs::path& journal, const std::string& text) {
                states.push_back(state_of(text));
                if (!written && states.back() == "undoing")
                    throw fs::filesystem_error("cannot replace", journal,
                                               std::make_error_code(std::errc::no_space_on_device));
                write_file(journal, text);
            };
            const auto result = LibraryMove(old_lib, new_lib, hooks).run();
            EXPECT_EQ(states, (std::vector<std::string>{"copying", "placing", "storing", "undoing"}));
            if (written) {
                EXPECT_EQ(result.outcome, MoveOutcome::Failed);
                EXPECT_TRUE(result.restored);
                EXPECT_EQ(config.get_library_dir(), old_lib);
                EXPECT_EQ(files_of(old_lib), moved_files);
                EXPECT_TRUE(names(new_lib).empty());
                EXPECT_FALSE(fs::exists(hooks.journal));
                continue;
            }
            EXPECT_EQ(result.outcome, MoveOutcome::Completed);
            EXPECT_NE(result.error.find("finishes it at its next start"), std::string::npos) << result.error;
            EXPECT_EQ(config.get_library_dir(), new_lib);
            EXPECT_EQ(state_of(read_file(hooks.journal)), "storing");
            qor::core::finish_interrupted_move(&db, config, config.get_library_dir(), hooks.journal);
            EXPECT_EQ(files_of(new_lib), moved_files);
            EXPECT_TRUE(files_of(old_lib).empty());
            EXPECT_EQ(cache_path_of(db, "m1"), (new_lib / "materials/m1_2K").string());
            EXPECT_FALSE(fs::exists(hooks.journal));
        }
}

// At start, a folder that bears a move's mark goes only as the copy folder of a move a journal
// names, once that move is ended. Any other may hold the only copy of data whose move ended
// unrecorded (the places lost in a power cut after the journal was removed): it is kept, and
// logged.
TEST_F(LibraryMoveTest, AStartRemovesOnlyTheCopyFoldersAJournalNames)
{
    qor::core::Database db(dir / "library.db");
    qor::core::UserConfig config(dir / "config");
    config.set_library_dir(new_lib.string());
    const fs::path unnamed = new_lib / ".qor-move-0a1b2c3d4e5f";
    const fs::path unnamed_in_data = new_lib / "thumbnails/.qor-move-0a1b2c3d4e5f";
    write_file(unnamed / "materials/m2_2K/m2.usda", "only copy");
    write_file(unnamed_in_data / "m2.jpg", "only copy");
    const auto kept = [&](const qor::test::LogCapture& log) {
        EXPECT_EQ(read_file(unnamed / "materials/m2_2K/m2.usda"), "only copy");
        EXPECT_EQ(read_file(unnamed_in_data / "m2.jpg"), "only copy");
        EXPECT_TRUE(log.contains("Kept " + unnamed.string() + ": "));
        EXPECT_TRUE(log.contains("Kept " + unnamed_in_data.string() + ": "));
    };
    {
        SCOPED_TRACE("no journal");
        qor::test::LogCapture log;
        qor::core::finish_interrupted_move(&db, config, new_lib, hooks.journal);
        kept(log);
    }

    // A move from the old library, stored, halted before its copies took their places.
    const fs::path named = new_lib / ".qor-move-feedfacecafe";
    write_file(named / "materials/m1_2K/m1.usda", "usda");
    using qor::core::Json;
    const Json step = {{"from", (old_lib / "materials").string()}, {"to", (new_lib / "materials").string()}, {"copy", true}};
    const Json root = Json::array({(old_lib / "materials").string(), (new_lib / "materials").string()});
    const Json journal = {{"state", "placing"},
                          {"old", old_lib.string()},
                          {"new", new_lib.string()},
                          {"mark", named.filename().string()},
                          {"steps", Json::array({step})},
                          {"roots", Json::array({root})}};
    write_file(hooks.journal, qor::core::json_text::dumps(journal));
    {
        SCOPED_TRACE("a journal, but no catalogue to finish its move with");
        qor::test::LogCapture log;
        qor::core::finish_interrupted_move(nullptr, config, new_lib, hooks.journal);
        EXPECT_EQ(read_file(named / "materials/m1_2K/m1.usda"), "usda");
        EXPECT_TRUE(fs::exists(hooks.journal));
        EXPECT_TRUE(log.contains("Kept " + named.string() + " for the library move that is still written down"));
        kept(log);
    }
    {
        SCOPED_TRACE("the journal's move finished");
        qor::test::LogCapture log;
        qor::core::finish_interrupted_move(&db, config, new_lib, hooks.journal);
        EXPECT_EQ(read_file(new_lib / "materials/m1_2K/m1.usda"), "usda");
        EXPECT_FALSE(fs::exists(old_lib / "materials"));
        EXPECT_FALSE(fs::exists(named));
        EXPECT_FALSE(fs::exists(hooks.journal));
        kept(log);
    }
}

// The passing files of thumbnail writes stay behind, whether the thumbnail folder moves whole
// or merges into one the new library holds; everything else arrives.
TEST_F(LibraryMoveTest, PassingFilesOfThumbnailWritesStayBehind)
{
    for (const bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "merging" : "whole");
        fs::remove_all(new_lib);
        write_file(old_lib / "thumbnails/m1.jpg", "jpg");
        write_file(old_lib / "thumbnails/.m2.jpg.tmp-Ab12Cd", "half");        // an atomic write
        write_file(old_lib / "thumbnails/.m3.jpg.tmp-0123456789ab", "half");  // an import's
        write_file(old_lib / "thumbnails/.hidden.jpg", "own");                // no passing file
        if (merge)
            fs::create_directories(new_lib / "thumbnails");
        hooks.flush = [](const fs::path&) { return 0; };
        const auto result = LibraryMove(old_lib, new_lib, hooks).run();
        ASSERT_EQ(result.outcome, MoveOutcome::Completed) << result.error;
        EXPECT_EQ(names(new_lib / "thumbnails"), (std::set<std::string>{".hidden.jpg", "m1.jpg"}));
        EXPECT_EQ(read_file(new_lib / "thumbnails/m1.jpg"), "jpg");
    }
}

}  // namespace
