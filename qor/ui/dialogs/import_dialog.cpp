/*
 * Lets the user turn a folder of texture maps into a material. A folder arrives by drop, by Browse
 * or from a caller, and take_folder passes it to scan_folder, which finds the maps and decodes a
 * preview on a background thread; show_scan then fills the table and decides whether Import is
 * enabled. start_import reads the form and gives a LocalImportWorker to the base class, which
 * drives the run from there. The entry points check running() first, so the folder on show stays
 * the one being imported.
 */
#include "qor/ui/dialogs/import_dialog.h"

#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/textures/texture_matcher.h"
#include "qor/ui/dialogs/import_rules.h"
#include "qor/ui/dialogs/local_import_worker.h"
#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/background_task.h"
#include "qor/ui/widgets/preview_decoder.h"

QOR_LOGGER("qor.ui.import_dialog")

namespace fs = std::filesystem;

namespace qor::ui {

namespace {

QString text_of(const std::string& s)
{
    return QString::fromStdString(s);
}

std::string stripped(const QString& text)
{
    return core::pytext::strip(text.toStdString());
}

// The folder's own name: the last component of its path.
QString folder_name(const QString& folder)
{
    // cleanPath drops a trailing slash; with it left on, fileName() of "/maps/oak/" would be empty
    // instead of "oak".
    return QFileInfo(QDir::cleanPath(QDir::fromNativeSeparators(folder))).fileName();
}

}  // namespace

QColor map_row_color(bool found)
{
    return color(found ? QStringLiteral("ink") : QStringLiteral("ink_3"));
}

// Call this on the GUI thread: QPixmap belongs there, which is why a scan hands over its preview
// as a QImage.
void show_preview(QLabel* box, const PreviewImage& preview)
{
    // clear() removes both picture and text but not the tool tip, which would otherwise still give
    // the reason for an earlier map.
    box->clear();
    box->setToolTip(QString());
    if (preview.ok()) {
        box->setPixmap(QPixmap::fromImage(preview.image));
    } else if (preview.status == PreviewImage::Status::too_large) {
        box->setText(QStringLiteral("Too large\nto preview"));
        box->setToolTip(QStringLiteral("Not previewed: the image ") + preview.reason);
    }
}

QString dropped_folder(const QMimeData* mime)
{
    if (mime == nullptr || !mime->hasUrls())
        return {};
    const QList<QUrl> urls = mime->urls();
    // The emptiness test has to come first, because first() must not be called on an empty list.
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return {};
    const QString path = urls.first().toLocalFile();
    return !path.isEmpty() && QFileInfo(path).isDir() ? path : QString();
}

std::vector<std::string> split_tags(const QString& text)
{
    std::vector<std::string> tags;
    // "oak, ,Oak,oak " gives "oak", "Oak", "oak"; an empty text splits into one empty piece and so
    // gives no tags.
    for (const QString& piece : text.split(QLatin1Char(','))) {
        std::string tag = stripped(piece);
        if (!tag.empty())
            tags.push_back(std::move(tag));
    }
    return tags;
}

QStringList import_categories(core::Database& db)
{
    QStringList out{QStringLiteral("Uncategorised")};
    // The query finishes before the first append, so when it throws, the list still offers
    // "Uncategorised".
    try {
        for (const std::string& category : db.get_categories_except_source("local"))
            out << text_of(category);
    } catch (const std::exception& e) {
        qCWarning(lc, "Could not read the categories: %s", e.what());
    }
    return out;
}

LocalImportDialog::LocalImportDialog(core::Database& db, QWidget* parent)
    : ImportRunDialog(parent)
    , m_db(db)
    , m_choose_folder([](QWidget* owner) {
        return QFileDialog::getExistingDirectory(owner, QStringLiteral("Select Texture Folder"), QString());
    })
{
    setWindowTitle(QStringLiteral("Import Local Material"));
    setMinimumWidth(560);
    setAcceptDrops(true);
    // build_ui has to come first: it creates the combo box that populate_categories fills.
    build_ui();
    populate_categories();
}

void LocalImportDialog::build_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(16, 16, 16, 12);

