/*
 * Downloads what an update plan names into a staging folder and records the finished set in a
 * journal for the later swap. stage() shares the plan's entries among worker threads; in each,
 * download_blob() sends the body fetched by http_get() through BlobDecoder, and every decoded
 * piece goes to both Sha256 and OutFile. A blob takes its final name only after its size and
 * digest match. The journal is written after the last download has succeeded, so its state
 * "staged" stands for a complete set.
 */
#include "qor/core/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

#include "qor/core/common/logging.h"

QOR_LOGGER("qor.core.selfupdate")

namespace fs = std::filesystem;

namespace qor::core::selfupdate {
namespace {

constexpr std::size_t OUT_PIECE = 65536;

// Decodes an XZ or legacy LZMA stream (told apart by its first bytes) within a memory limit,
// handing the output on in pieces of at most OUT_PIECE bytes as it is produced.
class BlobDecoder {
public:
    BlobDecoder()
    {
        // Without LZMA_CONCATENATED in the flags, decoding ends with the first stream, and feed()
        // refuses whatever follows it.
        if (lzma_auto_decoder(&m_stream, LZMA_MEMORY_LIMIT, 0) != LZMA_OK)
            throw std::runtime_error("Cannot set up the LZMA decoder");
    }
    ~BlobDecoder() { lzma_end(&m_stream); }
    BlobDecoder(const BlobDecoder&) = delete;
    BlobDecoder& operator=(const BlobDecoder&) = delete;

    // Input may be cut at any byte, as the decoder keeps its state between calls. The sink gets a
    // view into m_out that the next round overwrites, so it must use or copy the bytes before it
    // returns. A stream that stops early raises no error here; download_blob() notices missing
    // output by size and digest.
    template <typename Sink>
    void feed(std::string_view input, Sink&& sink)
    {
        // Repeated lzma_code() calls that can make no progress end in LZMA_BUF_ERROR, so an empty
        // chunk is not passed on.
        if (input.empty())
            return;
        if (m_ended)
            throw std::runtime_error("Compressed data is corrupt: data after the end of the stream");
        m_stream.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
        m_stream.avail_in = input.size();
        while (true) {
            m_stream.next_out = m_out;
            m_stream.avail_out = OUT_PIECE;
            const lzma_ret ret = lzma_code(&m_stream, LZMA_RUN);
            const std::size_t produced = OUT_PIECE - m_stream.avail_out;
            // Output is handed on before the return code is looked at, because the call that
            // reports LZMA_STREAM_END can also deliver the last bytes.
            if (produced > 0)
                sink(std::string_view(reinterpret_cast<const char*>(m_out), produced));
            if (ret == LZMA_STREAM_END) {
                m_ended = true;
                if (m_stream.avail_in > 0)
                    throw std::runtime_error("Compressed data is corrupt: data after the end of the stream");
                return;
            }
            if (ret != LZMA_OK)
                throw std::runtime_error(error_text(ret));
            // Used-up input alone does not end the loop: with a full output buffer the decoder may
            // still hold decoded bytes. A chunk that decodes to 150000 bytes gives pieces of
            // 65536, 65536 and 18928, and the last, partly filled buffer ends the call.
            if (m_stream.avail_in == 0 && m_stream.avail_out != 0)
                return;
        }
    }

private:
    static std::string error_text(lzma_ret ret)
    {
        switch (ret) {
        case LZMA_FORMAT_ERROR: return "Input format not supported by decoder";
        case LZMA_MEMLIMIT_ERROR: return "Compressed data needs more memory than allowed";
        case LZMA_MEM_ERROR: return "Out of memory while decompressing";
        case LZMA_OPTIONS_ERROR: return "Compressed data uses unsupported options";
        case LZMA_DATA_ERROR: return "Compressed data is corrupt";
        case LZMA_BUF_ERROR: return "Compressed data is truncated or corrupt";
        default: return "Decompression failed (" + std::to_string(int(ret)) + ")";
        }
    }

    lzma_stream m_stream = LZMA_STREAM_INIT;
    std::uint8_t m_out[OUT_PIECE];
    bool m_ended = false;
};

class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data) { EVP_DigestUpdate(m_ctx, data.data(), data.size()); }
    // Finishes the digest, so it is called once and no update() may follow. The result is
    // lower-case, which matters because callers compare it as text: the byte 0xa7 becomes "a7".
    std::string hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(m_ctx, digest, &len);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out.push_back(digits[digest[i] >> 4]);
            out.push_back(digits[digest[i] & 15]);
        }
        return out;
    }

