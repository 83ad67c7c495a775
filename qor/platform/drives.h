#pragma once

#include <filesystem>
#include <functional>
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

// Removable media are mounted below /media/<user>/, /run/media/<user>/ or /mnt/. A path that
// exists is never on an absent drive. A missing path below one of those roots is on an absent
// drive when no file system is mounted between the root and the path, the root itself included
// (a disk may be mounted at /mnt); the mount table is /proc/self/mounts unless another table
// file is given. Every other path counts as present. Nothing but the path itself is examined,
// so probing never wakes a drive elsewhere.
class MountTableProbe : public DriveProbe {
public:
    using ExistsFn = std::function<bool(const std::filesystem::path&)>;

    // `exists` answers whether a path exists; the file system is asked when none is given.
    explicit MountTableProbe(std::filesystem::path mount_table = "/proc/self/mounts", ExistsFn exists = {});
    bool is_absent(const std::filesystem::path& path) const override;

    // The removable-media root a path lies below ("/media/ann", "/run/media/ann", "/mnt"),
    // taken from the path's text with "." and ".." resolved; none for any other path.
    static std::optional<std::filesystem::path> removable_root(const std::filesystem::path& path);
    // Mount points listed in a mount table text (octal escapes such as \040 decoded).
    static std::vector<std::string> parse_mount_points(const std::string& table);

private:
    std::filesystem::path m_mount_table;
    ExistsFn m_exists;
};

// The process-wide probe; MountTableProbe unless replaced. set_drive_probe(nullptr) restores it.
std::shared_ptr<const DriveProbe> drive_probe();
void set_drive_probe(std::shared_ptr<const DriveProbe> replacement);

}  // namespace qor::platform
