#include "qor/core/textures/texture_convert.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <malloc.h>

#include <QColorSpace>
#include <QFile>
#include <QImageWriter>
#include <QList>
#include <QRgb>
#include <QRgba64>
#include <QString>

#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/textures/png_writer.h"
#include "qor/core/textures/texture_files.h"
#include "qor/core/textures/texture_matcher.h"

QOR_LOGGER("qor.core.texture_convert")

namespace fs = std::filesystem;

namespace qor::core::texture_convert {

const std::map<std::string, int, std::less<>> RESOLUTION_PX = {
    {"1K", 1024}, {"2K", 2048}, {"4K", 4096}, {"8K", 8192}, {"12K", 12288}, {"16K", 16384},
};

namespace {

const std::set<std::string> SCALABLE_SUFFIXES = {".png", ".jpg", ".jpeg", ".tga", ".tif", ".tiff", ".bmp"};
const std::set<std::string> STALE_DESCRIPTOR_SUFFIXES = {".mtlx", ".usd", ".usda", ".usdc",
                                                         ".usdz", ".blend", ".tres"};
const std::set<std::string> UNREADABLE_SUFFIXES = {".exr", ".hdr", ".tx"};
// PNG rows the program's writer holds filtered at once before it deflates them in blocks.
constexpr std::uint64_t PNG_WRITER_WHOLE_LIMIT = std::uint64_t(512) << 20;
// A JPEG XL decode runs on at least this many threads, however many images share the machine.
constexpr int JXL_MIN_THREADS = 2;

const std::regex& res_fmt_token()
{
    static const std::regex re("_([0-9]+K)-(PNG|JPG|JXL)(?=[._-]|$)", std::regex::icase | std::regex::ECMAScript);
    return re;
}

// The stem of a file name with its first "_<res>-<fmt>" token replaced by the target's.
std::string renamed_stem(const std::string& file_name, const std::string& target_res, const std::string& fmt)
{
    const std::string stem = texture_files::stem(file_name);
    std::smatch m;
    if (!std::regex_search(stem, m, res_fmt_token()))
        return stem;
    return m.prefix().str() + "_" + target_res + "-" + fmt + m.suffix().str();
}

bool is_high_depth(QImage::Format f)
{
    return f == QImage::Format_Grayscale16 || f == QImage::Format_RGBX64 || f == QImage::Format_RGBA64
        || f == QImage::Format_RGBA64_Premultiplied;
}

// Back to 16-bit grey from an image whose three colour samples are equal. Qt's own
// conversion weighs the channels in a way that moves every value (0x1234 comes back as
// 0x123e), which would shift a displacement map.
QImage grey16_from_rgba64(const QImage& rgba)
{
    QImage grey(rgba.size(), QImage::Format_Grayscale16);
    for (int y = 0; y < rgba.height(); ++y) {
        const auto* in = reinterpret_cast<const std::uint16_t*>(rgba.constScanLine(y));
        auto* out = reinterpret_cast<std::uint16_t*>(grey.scanLine(y));
        for (int x = 0; x < rgba.width(); ++x)
            out[x] = in[4 * x];
    }
    return grey;
}

std::string lower_suffix(const fs::path& p)
{
    return pytext::ascii_lower(texture_files::suffix(p.filename().string()));
}

QString qpath(const fs::path& p)
{
    return QString::fromStdString(p.string());
}

int resolution_px(const std::string& token)
{
    const auto it = RESOLUTION_PX.find(token);
    return it == RESOLUTION_PX.end() ? 0 : it->second;
}

void throw_if_cancelled(const CancelCheck& cancelled)
{
    if (cancelled && cancelled())
        throw Cancelled();
}

// Threads for work that takes `threads` as "0: one per processor".
int thread_count(int threads)
{
    if (threads > 0)
        return threads;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Hands the pixel buffers freed by a folder's conversion back to the system: the pool's
// threads free them into arenas of their own, which the allocator would otherwise keep.
void release_freed_memory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// A map read for conversion; null when it cannot be read.
QImage load_image(const fs::path& p, int threads = 0, const CancelCheck& cancelled = {})
{
    return texture_decode::read(p, threads, cancelled);
}

// Hands a map's freed buffers back to the system before the next map takes its share of the
// budget.
struct MemoryRelease {
    MemoryRelease() = default;
    MemoryRelease(const MemoryRelease&) = delete;
    MemoryRelease& operator=(const MemoryRelease&) = delete;
    ~MemoryRelease() { release_freed_memory(); }
};

// The share of the budget a map holds while it is converted.
struct BudgetShare {
    MemoryBudget& budget;
    std::uint64_t bytes;
    BudgetShare(MemoryBudget& b, std::uint64_t n) : budget(b), bytes(n) {}
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare() { budget.give_back(bytes); }
};

// Logs, in one line, why a map is not converted.
void log_refusal(const fs::path& file, const texture_decode::TooLarge& e, const char* outcome)
{
    qCWarning(lc, "Refused %s: %lld x %lld pixels is more than the largest resolution (%d per side); %s",
              file.filename().c_str(), e.width(), e.height(), texture_decode::MAX_SIDE, outcome);
}

// Leaves a map that conversion refuses out of the material: left in the folder it would
// stand there unconverted, at a size no resolution of the program has.
void refuse(const fs::path& file, const texture_decode::TooLarge& e)
{
    log_refusal(file, e, "the map is left out");
    std::error_code ec;
    fs::remove(file, ec);
    if (ec)
        qCWarning(lc, "Could not remove refused %s: %s", file.filename().c_str(), ec.message().c_str());
}

// Writes img in the named format ("PNG", "JPEG", "png", "bmp" ...); PNG goes through the
// project's own writer, everything else through Qt. False when the file cannot be written,
// with errno holding the system's reason when the file system refused it (0 otherwise).
bool save_image(const QImage& img, const fs::path& path, const std::string& format, int quality, int threads,
                const CancelCheck& cancelled = {})
{
    if (pytext::ascii_lower(format) == "png") {
        png_writer::Options options;
        options.threads = thread_count(threads);
        options.cancelled = cancelled;
        return png_writer::write(img, path, options);
    }
    // Through a file of our own, whose error tells a write the disk refused (Qt's writer does
    // not notice when the last buffered bytes fail to reach the file).
    QFile file(qpath(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QImageWriter writer(&file, QByteArray(format.c_str()));
    writer.setQuality(quality);
    const bool written = writer.write(img);
    int error = file.error() != QFileDevice::NoError ? errno : 0;
    file.close();
    if (error == 0 && file.error() != QFileDevice::NoError)
        error = errno;
    errno = error;
    return written && file.error() == QFileDevice::NoError && error == 0;
}

// Writes img to "<output>[.<tag>].part" beside the output, then moves it onto the output.
void write_replacing(const QImage& img, const fs::path& output, const std::string& format, int quality,
                     const std::string& part_tag, int threads, const CancelCheck& cancelled = {})
{
    std::string part_name = output.filename().string();
    if (!part_tag.empty())
        part_name += "." + part_tag;
    part_name += ".part";
    const fs::path part = output.parent_path() / part_name;
    errno = 0;
    if (!save_image(img, part, format, quality, threads, cancelled)) {
        // The system's reason (a full disk, a read-only folder) travels with the error, so that
        // the failure names its cause.
        const int error = errno;
        std::error_code ec;
        fs::remove(part, ec);
        throw_if_cancelled(cancelled);
        if (error != 0)
            throw std::system_error(error, std::generic_category(), "Could not write " + output.string());
        throw std::runtime_error("Could not write " + output.string());
    }
    std::error_code ec;
    fs::rename(part, output, ec);
    if (ec) {
        std::error_code rm_ec;
        fs::remove(part, rm_ec);
        throw std::system_error(ec, "Could not write " + output.string());
    }
}

std::string random_tag()
{
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    static const char* hex = "0123456789abcdef";
    std::string tag;
    std::uint64_t v = engine();
    for (int k = 0; k < 12; ++k, v >>= 4)
        tag += hex[v & 0xf];
    return tag;
}

// --- Grey maps scaled in their own format ----------------------------------------------
//
// Qt scales a grey map as colour: an 8-bit map widened to 32-bit RGB, a 16-bit one (through
// our own path) to 64-bit RGBA, four times the samples and, for a large 16-bit map, several
// copies of four times its memory. Its smooth reduction averages each colour channel on its
// own with fixed-point area weights, so one grey channel averaged with the same weights in
// the same integer steps gives exactly the values of any of the three colour channels.

// The weights of the area-averaging reduction along one axis of s source samples to d (d < s):
// output i averages the samples from first[i] on with the weights weight[begin[i]] ..
// weight[begin[i + 1] - 1], 14-bit fixed point summing to 1 << 14.
struct AxisTaps {
    std::vector<int> first;
    std::vector<int> begin;
    std::vector<int> weight;
};

// Empty when a tap would fall past the last sample (the colour scaler would then read
// beyond the row, and only its own result is right).
std::optional<AxisTaps> shrink_taps(int s, int d)
{
    AxisTaps taps;
    taps.first.reserve(static_cast<std::size_t>(d));
    taps.begin.reserve(static_cast<std::size_t>(d) + 1);
    const long long step = (static_cast<long long>(s) << 16) / d;
    const int share = static_cast<int>(((static_cast<long long>(d) << 14) + s - 1) / s);
    long long position = 0;
    for (int i = 0; i < d; ++i, position += step) {
        const int first = static_cast<int>(position >> 16);
        const int lead = static_cast<int>(((0x10000 - (position & 0xffff)) * share) >> 16);
        taps.first.push_back(first);
        taps.begin.push_back(static_cast<int>(taps.weight.size()));
        taps.weight.push_back(lead);
        int rest = (1 << 14) - lead;
        for (; rest > share; rest -= share)
            taps.weight.push_back(share);
        taps.weight.push_back(rest);
        const long long last = first + static_cast<long long>(taps.weight.size()) - taps.begin.back() - 1;
        if (last >= s)
            return std::nullopt;
    }
    taps.begin.push_back(static_cast<int>(taps.weight.size()));
    return taps;
}

// Output rows [y0, y1) of a grey reduction. 8-bit samples pass through in_lut on the way in
// and out_lut on the way out (Qt's conversions to and from 32-bit RGB); 16-bit samples are
// taken as they are.
// Stops early, leaving the rest of dst undone, when `stop` is set or `cancelled` says so.
template <bool Wide>
void shrink_grey_rows(const QImage& src, QImage& dst, const AxisTaps& xs, const AxisTaps& ys, int y0, int y1,
                      const std::array<std::uint8_t, 256>& in_lut, const std::array<std::uint8_t, 256>& out_lut,
                      const CancelCheck& cancelled, std::atomic<bool>& stop)
{
    using Sample = std::conditional_t<Wide, std::uint16_t, std::uint8_t>;
    using Sum = std::conditional_t<Wide, std::uint64_t, std::uint32_t>;
    const int dw = dst.width();
    std::vector<std::uint32_t> across(static_cast<std::size_t>(dw));
    std::vector<Sum> sum(static_cast<std::size_t>(dw));
    int across_row = -1;
    for (int y = y0; y < y1; ++y) {
        if ((y - y0) % 32 == 0 && (stop.load() || (cancelled && cancelled()))) {
            stop.store(true);
            return;
        }
        std::fill(sum.begin(), sum.end(), Sum(0));
        for (int t = ys.begin[y]; t < ys.begin[y + 1]; ++t) {
            const int row = ys.first[y] + (t - ys.begin[y]);
            // Neighbouring output rows share their boundary source row.
            if (row != across_row) {
                const auto* line = reinterpret_cast<const Sample*>(src.constScanLine(row));
                for (int x = 0; x < dw; ++x) {
                    const Sample* p = line + xs.first[x];
                    std::uint32_t acc = 0;
                    for (int k = xs.begin[x]; k < xs.begin[x + 1]; ++k, ++p) {
                        std::uint32_t v;
                        if constexpr (Wide)
                            v = *p;
                        else
                            v = in_lut[*p];
                        acc += v * static_cast<std::uint32_t>(xs.weight[k]);
                    }
                    across[static_cast<std::size_t>(x)] = acc;
                }
                across_row = row;
            }
            const Sum w = static_cast<Sum>(ys.weight[t]);
            for (int x = 0; x < dw; ++x) {
                if constexpr (Wide)
                    sum[static_cast<std::size_t>(x)] += static_cast<Sum>(across[x]) * w;
                else
                    sum[static_cast<std::size_t>(x)] += (across[x] >> 4) * w;
            }
        }
        auto* out = reinterpret_cast<Sample*>(dst.scanLine(y));
        for (int x = 0; x < dw; ++x) {
            if constexpr (Wide)
                out[x] = static_cast<std::uint16_t>(sum[static_cast<std::size_t>(x)] >> 28);
            else
                out[x] = out_lut[sum[static_cast<std::size_t>(x)] >> 24];
        }
    }
}

// Each value of an 8-bit grey image as Qt converts it to 32-bit RGB and back; false when
// the conversion does not keep the three channels equal.
bool grey8_tables(const QImage& img, std::array<std::uint8_t, 256>& in_lut, std::array<std::uint8_t, 256>& out_lut)
{
    QImage ramp(256, 1, QImage::Format_Grayscale8);
    ramp.setColorSpace(img.colorSpace());
    QImage colour_ramp(256, 1, QImage::Format_RGB32);
    colour_ramp.setColorSpace(img.colorSpace());
    for (int v = 0; v < 256; ++v) {
        ramp.scanLine(0)[v] = static_cast<uchar>(v);
        reinterpret_cast<QRgb*>(colour_ramp.scanLine(0))[v] = qRgb(v, v, v);
    }
    const QImage widened = ramp.convertToFormat(QImage::Format_RGB32);
    const QImage narrowed = colour_ramp.convertToFormat(QImage::Format_Grayscale8);
    for (int v = 0; v < 256; ++v) {
        const QRgb c = reinterpret_cast<const QRgb*>(widened.constScanLine(0))[v];
        if (qRed(c) != qGreen(c) || qRed(c) != qBlue(c))
            return false;
        in_lut[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(qRed(c));
        out_lut[static_cast<std::size_t>(v)] = narrowed.constScanLine(0)[v];
    }
    return true;
}

// True when Qt widens 16-bit grey to 64-bit RGBA without changing a value.
bool grey16_widens_exactly(const QImage& img)
{
    QImage ramp(65536, 1, QImage::Format_Grayscale16);
    ramp.setColorSpace(img.colorSpace());
    auto* in = reinterpret_cast<std::uint16_t*>(ramp.scanLine(0));
    for (int v = 0; v < 65536; ++v)
        in[v] = static_cast<std::uint16_t>(v);
    const QImage wide = ramp.convertToFormat(QImage::Format_RGBA64);
    const auto* out = reinterpret_cast<const std::uint16_t*>(wide.constScanLine(0));
    for (int v = 0; v < 65536; ++v)
        if (out[4 * v] != v || out[4 * v + 1] != v || out[4 * v + 2] != v || out[4 * v + 3] != 65535)
            return false;
    return true;
}

// A grey image (8- or 16-bit) reduced to fit target_px in its own format, with the values
// Qt's smooth scaling of it as colour gives; null when that scaling would not take the
// area-averaging route (a small image reduced by less than half is painted by Qt instead)
// or Qt's conversions do not keep grey grey, so that the caller scales through Qt.
QImage shrink_grey(const QImage& img, int target_px, int threads, const CancelCheck& cancelled)
{
    const bool wide = img.format() == QImage::Format_Grayscale16;
    const int ws = img.width();
    const int hs = img.height();
    QSize fit = img.size().scaled(target_px, target_px, Qt::KeepAspectRatio);
    fit = QSize(std::max(fit.width(), 1), std::max(fit.height(), 1));
    // The target size as Qt derives it from the scale factors.
    const int wd = qRound(static_cast<double>(fit.width()) / ws * ws);
    const int hd = qRound(static_cast<double>(fit.height()) / hs * hs);
    const bool area_route = hd * 2 < hs || wd * 2 < ws || static_cast<long long>(ws) * hs >= (1 << 20);
    if (wd <= 0 || hd <= 0 || wd >= ws || hd >= hs || !area_route)
        return {};
    const std::optional<AxisTaps> xs = shrink_taps(ws, wd);
    const std::optional<AxisTaps> ys = shrink_taps(hs, hd);
    if (!xs || !ys)
        return {};
    std::array<std::uint8_t, 256> in_lut{};
    std::array<std::uint8_t, 256> out_lut{};
    if (wide ? !grey16_widens_exactly(img) : !grey8_tables(img, in_lut, out_lut))
        return {};

    QImage out(wd, hd, img.format());
    if (out.isNull())
        return {};
    // A 16-bit map comes back as a new image, as from the colour route; an 8-bit one keeps
    // the source's resolution, colour space and text, as Qt's conversions do.
    if (!wide)
        texture_decode::copy_metadata(img, out);
    const int bands = std::max(1, std::min(thread_count(threads), hd / 16));
    std::atomic<bool> stop{false};
    const auto band = [&](int b) {
        const int y0 = static_cast<int>(static_cast<long long>(hd) * b / bands);
        const int y1 = static_cast<int>(static_cast<long long>(hd) * (b + 1) / bands);
        if (wide)
            shrink_grey_rows<true>(img, out, *xs, *ys, y0, y1, in_lut, out_lut, cancelled, stop);
        else
            shrink_grey_rows<false>(img, out, *xs, *ys, y0, y1, in_lut, out_lut, cancelled, stop);
    };
    std::vector<std::thread> pool;
    for (int b = 1; b < bands; ++b)
        pool.emplace_back(band, b);
    band(0);
    for (std::thread& t : pool)
        t.join();
    if (stop.load())
        throw Cancelled();
    return out;
}

// --- Alpha premultiplied for scaling, and back -------------------------------------------
//
// Qt scales a map with straight alpha premultiplied and divides the result back itself. Its
// vector paths divide with a reciprocal from the processor's approximate instruction (one
// Newton step, then rounding to nearest), whose low bits differ between processor makers: a
// sample that lands near a half rounds up on one machine and down on another. Handed a map
// that is already premultiplied, Qt scales it in integer steps and leaves it premultiplied;
// both conversions are done here in exact integer steps, so that a map converts to the same
// file on every machine.

// Runs rows(y0, y1) over [0, height) in bands on up to `threads` threads (0: one per processor).
void in_bands(int height, int threads, const std::function<void(int, int)>& rows)
{
    const int bands = std::max(1, std::min(thread_count(threads), height / 64));
    std::vector<std::thread> pool;
    for (int b = 1; b < bands; ++b)
        pool.emplace_back([&, b] {
            rows(static_cast<int>(static_cast<long long>(height) * b / bands),
                 static_cast<int>(static_cast<long long>(height) * (b + 1) / bands));
        });
    rows(0, static_cast<int>(static_cast<long long>(height) / bands));
    for (std::thread& t : pool)
        t.join();
}

// img premultiplied (ARGB32_Premultiplied or RGBA64_Premultiplied) when it is a map of 8- or
// 16-bit samples with straight alpha, else a null image.
QImage premultiplied(const QImage& img, int threads)
{
    const QImage::Format f = img.format();
    if (f == QImage::Format_RGBA64) {
        QImage out(img.size(), QImage::Format_RGBA64_Premultiplied);
        if (out.isNull())
            throw std::runtime_error("image too large to hold in memory");
        texture_decode::copy_metadata(img, out);
        in_bands(img.height(), threads, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const auto* in = reinterpret_cast<const QRgba64*>(img.constScanLine(y));
                auto* dst = reinterpret_cast<QRgba64*>(out.scanLine(y));
                for (int x = 0; x < img.width(); ++x)
                    dst[x] = in[x].premultiplied();
            }
        });
        return out;
    }
    const bool eight_bit = f == QImage::Format_ARGB32 || f == QImage::Format_RGBA8888 || f == QImage::Format_Indexed8
        || f == QImage::Format_Mono || f == QImage::Format_MonoLSB || f == QImage::Format_Alpha8;
    if (!eight_bit || !img.hasAlphaChannel())
        return {};
    // ARGB32, RGBA8888 and palettes are read as they are; the rest is widened by Qt first,
    // which only looks values up.
    const QImage wide = f == QImage::Format_ARGB32 || f == QImage::Format_RGBA8888 || f == QImage::Format_Indexed8
        ? img
        : img.convertToFormat(QImage::Format_ARGB32);
    QImage out(img.size(), QImage::Format_ARGB32_Premultiplied);
    if (out.isNull() || wide.isNull())
        throw std::runtime_error("image too large to hold in memory");
    texture_decode::copy_metadata(img, out);
    std::array<QRgb, 256> palette{};
    if (f == QImage::Format_Indexed8) {
        const QList<QRgb> table = img.colorTable();
        for (std::size_t k = 0; k < palette.size() && k < static_cast<std::size_t>(table.size()); ++k)
            palette[k] = qPremultiply(table[static_cast<qsizetype>(k)]);
    }
    in_bands(img.height(), threads, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
            if (f == QImage::Format_Indexed8) {
                const uchar* in = wide.constScanLine(y);
                for (int x = 0; x < img.width(); ++x)
                    dst[x] = palette[in[x]];
                continue;
            }
            const auto* in = reinterpret_cast<const QRgb*>(wide.constScanLine(y));
            if (wide.format() == QImage::Format_RGBA8888) {
                // R G B A in memory: on a little-endian machine red and blue trade places.
                static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
                for (int x = 0; x < img.width(); ++x) {
                    const QRgb v = in[x];
                    dst[x] = qPremultiply((v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16));
                }
            } else {
                for (int x = 0; x < img.width(); ++x)
                    dst[x] = qPremultiply(in[x]);
            }
        }
    });
    return out;
}

// A premultiplied image (premultiplied()'s, scaled) with straight alpha again, as ARGB32 or
// RGBA64.
QImage unpremultiplied(const QImage& scaled)
{
    const bool wide = scaled.depth() > 32;
    const QImage::Format pm = wide ? QImage::Format_RGBA64_Premultiplied : QImage::Format_ARGB32_Premultiplied;
    // Between premultiplied formats Qt only moves and widens samples.
    const QImage img = scaled.format() == pm ? scaled : scaled.convertToFormat(pm);
    QImage out(img.size(), wide ? QImage::Format_RGBA64 : QImage::Format_ARGB32);
    if (out.isNull())
        throw std::runtime_error("image too large to hold in memory");
    texture_decode::copy_metadata(img, out);
    for (int y = 0; y < img.height(); ++y) {
        if (wide) {
            const auto* in = reinterpret_cast<const QRgba64*>(img.constScanLine(y));
            auto* dst = reinterpret_cast<QRgba64*>(out.scanLine(y));
            for (int x = 0; x < img.width(); ++x)
                dst[x] = in[x].unpremultiplied();
        } else {
            const auto* in = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < img.width(); ++x)
                dst[x] = qUnpremultiply(in[x]);
        }
    }
    return out;
}

}  // namespace

