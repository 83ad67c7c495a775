// Under ThreadSanitizer only: tells the sanitizer about the ordering Qt gives between threads.
//
// The distribution's Qt is not built with the sanitizer, so its mutexes (futexes) and event
// queues are invisible to it. A worker that fills a result and then emits a queued signal, or
// ends so that QThread::wait() returns, is ordered before the thread that reads the result, but
// the sanitizer cannot see that and reports our own reads as races. These hooks mark the points
// Qt orders:
//   - release: a signal emitted (before and after its connections run), an event posted, a call
//     queued with invokeMethod, a task handed to QThreadPool;
//   - acquire: a queued call or posted event delivered, a pool task starting, QThread::wait()
//     returning true, isFinished() true, isRunning() false.
// And a QThread subclass is destroyed only after its thread has wholly ended: Qt's ~QThread
// waits for the thread's finishing steps, which still use the object, and the destructor here
// then waits for the thread's exit, which it marks as its last act (see below).
// One address stands for every queue, so this orders a little more than Qt does: a delivered
// call comes after every earlier emission, not only its own, and after what direct connections
// did in that emission. Two threads touching the same memory with no emission, post or wait
// between them are still reported (a QSignalSpy filled on a worker thread and read on the test
// thread is).
#include "tests/support/tsan_qt_order.h"

#if defined(__SANITIZE_THREAD__)

#include <dlfcn.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}

// Qt's hook for watching signal emissions (exported, declared in a private header).
struct QSignalSpyCallbackSet {
    using BeginCallback = void (*)(QObject* caller, int signal_or_method_index, void** argv);
    using EndCallback = void (*)(QObject* caller, int signal_or_method_index);
    BeginCallback signal_begin_callback, slot_begin_callback;
    EndCallback signal_end_callback, slot_end_callback;
};
void qt_register_signal_spy_callbacks(QSignalSpyCallbackSet* callback_set);

