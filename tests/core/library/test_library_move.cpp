// A library move across volumes (forced within one), without a window: what reaches the disk
// before the sources go, and what it leaves behind.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sched.h>
#include <sys/mount.h>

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

    // Every file under a folder, by its path inside it, with its bytes; a library lying inside
    // it (`inner`) is left out.
    using Files = std::map<std::string, std::string>;
    static Files files_of(const fs::path& lib, const fs::path& inner = {})
    {
        Files out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(lib, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!inner.empty() && it->path() == inner) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file())
                out[it->path().lexically_relative(lib).string()] = read_file(it->path());
        }
        return out;
    }

    // A material downloaded into a library: its folder with a document and a texture, its
    // thumbnail, and its row.
    static void downloaded(qor::core::Database& db, const std::string& id, const fs::path& lib)
    {
        const fs::path folder = lib / "materials" / (id + "_2K");
        write_file(folder / (id + ".usda"), id + " in " + lib.string());
        write_file(folder / "textures/color.png", id + " color");
        write_file(lib / "thumbnails" / (id + ".jpg"), id + " thumb");
        db.upsert_material({{"id", id},
                            {"name", id},
                            {"is_downloaded", 1},
                            {"cache_path", folder.string()},
                            {"usda_path", (folder / (id + ".usda")).string()}});
    }

    // Every downloaded material's row points at a folder holding its files.
    static void expect_rows_find_their_files(qor::core::Database& db)
    {
        for (const auto& row : db.connect([](qor::core::Connection& c) {
                 return c.execute("SELECT id, cache_path, usda_path FROM materials WHERE is_downloaded = 1");
             })) {
            const fs::path folder = row["cache_path"].get<std::string>();
            const fs::path usda = row["usda_path"].get<std::string>();
            EXPECT_TRUE(fs::exists(folder / "textures/color.png") && fs::exists(usda))
                << row["id"].get<std::string>() << " points at " << folder;
            EXPECT_EQ(usda.parent_path(), folder);
        }
    }

    std::string cache_path_of(qor::core::Database& db, const std::string& id)
    {
        const auto record = db.get_material(id);
        return record && (*record)["cache_path"].is_string() ? (*record)["cache_path"].get<std::string>() : "";
    }

    // A move halted once the new folder is stored, before the catalogue follows: every entry in
    // its new place, every copied source still in the old library, the journal in "storing".
    // Halted at "placed" instead: only the first entry in its new place, nothing stored, the
    // journal in "placing".
    void halt_after_store(qor::core::Database& db, qor::core::UserConfig& config, std::string_view halt_at = "stored")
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
        // Not a std::exception, which the move would take for a failure and undo.
        struct Killed {};
        hooks.committing = [halt_at](std::string_view step) {
            if (step == halt_at)
                throw Killed{};
        };
        EXPECT_THROW(LibraryMove(old_lib, new_lib, hooks).run(), Killed);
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
    EXPECT_EQ(events, (std::vector<std::string>{"placed", "placed", "putting back", "putting back"}));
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

    qor::core::finish_interrupted_move(&db, config, config.get_library_dir(), {hooks.journal});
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
                const auto download = [&](const std::string& id, const fs::path& lib) { downloaded(db, id, lib); };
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
                    qor::core::finish_interrupted_move(nullptr, config, config.get_library_dir(), {hooks.journal});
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
                qor::core::finish_interrupted_move(&db, config, in_force, {hooks.journal});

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
                    ? std::set<std::string>{"materials/z_2K/z.usda", "materials/z_2K/textures/color.png",
                                            "thumbnails/z.jpg"}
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

        qor::core::finish_interrupted_move(&db, config, config.get_library_dir(), {hooks.journal});

        // The earlier program's journal cannot say whether the store happened: a move it left
        // placed is finished, and its store made, when the settings still name the old folder.
        const bool stored = c.setting_new || (c.end == End::Finished && !c.versioned);
        EXPECT_EQ(config.get_library_dir(), stored ? new_lib : old_lib);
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
            qor::core::finish_interrupted_move(&db, config, config.get_library_dir(), {hooks.journal});
            EXPECT_EQ(files_of(new_lib), moved_files);
            EXPECT_TRUE(files_of(old_lib).empty());
            EXPECT_EQ(cache_path_of(db, "m1"), (new_lib / "materials/m1_2K").string());
            EXPECT_FALSE(fs::exists(hooks.journal));
        }
}

