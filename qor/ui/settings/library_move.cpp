#include "qor/ui/settings/library_move.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "qor/core/common/logging.h"
#include "qor/core/settings/safety.h"

QOR_LOGGER("qor.ui.settings_dialog")

namespace fs = std::filesystem;

namespace qor::ui::settings {

namespace {

constexpr double GIB = 1073741824.0;
constexpr double MIB = 1048576.0;

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error)
{
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void throw_errno(const char* what, const fs::path& from, const fs::path& to, int error)
{
    throw fs::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

std::string random_suffix()
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    auto value = rng();
    for (int i = 0; i < 12; ++i, value >>= 4)
        out += HEX[value & 0xF];
    return out;
}

// rename(2) that refuses to replace anything at the target. Answers errno (0 on success).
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

// Copies a file, link or folder tree to `to`, where nothing stands yet. Links are copied as
// links, files keep their permission bits and modification times; anything else (a device, a
// pipe, a socket) cannot be carried over and fails the copy.
void copy_tree(const fs::path& from, const fs::path& to)
{
    const fs::file_status status = fs::symlink_status(from);
    switch (status.type()) {
    case fs::file_type::symlink:
        fs::copy_symlink(from, to);
        return;
    case fs::file_type::regular:
        fs::copy_file(from, to, fs::copy_options::none);
        fs::last_write_time(to, fs::last_write_time(from));
        return;
    case fs::file_type::directory: {
        if (!fs::create_directory(to))
            throw_errno("cannot create folder", to, EEXIST);
        for (const fs::directory_entry& entry : fs::directory_iterator(from))
            copy_tree(entry.path(), to / entry.path().filename());
        fs::permissions(to, status.permissions() | fs::perms::owner_all, fs::perm_options::replace);
        fs::last_write_time(to, fs::last_write_time(from));
        return;
    }
    default:
        throw_errno("cannot copy an entry that is no file, folder or link", from, ENOTSUP);
    }
}

}  // namespace

QString usage_text(std::uintmax_t bytes)
{
    const double gb = static_cast<double>(bytes) / GIB;
    if (gb >= 1.0)
        return QStringLiteral("Current usage: %1 GB").arg(QString::number(gb, 'f', 1));
    const double mb = static_cast<double>(bytes) / MIB;
    return QStringLiteral("Current usage: %1 MB").arg(QString::number(mb, 'f', 0));
}

QString usage_line(const fs::path& folder)
{
    try {
        if (!fs::exists(folder))
            return QStringLiteral("Directory does not exist yet (will be created)");
        std::uintmax_t total = 0;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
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
        if (core::is_within(candidate, library / name))
            return std::string(name);
    }
    return std::nullopt;
}

void move_entry(const fs::path& from, const fs::path& to)
{
    const int error = rename_no_replace(from, to);
    if (error == 0)
        return;
    if (error != EXDEV)
        throw_errno("cannot move", from, to, error);

    const fs::path temporary = to.parent_path() / (".qor-move-" + to.filename().string() + "-" + random_suffix());
    try {
        copy_tree(from, temporary);
        if (const int rename_error = rename_no_replace(temporary, to); rename_error != 0)
            throw_errno("cannot put the copy in place", temporary, to, rename_error);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        throw;
    }
    std::error_code ec;
    fs::remove_all(from, ec);
    if (ec)
        qCWarning(lc, "Moved %s but could not remove it there: %s", from.c_str(), ec.message().c_str());
}

MoveResult move_library_data(const fs::path& old_dir, const fs::path& new_dir)
{
    MoveResult result;
    try {
        fs::create_directories(new_dir);
    } catch (const std::exception& e) {
        qCCritical(lc, "Failed to move %s: %s", new_dir.c_str(), e.what());
        qCInfo(lc, "Moved %d items from %s to %s", 0, old_dir.c_str(), new_dir.c_str());
        return result;
    }

    for (const char* name : DATA_FOLDERS) {
        const fs::path src = old_dir / name;
        const fs::path dst = new_dir / name;
        try {
            if (!fs::exists(fs::symlink_status(src)))
                continue;
            if (!fs::exists(fs::symlink_status(dst))) {
                move_entry(src, dst);
                ++result.moved;
                result.places.emplace_back(src, dst);
                continue;
            }
            // The new library has this folder already: bring over what it lacks. The listing
            // is read whole first, since entries leave the folder while it is walked.
            std::vector<fs::path> entries;
            for (const fs::directory_entry& entry : fs::directory_iterator(src))
                entries.push_back(entry.path());
            for (const fs::path& entry : entries) {
                const fs::path target = dst / entry.filename();
                if (fs::exists(fs::symlink_status(target)))
                    continue;
                move_entry(entry, target);
                ++result.moved;
                result.places.emplace_back(entry, target);
            }
        } catch (const std::exception& e) {
            qCCritical(lc, "Failed to move %s: %s", name, e.what());
        }
    }
    qCInfo(lc, "Moved %d items from %s to %s", result.moved, old_dir.c_str(), new_dir.c_str());
    return result;
}

}  // namespace qor::ui::settings
