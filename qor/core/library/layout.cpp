/*
 * Holds file system rules for the library folder: renaming without replacing, measuring and
 * probing a folder, and telling whether two paths meet on the disk. Folders are compared first by
 * resolved name, then by device and inode, so one folder under two names is still recognised.
 * data_folders_clash() uses that to check an old library folder against a new one. FileCalls
 * bundles calls that change files, each answering 0 or an errno value.
 */
#include "qor/core/library/layout.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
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
    // A plain rename() would replace a file or an empty folder at the target. A dangling link
    // counts as something there too.
    if (fs::exists(fs::symlink_status(to, ec)))
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// ".oak.jpg.tmp-x7Qa" passes: a leading dot, a last ".tmp-" that is not at the start, and after
// its 5 characters at least one letter or digit and nothing else. ".tmp-x7Qa" does not pass.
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
    // Units are powers of 1024: 1610612736 bytes read "1.5 GB", while 524288000, below the first
    // full unit, read "500 MB".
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
            // Looked at for each entry, so a long count can stop midway; the empty text tells a
            // cancelled count from a finished one.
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
    // A probe left behind would make O_EXCL fail below. Only a non-folder is removed, so a folder
    // of that name makes open() fail instead.
    if (fs::exists(existing) && !fs::is_directory(existing))
        fs::remove(probe);

    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw_errno("cannot create the write probe", probe, errno);
    static constexpr char TEXT[] = "test";
    const ssize_t written = ::write(fd, TEXT, sizeof(TEXT) - 1);
    // A short write sets no errno, so it is reported as a full disk.
    const int write_error = written < 0 ? errno : (written != sizeof(TEXT) - 1 ? ENOSPC : 0);
    // close() can report a write error that came late, so it counts as well; the write's own error
    // goes first.
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (write_error != 0 || close_error != 0) {
        ::unlink(probe.c_str());
        throw_errno("cannot write the write probe", probe, write_error != 0 ? write_error : close_error);
    }
    fs::remove(probe);
}

// A dangling link is present, as the entry itself is asked about; a path whose status cannot be
// read counts as absent.
bool present(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool real_folder(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

fs::path resolved(const fs::path& path)
{
    try {
        return resolve_path(path);
    } catch (const std::exception&) {
        return path.lexically_normal();
    }
}

namespace {

// The folder on the disk that a path names, links followed; none when it names none.
std::optional<std::pair<dev_t, ino_t>> folder_on_disk(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// Whether `inner` is `outer` or lies inside it, compared by whole names.
bool named_within(const fs::path& inner, const fs::path& outer)
{
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty())
            continue;
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b)
{
    if (resolved(a) == resolved(b))
        return true;
    const auto on_disk = folder_on_disk(a);
    // Two paths that name no folder would both give none and compare equal, hence the test of the
    // first.
    return on_disk && on_disk == folder_on_disk(b);
}

bool lies_within(const fs::path& inner, const fs::path& outer)
{
    const fs::path inner_real = resolved(inner);
    if (named_within(inner_real, resolved(outer)))
        return true;
    // The same folder by another name: `outer` itself, or a folder `inner` lies in.
    const auto outer_on_disk = folder_on_disk(outer);
    if (!outer_on_disk)
        return false;
    // Climbs from inner to the root, whose parent is itself. A folder not made yet gives none,
    // which cannot equal outer's value, so the climb goes on to the parents that exist.
    for (fs::path folder = inner_real;; folder = folder.parent_path()) {
        if (folder_on_disk(folder) == outer_on_disk)
            return true;
        if (folder == folder.parent_path())
            return false;
    }
}

std::optional<DataFolderClash> data_folders_clash(const fs::path& old_dir, const fs::path& new_dir)
{
    // Pairs are tried both ways until one clashes. The flag is true when the new folder lies in
    // the old one; two equal folders are reported that way too, as that test comes first.
    for (const char* in_old : DATA_FOLDERS)
        for (const char* in_new : DATA_FOLDERS) {
            if (lies_within(new_dir / in_new, old_dir / in_old))
                return DataFolderClash{in_old, true};
            if (lies_within(old_dir / in_old, new_dir / in_new))
                return DataFolderClash{in_new, false};
        }
    return std::nullopt;
}

FileCalls FileCalls::system()
{
    const auto answer = [](int result) { return result == 0 ? 0 : errno; };
    FileCalls calls;
    calls.rename = rename_no_replace;
    calls.make_folder = [answer](const fs::path& folder, mode_t mode) { return answer(::mkdir(folder.c_str(), mode)); };
    calls.remove_file = [answer](const fs::path& file) { return answer(::unlink(file.c_str())); };
    // rmdir() removes only an empty folder, so the contents have to go first.
    calls.remove_folder = [answer](const fs::path& folder) { return answer(::rmdir(folder.c_str())); };
    return calls;
}

FileCalls FileCalls::or_system() const
{
    // Starts from the full system set, so a caller may fill in one call and leave the others
    // empty.
    FileCalls calls = system();
    if (rename)
        calls.rename = rename;
    if (make_folder)
        calls.make_folder = make_folder;
    if (remove_file)
        calls.remove_file = remove_file;
    if (remove_folder)
        calls.remove_folder = remove_folder;
    return calls;
}

}  // namespace qor::core