// A move left unfinished, however it was left and whatever the user did before the next start,
// is brought in step by that start, for a library moved beside itself, into a folder inside it
// or into its parent: nothing that stood in one place only is gone, every row finds its files,
// and the settings name the folder the user chose last (the move's own new folder when the move
// was shown as done or its store had begun, else the old one). When that start cannot do its
// work (a rename or a folder that fails, the old folder read-only, the store refused), the move
// stays written down and is answered as unfinished, the folder in force is the one the settings
// file names, the rows still find their files, and the next start ends it.
TEST_F(LibraryMoveTest, AMoveLeftUnfinishedIsReconciledAtStart)
{
    struct Killed {};
    enum class Meant { Old, New };
    const struct {
        const char* name;
        Meant meant;
        std::string kill_at_step = {};   // a kill at this step of putting in place or back ...
        int kill_at_count = 1;           // ... the n-th time it comes
        std::string kill_after_state = {};  // a kill once the journal holds this state
        std::string unwritten_state = {};   // the journal cannot take this state
        int store_fails = 0;                // the first n stores of the new folder fail
        bool rebase_fails = false;
        bool old_store_fails = false;  // storing the old folder again fails
        bool put_backs_fail = false;
        int place_fails_at = 0;  // the n-th place fails
        bool kill_copying = false;  // a kill halfway through the copies (copied moves only)
    } lefts[] = {
        {.name = "copying", .meant = Meant::Old, .kill_copying = true},
        {.name = "after a first place", .meant = Meant::Old, .kill_at_step = "placed"},
        {.name = "storing, before the store", .meant = Meant::New, .kill_after_state = "storing"},
        {.name = "storing, after the store", .meant = Meant::New, .kill_at_step = "stored"},
        {.name = "after the rebase (the clean-up not written down)", .meant = Meant::New, .unwritten_state = "cleaning"},
        {.name = "cleaning", .meant = Meant::New, .kill_after_state = "cleaning"},
        {.name = "undoing, before a put-back", .meant = Meant::Old, .kill_after_state = "undoing", .store_fails = 1},
        {.name = "undoing, after a first put-back", .meant = Meant::Old, .kill_at_step = "putting back",
         .kill_at_count = 2, .store_fails = 1},
        {.name = "the store fails and the put-backs fail", .meant = Meant::Old, .store_fails = 1,
         .put_backs_fail = true},
        {.name = "the rebase fails and the put-backs fail", .meant = Meant::Old, .rebase_fails = true,
         .put_backs_fail = true},
        {.name = "a place fails and the put-backs fail", .meant = Meant::Old, .put_backs_fail = true,
         .place_fails_at = 2},
        {.name = "the store fails and undoing is not written down", .meant = Meant::New, .unwritten_state = "undoing",
         .store_fails = 99},
        {.name = "the rebase fails and the old folder cannot be stored again", .meant = Meant::New,
         .rebase_fails = true, .old_store_fails = true},
    };
    // Where the new library lies: beside the old one, in a folder inside it, or in its parent.
    enum class Layout { Apart, IntoItsOwnFolder, IntoItsParent };
    // What fails at the first start after the move (the next one runs without it).
    enum class Fault { None, StoreFails, OldReadOnly, RenameFails, NoSpaceForFolders };
    enum class Then { Nothing, ChooseOld, ChooseThird, ChooseDefault, DownloadOld, DownloadNew, EditOldKeepingTime };
    const fs::path third = dir / "third";
    int run = 0;
    int cases = 0;
    std::map<Fault, int> unfinished;  // the starts each fault left unfinished
    for (const auto& left : lefts)
        for (const Layout layout : {Layout::Apart, Layout::IntoItsOwnFolder, Layout::IntoItsParent})
            for (const Fault fault : {Fault::None, Fault::StoreFails, Fault::OldReadOnly, Fault::RenameFails,
                                      Fault::NoSpaceForFolders})
                for (const Then then : {Then::Nothing, Then::ChooseOld, Then::ChooseThird, Then::ChooseDefault,
                                        Then::DownloadOld, Then::DownloadNew, Then::EditOldKeepingTime})
                    for (const bool copy : {true, false}) {
                        if ((left.kill_copying && !copy) || (fault != Fault::None && then != Then::Nothing))
                            continue;
                        SCOPED_TRACE(testing::Message() << left.name << ", layout " << int(layout) << ", fault "
                                                        << int(fault) << ", then " << int(then)
                                                        << (copy ? ", copied" : ", renamed"));
                        ++cases;
                        fs::path old_dir = old_lib;
                        fs::path new_dir = new_lib;
                        if (layout == Layout::IntoItsOwnFolder)
                            new_dir = old_lib / "Qorvane";
                        else if (layout == Layout::IntoItsParent)
                            old_dir = new_lib / "Qorvane";
                        // Each library's own files, without the other one lying inside it.
                        const auto files_in = [&](const fs::path& lib) {
                            return files_of(lib, lib == old_dir ? new_dir : old_dir);
                        };
                        for (const fs::path& folder : {old_lib, new_lib, third})
                            fs::remove_all(folder);
                        fs::remove(hooks.journal);
                        const fs::path config_dir = dir / ("config" + std::to_string(run));
                        qor::core::Database db(dir / ("reconcile" + std::to_string(run) + ".db"));
                        ++run;
                        auto config = std::make_unique<qor::core::UserConfig>(config_dir);
                        const auto download = [&](const std::string& id, const fs::path& lib) {
                            downloaded(db, id, lib);
                        };
                        download("m1", old_dir);
                        download("m2", old_dir);
                        write_file(old_dir / "downloads/kept.bin", "kept");
                        config->set_library_dir(old_dir.string());

                        int stores = 0;
                        std::map<std::string, int> steps;
                        hooks.settings_file = config->config_file();
                        hooks.crosses_volumes = [copy](const fs::path&, const fs::path&) { return copy; };
                        hooks.flush = [](const fs::path&) { return 0; };
                        hooks.store_library = [&](bool moved) {
                            if (moved ? stores++ < left.store_fails : left.old_store_fails)
                                return false;
                            config->set_library_dir((moved ? new_dir : old_dir).string());
                            return config->save_config();
                        };
                        hooks.rebase = [&](const auto& roots) {
                            if (left.rebase_fails)
                                throw std::runtime_error("the catalogue is read-only");
                            db.rebase_cache_paths(roots);
                        };
                        hooks.write_journal = [&](const fs::path& journal, const std::string& text) {
                            if (state_of(text) == left.unwritten_state)
                                throw fs::filesystem_error("cannot replace", journal,
                                                           std::make_error_code(std::errc::no_space_on_device));
                            write_file(journal, text);
                            if (state_of(text) == left.kill_after_state)
                                throw Killed{};
                        };
                        hooks.copied = [&](std::uintmax_t copied) {
                            if (left.kill_copying && copied > 10)
                                throw Killed{};
                        };
                        hooks.committing = [&](std::string_view step) {
                            const int count = ++steps[std::string(step)];
                            if (step == left.kill_at_step && count == left.kill_at_count)
                                throw Killed{};
                            if (step == "putting back" && left.put_backs_fail)
                                throw std::system_error(EIO, std::generic_category(), "cannot put back");
                            if (step == "placed" && count == left.place_fails_at)
                                throw std::system_error(EIO, std::generic_category(), "cannot put in place");
                        };
                        try {
                            LibraryMove(old_dir, new_dir, hooks).run();
                        } catch (const Killed&) {
                        }
                        ASSERT_TRUE(fs::exists(hooks.journal)) << "the move left nothing for the start";

                        // What the user does before the next start.
                        std::optional<fs::path> chosen;
                        switch (then) {
                        case Then::ChooseOld:
                            config->set_library_dir(old_dir.string());
                            chosen = old_dir;
                            break;
                        case Then::ChooseThird:
                            config->set_library_dir(third.string());
                            chosen = third;
                            break;
                        case Then::ChooseDefault:
                            config->set_library_dir(std::nullopt);
                            chosen = config->library_dir_for(std::nullopt);
                            break;
                        case Then::DownloadOld:
                            download("d", old_dir);
                            break;
                        case Then::DownloadNew:
                            download("d", new_dir);
                            break;
                        case Then::EditOldKeepingTime:
                            for (const fs::path& file :
                                 {old_dir / "materials/m1_2K/m1.usda", old_dir / "thumbnails/m1.jpg"}) {
                                if (!fs::exists(file))
                                    continue;
                                const auto time = fs::last_write_time(file);
                                std::string bytes = read_file(file);
                                bytes[0] = 'X';
                                write_file(file, bytes);
                                fs::last_write_time(file, time);
                                break;
                            }
                            break;
                        case Then::Nothing:
                            break;
                        }
                        const auto outside_copies = [](const Files& files) {
                            Files out;
                            for (const auto& [name, bytes] : files)
                                if (name.find(".qor-move-") == std::string::npos)
                                    out.emplace(name, bytes);
                            return out;
                        };
                        const Files old_before = outside_copies(files_in(old_dir));
                        const Files new_before = outside_copies(files_in(new_dir));
                        const auto nothing_lost = [&] {
                            const Files old_after = files_in(old_dir);
                            const Files new_after = files_in(new_dir);
                            for (const Files* before : {&old_before, &new_before})
                                for (const auto& [name, bytes] : *before) {
                                    const auto in_old = old_after.find(name);
                                    const auto in_new = new_after.find(name);
                                    EXPECT_TRUE((in_old != old_after.end() && in_old->second == bytes)
                                                || (in_new != new_after.end() && in_new->second == bytes))
                                        << name << " (" << bytes << ") is lost";
                                }
                        };

                        // The next start, with the settings read afresh, and the fault it meets.
                        config.reset();
                        int faults = 0;
                        const auto fails = [&](int error) {
                            ++faults;
                            return error;
                        };
                        // A path the old library alone holds: not in the other library lying in it.
                        const auto in_old = [&](const fs::path& path) {
                            const auto under = [&](const fs::path& folder) {
                                const fs::path relative = path.lexically_relative(folder);
                                return !relative.empty() && *relative.begin() != "..";
                            };
                            return under(old_dir) && !(layout == Layout::IntoItsOwnFolder && under(new_dir));
                        };
                        const qor::core::FileCalls system = qor::core::FileCalls::system();
                        qor::core::EndHooks end_hooks{hooks.journal};
                        switch (fault) {
                        case Fault::StoreFails:
                            end_hooks.store_library = [&](const std::optional<std::string>&) {
                                ++faults;
                                return false;
                            };
                            break;
                        case Fault::OldReadOnly:
                            end_hooks.calls.rename = [&](const fs::path& from, const fs::path& to) {
                                return in_old(from) || in_old(to) ? fails(EACCES) : system.rename(from, to);
                            };
                            end_hooks.calls.make_folder = [&](const fs::path& folder, mode_t mode) {
                                return in_old(folder) ? fails(EACCES) : system.make_folder(folder, mode);
                            };
                            end_hooks.calls.remove_file = [&](const fs::path& file) {
                                return in_old(file) ? fails(EACCES) : system.remove_file(file);
                            };
                            end_hooks.calls.remove_folder = [&](const fs::path& folder) {
                                return in_old(folder) ? fails(EACCES) : system.remove_folder(folder);
                            };
                            break;
                        case Fault::RenameFails:
                            end_hooks.calls.rename = [&](const fs::path&, const fs::path&) { return fails(EIO); };
                            break;
                        case Fault::NoSpaceForFolders:
                            end_hooks.calls.make_folder = [&](const fs::path&, mode_t) { return fails(ENOSPC); };
                            break;
                        case Fault::None:
                            break;
                        }
                        auto restarted = std::make_unique<qor::core::UserConfig>(config_dir);
                        qor::test::LogCapture log;
                        const qor::core::MoveEnding ending = qor::core::finish_interrupted_move(
                            &db, *restarted, restarted->get_library_dir(), end_hooks);
                        // The folder in force is the one the settings file names.
                        EXPECT_EQ(ending.library, qor::core::UserConfig(config_dir).get_library_dir());
                        nothing_lost();
                        expect_rows_find_their_files(db);
                        if (faults != 0) {
                            ++unfinished[fault];
                            EXPECT_TRUE(fs::exists(hooks.journal)) << "the journal went with the work undone";
                            EXPECT_TRUE(ending.unfinished);
                            if (ending.unfinished) {
                                EXPECT_EQ(ending.unfinished->old_dir, old_dir);
                                EXPECT_EQ(ending.unfinished->new_dir, new_dir);
                                EXPECT_FALSE(ending.unfinished->holding.empty());
                                EXPECT_FALSE(ending.unfinished->reason.empty());
                            }
                            for (const char* said : {"Finished the interrupted", "Undid the interrupted",
                                                     "since their other place holds something else"})
                                EXPECT_FALSE(log.contains(said)) << said;
                            // The next start, the fault gone.
                            restarted = std::make_unique<qor::core::UserConfig>(config_dir);
                            const qor::core::MoveEnding next = qor::core::finish_interrupted_move(
                                &db, *restarted, restarted->get_library_dir(), {hooks.journal});
                            EXPECT_FALSE(next.unfinished);
                        } else {
                            EXPECT_FALSE(ending.unfinished);
                        }

                        EXPECT_FALSE(fs::exists(hooks.journal));
                        const fs::path meant = left.meant == Meant::New ? new_dir : old_dir;
                        EXPECT_EQ(qor::core::UserConfig(config_dir).get_library_dir(), chosen.value_or(meant));
                        nothing_lost();
                        expect_rows_find_their_files(db);
                    }
    EXPECT_EQ(cases, 825);
    for (const Fault fault : {Fault::StoreFails, Fault::OldReadOnly, Fault::RenameFails, Fault::NoSpaceForFolders})
        EXPECT_GT(unfinished[fault], 0) << "fault " << int(fault) << " never met";

}

