/*
 * Decides from a path's text and the mount table whether the path belongs to a removable drive
 * that is not mounted. A query finds the media root, then checks whether the path exists, and
 * reads the table only when it does not, afresh each time, so a later mount is noticed. Paths and
 * mount points are compared by whole components. The process-wide probe is a shared pointer, so a
 * caller's copy outlives a replacement.
 */
#include "qor/platform/drives.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace qor::platform {

namespace {

// Guards only the pointer g_probe. Queries run outside the lock, so a replacement probe must bear
// calls from several threads if they share it.
std::mutex g_probe_mutex;
std::shared_ptr<const DriveProbe> g_probe;

// "My\040Disk" becomes "My Disk": 0*64 + 4*8 + 0 = 32, a blank. A first digit of at most 3 keeps
// the value within one byte; a backslash without three fitting digits stays as it is.
std::string decode_octal_escapes(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The components of an absolute path below "/", with "." and ".." resolved by text; a ".."
// left at the top cannot climb above the root and is dropped.
std::vector<std::string> components(const std::filesystem::path& path)
{
    std::vector<std::string> parts;
    for (const auto& part : path.lexically_normal()) {
        // A trailing slash gives an empty last component, dropped here so that "/mnt/" and "/mnt"
        // compare equal.
        const std::string text = part.string();
        if (text.empty() || text == "/")
            continue;
        if (text == ".." && parts.empty())
            continue;
        parts.push_back(text);
    }
    return parts;
}

}  // namespace

MountTableProbe::MountTableProbe(std::filesystem::path mount_table, ExistsFn exists)
    : m_mount_table(std::move(mount_table))
    , m_exists(std::move(exists))
{
}

std::optional<std::filesystem::path> MountTableProbe::removable_root(const std::filesystem::path& path)
{
    if (!path.is_absolute())
        return std::nullopt;
    const std::vector<std::string> parts = components(path);
    auto join = [&](std::size_t count) {
        std::filesystem::path root("/");
        for (std::size_t i = 0; i < count; ++i)
            root /= parts[i];
        return root;
    };
    // The path must lie below the root, not be the root itself.
    if (parts.size() >= 3 && parts[0] == "media")
        return join(2);
    if (parts.size() >= 4 && parts[0] == "run" && parts[1] == "media")
        return join(3);
    if (parts.size() >= 2 && parts[0] == "mnt")
        return join(1);
    return std::nullopt;
}

std::vector<std::string> MountTableProbe::parse_mount_points(const std::string& table)
{
    std::vector<std::string> points;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, point;
        // Split before decoding, since a decoded blank would cut the mount point short. Lines with
        // fewer than two fields are skipped.
        if (fields >> device >> point)
            points.push_back(decode_octal_escapes(point));
    }
    return points;
}

bool MountTableProbe::is_absent(const std::filesystem::path& path) const
{
    const auto root = removable_root(path);
    if (!root)
        return false;
    if (m_exists) {
        if (m_exists(path))
            return false;
    } else {
        // An error while looking counts as missing, and the mount table then decides.
        std::error_code ec;
        if (std::filesystem::exists(path, ec))
            return false;
    }
    std::ifstream in(m_mount_table, std::ios::binary);
    if (!in)
        return false;  // without a mount table nothing can be called absent
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Mounted between the root and the path: a mount point whose components start with all of
    // the root's and are a leading part of the path's.
    const std::vector<std::string> wanted = components(path);
    // The root is a leading part of the path, so a mount point that is one too and at least as
    // long must start with the root. For /media/ann/disk/lib the root has 2 components: a mount at
    // /media/ann/disk (3) means present, while "/" (0) is too short to count.
    const std::size_t root_size = components(*root).size();
    for (const std::string& point : parse_mount_points(table)) {
        if (point.empty() || point.front() != '/')
            continue;
        const std::vector<std::string> mounted = components(point);
        // The upper bound also keeps std::equal from reading past the end of wanted.
        if (mounted.size() >= root_size && mounted.size() <= wanted.size()
            && std::equal(mounted.begin(), mounted.end(), wanted.begin()))
            return false;
    }
    return true;
}

std::shared_ptr<const DriveProbe> drive_probe()
{
    std::lock_guard lock(g_probe_mutex);
    // Also true after set_drive_probe(nullptr), which is how the default comes back.
    if (!g_probe)
        g_probe = std::make_shared<MountTableProbe>();
    return g_probe;
}

void set_drive_probe(std::shared_ptr<const DriveProbe> replacement)
{
    std::lock_guard lock(g_probe_mutex);
    g_probe = std::move(replacement);
}

}  // namespace qor::platform
