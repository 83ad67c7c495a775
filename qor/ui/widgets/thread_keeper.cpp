/*
 * Keeps all threads in one list of weak pointers, from which entries of destroyed threads are
 * pruned as the methods run. A kept thread has an empty abort and is only waited for; a registered
 * worker can also be asked to stop.
 */
#include "qor/ui/widgets/thread_keeper.h"

#include <algorithm>

#include <QDeadlineTimer>

namespace qor::ui {

ThreadKeeper& ThreadKeeper::instance()
{
    // Never destroyed: threads may still report to it while the process ends.
    static auto* keeper = new ThreadKeeper;
    return *keeper;
}

void ThreadKeeper::keep(QThread* thread)
{
    if (thread == nullptr)
        return;
    prune();
    if (!thread->isRunning() && !thread->isFinished()) {
        // Never started: nothing runs on it.
        delete thread;
        return;
    }
    // A parent would delete the thread along with itself, even while it runs.
    thread->setParent(nullptr);
    if (thread->isFinished()) {
        thread->deleteLater();
        return;
    }
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    m_entries.push_back({thread, {}});
}

void ThreadKeeper::register_worker(QThread* worker, std::function<void()> abort)
{
    if (worker == nullptr)
        return;
    prune();
    m_entries.push_back({worker, std::move(abort)});
}

bool ThreadKeeper::stop_all(std::chrono::milliseconds bound)
{
    prune();
    // All workers are asked before any wait, so they wind down side by side.
    for (auto& entry : m_entries) {
        if (entry.thread && entry.thread->isRunning() && entry.abort)
            entry.abort();
    }
    // One deadline serves all waits: with 3000 ms, a first thread that takes 2000 leaves 1000 for
    // the rest.
    const QDeadlineTimer deadline(bound.count());
    for (auto& entry : m_entries) {
        if (entry.thread)
            entry.thread->wait(deadline);
    }
    return running_count() == 0;
}

int ThreadKeeper::running_count()
{
    prune();
    return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(), [](const Entry& e) {
        return e.thread && e.thread->isRunning();
    }));
}

void ThreadKeeper::prune()
{
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [](const Entry& e) { return e.thread.isNull(); }),
                    m_entries.end());
}

}  // namespace qor::ui
