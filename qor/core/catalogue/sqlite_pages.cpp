#include "qor/core/catalogue/sqlite_pages.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace fs = std::filesystem;

namespace qor::core::sqlite_pages {

namespace {

std::uint32_t be(const std::uint8_t* p, int bytes)
{
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

// SQLite's variable-length integer at p (at most 9 bytes, within end); 0 bytes when cut short.
int read_varint(const std::uint8_t* p, const std::uint8_t* end, std::int64_t& out)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
        if (p + i >= end)
            return 0;
        if (i == 8) {
            value = (value << 8) | p[i];
            out = static_cast<std::int64_t>(value);
            return 9;
        }
        value = (value << 7) | (p[i] & 0x7F);
        if ((p[i] & 0x80) == 0) {
            out = static_cast<std::int64_t>(value);
            return i + 1;
        }
    }
    return 0;
}

constexpr std::array<std::uint32_t, 8> PAGE_SIZES = {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
// The least usable part of a page a catalogue file can have.
constexpr std::uint32_t LEAST_USABLE = 480;

// A cell of a table leaf page: where its payload starts, the payload's full size and the part
// of it on the page, and the end of the cell (past its overflow pointer, when it has one).
struct LeafCell {
    std::uint32_t payload_at = 0;
    std::int64_t size = 0;
    std::int64_t local = 0;
    std::uint32_t end = 0;
};

std::optional<LeafCell> leaf_cell(const std::uint8_t* page, std::uint32_t usable, std::uint32_t offset)
{
    if (offset < 8 || offset >= usable)
        return std::nullopt;
    const std::uint8_t* p = page + offset;
    const std::uint8_t* end = page + usable;
    LeafCell cell;
    std::int64_t rowid = 0;
    int n = read_varint(p, end, cell.size);
    if (n == 0 || cell.size < 0)
        return std::nullopt;
    p += n;
    n = read_varint(p, end, rowid);
    if (n == 0)
        return std::nullopt;
    p += n;
    const std::int64_t max_local = static_cast<std::int64_t>(usable) - 35;
    const std::int64_t min_local = (static_cast<std::int64_t>(usable) - 12) * 32 / 255 - 23;
    cell.local = cell.size;
    if (cell.size > max_local) {
        const std::int64_t k = min_local + (cell.size - min_local) % (usable - 4);
        cell.local = k <= max_local ? k : min_local;
    }
    const std::int64_t cell_end = (p - page) + cell.local + (cell.local < cell.size ? 4 : 0);
    if (cell_end > usable)
        return std::nullopt;
    cell.payload_at = static_cast<std::uint32_t>(p - page);
    cell.end = static_cast<std::uint32_t>(cell_end);
    return cell;
}

// Whether a page (not the first) is a well-formed b-tree page under the given page size and
// reserved bytes: a known kind, its cell pointers between its header and the usable end, and
// the cells of a table leaf within that end.
bool well_formed(const std::uint8_t* page, std::uint32_t size, std::uint32_t reserved)
{
    if (reserved >= size || size - reserved < LEAST_USABLE)
        return false;
    const std::uint32_t usable = size - reserved;
    const std::uint8_t type = page[0];
    if (type != 0x0D && type != 0x05 && type != 0x0A && type != 0x02)
        return false;
    const std::uint32_t header = type == 0x05 || type == 0x02 ? 12 : 8;
    const std::uint32_t cells = be(page + 3, 2);
    const std::uint32_t content = be(page + 5, 2) == 0 ? 65536 : be(page + 5, 2);
    const std::uint32_t pointers_end = header + 2 * cells;
    if (page[7] > 60 || pointers_end > usable || content < pointers_end || content > usable)
        return false;
    for (std::uint32_t i = 0; i < cells; ++i) {
        const std::uint32_t offset = be(page + header + 2 * i, 2);
        if (offset < content || offset >= usable)
            return false;
        if (type == 0x0D && !leaf_cell(page, usable, offset))
            return false;
    }
    return true;
}

}  // namespace

PageReader::PageReader(const fs::path& path) : m_in(path, std::ios::binary)
{
    if (!m_in)
        return;
    m_in.seekg(0, std::ios::end);
    m_size = static_cast<std::uint64_t>(std::max<std::streamoff>(m_in.tellg(), 0));
    std::array<std::uint8_t, 100> header{};
    if (m_size >= header.size() && read_at(0, header.data(), header.size())
        && std::memcmp(header.data(), "SQLite format 3", 16) == 0) {
        m_header = true;
        const std::uint32_t size = be(header.data() + 16, 2);
        m_header_size = size == 1 ? 65536 : size;
        m_header_reserved = header[20];
        m_freelist_trunk = be(header.data() + 32, 4);
    }
}

std::uint32_t PageReader::page_count() const
{
    return m_page_size == 0 ? 0 : static_cast<std::uint32_t>(m_size / m_page_size);
}

// Takes the reading (page size and reserved bytes) under which the most pages are well
// formed: under a fraction of the true size the pages' cells point past their ends, under a
// multiple only every other page starts where a page starts, and too many reserved bytes
// cut off the cells at the ends of full pages. On a tie the header's values win, then the
// smaller size. False when no page is well formed under any.
bool PageReader::choose_reading()
{
    std::vector<std::uint32_t> reserves = {0};
    if (m_header && m_header_reserved != 0)
        reserves.push_back(m_header_reserved);
    // One pass over the file in pieces of the largest size, each piece holding whole pages
    // of every smaller size.
    std::vector<std::vector<std::uint64_t>> found(PAGE_SIZES.size(), std::vector<std::uint64_t>(reserves.size(), 0));
    std::vector<std::uint8_t> piece(PAGE_SIZES.back());
    for (std::uint64_t at = 0; at < m_size; at += piece.size()) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), m_size - at));
        if (!read_at(at, piece.data(), length))
            break;
        for (std::size_t s = 0; s < PAGE_SIZES.size(); ++s) {
            const std::uint32_t size = PAGE_SIZES[s];
            for (std::size_t offset = 0; offset + size <= length; offset += size) {
                if (at + offset == 0)
                    continue;  // the first page holds the file's header
                for (std::size_t r = 0; r < reserves.size(); ++r)
                    found[s][r] += well_formed(piece.data() + offset, size, reserves[r]) ? 1 : 0;
            }
        }
    }
    std::uint64_t best = 0;
    for (std::size_t s = 0; s < PAGE_SIZES.size(); ++s) {
        const std::uint32_t size = PAGE_SIZES[s];
        for (std::size_t r = 0; r < reserves.size(); ++r) {
            const bool header_size = m_header && size == m_header_size;
            const bool header_reserved = m_header && reserves[r] == m_header_reserved;
            const bool better = m_page_size == 0 || found[s][r] > best
                || (found[s][r] == best && header_size && (m_page_size != m_header_size || header_reserved));
            if (found[s][r] > 0 && better) {
                best = found[s][r];
                m_page_size = size;
                m_reserved = reserves[r];
            }
        }
    }
    return m_page_size != 0;
}

