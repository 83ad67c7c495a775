/*
 * Runs one material import on its own thread. run() calls the entry point's import() and turns an
 * escaping exception into a log line and a failed signal. The entry point settles the id, fills
 * the textures folder and calls finish, which writes the MaterialX document and the USD stage
 * beside it, makes a thumbnail, installs the folder and stores the catalogue row. The id must be
 * settled before finish, because the file names, the row and the completed signal are all made
 * from it.
 */
#include "qor/ui/dialogs/import_worker.h"

#include <exception>
#include <optional>
#include <utility>

#include <QImage>

#include "qor/core/library/thumbnail_folder.h"
#include "qor/core/textures/materialx_builder.h"
#include "qor/core/textures/usd_builder.h"
#include "qor/ui/dialogs/import_rules.h"

namespace fs = std::filesystem;

namespace qor::ui {

MaterialImportWorker::MaterialImportWorker(const core::Database& db, std::string material_id, std::string name,
                                           std::string category, std::vector<std::string> tags,
                                           std::span<const char* const> steps, const QLoggingCategory& log,
                                           const char* log_name, QObject* parent)
    : QThread(parent)
    , m_material_id(std::move(material_id))
    , m_db_path(db.db_path())
    , m_name(std::move(name))
    , m_category(std::move(category))
    , m_tags(std::move(tags))
    , m_steps(steps)
    , m_log(log)
    , m_log_name(log_name)
{
}

void MaterialImportWorker::run()
{
    // An exception that left a QThread's run would end the whole program, so both handlers turn it
    // into failed, which the dialog can show.
    try {
        import();
    } catch (const std::exception& e) {
        qCCritical(m_log, "%s failed: %s", m_log_name, e.what());
        emit failed(QString::fromUtf8(e.what()));
    } catch (...) {
        qCCritical(m_log, "%s failed: unknown error", m_log_name);
        emit failed(QStringLiteral("unknown error"));
    }
}

// Replaces the id in place, so material_id() returns the one taken from then on. Call it before
// building paths or folders from the id.
const std::string& MaterialImportWorker::claim_unused_id(const std::filesystem::path& library_root)
{
    m_material_id = core::unused_material_id(library_root, m_material_id);
    return m_material_id;
}

void MaterialImportWorker::step(int index)
{
    // The index is not checked here: with seven labels it must lie between 0 and 6.
    emit progress(index, QString::fromUtf8(m_steps[static_cast<std::size_t>(index)]));
}

void MaterialImportWorker::finish(core::MaterialFolders& folders, const Gathered& gathered)
{
    const core::TextureSet& set = gathered.maps;
    // The shared labels come last, so with seven labels next starts at 7 - 4 = 3 and the steps
    // below report 3, 4, 5 and 6.
    int next = static_cast<int>(m_steps.size() - FINISH_STEPS.size());

    step(next++);
    const std::string stem = m_material_id + "_" + gathered.resolution;
    const fs::path mtlx_path = folders.build() / (stem + ".mtlx");
    core::MaterialXBuilder().build(m_material_id, set, mtlx_path, gathered.constants);

    step(next++);
    const fs::path usda_path = folders.build() / (stem + ".usda");
    // The stage gets the document's bare file name, since a path into the build folder would not
    // match where the row says the files end up.
    core::UsdBuilder().build(m_material_id, set, mtlx_path.filename().string(), usda_path);

    step(next++);
    fs::create_directories(folders.thumbnails());
    std::optional<std::string> thumbnail;
    const std::string source_map = thumbnail_source(set);
    // A map wins over the swatch. With neither, thumbnail stays empty and the row gets no
    // thumbnail path.
    if (!source_map.empty()) {
        thumbnail = map_thumbnail(source_map);
    } else if (gathered.swatch) {
        QImage swatch(THUMBNAIL_SIZE, THUMBNAIL_SIZE, QImage::Format_RGB888);
        swatch.fill(*gathered.swatch);
        thumbnail = thumbnail_jpeg(swatch);
    }

    step(next++);
    ImportedMaterialRow row;
    row.id = m_material_id;
    row.name = m_name;
    row.category = m_category;
    // These paths name the installed folder, although the files still lie in the build folder
    // until install.
    row.cache_path = folders.material();
    row.usda_path = folders.material() / usda_path.filename();
    row.mtlx_path = folders.material() / mtlx_path.filename();
    if (thumbnail)
        row.local_thumb_path = folders.thumbnail();
    row.resolution = gathered.resolution;
    // Measured before install, while the files are still in the build folder.
    row.cache_size_bytes = folder_size(folders.build());
    for (const auto& [channel, path] : set)
        row.available_maps.push_back(channel);
    row.tags = m_tags;
    // The files are put in place before the row that names them. If the upsert throws, keep is not
    // reached and run() reports failed.
    folders.install();
    core::Database db(m_db_path);
    db.upsert_material(row.record());
    folders.keep();
    // Recorded as the user's own, the thumbnail goes into the thumbnail folder only now.
    if (thumbnail)
        put_thumbnail(db, folders.thumbnails(), *thumbnail);
    emit completed(QString::fromStdString(m_material_id));
}

void MaterialImportWorker::put_thumbnail(core::Database& db, const fs::path& folder, const std::string& jpeg)
{
    // The material is already installed and recorded, so a failed write must not fail the import:
    // it is logged, and the second block clears the path the row was stored with. An error there
    // is logged too, and finish still reports completed.
    try {
        core::write_own_thumbnail(folder, m_material_id, jpeg);
        return;
    } catch (const std::exception& e) {
        qCWarning(m_log, "Could not write the thumbnail of %s: %s", m_material_id.c_str(), e.what());
    }
    try {
        db.set_local_thumb_path(m_material_id, "");
    } catch (const std::exception& e) {
        qCWarning(m_log, "Could not drop the thumbnail record of %s: %s", m_material_id.c_str(), e.what());
    }
}

}  // namespace qor::ui
