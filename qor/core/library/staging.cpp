/*
 * Builds material folders under a hidden name, renames them into place when complete, and clears
 * up after tries that were cut short. A StagingFolder makes its hidden folder on construction; the
 * caller fills path() and then calls install() or install_new(), and the destructor removes the
 * folder if neither succeeded. sweep_interrupted_work() finds what a crash left behind by the same
 * suffix constants the class builds its names from, so the two sides must keep agreeing on them.
 */
#include "qor/core/library/staging.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qor/core/common/logging.h"
#include "qor/core/common/remove_tree.h"
#include "qor/core/library/layout.h"
#include "qor/core/settings/safety.h"

QOR_LOGGER("qor.core.library")

namespace fs = std::filesystem;

namespace qor::core {
namespace {

constexpr std::string_view STAGING_SUFFIX = ".partial";
constexpr std::string_view REPLACED_SUFFIX = ".old";

// The name of a material folder: an imported material's id, or a download's id, "_" and its
// resolution.
bool is_material_folder_name(std::string_view name)
{
    if (is_safe_id(name))
        return true;
    // The last underscore is the split, so earlier ones stay in the id: "old_wall_2k" is tried as
    // "old_wall" and "2k".
    const auto underscore = name.rfind('_');
    return underscore != std::string_view::npos && is_safe_id(name.substr(0, underscore))
        && is_safe_resolution(name.substr(underscore + 1));
}

// The material folder name inside a hidden name ".<name><suffix>"; none for any other name.
std::optional<std::string> hidden_material_name(std::string_view name, std::string_view suffix)
{
    // The size test demands at least one character between the dot and the suffix and keeps the
    // subtraction below from wrapping. For ".x.partial" the sizes are 10 and 8, which leaves an
    // inner name of 1 character.
    if (name.size() <= suffix.size() + 1 || name.front() != '.' || !name.ends_with(suffix))
        return std::nullopt;
    const std::string_view inner = name.substr(1, name.size() - 1 - suffix.size());
    if (!is_material_folder_name(inner))
        return std::nullopt;
    return std::string(inner);
}

// An archive of one download try: "<id>_<res>-<format>.zip".
bool is_try_archive_name(std::string_view name)
{
    if (!name.ends_with(".zip"))
        return false;
    const std::string_view stem = name.substr(0, name.size() - 4);
    // Splitting at the last dash and then at the last underscore takes "old-wall_2k-jpg.zip" apart
    // as "old-wall", "2k" and "jpg".
    const auto dash = stem.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == stem.size())
        return false;
    for (const char c : stem.substr(dash + 1)) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    const std::string_view material = stem.substr(0, dash);
    const auto underscore = material.rfind('_');
    return underscore != std::string_view::npos && is_safe_id(material.substr(0, underscore))
        && is_safe_resolution(material.substr(underscore + 1));
}

// Looks at the entry itself and does not follow a link, so a link to a folder is reported as a
// link. An absent path gives not_found instead of an exception.
fs::file_type type_of(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type();
}

int sweep_materials(const fs::path& materials)
{
    int count = 0;
    std::error_code ec;
    // A folder that is missing or cannot be opened sets ec and ends the loop at once, so a library
    // without it counts 0.
    for (fs::directory_iterator it(materials, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        const std::string name = entry.filename().string();
        // Only real folders of ours: a link of that name is left as it is.
        if (type_of(entry) != fs::file_type::directory)
            continue;
        if (hidden_material_name(name, STAGING_SUFFIX)) {
            if (remove_tree_best_effort(entry))
                ++count;
            else
                qCWarning(lc, "Could not remove the unfinished folder %s", entry.c_str());
        } else if (const auto material = hidden_material_name(name, REPLACED_SUFFIX)) {
            const fs::path original = materials / *material;
            std::error_code move_ec;
            // A crash between the two renames of install() leaves only the old copy, which goes
            // back to its name. If something stands at that name, the old copy is surplus and is
            // removed.
            if (type_of(original) == fs::file_type::not_found)
                fs::rename(entry, original, move_ec);  // the replacement never arrived
            else if (!remove_tree_best_effort(entry))
                move_ec = std::make_error_code(std::errc::directory_not_empty);
            if (move_ec)
                qCWarning(lc, "Could not tidy %s: %s", entry.c_str(), move_ec.message().c_str());
            else
                ++count;
        }
    }
    return count;
}

int sweep_archives(const fs::path& downloads)
{
    int count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        if (type_of(entry) != fs::file_type::regular || !is_try_archive_name(entry.filename().string()))
            continue;
        std::error_code remove_ec;
        if (fs::remove(entry, remove_ec))
            ++count;
    }
    return count;
}

}  // namespace

// m_path is computed from m_final, not from the moved-out parameter, and relies on m_final being
// declared first in the class.
StagingFolder::StagingFolder(fs::path final_dir) : m_final(std::move(final_dir)), m_path(staging_path(m_final))
{
    // create_directories accepts a folder that already exists, so without this removal files of an
    // earlier try would end up in the new material.
    remove_tree_best_effort(m_path);  // left by a try that ended abruptly
    fs::create_directories(m_path);
}

StagingFolder::~StagingFolder()
{
    if (!m_installed)
        remove_tree_best_effort(m_path);
}

fs::path StagingFolder::staging_path(const fs::path& final_dir)
{
    return final_dir.parent_path() / ("." + final_dir.filename().string() + std::string(STAGING_SUFFIX));
}

fs::path StagingFolder::replaced_path(const fs::path& final_dir)
{
    return final_dir.parent_path() / ("." + final_dir.filename().string() + std::string(REPLACED_SUFFIX));
}

void StagingFolder::install()
{
    const fs::path old = replaced_path(m_final);
    // A leftover old copy has to go first, because a folder cannot be renamed onto one that is not
    // empty.
    remove_tree_best_effort(old);
    const bool replacing = type_of(m_final) != fs::file_type::not_found;
    if (replacing)
        fs::rename(m_final, old);
    try {
        fs::rename(m_path, m_final);
    } catch (...) {
        // The move back reports into ec instead of throwing, so the caller receives the error of
        // the move that failed first.
        std::error_code ec;
        if (replacing)
            fs::rename(old, m_final, ec);
        throw;
    }
    // Set before the old copy is removed: from here on the new folder is in place and the
    // destructor has nothing to undo.
    m_installed = true;
    if (replacing)
        remove_tree_best_effort(old);
}

void StagingFolder::install_new()
{
    // The error number is turned into the same exception type that fs::rename throws. m_installed
    // stays false then, so the destructor removes the staged folder.
    if (const int error = rename_no_replace(m_path, m_final); error != 0)
        throw fs::filesystem_error("cannot put in place", m_path, m_final,
                                   std::error_code(error, std::generic_category()));
    m_installed = true;
}

int sweep_interrupted_work(const fs::path& library_root)
{
    const int count = sweep_materials(library_root / "materials") + sweep_archives(library_root / "downloads");
    if (count > 0)
        qCInfo(lc, "Tidied %d leftovers of interrupted downloads and imports in %s", count, library_root.c_str());
    return count;
}

}  // namespace qor::core
