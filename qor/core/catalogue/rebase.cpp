#include "qor/core/catalogue/database.h"

// Moving the library: rewriting stored paths from one root to another.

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

std::string strip_trailing_separators(std::string text)
{
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    return text;
}

// ?1 the old root, ?2 the new root, ?3 the old root's length in bytes.
#define UNDER_OLD_ROOT(c) \
    "(typeof(" c ") = 'text' AND substr(CAST(" c " AS BLOB), 1, ?3) = CAST(?1 AS BLOB) AND (length(CAST(" c \
    " AS BLOB)) = ?3 OR substr(CAST(" c " AS BLOB), ?3 + 1, 1) IN (X'2F', X'5C')))"
#define REBASED(c) \
    c " = CASE WHEN " UNDER_OLD_ROOT(c) " THEN ?2 || CAST(substr(CAST(" c " AS BLOB), ?3 + 1) AS TEXT) ELSE " c " END"

const char* const REBASE_SQL =
    "UPDATE materials SET " REBASED("cache_path") ", " REBASED("usda_path") ", " REBASED("mtlx_path")
    " WHERE is_downloaded = 1 AND (" UNDER_OLD_ROOT("cache_path") " OR " UNDER_OLD_ROOT("usda_path")
    " OR " UNDER_OLD_ROOT("mtlx_path") ")";

#undef REBASED
#undef UNDER_OLD_ROOT

}  // namespace

// --- Library move ------------------------------------------------------------------------

int Database::rebase_cache_paths(const std::string& old_root, const std::string& new_root)
{
    return rebase_cache_paths(std::vector<std::pair<std::string, std::string>>{{old_root, new_root}});
}

int Database::rebase_cache_paths(const std::vector<std::pair<std::string, std::string>>& roots)
{
    std::vector<std::pair<std::string, std::string>> bases;
    for (const auto& [old_root, new_root] : roots) {
        std::string old_base = strip_trailing_separators(old_root);
        if (old_base.empty()) {
            qCWarning(lc, "Not rebasing material paths: the old library folder %s names no folder",
                      pytext::repr(old_root).c_str());
            continue;
        }
        bases.emplace_back(std::move(old_base), strip_trailing_separators(new_root));
    }
    if (bases.empty())
        return 0;

    // One statement for every row, per root, all in one transaction. A stored path lies under
    // the old root when its bytes begin with the root's and the rest is empty or starts with a
    // separator; /lib never claims /lib2/... The comparison is of bytes, so case and separator
    // kind count. A row changes only when at least one of its three paths does, and only those
    // paths take new values.
    std::vector<int> changed(bases.size(), 0);
    connect([&](Connection& conn) {
        for (std::size_t i = 0; i < bases.size(); ++i) {
            auto statement = conn.prepare(REBASE_SQL);
            statement.bind_text(1, bases[i].first);
            statement.bind_text(2, bases[i].second);
            statement.bind_int(3, static_cast<std::int64_t>(bases[i].first.size()));
            while (statement.step()) {
            }
            changed[i] = static_cast<int>(conn.changes());
        }
    });
    int count = 0;
    for (std::size_t i = 0; i < bases.size(); ++i) {
        count += changed[i];
        if (changed[i] != 0)
            qCInfo(lc, "Rebased %d material paths: %s -> %s", changed[i], bases[i].first.c_str(),
                   bases[i].second.c_str());
    }
    return count;
}

}  // namespace qor::core