// A journal is checked before the start acts on it. One that names a folder twice (the same
// path, "<new>/.", a link in the old folder's place, or one folder under two names) or a move no
// library move can make (a data folder of one library in one of the other's) is refused, and so
// is one that cannot be read: each is kept aside under another name and nothing goes. One of a
// version or a state this program does not know is left alone. Either way each row finds its
// files where they stand: in the folder in force, else in a folder the journal names. One of the
// earlier program, halted in "placing" with the settings still naming the old folder, is
// finished and its store made.
TEST_F(LibraryMoveTest, AJournalIsCheckedBeforeItIsTrusted)
{
    using qor::core::Json;
    enum class End { KeptAside, LeftAlone, Finished };
    // Moves one of the journal's two folders, with its steps.
    const auto replace = [](Json& journal, const char* side, const fs::path& from, const fs::path& to) {
        const auto swap = [&](Json& value) {
            const std::string text = value.get<std::string>();
            if (text.starts_with(from.string()))
                value = to.string() + text.substr(from.string().size());
        };
        const bool old_side = std::string_view(side) == "old";
        swap(journal[side]);
        for (Json& step : journal["steps"])
            swap(step[old_side ? "from" : "to"]);
        for (Json& root : journal["roots"])
            swap(root[old_side ? 0 : 1]);
    };
    const struct {
        const char* name;
        End end;
        // Whether the journal still names the folders that hold the files (a row whose files
        // are neither in the folder in force nor in a folder it names cannot be found).
        bool names_them;
        std::function<void(Json& journal, std::string& text)> damage;
    } cases[] = {
        {"the old folder is the new one", End::KeptAside, true,
         [&](Json& j, std::string&) { replace(j, "old", old_lib, new_lib); }},
        {"the old folder is <new>/.", End::KeptAside, true,
         [&](Json& j, std::string&) { replace(j, "old", old_lib, new_lib / "."); }},
        {"a link to the new folder stands in the old one's place", End::KeptAside, true,
         [&](Json&, std::string&) {
             fs::remove_all(old_lib);
             fs::create_symlink(new_lib, old_lib);
         }},
        {"the new folder lies inside the old one's materials", End::KeptAside, false,
         [&](Json& j, std::string&) { replace(j, "new", new_lib, old_lib / "materials/inner"); }},
        {"the old folder lies inside the new one's thumbnails", End::KeptAside, true,
         [&](Json& j, std::string&) { replace(j, "old", old_lib, new_lib / "thumbnails/inner"); }},
        {"truncated", End::KeptAside, false, [](Json&, std::string& t) { t.resize(t.size() / 2); }},
        {"garbage", End::KeptAside, false, [](Json&, std::string& t) { t = "\x01\x02 not a journal"; }},
        {"a record of another shape", End::KeptAside, false, [](Json&, std::string& t) { t = "[\"storing\"]"; }},
        {"a newer version", End::LeftAlone, true, [](Json& j, std::string&) { j["version"] = 3; }},
        {"a negative version", End::LeftAlone, true, [](Json& j, std::string&) { j["version"] = -1; }},
        {"an unknown state", End::LeftAlone, true, [](Json& j, std::string&) { j["state"] = "sweeping"; }},
        {"the earlier program's, placed, the old folder still stored", End::Finished, true,
         [](Json& j, std::string&) {
             j.erase("version");
             j.erase("settings");
             j["state"] = "placing";
         }},
    };
    int run = 0;
    for (const auto& c : cases)
        for (const char* halt_at : {"stored", "placed"})
            for (const bool copy : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.name << ", halted at " << halt_at
                                                << (copy ? ", copied" : ", renamed"));
                for (const fs::path& folder : {old_lib, new_lib})
                    fs::remove_all(folder);
                fs::remove_all(hooks.journal.parent_path());
                write_file(old_lib / "materials/m1_2K/m1.usda", "usda");
                write_file(old_lib / "thumbnails/m1.jpg", "jpg");
                qor::core::Database db(dir / ("checked" + std::to_string(run) + ".db"));
                const fs::path config_dir = dir / ("checked" + std::to_string(run));
                qor::core::UserConfig config(config_dir);
                ++run;
                hooks.crosses_volumes = [&](const fs::path&, const fs::path&) { return copy; };
                halt_after_store(db, config, halt_at);
                db.upsert_material({{"id", "m1"},
                                    {"name", "m1"},
                                    {"is_downloaded", 1},
                                    {"cache_path", (old_lib / "materials/m1_2K").string()},
                                    {"usda_path", (old_lib / "materials/m1_2K/m1.usda").string()}});
                if (c.end == End::Finished)
                    config.set_library_dir(old_lib.string());
                std::string text = read_file(hooks.journal);
                Json journal = qor::core::json_text::loads(text);
                text = qor::core::json_text::dumps(journal);
                c.damage(journal, text);
                if (text == qor::core::json_text::dumps(qor::core::json_text::loads(read_file(hooks.journal))))
                    text = qor::core::json_text::dumps(journal);
                write_file(hooks.journal, text);
                const Files old_before = files_of(old_lib);
                const Files new_before = files_of(new_lib);
                Files placed = new_before;  // the copies not yet in place left out
                std::erase_if(placed, [](const auto& file) { return file.first.starts_with(".qor-move-"); });

                qor::test::LogCapture log;
                const qor::core::MoveEnding ending =
                    qor::core::finish_interrupted_move(&db, config, config.get_library_dir(), {hooks.journal});

                const Files old_after = files_of(old_lib);
                const Files new_after = files_of(new_lib);
                for (const auto& [before, after] :
                     {std::pair<const Files*, const Files*>{&old_before, &old_after}, {&placed, &new_after}})
                    for (const auto& [name, bytes] : *before) {
                        const auto here = after->find(name);
                        const auto moved = new_after.find(name);
                        EXPECT_TRUE((here != after->end() && here->second == bytes)
                                    || (moved != new_after.end() && moved->second == bytes))
                            << name << " is lost";
                    }
                // Found where it stands; with the journal naming no folder that holds it, only
                // while the folder in force or the old one (copied) does.
                const fs::path usda = db.get_material("m1")->at("usda_path").get<std::string>();
                if (c.names_them || copy || std::string_view(halt_at) == "stored") {
                    EXPECT_EQ(read_file(usda), "usda") << usda;
                }
                EXPECT_FALSE(ending.unfinished);
                switch (c.end) {
                case End::KeptAside: {
                    EXPECT_FALSE(fs::exists(hooks.journal));
                    std::vector<std::string> kept;
                    for (const auto& entry : fs::directory_iterator(hooks.journal.parent_path()))
                        kept.push_back(entry.path().filename().string());
                    ASSERT_EQ(kept.size(), 1u);
                    EXPECT_TRUE(kept[0].starts_with("library_move.unreadable-")) << kept[0];
                    EXPECT_EQ(read_file(hooks.journal.parent_path() / kept[0]), text);
                    EXPECT_TRUE(log.contains("Ignoring the library move journal"));
                    EXPECT_EQ(old_after, old_before);
                    EXPECT_EQ(new_after, new_before);
                    break;
                }
                case End::LeftAlone:
                    EXPECT_EQ(read_file(hooks.journal), text);
                    EXPECT_EQ(old_after, old_before);
                    EXPECT_EQ(new_after, new_before);
                    EXPECT_TRUE(log.contains("Leaving the library move journal " + hooks.journal.string() + " alone"));
                    break;
                case End::Finished:
                    EXPECT_FALSE(fs::exists(hooks.journal));
                    EXPECT_EQ(ending.library, new_lib);
                    EXPECT_EQ(qor::core::UserConfig(config_dir).get_library_dir(), new_lib);
                    EXPECT_EQ(usda, new_lib / "materials/m1_2K/m1.usda");
                    EXPECT_TRUE(files_of(old_lib).empty());
                    break;
                }
                if (fs::is_symlink(old_lib))
                    fs::remove(old_lib);
            }
}