private:
    EVP_MD_CTX* m_ctx;
};

// A file opened for writing that is never reached through a link at its own name.
class OutFile {
public:
    explicit OutFile(const fs::path& path) : m_path(path)
    {
        // O_NOFOLLOW makes the open fail when the last path component is a link, but links among
        // the parent folders are still followed; stage() checks those separately. O_TRUNC drops
        // what an interrupted run left under the same name.
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (m_fd < 0)
            fail("Cannot write file");
    }
    ~OutFile() { close_quietly(); }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    void write(std::string_view data)
    {
        while (!data.empty()) {
            // write() may take fewer bytes than offered, so the loop goes on with the rest until
            // the view is empty.
            const ssize_t n = ::write(m_fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                fail("Cannot write file");
            }
            data.remove_prefix(std::size_t(n));
        }
    }
    // Reports an error that shows up only on closing, which the destructor would swallow. m_fd is
    // cleared first, so neither fail() nor the destructor closes the same descriptor number again.
    void close()
    {
        const int fd = m_fd;
        m_fd = -1;
        if (fd >= 0 && ::close(fd) != 0)
            fail("Cannot write file");
    }

private:
    [[noreturn]] void fail(const char* what)
    {
        // errno is saved first because the close that follows may change it.
        const int err = errno;
        close_quietly();
        throw fs::filesystem_error(what, m_path, std::error_code(err, std::generic_category()));
    }
    void close_quietly()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    fs::path m_path;
    int m_fd = -1;
};

bool has_http_scheme(std::string_view url)
{
    auto lower_prefix = [&](std::string_view prefix) {
        if (url.size() < prefix.size())
            return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
            if (c != prefix[i])
                return false;
        }
        return true;
    };
    return lower_prefix("http://") || lower_prefix("https://");
}

// Takes the first of the two keys that holds a non-negative integer, and 0 if neither does.
// Unsigned values above INT64_MAX are clamped to it, as a plain cast would turn them negative.
std::int64_t entry_count(const Json& entry)
{
    for (const char* key : {"z", "s"}) {
        auto it = entry.find(key);
        if (it != entry.end() && it->is_number_integer()) {
            const std::int64_t n = it->is_number_unsigned() ? std::int64_t(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX))
                                                            : it->get<std::int64_t>();
            if (n >= 0)
                return n;
        }
    }
    return 0;
}

}  // namespace

namespace {

void require_http_url(const std::string& url)
{
    if (!has_http_scheme(url))
        throw net::HttpError(net::HttpError::Kind::InvalidRequest,
                             "Invalid URL '" + url + "': only http and https are fetched", url);
}

}  // namespace

// Runs one request through ctx.http when that is set, else through net::stream(). The body goes to
// on_data, and the same timeout serves for connecting and for reading. A returned response has a
// status below 400.
net::Response http_get(const UpdateContext& ctx, const std::string& url, double timeout,
                       std::uint64_t max_body, const net::DataCallback& on_data)
{
    require_http_url(url);
    net::Request request;
    request.url = url;
    if (ctx.headers)
        request.headers = ctx.headers();
    request.connect_timeout = timeout;
    request.read_timeout = timeout;
    request.max_body_bytes = max_body;
    request.cancelled = ctx.cancelled;
    net::Response response = ctx.http ? ctx.http(request, on_data) : net::stream(request, on_data);
    if (response.status >= 400) {
        net::raise_for_status(response);
        // Reached if raise_for_status() returns without throwing, so that an error status still
        // cannot pass as a result.
        throw net::HttpError(net::HttpError::Kind::Status, net::status_error_text(response), response.url,
                             response.status);
    }
    return response;
}

