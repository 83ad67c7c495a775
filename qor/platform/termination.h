#pragma once

#include <utility>
#include <vector>

#include <signal.h>

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace qor::platform {

// Hands the requests to end the program that come as signals to the event loop: SIGTERM (the
// desktop session ending, a service manager, `kill`), SIGINT and SIGHUP (the terminal that
// started the program). The handler only writes the signal's number into a pipe; the thread that
// made this object reads it there and emits `requested`. A signal the program was started
// ignoring (nohup, a background job of a shell) stays ignored. Destroying the object gives each
// signal back the handling it had before. At most one exists at a time.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Throws std::system_error when the pipe cannot be made or a handler cannot be set, and
    // std::logic_error when another one exists.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // The signals whose handler this object set, in the order SIGTERM, SIGINT, SIGHUP.
    const std::vector<int>& handled() const { return m_handled; }

    // "SIGTERM", "SIGINT", "SIGHUP"; "signal <n>" for any other.
    static QString name(int signal);

signals:
    // One per signal received, in order, on the thread that made the object.
    void requested(int signal);

private:
    void read_pipe();
    void restore();

    int m_read_fd = -1;
    int m_write_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    std::vector<int> m_handled;
    // Each handled signal with the handling it had before.
    std::vector<std::pair<int, struct sigaction>> m_previous;
};

}  // namespace qor::platform