bool PageReader::read(std::uint32_t number, std::vector<std::uint8_t>& page)
{
    if (number == 0 || number > page_count())
        return false;
    page.resize(m_page_size);
    ++m_pages_read;
    return read_at(static_cast<std::uint64_t>(number - 1) * m_page_size, page.data(), m_page_size);
}

std::vector<bool> PageReader::free_pages()
{
    std::vector<bool> free(page_count() + 1, false);
    if (!m_header)
        return free;
    std::vector<std::uint8_t> page;
    std::uint32_t trunk = m_freelist_trunk;
    while (trunk >= 2 && trunk <= page_count() && !free[trunk] && read(trunk, page)) {
        free[trunk] = true;
        const std::uint32_t leaves = be(page.data() + 4, 4);
        for (std::uint32_t i = 0; i < leaves && 8 + 4 * (i + 1) <= usable(); ++i) {
            const std::uint32_t leaf = be(page.data() + 8 + 4 * i, 4);
            if (leaf >= 2 && leaf <= page_count())
                free[leaf] = true;
        }
        trunk = be(page.data(), 4);
    }
    return free;
}

PageScan PageReader::figures() const
{
    return PageScan{m_page_size, m_reserved, page_count(), m_pages_read, m_bytes_read, m_cells_read};
}

bool PageReader::read_at(std::uint64_t offset, std::uint8_t* into, std::size_t bytes)
{
    m_in.clear();
    m_in.seekg(static_cast<std::streamoff>(offset));
    m_in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(bytes));
    m_bytes_read += static_cast<std::uint64_t>(m_in.gcount());
    return static_cast<std::size_t>(m_in.gcount()) == bytes;
}

