#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <QColor>
#include <QLoggingCategory>
#include <QString>
#include <QThread>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/core/textures/texture_set.h"

namespace qor::core {
class MaterialFolders;
}

namespace qor::ui {

// The import of one material into the library on its own thread, whatever it comes from. An
// entry point gathers the material's maps into materials/<id>/textures its own way, then hands
// them to the shared steps: the MaterialX document and the USD stage, a thumbnail (a map, else
// a swatch when the entry point has a colour for one), and the catalogue row with the source
// "local". Reports the start of each step, then completed or failed; it cannot be cancelled.
// It opens its own catalogue connection on the given catalogue's file, so it touches nothing of
// the object that made it.
class MaterialImportWorker : public QThread {
    Q_OBJECT

public:
    // The labels of the shared steps, the last ones of every entry point's steps.
    static constexpr std::array<const char*, 4> FINISH_STEPS = {
        "Generating MaterialX", "Generating USD", "Generating thumbnail", "Saving to library",
    };

    const std::string& material_id() const { return m_material_id; }

    // Whether steps end with the shared ones, for an entry point's check of its own labels.
    template <std::size_t N>
    static constexpr bool ends_with_finish_steps(const std::array<const char*, N>& steps)
    {
        if (N < FINISH_STEPS.size())
            return false;
        for (std::size_t k = 0; k < FINISH_STEPS.size(); ++k) {
            if (std::string_view(steps[N - FINISH_STEPS.size() + k]) != FINISH_STEPS[k])
                return false;
        }
        return true;
    }

signals:
    void progress(int step, const QString& label);
    void completed(const QString& material_id);
    void failed(const QString& message);

protected:
    // What an entry point hands to the shared steps.
    struct Gathered {
        core::TextureSet maps;         // the copies in the textures folder, by channel
        std::string resolution;
        core::Json constants;          // for the MaterialX document; null for none
        std::optional<QColor> swatch;  // the thumbnail's colour when no map makes one
    };

    // steps are the entry point's labels, ending with FINISH_STEPS; a failure is logged in
    // log as "<log_name> failed: <reason>".
    MaterialImportWorker(const core::Database& db, std::string material_id, std::string name, std::string category,
                         std::vector<std::string> tags, std::span<const char* const> steps,
                         const QLoggingCategory& log, const char* log_name, QObject* parent);

    // The entry point's run: gathers the maps and calls finish, or emits failed itself.
    virtual void import() = 0;
    // Reports the start of the step with that index.
    void step(int index);
    // Keeps the material's id unless the library holds it already, then takes a new one that
    // it does not (completed names the one taken); returns the id to install under.
    const std::string& claim_unused_id(const std::filesystem::path& library_root);
    // The shared steps: writes the documents and makes the thumbnail, installs the material and
    // stores its row, puts the thumbnail in place, then reports completed.
    void finish(core::MaterialFolders& folders, const Gathered& gathered);

private:
    void run() final;
    // Puts the recorded material's thumbnail into the thumbnail folder; one that cannot be
    // written is logged and no longer recorded.
    void put_thumbnail(core::Database& db, const std::filesystem::path& folder, const std::string& jpeg);

    std::string m_material_id;
    const std::filesystem::path m_db_path;
    const std::string m_name;
    const std::string m_category;
    const std::vector<std::string> m_tags;
    const std::span<const char* const> m_steps;
    const QLoggingCategory& m_log;
    const char* const m_log_name;
};

}  // namespace qor::ui
