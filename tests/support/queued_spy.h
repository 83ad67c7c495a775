#pragma once

#include <type_traits>

#include <QList>
#include <QObject>
#include <QTest>
#include <QVariant>

namespace qor::test {

// Records a signal's emissions like QSignalSpy, but on the thread that made the spy (the
// test's thread): each emission arrives queued and is appended while the event loop turns, so
// a signal emitted on a worker thread never writes the list while the test reads it. Waiting
// (wait, wait_for, or QTest::qWait) is what lets emissions in.
class QueuedSpy : public QObject {
public:
    // The sender may be of a subclass of the class that declares the signal.
    template <typename Sender, typename... Args>
    QueuedSpy(const std::type_identity_t<Sender>* sender, void (Sender::*signal)(Args...))
    {
        connect(
            sender, signal, this,
            [this](Args... args) { m_calls.push_back(QVariantList{QVariant::fromValue(args)...}); },
            Qt::QueuedConnection);
    }

    qsizetype count() const { return m_calls.size(); }
    qsizetype size() const { return m_calls.size(); }
    bool isEmpty() const { return m_calls.isEmpty(); }
    const QVariantList& at(qsizetype i) const { return m_calls.at(i); }
    const QVariantList& first() const { return m_calls.first(); }
    const QVariantList& back() const { return m_calls.back(); }
    auto begin() const { return m_calls.cbegin(); }
    auto end() const { return m_calls.cend(); }

    // Turns the event loop until a new emission has arrived, at most `ms`.
    bool wait(int ms = 5000)
    {
        const qsizetype before = m_calls.size();
        return QTest::qWaitFor([&] { return m_calls.size() > before; }, ms);
    }
    // Turns the event loop until `count` emissions have arrived, at most `ms`.
    bool wait_for(qsizetype count, int ms = 5000)
    {
        return QTest::qWaitFor([&] { return m_calls.size() >= count; }, ms);
    }

private:
    QList<QVariantList> m_calls;
};

}  // namespace qor::test
