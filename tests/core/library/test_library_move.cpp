// A library move across volumes (forced within one), without a window: what reaches the disk
// before the sources go, and what it leaves behind.
#include <cerrno>
#include <filesystem>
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
    EXPECT_EQ(states, (std::vector<std::string>{"copying", "placing", "cleaning"}));
    EXPECT_EQ(config.get_library_dir(), new_lib);
    for (const fs::path& lib : {old_lib, new_lib}) {
        EXPECT_EQ(read_file(lib / "materials/m1_2K/m1.usda"), "usda") << lib;
        EXPECT_EQ(read_file(lib / "thumbnails/m1.jpg"), "jpg") << lib;
    }
    EXPECT_EQ(state_of(read_file(hooks.journal)), "placing");

    qor::core::finish_interrupted_move(&db, config, config.get_library_dir(), hooks.journal);
    EXPECT_FALSE(fs::exists(old_lib / "materials"));
    EXPECT_FALSE(fs::exists(old_lib / "thumbnails"));
    EXPECT_EQ(names(new_lib), (std::set<std::string>{"materials", "thumbnails"}));
    EXPECT_EQ(read_file(new_lib / "materials/m1_2K/m1.usda"), "usda");
    EXPECT_FALSE(fs::exists(hooks.journal));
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
