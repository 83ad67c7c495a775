#include "qor/platform/drives.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace qor::platform {

namespace {

std::mutex g_probe_mutex;
std::shared_ptr<const DriveProbe> g_probe;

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

}  // namespace

MountTableProbe::MountTableProbe(std::filesystem::path mount_table)
    : m_mount_table(std::move(mount_table))
{
}

std::optional<std::filesystem::path> MountTableProbe::removable_mount_point(const std::filesystem::path& path)
{
    if (!path.is_absolute())
        return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : path.lexically_normal()) {
        const std::string text = part.string();
        if (text.empty() || text == "/")
            continue;
        parts.push_back(text);
    }
    // A ".." left at the top after normalising cannot climb above the root.
    while (!parts.empty() && parts.front() == "..")
        parts.erase(parts.begin());

    auto join = [&](std::size_t count) {
        std::filesystem::path point("/");
        for (std::size_t i = 0; i < count; ++i)
            point /= parts[i];
        return point;
    };
    if (parts.size() >= 3 && parts[0] == "media")
        return join(3);
    if (parts.size() >= 4 && parts[0] == "run" && parts[1] == "media")
        return join(4);
    if (parts.size() >= 2 && parts[0] == "mnt")
        return join(2);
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
        if (fields >> device >> point)
            points.push_back(decode_octal_escapes(point));
    }
    return points;
}

bool MountTableProbe::is_absent(const std::filesystem::path& path) const
{
    const auto point = removable_mount_point(path);
    if (!point)
        return false;
    std::ifstream in(m_mount_table, std::ios::binary);
    if (!in)
        return false;  // without a mount table nothing can be called absent
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto points = parse_mount_points(table);
    const std::string wanted = point->string();
    return std::find(points.begin(), points.end(), wanted) == points.end();
}

std::shared_ptr<const DriveProbe> drive_probe()
{
    std::lock_guard lock(g_probe_mutex);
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
