#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qor::platform {

// One program start: the program (a path, or a bare name looked up in PATH), its arguments
// (without the program itself) and its working folder (empty: the current one).
struct LaunchRequest {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path working_dir;
};

// Starts other programs: the program itself after an update, the setup program, another
// installed copy. No started program is waited for, and none inherits a handle of ours: its
// standard input, output and error are /dev/null and every other descriptor is closed.
// Both calls return the new process id and throw std::system_error when the program cannot
// be started (missing, not executable, bad working folder).
class Launcher {
public:
    virtual ~Launcher() = default;
    // A process of its own: a new session without a controlling terminal, so that closing
    // this program or its terminal does not end it.
    virtual long start_detached(const LaunchRequest& request) = 0;
    // An ordinary child process.
    virtual long start_child(const LaunchRequest& request) = 0;
};

// posix_spawn; exit statuses are collected in the background so no zombie stays behind.
class PosixLauncher : public Launcher {
public:
    long start_detached(const LaunchRequest& request) override;
    long start_child(const LaunchRequest& request) override;
};

// The process-wide launcher; PosixLauncher unless replaced. set_launcher(nullptr) restores it.
std::shared_ptr<Launcher> launcher();
void set_launcher(std::shared_ptr<Launcher> replacement);

}  // namespace qor::platform
