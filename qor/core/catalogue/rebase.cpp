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

// ?1 the old root, ?2 the new root, ?3 and ?4 the old root followed by "/" and by "0" (the
// character after "/"), ?5 and ?6 followed by "\\" and by "]". A text lies inside the old root
// when it sorts between ?3 and ?4 or between ?5 and ?6, which holds exactly for the texts that
// begin with the root and a separator, or when it is the root itself. The comparisons are of
// bytes (the columns' BINARY collation); a value that is not text never matches, since numbers
// sort before every text and blobs after. The rest is cut off by characters as SQLite counts
// them, the same count that length() gives for the root.
#define UNDER_OLD_ROOT(c) "(" c " >= ?3 AND " c " < ?4 OR " c " >= ?5 AND " c " < ?6 OR " c " = ?1)"
#define MOVED_TO(c) "?2 || substr(" c ", length(?1) + 1)"
#define REBASED(c) c " = CASE WHEN is_downloaded = 1 AND " UNDER_OLD_ROOT(c) " THEN " MOVED_TO(c) " ELSE " c " END"
// A thumbnail of the material's own (an import's, or a picture the user chose) lies in the
// library whether or not the material is downloaded.
#define THUMB_REBASED(c) c " = CASE WHEN " UNDER_OLD_ROOT(c) " THEN " MOVED_TO(c) " ELSE " c " END"

const char* const REBASE_SQL =
    "UPDATE materials SET " REBASED("cache_path") ", " REBASED("usda_path") ", " REBASED("mtlx_path")
    ", " THUMB_REBASED("local_thumb_path")
    " WHERE is_downloaded = 1 AND (" UNDER_OLD_ROOT("cache_path") " OR " UNDER_OLD_ROOT("usda_path")
    " OR " UNDER_OLD_ROOT("mtlx_path") ") OR " UNDER_OLD_ROOT("local_thumb_path");

#undef THUMB_REBASED
#undef REBASED
#undef MOVED_TO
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
    // kind count. A row changes only when at least one of its paths does (the three of a
    // downloaded material's files, its own thumbnail), and only those paths take new values.
    std::vector<int> changed(bases.size(), 0);
    connect([&](Connection& conn) {
        auto statement = conn.prepare(REBASE_SQL);
        for (std::size_t i = 0; i < bases.size(); ++i) {
            const std::string& root = bases[i].first;
            statement.bind_text(1, root);
            statement.bind_text(2, bases[i].second);
            statement.bind_text(3, root + '/');
            statement.bind_text(4, root + '0');
            statement.bind_text(5, root + '\\');
            statement.bind_text(6, root + ']');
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
