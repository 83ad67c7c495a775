// A library move across volumes (forced within one), without a window: what reaches the disk
// before the sources go, and what it leaves behind.
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "qor/core/library/library_move.h"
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
