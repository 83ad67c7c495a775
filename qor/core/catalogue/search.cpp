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

std::vector<MaterialRecord> Database::search_materials(std::string_view query, const SearchFilters& filters)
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
    std::string sql = "SELECT m.* FROM materials m" + join_text;
    if (!conditions.empty())
        sql += " WHERE " + join(conditions, " AND ");
    sql += " ORDER BY m.name";
    if (filters.limit != 0) {
        sql += " LIMIT ?";
        params.emplace_back(filters.limit);
    }
    try {
        return query_materials(sql, params);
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
