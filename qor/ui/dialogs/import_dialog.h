#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QColor>
#include <QString>

#include "qor/core/catalogue/database.h"
#include "qor/core/textures/texture_set.h"
#include "qor/ui/dialogs/import_run_dialog.h"

class QLabel;
class QMimeData;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace qor::ui {

struct PreviewImage;

// The text colour of a row of the import dialogs' map tables in the current theme: a found map
// in the main text colour, a missing one in the quiet one (its check mark or dash says which).
QColor map_row_color(bool found);

// Shows a map's preview in an import dialog's preview box: the picture; for a map too large to
// preview, a short notice with the reason as its tool tip; for anything else, a blank box.
void show_preview(QLabel* box, const PreviewImage& preview);

// The modal "Import Local Material" dialog: the user picks or drops a folder of texture maps,
// sees which maps were found and a preview, names, categorises and tags the material, and
// imports it on a LocalImportWorker (runs and lifetime as ImportRunDialog says). One run at a
// time: the folder cannot change while one runs. The folder is scanned and its preview decoded
// on a thread of their own ("Scanning…" meanwhile); a newer folder supersedes a scan still
// under way, and closing the dialog drops it.
class LocalImportDialog : public ImportRunDialog {
    Q_OBJECT

public:
    // Rows of the map table: channel id and label, in the table's order.
    static constexpr std::array<std::pair<const char*, const char*>, 9> MAP_LABELS = {{
        {"diffuse", "Diffuse / Color"},
        {"roughness", "Roughness"},
        {"glossiness", "Glossiness → Roughness"},
        {"metalness", "Metalness"},
        {"normal", "Normal"},
        {"displacement", "Displacement"},
        {"ao", "Ambient Occlusion"},
        {"emission", "Emission"},
        {"opacity", "Opacity"},
    }};
    static constexpr int PREVIEW_SIZE = 96;

    // Opens the platform's folder chooser; returns the chosen folder, or an empty text.
    using FolderChooser = std::function<QString(QWidget* parent)>;
    // Finds the maps of a folder (the texture matcher); runs on the scan's thread.
    using FolderScanner = std::function<core::TextureSet(const std::filesystem::path& folder)>;

    explicit LocalImportDialog(core::Database& db, QWidget* parent = nullptr);

    // The widgets a caller or a test reads.
    struct Widgets : FormWidgets {
        QLineEdit* folder_edit = nullptr;
        QPushButton* browse_btn = nullptr;
        QTableWidget* map_table = nullptr;
    };
    const Widgets& widgets() const { return m_ui; }
    const core::TextureSet& detected_paths() const { return m_detected_paths; }

    void set_folder_chooser(FolderChooser chooser) { m_choose_folder = std::move(chooser); }
    void set_folder_scanner(FolderScanner scanner) { m_scan_maps = std::move(scanner); }

    // Whether the scan of the shown folder is still under way.
    bool scanning() const { return task_pending(); }

    // Takes a folder as a drop or Browse does: shows it, names the material after it when the
    // name is empty, and scans it. Ignored while a run is going.
    void take_folder(const QString& folder);
    // Starts a run on the shown folder (Import).
    void start_import();

signals:
    // The scan of the shown folder ended and the table, preview and status show its result.
    void scan_shown();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void build_ui();
    void populate_categories();
    void browse();
    struct FolderScan;
    void scan_folder(const QString& folder);
    void show_scan(FolderScan scan);
    void set_running(bool running) override;

    core::Database& m_db;
    Widgets m_ui;
    core::TextureSet m_detected_paths;
    FolderChooser m_choose_folder;
    FolderScanner m_scan_maps;
};

// The folder a drag or drop carries: its first URL, when that is a local file URL naming an
// existing folder; else an empty text. Later URLs are never looked at.
QString dropped_folder(const QMimeData* mime);

// Tags typed as "a, b, c": pieces trimmed, empty ones dropped, order, case and repeats kept.
std::vector<std::string> split_tags(const QString& text);

// The material categories offered by the import dialogs: "Uncategorised", then the distinct
// non-empty categories of every material whose source is not "local", in code-point order.
// A catalogue error leaves the list as far as it got.
QStringList import_categories(core::Database& db);

}  // namespace qor::ui
