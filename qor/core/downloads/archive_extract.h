#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qor::core {

// Limits a downloaded texture pack must stay within before anything is unpacked.
inline constexpr std::uint64_t MAX_ZIP_ENTRIES = 2000;
inline constexpr std::uint64_t MAX_UNZIPPED_BYTES = 12ULL * 1024 * 1024 * 1024;
inline constexpr std::uint64_t MAX_COMPRESSION_RATIO = 250;

// Unpacks a downloaded (hostile) ZIP archive into dest_dir, which must exist. Refuses
// archives that are no ZIP, hold too many files, unpack too large or compress too well,
// before writing anything; skips members that would land outside dest_dir; gives every
// pack the same shape (one top folder is stripped, a lone subfolder is moved up).
// Throws std::runtime_error with the user-facing text on failure.
void extract_zip(const std::filesystem::path& zip_path, const std::filesystem::path& dest_dir);

// Throws std::system_error for a file that could not be written, with the system's reason
// (errno of the failed call; an input/output error when it left none).
[[noreturn]] void throw_write_error(const std::filesystem::path& file);

// Where a member named rel_name ("/"-separated) is written below dest, or none (with a
// warning) when the name would leave dest.
std::optional<std::filesystem::path> safe_target(const std::filesystem::path& dest, const std::string& rel_name);

}  // namespace qor::core
