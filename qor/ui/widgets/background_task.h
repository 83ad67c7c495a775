#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include "qor/ui/widgets/thread_keeper.h"

namespace qor::ui {

// A piece of slow work a widget hands to a thread of its own, so that the window keeps
// turning. The thread belongs to no widget: it deletes itself once it has ended and the
// thread keeper knows it until then, so closing or destroying the widget never destroys a
// running thread. The result reaches the widget on the GUI thread, unless the task was
// cancelled or the widget is gone by then.
class BackgroundTask {
public:
    // Cancelled work: its result is dropped, and the work may end early by asking.
    void cancel() { m_cancelled->store(true); }
    bool cancelled() const { return m_cancelled->load(); }
    // Whether its thread still runs (GUI thread only).
    bool running() const { return m_thread != nullptr && m_thread->isRunning(); }

    // Runs work(cancelled) on a new thread named `name`, then done(result) on receiver's thread
    // through the event loop. An exception from work drops the result (failed(what) gets it
    // instead, when given, else it is logged); neither callback lets one out: what they throw
    // is logged and dropped.
    template <typename Result>
    static std::shared_ptr<BackgroundTask> start(
        QObject* receiver, const char* name, std::function<Result(const std::atomic<bool>& cancelled)> work,
        std::function<void(Result)> done, std::function<void(const QString&)> failed = {})
    {
        auto task = std::shared_ptr<BackgroundTask>(new BackgroundTask);
        auto outcome = std::make_shared<Outcome<Result>>();
        auto flag = task->m_cancelled;
        QThread* thread = QThread::create([flag, outcome, work = std::move(work)] {
            try {
                outcome->value.emplace(work(*flag));
            } catch (const std::exception& e) {
                outcome->error = QString::fromUtf8(e.what());
            } catch (...) {
                outcome->error = QStringLiteral("unknown error");
            }
        });
        thread->setObjectName(QString::fromLatin1(name));
        QObject::connect(thread, &QThread::finished, receiver,
                         [flag, outcome, done = std::move(done), failed = std::move(failed),
                          task_name = thread->objectName()] {
                             if (flag->load())
                                 return;
                             try {
                                 if (outcome->value)
                                     done(std::move(*outcome->value));
                                 else if (failed)
                                     failed(outcome->error);
                                 else
                                     log_dropped(task_name, QStringLiteral("its work failed"),
                                                 outcome->error);
                             } catch (const std::exception& e) {
                                 log_dropped(task_name, QStringLiteral("its result handler failed"),
                                             QString::fromUtf8(e.what()));
                             } catch (...) {
                                 log_dropped(task_name, QStringLiteral("its result handler failed"),
                                             QStringLiteral("unknown error"));
                             }
                         });
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        ThreadKeeper::instance().register_worker(thread, [flag] { flag->store(true); });
        task->m_thread = thread;
        thread->start();
        return task;
    }

private:
    template <typename Result>
    struct Outcome {
        std::optional<Result> value;
        QString error;
    };

    BackgroundTask() = default;

    // Logs a failure no caller receives: "Background task <task>: <what>: <error>".
    static void log_dropped(const QString& task, const QString& what, const QString& error);

    std::shared_ptr<std::atomic<bool>> m_cancelled = std::make_shared<std::atomic<bool>>(false);
    QPointer<QThread> m_thread;
};

}  // namespace qor::ui
