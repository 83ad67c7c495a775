#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QImage>

#include "qor/core/textures/texture_decode.h"

// Rewrites texture folders to a resolution and file format, reads JPEG XL, and derives a
// roughness map from a glossiness map. Every operation is stateless and may run on any
// thread; a folder must not be rewritten by two calls at once. Maps are read through
// texture_decode, with its own size limit (texture_decode::MAX_SIDE per side).
//
// Errors: argument and image-layout problems throw std::invalid_argument, failed writes
// and undecodable JPEG XL files std::runtime_error.
namespace qor::core::texture_convert {

// Resolution token to the pixel count of the longer side ("1K" .. "16K", upper-case K).
extern const std::map<std::string, int, std::less<>> RESOLUTION_PX;
inline constexpr int JPG_QUALITY = 95;
// File name of the roughness map derived from a glossiness map, at the top of the folder.
inline constexpr const char* DERIVED_ROUGHNESS_NAME = "QOR_Roughness.png";
// Memory that the maps a conversion works on at once may take beyond what the program holds
// already (decoded images, decoder buffers, scaled copies, writer buffers, as estimated from
// each map's header). Maps start while their needs fit beside those in progress; a map that
// needs more on its own starts only when no other map is in progress, and runs alone.
inline constexpr std::uint64_t MEMORY_BUDGET = std::uint64_t(1) << 30;

// Asked between maps and inside long loops of a conversion, from several of its threads at
// once; true ends it early.
using texture_decode::CancelCheck;

// A conversion that its cancel check ended early. Maps already rewritten stay rewritten, the
// others stay as they were, and no temporary file is left behind.
using texture_decode::Cancelled;

// How a conversion runs, besides what it converts.
struct ConvertOptions {
    // Empty: the conversion runs to its end.
    CancelCheck cancelled;
    std::uint64_t memory_budget = MEMORY_BUDGET;
};

// Rewrites every image of directory (sub-folders included) from source_res to target_res
// in fmt ("PNG" or "JPG", any case; empty means "PNG"): larger images are scaled down,
// every image ends up as PNG or JPEG, and a "_<res>-<fmt>" token in a file name is renamed
// to the target. Material description files (.mtlx, .usd*, .blend, .tres) are deleted
// first, as they no longer describe the rewritten textures. Up to three images are
// processed at once, fewer when their memory needs do not fit the budget together; each is
// written to a ".part" file that then replaces the target. A map whose header declares more
// than texture_decode::MAX_SIDE on a side is refused before any pixel is decoded: it is
// deleted (it would otherwise stand in the material unconverted), one WARNING line gives
// the reason, and the rest of the folder converts.
// Returns the number of images re-encoded. Throws std::invalid_argument for an unsupported
// format, an unknown target or an upscale before touching the folder; otherwise the first
// per-image failure (images already done stay done), or Cancelled when options.cancelled
// says so. Images that cannot be read are left as they are.
int convert_textures(const std::filesystem::path& directory, const std::string& source_res,
                     const std::string& target_res, const std::string& fmt, const ConvertOptions& options = {});

// Gives a folder that has a glossiness map but no roughness map a derived roughness map,
// DERIVED_ROUGHNESS_NAME at its top. True only when the map was written by this call;
// an existing file of that name is never replaced.
bool normalize_textures(const std::filesystem::path& directory);

// Writes the colour-inverted glossiness map to out_path (format from its suffix) through a
// temporary file. Never throws: each failure is one WARNING line and false.
bool gloss_to_roughness(const std::filesystem::path& gloss_path, const std::filesystem::path& out_path);

// Scales the images of a folder down to target_res keeping each file's format, and renames
// "_<source_res>" to "_<target_res>" in their names. Returns 0 without touching anything
// for an unknown target or equal resolutions; throws std::invalid_argument for an upscale.
int downscale_textures(const std::filesystem::path& directory, const std::string& source_res,
                       const std::string& target_res);

// --- The building blocks, exposed for the download worker's tests and for benchmarks. ---

// Where an image now stands, and whether it was decoded and written anew.
struct FileResult {
    std::filesystem::path path;
    bool reencoded = false;
};

// One image of convert_textures. part_tag makes the temporary file's name distinct
// ("<output>.<tag>.part") when several images of a call share an output name. threads is
// this image's share of the processors (0: all of them) for decoding JPEG XL, scaling and
// writing PNG. Throws Cancelled when `cancelled` says so.
FileResult convert_one(const std::filesystem::path& path, int target_px, const std::string& target_res,
                       const std::string& fmt, const std::string& part_tag = "", int threads = 0,
                       const CancelCheck& cancelled = {});

// One image of downscale_textures.
FileResult scale_one(const std::filesystem::path& path, int target_px, const std::string& from_token,
                     const std::string& to_token, int threads = 0);

// Reads a JPEG XL file (8- or 16-bit, grey, grey+alpha, RGB or RGBA) into an image that
// owns its pixels, decoding on `threads` threads (0: one per processor). The header is
// checked against the size limit before any pixel is decoded (texture_decode::TooLarge).
// Throws Cancelled when `cancelled` says so while it decodes.
QImage jxl_to_qimage(const std::filesystem::path& path, int threads = 0, const CancelCheck& cancelled = {});

using texture_decode::SampleType;

// Turns decoded samples (rows x columns [x channels], interleaved, rows packed) into an
// image: 2 dimensions are grey; 3 dimensions take 2 (grey, alpha), 3 (RGB) or 4 (RGBA)
// channels. Anything else is refused with "<file name>: unexpected JPEG XL layout ..." or
// "<file name>: <n> channels".
QImage samples_to_image(const std::string& file_name, const std::vector<long long>& dims, SampleType type,
                        const void* samples);

// The image as the JPEG writer takes it: grey stays grey (8-bit), all else 8-bit RGB.
QImage for_jpg(const QImage& img);

// Scales an image down so that its longer side is target_px, smoothly, and brings it back
// to its own pixel format unless that is a 16-bit colour format. Grey maps (8- and 16-bit)
// are scaled in their own format, on up to `threads` threads (0: one per processor), with
// the values that scaling them as colour images gives. Throws Cancelled when `cancelled`
// says so while it scales a grey map.
QImage scale_to_fit(const QImage& img, int target_px, int threads = 0, const CancelCheck& cancelled = {});

// Bytes that converting one map takes at its peak, from its header: reading it, then its
// scaled and converted copies and the writer's buffers beside the decoded image.
std::uint64_t map_memory(const texture_decode::Header& header, int target_px, bool jpg);

// The memory shared by the maps a conversion works on at once.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t budget) : m_budget(budget) {}

