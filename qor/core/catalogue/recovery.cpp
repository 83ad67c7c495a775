#include "qor/core/catalogue/recovery.h"

// Damaged catalogue files: the structure check, keeping a file aside, and reading what is left
// of the user's data into a new catalogue.

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include <sqlite3.h>

#include "qor/core/catalogue/catalogue_internal.h"
#include "qor/core/common/logging.h"
#include "qor/platform/folders.h"

QOR_LOGGER("qor.core.database")

namespace fs = std::filesystem;

namespace qor::core {

using namespace catalogue_detail;

namespace {

// A read-only connection that never writes to the file it reads (no journal change, no
// checkpoint), closed with its owner.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const fs::path& path)
    {
        const int rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            std::string message = m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            throw DatabaseError(message, rc);
        }
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~ReadOnlyFile() { sqlite3_close_v2(m_db); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    sqlite3* handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

bool is_damage_code(int rc)
{
    const int primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Json column_of(sqlite3_stmt* stmt, int i)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT:
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
        return Json::binary(std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt, i)));
    }
    default: return nullptr;
    }
}

std::string text_value(const Json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t int_value(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end())
        return 0;
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_number_float())
        return static_cast<std::int64_t>(it->get<double>());
    return 0;
}

bool non_empty_list(const Json& row, const char* key)
{
    const std::string text = text_value(row, key);
    return !text.empty() && text != "[]" && text != "{}";
}

// Sources whose rows the start-up sync makes again from the saved manifest.
bool rebuilt_by_sync(const std::string& source)
{
    return source == "ambientcg";
}

// Whether a material row holds anything of the user's: the rows the sync cannot make again,
// and the synced rows the user has touched.
bool holds_user_data(const Json& row)
{
    if (!rebuilt_by_sync(text_value(row, "source")))
        return true;
    return !text_value(row, "notes").empty() || int_value(row, "is_favorite") != 0 || non_empty_list(row, "ai_tags")
        || int_value(row, "times_applied") != 0 || int_value(row, "is_downloaded") != 0
        || (row.contains("last_used") && !row["last_used"].is_null())
        || (row.contains("local_thumb_path") && !row["local_thumb_path"].is_null());
}

// Reads every row of one table in rowid order through the file's own schema. A damaged stretch
// ends the scan there; it starts again past it, further each time the same place fails, so the
// rows beyond a damaged page are still read. True when the whole table was read.
bool scan_table(sqlite3* db, const std::string& table, const std::function<void(Json)>& keep,
                std::vector<std::string>& problems)
{
    const std::string sql = "SELECT rowid, * FROM " + table + " NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        problems.push_back(table + ": " + sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return false;
    }
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr int max_failures = 64;
    std::int64_t from = lowest;
    std::int64_t skip = 0;
    int failures = 0;
    bool whole = true;
    for (;;) {
        sqlite3_reset(stmt);
        sqlite3_bind_int64(stmt, 1, from);
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const std::int64_t rowid = sqlite3_column_int64(stmt, 0);
            Json row = Json::object();
            const int count = sqlite3_column_count(stmt);
            for (int i = 1; i < count; ++i)
                row[sqlite3_column_name(stmt, i)] = column_of(stmt, i);
            keep(std::move(row));
            skip = 0;
            if (rowid == std::numeric_limits<std::int64_t>::max()) {
                rc = SQLITE_DONE;
                break;
            }
            from = rowid + 1;
        }
        if (rc == SQLITE_DONE)
            break;
        whole = false;
        problems.push_back(table + " from row " + (from == lowest ? std::string("1") : std::to_string(from)) + ": "
                           + sqlite3_errmsg(db));
        if (++failures > max_failures)
            break;
        skip = skip == 0 ? 1 : skip * 2;
        const std::int64_t base = from == lowest ? 0 : from;
        if (skip > std::numeric_limits<std::int64_t>::max() / 4 || base > std::numeric_limits<std::int64_t>::max() - skip)
            break;
        from = base + skip;
    }
    sqlite3_finalize(stmt);
    return whole;
}

