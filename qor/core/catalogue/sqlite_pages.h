#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "qor/core/common/json_text.h"

// Reading a database file page by page, in SQLite's own file format, without SQLite: for a file
// whose schema can no longer be read. Every loop is bounded by the file: each page is read a
// small fixed number of times at most, each cell offset of a page once, each overflow page by
// one cell only, and a record is handed on or dropped as soon as it is parsed.
namespace qor::core {

// How the pages of a damaged file were read one by one: the page size and reserved bytes
// taken (the reading under which the most pages are well formed), the file's pages of that
// size, the reads of such pages (each page is read a small fixed number of times at most),
// every byte read (the trial of the page sizes included), and the cells whose record was put
// together from the page and its overflow.
struct PageScan {
    std::uint32_t page_size = 0;
    std::uint32_t reserved = 0;
    std::uint64_t file_pages = 0;
    std::uint64_t pages_read = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t cells_read = 0;
};

namespace sqlite_pages {

// The pages of one database file, by number from 1.
class PageReader {
public:
    explicit PageReader(const std::filesystem::path& path);

    // Takes the reading (page size and reserved bytes) under which the most pages are well
    // formed; false when no page is well formed under any.
    bool choose_reading();

    std::uint64_t file_size() const { return m_size; }
    std::uint32_t page_count() const;
    std::uint32_t usable() const { return m_page_size - m_reserved; }

    // Reads page `number` into `page`; false when there is no such page or it cannot be read.
    bool read(std::uint32_t number, std::vector<std::uint8_t>& page);

    // The pages the file's free list names (those whose rows were deleted), by page number.
    std::vector<bool> free_pages();

    PageScan figures() const;
    void count_cell() { ++m_cells_read; }

private:
    bool read_at(std::uint64_t offset, std::uint8_t* into, std::size_t bytes);

    std::ifstream m_in;
    std::uint64_t m_size = 0;
    bool m_header = false;
    std::uint32_t m_header_size = 0;
    std::uint32_t m_header_reserved = 0;
    std::uint32_t m_freelist_trunk = 0;
    std::uint32_t m_page_size = 0;
    std::uint32_t m_reserved = 0;
    std::uint64_t m_pages_read = 0;
    std::uint64_t m_bytes_read = 0;
    std::uint64_t m_cells_read = 0;
};

// The values of one stored record; none when it does not parse or holds more columns than
// `max_columns`.
std::optional<std::vector<Json>> parse_record(const std::vector<std::uint8_t>& payload, std::size_t max_columns);

// What a page is to the overflow chains of the cells read so far.
enum class Overflow : std::uint8_t { Unread, Taken, NotOne };

// Hands each record of a table leaf page to `take`, as soon as it is parsed: each cell offset
// once, in the order of the offsets; a cell that starts inside the one before it is left out,
// and so is one whose overflow runs into a page another cell's overflow has taken or that is no
// overflow page (`overflow_pages`, by page number), that runs short, or whose size is more than
// the file holds.
void leaf_records(PageReader& reader, const std::vector<std::uint8_t>& page, std::vector<Overflow>& overflow_pages,
                  std::size_t max_columns, const std::function<void(std::vector<Json>)>& take);

}  // namespace sqlite_pages
}  // namespace qor::core