    auto* folder_row = new QHBoxLayout;
    m_ui.folder_edit = new QLineEdit;
    // Read-only, so that the shown folder changes only through take_folder, which also scans it.
    m_ui.folder_edit->setReadOnly(true);
    m_ui.folder_edit->setPlaceholderText(QStringLiteral("Select a folder or drag one here…"));
    m_ui.browse_btn = new QPushButton(QStringLiteral("Browse…"));
    m_ui.browse_btn->setFixedWidth(90);
    connect(m_ui.browse_btn, &QPushButton::clicked, this, &LocalImportDialog::browse);
    folder_row->addWidget(new QLabel(QStringLiteral("Folder:")));
    folder_row->addWidget(m_ui.folder_edit, 1);
    folder_row->addWidget(m_ui.browse_btn);
    layout->addLayout(make_fields(m_ui, PREVIEW_SIZE, folder_row));
    m_ui.name_edit->setPlaceholderText(QStringLiteral("Material name"));
    m_ui.cat_combo->setMinimumWidth(160);

    layout->addWidget(new QLabel(QStringLiteral("Detected maps:")));
    m_ui.map_table = make_table(static_cast<int>(MAP_LABELS.size()), QStringLiteral("Map"), QStringLiteral("File"));
    m_ui.map_table->setFixedHeight(216);
    for (int row = 0; row < static_cast<int>(MAP_LABELS.size()); ++row) {
        m_ui.map_table->setItem(row, 0, new QTableWidgetItem(QString::fromUtf8(MAP_LABELS[row].second)));
        m_ui.map_table->setItem(row, 1, new QTableWidgetItem(QStringLiteral("—")));
    }
    layout->addWidget(m_ui.map_table);

    add_run_controls(layout, m_ui, static_cast<int>(LocalImportWorker::IMPORT_STEPS.size()), QStringLiteral("Import"));
    // Off until show_scan has found at least one map.
    m_ui.import_btn->setEnabled(false);
    connect(m_ui.import_btn, &QPushButton::clicked, this, &LocalImportDialog::start_import);
}

void LocalImportDialog::populate_categories()
{
    m_ui.cat_combo->clear();
    m_ui.cat_combo->addItems(import_categories(m_db));
}

