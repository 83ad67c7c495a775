/*
 * Answers start requests with made-up process ids, counting up from 40000, and keeps a list of
 * them. Both kinds of start go through record(), and one mutex guards the list, the error and the
 * next id.
 */
#include "tests/support/recording_launcher.h"

#include <system_error>

namespace qor::test {

long RecordingLauncher::start_detached(const qor::platform::LaunchRequest& request)
{
    return record(true, request);
}

long RecordingLauncher::start_child(const qor::platform::LaunchRequest& request)
{
    return record(false, request);
}

long RecordingLauncher::record(bool detached, const qor::platform::LaunchRequest& request)
{
    std::lock_guard lock(m_mutex);
    // Noted before the error check, so failed starts show in calls() too, though they use up no
    // id.
    m_calls.push_back({detached, request});
    if (m_error)
        throw std::system_error(*m_error, std::generic_category(), "cannot start " + request.program.string());
    return m_next_pid++;
}

std::vector<RecordingLauncher::Call> RecordingLauncher::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void RecordingLauncher::fail_with(std::optional<int> error)
{
    std::lock_guard lock(m_mutex);
    m_error = error;
}

}  // namespace qor::test