    // Whether `bytes` may be taken while `taken` are: when they fit beside them in the
    // budget, or when nothing is taken (a map larger than the budget runs alone).
    static bool fits(std::uint64_t taken, std::uint64_t bytes, std::uint64_t budget);

    // Waits until `bytes` fit and takes them; returns how many takers now hold a share,
    // itself included, or 0, taking nothing, when `cancelled` says so first.
    int take(std::uint64_t bytes, const CancelCheck& cancelled);
    void give_back(std::uint64_t bytes);

private:
    std::mutex m_mutex;
    std::condition_variable m_given_back;
    const std::uint64_t m_budget;
    std::uint64_t m_taken = 0;
    int m_holders = 0;
};

// Deletes the material description files under directory and returns every other file.
std::vector<std::filesystem::path> drop_stale_descriptors(const std::filesystem::path& directory);

// Threads the pool uses for item_count items on a machine with processors logical
// processors (0 when unknown): at most three, at most half the processors, at least one.
int pool_workers(std::size_t item_count, unsigned processors);

// The processors each of `workers` images processed at once may use for its own threads
// (decoding, scaling, writing): an even share of the machine, rounded up.
int threads_per_image(int workers, unsigned processors);

// Applies fn to every item on a pool of pool_workers() threads and returns the results in
// item order. After a failure no further item is started; the calls in progress finish
// and the failure of the first failing item (in item order) is thrown.
template <class Item, class Fn>
auto parallel(const std::vector<Item>& items, Fn fn) -> std::vector<decltype(fn(items.front()))>
{
    using Result = decltype(fn(items.front()));
    if (items.empty())
        return {};
    const int workers = pool_workers(items.size(), std::thread::hardware_concurrency());
    std::vector<std::optional<Result>> results(items.size());
    std::vector<std::exception_ptr> errors(items.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (;;) {
            if (failed.load())
                return;
            const std::size_t k = next.fetch_add(1);
            if (k >= items.size())
                return;
            try {
                results[k].emplace(fn(items[k]));
            } catch (...) {
                errors[k] = std::current_exception();
                failed.store(true);
            }
        }
    };
    std::vector<std::thread> pool;
    for (int w = 1; w < workers; ++w)
        pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
        t.join();
    std::vector<Result> out;
    out.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (errors[k])
            std::rethrow_exception(errors[k]);
        if (!results[k])
            break;
        out.push_back(std::move(*results[k]));
    }
    return out;
}

}  // namespace qor::core::texture_convert