namespace {

char g_queues;  // the address that stands for every queue

void released() { __tsan_release(&g_queues); }
void acquired() { __tsan_acquire(&g_queues); }

void* real(const char* symbol)
{
    void* f = dlsym(RTLD_NEXT, symbol);
    if (f == nullptr)
        qFatal("ThreadSanitizer ordering hooks: %s not found", symbol);
    return f;
}

// --- The end of a QThread's thread ------------------------------------------------------
//
// A QThread's thread marks its exit in a thread-local object, destroyed when the thread ends,
// after Qt's finishing steps; the mark is an atomic store the sanitizer sees, so everything the
// thread did happens before whatever waits for the mark.

struct ThreadEnd {
    std::thread::id thread;
    std::atomic<bool> exited{false};
};

struct ThreadEndMark {
    std::shared_ptr<ThreadEnd> end;
    ~ThreadEndMark()
    {
        if (end)
            end->exited.store(true, std::memory_order_release);
    }
};

std::mutex g_ends_lock;
std::unordered_map<const QThread*, std::shared_ptr<ThreadEnd>>& thread_ends()
{
    static auto* ends = new std::unordered_map<const QThread*, std::shared_ptr<ThreadEnd>>;
    return *ends;
}

// On a QThread's own thread, at the first signal the object emits there (started()).
void note_thread_start(QObject* caller)
{
    thread_local ThreadEndMark mark;
    if (mark.end)
        return;
    auto* thread = qobject_cast<QThread*>(caller);
    if (thread == nullptr || QThread::currentThread() != thread)
        return;
    mark.end = std::make_shared<ThreadEnd>();
    mark.end->thread = std::this_thread::get_id();
    const std::lock_guard lock(g_ends_lock);
    thread_ends()[thread] = mark.end;
}

// Waits until the thread of a QThread about to be destroyed has left its finishing steps and
// exited. A thread still in its run() after a while is left to Qt's destructor, which refuses
// to destroy a running thread.
void wait_for_thread_end(QThread* thread)
{
    std::shared_ptr<ThreadEnd> end;
    {
        const std::lock_guard lock(g_ends_lock);
        const auto it = thread_ends().find(thread);
        if (it == thread_ends().end())
            return;
        end = std::move(it->second);
        thread_ends().erase(it);
    }
    // Destroyed on its own thread: that thread's exit comes later.
    if (end->thread == std::this_thread::get_id())
        return;
    if (!thread->wait(QDeadlineTimer(10'000)))
        return;
    while (!end->exited.load(std::memory_order_acquire))
        std::this_thread::yield();
}

void on_signal_begin(QObject* caller, int, void**)
{
    released();
    note_thread_start(caller);
}
// Again once its connections ran: a queued call's arguments are copied, and the sender read,
// while the emission runs (the thread's own finished() last of all).
void on_signal_end(QObject*, int) { released(); }

bool on_event(void** data)
{
    const auto* event = static_cast<const QEvent*>(data[1]);
    if (event != nullptr && (event->type() == QEvent::MetaCall || event->type() == QEvent::DeferredDelete
                             || event->type() >= QEvent::User))
        acquired();
    return false;  // Qt delivers the event as usual
}

}  // namespace

// Calls our code makes into Qt go through these first (the executable's definitions win over
// the shared library's); Qt's calls inside its own library are not affected.
bool QThread::wait(QDeadlineTimer deadline)
{
    using Fn = bool (*)(QThread*, QDeadlineTimer);
    static const auto fn = reinterpret_cast<Fn>(real("_ZN7QThread4waitE14QDeadlineTimer"));
    const bool ended = fn(this, deadline);
    if (ended)
        acquired();
    return ended;
}

bool QThread::isFinished() const
{
    using Fn = bool (*)(const QThread*);
    static const auto fn = reinterpret_cast<Fn>(real("_ZNK7QThread10isFinishedEv"));
    const bool finished = fn(this);
    if (finished)
        acquired();
    return finished;
}

bool QThread::isRunning() const
{
    using Fn = bool (*)(const QThread*);
    static const auto fn = reinterpret_cast<Fn>(real("_ZNK7QThread9isRunningEv"));
    const bool running = fn(this);
    if (!running)
        acquired();
    return running;
}

// A QThread subclass's destructor ends in QThread's, which waits for a thread still inside its
// finishing steps (the deleteLater-on-finished pattern) but does not say so to the sanitizer,
// and then frees the thread's data. Waiting first for the thread's exit mark orders that, and
// whatever follows, after everything the thread did.
extern "C" void qor_tsan_qthread_base_destructor(QThread* self) __asm__("_ZN7QThreadD2Ev");
extern "C" void qor_tsan_qthread_base_destructor(QThread* self)
{
    using Fn = void (*)(QThread*);
    static const auto fn = reinterpret_cast<Fn>(real("_ZN7QThreadD2Ev"));
    wait_for_thread_end(self);
    acquired();
    fn(self);
}

// A pool task runs after its start: release here, acquire first thing on the pool thread.
void QThreadPool::start(std::function<void()> task, int priority)
{
    using Fn = void (*)(QThreadPool*, std::function<void()>, int);
    static const auto fn = reinterpret_cast<Fn>(real("_ZN11QThreadPool5startESt8functionIFvvEEi"));
    std::function<void()> ordered = [task = std::move(task)] {
        acquired();
        task();
    };
    released();
    fn(this, std::move(ordered), priority);
}

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority)
{
    using Fn = void (*)(QObject*, QEvent*, int);
    static const auto fn = reinterpret_cast<Fn>(real("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi"));
    released();
    fn(receiver, event, priority);
}

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret)
{
    using Fn = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
    static const auto fn = reinterpret_cast<Fn>(
        real("_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv"));
    released();
    return fn(object, slot, type, ret);
}

namespace qor::test {

void order_qt_for_thread_sanitizer()
{
    static QSignalSpyCallbackSet callbacks{on_signal_begin, nullptr, on_signal_end, nullptr};
    qt_register_signal_spy_callbacks(&callbacks);
    QInternal::registerCallback(QInternal::EventNotifyCallback, on_event);
}

}  // namespace qor::test

#else

namespace qor::test {

void order_qt_for_thread_sanitizer() {}

}  // namespace qor::test

#endif
