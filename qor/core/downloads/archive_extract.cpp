/*
 * Unpacks a ZIP into a folder with libzip, holding what the archive claims against what it
 * delivers. extract_zip lists the members and refuses on count, declared size or ratio, then has
 * the directory and local headers compared on the raw bytes, and only then lets one Extraction
 * write the files, each to a path that safe_target returned. Extraction counts bytes as they come
 * out, because the earlier limits rest on declared sizes. Failures travel as exceptions, and a
 * throw during writing leaves the files already written in the folder.
 */
#include "qor/core/downloads/archive_extract.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <zip.h>

#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"

QOR_LOGGER("qor.core.cache_manager")

namespace fs = std::filesystem;

namespace qor::core {
namespace {

constexpr std::size_t CHUNK = 64 * 1024;

struct Member {
    zip_uint64_t index;
    std::string name;
    std::uint64_t size;
    std::uint64_t compressed;
};

// zip_discard closes the archive without writing anything back to it, which suits a handle opened
// read-only.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// std::to_chars ignores the locale, so the separator stays a point: 12.884 gives "12.9".
std::string one_decimal(double value)
{
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 1);
    return std::string(buf, res.ptr);
}

// Counts in units of 10^9 bytes while MAX_UNZIPPED_BYTES is 12 * 2^30, so a pack of 12884901889
// bytes, one over that limit, is reported as "12.9 GB".
std::string too_large(std::uint64_t total)
{
    return "ZIP would unpack to " + one_decimal(static_cast<double>(total) / 1000000000.0) + " GB \xe2\x80\x94 refusing";
}

std::uintmax_t size_or_zero(const fs::path& path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// A name whose first component is a drive ("C:") would leave the folder on Windows; such
// packs are refused the same way here so that a pack behaves alike on every platform.
bool has_drive(const std::string& name)
{
    return name.size() >= 2 && name[1] == ':'
        && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Follows symlinks in the part of the path that exists and folds "." and ".." in the rest, so a
// target not yet created can still be compared with the root.
fs::path resolved(const fs::path& path)
{
    return fs::weakly_canonical(fs::absolute(path));
}

// Compares whole components, not characters: /a/bc is not within /a/b although the text begins
// alike. Both paths must have gone through resolved() first, or a ".." would pass as a plain name.
bool within(const fs::path& path, const fs::path& root)
{
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue;  // a trailing separator
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

// One object serves a whole archive, since m_total_written has to add up over all write() calls.
// It borrows the zip_t, which must outlive it.
class Extraction {
public:
    // The budget comes from the archive's size on disk: 1000000 bytes allow 250000000 bytes of
    // output. The floor of 1 keeps it above zero when the size could not be read.
    Extraction(zip_t* archive, const fs::path& dest, std::uint64_t archive_bytes)
        : m_archive(archive), m_dest(dest), m_budget(MAX_COMPRESSION_RATIO * std::max<std::uint64_t>(archive_bytes, 1))
    {
    }

    // Streams one member in pieces of at most CHUNK bytes, so memory use does not grow with the
    // member. The target must come from safe_target; an existing file there is truncated.
    void write(const Member& member, const fs::path& target)
    {
        fs::create_directories(target.parent_path());
        std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(m_archive, member.index, 0));
        if (!file)
            throw std::runtime_error(std::string("Cannot read ") + member.name + ": "
                                     + zip_error_strerror(zip_get_error(m_archive)));
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out)
            throw_write_error(target);
        std::vector<char> buffer(CHUNK);
        std::uint64_t written = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
            if (n < 0)
                throw std::runtime_error(std::string("Cannot read ") + member.name + ": "
                                         + zip_error_strerror(zip_file_get_error(file.get())));
            if (n == 0)
                break;
            // Both counters are raised and checked before the piece is written, so the piece that
            // breaks a limit never reaches the disk.
            written += static_cast<std::uint64_t>(n);
            m_total_written += static_cast<std::uint64_t>(n);
            // A member never yields more than it declared; overlapping members that
            // reuse the same compressed bytes are bounded by the archive's real size.
            if (written > member.size)
                throw std::runtime_error("ZIP member " + member.name + " is larger than it declares");
            if (m_total_written > m_budget)
                throw std::runtime_error(too_large(m_total_written));
            out.write(buffer.data(), n);
            if (!out)
                throw_write_error(target);
        }
        if (written != member.size)
            throw std::runtime_error("ZIP member " + member.name + " is shorter than it declares");
        // Closing flushes the last buffered bytes and can fail on a full disk. The destructor
        // would swallow that error, so the stream is closed and tested here.
        out.close();
        if (!out)
            throw_write_error(target);
    }

private:
    zip_t* m_archive;
    fs::path m_dest;
    std::uint64_t m_budget;
    std::uint64_t m_total_written = 0;
};

// Reads a little-endian number from its highest byte down: 34 12 (hex) gives 0x12, then 0x1234.
// The cast to unsigned char stops a byte of 0x80 or more from being sign-extended over the upper
// bits.
std::uint64_t le(const std::string& b, std::size_t at, int bytes)
{
    if (at + static_cast<std::size_t>(bytes) > b.size())
        throw std::runtime_error("ZIP directory is truncated");
    std::uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(k)]);
    return v;
}

