/*
 * Runs one tagging request on the worker's own thread and ends it with at most one signal, either
 * the tags or the reason there are none.
 */
#include "qor/ui/detail/ai_tag_worker.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "qor/ai_tagging/tagger.h"
#include "qor/ui/widgets/thread_keeper.h"

namespace qor::ui {

AiTagWorker::AiTagWorker(QString material_id, QString image_path, QString name, QString category)
    : m_material_id(std::move(material_id))
    , m_image_path(std::move(image_path))
    , m_name(std::move(name))
    , m_category(std::move(category))
{
    setObjectName(QStringLiteral("qor-ai-tag"));
    // The worker must be created with new and not deleted by its creator, since this deletes it.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    ThreadKeeper::instance().register_worker(this, [this] { request_stop(); });
}

void AiTagWorker::run()
{
    const QString id = m_material_id;
    try {
        ai_tagging::VisionTagger tagger;
        // Set before the analysis starts, so that a stop can interrupt the request and not just
        // silence its outcome.
        tagger.set_cancel_check([this] { return m_stop.load(); });
        const std::optional<ai_tagging::TagResult> result = tagger.analyze_thumbnail(
            m_image_path.toStdString(), m_name.toStdString(), m_category.toStdString());
        if (m_stop)
            return;
        // A result without tags counts as a failure: with no message from the tagger, it ends as
        // "No tags generated".
        if (result && !result->tags.empty()) {
            QStringList tags;
            for (const std::string& tag : result->tags)
                tags.append(QString::fromStdString(tag));
            emit work_finished(id, tags);
            return;
        }
        const std::optional<std::string> reason = tagger.get_error_message();
        if (m_stop)
            return;
        emit error(id, QString::fromStdString(reason.value_or("No tags generated")));
    } catch (const std::exception& e) {
        if (!m_stop)
            emit error(id, QString::fromUtf8(e.what()));
    } catch (...) {
        // An exception leaving run() would end the whole program.
        if (!m_stop)
            emit error(id, QStringLiteral("Unknown error"));
    }
}

}  // namespace qor::ui