// ---------------------------------------------------------------------------------------
// Reading the file's pages one by one, for a file whose schema cannot be read.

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

class PageReader {
public:
    explicit PageReader(const fs::path& path) : m_in(path, std::ios::binary)
    {
        if (!m_in)
            return;
        m_in.seekg(0, std::ios::end);
        m_size = static_cast<std::uint64_t>(m_in.tellg());
        std::array<std::uint8_t, 100> header{};
        m_in.seekg(0);
        m_in.read(reinterpret_cast<char*>(header.data()), header.size());
        const bool magic = m_in.gcount() == 100 && std::memcmp(header.data(), "SQLite format 3", 16) == 0;
        if (magic) {
            const std::uint32_t size = be(header.data() + 16, 2);
            if (size == 1 || (size >= 512 && size <= 32768 && (size & (size - 1)) == 0))
                m_page_size = size == 1 ? 65536 : size;
            m_reserved = header[20];
            m_freelist_trunk = be(header.data() + 32, 4);
        }
        if (m_page_size == 0)
            m_page_size = guess_page_size();
        m_in.clear();
    }

    bool valid() const { return m_page_size != 0 && m_size >= m_page_size; }
    std::uint32_t page_count() const { return static_cast<std::uint32_t>(m_size / m_page_size); }
    std::uint32_t usable() const { return m_page_size - m_reserved; }

    bool read(std::uint32_t number, std::vector<std::uint8_t>& page)
    {
        if (number == 0 || number > page_count())
            return false;
        page.resize(m_page_size);
        m_in.clear();
        m_in.seekg(static_cast<std::streamoff>(number - 1) * m_page_size);
        m_in.read(reinterpret_cast<char*>(page.data()), m_page_size);
        return static_cast<std::uint32_t>(m_in.gcount()) == m_page_size;
    }

    // The pages the file's free list names (those whose rows were deleted), as far as it can
    // be followed.
    std::set<std::uint32_t> free_pages()
    {
        std::set<std::uint32_t> pages;
        std::vector<std::uint8_t> page;
        std::uint32_t trunk = m_freelist_trunk;
        while (trunk != 0 && !pages.count(trunk) && read(trunk, page)) {
            pages.insert(trunk);
            const std::uint32_t leaves = be(page.data() + 4, 4);
            for (std::uint32_t i = 0; i < leaves && 8 + 4 * (i + 1) <= m_page_size; ++i)
                pages.insert(be(page.data() + 8 + 4 * i, 4));
            trunk = be(page.data(), 4);
        }
        return pages;
    }

private:
    // The page size under which the pages begin as b-tree pages: a multiple of the true size
    // looks as good, a fraction of it much worse, so the smallest size that looks as good as
    // the best is taken.
    std::uint32_t guess_page_size()
    {
        std::vector<std::pair<std::uint32_t, double>> looks;
        double best = 0;
        for (std::uint32_t size : {512u, 1024u, 2048u, 4096u, 8192u, 16384u, 32768u, 65536u}) {
            if (m_size < 2ull * size)
                continue;
            std::uint64_t hits = 0;
            const std::uint64_t pages = std::min<std::uint64_t>(m_size / size, 4000);
            std::array<std::uint8_t, 8> head{};
            for (std::uint64_t n = 2; n <= pages; ++n) {
                m_in.clear();
                m_in.seekg(static_cast<std::streamoff>((n - 1) * size));
                m_in.read(reinterpret_cast<char*>(head.data()), head.size());
                const std::uint8_t type = head[0];
                const std::uint32_t cells = be(head.data() + 3, 2);
                const std::uint32_t content = be(head.data() + 5, 2);
                if ((type == 0x0D || type == 0x05 || type == 0x0A || type == 0x02) && cells * 2 < size
                    && content < size && head[7] < 64)
                    ++hits;
            }
            const double fraction = static_cast<double>(hits) / static_cast<double>(pages - 1);
            looks.emplace_back(size, fraction);
            best = std::max(best, fraction);
        }
        for (const auto& [size, fraction] : looks)
            if (best > 0 && fraction >= best * 0.9)
                return size;
        return 0;
    }

