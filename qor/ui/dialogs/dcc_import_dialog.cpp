#include "qor/ui/dialogs/dcc_import_dialog.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/ui/dialogs/dcc_capture_worker.h"
#include "qor/ui/dialogs/import_dialog.h"
#include "qor/ui/dialogs/import_rules.h"
#include "qor/ui/widgets/background_task.h"
#include "qor/ui/widgets/preview_decoder.h"

QOR_LOGGER("qor.ui.dcc_import_dialog")

namespace fs = std::filesystem;

namespace qor::ui {

namespace {

QString text_of(const std::string& s)
{
    return QString::fromStdString(s);
}

// A two-column table with the look both of the dialog's tables share.
QTableWidget* make_table(int rows, const QString& first, const QString& second)
{
    auto* table = new QTableWidget(rows, 2);
    table->setHorizontalHeaderLabels({first, second});
    table->verticalHeader()->setVisible(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    return table;
}

QHBoxLayout* field_row(const QString& label, QWidget* field)
{
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(label));
    row->addWidget(field, 1);
    return row;
}

}  // namespace

QString DCCImportDialog::dcc_display_name(const QString& dcc_type)
{
    for (const auto& [key, name] : DCC_NAMES) {
        if (dcc_type == QLatin1String(key))
            return QString::fromUtf8(name);
    }
    return dcc_type.toUpper();
}

QString DCCImportDialog::param_label(const QString& key)
{
    for (const auto& [k, label] : PARAM_LABELS) {
        if (key == QLatin1String(k))
            return QString::fromUtf8(label);
    }
    QString out = key;
    out.replace(QLatin1Char('_'), QLatin1Char(' '));
    bool after_letter = false;
    for (QChar& c : out) {
        if (c.isLetter()) {
            c = after_letter ? c.toLower() : c.toUpper();
            after_letter = true;
        } else {
            after_letter = false;
        }
    }
    return out;
}

DCCImportDialog::DCCImportDialog(core::Database& db, const QString& dcc_type, core::Json payload, QWidget* parent)
    : ImportRunDialog(parent)
    , m_db(db)
    , m_dcc_type(dcc_type)
    , m_payload(std::move(payload))
    , m_textures(capture_textures(m_payload))
    , m_params(core::Json::object())
{
    if (m_payload.is_object()) {
        const auto params = m_payload.find("params");
        if (params != m_payload.end() && params->is_object())
            m_params = *params;
    }
    build_ui();
    m_ui.cat_combo->addItems(import_categories(m_db));
    connect(this, &QDialog::finished, this, &DCCImportDialog::cancel_preview);
    load_preview();
}

DCCImportDialog::~DCCImportDialog()
{
    cancel_preview();
}

bool DCCImportDialog::loading_preview() const
{
    return m_preview != nullptr;
}

void DCCImportDialog::cancel_preview()
{
    if (m_preview)
        m_preview->cancel();
    m_preview.reset();
}

void DCCImportDialog::build_ui()
{
    const QString display = dcc_display_name(m_dcc_type);
    const auto text_value = [this](const char* key, const char* fallback) {
        if (m_payload.is_object()) {
            const auto it = m_payload.find(key);
            if (it != m_payload.end() && it->is_string())
                return text_of(it->get<std::string>());
        }
        return QString::fromUtf8(fallback);
    };
    const QString renderer = text_value("renderer", "unknown");

    setWindowTitle(QStringLiteral("Import from ") + display);
    setMinimumWidth(580);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(16, 16, 16, 12);

    m_ui.source_label = new QLabel;
    m_ui.source_label->setTextFormat(Qt::RichText);
    m_ui.source_label->setText(QStringLiteral("Source: <b>") + display.toHtmlEscaped()
                               + QStringLiteral("</b>  |  Renderer: <b>") + renderer.toUpper().toHtmlEscaped()
                               + QStringLiteral("</b>"));
    layout->addWidget(m_ui.source_label);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);

    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    auto* fields = new QVBoxLayout;
    fields->setSpacing(8);
    m_ui.name_edit = new QLineEdit(text_value("name", DEFAULT_NAME));
    fields->addLayout(field_row(QStringLiteral("Name:"), m_ui.name_edit));
    m_ui.cat_combo = new QComboBox;
    m_ui.cat_combo->setEditable(true);
    fields->addLayout(field_row(QStringLiteral("Category:"), m_ui.cat_combo));
    m_ui.tags_edit = new QLineEdit;
    m_ui.tags_edit->setPlaceholderText(QStringLiteral("tag1, tag2, …  (optional)"));
    fields->addLayout(field_row(QStringLiteral("Tags:"), m_ui.tags_edit));
    top->addLayout(fields, 1);
    m_ui.preview_label = new QLabel;
    m_ui.preview_label->setFixedSize(PREVIEW_SIZE, PREVIEW_SIZE);
    m_ui.preview_label->setAlignment(Qt::AlignCenter);
    m_ui.preview_label->setObjectName(QStringLiteral("previewBox"));
    m_ui.preview_label->setTextFormat(Qt::PlainText);
    m_ui.preview_label->setText(QStringLiteral("No\npreview"));
    top->addWidget(m_ui.preview_label, 0, Qt::AlignTop);
    layout->addLayout(top);

