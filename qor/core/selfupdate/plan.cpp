/*
 * Compares an installation with a manifest and lists what has to change, leaving the disk as it
 * is. make_plan compares link entries by target text and file entries by size and then by
 * sha256_file; what does not match goes into links or fetch. Paths in the previous file list that
 * the manifest no longer names are candidates for remove. A stop request leaves as a Cancelled
 * exception, so the caller never gets a partial plan.
 */
#include "qor/core/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <openssl/evp.h>

#include "qor/core/common/pytext.h"

namespace fs = std::filesystem;

namespace qor::core::selfupdate {
namespace {

constexpr std::size_t HASH_PIECE = 1 << 20;

// Two lower-case digits per byte, high half first: 0xAF becomes "af". make_plan compares digests
// as plain text, so the case matters.
std::string hex(const unsigned char* bytes, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// The size an entry transfers: its blob size when it gives one, else the file size.
std::int64_t transfer_size(const Json& entry)
{
    // "z" is tried before "s". A key that is missing, not an integer or negative falls through to
    // the next, and 0 is the answer when neither serves. Unsigned values above INT64_MAX are
    // capped there, since a plain conversion would turn them negative.
    for (const char* key : {"z", "s"}) {
        auto it = entry.find(key);
        if (it != entry.end() && it->is_number_integer() && !it->is_boolean()) {
            const std::int64_t n = it->is_number_unsigned() ? std::int64_t(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX))
                                                            : it->get<std::int64_t>();
            if (n >= 0)
                return n;
        }
    }
    return 0;
}

// The path keys of the previous update's file list; empty when it cannot be read.
std::vector<std::string> previous_paths(const fs::path& root)
{
    std::ifstream in(file_list_path(root), std::ios::binary);
    if (!in)
        return {};
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad())
        return {};
    // Text that does not parse is treated like a missing list: with no old paths known, make_plan
    // removes nothing.
    try {
        const Json list = json_text::loads_object(text.str());
        auto files = list.find("files");
        if (files == list.end() || !files->is_object())
            return {};
        std::vector<std::string> out;
        for (auto it = files->begin(); it != files->end(); ++it)
            out.push_back(it.key());
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

// Whether a folder between root and root/rel is a link. The new release puts its files and
// links in real folders (a link of an old release in their way is set aside by the swap), so a
// path reached through a link is never its own file or link.
bool through_link(const fs::path& root, std::string_view rel)
{
    // The same walk as require_no_link_parents, but it answers instead of throwing, because a link
    // in the way is an ordinary finding while planning. The last part of rel is not examined.
    fs::path current = root;
    std::size_t start = 0;
    for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', start)) {
        current /= fs::path(std::string(rel.substr(start, slash - start)));
        start = slash + 1;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(current, ec)))
            return true;
    }
    return false;
}

}  // namespace

// Counts the fetch entries alone; links and removals transfer nothing.
std::int64_t Plan::download_bytes() const
{
    std::int64_t total = 0;
    for (const Json& entry : fetch)
        total += transfer_size(entry);
    return total;
}

std::string sha256_file(const fs::path& path, const CancelFn& cancelled)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw fs::filesystem_error("Cannot open file", path, std::error_code(errno, std::generic_category()));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<unsigned char> piece(HASH_PIECE);
    while (true) {
        // Asked before each read, so a stop takes effect within one piece even in a large file.
        // The digest context and the descriptor are released by hand on each way out of this loop
        // that throws.
        if (cancelled && cancelled()) {
            EVP_MD_CTX_free(ctx);
            ::close(fd);
            throw Cancelled();
        }
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived; the same piece is tried
            // again.
            if (errno == EINTR)
                continue;
            // Saved first, because the clean-up calls below may overwrite errno.
            const int err = errno;
            EVP_MD_CTX_free(ctx);
            ::close(fd);
            throw fs::filesystem_error("Cannot read file", path, std::error_code(err, std::generic_category()));
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx, piece.data(), std::size_t(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    return hex(digest, len);
}

// Manifest paths are used as they stand, so they must have passed the path rules before this call.
// A missing "version", "files" or "p" throws.
Plan make_plan(const Json& manifest, const fs::path& root, const CancelFn& cancelled)
{
    Plan plan{manifest.at("version").get<std::string>(), root, manifest, {}, {}, {}};
    // Holds the paths of links as well as files, so that neither kind is taken for stale below.
    std::set<std::string> wanted;
    for (const Json& entry : manifest.at("files"))
        wanted.insert(entry.at("p").get<std::string>());

    for (const Json& entry : manifest.at("files")) {
        if (cancelled && cancelled())
            throw Cancelled();
        const std::string& rel = entry.at("p").get_ref<const std::string&>();
        const fs::path local = join_rel(root, rel);
        const bool reached_through_link = through_link(root, rel);
        if (entry.contains("l")) {
            // Current when the path is itself a link holding exactly the wanted target text.
            bool current = false;
            // The link test comes first because read_symlink throws on anything else.
            if (!reached_through_link && fs::is_symlink(fs::symlink_status(local)))
                current = fs::read_symlink(local).string() == entry.at("l").get<std::string>();
            if (!current)
                plan.links.push_back(entry);
            continue;
        }
        const fs::file_status st = fs::status(local);
        // The order matters: file_size needs a regular file, and the cheap size comparison spares
        // hashing a file that already differs. Matching content reached through a linked folder is
        // still fetched, so that the release gets its own copy.
        const bool current = !reached_through_link && fs::is_regular_file(st)
            && std::int64_t(fs::file_size(local)) == entry.at("s").get<std::int64_t>()
            && sha256_file(local, cancelled) == entry.at("h").get<std::string>();
        if (!current)
            plan.fetch.push_back(entry);
    }

    for (const std::string& rel : previous_paths(root)) {
        // The old list is a file on disk and may hold any text, so its paths must pass safe_rel
        // before they can be marked for removal.
        if (wanted.count(rel) != 0 || !safe_rel(std::string_view(rel)))
            continue;
        if (fs::exists(fs::status(join_rel(root, rel))))
            plan.remove.push_back(rel);
    }
    // Strings compare byte by byte, which for valid UTF-8 is code-point order.
    std::sort(plan.remove.begin(), plan.remove.end());
    return plan;
}

}  // namespace qor::core::selfupdate
