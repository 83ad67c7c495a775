#pragma once

#include <filesystem>

#include <gtest/gtest.h>

namespace qor::test {

// What must hold for a library after any run, however it ended: the catalogue file is sound
// (PRAGMA integrity_check answers ok), every row marked downloaded has its folder, and every
// material folder (an entry of materials/ whose name does not start with ".") is the recorded
// folder of a row.
::testing::AssertionResult library_is_consistent(const std::filesystem::path& db_path,
                                                 const std::filesystem::path& library_root);

}  // namespace qor::test