// Fetches one blob into a ".part" file beside dest and renames it once verified. It throws on a
// failed request, corrupt data or a mismatch. After an error in mid-download the part file stays,
// and the next attempt truncates it.
void download_blob(const UpdateContext& ctx, std::string_view base, std::string_view sha, std::int64_t size,
                   const fs::path& dest)
{
    // A finished file from an earlier run is kept as it is (a link at its name is no such file).
    std::error_code ec;
    // The digest is computed last, since it reads the whole file; the cheaper type and size checks
    // rule out most mismatches first. A match skips the network, so a repeated run fetches only
    // what is still lacking.
    if (fs::is_regular_file(fs::symlink_status(dest, ec)) && std::int64_t(fs::file_size(dest, ec)) == size && !ec
        && sha256_file(dest, ctx.cancelled) == sha)
        return;

    const std::string url = std::string(base) + "/v1/update/qor/blob/" + std::string(sha);
    require_http_url(url);
    fs::create_directories(dest.parent_path());
    fs::path part = dest;
    part += ".part";
    const std::string name = dest.filename().string();

    std::optional<OutFile> out;
    std::optional<BlobDecoder> decoder;
    Sha256 hash;
    std::int64_t written = 0;
    // The compressed body of one file never needs to be much larger than the file itself.
    const std::uint64_t max_body = std::uint64_t(size) + std::uint64_t(size) / 8 + (1u << 20);

    // The body limit is the size plus an eighth plus 1 MiB: a file of 8000000 bytes may take up to
    // 10048576 compressed bytes, and an empty one 1048576.
    http_get(ctx, url, ctx.blob_timeout, max_body, [&](std::string_view chunk) {
        // The part file is opened with the first chunk, so a request that fails before any data
        // arrives leaves no new file.
        if (!out) {
            decoder.emplace();
            out.emplace(part);
        }
        decoder->feed(chunk, [&](std::string_view piece) {
            // Counted before writing, so output beyond the promised size never reaches the disk,
            // however far a small body would expand. With a size of 100000, a first piece of 65536
            // passes and a second of 34465 throws at 100001.
            written += std::int64_t(piece.size());
            if (written > size)
                throw UpdateError(name + ": larger than the manifest says");
            hash.update(piece);
            out->write(piece);
        });
    });
    if (!out)
        out.emplace(part);  // an empty body: the file is empty
    // Closed before the comparison, so a late write error surfaces before the file can take its
    // final name.
    out->close();

    if (written != size || hash.hex() != sha) {
        fs::remove(part, ec);
        throw UpdateError(name + ": does not match the manifest");
    }
    // Both names are in one folder, so the rename is a single step: dest is either absent or old,
    // or the complete verified file. A link at dest is replaced, not followed.
    fs::rename(part, dest);
}

void write_file_nofollow(const fs::path& path, std::string_view bytes)
{
    OutFile out(path);
    out.write(bytes);
    out.close();
}

void set_mode_nofollow(const fs::path& path, fs::perms mode)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO. Type check and mode change then use the
    // same descriptor, so the file that was checked is the one changed, even if its name is
    // reassigned meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw fs::filesystem_error("Cannot change the mode of a file", path,
                                   std::error_code(errno, std::generic_category()));
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // The error is taken before close() can overwrite errno; anything but a regular file gives
    // EINVAL.
    const int err = !regular ? EINVAL : ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0)
        throw fs::filesystem_error("Cannot change the mode of a file", path, std::error_code(err, std::generic_category()));
}

fs::path journal_path(const fs::path& root)
{
    return work_dir(root) / "journal.json";
}

// Writes journal.tmp first and renames it over journal.json, so a reader finds the old journal or
// the new one, never half of one.
void write_journal(const fs::path& root, const Json& journal)
{
    const fs::path path = journal_path(root);
    fs::path tmp = path;
    tmp.replace_extension(".tmp");
    write_file_nofollow(tmp, json_text::dumps(journal));
    fs::rename(tmp, path);
}

