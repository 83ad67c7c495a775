#include "qor/ui/dialogs/import_dialog.h"

#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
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
    return QFileInfo(QDir::cleanPath(QDir::fromNativeSeparators(folder))).fileName();
}

}  // namespace

QColor map_row_color(bool found)
{
    return color(found ? QStringLiteral("ink") : QStringLiteral("ink_3"));
}

void show_preview(QLabel* box, const PreviewImage& preview)
{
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
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return {};
    const QString path = urls.first().toLocalFile();
    return !path.isEmpty() && QFileInfo(path).isDir() ? path : QString();
}

std::vector<std::string> split_tags(const QString& text)
{
    std::vector<std::string> tags;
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
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setAcceptDrops(true);
    build_ui();
    populate_categories();
    // A scan still under way when the dialog ends is of no use any more.
    connect(this, &QDialog::finished, this, &LocalImportDialog::cancel_scan);
}

LocalImportDialog::~LocalImportDialog()
{
    cancel_scan();
}

void LocalImportDialog::build_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(16, 16, 16, 12);

    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    auto* fields = new QVBoxLayout;
    fields->setSpacing(8);
    const auto add_row = [fields](const QString& label, QWidget* field, QWidget* extra = nullptr) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(label));
        row->addWidget(field, 1);
        if (extra != nullptr)
            row->addWidget(extra);
        fields->addLayout(row);
    };
    m_ui.folder_edit = new QLineEdit;
    m_ui.folder_edit->setReadOnly(true);
    m_ui.folder_edit->setPlaceholderText(QStringLiteral("Select a folder or drag one here…"));
    m_ui.browse_btn = new QPushButton(QStringLiteral("Browse…"));
    m_ui.browse_btn->setFixedWidth(90);
    connect(m_ui.browse_btn, &QPushButton::clicked, this, &LocalImportDialog::browse);
    add_row(QStringLiteral("Folder:"), m_ui.folder_edit, m_ui.browse_btn);

    m_ui.name_edit = new QLineEdit;
    m_ui.name_edit->setPlaceholderText(QStringLiteral("Material name"));
    add_row(QStringLiteral("Name:"), m_ui.name_edit);

    m_ui.cat_combo = new QComboBox;
    m_ui.cat_combo->setEditable(true);
    m_ui.cat_combo->setMinimumWidth(160);
    add_row(QStringLiteral("Category:"), m_ui.cat_combo);

    m_ui.tags_edit = new QLineEdit;
    m_ui.tags_edit->setPlaceholderText(QStringLiteral("tag1, tag2, …  (optional)"));
    add_row(QStringLiteral("Tags:"), m_ui.tags_edit);
    top->addLayout(fields, 1);

    m_ui.preview_label = new QLabel;
    m_ui.preview_label->setFixedSize(PREVIEW_SIZE, PREVIEW_SIZE);
    m_ui.preview_label->setAlignment(Qt::AlignCenter);
    m_ui.preview_label->setObjectName(QStringLiteral("previewBox"));
    m_ui.preview_label->setTextFormat(Qt::PlainText);
    top->addWidget(m_ui.preview_label, 0, Qt::AlignTop);
    layout->addLayout(top);

    layout->addWidget(new QLabel(QStringLiteral("Detected maps:")));
    m_ui.map_table = new QTableWidget(static_cast<int>(MAP_LABELS.size()), 2);
    m_ui.map_table->setHorizontalHeaderLabels({QStringLiteral("Map"), QStringLiteral("File")});
    m_ui.map_table->verticalHeader()->setVisible(false);
    m_ui.map_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_ui.map_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_ui.map_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_ui.map_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_ui.map_table->setFixedHeight(216);
    for (int row = 0; row < static_cast<int>(MAP_LABELS.size()); ++row) {
        m_ui.map_table->setItem(row, 0, new QTableWidgetItem(QString::fromUtf8(MAP_LABELS[row].second)));
        m_ui.map_table->setItem(row, 1, new QTableWidgetItem(QStringLiteral("—")));
    }
    layout->addWidget(m_ui.map_table);

    m_ui.progress_bar = new QProgressBar;
    m_ui.progress_bar->setRange(0, static_cast<int>(LocalImportWorker::IMPORT_STEPS.size()));
    m_ui.progress_bar->setTextVisible(true);
    m_ui.progress_bar->hide();
    layout->addWidget(m_ui.progress_bar);

    m_ui.status_label = new QLabel;
    m_ui.status_label->setTextFormat(Qt::PlainText);
    m_ui.status_label->setWordWrap(true);
    m_ui.status_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(m_ui.status_label);
    set_run_display(m_ui.progress_bar, m_ui.status_label);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    buttons->addSpacing(4);
    m_ui.import_btn = new QPushButton(QStringLiteral("Import"));
    m_ui.import_btn->setProperty("primary", true);
    m_ui.import_btn->setDefault(true);
    m_ui.import_btn->setEnabled(false);
    connect(m_ui.import_btn, &QPushButton::clicked, this, &LocalImportDialog::start_import);
    buttons->addWidget(m_ui.import_btn);
    layout->addLayout(buttons);
}

void LocalImportDialog::populate_categories()
{
    m_ui.cat_combo->clear();
    m_ui.cat_combo->addItems(import_categories(m_db));
}

