/*
 * Imports a folder of texture maps by matching its files to channels, copying the matches,
 * normalising the copies and matching those again before finish takes over. The first match
 * decides what is copied, the second what the documents and the row list.
 */
#include "qor/ui/dialogs/local_import_worker.h"

#include <utility>

#include "qor/core/common/logging.h"
#include "qor/core/downloads/cache_manager.h"
#include "qor/core/textures/texture_convert.h"
#include "qor/core/textures/texture_matcher.h"
#include "qor/ui/dialogs/import_rules.h"

QOR_LOGGER("qor.ui.import_dialog")

namespace fs = std::filesystem;

namespace qor::ui {

// finish counts its step numbers back from the end of the labels, so a list that ends differently
// must not build.
static_assert(MaterialImportWorker::ends_with_finish_steps(LocalImportWorker::IMPORT_STEPS));

LocalImportWorker::LocalImportWorker(const core::Database& db, fs::path folder, std::string material_id,
                                     std::string name, std::string category, std::vector<std::string> tags,
                                     QObject* parent)
    : MaterialImportWorker(db, std::move(material_id), std::move(name), std::move(category), std::move(tags),
                           IMPORT_STEPS, lc(), "Local import", parent)
    , m_folder(std::move(folder))
{
}

void LocalImportWorker::import()
{
    step(0);
    const core::TextureSet found = core::TextureMatcher::get_best_paths(m_folder);
    if (found.empty()) {
        // Leaves before an id is claimed or a MaterialFolders exists, and without calling finish,
        // so completed does not follow.
        emit failed(QString::fromUtf8(NO_MAPS_MESSAGE));
        return;
    }

    step(1);
    Gathered gathered;
    gathered.resolution = detect_resolution(m_folder);
    const fs::path root = fs::absolute(core::get_library_dir());
    MaterialFolders folders(root, claim_unused_id(root));
    for (const auto& [channel, path] : found)
        copy_texture(path, folders.textures());

    step(2);
    core::texture_convert::normalize_textures(folders.textures());
    // Matched afresh because normalising can add a map, such as a roughness map derived from
    // glossiness, that found does not list.
    gathered.maps = core::TextureMatcher::get_best_paths(folders.textures());

    finish(folders, gathered);
}

}  // namespace qor::ui
