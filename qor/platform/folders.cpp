/*
 * Finds the program's folders from environment variables, with fallbacks below the home folder; it
 * creates none of them. Data, configuration, cache and log folders are built from the text alone,
 * while the documents folder runs an outside tool on each call and can block for seconds. The
 * process-wide object is made on first use under a mutex and handed out as a shared pointer, so a
 * replacement leaves earlier callers' copies valid.
 */
#include "qor/platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

extern char** environ;

namespace qor::platform {

namespace {

// An empty or relative value, such as "~/data", counts as unset.
std::optional<std::filesystem::path> absolute_env(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path base_dir(const Folders& folders, const char* variable, const char* fallback)
{
    if (auto dir = absolute_env(variable))
        return *dir;
    return folders.home_dir() / fallback;
}

// Runs `xdg-user-dir DOCUMENTS` with the current environment and returns its first line, or
// none when the tool is missing, fails or stays silent for two seconds.
std::optional<std::string> xdg_user_dir_documents()
{
    int pipe_fds[2];
    // Both ends close by themselves in the child when the tool starts; the copy made on its
    // standard output does not carry the flag and stays open.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // The argument list takes pointers to writable characters, hence arrays instead of literals.
    char tool[] = "xdg-user-dir";
    char which[] = "DOCUMENTS";
    char* argv[] = {tool, which, nullptr};
    pid_t pid = -1;
    // Searches PATH, and returns the error number instead of setting errno.
    const int spawned = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end, read would never see the end of the output.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return std::nullopt;
    }

    std::string output;
    bool timed_out = false;
    char buffer[1024];
    // Bounds the memory a tool that never stops writing can take; the last read may pass the limit
    // by up to 1023 bytes.
    while (output.size() < 65536) {
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        // The two seconds bound each wait, not the whole run. A closed pipe also counts as ready,
        // and the read then returns 0 and ends the loop.
        const int ready = poll(&pfd, 1, 2000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timed_out = true;
            break;
        }
        const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    // Closed before the wait below, so a tool still writing gets an error or SIGPIPE instead of
    // blocking on a full pipe.
    close(pipe_fds[0]);
    // Also covers a failed poll.
    if (timed_out)
        kill(pid, SIGKILL);
    int status = 0;
    // Collects the child even after a kill, or it would stay as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;

    // Without a line break the whole output is the answer. An empty one is no absolute path, so
    // documents_dir falls back.
    const auto end = output.find('\n');
    if (end != std::string::npos)
        output.resize(end);
    return output;
}

std::mutex g_folders_mutex;
std::shared_ptr<const Folders> g_folders;

}  // namespace

std::filesystem::path XdgFolders::home_dir() const
{
    if (auto home = absolute_env("HOME"))
        return *home;
    // Holds the strings that entry points to, so pw_dir must be copied into the returned path
    // before this goes.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives 0 with found still null, hence both checks.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/";
}

std::filesystem::path XdgFolders::user_data_dir() const
{
    return base_dir(*this, "XDG_DATA_HOME", ".local/share") / APP_NAME;
}

std::filesystem::path XdgFolders::user_config_dir() const
{
    return base_dir(*this, "XDG_CONFIG_HOME", ".config") / APP_NAME;
}

std::filesystem::path XdgFolders::user_cache_dir() const
{
    return base_dir(*this, "XDG_CACHE_HOME", ".cache") / APP_NAME;
}

std::filesystem::path XdgFolders::user_log_dir() const
{
    return base_dir(*this, "XDG_STATE_HOME", ".local/state") / APP_NAME / "log";
}

std::filesystem::path XdgFolders::documents_dir() const
{
    // The tool answers the home folder itself when no Documents folder is configured; the
    // program's files never go straight into home, so that counts as not configured.
    const std::filesystem::path home = home_dir();
    if (auto answer = xdg_user_dir_documents()) {
        const std::filesystem::path documents(*answer);
        // "/home/ann/" stays different from "/home/ann" when normalised, so home is compared with
        // and without the slash.
        if (documents.is_absolute() && documents.lexically_normal() != home.lexically_normal()
            && documents.lexically_normal() != (home / "").lexically_normal())
            return documents;
    }
    return home / "Documents";
}

std::filesystem::path XdgFolders::executable_dir() const
{
    // applicationDirPath needs the application object; before it exists, the link in /proc
    // answers.
    if (QCoreApplication::instance() != nullptr) {
        const QString dir = QCoreApplication::applicationDirPath();
        if (!dir.isEmpty())
            return std::filesystem::path(dir.toStdString());
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return exe.parent_path();
    // Gives an empty path if this fails too.
    return std::filesystem::current_path(ec);
}

std::optional<std::filesystem::path> XdgFolders::bundle_unpack_dir() const
{
    return std::nullopt;
}

std::shared_ptr<const Folders> folders()
{
    std::lock_guard lock(g_folders_mutex);
    // Also true after set_folders(nullptr), so the next call makes a new XdgFolders.
    if (!g_folders)
        g_folders = std::make_shared<XdgFolders>();
    return g_folders;
}

void set_folders(std::shared_ptr<const Folders> replacement)
{
    std::lock_guard lock(g_folders_mutex);
    g_folders = std::move(replacement);
}

}  // namespace qor::platform
