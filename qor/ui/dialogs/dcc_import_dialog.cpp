/*
 * Shows what a capture contains and starts its import. The constructor picks textures and
 * parameters out of the payload, builds the widgets from them, fills the categories and then has
 * one texture decoded in the background as a preview. start_import hands the whole payload,
 * together with the name, category and tags entered, to a DCCCaptureWorker, which filters the
 * payload again for itself. The base class ImportRunDialog supplies the shared fields, the run
 * controls and the launch.
 */
#include "qor/ui/dialogs/dcc_import_dialog.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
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

}  // namespace

// The match is case-sensitive. A type missing from the table is shown as sent, in capitals.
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
    // Title case for keys without a label of their own: a letter is a capital unless a letter
    // stands right before it, so digits and blanks start a new word. "coat_ior2x" becomes "Coat
    // Ior2X".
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

// m_textures is computed from the member m_payload, since the parameter has been moved from by
// then; m_payload must therefore be initialised first.
DCCImportDialog::DCCImportDialog(core::Database& db, const QString& dcc_type, core::Json payload, QWidget* parent)
    : ImportRunDialog(parent)
    , m_db(db)
    , m_dcc_type(dcc_type)
    , m_payload(std::move(payload))
    , m_textures(capture_textures(m_payload))
    , m_params(core::Json::object())
{
    // Parameters are taken as sent, without the number filter of capture_constants; format_param
    // can show a value of any kind. If "params" is missing or no object, the map stays empty.
    if (m_payload.is_object()) {
        const auto params = m_payload.find("params");
        if (params != m_payload.end() && params->is_object())
            m_params = *params;
    }
    // Must come first: it creates the category box and the preview label that the next two calls
    // fill.
    build_ui();
    m_ui.cat_combo->addItems(import_categories(m_db));
    load_preview();
}

