// The detail pane's AI tags: one worker per request, a progress line that animates while it
// runs, and the outcome shown for a few seconds.
#include "qor/ui/detail/detail_panel.h"

#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "qor/core/common/logging.h"
#include "qor/ui/detail/ai_tag_worker.h"
#include "qor/ui/detail/record_fields.h"

// Runs one AI tagging request from button to outcome. on_generate_ai_tags hides the button, starts
// the spinner and hands copies of the record's fields to a new worker, whose two signals lead to
// on_ai_tags_done or on_ai_tags_error. Both stop the spinner first and then show the outcome,
// since stopping hides the line that the outcome uses. m_ai_running marks the time in between,
// when availability changes are stored but leave the button alone.
QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {
namespace {

namespace fields = record_fields;

const char* const SPINNER_PHASES[]
    = {"Analyzing thumbnail", "Running vision model", "Processing tags"};
constexpr int MAX_TAGS_SHOWN = 15;

// False both when the id yielded no path and when nothing, or something other than a file, is at
// the path.
bool thumbnail_exists(const std::optional<QString>& path)
{
    return path && QFileInfo(*path).isFile();
}

}  // namespace

void DetailPanel::set_ai_available(bool available)
{
    m_ai_available = available;
    // While a request runs the button stays hidden; the outcome brings it back.
    if (m_ai_running)
        return;
    // Visibility has to be set before update_ai_button, which reads it to decide whether the
    // button is enabled.
    m_w.ai->setVisible(available);
    update_ai_button();
}

void DetailPanel::update_ai_button()
{
    m_w.ai->setEnabled(
        !m_w.ai->isHidden() && m_current && thumbnail_exists(thumbnail_path(material_id())));
}

void DetailPanel::on_generate_ai_tags()
{
    if (!m_current)
        return;
    const QString id = material_id();
    const std::optional<QString> path = thumbnail_path(id);
    if (!thumbnail_exists(path))
        return;

    m_w.ai->hide();
    // An earlier outcome may still be on its timer; stopped here, it cannot fire into the new run,
    // which uses the same line.
    m_ai_outcome_timer->stop();
    m_ai_spinner_step = 0;
    m_w.ai_progress->setText(QStringLiteral("Analyzing thumbnail..."));
    m_w.ai_progress->show();
    m_ai_spinner_timer->start();
    m_ai_running = true;

    const core::Json& record = *m_current;
    const QString name = fields::text(record, "display_name", fields::text(record, "name"));
    const QString category = fields::text(record, "category");
    auto* worker = new AiTagWorker(id, *path, name, category);
    m_ai_worker = worker;
    // Connected before the start, so that even a very quick result finds its slot.
    connect(worker, &AiTagWorker::work_finished, this, &DetailPanel::on_ai_tags_done);
    connect(worker, &AiTagWorker::error, this, &DetailPanel::on_ai_tags_error);
    worker->start();
}

// Shows the current step and moves on by one. Three steps, with one to three dots, make a phase,
// and the last phase repeats until the spinner stops: step 4 gives "Running vision model..", step
// 7 "Processing tags..". The phases follow the count alone, not the worker's actual progress.
void DetailPanel::update_ai_spinner()
{
    const int dots = m_ai_spinner_step % 3 + 1;
    // The cap of 2 is the last index of SPINNER_PHASES and must change with its length.
    const int phase = std::min(m_ai_spinner_step / 3, 2);
    m_w.ai_progress->setText(
        QString::fromLatin1(SPINNER_PHASES[phase]) + QString(dots, QLatin1Char('.')));
    ++m_ai_spinner_step;
}

void DetailPanel::stop_ai_spinner()
{
    m_ai_spinner_timer->stop();
    m_ai_running = false;
    m_w.ai_progress->hide();
    m_w.ai->setVisible(m_ai_available);
    update_ai_button();
}

void DetailPanel::show_ai_outcome(const QString& text, std::chrono::milliseconds shown)
{
    m_w.ai_progress->setText(text);
    m_w.ai_progress->show();
    m_ai_outcome_timer->start(static_cast<int>(shown.count()));
}

void DetailPanel::on_ai_tags_done(const QString& material_id, const QStringList& tags)
{
    stop_ai_spinner();
    show_ai_outcome(QStringLiteral("Done \u2014 ") + QString::number(tags.size())
            + QStringLiteral(" tags generated"),
        m_timing.success_shown);
    // The user may have moved to another record meanwhile. The outcome line and the signal apply
    // regardless, but the record and tags line change only for the material that was tagged.
    if (is_shown(material_id)) {
        core::Json ai_tags = core::Json::array();
        for (const QString& tag : tags)
            ai_tags.push_back(tag.toStdString());
        (*m_current)["ai_tags"] = std::move(ai_tags);
        // The record's own tags come first and the new ones fill what is left of the limit: with
        // 10 and 8, all 10 and the first 5 new ones show.
        const QStringList line = fields::text_or_list(*m_current, "tags") + tags;
        m_w.tags->setText(line.mid(0, MAX_TAGS_SHOWN).join(QStringLiteral(", ")));
    }
    emit ai_tags_generated(material_id, tags);
}

void DetailPanel::on_ai_tags_error(const QString& material_id, const QString& error)
{
    stop_ai_spinner();
    show_ai_outcome(QStringLiteral("Failed: ") + error, m_timing.failure_shown);
    qCWarning(lc, "AI tagging failed for %s: %s", material_id.toUtf8().constData(),
        error.toUtf8().constData());
}

}  // namespace qor::ui
