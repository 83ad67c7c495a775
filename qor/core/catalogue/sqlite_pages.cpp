#include "qor/core/catalogue/sqlite_pages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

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

std::uint32_t le32(const std::uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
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
    std::int64_t rowid = 0;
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
    int n = read_varint(p, end, cell.size);
    if (n == 0 || cell.size < 0)
        return std::nullopt;
    p += n;
    n = read_varint(p, end, cell.rowid);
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
    if (m_in) {
        m_in.seekg(0, std::ios::end);
        m_size = static_cast<std::uint64_t>(std::max<std::streamoff>(m_in.tellg(), 0));
        std::array<std::uint8_t, 100> header{};
        if (m_size >= header.size() && read_at(m_in, 0, header.data(), header.size()))
            m_file_header = header_of(header.data());
    }
    m_header = m_file_header;
    read_log(fs::path(path.string() + "-wal"));
}

PageReader::Header PageReader::header_of(const std::uint8_t* bytes)
{
    Header header;
    if (std::memcmp(bytes, "SQLite format 3", 16) != 0)
        return header;
    header.found = true;
    const std::uint32_t size = be(bytes + 16, 2);
    header.page_size = size == 1 ? 65536 : size;
    header.reserved = bytes[20];
    header.free_trunk = be(bytes + 32, 4);
    return header;
}

// The log's frames are taken as the database takes them: after a header of the right magic,
// version, page size and checksum, each frame in turn while it carries the header's salts and
// the running checksum, up to the last frame that ends a commit; of several frames of one page
// the latest wins. The first page of the database, when the log holds it, gives the header.
void PageReader::read_log(const fs::path& path)
{
    m_log.open(path, std::ios::binary);
    if (!m_log)
        return;
    m_log.seekg(0, std::ios::end);
    m_log_size = static_cast<std::uint64_t>(std::max<std::streamoff>(m_log.tellg(), 0));
    constexpr std::uint32_t header_bytes = 32;
    constexpr std::uint32_t frame_header_bytes = 24;
    std::array<std::uint8_t, header_bytes> header{};
    if (m_log_size < header_bytes)
        return;  // an empty log: everything is in the file
    if (!read_at(m_log, 0, header.data(), header.size())) {
        m_problems.push_back("-wal: its header cannot be read");
        return;
    }
    const std::uint32_t magic = be(header.data(), 4);
    const std::uint32_t page_size = be(header.data() + 8, 4);
    if ((magic & ~1U) != 0x377F0682 || be(header.data() + 4, 4) != 3007000 || page_size < 512 || page_size > 65536
        || (page_size & (page_size - 1)) != 0) {
        m_problems.push_back("-wal: no write-ahead log header");
        return;
    }
    // The checksum runs over pairs of 32-bit words, in the byte order the magic names.
    const bool big_endian = (magic & 1U) != 0;
    std::uint32_t sum0 = 0;
    std::uint32_t sum1 = 0;
    const auto add = [&](const std::uint8_t* p, std::size_t bytes) {
        for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
            const std::uint32_t a = big_endian ? be(p + i, 4) : le32(p + i);
            const std::uint32_t b = big_endian ? be(p + i + 4, 4) : le32(p + i + 4);
            sum0 += a + sum1;
            sum1 += b + sum0;
        }
    };
    add(header.data(), 24);
    if (sum0 != be(header.data() + 24, 4) || sum1 != be(header.data() + 28, 4)) {
        m_problems.push_back("-wal: its header's checksum does not match");
        return;
    }
    m_log_page_size = page_size;
    const std::uint64_t frame_bytes = frame_header_bytes + page_size;
    std::vector<std::uint8_t> frame(frame_bytes);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> uncommitted;
    for (std::uint64_t at = header_bytes; at + frame_bytes <= m_log_size; at += frame_bytes) {
        if (!read_at(m_log, at, frame.data(), frame.size()))
            break;
        const std::uint32_t number = be(frame.data(), 4);
        if (number == 0 || std::memcmp(frame.data() + 8, header.data() + 16, 8) != 0)
            break;
        add(frame.data(), 8);
        add(frame.data() + frame_header_bytes, page_size);
        if (sum0 != be(frame.data() + 16, 4) || sum1 != be(frame.data() + 20, 4))
            break;
        uncommitted.emplace_back(number, at + frame_header_bytes);
        const std::uint32_t database_pages = be(frame.data() + 4, 4);
        if (database_pages != 0) {
            for (const auto& [page, offset] : uncommitted)
                m_log_pages[page] = offset;
            uncommitted.clear();
            m_log_database_pages = database_pages;
        }
    }
    if (m_log_database_pages == 0)
        return;
    if (const auto first = m_log_pages.find(1); first != m_log_pages.end()) {
        std::array<std::uint8_t, 100> bytes{};
        if (read_at(m_log, first->second, bytes.data(), bytes.size()) && header_of(bytes.data()).found)
            m_header = header_of(bytes.data());
    }
}

