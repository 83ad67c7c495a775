#include "qor/ui/startup/instance_lock.h"

#include <system_error>

#include <QLockFile>
#include <QString>

#include "qor/platform/folders.h"

namespace qor::ui {

InstanceLock::InstanceLock(std::filesystem::path file) : m_file(std::move(file)) {}

InstanceLock::~InstanceLock() = default;

std::filesystem::path InstanceLock::default_path()
{
    return platform::folders()->user_data_dir() / "qorvane.lock";
}

InstanceLock::Outcome InstanceLock::take(std::chrono::milliseconds wait)
{
    std::error_code ec;
    std::filesystem::create_directories(m_file.parent_path(), ec);
    // The file of a lock let go is removed; one still there was left by a copy that ended
    // without letting go.
    m_found_left = std::filesystem::exists(m_file, ec) || m_found_left;
    m_lock = std::make_unique<QLockFile>(QString::fromStdString(m_file.string()));
    // A lock counts as stale only when the process that holds it has ended, never by its age.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(static_cast<int>(wait.count())))
        return Outcome::Taken;
    const QLockFile::LockError error = m_lock->error();
    m_lock.reset();
    return error == QLockFile::LockFailedError ? Outcome::HeldByOther : Outcome::Unavailable;
}

void InstanceLock::release()
{
    m_lock.reset();
}

}  // namespace qor::ui
