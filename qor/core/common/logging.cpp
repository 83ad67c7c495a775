/*
 * Sends Qt's log messages to standard error and, once install has opened it, to a log file. Qt
 * calls handler for each message; it builds the line through format_line, then writes it under
 * g_mutex. install and close take the same mutex to change g_file, so the file cannot be closed in
 * the middle of a line.
 */
#include "qor/core/common/logging.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qor::core::logging {
namespace {

std::mutex g_mutex;
std::FILE* g_file = nullptr;

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const std::string line = format_line(type, context.category, message) + "\n";
    const std::lock_guard lock(g_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (g_file != nullptr) {
        std::fwrite(line.data(), 1, line.size(), g_file);
        // Flushing after each line keeps the file current if the process dies.
        std::fflush(g_file);
    }
}

}  // namespace

const char* level_name(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "DEBUG";
    case QtInfoMsg: return "INFO";
    case QtWarningMsg: return "WARNING";
    case QtCriticalMsg: return "ERROR";
    case QtFatalMsg: return "CRITICAL";
    }
    return "INFO";
}

std::string format_line(QtMsgType type, const char* category, const QString& message)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char clock[16];
    std::strftime(clock, sizeof(clock), "%H:%M:%S", &local);
    std::string name = category != nullptr ? category : "root";
    // Qt names its uncategorised logger default; both forms are shown as root.
    if (name == "default")
        name = "root";
    return std::string(clock) + " [" + name + "] " + level_name(type) + ": " + message.toStdString();
}

std::error_code install(const std::filesystem::path& log_file)
{
    std::error_code result;
    {
        const std::lock_guard lock(g_mutex);
        // A second call keeps the file already open and ignores the new path.
        if (g_file == nullptr) {
            std::error_code ec;
            std::filesystem::create_directories(log_file.parent_path(), ec);
            g_file = std::fopen(log_file.c_str(), "ab");
            if (g_file == nullptr)
                result = ec ? ec : std::error_code(errno, std::generic_category());
        }
    }
    qInstallMessageHandler(handler);
    return result;
}

void close()
{
    const std::lock_guard lock(g_mutex);
    if (g_file != nullptr) {
        std::fclose(g_file);
        g_file = nullptr;
    }
}

}  // namespace qor::core::logging