void PageReader::forget_log(const std::string& why)
{
    if (m_log_database_pages != 0)
        m_problems.push_back("-wal: " + why + "; it is not read");
    m_log_pages.clear();
    m_log_database_pages = 0;
    m_header = m_file_header;
}

std::uint32_t PageReader::page_count() const
{
    if (m_scan.page_size == 0)
        return 0;
    if (m_log_database_pages != 0)
        return m_log_database_pages;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(m_size / m_scan.page_size, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t PageReader::pages_in_file() const
{
    return m_scan.page_size == 0
        ? 0
        : static_cast<std::uint32_t>(std::min<std::uint64_t>(m_size / m_scan.page_size, page_count()));
}

std::vector<std::uint32_t> PageReader::pages_past_file() const
{
    const std::uint32_t in_file = pages_in_file();
    const std::uint32_t count = page_count();
    std::vector<std::uint32_t> numbers;
    for (const auto& [number, offset] : m_log_pages)
        if (number > std::max<std::uint32_t>(in_file, 1) && number <= count)
            numbers.push_back(number);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Takes the reading (page size and reserved bytes) under which the most pages are well
// formed: under a fraction of the true size the pages' cells point past their ends, under a
// multiple only every other page starts where a page starts, and too many reserved bytes
// cut off the cells at the ends of full pages. The log's pages count for its own page size when
// that is the size the file's header gives, or the file gives none (it is empty, or shorter than
// its header, or its first page is lost). On a tie the header's values win, then the smaller
// size. False when no page is well formed under any. A log whose pages are of another size than
// the one taken belongs to no reading of the file and is left unread.
bool PageReader::choose_reading()
{
    std::vector<std::uint32_t> reserves = {0};
    if (m_header.found && m_header.reserved != 0)
        reserves.push_back(m_header.reserved);
    // One pass over the file in pieces of the largest size, each piece holding whole pages
    // of every smaller size.
    std::vector<std::vector<std::uint64_t>> found(PAGE_SIZES.size(), std::vector<std::uint64_t>(reserves.size(), 0));
    std::vector<std::uint8_t> piece(PAGE_SIZES.back());
    for (std::uint64_t at = 0; at < m_size; at += piece.size()) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), m_size - at));
        if (!read_at(m_in, at, piece.data(), length))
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
    const auto legal = [](std::uint32_t size) {
        return std::find(PAGE_SIZES.begin(), PAGE_SIZES.end(), size) != PAGE_SIZES.end();
    };
    const bool file_size_given = m_file_header.found && legal(m_file_header.page_size);
    if (m_log_database_pages != 0 && (!file_size_given || m_file_header.page_size == m_log_page_size)) {
        const std::size_t s = static_cast<std::size_t>(
            std::find(PAGE_SIZES.begin(), PAGE_SIZES.end(), m_log_page_size) - PAGE_SIZES.begin());
        for (const auto& [number, offset] : m_log_pages) {
            if (number == 1 || !read_at(m_log, offset, piece.data(), m_log_page_size))
                continue;
            for (std::size_t r = 0; r < reserves.size(); ++r)
                found[s][r] += well_formed(piece.data(), m_log_page_size, reserves[r]) ? 1 : 0;
        }
    }
    std::uint64_t best = 0;
    for (std::size_t s = 0; s < PAGE_SIZES.size(); ++s) {
        const std::uint32_t size = PAGE_SIZES[s];
        for (std::size_t r = 0; r < reserves.size(); ++r) {
            const bool header_size = m_header.found && size == m_header.page_size;
            const bool header_reserved = m_header.found && reserves[r] == m_header.reserved;
            const bool better = m_scan.page_size == 0 || found[s][r] > best
                || (found[s][r] == best && header_size && (m_scan.page_size != m_header.page_size || header_reserved));
            if (found[s][r] > 0 && better) {
                best = found[s][r];
                m_scan.page_size = size;
                m_scan.reserved = reserves[r];
            }
        }
    }
    if (m_scan.page_size != 0 && m_scan.page_size != m_log_page_size)
        forget_log("its pages are of " + std::to_string(m_log_page_size) + " bytes, the file's of "
                   + std::to_string(m_scan.page_size));
    return m_scan.page_size != 0;
}

