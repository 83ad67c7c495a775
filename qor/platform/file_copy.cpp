/*
 * Copies a file through a hidden temporary file beside the target, which gets its time and
 * permissions before the rename puts it in place.
 */
#include "qor/platform/file_copy.h"

#include <cstdint>
#include <random>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace qor::platform {

namespace {

std::string unique_suffix()
{
    // One generator per thread needs no lock; the name uses the low 48 bits of its value.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    std::uint64_t value = rng();
    for (int i = 0; i < 12; ++i) {
        out += HEX[value & 0xF];
        value >>= 4;
    }
    return out;
}

}  // namespace

void copy_file_replacing(const fs::path& source, const fs::path& target)
{
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + unique_suffix());
    try {
        fs::copy_file(source, temp, fs::copy_options::overwrite_existing);
        // Set after the content, since writing would change the time again.
        fs::last_write_time(temp, fs::last_write_time(source));
        // A source of 0444 gives 0644.
        fs::permissions(temp, fs::status(source).permissions() | fs::perms::owner_write | fs::perms::owner_read,
                        fs::perm_options::replace);
        fs::rename(temp, target);
    } catch (...) {
        // Keeps a failed removal from hiding the first exception.
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

}  // namespace qor::platform
