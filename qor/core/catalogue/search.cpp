#include "qor/core/catalogue/database.h"

// Full-text search, filters and facet counts.

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include <QChar>
#include <QUuid>
#include <sqlite3.h>

#include "qor/core/catalogue/catalogue_internal.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/common/timestamps.h"
#include "qor/platform/folders.h"

QOR_LOGGER("qor.core.database")

namespace qor::core {

using namespace catalogue_detail;

namespace {

// Decodes one UTF-8 sequence; a malformed byte comes back as U+FFFD and one byte consumed.
char32_t next_code_point(std::string_view text, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + extra >= text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return cp;
}

bool is_word_char(char32_t cp)
{
    if (cp == '_')
        return true;
    if (cp < 0x80)
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    if (cp == 0xFFFD)
        return false;
    return QChar::isLetterOrNumber(cp);
}

}  // namespace

std::string fts_query(std::string_view query)
{
    std::string out;
    std::size_t i = 0;
    while (i < query.size()) {
        std::size_t start = i;
        char32_t cp = next_code_point(query, i);
        if (!is_word_char(cp))
            continue;
        std::size_t end = i;
        while (end < query.size()) {
            std::size_t next = end;
            if (!is_word_char(next_code_point(query, next)))
                break;
            end = next;
        }
        if (!out.empty())
            out += ' ';
        out += '"';
        out.append(query.substr(start, end - start));
        out += "\"*";
        i = end;
    }
    return out;
}

namespace {

// The FROM and WHERE part of a search, with its bound values in order.
struct SearchClause {
    std::string from_where;
    Connection::Params params;
    std::string fts;               // the full-text query, empty when none
    bool only_fts = false;         // the full-text condition is the only one
    bool restricted = false;       // some condition at all
};

SearchClause search_clause(std::string_view query, const SearchFilters& filters)
{
    std::string join_text;
    std::vector<std::string> conditions;
    Connection::Params params;

    if (!filters.collection_id.empty()) {
        join_text = " INNER JOIN collection_members cm ON m.id = cm.material_id";
        conditions.emplace_back("cm.collection_id = ?");
        params.emplace_back(filters.collection_id);
    }
    const std::string fts = fts_query(query);
    if (!fts.empty()) {
        conditions.emplace_back("m.rowid IN (SELECT rowid FROM materials_fts WHERE materials_fts MATCH ?)");
        params.emplace_back(fts);
    }
    if (!filters.category.empty() && filters.category != "All") {
        conditions.emplace_back("m.category = ?");
        params.emplace_back(filters.category);
    }
    if (filters.favorites_only)
        conditions.emplace_back("m.is_favorite = 1");
    if (filters.downloaded_only)
        conditions.emplace_back("m.is_downloaded = 1");
    if (!filters.source.empty() && filters.source != "All") {
        conditions.emplace_back("m.source = ?");
        params.emplace_back(filters.source);
    }
    if (!filters.resolution.empty() && filters.resolution != "All") {
        conditions.emplace_back("m.resolutions LIKE ?");
        params.emplace_back("%\"" + filters.resolution + "\"%");
    }
    SearchClause clause;
    clause.fts = fts;
    clause.restricted = !conditions.empty();
    clause.only_fts = !fts.empty() && conditions.size() == 1;
    clause.from_where = " FROM materials m" + join_text;
    if (!conditions.empty())
        clause.from_where += " WHERE " + join(conditions, " AND ");
    clause.params = std::move(params);
    return clause;
}

// The ORDER BY keys of a sort order, ahead of the name order that breaks their ties. The
// expressions match the catalogue's sort indexes word for word, so SQLite reads the rows in
// order instead of sorting them.
const char* sort_keys(std::string_view sort_order)
{
    if (sort_order == SORT_MOST_USED)
        return "COALESCE(m.times_applied, 0) DESC, ";
    if (sort_order == SORT_RECENTLY_USED)
        return "COALESCE(m.last_used, '') DESC, ";
    if (sort_order == SORT_POPULARITY)
        return "COALESCE(m.download_count, 0) DESC, ";
    return "";
}

}  // namespace

std::vector<MaterialRecord> Database::search_materials(std::string_view query, const SearchFilters& filters)
{
    SearchClause clause = search_clause(query, filters);
    std::string sql = "SELECT m.*" + clause.from_where + " ORDER BY m.name, m.id";
    if (filters.limit != 0) {
        sql += " LIMIT ?";
        clause.params.emplace_back(filters.limit);
    }
    try {
        return query_materials(sql, clause.params);
    } catch (const OperationalError& e) {
        qCWarning(lc, "Search query error (FTS5): %s", e.what());
        return {};
    }
}

namespace {

void bind_all(Connection::Statement& statement, const Connection::Params& params)
{
    for (std::size_t i = 0; i < params.size(); ++i)
        statement.bind(static_cast<int>(i + 1), params[i]);
}

void append_id(std::vector<std::string>& ids, sqlite3_stmt* stmt, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    ids.emplace_back(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// The catalogue's highest rowid (0 when empty or when every rowid is negative).
std::size_t highest_rowid(Connection& conn)
{
    std::int64_t highest = 0;
    auto statement = conn.prepare("SELECT max(rowid) FROM materials");
    if (statement.step())
        highest = statement.column_int(0);
    while (statement.step()) {
    }
    return static_cast<std::size_t>(std::max<std::int64_t>(highest, 0));
}

// Below this share of the catalogue a filtered result is sorted on its own; above it, the
// whole catalogue is read in order from the sort index and the matches are picked out, which
// costs one pass over a narrow index instead of a lookup and a sort step per match.
constexpr std::size_t DIRECT_SORT_SHARE = 16;

}  // namespace

std::vector<std::string> Database::material_ids(std::string_view query, const SearchFilters& filters,
                                                std::string_view sort_order)
{
    SearchClause clause = search_clause(query, filters);
    const std::string order = std::string(" ORDER BY ") + sort_keys(sort_order) + "m.name, m.id";
    const auto limit = filters.limit > 0 ? static_cast<std::size_t>(filters.limit) : SIZE_MAX;
    try {
        return connect([&](Connection& conn) {
            // The statements below read one snapshot, so a commit elsewhere cannot fall between them.
            if (!conn.in_transaction())
                exec(conn.handle(), "BEGIN");
            std::vector<std::string> ids;
            if (!clause.restricted) {
                // Room for every row at once: growing the list row by row copied it over and over
                // into fresh memory, most of a whole-catalogue refresh's time. The highest rowid
                // is found in one step and bounds the row count but for deleted rows.
                ids.reserve(std::min(highest_rowid(conn), limit));
                auto statement = conn.prepare("SELECT m.id FROM materials m" + order);
                while (ids.size() < limit && statement.step())
                    append_id(ids, statement.handle(), 0);
                return ids;
            }

            // Which rows match, in no order. The full-text index alone answers a bare query; a
            // stale entry there is harmless, since only catalogue rows are read below.
            std::vector<std::int64_t> matches;
            std::int64_t highest = 0;
            bool negative = false;
            {
                auto statement = clause.only_fts
                    ? conn.prepare("SELECT rowid FROM materials_fts WHERE materials_fts MATCH ?")
                    : conn.prepare("SELECT m.rowid" + clause.from_where);
                if (clause.only_fts)
                    statement.bind_text(1, clause.fts);
                else
                    bind_all(statement, clause.params);
                while (statement.step()) {
                    const std::int64_t rowid = sqlite3_column_int64(statement.handle(), 0);
                    matches.push_back(rowid);
                    highest = std::max(highest, rowid);
                    negative = negative || rowid < 0;
                }
            }
            if (matches.empty())
                return ids;

            const auto catalogue_end = static_cast<std::int64_t>(highest_rowid(conn));
            if (negative || highest > catalogue_end
                || matches.size() * DIRECT_SORT_SHARE < static_cast<std::size_t>(std::max<std::int64_t>(catalogue_end, 0))) {
                std::string sql = "SELECT m.id" + clause.from_where + order;
                Connection::Params params = clause.params;
                if (filters.limit != 0) {
                    sql += " LIMIT ?";
                    params.emplace_back(filters.limit);
                }
                ids.reserve(std::min(matches.size(), limit));
                auto statement = conn.prepare(sql);
                bind_all(statement, params);
                while (statement.step())
                    append_id(ids, statement.handle(), 0);
                return ids;
            }

            std::vector<bool> wanted(static_cast<std::size_t>(highest) + 1, false);
            for (const std::int64_t rowid : matches)
                wanted[static_cast<std::size_t>(rowid)] = true;
            ids.reserve(std::min(matches.size(), limit));
            auto statement = conn.prepare("SELECT m.rowid, m.id FROM materials m" + order);
            sqlite3_stmt* stmt = statement.handle();
            while (ids.size() < limit && statement.step()) {
                const std::int64_t rowid = sqlite3_column_int64(stmt, 0);
                if (rowid >= 0 && rowid <= highest && wanted[static_cast<std::size_t>(rowid)])
                    append_id(ids, stmt, 1);
            }
            return ids;
        });
    } catch (const OperationalError& e) {
        qCWarning(lc, "Search query error (FTS5): %s", e.what());
        return {};
    }
}

std::vector<std::string> Database::get_categories()
{
    return connect([](Connection& conn) {
        std::vector<std::string> out;
        auto statement = conn.prepare("SELECT DISTINCT category FROM materials ORDER BY category");
        while (statement.step())
            out.push_back(statement.column_text(0).value_or(std::string()));
        return out;
    });
}

std::vector<std::string> Database::get_categories_except_source(const std::string& source)
{
    return connect([&](Connection& conn) {
        std::vector<std::string> out;
        // Steps from one category to the next along the category index, so the answer costs a
        // few seeks per category instead of a pass over every row.
        auto statement = conn.prepare(
            "WITH RECURSIVE c(category) AS ("
            " SELECT min(category) FROM materials WHERE category > ''"
            " UNION ALL"
            " SELECT (SELECT min(category) FROM materials WHERE category > c.category) FROM c"
            " WHERE c.category IS NOT NULL)"
            " SELECT category FROM c WHERE typeof(category) = 'text' AND EXISTS (SELECT 1 FROM materials AS m"
            " WHERE m.category = c.category AND (m.source IS NULL OR m.source <> ?1))"
            " ORDER BY category");
        statement.bind(1, source);
        while (statement.step())
            out.push_back(statement.column_text(0).value_or(std::string()));
        return out;
    });
}

std::vector<std::string> Database::get_sources()
{
    return connect([](Connection& conn) {
        std::vector<std::string> out;
        auto statement = conn.prepare("SELECT DISTINCT source FROM materials WHERE source IS NOT NULL ORDER BY source");
        while (statement.step())
            out.push_back(statement.column_text(0).value_or(std::string()));
        return out;
    });
}

FacetCounts Database::get_facet_counts()
{
    return connect([](Connection& conn) {
        // Inside a transaction the answer may hold this connection's uncommitted writes or an
        // older snapshot: computed afresh there and not kept.
        const bool memo_usable = !conn.in_transaction();
        std::int64_t data_version = 0;
        if (memo_usable) {
            auto statement = conn.prepare("PRAGMA data_version");
            if (statement.step())
                data_version = statement.column_int(0);
            while (statement.step()) {
            }
            const auto& memo = conn.m_facet_memo;
            if (memo && memo->data_version == data_version && memo->write_counter == conn.write_counter()
                && memo->total_changes == sqlite3_total_changes64(conn.handle()))
                return memo->counts;
        }
        FacetCounts counts;
        {
            auto statement = conn.prepare("SELECT source, COUNT(*) FROM materials WHERE source IS NOT NULL GROUP BY source");
            while (statement.step())
                counts.source[statement.column_text(0).value_or(std::string())] += statement.column_int(1);
        }
        {
            auto statement = conn.prepare("SELECT category, COUNT(*) FROM materials WHERE category IS NOT NULL GROUP BY category");
            while (statement.step())
                counts.category[statement.column_text(0).value_or(std::string())] += statement.column_int(1);
        }
        for (const auto& [source, n] : counts.source)
            counts.total += n;
        if (memo_usable)
            conn.m_facet_memo = Connection::FacetMemo{data_version, sqlite3_total_changes64(conn.handle()),
                                                      conn.write_counter(), counts};
        return counts;
    });
}

std::int64_t Database::get_material_count()
{
    return connect([](Connection& conn) {
        auto statement = conn.prepare("SELECT COUNT(*) as cnt FROM materials");
        std::int64_t count = 0;
        while (statement.step())
            count = statement.column_int(0);
        return count;
    });
}

}  // namespace qor::core