bool PageReader::read(std::uint32_t number, std::vector<std::uint8_t>& page)
{
    if (number == 0 || number > page_count())
        return false;
    page.resize(m_scan.page_size);
    if (const auto logged = m_log_pages.find(number); logged != m_log_pages.end()) {
        ++m_scan.pages_read;
        ++m_scan.log_pages;
        return read_at(m_log, logged->second, page.data(), m_scan.page_size);
    }
    if (static_cast<std::uint64_t>(number) * m_scan.page_size > m_size)
        return false;
    ++m_scan.pages_read;
    return read_at(m_in, static_cast<std::uint64_t>(number - 1) * m_scan.page_size, page.data(), m_scan.page_size);
}

// A free list is followed only when it can be true: every trunk and leaf it names lies past
// page 1 and within the database, no page is named twice (so no chain loops), a trunk is no
// b-tree page and names no more leaves than it can hold. Else no page counts as free: reading
// the rows of a deleted page is better than losing the rows of every live one. Of the leaves,
// only pages the file or the log holds are kept, so that a list is held in as much memory as the
// two files, whatever size a commit claims.
std::unordered_set<std::uint32_t> PageReader::free_pages()
{
    const std::uint32_t pages = page_count();
    const std::uint32_t in_file = pages_in_file();
    std::unordered_set<std::uint32_t> named;
    if (!m_header.found || m_header.free_trunk == 0)
        return named;
    const auto cannot_be_true = [&](const std::string& why) {
        m_problems.push_back("free list: " + why + "; every page is read");
        return std::unordered_set<std::uint32_t>();
    };
    const std::uint32_t most_leaves = usable() / 4 - 2;
    std::vector<std::uint8_t> page;
    for (std::uint32_t trunk = m_header.free_trunk; trunk != 0; trunk = be(page.data(), 4)) {
        if (trunk < 2 || trunk > pages)
            return cannot_be_true("it names page " + std::to_string(trunk) + " of " + std::to_string(pages));
        if (named.count(trunk) > 0)
            return cannot_be_true("it names page " + std::to_string(trunk) + " twice");
        if (!read(trunk, page))
            return cannot_be_true("its page " + std::to_string(trunk) + " cannot be read");
        if (well_formed(page.data(), m_scan.page_size, m_scan.reserved))
            return cannot_be_true("its page " + std::to_string(trunk) + " is a b-tree page");
        named.insert(trunk);
        const std::uint32_t leaves = be(page.data() + 4, 4);
        if (leaves > most_leaves)
            return cannot_be_true("its page " + std::to_string(trunk) + " claims " + std::to_string(leaves)
                                  + " pages, more than it holds");
        for (std::uint32_t i = 0; i < leaves; ++i) {
            const std::uint32_t leaf = be(page.data() + 8 + 4 * i, 4);
            if (leaf < 2 || leaf > pages)
                return cannot_be_true("it names page " + std::to_string(leaf) + " of " + std::to_string(pages));
            if (leaf > in_file && m_log_pages.count(leaf) == 0)
                continue;
            if (!named.insert(leaf).second)
                return cannot_be_true("it names page " + std::to_string(leaf) + " twice");
        }
    }
    m_scan.free_pages = named.size();
    return named;
}

