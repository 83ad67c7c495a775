/*
 * Sends Qt's log messages to a list that tests can search. Qt's handler is a plain function with
 * no object attached, so the list and its mutex are global: a second LogCapture empties what the
 * first has gathered. Captures must end in reverse order of creation for the right handler to come
 * back.
 */
#include "tests/support/log_capture.h"

#include <QString>

namespace qor::test {
namespace {

std::mutex g_mutex;
std::vector<LogCapture::Entry> g_entries;

}  // namespace

LogCapture::LogCapture()
{
    {
        // Cleared before the handler goes in, so no message of this capture is lost.
        const std::lock_guard lock(g_mutex);
        g_entries.clear();
    }
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const std::lock_guard lock(g_mutex);
    // The category may be null, which std::string does not accept.
    g_entries.push_back({type, context.category ? context.category : "", message.toStdString()});
}

std::vector<LogCapture::Entry> LogCapture::entries() const
{
    // Returns a copy, so callers can loop over it while other threads go on logging.
    const std::lock_guard lock(g_mutex);
    return g_entries;
}

std::vector<std::string> LogCapture::messages() const
{
    std::vector<std::string> out;
    for (const auto& e : entries())
        out.push_back(e.message);
    return out;
}

std::vector<std::string> LogCapture::messages(QtMsgType type) const
{
    std::vector<std::string> out;
    for (const auto& e : entries())
        if (e.type == type)
            out.push_back(e.message);
    return out;
}

bool LogCapture::contains(const std::string& text) const
{
    for (const auto& e : entries())
        if (e.message.find(text) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear()
{
    const std::lock_guard lock(g_mutex);
    g_entries.clear();
}

}  // namespace qor::test
