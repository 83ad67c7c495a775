/*
 * Checks how one shared keeper takes over QThread objects and shuts workers down. keep() detaches
 * a thread from its parent and deletes it once it has ended, or at once if it never started.
 * stop_all() uses the abort callbacks given to register_worker() and reports whether the workers
 * ended within the limit. The instance outlives each test, so a test has to let its own threads
 * end.
 */
#include "qor/ui/widgets/thread_keeper.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QPointer>
#include <QTest>
#include <QThread>

namespace {

using namespace std::chrono_literals;
using qor::ui::ThreadKeeper;

// Runs until released, or until asked to stop.
class GateThread : public QThread {
public:
    std::atomic<bool> release{false};

protected:
    void run() override
    {
        while (!release)
            msleep(5);
    }
};

TEST(ThreadKeeper, KeepsARunningThreadUntilItEndsThenDeletesIt)
{
    QObject owner;
    auto* thread = new GateThread;
    thread->setParent(&owner);
    thread->start();
    // QPointer turns null when the object is destroyed, so deletion can be observed without
    // touching a dangling pointer.
    QPointer<QThread> watch(thread);

    ThreadKeeper::instance().keep(thread);
    EXPECT_EQ(thread->parent(), nullptr);  // the owner going away no longer destroys it
    EXPECT_GE(ThreadKeeper::instance().running_count(), 1);

    thread->release = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return watch.isNull(); }, 5000));
}

TEST(ThreadKeeper, DeletesAThreadThatNeverStarted)
{
    auto* thread = new GateThread;
    QPointer<QThread> watch(thread);
    ThreadKeeper::instance().keep(thread);
    // No events are processed after keep(), so the deletion has to happen inside that call.
    EXPECT_TRUE(watch.isNull());
}

TEST(ThreadKeeper, StopAllAbortsRegisteredWorkersAndWaitsWithinItsBound)
{
    auto* stoppable = new GateThread;
    auto* stubborn = new GateThread;
    QObject::connect(stoppable, &QThread::finished, stoppable, &QObject::deleteLater);
    QObject::connect(stubborn, &QThread::finished, stubborn, &QObject::deleteLater);
    stoppable->start();
    stubborn->start();
    ThreadKeeper::instance().register_worker(stoppable, [stoppable] { stoppable->release = true; });
    // An empty callback gives stop_all() no way to end this worker, which forces the timeout
    // result.
    ThreadKeeper::instance().register_worker(stubborn, {});

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ThreadKeeper::instance().stop_all(300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(stoppable->isFinished());
    EXPECT_TRUE(stubborn->isRunning());

    stubborn->release = true;
    EXPECT_TRUE(ThreadKeeper::instance().stop_all(5s));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
