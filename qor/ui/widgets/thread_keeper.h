#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include <QPointer>
#include <QThread>

namespace qor::ui {

// Makes sure no running thread object is ever destroyed. The window hands over a thread it
// no longer waits for (replaced by a newer run, still running after its close wait, or left
// behind when construction fails): the keeper unparents it and deletes it once it has ended.
// Workers of dialogs and panels that delete themselves when they end register here too, with
// a way to ask them to stop, so that quitting can stop them and wait a bounded time.
// Process-wide, GUI thread only.
class ThreadKeeper {
public:
    static ThreadKeeper& instance();

    // Takes over a thread object: deleted at once when it is not running, else unparented and
    // deleted once it has finished.
    void keep(QThread* thread);
    // A worker that deletes itself when it ends; abort asks it to stop early (may be empty).
    void register_worker(QThread* worker, std::function<void()> abort);

    // Asks every registered worker that still runs to stop, then waits for them and for the
    // kept threads, at most bound in all. True when none runs any more.
    bool stop_all(std::chrono::milliseconds bound);
    // How many kept or registered threads still run.
    int running_count();

private:
    struct Entry {
        QPointer<QThread> thread;
        std::function<void()> abort;
    };
    void prune();

    std::vector<Entry> m_entries;
};

}  // namespace qor::ui