    std::ifstream m_in;
    std::uint64_t m_size = 0;
    std::uint32_t m_page_size = 0;
    std::uint32_t m_reserved = 0;
    std::uint32_t m_freelist_trunk = 0;
};

// The values of one stored record; none when it does not parse.
std::optional<std::vector<Json>> parse_record(const std::vector<std::uint8_t>& payload)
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
        if (n == 0 || type == 10 || type == 11 || type < 0)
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

// The records of one table leaf page, their overflow followed; a cell that does not parse is
// left out.
std::vector<std::vector<Json>> leaf_records(PageReader& reader, const std::vector<std::uint8_t>& page)
{
    std::vector<std::vector<Json>> records;
    const std::uint32_t usable = reader.usable();
    const std::uint32_t cells = be(page.data() + 3, 2);
    const std::int64_t max_local = usable - 35;
    const std::int64_t min_local = (static_cast<std::int64_t>(usable) - 12) * 32 / 255 - 23;
    std::vector<std::uint8_t> overflow;
    for (std::uint32_t i = 0; i < cells && 8 + 2 * (i + 1) <= usable; ++i) {
        const std::uint32_t offset = be(page.data() + 8 + 2 * i, 2);
        if (offset < 8 || offset >= usable)
            continue;
        const std::uint8_t* p = page.data() + offset;
        const std::uint8_t* end = page.data() + usable;
        std::int64_t size = 0;
        std::int64_t rowid = 0;
        int n = read_varint(p, end, size);
        if (n == 0 || size < 0 || size > 1'000'000'000)
            continue;
        p += n;
        n = read_varint(p, end, rowid);
        if (n == 0)
            continue;
        p += n;
        std::int64_t local = size;
        if (size > max_local) {
            const std::int64_t k = min_local + (size - min_local) % (usable - 4);
            local = k <= max_local ? k : min_local;
        }
        if (local > end - p)
            continue;
        std::vector<std::uint8_t> payload(p, p + local);
        if (local < size) {
            if (4 > end - (p + local))
                continue;
            std::uint32_t next = be(p + local, 4);
            std::set<std::uint32_t> seen;
            while (static_cast<std::int64_t>(payload.size()) < size && next != 0 && seen.insert(next).second
                   && reader.read(next, overflow)) {
                const std::int64_t take =
                    std::min<std::int64_t>(size - static_cast<std::int64_t>(payload.size()), usable - 4);
                payload.insert(payload.end(), overflow.begin() + 4, overflow.begin() + 4 + take);
                next = be(overflow.data(), 4);
            }
            if (static_cast<std::int64_t>(payload.size()) < size)
                continue;
        }
        if (auto values = parse_record(payload))
            records.push_back(std::move(*values));
    }
    return records;
}

bool all_text(const std::vector<Json>& values, std::initializer_list<std::size_t> positions)
{
    return std::all_of(positions.begin(), positions.end(),
                       [&](std::size_t i) { return i < values.size() && values[i].is_string(); });
}

// The catalogue's rows found by reading the file's table leaf pages, outside its free list.
void scan_pages(const fs::path& path, CatalogueSalvage& salvage)
{
    PageReader reader(path);
    if (!reader.valid()) {
        salvage.problems.push_back("pages: the file holds no readable page");
        return;
    }
    const std::set<std::uint32_t> free = reader.free_pages();
    const std::vector<std::string>& columns = material_columns();
    std::vector<std::vector<std::vector<Json>>> three_text_pages;
    std::vector<std::uint8_t> page;
    for (std::uint32_t number = 2; number <= reader.page_count(); ++number) {
        if (free.count(number) || !reader.read(number, page) || page[0] != 0x0D)
            continue;
        std::vector<std::vector<Json>> threes;
        for (auto& values : leaf_records(reader, page)) {
            const std::size_t count = values.size();
            if ((count == columns.size() || count == columns.size() - 1) && all_text(values, {0, 1, 2, 4})) {
                Json row = Json::object();
                for (std::size_t i = 0; i < count; ++i)
                    row[columns[i]] = std::move(values[i]);
                if (holds_user_data(row))
                    salvage.materials.push_back(std::move(row));
            } else if (count == 3 && all_text(values, {0, 1, 2})) {
                threes.push_back(std::move(values));
            }
        }
        if (!threes.empty())
            three_text_pages.push_back(std::move(threes));
    }
    // Collections and their members both hold three texts; a page belongs to one table, and a
    // page of members names materials where a page of collections names collections.
    std::unordered_set<std::string> material_ids;
    for (const Json& row : salvage.materials)
        material_ids.insert(text_value(row, "id"));
    for (auto& threes : three_text_pages) {
        const bool members = std::any_of(threes.begin(), threes.end(), [&](const std::vector<Json>& values) {
            return material_ids.count(values[1].get<std::string>()) > 0;
        });
        for (auto& values : threes) {
            if (members)
                salvage.members.push_back(
                    {{"collection_id", values[0]}, {"material_id", values[1]}, {"added_at", values[2]}});
            else
                salvage.collections.push_back({{"id", values[0]}, {"name", values[1]}, {"created_at", values[2]}});
        }
    }
}

template <typename Key>
void merge_rows(std::vector<Json>& into, std::vector<Json>&& more, Key key)
{
    std::set<std::string> seen;
    for (const Json& row : into)
        seen.insert(key(row));
    for (Json& row : more) {
        if (seen.insert(key(row)).second)
            into.push_back(std::move(row));
    }
}

std::string two_digits(int value)
{
    return (value < 10 ? "0" : "") + std::to_string(value);
}

}  // namespace

