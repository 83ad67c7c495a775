#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::test {

// One member of a hand-made ZIP archive. Every field after `data` can make the archive
// lie, so that tests can show what the reader does with hostile packs.
struct ZipMember {
    std::string name;
    std::string data;
    bool deflate = false;
    std::optional<std::string> local_name;          // name in the local header (default: name)
    std::optional<std::uint64_t> declared_size;     // uncompressed size in both headers
    std::optional<std::uint64_t> declared_compressed;
    std::optional<std::uint32_t> crc;
    std::uint16_t flags = 0;                        // bit 0 encrypted, bit 11 UTF-8 name
    std::optional<std::uint16_t> method;            // compression method code
    std::uint32_t external_attributes = 0;          // e.g. (0120777u << 16) for a symlink
    std::optional<std::size_t> share_data_of;       // point at an earlier member's local header
    bool zip64 = false;                             // sizes in a ZIP64 extra field
};

// The bytes of a ZIP archive holding the members in order.
std::string build_zip(const std::vector<ZipMember>& members);

// Deflated with zlib (raw deflate, as ZIP stores it).
std::string deflate_raw(const std::string& data);
std::uint32_t crc32_of(const std::string& data);

}  // namespace qor::test