// Returns fewer than count bytes, or none, when the file ends early; callers notice by the length
// or through the bounds check in le().
std::string read_at(std::ifstream& in, std::uint64_t offset, std::size_t count)
{
    std::string out(count, '\0');
    // An earlier short read leaves the fail bit set, and reads would then return nothing until it
    // is cleared.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out.data(), static_cast<std::streamsize>(count));
    out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return out;
}

// Every member's local header must exist and carry the name its directory entry gives;
// otherwise two readers could see two different packs in one file.
void check_local_headers(const fs::path& zip_path)
{
    std::ifstream in(zip_path, std::ios::binary);
    const std::uint64_t file_size = fs::file_size(zip_path);
    // The end record takes 22 bytes plus a comment of up to 65535, so it must begin within this
    // tail.
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 65535 + 22));
    const std::string tail = read_at(in, file_size - tail_size, tail_size);
    std::size_t eocd = std::string::npos;
    // Searches backwards, so the record nearest the end wins. With a tail of 100 bytes the first
    // index tested is 78, the last that leaves room for 22 bytes; a tail under 22 bytes is not
    // searched.
    for (std::size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;)
        if (le(tail, i, 4) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd == std::string::npos)
        throw std::runtime_error("ZIP end of central directory not found");
    std::uint64_t entries = le(tail, eocd + 10, 2);
    std::uint64_t cd_size = le(tail, eocd + 12, 4);
    std::uint64_t cd_offset = le(tail, eocd + 16, 4);
    // A field filled with ones means the real value is in the ZIP64 record. Its locator sits in
    // the 20 bytes before the end record and holds the record's offset at byte 8.
    if ((entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd >= 20
        && le(tail, eocd - 20, 4) == 0x07064b50) {
        const std::string z64 = read_at(in, le(tail, eocd - 20 + 8, 8), 56);
        if (le(z64, 0, 4) != 0x06064b50)
            throw std::runtime_error("ZIP64 directory record not found");
        entries = le(z64, 32, 8);
        cd_size = le(z64, 40, 8);
        cd_offset = le(z64, 48, 8);
    }
    // Subtracting instead of adding avoids an overflow with huge 64-bit values. In a file of 1000
    // bytes, offset 900 with size 150 fails because 150 exceeds the 100 left.
    if (cd_offset > file_size || cd_size > file_size - cd_offset)
        throw std::runtime_error("ZIP central directory lies outside the file");
    const std::string cd = read_at(in, cd_offset, static_cast<std::size_t>(cd_size));
    std::size_t pos = 0;
    for (std::uint64_t n = 0; n < entries; ++n) {
        if (le(cd, pos, 4) != 0x02014b50)
            throw std::runtime_error("ZIP central directory is damaged");
        const std::size_t name_len = le(cd, pos + 28, 2);
        const std::size_t extra_len = le(cd, pos + 30, 2);
        const std::size_t comment_len = le(cd, pos + 32, 2);
        std::uint64_t offset = le(cd, pos + 42, 4);
        const std::string name = cd.substr(pos + 46, name_len);
        if (offset == 0xFFFFFFFF) {
            std::size_t e = pos + 46 + name_len;
            const std::size_t end = e + extra_len;
            while (e + 4 <= end) {
                const auto id = le(cd, e, 2);
                const std::size_t len = le(cd, e + 2, 2);
                if (id == 0x0001) {
                    // The ZIP64 extra field stores uncompressed size, compressed size and offset
                    // in that order, but a size only if its 32-bit field is full. With both sizes
                    // full, the offset starts 16 bytes into the data.
                    std::size_t field = e + 4;
                    if (le(cd, pos + 24, 4) == 0xFFFFFFFF)
                        field += 8;
                    if (le(cd, pos + 20, 4) == 0xFFFFFFFF)
                        field += 8;
                    offset = le(cd, field, 8);
                    break;
                }
                e += 4 + len;
            }
        }
        const std::string local = read_at(in, offset, 30);
        if (local.size() < 30 || le(local, 0, 4) != 0x04034b50)
            throw std::runtime_error("ZIP member " + name + " has no local header");
        // Compares the raw name bytes, before any conversion of encoding or backslashes.
        if (read_at(in, offset + 30, le(local, 26, 2)) != name)
            throw std::runtime_error("ZIP member " + name + " names another file in its local header");
        pos += 46 + name_len + extra_len + comment_len;
    }
}

