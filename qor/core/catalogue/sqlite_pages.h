#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qor/core/common/json_text.h"

// Reading a database file page by page, in SQLite's own file format, without SQLite: for a file
// whose schema can no longer be read. Every loop is bounded by the file: each page is read a
// small fixed number of times at most, each cell offset of a page once, each overflow page by
// one cell only, and a record is handed on or dropped as soon as it is parsed.
namespace qor::core {

// How the pages of a damaged file were read one by one: the page size and reserved bytes
// taken (the reading under which the most pages are well formed), the database's size in pages
// of that size (as its log's last commit left it, else as the file holds it), the reads of such
// pages (each page is read a small fixed number of times at most), every byte read (the trial
// of the page sizes included), the cells whose record was put together from the page and its
// overflow, the pages the file's write-ahead log ("-wal") gave in place of the file's own, and
// the pages passed over as free.
struct PageScan {
    std::uint32_t page_size = 0;
    std::uint32_t reserved = 0;
    std::uint64_t file_pages = 0;
    std::uint64_t pages_read = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t cells_read = 0;
    std::uint64_t log_pages = 0;
    std::uint64_t free_pages = 0;
};

namespace sqlite_pages {

// The pages of one database file, by number from 1, as the database holds them: the pages of
// its write-ahead log beside it ("-wal") that the log's last commit made part of the database
// in place of the file's own. Neither file is ever changed.
class PageReader {
public:
    explicit PageReader(const std::filesystem::path& path);

    // Takes the reading (page size and reserved bytes) under which the most pages are well
    // formed; false when no page is well formed under any.
    bool choose_reading();

    // The bytes of the file and its log.
    std::uint64_t file_size() const { return m_size + m_log_size; }
    // The database's size in pages: as its log's last commit left it, else as the file holds
    // it. A page within it that neither the file nor the log holds reads as absent.
    std::uint32_t page_count() const;
    // The pages within the database's size that the file holds (from 1 to this number), and
    // those past them and past the first that only the log holds, in order: together as many as
    // the two files hold, whatever size a commit claims.
    std::uint32_t pages_in_file() const;
    std::vector<std::uint32_t> pages_past_file() const;
    std::uint32_t usable() const { return m_scan.page_size - m_scan.reserved; }

    // Reads page `number` into `page`; false when there is no such page or it cannot be read.
    bool read(std::uint32_t number, std::vector<std::uint8_t>& page);

    // The pages the database's free list names (those whose rows were deleted); none when the
    // list cannot be true (it is then not followed at all).
    std::unordered_set<std::uint32_t> free_pages();

    // What of the log or the free list was not taken, and why.
    const std::vector<std::string>& problems() const { return m_problems; }

    PageScan figures() const;
    void count_cell() { ++m_scan.cells_read; }

private:
    // What the first 100 bytes of the database say of it.
    struct Header {
        bool found = false;
        std::uint32_t page_size = 0;
        std::uint32_t reserved = 0;
        std::uint32_t free_trunk = 0;
    };
    static Header header_of(const std::uint8_t* bytes);
    void read_log(const std::filesystem::path& path);
    void forget_log(const std::string& why);
    bool read_at(std::ifstream& in, std::uint64_t offset, std::uint8_t* into, std::size_t bytes);

    std::ifstream m_in;
    std::ifstream m_log;
    std::uint64_t m_size = 0;
    std::uint64_t m_log_size = 0;
    Header m_file_header;
    Header m_header;
    // The log's pages of the database as of its last commit: where each page's latest bytes
    // start in the log, and the database's size in pages after that commit (0: no commit).
    std::uint32_t m_log_page_size = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> m_log_pages;
    std::uint32_t m_log_database_pages = 0;
    // The page size and reserve taken, and what has been read so far (file_pages is filled in
    // by figures()).
    PageScan m_scan;
    std::vector<std::string> m_problems;
};

// The values of one stored record; none when it does not parse, ends before or after the end of
// `payload`, or holds more columns than `max_columns`.
std::optional<std::vector<Json>> parse_record(const std::vector<std::uint8_t>& payload, std::size_t max_columns);

// What a page is to the overflow chains of the cells read so far, by page number; a page not
// marked is unread.
enum class Overflow : std::uint8_t { Unread, Taken, NotOne };
using OverflowMarks = std::unordered_map<std::uint32_t, Overflow>;

// Hands each record of a table leaf page, with its row number, to `take`, as soon as it is
// parsed: each cell offset
// once, in the order of the offsets. A cell is passed over only when it starts inside a cell
// before it whose record parsed; a cell whose record does not parse (it runs short, it is not
// exactly as long as the cell says, its overflow runs into a page another cell's overflow has
// taken or that is no overflow page, `overflow_pages` by page number, or its size is more than
// the file holds) costs its own row only. The bytes parsed per page stay within a few times the
// page's size.
void leaf_records(PageReader& reader, const std::vector<std::uint8_t>& page, OverflowMarks& overflow_pages,
                  std::size_t max_columns, const std::function<void(std::int64_t, std::vector<Json>)>& take);

// Hands each record of an index page (leaf or interior) that lies whole on the page to `take`:
// each cell offset once, the bytes parsed within a few times the page's size. A record that
// runs on into overflow pages is passed over.
void index_records(PageReader& reader, const std::vector<std::uint8_t>& page, std::size_t max_columns,
                   const std::function<void(std::vector<Json>)>& take);

}  // namespace sqlite_pages
}  // namespace qor::core