std::optional<std::vector<Json>> parse_record(const std::vector<std::uint8_t>& payload, std::size_t max_columns)
{
    const std::uint8_t* begin = payload.data();
    const std::uint8_t* end = begin + payload.size();
    std::int64_t header_size = 0;
    int n = read_varint(begin, end, header_size);
    if (n == 0 || header_size < n || header_size > static_cast<std::int64_t>(payload.size()))
        return std::nullopt;
    std::vector<std::int64_t> types;
    const std::uint8_t* p = begin + n;
    while (p < begin + header_size) {
        std::int64_t type = 0;
        n = read_varint(p, begin + header_size, type);
        if (n == 0 || type == 10 || type == 11 || type < 0 || types.size() == max_columns)
            return std::nullopt;
        types.push_back(type);
        p += n;
    }
    std::vector<Json> values;
    const std::uint8_t* body = begin + header_size;
    for (const std::int64_t type : types) {
        static constexpr std::array<int, 10> int_bytes = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
        const std::int64_t bytes = type >= 12 ? (type - 12) / 2 : int_bytes[static_cast<std::size_t>(type)];
        if (bytes > end - body)
            return std::nullopt;
        if (type == 0) {
            values.emplace_back(nullptr);
        } else if (type >= 1 && type <= 6) {
            std::uint64_t raw = 0;
            for (int i = 0; i < bytes; ++i)
                raw = (raw << 8) | body[i];
            const int shift = 64 - static_cast<int>(bytes) * 8;
            values.emplace_back(static_cast<std::int64_t>(raw << shift) >> shift);
        } else if (type == 7) {
            std::uint64_t raw = 0;
            for (int i = 0; i < 8; ++i)
                raw = (raw << 8) | body[i];
            double d = 0;
            std::memcpy(&d, &raw, sizeof d);
            values.emplace_back(d);
        } else if (type == 8 || type == 9) {
            values.emplace_back(static_cast<std::int64_t>(type - 8));
        } else if (type % 2 == 0) {
            values.emplace_back(Json::binary(std::vector<std::uint8_t>(body, body + bytes)));
        } else {
            values.emplace_back(std::string(reinterpret_cast<const char*>(body), static_cast<std::size_t>(bytes)));
        }
        body += bytes;
    }
    return values;
}

void leaf_records(PageReader& reader, const std::vector<std::uint8_t>& page, std::vector<Overflow>& overflow_pages,
                  std::size_t max_columns, const std::function<void(std::vector<Json>)>& take)
{
    const std::uint32_t usable = reader.usable();
    const std::uint32_t cells = be(page.data() + 3, 2);
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < cells && 8 + 2 * (i + 1) <= usable; ++i) {
        const std::uint32_t offset = be(page.data() + 8 + 2 * i, 2);
        if (offset >= 8 && offset < usable)
            offsets.push_back(offset);
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());

    std::uint32_t reach = 0;  // the end of the last cell read
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> overflow;
    for (const std::uint32_t offset : offsets) {
        if (offset < reach)
            continue;
        const std::optional<LeafCell> cell = leaf_cell(page.data(), usable, offset);
        if (!cell)
            continue;
        reach = cell->end;
        if (static_cast<std::uint64_t>(cell->size) > reader.file_size())
            continue;
        reader.count_cell();
        payload.assign(page.begin() + cell->payload_at, page.begin() + cell->payload_at + cell->local);
        if (cell->local < cell->size) {
            std::uint32_t next = be(page.data() + cell->end - 4, 4);
            while (static_cast<std::int64_t>(payload.size()) < cell->size) {
                if (next < 2 || next > reader.page_count() || overflow_pages[next] != Overflow::Unread)
                    break;
                // A page that does not start with a page number (a table's own page, say) is no
                // overflow page: it is told so once and taken by no cell.
                if (!reader.read(next, overflow) || be(overflow.data(), 4) > reader.page_count()) {
                    overflow_pages[next] = Overflow::NotOne;
                    break;
                }
                overflow_pages[next] = Overflow::Taken;
                const std::int64_t part =
                    std::min<std::int64_t>(cell->size - static_cast<std::int64_t>(payload.size()), usable - 4);
                payload.insert(payload.end(), overflow.begin() + 4, overflow.begin() + 4 + part);
                next = be(overflow.data(), 4);
            }
            if (static_cast<std::int64_t>(payload.size()) < cell->size)
                continue;
        }
        if (auto values = parse_record(payload, max_columns))
            take(std::move(*values));
    }
}

}  // namespace qor::core::sqlite_pages