void stage(const UpdateContext& ctx, const Plan& plan, std::string_view base_arg, const ProgressFn& progress)
{
    const std::string base(base_arg.empty() ? std::string_view(ctx.api_base) : base_arg);
    const std::string stage_rel = std::string(WORK_DIR) + "/stage-" + plan.version;
    const fs::path stage_dir = work_dir(plan.root) / ("stage-" + plan.version);
    for (const Json& entry : plan.fetch)
        require_no_link_parents(plan.root, stage_rel + "/" + entry.at("p").get<std::string>());

    // At least 1, so the progress callback is never given a total of zero.
    const std::int64_t total = std::max<std::int64_t>(plan.download_bytes(), 1);
    std::int64_t done = 0;
    const std::size_t count = plan.fetch.size();

    struct Slot {
        bool finished = false;
        std::exception_ptr error;
    };
    // Sized before the threads start and never resized, so the slots stay in place. The mutex
    // guards results, next and stop, while done belongs to the calling thread alone.
    std::vector<Slot> results(count);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;
    bool stop = false;

    // Each worker claims the next index under the lock and downloads without it. Exceptions are
    // stored in the slot, because one that left the thread function would end the process.
    auto work = [&] {
        while (true) {
            std::size_t i;
            {
                std::lock_guard lock(mutex);
                if (stop || next >= count)
                    return;
                i = next++;
            }
            std::exception_ptr error;
            try {
                const Json& entry = plan.fetch[i];
                const std::string rel = entry.at("p").get<std::string>();
                download_blob(ctx, base, entry.at("h").get<std::string>(), entry.at("s").get<std::int64_t>(),
                              join_rel(stage_dir, rel));
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                results[i].finished = true;
                results[i].error = error;
                // The run fails once the collection reaches this entry: start nothing new.
                if (error)
                    stop = true;
            }
            changed.notify_all();
        }
    };

    std::vector<std::thread> pool;
    // A setting of 0 or less still gives one thread, and there are never more threads than
    // entries: 8 threads for 3 entries become 3, and an empty list starts none.
    const std::size_t threads = std::min<std::size_t>(std::max(ctx.download_threads, 1), count);
    // Must run on every way out: destroying a joinable thread ends the process, and the workers
    // use this function's locals by reference. Downloads already under way are waited for.
    auto shut_down = [&] {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        for (std::thread& t : pool)
            if (t.joinable())
                t.join();
    };
    // Also covers a thread that cannot be created and a progress callback that throws, since
    // workers may be running by then.
    try {
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back(work);
        // Results are taken in plan order, whatever order the downloads finish in.
        for (std::size_t i = 0; i < count; ++i) {
            std::exception_ptr error;
            {
                std::unique_lock lock(mutex);
                // This cannot wait for ever after a failure. Indexes are claimed in order, so an
                // entry left unclaimed comes after the failed one: if entry 2 fails while next is
                // 5, the loop rethrows at 2 and never waits for 5.
                changed.wait(lock, [&] { return results[i].finished; });
                error = results[i].error;
            }
            if (error)
                std::rethrow_exception(error);
            done += entry_count(plan.fetch[i]);
            if (progress)
                progress(done, total);
        }
    } catch (...) {
        shut_down();
        throw;
    }
    shut_down();

    Json fetch = Json::array(), links = Json::array(), remove = Json::array(), files = Json::object();
    for (const Json& entry : plan.fetch) {
        auto x = entry.find("x");
        fetch.push_back(Json({{"p", entry.at("p")}, {"x", x == entry.end() ? Json(0) : *x}}));
    }
    for (const Json& entry : plan.links)
        links.push_back(Json({{"p", entry.at("p")}, {"l", entry.at("l")}}));
    for (const std::string& rel : plan.remove)
        remove.push_back(rel);
    // Lists the whole new release, unchanged files included. The swap uses the paths to keep its
    // removals off the new release, and a rollback uses the digests to recognise files that were
    // moved in.
    for (const Json& entry : plan.manifest.at("files")) {
        const bool link = entry.contains("l");
        files[entry.at("p").get<std::string>()] = link ? Json("") : entry.at("h");
    }
    Json journal = Json::object();
    journal["version"] = plan.version;
    journal["state"] = "staged";
    journal["exe"] = plan.manifest.at("exe");
    journal["fetch"] = std::move(fetch);
    journal["links"] = std::move(links);
    journal["remove"] = std::move(remove);
    journal["files"] = std::move(files);
    // Comes last: apply_staged() acts on this journal, and finds the staged files through the
    // version recorded in it.
    write_journal(plan.root, journal);

    qCInfo(lc, "Update %s staged: %lld files (%lld bytes), %lld links, %lld removals", plan.version.c_str(),
           static_cast<long long>(plan.fetch.size()), static_cast<long long>(plan.download_bytes()),
           static_cast<long long>(plan.links.size()), static_cast<long long>(plan.remove.size()));
}

}  // namespace qor::core::selfupdate
