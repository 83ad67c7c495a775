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

}  // namespace

// --- Library move ------------------------------------------------------------------------

int Database::rebase_cache_paths(const std::string& old_root, const std::string& new_root)
{
    const std::string old_base = strip_trailing_separators(old_root);
    const std::string new_base = strip_trailing_separators(new_root);
    if (old_base.empty()) {
        qCWarning(lc, "Not rebasing material paths: the old library folder %s names no folder",
                  pytext::repr(old_root).c_str());
        return 0;
    }

    // A stored path lies under the old root when the rest after it is empty or starts with
    // a separator; /lib never claims /lib2/...
    auto rebased = [&](const Json& value) -> std::optional<std::string> {
        if (!value.is_string())
            return std::nullopt;
        const auto& path = value.get_ref<const std::string&>();
        if (path.empty() || path.compare(0, old_base.size(), old_base) != 0)
            return std::nullopt;
        if (path.size() > old_base.size() && path[old_base.size()] != '/' && path[old_base.size()] != '\\')
            return std::nullopt;
        return new_base + path.substr(old_base.size());
    };

    static const std::array<const char*, 3> PATH_COLUMNS = {"cache_path", "usda_path", "mtlx_path"};
    const int count = connect([&](Connection& conn) {
        const auto rows = conn.execute(
            "SELECT id, cache_path, usda_path, mtlx_path FROM materials WHERE is_downloaded = 1");
        int changed = 0;
        for (const auto& row : rows) {
            std::vector<std::string> assignments;
            Connection::Params values;
            for (const char* column : PATH_COLUMNS) {
                if (auto value = rebased(row.value(column, Json()))) {
                    assignments.push_back(std::string(column) + " = ?");
                    values.emplace_back(std::move(*value));
                }
            }
            if (assignments.empty())
                continue;
            values.push_back(row.value("id", Json()));
            conn.execute("UPDATE materials SET " + join(assignments, ", ") + " WHERE id = ?", values);
            ++changed;
        }
        return changed;
    });
    if (count != 0)
        qCInfo(lc, "Rebased %d material paths: %s -> %s", count, old_base.c_str(), new_base.c_str());
    return count;
}

}  // namespace qor::core