int pool_workers(std::size_t item_count, unsigned processors)
{
    const unsigned procs = processors == 0 ? 2 : processors;
    const std::size_t bound = std::min<std::size_t>({3, procs / 2, item_count});
    return static_cast<int>(std::max<std::size_t>(1, bound));
}

int threads_per_image(int workers, unsigned processors)
{
    const int procs = processors == 0 ? 2 : static_cast<int>(processors);
    const int share = std::max(1, workers);
    return std::max(1, (procs + share - 1) / share);
}

std::uint64_t map_memory(const texture_decode::Header& header, int target_px, bool jpg)
{
    const bool grey
        = header.format == QImage::Format_Grayscale8 || header.format == QImage::Format_Grayscale16;
    const std::uint64_t image = texture_decode::image_bytes(header.width, header.height, header.format);
    const long long longer = std::max(header.width, header.height);
    const bool scaled = longer > target_px;
    const long long out_w = scaled ? std::max(1LL, header.width * target_px / longer) : header.width;
    const long long out_h = scaled ? std::max(1LL, header.height * target_px / longer) : header.height;
    const QImage::Format jpg_format = grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
    const std::uint64_t out = texture_decode::image_bytes(out_w, out_h, jpg ? jpg_format : header.format);

    // Beside the decoded image: its 8-bit copy for JPEG; for a colour map Qt's smooth
    // scaling works on a converted copy of the whole image and the result is converted back
    // to the map's format; the PNG writer holds the filtered rows and their deflated bytes.
    std::uint64_t beside = 0;
    if (jpg)
        beside += texture_decode::image_bytes(header.width, header.height, jpg_format);
    if (scaled)
        beside += (grey ? 0 : image) + 2 * out;
    if (!jpg)
        beside += 2 * std::min(out + static_cast<std::uint64_t>(out_h), PNG_WRITER_WHOLE_LIMIT);
    return std::max(texture_decode::read_memory(header), image + beside);
}

