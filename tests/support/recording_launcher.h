#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qor/platform/launcher.h"

namespace qor::test {

// A launcher that starts nothing: it records each request with how it was asked to start,
// and throws std::system_error when told to fail.
class RecordingLauncher : public qor::platform::Launcher {
public:
    struct Call {
        bool detached;
        qor::platform::LaunchRequest request;
    };

    long start_detached(const qor::platform::LaunchRequest& request) override;
    long start_child(const qor::platform::LaunchRequest& request) override;

    std::vector<Call> calls() const;
    // Makes every later start fail with this errno (none: succeed again).
    void fail_with(std::optional<int> error);

private:
    long record(bool detached, const qor::platform::LaunchRequest& request);

    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::optional<int> m_error;
    long m_next_pid = 40000;
};

}  // namespace qor::test
