// The catalogue's write-ahead log over runs in a row, each run a process of its own that ends as
// a kill ends it (no connection closed, so nothing writes the log back on closing) or by closing
// the catalogue, as a quit does.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QProcess>
#include <QStringList>

#include "qor/core/catalogue/database.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct ChildRun {
    const char* work;  // as qor_catalogue_child takes it
    bool killed;
};

// Runs the work on the catalogue in a child process; false when the child did not end as asked.
testing::AssertionResult run_child(const fs::path& catalogue, const ChildRun& run)
{
    QProcess child;
    child.start(QStringLiteral(QOR_BINARY_DIR "/tests/tools/qor_catalogue_child"),
                {QString::fromStdString(catalogue.string()), QString::fromLatin1(run.work),
                 QString::fromLatin1(run.killed ? "kill" : "close")});
    if (!child.waitForFinished(60000))
        return testing::AssertionFailure() << run.work << " did not end";
    const bool as_asked = run.killed ? child.exitStatus() == QProcess::CrashExit
                                     : child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    if (!as_asked)
        return testing::AssertionFailure() << run.work << " ended with status " << child.exitCode() << ": "
                                           << child.readAllStandardError().toStdString();
    return testing::AssertionSuccess();
}

std::uintmax_t log_size(const fs::path& catalogue)
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(catalogue.string() + "-wal", ec);
    return ec ? 0 : size;
}

}  // namespace

// Each run writes more than the thousand pages at which the log is written back. A run that ends
// without closing the catalogue leaves its work in the log; the next run writes that back before
// its own write, so the log restarts instead of growing by each run's work, and nothing committed
// is lost. A run that closes the catalogue removes the log, after killed runs as after clean ones.
// A restamp writes the same pages each time; a sync writes a few more now and then, when the
// full-text index merges its segments, never a second run's work.
TEST(CatalogueLog, HoldsOneRunsWorkHoweverTheRunsBeforeEnded)
{
    struct Case {
        const char* name;
        std::vector<ChildRun> runs;
        const char* last_name;  // the name of the first material after the runs
        int spread_percent;     // how much more than the first run's log a later run may leave
    };
    const std::vector<Case> cases = {
        {"starts over an unchanged catalogue, killed",
         {{"restamp:A", true}, {"restamp:A", true}, {"restamp:A", true}, {"restamp:A", true}, {"restamp:A", false}},
         "Tiles10000 A", 0},
        {"syncs of a changed catalogue, killed",
         {{"sync:B", true}, {"sync:A", true}, {"sync:B", true}, {"sync:A", true}, {"sync:B", false}},
         "Tiles10000 B", 25},
        {"runs that close the catalogue", {{"restamp:A", false}, {"sync:B", false}, {"restamp:B", false}},
         "Tiles10000 B", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qor::test::TempDir dir;
        const fs::path catalogue = dir / "library.db";
        ASSERT_TRUE(run_child(catalogue, {"sync:A", false}));
        ASSERT_EQ(log_size(catalogue), 0u);

        std::uintmax_t first = 0;
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            const ChildRun& run = c.runs[i];
            SCOPED_TRACE("run " + std::to_string(i + 1) + ": " + run.work);
            ASSERT_TRUE(run_child(catalogue, run));
            const std::uintmax_t size = log_size(catalogue);
            if (!run.killed) {
                EXPECT_EQ(size, 0u);
                continue;
            }
            if (first == 0) {
                first = size;
                EXPECT_GT(first, 1000u * (4096 + 24));
            }
            EXPECT_LE(size, first + first * c.spread_percent / 100);
        }

        qor::core::Database db(catalogue);
        EXPECT_EQ(db.get_material_count(), 5000);
        EXPECT_EQ(db.get_material("Tiles10000")->at("name"), c.last_name);
    }
}