bool is_damaged_catalogue_error(const DatabaseError& error)
{
    return is_damage_code(error.code());
}

std::optional<std::string> check_catalogue(const fs::path& db_path, const std::atomic<bool>* cancelled)
{
    std::unique_ptr<ReadOnlyFile> file;
    try {
        file = std::make_unique<ReadOnlyFile>(db_path);
    } catch (const DatabaseError& e) {
        if (is_damage_code(e.code()))
            return std::string(e.what());
        throw;
    }
    if (cancelled != nullptr)
        sqlite3_progress_handler(
            file->handle(), 1000,
            [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
            const_cast<std::atomic<bool>*>(cancelled));
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(file->handle(), "PRAGMA quick_check", -1, &stmt, nullptr);
    std::optional<std::string> found;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            const std::string line = text != nullptr ? text : "";
            if (line != "ok")
                found = line;
            rc = SQLITE_OK;
        }
    }
    const std::string message = sqlite3_errmsg(file->handle());
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        if (is_damage_code(rc))
            return message;
        throw OperationalError(message, rc);
    }
    return found;
}

fs::path check_stamp_path(const fs::path& db_path)
{
    fs::path stamp = db_path;
    stamp.replace_extension(".checked");
    return stamp;
}

bool catalogue_check_due(const fs::path& db_path, bool last_close_clean, std::chrono::system_clock::time_point now)
{
    if (!last_close_clean)
        return true;
    std::error_code ec;
    const auto written = fs::last_write_time(check_stamp_path(db_path), ec);
    if (ec)
        return true;
    const auto checked = std::chrono::file_clock::to_sys(written);
    return now - checked >= std::chrono::hours(24) || checked > now + std::chrono::hours(24);
}

void note_catalogue_checked(const fs::path& db_path)
{
    const fs::path stamp = check_stamp_path(db_path);
    std::ofstream out(stamp, std::ios::trunc);
    out << "The catalogue's structure was last checked when this file was written.\n";
    out.close();
    std::error_code ec;
    fs::last_write_time(stamp, fs::file_time_type::clock::now(), ec);
}

