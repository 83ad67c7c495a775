/*
 * Builds a ZIP archive in memory from members whose header fields can be overridden, so that
 * headers and data may disagree. For each member build_zip appends a local header and payload to
 * out and a matching entry to central, then puts the directory and the end record after the last
 * payload. The written list keeps each member's offset, payload, checksum and size, so that a
 * later member can point at the same data.
 */
#include "tests/support/zip_builder.h"

#include <stdexcept>

#include <zlib.h>

namespace qor::test {
namespace {

void put16(std::string& out, std::uint32_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

// Low half first, as ZIP numbers are little-endian: 0x04034b50 comes out as the bytes 50 4B 03 04.
void put32(std::string& out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void put64(std::string& out, std::uint64_t v)
{
    put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

std::string deflate_raw(const std::string& data)
{
    z_stream zs{};
    // Window bits of -15 give a raw deflate stream without zlib header or trailer, the form ZIP
    // method 8 stores.
    if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound covers the worst case, so one Z_FINISH call can take the whole input; total_out
    // then trims the buffer.
    std::string out(deflateBound(&zs, data.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::uint32_t crc32_of(const std::string& data)
{
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string build_zip(const std::vector<ZipMember>& members)
{
    struct Written {
        std::uint32_t offset;
        std::string payload;
        std::uint32_t crc;
        std::uint64_t size;
    };
    std::string out;
    std::string central;
    std::vector<Written> written;

    for (const auto& m : members) {
        // share_data_of is an index into written, so it can only name an earlier member; at()
        // throws for its own or a later index.
        const std::string payload = m.share_data_of ? written.at(*m.share_data_of).payload
                                                    : (m.deflate ? deflate_raw(m.data) : m.data);
        // Follows this member's own deflate flag even when the payload is shared, so the two can
        // differ.
        const std::uint16_t method = m.method.value_or(m.deflate ? 8 : 0);
        const std::uint32_t crc = m.crc.value_or(m.share_data_of ? written.at(*m.share_data_of).crc : crc32_of(m.data));
        const std::uint64_t size = m.declared_size.value_or(m.share_data_of ? written.at(*m.share_data_of).size
                                                                            : m.data.size());
        // Declared sizes change only what the headers say; the payload is written in full either
        // way.
        const std::uint64_t compressed = m.declared_compressed.value_or(payload.size());
        const std::string local_name = m.local_name.value_or(m.name);

        std::string extra;
        // The Zip64 extra field holds two 8-byte sizes, hence the length 16, with the uncompressed
        // size first. The 32-bit fields are then set to 0xFFFFFFFF, which sends a reader here.
        if (m.zip64) {
            put16(extra, 0x0001);
            put16(extra, 16);
            put64(extra, size);
            put64(extra, compressed);
        }
        const std::uint32_t size32 = m.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
        const std::uint32_t comp32 = m.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(compressed);
        const std::uint16_t version = m.zip64 ? 45 : 20;

        std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        // A sharing member writes no local header of its own, so its local_name has no effect; its
        // directory entry points at the earlier header.
        if (m.share_data_of) {
            offset = written.at(*m.share_data_of).offset;
        } else {
            put32(out, 0x04034b50);
            put16(out, version);
            put16(out, m.flags);
            put16(out, method);
            put16(out, 0);
            // DOS date 0x21 is day 1, month 1, year 0 counted from 1980; with the zero time before
            // it, the output does not depend on the clock.
            put16(out, 0x21);
            put32(out, crc);
            put32(out, comp32);
            put32(out, size32);
            put16(out, static_cast<std::uint32_t>(local_name.size()));
            put16(out, static_cast<std::uint32_t>(extra.size()));
            out += local_name;
            out += extra;
            out += payload;
        }
        written.push_back({offset, payload, crc, size});

        put32(central, 0x02014b50);
        put16(central, (3u << 8) | version);  // made on Unix, so external attributes carry modes
        put16(central, version);
        put16(central, m.flags);
        put16(central, method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, comp32);
        put32(central, size32);
        put16(central, static_cast<std::uint32_t>(m.name.size()));
        put16(central, static_cast<std::uint32_t>(extra.size()));
        // Comment length, disk number and internal attributes, all zero.
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, m.external_attributes);
        put32(central, offset);
        central += m.name;
        central += extra;
    }

    // Taken before the directory is appended, so it is the directory's starting offset.
    const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count appears twice: entries on this disk and entries in all. With no members, the
    // result is just this 22-byte end record.
    put16(out, static_cast<std::uint32_t>(members.size()));
    put16(out, static_cast<std::uint32_t>(members.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

}  // namespace qor::test