PageScan PageReader::figures() const
{
    PageScan scan = m_scan;
    scan.file_pages = page_count();
    return scan;
}

bool PageReader::read_at(std::ifstream& in, std::uint64_t offset, std::uint8_t* into, std::size_t bytes)
{
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(bytes));
    m_scan.bytes_read += static_cast<std::uint64_t>(in.gcount());
    return static_cast<std::size_t>(in.gcount()) == bytes;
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
    if (body != end)
        return std::nullopt;
    return values;
}

void leaf_records(PageReader& reader, const std::vector<std::uint8_t>& page, OverflowMarks& overflow_pages,
                  std::size_t max_columns, const std::function<void(std::int64_t, std::vector<Json>)>& take)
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

    // The cells of a sound page hold at most its usable bytes; cells that overlap, which only
    // damage makes, may be parsed until twice that much more.
    std::uint64_t budget = 3 * static_cast<std::uint64_t>(usable);
    std::uint32_t reach = 0;  // the end of the last cell whose record parsed
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> overflow;
    for (const std::uint32_t offset : offsets) {
        if (offset < reach)
            continue;
        const std::optional<LeafCell> cell = leaf_cell(page.data(), usable, offset);
        if (!cell || static_cast<std::uint64_t>(cell->size) > reader.file_size())
            continue;
        const auto local = static_cast<std::uint64_t>(cell->local);
        if (local > budget)
            continue;
        budget -= local;
        reader.count_cell();
        payload.assign(page.begin() + cell->payload_at, page.begin() + cell->payload_at + cell->local);
        if (cell->local < cell->size) {
            std::uint32_t next = be(page.data() + cell->end - 4, 4);
            while (static_cast<std::int64_t>(payload.size()) < cell->size) {
                if (const auto mark = overflow_pages.find(next);
                    next < 2 || next > reader.page_count() || (mark != overflow_pages.end() && mark->second != Overflow::Unread))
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
        if (auto values = parse_record(payload, max_columns)) {
            reach = cell->end;
            take(cell->rowid, std::move(*values));
        }
    }
}

void index_records(PageReader& reader, const std::vector<std::uint8_t>& page, std::size_t max_columns,
                   const std::function<void(std::vector<Json>)>& take)
{
    const std::uint32_t usable = reader.usable();
    const bool interior = page[0] == 0x02;
    const std::uint32_t header = interior ? 12 : 8;
    const std::uint32_t cells = be(page.data() + 3, 2);
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < cells && header + 2 * (i + 1) <= usable; ++i) {
        const std::uint32_t offset = be(page.data() + header + 2 * i, 2);
        if (offset >= header && offset < usable)
            offsets.push_back(offset);
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());

    // The most of a record an index page holds itself; a longer one runs on into overflow.
    const std::int64_t max_local = (static_cast<std::int64_t>(usable) - 12) * 64 / 255 - 23;
    std::uint64_t budget = 3 * static_cast<std::uint64_t>(usable);
    std::vector<std::uint8_t> payload;
    for (const std::uint32_t offset : offsets) {
        const std::uint8_t* p = page.data() + offset + (interior ? 4 : 0);
        const std::uint8_t* end = page.data() + usable;
        std::int64_t size = 0;
        const int n = p < end ? read_varint(p, end, size) : 0;
        if (n == 0 || size <= 0 || size > max_local || size > end - (p + n)
            || static_cast<std::uint64_t>(size) > budget)
            continue;
        budget -= static_cast<std::uint64_t>(size);
        payload.assign(p + n, p + n + size);
        if (auto values = parse_record(payload, max_columns))
            take(std::move(*values));
    }
}

}  // namespace qor::core::sqlite_pages
