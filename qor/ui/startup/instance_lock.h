#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

class QLockFile;

namespace qor::ui {

// Keeps one copy of the program running per user, so that two never share the catalogue, the
// settings, the library's unfinished folders or the bridge port. The lock is a file in the
// per-user data folder held for the process's life; a lock left by a process that has ended
// (a crash, a kill) is taken over.
class InstanceLock {
public:
    enum class Outcome {
        Taken,        // this process holds the lock
        HeldByOther,  // another running copy holds it
        Unavailable,  // the lock file cannot be made (a folder that cannot be written)
    };

    explicit InstanceLock(std::filesystem::path file = default_path());
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock; waits up to `wait` for a copy that is ending to let it go.
    Outcome take(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // Whether the copy that ran before let its lock go (closed cleanly) rather than leaving it
    // behind (a crash, a kill); as found by the last take().
    bool last_close_clean() const { return !m_found_left; }
    // Lets the lock go (before handing over to another program).
    void release();

    // The lock file: "qorvane.lock" in the per-user data folder.
    static std::filesystem::path default_path();

private:
    std::filesystem::path m_file;
    std::unique_ptr<QLockFile> m_lock;
    bool m_found_left = false;
};

}  // namespace qor::ui