// While a move waits for a start to end it, a second move is refused and says why: this
// program's own tries again at its next start; one another version wrote (or of a state this
// program does not know) waits for that version, and its file is named. The first stays written
// down as it was, and once a start has ended it the second one runs.
TEST_F(LibraryMoveTest, ASecondMoveWaitsUntilTheFirstIsEnded)
{
    const struct {
        const char* name;
        const char* version;  // of the pending journal; none keeps this program's
        const char* state;
        bool foreign;
    } cases[] = {
        {"this program's", nullptr, nullptr, false},
        {"another version's", "3", nullptr, true},
        {"of an unknown state", nullptr, "sweeping", true},
    };
    const fs::path third = dir / "third";
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& folder : {old_lib, new_lib, third})
            fs::remove_all(folder);
        fs::remove(hooks.journal);
        write_file(old_lib / "materials/m1_2K/m1.usda", "usda");
        write_file(old_lib / "thumbnails/m1.jpg", "jpg");
        qor::core::Database db(dir / ("second" + std::to_string(run) + ".db"));
        qor::core::UserConfig config(dir / ("second" + std::to_string(run)));
        ++run;
        hooks.flush = [](const fs::path&) { return 0; };
        hooks.store_library = [&](bool moved) {
            config.set_library_dir((moved ? new_lib : old_lib).string());
            return config.save_config();
        };
        hooks.rebase = [&](const auto& roots) { db.rebase_cache_paths(roots); };
        hooks.write_journal = [&](const fs::path& journal, const std::string& text) {
            if (state_of(text) == "cleaning")
                throw fs::filesystem_error("cannot replace", journal,
                                           std::make_error_code(std::errc::no_space_on_device));
            write_file(journal, text);
        };
        db.upsert_material({{"id", "m1"},
                            {"name", "m1"},
                            {"is_downloaded", 1},
                            {"cache_path", (old_lib / "materials/m1_2K").string()}});
        ASSERT_EQ(LibraryMove(old_lib, new_lib, hooks).run().outcome, MoveOutcome::Completed);
        qor::core::Json journal = qor::core::json_text::loads(read_file(hooks.journal));
        if (c.version)
            journal["version"] = std::stoi(c.version);
        if (c.state)
            journal["state"] = c.state;
        write_file(hooks.journal, qor::core::json_text::dumps(journal));
        const std::string pending = read_file(hooks.journal);
        const Files old_before = files_of(old_lib);
        const Files new_before = files_of(new_lib);

        const auto refused = [&] {
            const auto second = LibraryMove(new_lib, third, hooks).run();
            EXPECT_EQ(second.outcome, MoveOutcome::Refused);
            const auto says = [&](const std::string& text) { return second.error.find(text) != std::string::npos; };
            if (c.foreign) {
                EXPECT_TRUE(says("A library move written down by another version of the program is waiting:\n"
                                 + hooks.journal.string() + "\n"))
                    << second.error;
                EXPECT_FALSE(says("next start")) << second.error;
            } else {
                EXPECT_TRUE(says("An earlier library move, from:\n" + old_lib.string() + "\nto:\n" + new_lib.string()
                                 + "\nis not finished yet. The program tries again to finish it at its next start"))
                    << second.error;
            }
            EXPECT_FALSE(says("put back")) << second.error;
            EXPECT_EQ(read_file(hooks.journal), pending);
            EXPECT_EQ(files_of(old_lib), old_before);
            EXPECT_EQ(files_of(new_lib), new_before);
            EXPECT_FALSE(fs::exists(third / "materials"));
        };
        refused();

        qor::core::finish_interrupted_move(&db, config, config.get_library_dir(), {hooks.journal});
        hooks.write_journal = nullptr;
        if (c.foreign) {
            refused();
            continue;
        }
        ASSERT_EQ(LibraryMove(new_lib, third, hooks).run().outcome, MoveOutcome::Completed);
        EXPECT_EQ(read_file(third / "materials/m1_2K/m1.usda"), "usda");
        EXPECT_EQ(cache_path_of(db, "m1"), (third / "materials/m1_2K").string());
    }
}

