#include "qor/ui/dialogs/local_import_worker.h"

#include <exception>
#include <utility>

#include "qor/core/common/logging.h"
#include "qor/core/downloads/cache_manager.h"
#include "qor/core/textures/materialx_builder.h"
#include "qor/core/textures/texture_convert.h"
#include "qor/core/textures/texture_matcher.h"
#include "qor/core/textures/usd_builder.h"
#include "qor/ui/dialogs/import_rules.h"

QOR_LOGGER("qor.ui.import_dialog")

namespace fs = std::filesystem;

namespace qor::ui {

LocalImportWorker::LocalImportWorker(const core::Database& db, fs::path folder, std::string material_id,
                                     std::string name, std::string category, std::vector<std::string> tags,
                                     QObject* parent)
    : QThread(parent)
    , m_db_path(db.db_path())
    , m_folder(std::move(folder))
    , m_material_id(std::move(material_id))
    , m_name(std::move(name))
    , m_category(std::move(category))
    , m_tags(std::move(tags))
{
}

void LocalImportWorker::run()
{
    try {
        import();
    } catch (const std::exception& e) {
        qCCritical(lc, "Local import failed: %s", e.what());
        emit failed(QString::fromUtf8(e.what()));
    } catch (...) {
        qCCritical(lc, "Local import failed: unknown error");
        emit failed(QStringLiteral("unknown error"));
    }
}

void LocalImportWorker::step(int index)
{
    emit progress(index, QString::fromUtf8(IMPORT_STEPS[static_cast<std::size_t>(index)]));
}

void LocalImportWorker::import()
{
    step(0);
    core::TextureSet set = core::TextureMatcher::get_best_paths(m_folder);
    if (set.empty()) {
        emit failed(QString::fromUtf8(NO_MAPS_MESSAGE));
        return;
    }

    step(1);
    const std::string resolution = detect_resolution(m_folder);
    const fs::path root = fs::absolute(core::get_library_dir());
    m_material_id = core::unused_material_id(root, m_material_id);
    MaterialFolders folders(root, m_material_id);
    for (const auto& [channel, path] : set)
        copy_texture(path, folders.textures());

    step(2);
    core::texture_convert::normalize_textures(folders.textures());
    set = core::TextureMatcher::get_best_paths(folders.textures());

    step(3);
    const std::string stem = m_material_id + "_" + resolution;
    const fs::path mtlx_path = folders.build() / (stem + ".mtlx");
    core::MaterialXBuilder().build(m_material_id, set, mtlx_path);

    step(4);
    const fs::path usda_path = folders.build() / (stem + ".usda");
    core::UsdBuilder().build(m_material_id, set, mtlx_path.filename().string(), usda_path);

    step(5);
    fs::create_directories(folders.thumbnails());
    const fs::path thumb_path = folders.thumbnail();
    write_map_thumbnail(thumbnail_source(set), thumb_path);

    step(6);
    ImportedMaterialRow row;
    row.id = m_material_id;
    row.name = m_name;
    row.category = m_category;
    row.cache_path = folders.material();
    row.usda_path = folders.material() / usda_path.filename();
    row.mtlx_path = folders.material() / mtlx_path.filename();
    std::error_code ec;
    if (fs::exists(thumb_path, ec))
        row.local_thumb_path = thumb_path;
    row.resolution = resolution;
    row.cache_size_bytes = folder_size(folders.build());
    for (const auto& [channel, path] : set)
        row.available_maps.push_back(channel);
    row.tags = m_tags;
    folders.install();
    core::Database db(m_db_path);
    db.upsert_material(row.record());
    folders.keep();
    emit completed(QString::fromStdString(m_material_id));
}

}  // namespace qor::ui
