#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <QtGlobal>

namespace qor::test {

// Collects every log message while it lives (all threads), then restores the previous handler.
class LogCapture {
public:
    struct Entry {
        QtMsgType type;
        std::string category;
        std::string message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> entries() const;
    // Messages only, optionally of one level.
    std::vector<std::string> messages() const;
    std::vector<std::string> messages(QtMsgType type) const;
    // Whether any message contains the text.
    bool contains(const std::string& text) const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    QtMessageHandler m_previous = nullptr;
};

}  // namespace qor::test
