#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qor/platform/drives.h"

namespace qor::test {

// A drive probe that calls every path under one of the given roots absent, and installs
// itself as the process-wide probe for one scope.
class FakeDrives : public qor::platform::DriveProbe {
public:
    explicit FakeDrives(std::vector<std::filesystem::path> absent_roots)
        : m_absent(std::move(absent_roots))
    {
    }

    bool is_absent(const std::filesystem::path& path) const override
    {
        const std::string text = path.lexically_normal().string();
        for (const auto& root : m_absent) {
            const std::string prefix = root.lexically_normal().string();
            if (text == prefix || text.rfind(prefix + "/", 0) == 0)
                return true;
        }
        return false;
    }

private:
    std::vector<std::filesystem::path> m_absent;
};

class ScopedDrives {
public:
    explicit ScopedDrives(std::vector<std::filesystem::path> absent_roots)
    {
        qor::platform::set_drive_probe(std::make_shared<FakeDrives>(std::move(absent_roots)));
    }
    ~ScopedDrives() { qor::platform::set_drive_probe(nullptr); }
    ScopedDrives(const ScopedDrives&) = delete;
    ScopedDrives& operator=(const ScopedDrives&) = delete;
};

}  // namespace qor::test