// One folder reached by two names that no resolution of the path joins (a bind mount here; a
// volume that ignores letter case does the same): a journal over such a pair, or over a data
// folder of one library bound into the other, is refused, and a file whose twin is the file
// itself is never removed. Nothing of the folder goes.
TEST_F(LibraryMoveTest, OneFolderUnderTwoNamesLosesNothing)
{
    // The test's own mount namespace, so that its mounts reach nothing else; none without the
    // right to make one.
    static const bool own_mounts =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!own_mounts)
        GTEST_SKIP() << "no mount namespace of the test's own: " << std::generic_category().message(errno);
    using qor::core::Json;
    const struct {
        const char* name;
        const char* bound;  // the place in both libraries that is one folder
        const char* from;   // the journal's step, inside both libraries
        bool whole;         // the step moves a whole data folder
    } cases[] = {
        {"the two libraries", "", "materials", true},
        {"their materials folders", "materials", "materials", true},
        {"one material's folder", "materials/m1_2K", "materials/m1_2K", false},
    };
    for (const auto& c : cases)
        for (const char* state : {"storing", "placing"}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << state);
            for (const fs::path& folder : {old_lib, new_lib})
                fs::remove_all(folder);
            fs::remove(hooks.journal);
            write_file(old_lib / "materials/m1_2K/m1.usda", "usda");
            write_file(old_lib / "materials/m1_2K/textures/color.png", "color");
            write_file(old_lib / "thumbnails/m1.jpg", "jpg");
            fs::create_directories(new_lib / c.bound);
            ASSERT_EQ(::mount((old_lib / c.bound).c_str(), (new_lib / c.bound).c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::generic_category().message(errno);
            struct Unbind {
                fs::path place;
                ~Unbind() { ::umount2(place.c_str(), MNT_DETACH); }
            } unbind{new_lib / c.bound};
            Json step = {{"from", (old_lib / c.from).string()}, {"to", (new_lib / c.from).string()}, {"copy", false}};
            if (c.whole)
                step["entries"] = Json::array({"m1_2K"});
            const Json journal = {
                {"version", 2},
                {"state", state},
                {"old", old_lib.string()},
                {"new", new_lib.string()},
                {"mark", ".qor-move-0123456789ab"},
                {"steps", Json::array({step})},
                {"roots", Json::array({Json::array({(old_lib / "materials").string(),
                                                    (new_lib / "materials").string()})})}};
            write_file(hooks.journal, qor::core::json_text::dumps(journal));
            qor::core::Database db(dir / "twice.db");
            qor::core::UserConfig config(dir / "twice");
            config.set_library_dir(old_lib.string());
            const Files before = files_of(old_lib);

            qor::core::finish_interrupted_move(&db, config, config.get_library_dir(), {hooks.journal});

            EXPECT_EQ(files_of(old_lib), before);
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
        qor::core::finish_interrupted_move(&db, config, new_lib, {hooks.journal});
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
        qor::core::finish_interrupted_move(nullptr, config, new_lib, {hooks.journal});
        EXPECT_EQ(read_file(named / "materials/m1_2K/m1.usda"), "usda");
        EXPECT_TRUE(fs::exists(hooks.journal));
        EXPECT_TRUE(log.contains("Kept " + named.string() + " for the library move that is still written down"));
        kept(log);
    }
    {
        SCOPED_TRACE("the journal's move finished");
        qor::test::LogCapture log;
        qor::core::finish_interrupted_move(&db, config, new_lib, {hooks.journal});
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
