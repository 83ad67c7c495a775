/*
 * Replaces a file's content by filling a temporary file beside it and renaming that over the name.
 * Both public functions run one routine and differ in two flags: whether content and folder are
 * flushed, and whether a symbolic link at the name is followed. The order matters: permissions,
 * content, flush, close, rename, then the folder's flush.
 */
#include "qor/platform/atomic_file.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::platform {

namespace {

// Takes the error as a value because clean-up calls made before it may overwrite errno.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error)
{
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The file a name finally stands for: the name itself, or the end of its chain of symbolic
// links (which need not exist yet).
std::filesystem::path final_target(const std::filesystem::path& target)
{
    // Forty links are followed and one more throws ELOOP, so a cycle such as a → b → a ends.
    constexpr int MAX_LINKS = 40;
    std::filesystem::path current = target;
    for (int links = 0;; ++links) {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(current, ec);
        if (ec || !std::filesystem::is_symlink(status))
            return current;
        if (links == MAX_LINKS)
            fail("too many levels of symbolic links", target, ELOOP);
        const std::filesystem::path next = std::filesystem::read_symlink(current, ec);
        if (ec)
            fail("cannot read a symbolic link", current, ec.value());
        // A relative link counts from its own folder: /a/x leading to ../b/y gives /a/../b/y.
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
}

void write_and_rename(const std::filesystem::path& name, std::string_view bytes, std::filesystem::perms mode,
                      bool flush, bool through_links)
{
    // Through links, a link stays a link: the file it leads to is the one replaced.
    const std::filesystem::path target = through_links ? final_target(name) : name;
    // The same folder means the same file system, which rename needs. A bare name has no parent
    // and uses the current folder.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::string temp = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();

    // Fills in the X's in place, so temp holds the real name from here on.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        fail("cannot create a temporary file", target, errno);

    auto abandon = [&](const char* what, int error) {
        close(fd);
        unlink(temp.c_str());
        fail(what, target, error);
    };

    // mkostemp creates 0600: give the file the target's permissions, or `mode` for a new one.
    struct stat existing {};
    // The mask keeps the set-id and sticky bits too.
    const mode_t wanted = stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                               : static_cast<mode_t>(mode);
    if (fchmod(fd, wanted) != 0)
        abandon("cannot set the permissions of a temporary file", errno);

    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // A write may take fewer bytes than asked: if 4096 of 10000 are taken, the next turn sends
        // the other 5904.
        const ssize_t written = write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            abandon("cannot write", errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Must come before the rename, or a crash could leave the name on a file whose content never
    // reached the disk.
    if (flush && fsync(fd) != 0)
        abandon("cannot flush", errno);
    // close can report a late write error. The descriptor must not be closed again, so abandon is
    // not used here.
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        fail("cannot close", target, error);
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        fail("cannot replace", target, error);
    }
    if (!flush)
        return;
    // Make the rename itself durable.
    const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Errors are passed over here: the rename is done and the target already holds the new
    // content.
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       std::filesystem::perms mode)
{
    write_and_rename(target, bytes, mode, true, true);
}

void replace_file(const std::filesystem::path& target, std::string_view bytes, std::filesystem::perms mode)
{
    write_and_rename(target, bytes, mode, false, false);
}

}  // namespace qor::platform