void DCCImportDialog::build_ui()
{
    const QString display = dcc_display_name(m_dcc_type);
    // Only a text value counts; a missing key or another kind gives the fallback. An empty text is
    // returned as it is.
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

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(16, 16, 16, 12);

    m_ui.source_label = new QLabel;
    m_ui.source_label->setTextFormat(Qt::RichText);
    // The label renders markup, so both values are escaped. Capitals come before escaping, as the
    // other order would also change the entities, turning &lt; into &LT;.
    m_ui.source_label->setText(QStringLiteral("Source: <b>") + display.toHtmlEscaped()
                               + QStringLiteral("</b>  |  Renderer: <b>") + renderer.toUpper().toHtmlEscaped()
                               + QStringLiteral("</b>"));
    layout->addWidget(m_ui.source_label);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);

    // Creates the name field and preview label that are set right below.
    layout->addLayout(make_fields(m_ui, PREVIEW_SIZE));
    m_ui.name_edit->setText(text_value("name", DEFAULT_NAME));
    m_ui.preview_label->setText(QStringLiteral("No\npreview"));

    layout->addWidget(new QLabel(QStringLiteral("Detected texture maps:")));
    m_ui.tex_table = make_table(static_cast<int>(MAP_LABELS.size()), QStringLiteral("Map"), QStringLiteral("File"));
    m_ui.tex_table->setFixedHeight(178);
    // One row for each known map, found or not. A captured slot outside MAP_LABELS gets no row,
    // yet it counts in the status text and is still handed to the import.
    for (int row = 0; row < static_cast<int>(MAP_LABELS.size()); ++row) {
        const auto& [slot, label] = MAP_LABELS[row];
        m_ui.tex_table->setItem(row, 0, new QTableWidgetItem(QString::fromUtf8(label)));
        const auto path = m_textures.find(slot);
        // The path can be read as text without a check because capture_textures keeps only
        // non-empty texts.
        auto* item = path != m_textures.end()
            ? new QTableWidgetItem(QStringLiteral("✓  ") + text_of(core::pytext::name(path->get<std::string>())))
            : new QTableWidgetItem(QStringLiteral("—"));
        item->setForeground(map_row_color(path != m_textures.end()));
        m_ui.tex_table->setItem(row, 1, item);
    }
    layout->addWidget(m_ui.tex_table);

    // The parameter table is created only when there is something to show, so code that uses it
    // must allow for its absence.
    if (!m_params.empty()) {
        layout->addWidget(new QLabel(QStringLiteral("Shader parameter values (constants):")));
        const int rows = static_cast<int>(m_params.size());
        m_ui.param_table = make_table(rows, QStringLiteral("Parameter"), QStringLiteral("Value"));
        // 28 pixels for each row and 28 more, up to 120: two parameters give 84, three give 112,
        // and four would give 140 and are held at 120, with the rest reached by scrolling.
        m_ui.param_table->setFixedHeight(static_cast<int>(std::min<std::size_t>(28 * m_params.size() + 28, 120)));
        int row = 0;
        for (const auto& [key, value] : m_params.items()) {
            m_ui.param_table->setItem(row, 0, new QTableWidgetItem(param_label(text_of(key))));
            m_ui.param_table->setItem(row, 1, new QTableWidgetItem(format_param(value)));
            ++row;
        }
        layout->addWidget(m_ui.param_table);
    }

    // The step count is taken from the worker's own list, so the progress display keeps up with a
    // change there. This call also creates the import button and the status label used below.
    add_run_controls(layout, m_ui, static_cast<int>(DCCCaptureWorker::IMPORT_STEPS.size()),
                     QStringLiteral("Import to Library"));
    connect(m_ui.import_btn, &QPushButton::clicked, this, &DCCImportDialog::start_import);
    if (m_textures.empty() && m_params.empty()) {
        m_ui.status_label->setText(QStringLiteral("No textures or parameters found — import may produce a blank material."));
    } else {
        QString status = QString::number(m_textures.size()) + QStringLiteral(" texture(s) detected");
        if (!m_params.empty())
            status += QStringLiteral(", ") + QString::number(m_params.size()) + QStringLiteral(" constant parameter(s)");
        m_ui.status_label->setText(status);
    }
}

// Prefers the diffuse map and otherwise takes the first texture of the capture. Without textures
// it returns early, and the label keeps the text that build_ui gave it.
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
    // The decoding function holds its own copy of the path and touches neither the dialog nor its
    // widgets; only the second function, which receives the result, does. The image is fitted to
    // the same size that the preview area was made with.
    hold_task(BackgroundTask::start<PreviewImage>(
        this, "qor-dcc-preview",
        [map](const std::atomic<bool>&) { return fitted_preview(map, QSize(PREVIEW_SIZE, PREVIEW_SIZE)); },
        [this, map](PreviewImage preview) {
            task_done();
            // An image that is too large is not treated as a failed one: it is logged with its
            // reason and goes to show_preview, while other failures put back the plain text.
            if (preview.status == PreviewImage::Status::too_large)
                qCInfo(lc, "Not previewing %s: it %s", map.c_str(), preview.reason.toUtf8().constData());
            if (preview.ok() || preview.status == PreviewImage::Status::too_large)
                show_preview(m_ui.preview_label, preview);
            else
                m_ui.preview_label->setText(QStringLiteral("No\npreview"));
            // Emitted for a failed or oversized image as well, so it tells that the attempt has
            // ended, not that a picture is visible.
            emit preview_shown();
        }));
}

void DCCImportDialog::start_import()
{
    // A further click during an import is ignored, so that one dialog runs one import at a time.
    if (running())
        return;
    // The name is read once and used for both the id and the worker, so the two agree.
    const std::string name = entered_name(DEFAULT_NAME);
    const std::string id = make_material_id(DCC_ID_PREFIX, name);
    launch(new DCCCaptureWorker(m_db, m_payload, id, name, entered_category(), split_tags(m_ui.tags_edit->text())));
}

}  // namespace qor::ui
