/*
 * Starts programs with posix_spawn, cut off from this process's standard streams, other
 * descriptors and signal settings. start_detached and start_child both go through spawn and differ
 * only in whether the child gets a session of its own. Each successful start leaves a small thread
 * behind that waits for that one child. The launcher in use is a shared pointer under a mutex,
 * made on the first request.
 */
#include "qor/platform/launcher.h"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qor::platform {

namespace {

std::mutex g_launcher_mutex;
std::shared_ptr<Launcher> g_launcher;

long spawn(const LaunchRequest& request, bool new_session)
{
    const std::string program = request.program.string();
    if (program.empty())
        throw std::system_error(ENOENT, std::generic_category(), "no program to start");

    std::vector<std::string> words;
    words.reserve(request.arguments.size() + 1);
    words.push_back(program);
    words.insert(words.end(), request.arguments.begin(), request.arguments.end());
    // argv points into the strings of words, so words must stay unchanged until the spawn call
    // returns.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The child carries out these actions in the order they were added: streams, then closing from
    // descriptor 3 upwards, then the folder change.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const std::string working_dir = request.working_dir.string();
    if (!working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Signals this process ignores or blocks are not handed on; a new session when detached.
    sigset_t all_signals, no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = -1;
    // A bare "qorvane" equals its own filename and is searched for in PATH; "./qorvane" does not
    // and is taken as a path.
    const bool search_path = request.program.filename() == request.program;
    const int error = search_path ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                                  : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number, so errno is not consulted.
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot start " + program);

    // Collect the exit status whenever it comes; the thread ends with the process.
    std::thread([pid] {
        int status = 0;
        // A wait interrupted by a signal is repeated, or the child would remain a zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

}  // namespace

long PosixLauncher::start_detached(const LaunchRequest& request)
{
    return spawn(request, true);
}

long PosixLauncher::start_child(const LaunchRequest& request)
{
    return spawn(request, false);
}

std::shared_ptr<Launcher> launcher()
{
    std::lock_guard lock(g_launcher_mutex);
    if (!g_launcher)
        g_launcher = std::make_shared<PosixLauncher>();
    return g_launcher;
}

void set_launcher(std::shared_ptr<Launcher> replacement)
{
    std::lock_guard lock(g_launcher_mutex);
    g_launcher = std::move(replacement);
}

}  // namespace qor::platform