    layout->addWidget(new QLabel(QStringLiteral("Detected texture maps:")));
    m_ui.tex_table = make_table(static_cast<int>(MAP_LABELS.size()), QStringLiteral("Map"), QStringLiteral("File"));
    m_ui.tex_table->setFixedHeight(178);
    for (int row = 0; row < static_cast<int>(MAP_LABELS.size()); ++row) {
        const auto& [slot, label] = MAP_LABELS[row];
        m_ui.tex_table->setItem(row, 0, new QTableWidgetItem(QString::fromUtf8(label)));
        const auto path = m_textures.find(slot);
        auto* item = path != m_textures.end()
            ? new QTableWidgetItem(QStringLiteral("✓  ") + text_of(core::pytext::name(path->get<std::string>())))
            : new QTableWidgetItem(QStringLiteral("—"));
        item->setForeground(map_row_color(path != m_textures.end()));
        m_ui.tex_table->setItem(row, 1, item);
    }
    layout->addWidget(m_ui.tex_table);

    if (!m_params.empty()) {
        layout->addWidget(new QLabel(QStringLiteral("Shader parameter values (constants):")));
        const int rows = static_cast<int>(m_params.size());
        m_ui.param_table = make_table(rows, QStringLiteral("Parameter"), QStringLiteral("Value"));
        m_ui.param_table->setFixedHeight(static_cast<int>(std::min<std::size_t>(28 * m_params.size() + 28, 120)));
        int row = 0;
        for (const auto& [key, value] : m_params.items()) {
            m_ui.param_table->setItem(row, 0, new QTableWidgetItem(param_label(text_of(key))));
            m_ui.param_table->setItem(row, 1, new QTableWidgetItem(format_param(value)));
            ++row;
        }
        layout->addWidget(m_ui.param_table);
    }

    m_ui.progress_bar = new QProgressBar;
    m_ui.progress_bar->setRange(0, static_cast<int>(DCCCaptureWorker::IMPORT_STEPS.size()));
    m_ui.progress_bar->setTextVisible(true);
    m_ui.progress_bar->hide();
    layout->addWidget(m_ui.progress_bar);

    m_ui.status_label = new QLabel;
    m_ui.status_label->setTextFormat(Qt::PlainText);
    m_ui.status_label->setWordWrap(true);
    m_ui.status_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    if (m_textures.empty() && m_params.empty()) {
        m_ui.status_label->setText(QStringLiteral("No textures or parameters found — import may produce a blank material."));
    } else {
        QString status = QString::number(m_textures.size()) + QStringLiteral(" texture(s) detected");
        if (!m_params.empty())
            status += QStringLiteral(", ") + QString::number(m_params.size()) + QStringLiteral(" constant parameter(s)");
        m_ui.status_label->setText(status);
    }
    layout->addWidget(m_ui.status_label);
    set_run_display(m_ui.progress_bar, m_ui.status_label);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    buttons->addSpacing(4);
    m_ui.import_btn = new QPushButton(QStringLiteral("Import to Library"));
    m_ui.import_btn->setProperty("primary", true);
    m_ui.import_btn->setDefault(true);
    connect(m_ui.import_btn, &QPushButton::clicked, this, &DCCImportDialog::start_import);
    buttons->addWidget(m_ui.import_btn);
    layout->addLayout(buttons);
}

void DCCImportDialog::load_preview()
{
    std::string source;
    const auto diffuse = m_textures.find("diffuse");
    if (diffuse != m_textures.end())
        source = diffuse->get<std::string>();
    else if (!m_textures.empty())
        source = m_textures.begin()->get<std::string>();
    if (source.empty())
        return;
    m_ui.preview_label->setText(QStringLiteral("Loading\npreview…"));
    const fs::path map = source;
    m_preview = BackgroundTask::start<PreviewImage>(
        this, "qor-dcc-preview",
        [map](const std::atomic<bool>&) { return fitted_preview(map, QSize(PREVIEW_SIZE, PREVIEW_SIZE)); },
        [this, map](PreviewImage preview) {
            m_preview.reset();
            if (preview.status == PreviewImage::Status::too_large)
                qCInfo(lc, "Not previewing %s: it %s", map.c_str(), preview.reason.toUtf8().constData());
            if (preview.ok() || preview.status == PreviewImage::Status::too_large)
                show_preview(m_ui.preview_label, preview);
            else
                m_ui.preview_label->setText(QStringLiteral("No\npreview"));
            emit preview_shown();
        });
}

void DCCImportDialog::start_import()
{
    if (!m_ui.import_btn->isEnabled())
        return;
    std::string name = core::pytext::strip(m_ui.name_edit->text().toStdString());
    if (name.empty())
        name = DEFAULT_NAME;
    std::string category = core::pytext::strip(m_ui.cat_combo->currentText().toStdString());
    if (category.empty())
        category = "Uncategorised";
    const std::string id = make_material_id(DCC_ID_PREFIX, name);

    m_ui.import_btn->setEnabled(false);
    m_ui.import_btn->setText(QStringLiteral("Importing…"));
    m_ui.status_label->setText(QStringLiteral("Starting…"));
    m_ui.progress_bar->setValue(0);
    m_ui.progress_bar->setFormat(QStringLiteral("Starting…"));
    m_ui.progress_bar->show();

    auto* worker = new DCCCaptureWorker(m_db, m_payload, id, name, category, split_tags(m_ui.tags_edit->text()));
    connect(worker, &DCCCaptureWorker::progress, this, &DCCImportDialog::on_step);
    connect(worker, &DCCCaptureWorker::completed, this, &DCCImportDialog::on_completed);
    connect(worker, &DCCCaptureWorker::failed, this, &DCCImportDialog::on_failed);
    launch(worker);
}

void DCCImportDialog::on_failed(const QString& error)
{
    m_ui.progress_bar->hide();
    m_ui.status_label->setText(QStringLiteral("Error: ") + error);
    m_ui.import_btn->setEnabled(true);
    m_ui.import_btn->setText(QStringLiteral("Import to Library"));
}

}  // namespace qor::ui