CatalogueSalvage salvage_catalogue(const fs::path& db_path)
{
    CatalogueSalvage salvage;
    bool schema_read = false;
    bool whole = true;
    try {
        ReadOnlyFile file(db_path);
        sqlite3* db = file.handle();
        // The schema is read by the first statement; a file whose schema is damaged fails here.
        char* error = nullptr;
        if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &error) == SQLITE_OK) {
            schema_read = true;
            salvage.method = "tables";
            whole = scan_table(db, "materials",
                               [&](Json row) {
                                   if (holds_user_data(row))
                                       salvage.materials.push_back(std::move(row));
                               },
                               salvage.problems)
                && whole;
            whole = scan_table(db, "collections", [&](Json row) { salvage.collections.push_back(std::move(row)); },
                               salvage.problems)
                && whole;
            whole = scan_table(db, "collection_members", [&](Json row) { salvage.members.push_back(std::move(row)); },
                               salvage.problems)
                && whole;
        } else {
            salvage.problems.push_back(std::string("schema: ") + (error != nullptr ? error : "unreadable"));
        }
        sqlite3_free(error);
    } catch (const DatabaseError& e) {
        salvage.problems.push_back(std::string("open: ") + e.what());
    }
    if (!schema_read || !whole) {
        // What the tables could not give, the pages may: rows not read already are added.
        CatalogueSalvage pages;
        scan_pages(db_path, pages);
        if (!schema_read)
            salvage.method = "pages";
        merge_rows(salvage.materials, std::move(pages.materials), [](const Json& r) { return text_value(r, "id"); });
        merge_rows(salvage.collections, std::move(pages.collections),
                   [](const Json& r) { return text_value(r, "id"); });
        merge_rows(salvage.members, std::move(pages.members), [](const Json& r) {
            return text_value(r, "collection_id") + '\n' + text_value(r, "material_id");
        });
        for (auto& problem : pages.problems)
            salvage.problems.push_back(std::move(problem));
    }
    for (const std::string& problem : salvage.problems)
        qCWarning(lc, "Reading the damaged catalogue %s: %s", db_path.c_str(), problem.c_str());
    qCInfo(lc, "Read from the damaged catalogue %s (%s): %zu materials, %zu collections, %zu members",
           db_path.c_str(), salvage.method.c_str(), salvage.materials.size(), salvage.collections.size(),
           salvage.members.size());
    return salvage;
}

fs::path keep_catalogue_aside(const fs::path& db_path, std::chrono::system_clock::time_point now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const std::string date = std::to_string(local.tm_year + 1900) + two_digits(local.tm_mon + 1)
        + two_digits(local.tm_mday) + "-" + two_digits(local.tm_hour) + two_digits(local.tm_min)
        + two_digits(local.tm_sec);
    const fs::path folder = db_path.parent_path();
    const std::string stem = db_path.stem().string();
    const std::string extension = db_path.extension().string();
    const auto taken = [](const fs::path& p) {
        std::error_code ec;
        return fs::exists(p, ec) || fs::exists(p.string() + "-wal", ec) || fs::exists(p.string() + "-shm", ec);
    };
    fs::path kept = folder / (stem + ".damaged-" + date + extension);
    for (int n = 2; taken(kept); ++n)
        kept = folder / (stem + ".damaged-" + date + "-" + std::to_string(n) + extension);

    // The journal files go first and come back when the file itself cannot move: a new file
    // under the old name must never meet the old file's journal.
    std::vector<std::pair<fs::path, fs::path>> moved;
    const auto undo = [&] {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            std::error_code ec;
            fs::rename(it->second, it->first, ec);
        }
    };
    try {
        for (const char* suffix : {"-wal", "-shm"}) {
            const fs::path from = db_path.string() + suffix;
            std::error_code ec;
            if (!fs::exists(from, ec))
                continue;
            const fs::path to = kept.string() + suffix;
            fs::rename(from, to);
            moved.emplace_back(from, to);
        }
        fs::rename(db_path, kept);
    } catch (...) {
        undo();
        throw;
    }
    qCWarning(lc, "Kept the damaged catalogue %s as %s", db_path.c_str(), kept.c_str());
    return kept;
}

