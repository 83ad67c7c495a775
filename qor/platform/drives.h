#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor::platform {

// Answers whether a path lies on a removable drive that is not attached now, so that a
// library or download on an unplugged disk is not mistaken for lost data.
class DriveProbe {
public:
    virtual ~DriveProbe() = default;
    // True only for a path whose drive is known to be absent; false for everything else,
    // relative paths included.
    virtual bool is_absent(const std::filesystem::path& path) const = 0;
};

// Removable media are mounted at /media/<user>/<name>, /run/media/<user>/<name> or
// /mnt/<name>. A path below one of those mount points is on an absent drive when that mount
// point is not in the mount table (/proc/self/mounts unless another table file is given).
// Every other path counts as present. The path is taken as written (no links followed), so
// probing never touches the absent drive itself.
class MountTableProbe : public DriveProbe {
public:
    explicit MountTableProbe(std::filesystem::path mount_table = "/proc/self/mounts");
    bool is_absent(const std::filesystem::path& path) const override;

    // The removable-media mount point a path lies under, if any.
    static std::optional<std::filesystem::path> removable_mount_point(const std::filesystem::path& path);
    // Mount points listed in a mount table text (octal escapes such as \040 decoded).
    static std::vector<std::string> parse_mount_points(const std::string& table);

private:
    std::filesystem::path m_mount_table;
};

// The process-wide probe; MountTableProbe unless replaced. set_drive_probe(nullptr) restores it.
std::shared_ptr<const DriveProbe> drive_probe();
void set_drive_probe(std::shared_ptr<const DriveProbe> replacement);

}  // namespace qor::platform