void LocalImportDialog::dragEnterEvent(QDragEnterEvent* event)
{
    if (!running() && !dropped_folder(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void LocalImportDialog::dropEvent(QDropEvent* event)
{
    // Checked again at the drop, since a run may have begun or the folder may have gone since the
    // drag entered.
    const QString folder = running() ? QString() : dropped_folder(event->mimeData());
    if (folder.isEmpty()) {
        event->ignore();
        return;
    }
    take_folder(QDir::toNativeSeparators(folder));
    event->acceptProposedAction();
}

void LocalImportDialog::browse()
{
    if (running())
        return;
    const QString folder = m_choose_folder ? m_choose_folder(this) : QString();
    // A cancelled chooser returns an empty text, which leaves the present folder and its scan
    // untouched.
    if (!folder.isEmpty())
        take_folder(folder);
}

void LocalImportDialog::take_folder(const QString& folder)
{
    if (running())
        return;
    m_ui.folder_edit->setText(folder);
    // Only an empty name is filled in: choosing "oak" and then "pine" leaves the name at "oak".
    if (m_ui.name_edit->text().isEmpty())
        m_ui.name_edit->setText(folder_name(folder));
    scan_folder(folder);
}

// What the scan thread hands to the GUI thread. has_source tells a folder without any map to
// preview from one whose map gave no picture, which show_scan displays differently.
struct LocalImportDialog::FolderScan {
    core::TextureSet maps;
    bool has_source = false;
    PreviewImage preview;
};

void LocalImportDialog::scan_folder(const QString& folder)
{
    // The old scan is cancelled before its results are cleared, so that it cannot fill the table
    // with the previous folder's maps; hold_task replaces a task without cancelling it.
    cancel_task();
    m_detected_paths = core::TextureSet();
    for (int row = 0; row < static_cast<int>(MAP_LABELS.size()); ++row)
        m_ui.map_table->setItem(row, 1, new QTableWidgetItem(QStringLiteral("—")));
    m_ui.preview_label->clear();
    m_ui.preview_label->setToolTip(QString());
    m_ui.preview_label->setText(QStringLiteral("Loading\npreview…"));
    m_ui.status_label->setText(QStringLiteral("Scanning…"));
    m_ui.import_btn->setEnabled(false);

    // Scanner and path are copied here, and the thread's function captures those copies rather
    // than this, so it touches no member of the dialog. Without a scanner set by a caller, the
    // texture matcher is used.
    const FolderScanner scanner = m_scan_maps ? m_scan_maps : FolderScanner(&core::TextureMatcher::get_best_paths);
    const fs::path path = folder.toStdString();
    hold_task(BackgroundTask::start<FolderScan>(
        this, "qor-import-scan",
        [scanner, path](const std::atomic<bool>& cancelled) {
            FolderScan scan;
            // A scanner that throws counts as one that found nothing: the failure is logged and
            // show_scan reports that no maps were detected.
            try {
                scan.maps = scanner(path);
            } catch (const std::exception& e) {
                qCWarning(lc, "Scanning %s failed: %s", path.c_str(), e.what());
                scan.maps = core::TextureSet();
            }
            const std::string source = thumbnail_source(scan.maps);
            scan.has_source = !source.empty();
            // Decoding can be slow, so it is skipped when a newer folder or the closing dialog has
            // already cancelled this scan.
            if (scan.has_source && !cancelled) {
                // Made absolute because fitted_preview refuses relative paths.
                const fs::path map = fs::absolute(fs::path(source));
                scan.preview = fitted_preview(map, QSize(PREVIEW_SIZE, PREVIEW_SIZE));
                if (scan.preview.status == PreviewImage::Status::too_large)
                    qCInfo(lc, "Not previewing %s: it %s", map.c_str(), scan.preview.reason.toUtf8().constData());
            }
            return scan;
        },
        [this](FolderScan scan) { show_scan(std::move(scan)); }));
}

void LocalImportDialog::show_scan(FolderScan scan)
{
    // Released first, so that the scan no longer counts as pending when handlers of scan_shown
    // run.
    task_done();
    m_detected_paths = std::move(scan.maps);
    for (int row = 0; row < static_cast<int>(MAP_LABELS.size()); ++row) {
        // A "diffuse" entry of "/maps/oak/oak_col.png" shows as "✓  oak_col.png"; a channel
        // missing from the set gets a dash.
        const auto found = m_detected_paths.find(MAP_LABELS[row].first);
        auto* item = found != m_detected_paths.end()
            ? new QTableWidgetItem(QStringLiteral("✓  ") + text_of(fs::path(found->second).filename().string()))
            : new QTableWidgetItem(QStringLiteral("—"));
        item->setForeground(map_row_color(found != m_detected_paths.end()));
        // The table owns its items, and setItem deletes the one it replaces.
        m_ui.map_table->setItem(row, 1, item);
    }
    if (scan.has_source)
        show_preview(m_ui.preview_label, scan.preview);
    else
        m_ui.preview_label->setText(QStringLiteral("No\npreview"));
    if (!m_detected_paths.empty()) {
        m_ui.status_label->setText(QString::number(m_detected_paths.size()) + QStringLiteral(" map(s) detected."));
        // start_import can be called while a scan is under way, so a run may be going by now; the
        // button must then stay off.
        m_ui.import_btn->setEnabled(!running());
    } else {
        m_ui.status_label->setText(QStringLiteral("No PBR maps detected in this folder."));
        m_ui.import_btn->setEnabled(false);
    }
    emit scan_shown();
}

void LocalImportDialog::start_import()
{
    if (running())
        return;
    const QString folder_text = m_ui.folder_edit->text();
    // With the name left blank and the folder "/maps/oak", the material is called "oak".
    const std::string name = entered_name(folder_name(folder_text).toStdString());
    const std::string id = make_material_id(LOCAL_ID_PREFIX, name);
    // The worker gets the folder, not m_detected_paths, which serves the display. It has no
    // parent; launch arranges its deletion.
    launch(new LocalImportWorker(m_db, fs::path(folder_text.toStdString()), id, name, entered_category(),
                                 split_tags(m_ui.tags_edit->text())));
}

// Reached through the base class: launch turns it on and on_failed turns it off. The base call
// handles the import button, and the rest locks the ways to change the folder.
void LocalImportDialog::set_running(bool running)
{
    ImportRunDialog::set_running(running);
    m_ui.browse_btn->setEnabled(!running);
    m_ui.folder_edit->setEnabled(!running);
}

}  // namespace qor::ui