bool MemoryBudget::fits(std::uint64_t taken, std::uint64_t bytes, std::uint64_t budget)
{
    return taken == 0 || (bytes <= budget && taken <= budget - bytes);
}

int MemoryBudget::take(std::uint64_t bytes, const CancelCheck& cancelled)
{
    std::unique_lock lock(m_mutex);
    while (!fits(m_taken, bytes, m_budget)) {
        if (cancelled && cancelled())
            return 0;
        m_given_back.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (cancelled && cancelled())
        return 0;
    m_taken += bytes;
    return ++m_holders;
}

void MemoryBudget::give_back(std::uint64_t bytes)
{
    {
        std::lock_guard lock(m_mutex);
        m_taken -= bytes;
        --m_holders;
    }
    m_given_back.notify_all();
}

QImage for_jpg(const QImage& img)
{
    if (img.format() == QImage::Format_Grayscale8 || img.format() == QImage::Format_Grayscale16)
        return img.convertToFormat(QImage::Format_Grayscale8);
    return img.convertToFormat(QImage::Format_RGB888);
}

QImage scale_to_fit(const QImage& img, int target_px, int threads, const CancelCheck& cancelled)
{
    const QImage::Format source = img.format();
    if (source == QImage::Format_Grayscale8 || source == QImage::Format_Grayscale16) {
        QImage grey = shrink_grey(img, target_px, threads, cancelled);
        if (!grey.isNull())
            return grey;
    }
    const QImage alpha = premultiplied(img, threads);
    if (!alpha.isNull()) {
        const QImage scaled
            = unpremultiplied(alpha.scaled(target_px, target_px, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        return scaled.format() == source ? scaled : scaled.convertToFormat(source);
    }
    const QImage input = source == QImage::Format_Grayscale16 ? img.convertToFormat(QImage::Format_RGBA64) : img;
    QImage scaled = input.scaled(target_px, target_px, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (source == QImage::Format_Grayscale16)
        return grey16_from_rgba64(scaled.convertToFormat(QImage::Format_RGBA64));
    if (!is_high_depth(source) && scaled.format() != source)
        return scaled.convertToFormat(source);
    return scaled;
}

std::vector<fs::path> drop_stale_descriptors(const fs::path& directory)
{
    std::vector<fs::path> kept;
    for (const fs::path& file : texture_files::walk_files(directory)) {
        if (STALE_DESCRIPTOR_SUFFIXES.count(lower_suffix(file)) == 0) {
            kept.push_back(file);
            continue;
        }
        std::error_code ec;
        fs::remove(file, ec);
        if (ec)
            qCWarning(lc, "Could not remove stale %s: %s", file.filename().c_str(), ec.message().c_str());
    }
    return kept;
}

QImage samples_to_image(const std::string& file_name, const std::vector<long long>& dims, SampleType type,
                        const void* samples)
{
    if ((dims.size() != 2 && dims.size() != 3) || type == SampleType::Float32)
        texture_decode::layout_error(file_name, dims, type);
    for (long long d : dims)
        if (d <= 0)
            texture_decode::layout_error(file_name, dims, type);
    const long long rows = dims[0];
    const long long cols = dims[1];
    const long long channels = dims.size() == 3 ? dims[2] : 1;
    const bool wide = type == SampleType::UInt16;
    if (dims.size() == 3 && (channels < 1 || channels > 4)) {
        throw std::invalid_argument(file_name + ": " + std::to_string(channels) + " channels");
    }

    QImage::Format format;
    int out_channels = static_cast<int>(channels);
    switch (channels) {
    case 1:
        format = wide ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8;
        break;
    case 2:
        format = wide ? QImage::Format_RGBA64 : QImage::Format_RGBA8888;
        out_channels = 4;
        break;
    case 3:
        format = wide ? QImage::Format_RGBX64 : QImage::Format_RGB888;
        out_channels = wide ? 4 : 3;
        break;
    default:
        format = wide ? QImage::Format_RGBA64 : QImage::Format_RGBA8888;
        break;
    }

    QImage img(static_cast<int>(cols), static_cast<int>(rows), format);
    if (img.isNull())
        throw std::runtime_error(file_name + ": image too large to hold in memory");
    const std::size_t sample_bytes = wide ? 2 : 1;
    const std::size_t in_row = static_cast<std::size_t>(cols * channels) * sample_bytes;
    const auto* in = static_cast<const unsigned char*>(samples);
    for (long long y = 0; y < rows; ++y) {
        const unsigned char* src = in + static_cast<std::size_t>(y) * in_row;
        unsigned char* dst = img.scanLine(static_cast<int>(y));
        if (out_channels == channels) {
            std::memcpy(dst, src, in_row);
            continue;
        }
        if (wide) {
            const auto* s = reinterpret_cast<const std::uint16_t*>(src);
            auto* d = reinterpret_cast<std::uint16_t*>(dst);
            for (long long x = 0; x < cols; ++x, d += 4) {
                if (channels == 2) {
                    d[0] = d[1] = d[2] = s[2 * x];
                    d[3] = s[2 * x + 1];
                } else {
                    d[0] = s[3 * x];
                    d[1] = s[3 * x + 1];
                    d[2] = s[3 * x + 2];
                    d[3] = 65535;
                }
            }
        } else {
            for (long long x = 0; x < cols; ++x, dst += 4) {
                dst[0] = dst[1] = dst[2] = src[2 * x];
                dst[3] = src[2 * x + 1];
            }
        }
    }
    return img;
}

QImage jxl_to_qimage(const fs::path& path, int threads, const CancelCheck& cancelled)
{
    return texture_decode::read_jxl(path, threads, cancelled);
}

FileResult convert_one(const fs::path& path, int target_px, const std::string& target_res, const std::string& fmt,
                       const std::string& part_tag, int threads, const CancelCheck& cancelled)
{
    throw_if_cancelled(cancelled);
    const bool jpg = fmt == "JPG";
    const std::string wanted_suffix = jpg ? ".jpg" : ".png";
    const std::string name = path.filename().string();
    const fs::path output = path.parent_path() / (renamed_stem(name, target_res, fmt) + wanted_suffix);

    const std::string source_suffix = lower_suffix(path);
    const int decode_threads = source_suffix == ".jxl" ? std::max(JXL_MIN_THREADS, thread_count(threads)) : threads;
    QImage img = load_image(path, decode_threads, cancelled);
    if (img.isNull())
        return {path, false};
    throw_if_cancelled(cancelled);

    const bool needs_scaling = std::max(img.width(), img.height()) > target_px;
    const bool in_format = jpg ? (source_suffix == ".jpg" || source_suffix == ".jpeg") : source_suffix == ".png";
    if (in_format && !needs_scaling) {
        if (output != path)
            fs::rename(path, output);
        return {output, false};
    }
    // The JPEG writer takes 8-bit samples only: reducing first scales a quarter of the data
    // of a 16-bit map and gives the same pixels up to rounding.
    if (jpg)
        img = for_jpg(img);
    if (needs_scaling)
        img = scale_to_fit(img, target_px, threads, cancelled);
    if (jpg)
        img = for_jpg(img);
    throw_if_cancelled(cancelled);
    write_replacing(img, output, jpg ? "JPEG" : "PNG", jpg ? JPG_QUALITY : -1, part_tag, threads, cancelled);
    if (output != path)
        fs::remove(path);
    return {output, true};
}

int convert_textures(const fs::path& directory, const std::string& source_res, const std::string& target_res,
                     const std::string& fmt, const ConvertOptions& options)
{
    const std::string format = pytext::ascii_upper(fmt.empty() ? std::string("PNG") : fmt);
    if (format != "PNG" && format != "JPG")
        throw std::invalid_argument("Unsupported format " + format);
    const int target_px = resolution_px(target_res);
    if (target_px == 0)
        throw std::invalid_argument("Unknown resolution " + target_res);
    if (resolution_px(source_res) < target_px)
        throw std::invalid_argument("Cannot upscale " + source_res + " to " + target_res);
    throw_if_cancelled(options.cancelled);

    struct Job {
        fs::path path;
        std::string part_tag;
        std::uint64_t memory;
    };
    std::vector<Job> jobs;
    int images = 0;
    std::map<fs::path, int> claimed;
    const bool jpg = format == "JPG";
    const std::string wanted_suffix = jpg ? ".jpg" : ".png";
    for (const fs::path& file : drop_stale_descriptors(directory)) {
        const std::string suffix = lower_suffix(file);
        if (SCALABLE_SUFFIXES.count(suffix) == 0 && suffix != ".jxl")
            continue;
        ++images;
        // Only headers are read here: an oversized map is refused before a pixel is decoded.
        const std::optional<texture_decode::Header> header = texture_decode::read_header(file);
        if (header && header->too_large()) {
            refuse(file, texture_decode::TooLarge(file.filename().string(), header->width, header->height));
            continue;
        }
        // Two images that end up under one name (Wood.png and Wood.jpg) each get a
        // temporary file of their own.
        const std::string new_stem = renamed_stem(file.filename().string(), target_res, format);
        const int n = claimed[file.parent_path() / (new_stem + wanted_suffix)]++;
        jobs.push_back({file, n == 0 ? std::string() : std::to_string(n),
                        header ? map_memory(*header, target_px, jpg) : 0});
    }

    // The largest maps first, so that the slowest map does not start last and hold up the
    // pool, and the maps that must run alone run before the rest share the budget.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const Job& a, const Job& b) { return a.memory > b.memory; });
    const unsigned processors = std::thread::hardware_concurrency();
    MemoryBudget budget(options.memory_budget);
    const std::vector<FileResult> results = parallel(jobs, [&](const Job& job) {
        const int sharing = budget.take(job.memory, options.cancelled);
        if (sharing == 0)
            throw Cancelled();
        const BudgetShare share{budget, job.memory};
        const MemoryRelease release;
        try {
            return convert_one(job.path, target_px, target_res, format, job.part_tag,
                               threads_per_image(sharing, processors), options.cancelled);
        } catch (const texture_decode::TooLarge& e) {
            refuse(job.path, e);
            return FileResult{job.path, false};
        }
    });
    release_freed_memory();
    int rewritten = 0;
    for (const FileResult& r : results)
        rewritten += r.reencoded ? 1 : 0;
    qCInfo(lc, "Converted %s -> %s %s in %s: %d of %d maps rewritten", source_res.c_str(), target_res.c_str(),
           format.c_str(), directory.c_str(), rewritten, images);
    return rewritten;
}

bool gloss_to_roughness(const fs::path& gloss_path, const fs::path& out_path)
{
    const std::string gloss_suffix = texture_files::suffix(gloss_path.filename().string());
    if (UNREADABLE_SUFFIXES.count(pytext::ascii_lower(gloss_suffix)) != 0) {
        qCWarning(lc, "Cannot convert glossiness map %s to roughness: %s is not readable by Qt",
                  gloss_path.filename().c_str(), gloss_suffix.c_str());
        return false;
    }
    QImage img;
    try {
        img = load_image(gloss_path);
    } catch (const texture_decode::TooLarge& e) {
        log_refusal(gloss_path, e, "no roughness map is derived from it");
        return false;
    }
    if (img.isNull()) {
        qCWarning(lc, "Could not load glossiness map for inversion: %s", gloss_path.c_str());
        return false;
    }
    // Inverting a paletted or 1-bit image would invert its palette indices, not its values.
    if (img.format() == QImage::Format_Indexed8 || img.format() == QImage::Format_Mono
        || img.format() == QImage::Format_MonoLSB) {
        if (img.hasAlphaChannel())
            img = img.convertToFormat(QImage::Format_ARGB32);
        else
            img = img.convertToFormat(img.allGray() ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    }
    img.invertPixels(QImage::InvertRgb);

    const std::string out_suffix = pytext::ascii_lower(texture_files::suffix(out_path.filename().string()));
    const std::string format = out_suffix.empty() ? std::string() : out_suffix.substr(1);
    const fs::path part = out_path.parent_path() / (out_path.filename().string() + "." + random_tag() + ".part");
    bool written = !format.empty() && save_image(img, part, format, -1, 0);
    if (written) {
        std::error_code ec;
        fs::rename(part, out_path, ec);
        written = !ec;
    }
    if (!written) {
        std::error_code ec;
        fs::remove(part, ec);
        qCWarning(lc, "Could not write derived roughness map: %s", out_path.c_str());
        return false;
    }
    qCInfo(lc, "Converted glossiness %s -> roughness %s", gloss_path.filename().c_str(), out_path.filename().c_str());
    return true;
}

bool normalize_textures(const fs::path& directory)
{
    const TextureSet best = TextureMatcher::get_best_paths(directory);
    const auto gloss = best.find("glossiness");
    if (gloss == best.end() || gloss->second.empty())
        return false;
    const auto rough = best.find("roughness");
    if (rough != best.end() && !rough->second.empty())
        return false;
    const fs::path output = directory / DERIVED_ROUGHNESS_NAME;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(output, ec)))
        return false;
    return gloss_to_roughness(gloss->second, output);
}

FileResult scale_one(const fs::path& path, int target_px, const std::string& from_token, const std::string& to_token,
                     int threads)
{
    QImage img;
    try {
        img = load_image(path, threads);
    } catch (const texture_decode::TooLarge& e) {
        log_refusal(path, e, "the map is left as it is");
        return {path, false};
    }
    if (img.isNull())
        return {path, false};
    std::string name = path.filename().string();
    if (!from_token.empty()) {
        std::string renamed;
        std::size_t pos = 0;
        for (std::size_t hit; (hit = name.find(from_token, pos)) != std::string::npos; pos = hit + from_token.size())
            renamed += name.substr(pos, hit - pos) + to_token;
        renamed += name.substr(pos);
        name = renamed;
    }
    const fs::path output = path.parent_path() / name;
    if (std::max(img.width(), img.height()) <= target_px) {
        if (output != path)
            fs::rename(path, output);
        return {output, false};
    }
    img = scale_to_fit(img, target_px, threads);
    const std::string suffix = lower_suffix(path);
    const bool jpeg = suffix == ".jpg" || suffix == ".jpeg";
    const std::string out_suffix = lower_suffix(output);
    const std::string format = out_suffix.empty() ? std::string() : out_suffix.substr(1);
    if (format.empty())
        throw std::runtime_error("Could not write " + output.string());
    write_replacing(img, output, format, jpeg ? JPG_QUALITY : -1, random_tag(), threads);
    if (output != path)
        fs::remove(path);
    return {output, true};
}

int downscale_textures(const fs::path& directory, const std::string& source_res, const std::string& target_res)
{
    const int target_px = resolution_px(target_res);
    if (target_px == 0 || source_res == target_res)
        return 0;
    if (resolution_px(source_res) < target_px)
        throw std::invalid_argument("Cannot upscale " + source_res + " to " + target_res);
    const std::string from_token = "_" + source_res;
    const std::string to_token = "_" + target_res;
    std::vector<fs::path> images;
    for (const fs::path& file : drop_stale_descriptors(directory))
        if (SCALABLE_SUFFIXES.count(lower_suffix(file)) != 0)
            images.push_back(file);
    const unsigned processors = std::thread::hardware_concurrency();
    const int threads = threads_per_image(pool_workers(images.size(), processors), processors);
    const std::vector<FileResult> results = parallel(images, [&](const fs::path& p) {
        return scale_one(p, target_px, from_token, to_token, threads);
    });
    release_freed_memory();
    int scaled = 0;
    for (const FileResult& r : results)
        scaled += r.reencoded ? 1 : 0;
    qCInfo(lc, "Converted %s -> %s in %s: %d images scaled", source_res.c_str(), target_res.c_str(),
           directory.c_str(), scaled);
    return scaled;
}

}  // namespace qor::core::texture_convert