void LocalImportDialog::dragEnterEvent(QDragEnterEvent* event)
{
    if (!m_running && !dropped_folder(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void LocalImportDialog::dropEvent(QDropEvent* event)
{
    const QString folder = m_running ? QString() : dropped_folder(event->mimeData());
    if (folder.isEmpty()) {
        event->ignore();
        return;
    }
    take_folder(QDir::toNativeSeparators(folder));
    event->acceptProposedAction();
}

void LocalImportDialog::browse()
{
    if (m_running)
        return;
    const QString folder = m_choose_folder ? m_choose_folder(this) : QString();
    if (!folder.isEmpty())
        take_folder(folder);
}

void LocalImportDialog::take_folder(const QString& folder)
{
    if (m_running)
        return;
    m_ui.folder_edit->setText(folder);
    if (m_ui.name_edit->text().isEmpty())
        m_ui.name_edit->setText(folder_name(folder));
    scan_folder(folder);
}

struct LocalImportDialog::FolderScan {
    core::TextureSet maps;
    bool has_source = false;
    PreviewImage preview;
};

bool LocalImportDialog::scanning() const
{
    return m_scan != nullptr;
}

void LocalImportDialog::cancel_scan()
{
    if (m_scan)
        m_scan->cancel();
    m_scan.reset();
}

void LocalImportDialog::scan_folder(const QString& folder)
{
    cancel_scan();
    m_detected_paths = core::TextureSet();
    for (int row = 0; row < static_cast<int>(MAP_LABELS.size()); ++row)
        m_ui.map_table->setItem(row, 1, new QTableWidgetItem(QStringLiteral("—")));
    m_ui.preview_label->clear();
    m_ui.preview_label->setToolTip(QString());
    m_ui.preview_label->setText(QStringLiteral("Loading\npreview…"));
    m_ui.status_label->setText(QStringLiteral("Scanning…"));
    m_ui.import_btn->setEnabled(false);

    const FolderScanner scanner = m_scan_maps ? m_scan_maps : FolderScanner(&core::TextureMatcher::get_best_paths);
    const fs::path path = folder.toStdString();
    m_scan = BackgroundTask::start<FolderScan>(
        this, "qor-import-scan",
        [scanner, path](const std::atomic<bool>& cancelled) {
            FolderScan scan;
            try {
                scan.maps = scanner(path);
            } catch (const std::exception& e) {
                qCWarning(lc, "Scanning %s failed: %s", path.c_str(), e.what());
                scan.maps = core::TextureSet();
            }
            const std::string source = thumbnail_source(scan.maps);
            scan.has_source = !source.empty();
            if (scan.has_source && !cancelled) {
                const fs::path map = fs::absolute(fs::path(source));
                scan.preview = fitted_preview(map, QSize(PREVIEW_SIZE, PREVIEW_SIZE));
                if (scan.preview.status == PreviewImage::Status::too_large)
                    qCInfo(lc, "Not previewing %s: it %s", map.c_str(), scan.preview.reason.toUtf8().constData());
            }
            return scan;
        },
        [this](FolderScan scan) { show_scan(std::move(scan)); });
}

void LocalImportDialog::show_scan(FolderScan scan)
{
    m_scan.reset();
    m_detected_paths = std::move(scan.maps);
    for (int row = 0; row < static_cast<int>(MAP_LABELS.size()); ++row) {
        const auto found = m_detected_paths.find(MAP_LABELS[row].first);
        auto* item = found != m_detected_paths.end()
            ? new QTableWidgetItem(QStringLiteral("✓  ") + text_of(fs::path(found->second).filename().string()))
            : new QTableWidgetItem(QStringLiteral("—"));
        item->setForeground(map_row_color(found != m_detected_paths.end()));
        m_ui.map_table->setItem(row, 1, item);
    }
    if (scan.has_source)
        show_preview(m_ui.preview_label, scan.preview);
    else
        m_ui.preview_label->setText(QStringLiteral("No\npreview"));
    if (!m_detected_paths.empty()) {
        m_ui.status_label->setText(QString::number(m_detected_paths.size()) + QStringLiteral(" map(s) detected."));
        m_ui.import_btn->setEnabled(!m_running);
    } else {
        m_ui.status_label->setText(QStringLiteral("No PBR maps detected in this folder."));
        m_ui.import_btn->setEnabled(false);
    }
    emit scan_shown();
}

std::vector<std::string> LocalImportDialog::parse_tags() const
{
    return split_tags(m_ui.tags_edit->text());
}

void LocalImportDialog::start_import()
{
    if (m_running)
        return;
    const QString folder_text = m_ui.folder_edit->text();
    std::string name = stripped(m_ui.name_edit->text());
    if (name.empty())
        name = folder_name(folder_text).toStdString();
    std::string category = stripped(m_ui.cat_combo->currentText());
    if (category.empty())
        category = "Uncategorised";
    const std::string id = make_material_id(LOCAL_ID_PREFIX, name);

    set_running(true);
    m_ui.status_label->setText(QStringLiteral("Starting…"));
    m_ui.progress_bar->setValue(0);
    m_ui.progress_bar->setFormat(QStringLiteral("Starting…"));
    m_ui.progress_bar->show();

    auto* worker = new LocalImportWorker(m_db, fs::path(folder_text.toStdString()), id, name, category, parse_tags());
    connect(worker, &LocalImportWorker::progress, this, &LocalImportDialog::on_step);
    connect(worker, &LocalImportWorker::completed, this, &LocalImportDialog::on_completed);
    connect(worker, &LocalImportWorker::failed, this, &LocalImportDialog::on_failed);
    launch(worker);
}

void LocalImportDialog::set_running(bool running)
{
    m_running = running;
    m_ui.browse_btn->setEnabled(!running);
    m_ui.folder_edit->setEnabled(!running);
    m_ui.import_btn->setEnabled(!running);
    m_ui.import_btn->setText(running ? QStringLiteral("Importing…") : QStringLiteral("Import"));
}

void LocalImportDialog::on_failed(const QString& error)
{
    m_ui.progress_bar->hide();
    m_ui.status_label->setText(QStringLiteral("Error: ") + error);
    set_running(false);
}

}  // namespace qor::ui
