#include "qor/ui/detail/ai_tag_worker.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <QDeadlineTimer>

#include "qor/ai_tagging/tagger.h"

namespace qor::ui {
namespace {

std::vector<AiTagWorker*>& registry()
{
    static std::vector<AiTagWorker*> workers;
    return workers;
}

}  // namespace

AiTagWorker::AiTagWorker(QString material_id, QString image_path, QString name, QString category)
    : m_material_id(std::move(material_id))
    , m_image_path(std::move(image_path))
    , m_name(std::move(name))
    , m_category(std::move(category))
{
    setObjectName(QStringLiteral("qor-ai-tag"));
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    registry().push_back(this);
}

AiTagWorker::~AiTagWorker()
{
    auto& workers = registry();
    workers.erase(std::remove(workers.begin(), workers.end(), this), workers.end());
}

std::vector<AiTagWorker*> AiTagWorker::live_workers()
{
    return registry();
}

bool AiTagWorker::stop_all(std::chrono::milliseconds bound)
{
    const std::vector<AiTagWorker*> workers = registry();
    for (AiTagWorker* worker : workers)
        worker->request_stop();
    const QDeadlineTimer deadline(bound.count());
    bool all_ended = true;
    for (AiTagWorker* worker : workers)
        all_ended = worker->wait(deadline) && all_ended;
    return all_ended;
}

void AiTagWorker::run()
{
    const QString id = m_material_id;
    try {
        ai_tagging::VisionTagger tagger;
        tagger.set_cancel_check([this] { return m_stop.load(); });
        const std::optional<ai_tagging::TagResult> result = tagger.analyze_thumbnail(
            m_image_path.toStdString(), m_name.toStdString(), m_category.toStdString());
        if (m_stop)
            return;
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
        if (!m_stop)
            emit error(id, QStringLiteral("Unknown error"));
    }
}

}  // namespace qor::ui
