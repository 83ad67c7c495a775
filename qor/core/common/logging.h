#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <QLoggingCategory>
#include <QString>

// Declares the logger of one module, named after its module path ("qor.core.database"),
// at level INFO. Use in a .cpp file: QOR_LOGGER("qor.core.database"), then
// qCInfo(lc, "Cached %s", id.c_str()).
#define QOR_LOGGER(category_name)                          \
    namespace {                                            \
    Q_LOGGING_CATEGORY(lc, category_name, QtInfoMsg)       \
    }

namespace qor::core::logging {

// "INFO", "WARNING", "ERROR", "DEBUG", "CRITICAL".
const char* level_name(QtMsgType type);

// One log line without its newline: "HH:MM:SS [name] LEVEL: message", local time.
std::string format_line(QtMsgType type, const char* category, const QString& message);

// Installs the one message handler of the process: every line goes, UTF-8, to standard
// error and is appended to log_file (its folder is created). A file that cannot be opened
// leaves standard error only; the answer then says why (empty when the file is open).
[[nodiscard]] std::error_code install(const std::filesystem::path& log_file);

// Flushes and closes the log file; standard error keeps receiving lines.
void close();

}  // namespace qor::core::logging
