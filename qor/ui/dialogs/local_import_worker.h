#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "qor/core/catalogue/database.h"
#include "qor/ui/dialogs/import_worker.h"

namespace qor::ui {

// The import of a folder of texture maps: finds the maps, copies them flat into
// materials/<id>/textures, derives a roughness map from a glossiness map, and goes on with the
// shared steps of MaterialImportWorker.
class LocalImportWorker : public MaterialImportWorker {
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

protected:
    void import() override;

private:
    const std::filesystem::path m_folder;
};

}  // namespace qor::ui
