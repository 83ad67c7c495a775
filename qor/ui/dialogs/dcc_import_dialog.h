#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/ui/dialogs/import_run_dialog.h"

class QLabel;
class QTableWidget;

namespace qor::ui {

// The modal dialog that opens when a DCC sends a captured material: it shows where the capture
// came from, its texture slots and shading constants, lets the user name, categorise and tag
// the material, and imports it on a DCCCaptureWorker (runs and lifetime as ImportRunDialog
// says). The capture is outside input: values of the wrong kind count as absent, and only an
// absolute path to a regular file is previewed. The preview is decoded on a thread of its own
// ("Loading preview…" meanwhile), dropped when the dialog ends first.
class DCCImportDialog : public ImportRunDialog {
    Q_OBJECT

public:
    // Rows of the texture table: slot id and label, in the table's order.
    static constexpr std::array<std::pair<const char*, const char*>, 8> MAP_LABELS = {{
        {"diffuse", "Diffuse / Color"},
        {"roughness", "Roughness"},
        {"metalness", "Metalness"},
        {"normal", "Normal"},
        {"displacement", "Displacement"},
        {"ao", "Ambient Occlusion"},
        {"emission", "Emission"},
        {"opacity", "Opacity"},
    }};
    static constexpr std::array<std::pair<const char*, const char*>, 8> PARAM_LABELS = {{
        {"diffuse", "Base Color"},
        {"roughness", "Roughness"},
        {"metalness", "Metalness"},
        {"base_color", "Base Color"},
        {"emission", "Emission Color"},
        {"opacity", "Opacity"},
        {"ior", "IOR"},
        {"transmission", "Transmission"},
    }};
    static constexpr std::array<std::pair<const char*, const char*>, 5> DCC_NAMES = {{
        {"maya", "Maya"},
        {"blender", "Blender"},
        {"houdini", "Houdini"},
        {"ue5", "Unreal Engine 5"},
        {"c4d", "Cinema 4D"},
    }};
    static constexpr const char* DEFAULT_NAME = "Captured Material";
    static constexpr int PREVIEW_SIZE = 96;

    DCCImportDialog(core::Database& db, const QString& dcc_type, core::Json payload, QWidget* parent = nullptr);

    // The widgets a caller or a test reads; param_table is null when the capture has no
    // constants.
    struct Widgets : FormWidgets {
        QLabel* source_label = nullptr;
        QTableWidget* tex_table = nullptr;
        QTableWidget* param_table = nullptr;
    };
    const Widgets& widgets() const { return m_ui; }

    // Starts a run (the import button).
    void start_import();
    // Whether the preview is still being decoded.
    bool loading_preview() const { return task_pending(); }

    // The display name of a DCC type key; the key in upper case when it has none.
    static QString dcc_display_name(const QString& dcc_type);
    // The row label of a constant: its table entry, else the key with "_" as spaces, title-cased.
    static QString param_label(const QString& key);

signals:
    // The preview box shows what became of the preview.
    void preview_shown();

private:
    void build_ui();
    void load_preview();

    core::Database& m_db;
    QString m_dcc_type;
    core::Json m_payload;
    core::Json m_textures;
    core::Json m_params;
    Widgets m_ui;
};

}  // namespace qor::ui
