#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/library/library_move.h"
#include "tests/support/temp_dir.h"

namespace qor::test {

// What must hold of a library and its catalogue whatever way a move ended: a sound catalogue
// file, a folder for every downloaded row, a row for every material folder, and no partial copy
// of a move in the library or its data folders.
inline void expect_library_consistent(core::Database& db, const std::filesystem::path& library)
{
    namespace fs = std::filesystem;
    const auto check = db.connect([](core::Connection& c) { return c.execute("PRAGMA integrity_check"); });
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].begin().value(), "ok");

    std::set<fs::path> recorded;
    const auto rows = db.connect(
        [](core::Connection& c) { return c.execute("SELECT id, cache_path FROM materials WHERE is_downloaded = 1"); });
    for (const auto& row : rows) {
        const fs::path folder = row["cache_path"].is_string() ? row["cache_path"].get<std::string>() : "";
        EXPECT_TRUE(fs::is_directory(folder)) << row["id"] << " is downloaded into " << folder << ", which is gone";
        recorded.insert(folder);
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(library / "materials", ec)) {
        if (entry.path().filename().string().starts_with("."))
            continue;
        EXPECT_TRUE(recorded.count(entry.path())) << entry.path() << " has no catalogue row";
    }
    for (const fs::path& folder : {library, library / "materials", library / "thumbnails", library / "downloads"}) {
        for (const auto& entry : fs::directory_iterator(folder, ec))
            EXPECT_FALSE(entry.path().filename().string().starts_with(qor::core::MOVE_MARK))
                << "partial copy left: " << entry.path();
    }
}

// Every entry under a folder, by its path inside it: a file's size and a hash of its bytes,
// "<folder>", or "-> target" for a link. Two equal snapshots mean nothing was added, lost or changed.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& folder)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().lexically_relative(folder).string();
        if (it->is_symlink())
            out[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[name] = "<folder>";
        else if (it->is_regular_file()) {
            const std::string bytes = read_file(it->path());
            out[name] = std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(bytes));
        }
        else
            out[name] = "<special>";
    }
    return out;
}

}  // namespace qor::test
