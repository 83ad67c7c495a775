/*
 * Runs the given check on a separate thread and emits one result even when the check throws.
 */
#include "qor/ui/main_window/ollama_check_worker.h"

namespace qor::ui {

OllamaCheckWorker::OllamaCheckWorker(Check check, QObject* parent)
    : QThread(parent), m_check(std::move(check))
{
    setObjectName(QStringLiteral("qor-vision-check"));
}

void OllamaCheckWorker::run()
{
    bool available = false;
    try {
        // The lambda rereads m_stop on each call; an empty check leaves the answer false.
        if (m_check)
            available = m_check([this] { return m_stop.load(); });
    } catch (...) {
        available = false;
    }
    emit result(available);
}

}  // namespace qor::ui