SalvageCount restore_salvage(Database& db, const CatalogueSalvage& salvage)
{
    SalvageCount count;
    // The user's columns, and a download's bookkeeping, onto a row the sync has made again.
    static const std::array<const char*, 14> user_columns = {
        "notes",          "is_favorite", "ai_tags",           "ai_tag_metadata", "times_applied",
        "first_used",     "last_used",   "local_thumb_path",  "is_downloaded",   "cached_resolution",
        "cache_path",     "cache_size_bytes", "usda_path",    "mtlx_path",
    };
    const auto tally = [&count](const Json& row) {
        if (!text_value(row, "notes").empty())
            ++count.notes;
        if (int_value(row, "is_favorite") != 0)
            ++count.favourites;
        if (non_empty_list(row, "ai_tags"))
            ++count.ai_tagged;
        if (int_value(row, "times_applied") != 0)
            ++count.used;
    };
    const auto skipped = [](const char* what, const std::string& key, const std::exception& e) {
        qCWarning(lc, "Not carried over from the damaged catalogue: %s %s: %s", what, key.c_str(), e.what());
    };

    db.connect([&](Connection& conn) {
        std::unordered_set<std::string> present;
        for (const Json& row : conn.execute("SELECT id FROM materials"))
            present.insert(row["id"].get<std::string>());

        std::string update = "UPDATE materials SET ";
        for (std::size_t i = 0; i < user_columns.size(); ++i)
            update += std::string(i ? ", " : "") + user_columns[i] + " = COALESCE(?" + std::to_string(i + 2) + ", "
                + user_columns[i] + ")";
        update += " WHERE id = ?1";

        const std::vector<std::string>& columns = material_columns();
        for (const Json& row : salvage.materials) {
            const std::string id = text_value(row, "id");
            const std::string source = text_value(row, "source");
            try {
                if (present.count(id)) {
                    Connection::Params params{id};
                    for (const char* column : user_columns)
                        params.push_back(row.contains(column) ? row[column] : Json());
                    conn.execute(update, params);
                    if (conn.changes() > 0)
                        tally(row);
                } else if (!rebuilt_by_sync(source)) {
                    std::vector<std::string> names;
                    Connection::Params params;
                    for (const std::string& column : columns) {
                        if (row.contains(column)) {
                            names.push_back(column);
                            params.push_back(row[column]);
                        }
                    }
                    std::string marks;
                    for (std::size_t i = 0; i < names.size(); ++i)
                        marks += i ? ", ?" : "?";
                    conn.execute("INSERT OR IGNORE INTO materials (" + join(names, ", ") + ") VALUES (" + marks + ")",
                                 params);
                    if (conn.changes() > 0) {
                        present.insert(id);
                        tally(row);
                        if (source != "tarnwick")
                            ++count.own_materials;
                    }
                }
            } catch (const DatabaseError& e) {
                skipped("material", id, e);
            }
        }
        for (const Json& row : salvage.collections) {
            try {
                conn.execute("INSERT OR IGNORE INTO collections (id, name, created_at) VALUES (?, ?, ?)",
                             {row.value("id", Json()), row.value("name", Json()), row.value("created_at", Json())});
                if (conn.changes() > 0)
                    ++count.collections;
            } catch (const DatabaseError& e) {
                skipped("collection", text_value(row, "name"), e);
            }
        }
        for (const Json& row : salvage.members) {
            const std::string material_id = text_value(row, "material_id");
            if (!present.count(material_id))
                continue;
            try {
                conn.execute(
                    "INSERT OR IGNORE INTO collection_members (collection_id, material_id, added_at) VALUES (?, ?, ?)",
                    {row.value("collection_id", Json()), material_id, row.value("added_at", Json())});
                if (conn.changes() > 0)
                    ++count.members;
            } catch (const DatabaseError& e) {
                skipped("collection member", material_id, e);
            }
        }
    });
    qCInfo(lc,
           "Carried over from the damaged catalogue: %d notes, %d favourites, %d collections with %d members, "
           "%d AI-tagged, %d used, %d own materials",
           count.notes, count.favourites, count.collections, count.members, count.ai_tagged, count.used,
           count.own_materials);
    return count;
}

}  // namespace qor::core
