/*
 * Compares a library's catalogue with its folders on disk and reports the first mismatch as a
 * failed assertion. After SQLite's own check it goes from rows to folders, collecting the
 * canonical path of each, and then from folders back to rows by looking them up in that set.
 */
#include "tests/support/library_check.h"

#include <set>
#include <string>
#include <system_error>

#include "qor/core/catalogue/database.h"

namespace fs = std::filesystem;

namespace qor::test {

::testing::AssertionResult library_is_consistent(const fs::path& db_path, const fs::path& library_root)
{
    core::Database db(db_path);
    const auto integrity = db.connect([](core::Connection& c) { return c.execute("PRAGMA integrity_check"); });
    // A sound database answers with a single row; a damaged one gives its problems instead, which
    // go into the message as JSON.
    if (integrity.size() != 1 || integrity[0].value("integrity_check", core::Json()) != "ok")
        return ::testing::AssertionFailure() << "integrity_check: " << core::Json(integrity).dump();

    const auto rows = db.connect([](core::Connection& c) {
        return c.execute("SELECT id, cache_path FROM materials WHERE is_downloaded = 1");
    });
    std::set<fs::path> recorded;
    for (const core::Json& row : rows) {
        // A null cache_path becomes an empty path, which is then reported as a missing folder.
        const fs::path folder = row["cache_path"].is_string() ? row["cache_path"].get<std::string>() : "";
        std::error_code ec;
        if (folder.empty() || !fs::is_directory(folder, ec))
            return ::testing::AssertionFailure() << row["id"] << " is downloaded but its folder " << folder
                                                 << " is missing";
        // Paths are compared in canonical form, so a/../b and b count as one folder.
        recorded.insert(fs::weakly_canonical(folder, ec));
    }
    std::error_code ec;
    // Without a materials folder ec is set at once and the loop does not run.
    for (fs::directory_iterator it(library_root / "materials", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("."))
            continue;
        std::error_code canonical_ec;
        if (recorded.count(fs::weakly_canonical(it->path(), canonical_ec)) == 0)
            return ::testing::AssertionFailure() << "the folder " << it->path() << " has no catalogue row";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qor::test
