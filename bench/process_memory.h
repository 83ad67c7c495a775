#pragma once

#include <fstream>
#include <string>

// The resident size of this process as the kernel counts it, for the benchmarks that measure
// their own memory.
namespace qor::bench {

// A line of /proc/self/status in MB: "VmRSS" (resident now), "VmHWM" (resident at its highest).
inline double status_mb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stod(line.substr(prefix.size())) / 1024.0;
    }
    return 0;
}

// Resets the high-water mark of this process's resident size to its present size.
inline void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace qor::bench
