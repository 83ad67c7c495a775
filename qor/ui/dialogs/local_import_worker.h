#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <QString>
#include <QThread>

#include "qor/core/catalogue/database.h"

namespace qor::ui {

// Turns a folder of texture maps into a library material on its own thread: finds the maps,
// copies them flat into materials/<id>/textures, derives a roughness map from a glossiness map,
// writes the MaterialX document and the USD stage, a thumbnail, and stores the catalogue row
// with the source "local". Reports the start of each step, then completed or failed; it cannot
// be cancelled. It opens its own catalogue connection on the given catalogue's file, so it
// touches nothing of the object that made it.
class LocalImportWorker : public QThread {
    Q_OBJECT

public:
    static constexpr std::array<const char*, 7> IMPORT_STEPS = {
        "Detecting maps",       "Copying textures", "Analysing copies",  "Generating MaterialX",
        "Generating USD",       "Generating thumbnail", "Saving to library",
    };
    static constexpr const char* NO_MAPS_MESSAGE = "No recognisable PBR texture maps found in this folder.";

    LocalImportWorker(const core::Database& db, std::filesystem::path folder, std::string material_id,
                      std::string name, std::string category, std::vector<std::string> tags,
                      QObject* parent = nullptr);

    const std::string& material_id() const { return m_material_id; }

signals:
    void progress(int step, const QString& label);
    void completed(const QString& material_id);
    void failed(const QString& message);

protected:
    void run() override;

private:
    void import();
    void step(int index);

    const std::filesystem::path m_db_path;
    const std::filesystem::path m_folder;
    std::string m_material_id;  // another when the library holds this one already (completed names it)
    const std::string m_name;
    const std::string m_category;
    const std::vector<std::string> m_tags;
};

}  // namespace qor::ui