// Lifts the contents of a single folder up by one level, not recursively. A symlink counts as a
// file, so its presence leaves the layout alone.
void move_up_lone_folder(const fs::path& dest)
{
    std::vector<fs::path> folders;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dest)) {
        if (entry.is_directory() && !entry.is_symlink())
            folders.push_back(entry.path());
        else
            ++files;
    }
    if (folders.size() != 1 || files != 0)
        return;
    // The lone folder may hold a child of its own name (Pack/Pack/…): move it aside first.
    fs::path holder;
    for (int k = 0;; ++k) {
        holder = dest / (".qor-move-up-" + std::to_string(k));
        if (!fs::exists(fs::symlink_status(holder)))
            break;
    }
    fs::rename(folders.front(), holder);
    for (const auto& entry : fs::directory_iterator(holder)) {
        const fs::path target = dest / entry.path().filename();
        // rename() could silently replace an existing file, so a taken name is an error.
        // symlink_status also sees a dangling link.
        if (fs::exists(fs::symlink_status(target)))
            throw std::runtime_error("Cannot move " + entry.path().filename().string() + " up: the name exists");
        fs::rename(entry.path(), target);
    }
    fs::remove(holder);
}

}  // namespace

void throw_write_error(const fs::path& file)
{
    // Read before the message is built, since later calls may change errno.
    const int error = errno != 0 ? errno : EIO;
    throw std::system_error(error, std::generic_category(), "Cannot write " + file.string());
}

// Joining an absolute name discards dest, so "/x" fails the same test as "../x", while "a/../b"
// resolves to dest/b and passes. A path that cannot be resolved is refused too.
std::optional<fs::path> safe_target(const fs::path& dest, const std::string& rel_name)
{
    try {
        const fs::path root = resolved(dest);
        if (!has_drive(rel_name)) {
            const fs::path joined = resolved(dest / fs::path(rel_name));
            if (within(joined, root))
                return joined;
        }
    } catch (const fs::filesystem_error&) {
    }
    qCWarning(lc, "Zip Slip blocked: %s escapes destination", pytext::repr(rel_name).c_str());
    return std::nullopt;
}

void extract_zip(const fs::path& zip_path, const fs::path& dest_dir)
{
    int error_code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &error_code));
    if (!archive) {
        if (error_code == ZIP_ER_NOZIP || error_code == ZIP_ER_NOENT || error_code == ZIP_ER_OPEN)
            throw std::runtime_error("Downloaded file is not a valid ZIP (size=" + std::to_string(size_or_zero(zip_path))
                                     + " bytes). The download URL may have returned an error page instead of the file.");
        zip_error_t error;
        zip_error_init_with_code(&error, error_code);
        // The text belongs to the error object, so it is copied before zip_error_fini releases it.
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error(text);
    }

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<Member> members;
    std::uint64_t total = 0;
    std::uint64_t packed = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
        if (raw_name == nullptr)
            throw std::runtime_error(zip_error_strerror(zip_get_error(archive.get())));
        std::string name = raw_name;
        // Backslashes become slashes first, so that the folder test, the prefix search and
        // safe_target all see one separator.
        for (char& c : name)
            if (c == '\\')
                c = '/';
        // Folder entries are dropped: write() creates the parents it needs, and an empty folder
        // does not appear.
        if (!name.empty() && name.back() == '/')
            continue;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), index, 0, &st) != 0)
            throw std::runtime_error(zip_error_strerror(zip_get_error(archive.get())));
        const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        const std::uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        members.push_back({index, name, size, compressed});
        total += size;
        packed += compressed;
    }
    packed = std::max<std::uint64_t>(packed, 1);

    if (members.size() > MAX_ZIP_ENTRIES)
        throw std::runtime_error("ZIP has " + std::to_string(members.size()) + " entries \xe2\x80\x94 refusing");
    // Works on declared sizes: with 1000000 packed bytes, a total above 250000000 is refused.
    if (total > MAX_UNZIPPED_BYTES || total > MAX_COMPRESSION_RATIO * packed)
        throw std::runtime_error(too_large(total));

    if (!members.empty())
        check_local_headers(zip_path);

    std::set<std::string> prefixes;
    bool root_files = false;
    for (const auto& m : members) {
        const auto slash = m.name.find('/');
        if (slash == std::string::npos)
            root_files = true;
        else
            prefixes.insert(m.name.substr(0, slash));
    }
    // "Pack/a.png" and "Pack/tex/b.png" share one prefix and become "a.png" and "tex/b.png"; a
    // "readme.txt" beside them turns the stripping off.
    const bool flatten = prefixes.size() == 1 && !root_files;

    Extraction extraction(archive.get(), dest_dir, size_or_zero(zip_path));
    const std::string strip = flatten ? *prefixes.begin() + "/" : std::string();
    for (const auto& m : members) {
        std::string target_name = m.name;
        if (flatten && target_name.rfind(strip, 0) == 0)
            target_name.erase(0, strip.size());
        if (target_name.empty())
            continue;
        // A refused name costs only that member; the others are still unpacked.
        const auto target = safe_target(dest_dir, target_name);
        if (!target)
            continue;
        extraction.write(m, *target);
    }
    // Looks at what landed on disk, so refused members do not count: "A/x" with "../y" leaves only
    // A, which is then moved up. A flattened pack has already lost one level and is left as it is.
    if (!flatten)
        move_up_lone_folder(dest_dir);

    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dest_dir))
        if (entry.is_regular_file())
            ++files;
    qCDebug(lc, "Extracted zip to %s: %llu files", dest_dir.c_str(), static_cast<unsigned long long>(files));
}

}  // namespace qor::core
