#include "qor/platform/termination.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace qor::platform {

namespace {

// The pipe's writing end while an object exists, else -1. Read by the handler, which may run on
// any thread at any moment, so it is a lock-free atomic.
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_exists{false};

// Runs inside the signal: only the async-signal-safe write(), and errno kept for the code it
// interrupted. A full pipe drops the byte; the ones already in it say enough.
void on_signal(int signal)
{
    const int saved = errno;
    const int fd = g_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent)
{
    if (g_exists.exchange(true))
        throw std::logic_error("the termination signals are already handled");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_exists = false;
        throw std::system_error(errno, std::generic_category(), "Cannot make the pipe for termination signals");
    }
    m_read_fd = fds[0];
    m_write_fd = fds[1];
    g_write_fd = m_write_fd;
    m_notifier = new QSocketNotifier(static_cast<qintptr>(m_read_fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::read_pipe);

    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) != 0)
            continue;
        // Started ignoring it (nohup, a background job): the one who started us wants it so.
        if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = &on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(signal, &action, nullptr) != 0) {
            const int error = errno;
            restore();
            throw std::system_error(error, std::generic_category(), "Cannot handle the termination signals");
        }
        m_previous.emplace_back(signal, previous);
        m_handled.push_back(signal);
    }
}

TerminationSignals::~TerminationSignals()
{
    restore();
}

void TerminationSignals::restore()
{
    for (const auto& [signal, previous] : m_previous)
        ::sigaction(signal, &previous, nullptr);
    m_previous.clear();
    g_write_fd = -1;
    if (m_notifier != nullptr) {
        m_notifier->setEnabled(false);
        delete m_notifier;
        m_notifier = nullptr;
    }
    for (int* fd : {&m_read_fd, &m_write_fd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    g_exists = false;
}

void TerminationSignals::read_pipe()
{
    unsigned char bytes[16];
    for (;;) {
        const ssize_t n = ::read(m_read_fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i)
            emit requested(bytes[i]);
    }
}

QString TerminationSignals::name(int signal)
{
    switch (signal) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGHUP: return QStringLiteral("SIGHUP");
    default: return QStringLiteral("signal ") + QString::number(signal);
    }
}

}  // namespace qor::platform
