#include "qor/core/library/layout.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "qor/core/settings/safety.h"

namespace fs = std::filesystem;

namespace qor::core {

namespace {

constexpr double GIB = 1073741824.0;
constexpr double MIB = 1048576.0;

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error)
{
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

int rename_no_replace(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS)
        return error;
    // A file system without the flag: look first, then rename.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec)))
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool is_passing_thumbnail_file(const fs::path& path)
{
    if (path.parent_path().filename() != THUMBNAILS_FOLDER)
        return false;
    const std::string name = path.filename().string();
    const auto tmp = name.rfind(".tmp-");
    if (name.size() < 2 || name.front() != '.' || tmp == std::string::npos || tmp == 0 || tmp + 5 == name.size())
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(tmp + 5), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

QString size_text(std::uintmax_t bytes)
{
    const double gb = static_cast<double>(bytes) / GIB;
    if (gb >= 1.0)
        return QStringLiteral("%1 GB").arg(QString::number(gb, 'f', 1));
    return QStringLiteral("%1 MB").arg(QString::number(static_cast<double>(bytes) / MIB, 'f', 0));
}

QString usage_text(std::uintmax_t bytes)
{
    return QStringLiteral("Current usage: ") + size_text(bytes);
}

QString usage_line(const fs::path& folder, const std::atomic<bool>* cancelled)
{
    try {
        if (!fs::exists(folder))
            return QStringLiteral("Directory does not exist yet (will be created)");
        std::uintmax_t total = 0;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
            if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed))
                return {};
            if (entry.is_regular_file())
                total += entry.file_size();
        }
        return usage_text(total);
    } catch (const std::exception&) {
        return QStringLiteral("Current usage: unknown");
    }
}

void probe_writable(const fs::path& folder)
{
    fs::create_directories(folder);
    const fs::path probe = folder / WRITE_PROBE;
    const fs::file_status existing = fs::symlink_status(probe);
    if (fs::exists(existing) && !fs::is_directory(existing))
        fs::remove(probe);

    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw_errno("cannot create the write probe", probe, errno);
    static constexpr char TEXT[] = "test";
    const ssize_t written = ::write(fd, TEXT, sizeof(TEXT) - 1);
    const int write_error = written < 0 ? errno : (written != sizeof(TEXT) - 1 ? ENOSPC : 0);
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (write_error != 0 || close_error != 0) {
        ::unlink(probe.c_str());
        throw_errno("cannot write the write probe", probe, write_error != 0 ? write_error : close_error);
    }
    fs::remove(probe);
}

std::optional<std::string> data_folder_holding(const fs::path& candidate, const fs::path& library)
{
    for (const char* name : DATA_FOLDERS) {
        if (is_within(candidate, library / name))
            return std::string(name);
    }
    return std::nullopt;
}

}  // namespace qor::core
