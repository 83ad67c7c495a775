#include "qor/core/textures/texture_decode.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include <sys/mman.h>

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QString>
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <libdeflate.h>

#include "qor/core/common/pytext.h"
#include "qor/core/textures/texture_files.h"

namespace fs = std::filesystem;

namespace qor::core::texture_decode {

namespace {

// libjxl's own working memory per pixel, beside the image it decodes into: its frame in
// floating point, and far more for an alpha channel (measured with libjxl 0.7 on 4K and 8K
// maps: 14 bytes a pixel without alpha when lossy, 23 when lossless, 31 to 45 with alpha).
constexpr std::uint64_t JXL_LOSSY_BYTES_PER_PIXEL = 16;
constexpr std::uint64_t JXL_BYTES_PER_PIXEL = 24;
constexpr std::uint64_t JXL_ALPHA_BYTES_PER_PIXEL = 48;
// JPEG and the other formats Qt reads: the image, and as much again for the reader's own
// buffers (a progressive JPEG's coefficients, a TIFF's strips, a conversion of the rows).
constexpr std::uint64_t QT_READ_FACTOR = 2;
// Rows unfiltered between two looks at the cancel check.
constexpr std::size_t CANCEL_ROWS = 256;

int thread_count(int threads)
{
    if (threads > 0)
        return threads;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void throw_if_cancelled(const CancelCheck& cancelled)
{
    if (cancelled && cancelled())
        throw Cancelled();
}

QString qpath(const fs::path& p)
{
    return QString::fromStdString(p.string());
}

std::string lower_suffix(const fs::path& p)
{
    return pytext::ascii_lower(texture_files::suffix(p.filename().string()));
}

std::string read_whole(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error(p.filename().string() + ": cannot read file");
    const std::streamoff size = in.tellg();
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(size, 0)), '\0');
    in.seekg(0);
    if (size < 0 || !in.read(bytes.data(), size))
        throw std::runtime_error(p.filename().string() + ": cannot read file");
    return bytes;
}

// Bytes per line of a Qt image of this width and pixel depth (rows padded to 32 bits).
std::uint64_t qt_bytes_per_line(long long width, int depth)
{
    return ((static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(depth) + 31) >> 5) << 2;
}

int format_depth(QImage::Format format)
{
    // Unknown formats count as the widest that conversion meets.
    return format == QImage::Format_Invalid ? 64 : QImage::toPixelFormat(format).bitsPerPixel();
}

std::string sample_type_name(SampleType t)
{
    switch (t) {
    case SampleType::UInt8:
        return "uint8";
    case SampleType::UInt16:
        return "uint16";
    case SampleType::Float32:
        return "float32";
    }
    return "unknown";
}

std::string dims_text(const std::vector<long long>& dims)
{
    std::string out = "(";
    for (std::size_t k = 0; k < dims.size(); ++k) {
        if (k != 0)
            out += ", ";
        out += std::to_string(dims[k]);
    }
    if (dims.size() == 1)
        out += ",";
    return out + ")";
}

// --- Pixel buffers -------------------------------------------------------------------------

constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

void free_pixels(void* p)
{
    std::free(p);
}

struct PixelsDeleter {
    void operator()(std::uint8_t* p) const { free_pixels(p); }
};
using Pixels = std::unique_ptr<std::uint8_t, PixelsDeleter>;

// A buffer for a decoded map. Large ones lie on huge pages where the system offers them:
// touching a 100 MB buffer 4 KB page by page costs a decoder a tenth of its time.
Pixels allocate_pixels(std::size_t bytes)
{
    if (bytes < HUGE_PAGE)
        return Pixels(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(bytes, 1))));
    const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(HUGE_PAGE, rounded));
#ifdef MADV_HUGEPAGE
    if (p)
        madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return Pixels(p);
}

// An image that owns `pixels` from here on.
QImage image_over(Pixels pixels, long long width, long long height, std::size_t bytes_per_line,
                  QImage::Format format)
{
    std::uint8_t* data = pixels.release();
    return QImage(data, static_cast<int>(width), static_cast<int>(height),
                  static_cast<qsizetype>(bytes_per_line), format, free_pixels, data);
}

// --- PNG ---------------------------------------------------------------------------------

constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t be32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

struct PngIhdr {
    long long width = 0;
    long long height = 0;
    int depth = 0;
    int colour = 0;
    int compression = 0;
    int filter = 0;
    int interlace = 0;
};

PngIhdr parse_ihdr(const std::uint8_t* data)
{
    return {be32(data), be32(data + 4), data[8], data[9], data[10], data[11], data[12]};
}

// The pixel format Qt's PNG reader gives an image of this layout.
QImage::Format png_qt_format(const PngIhdr& h, bool transparency, bool palette)
{
    const bool alpha = (h.colour & 4) != 0;
    if (h.colour == 0) {
        if (h.depth == 1)
            return QImage::Format_Mono;
        if (h.depth == 16)
            return transparency ? QImage::Format_RGBA64 : QImage::Format_Grayscale16;
        return h.depth == 8 && !transparency ? QImage::Format_Grayscale8 : QImage::Format_Indexed8;
    }
    if (h.colour == 3 && palette)
        return h.depth == 1 ? QImage::Format_Mono : QImage::Format_Indexed8;
    if (h.depth == 16)
        return alpha || transparency ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
    return alpha || transparency ? QImage::Format_ARGB32 : QImage::Format_RGB32;
}

// The layouts decoded here: 8- or 16-bit grey, grey and alpha, RGB or RGBA, not interlaced,
// with no transparent colour. The rest goes to Qt's reader.
bool png_decoded_here(const PngIhdr& h, bool transparency)
{
    const bool layout
        = (h.depth == 8 || h.depth == 16) && (h.colour == 0 || h.colour == 2 || h.colour == 4 || h.colour == 6);
    return layout && h.compression == 0 && h.filter == 0 && h.interlace == 0 && !transparency && h.width > 0
        && h.height > 0;
}

int png_channels(int colour)
{
    switch (colour) {
    case 0:
        return 1;
    case 4:
        return 2;
    case 2:
        return 3;
    default:
        return 4;
    }
}

// The header of a PNG file, from its chunks up to the first image data; none when it is
// no PNG.
std::optional<Header> png_header(const fs::path& path, std::uint64_t file_bytes)
{
    std::ifstream in(path, std::ios::binary);
    std::uint8_t head[8];
    if (!in.read(reinterpret_cast<char*>(head), 8) || std::memcmp(head, PNG_SIGNATURE, 8) != 0)
        return std::nullopt;
    std::optional<PngIhdr> ihdr;
    bool transparency = false;
    bool palette = false;
    // A file that lists ever more chunks before its image data is read by Qt as it is.
    for (int chunks = 0; chunks < 100000; ++chunks) {
        std::uint8_t chunk[8];
        if (!in.read(reinterpret_cast<char*>(chunk), 8))
            break;
        const std::uint32_t length = be32(chunk);
        const std::string type(reinterpret_cast<const char*>(chunk + 4), 4);
        if (type == "IHDR" && !ihdr && length == 13) {
            std::uint8_t data[13];
            if (!in.read(reinterpret_cast<char*>(data), 13))
                break;
            ihdr = parse_ihdr(data);
            in.seekg(4, std::ios::cur);
            continue;
        }
        if (!ihdr || type == "IDAT" || type == "IEND")
            break;
        transparency = transparency || type == "tRNS";
        palette = palette || type == "PLTE";
        in.seekg(static_cast<std::streamoff>(length) + 4, std::ios::cur);
    }
    if (!ihdr)
        return std::nullopt;
    Header header;
    header.reader = png_decoded_here(*ihdr, transparency) ? Reader::Png : Reader::Qt;
    header.width = ihdr->width;
    header.height = ihdr->height;
    header.format = png_qt_format(*ihdr, transparency, palette);
    header.alpha = (ihdr->colour & 4) != 0 || transparency;
    header.file_bytes = file_bytes;
    return header;
}

// One chunk of a PNG file held in memory.
struct PngChunk {
    std::size_t at;      // offset of its length field
    std::uint32_t length;
    std::string type;

    const std::uint8_t* data(const std::string& file) const
    {
        return reinterpret_cast<const std::uint8_t*>(file.data()) + at + 8;
    }
    std::size_t size() const { return std::size_t(length) + 12; }
};

bool crc_ok(const std::string& file, const PngChunk& c)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(file.data()) + c.at + 4;
    return libdeflate_crc32(0, p, std::size_t(c.length) + 4) == be32(p + 4 + c.length);
}

void append_chunk(std::string& out, const char* type, const std::string& data)
{
    std::string chunk(4, '\0');
    for (int k = 0; k < 4; ++k)
        chunk[static_cast<std::size_t>(k)] = static_cast<char>((data.size() >> (24 - 8 * k)) & 0xff);
    chunk += type;
    chunk += data;
    const std::uint32_t crc = libdeflate_crc32(0, chunk.data() + 4, chunk.size() - 4);
    for (int k = 0; k < 4; ++k)
        chunk += static_cast<char>((crc >> (24 - 8 * k)) & 0xff);
    out += chunk;
}

// What Qt's PNG reader makes of the file's other chunks (colour profile or gamma,
// resolution, offset, text): it reads them from a one-pixel PNG made of the same chunks,
// so that these come out exactly as its own reading of the whole file gives them. Null when
// Qt refuses those chunks (its reading of the whole file would fail too).
QImage png_metadata(const std::string& file, const PngChunk& ihdr, const std::vector<PngChunk>& before,
                    const std::vector<PngChunk>& after)
{
    std::string png(reinterpret_cast<const char*>(PNG_SIGNATURE), 8);
    std::string header(reinterpret_cast<const char*>(ihdr.data(file)), 13);
    header.replace(0, 8, std::string("\0\0\0\1\0\0\0\1", 8));
    header[12] = 0;
    append_chunk(png, "IHDR", header);
    for (const PngChunk& c : before)
        png.append(file, c.at, c.size());
    const PngIhdr h = parse_ihdr(ihdr.data(file));
    const std::string row(1 + static_cast<std::size_t>(png_channels(h.colour) * h.depth / 8), '\0');
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
    if (!compressor)
        return {};
    std::string packed(libdeflate_zlib_compress_bound(compressor, row.size()), '\0');
    packed.resize(libdeflate_zlib_compress(compressor, row.data(), row.size(), packed.data(), packed.size()));
    libdeflate_free_compressor(compressor);
    append_chunk(png, "IDAT", packed);
    for (const PngChunk& c : after)
        png.append(file, c.at, c.size());
    append_chunk(png, "IEND", {});

    QByteArray bytes = QByteArray::fromRawData(png.data(), static_cast<qsizetype>(png.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    reader.setAutoTransform(false);
    return reader.read();
}

// The PNG filters undone for one row of n bytes, B bytes to a pixel.
template <int B>
void unfilter_row(int type, const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out,
                  std::size_t n)
{
    const std::size_t head = std::min<std::size_t>(B, n);
    switch (type) {
    case 0:
        std::memcpy(out, in, n);
        break;
    case 1:
        std::memcpy(out, in, head);
        for (std::size_t i = head; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] + out[i - B]);
        break;
    case 2:
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] + prev[i]);
        break;
    case 3:
        for (std::size_t i = 0; i < head; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] + (prev[i] >> 1));
        for (std::size_t i = head; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] + ((out[i - B] + prev[i]) >> 1));
        break;
    default:
        for (std::size_t i = 0; i < head; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] + prev[i]);
        for (std::size_t i = head; i < n; ++i) {
            const int a = out[i - B];
            const int b = prev[i];
            const int c = prev[i - B];
            const int pa = std::abs(b - c);
            const int pb = std::abs(a - c);
            const int pc = std::abs(a + b - 2 * c);
            out[i] = static_cast<std::uint8_t>(in[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
        }
        break;
    }
}

using UnfilterFn = void (*)(int, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t);

UnfilterFn unfilter_for(int pixel_bytes)
{
    switch (pixel_bytes) {
    case 1:
        return unfilter_row<1>;
    case 2:
        return unfilter_row<2>;
    case 3:
        return unfilter_row<3>;
    case 4:
        return unfilter_row<4>;
    case 6:
        return unfilter_row<6>;
    default:
        return unfilter_row<8>;
    }
}

std::uint16_t swap16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// One unfiltered PNG row (big-endian samples) laid out as the Qt image's row: 32-bit pixels
// hold B, G, R, A in memory and 16-bit samples are in the machine's order, on the
// little-endian machines the program is built for.
void to_qt_row(const PngIhdr& h, const std::uint8_t* src, std::uint8_t* dst)
{
    static_assert(std::endian::native == std::endian::little);
    const auto w = static_cast<std::size_t>(h.width);
    auto* wide = reinterpret_cast<std::uint16_t*>(dst);
    if (h.depth == 8) {
        switch (h.colour) {
        case 0:
            std::memcpy(dst, src, w);
            return;
        case 4:  // grey, alpha -> ARGB32 (B, G, R, A in memory)
            for (std::size_t x = 0; x < w; ++x, dst += 4, src += 2) {
                dst[0] = dst[1] = dst[2] = src[0];
                dst[3] = src[1];
            }
            return;
        case 2:  // RGB -> RGB32
            for (std::size_t x = 0; x < w; ++x, dst += 4, src += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
                dst[3] = 0xff;
            }
            return;
        default:  // RGBA -> ARGB32
            for (std::size_t x = 0; x < w; ++x, dst += 4, src += 4) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
                dst[3] = src[3];
            }
            return;
        }
    }
    switch (h.colour) {
    case 0:
        for (std::size_t x = 0; x < w; ++x)
            wide[x] = swap16(src + 2 * x);
        return;
    case 4:  // grey, alpha -> RGBA64
        for (std::size_t x = 0; x < w; ++x, wide += 4, src += 4) {
            wide[0] = wide[1] = wide[2] = swap16(src);
            wide[3] = swap16(src + 2);
        }
        return;
    case 2:  // RGB -> RGBX64
        for (std::size_t x = 0; x < w; ++x, wide += 4, src += 6) {
            wide[0] = swap16(src);
            wide[1] = swap16(src + 2);
            wide[2] = swap16(src + 4);
            wide[3] = 0xffff;
        }
        return;
    default:  // RGBA -> RGBA64
        for (std::size_t x = 0; x < 4 * w; ++x)
            wide[x] = swap16(src + 2 * x);
        return;
    }
}

}  // namespace

QImage read_png(const fs::path& path, const CancelCheck& cancelled)
{
    std::string file = read_whole(path);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    if (file.size() < 8 || std::memcmp(bytes, PNG_SIGNATURE, 8) != 0)
        return {};
    std::vector<PngChunk> chunks;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = be32(bytes + at);
        if (length > 0x7fffffffu || at + 12 + length > file.size())
            return {};
        chunks.push_back({at, length, std::string(file, at + 4, 4)});
        at += 12 + std::size_t(length);
        if (chunks.back().type == "IEND")
            break;
    }
    if (chunks.empty() || chunks.front().type != "IHDR" || chunks.front().length != 13
        || chunks.back().type != "IEND")
        return {};
    std::vector<PngChunk> before;
    std::vector<PngChunk> after;
    std::vector<PngChunk> idat;
    for (std::size_t k = 1; k + 1 < chunks.size(); ++k) {
        const PngChunk& c = chunks[k];
        if (c.type == "IDAT") {
            // Image data must come in one run of chunks.
            if (!idat.empty() && chunks[k - 1].type != "IDAT")
                return {};
            if (!crc_ok(file, c))
                return {};
            idat.push_back(c);
        } else if (c.type == "IHDR" || c.type == "tRNS") {
            return {};
        } else {
            (idat.empty() ? before : after).push_back(c);
        }
    }
    const PngChunk& ihdr_chunk = chunks.front();
    if (idat.empty() || !crc_ok(file, ihdr_chunk) || !crc_ok(file, chunks.back()))
        return {};
    const PngIhdr h = parse_ihdr(ihdr_chunk.data(file));
    if (h.width > MAX_SIDE || h.height > MAX_SIDE)
        throw TooLarge(path.filename().string(), h.width, h.height);
    if (!png_decoded_here(h, false))
        return {};
    const QImage meta = png_metadata(file, ihdr_chunk, before, after);
    if (meta.isNull())
        return {};

    // The image data as one zlib stream: the chunks' contents moved together in place.
    std::size_t packed = idat.front().at + 8;
    const std::size_t packed_begin = packed;
    for (const PngChunk& c : idat) {
        std::memmove(file.data() + packed, file.data() + c.at + 8, c.length);
        packed += c.length;
    }

    // The rows are inflated into the end of the image's own buffer and moved to the front of
    // it as they are unfiltered, so that the pixels are held once.
    const QImage::Format format = png_qt_format(h, false, false);
    const int pixel_bytes = png_channels(h.colour) * h.depth / 8;
    const std::size_t row_bytes = static_cast<std::size_t>(h.width) * static_cast<std::size_t>(pixel_bytes);
    const std::size_t line = qt_bytes_per_line(h.width, format_depth(format));
    const auto rows = static_cast<std::size_t>(h.height);
    const std::size_t stream_size = rows * (row_bytes + 1);
    const std::size_t total = std::max(rows * line, stream_size);
    Pixels buffer = allocate_pixels(total);
    if (!buffer)
        throw std::runtime_error(path.filename().string() + ": image too large to hold in memory");
    std::uint8_t* stream = buffer.get() + (total - stream_size);
    throw_if_cancelled(cancelled);
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    if (!inflater)
        throw std::runtime_error(path.filename().string() + ": cannot create a decompressor");
    const libdeflate_result inflated = libdeflate_zlib_decompress(
        inflater, file.data() + packed_begin, packed - packed_begin, stream, stream_size, nullptr);
    libdeflate_free_decompressor(inflater);
    if (inflated != LIBDEFLATE_SUCCESS)
        return {};
    file = std::string();

    const UnfilterFn unfilter = unfilter_for(pixel_bytes);
    std::vector<std::uint8_t> prev(row_bytes, 0);
    std::vector<std::uint8_t> cur(row_bytes);
    for (std::size_t y = 0; y < rows; ++y) {
        if (y % CANCEL_ROWS == 0)
            throw_if_cancelled(cancelled);
        const std::uint8_t* in = stream + y * (row_bytes + 1);
        if (in[0] > 4)
            return {};
        unfilter(in[0], in + 1, prev.data(), cur.data(), row_bytes);
        to_qt_row(h, cur.data(), buffer.get() + y * line);
        std::swap(prev, cur);
    }

    QImage img = image_over(std::move(buffer), h.width, h.height, line, format);
    copy_metadata(meta, img);
    return img;
}

namespace {

// --- Qt's readers -------------------------------------------------------------------------

// Reads through Qt into an image allocated here at the size the header declares: a reader
// handed an image of the right size and format fills it instead of allocating its own under
// Qt's limit. A reader that cannot tell the size beforehand allocates under that limit.
QImage read_with_qt(const fs::path& path)
{
    QImageReader reader(qpath(path));
    reader.setAutoTransform(false);
    const QSize size = reader.size();
    if (size.width() > MAX_SIDE || size.height() > MAX_SIDE)
        throw TooLarge(path.filename().string(), size.width(), size.height());
    const QImage::Format format = reader.imageFormat();
    QImage img;
    if (size.isValid() && !size.isEmpty() && format != QImage::Format_Invalid)
        img = QImage(size, format);
    if (!reader.read(&img))
        return {};
    if (img.width() > MAX_SIDE || img.height() > MAX_SIDE)
        throw TooLarge(path.filename().string(), img.width(), img.height());
    return img;
}

// --- JPEG XL ------------------------------------------------------------------------------

struct DecoderDeleter {
    void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct RunnerDeleter {
    void operator()(void* r) const { JxlThreadParallelRunnerDestroy(r); }
};

// libjxl's thread pool, asked before each batch of parallel work whether to go on: a
// runner that fails makes the decoder give up with an error.
struct CancellableRunner {
    void* pool;
    const CancelCheck* cancelled;
    std::atomic<bool> stopped{false};
};

JxlParallelRetCode run_unless_cancelled(void* runner_opaque, void* jpegxl_opaque, JxlParallelRunInit init,
                                        JxlParallelRunFunction func, uint32_t start_range, uint32_t end_range)
{
    auto* runner = static_cast<CancellableRunner*>(runner_opaque);
    if (*runner->cancelled && (*runner->cancelled)()) {
        runner->stopped.store(true);
        return JXL_PARALLEL_RET_RUNNER_ERROR;
    }
    return JxlThreadParallelRunner(runner->pool, jpegxl_opaque, init, func, start_range, end_range);
}

// Where the decoder's samples of a 16-bit map go: the image's rows, the samples rounded from
// the decoder's own floating point here, as libjxl rounds them (clamped to [0, 1], scaled to
// 65535, rounded to nearest even), grey and alpha widened to RGBA and RGB given opaque alpha.
// Rounding here, on the decoder's threads, costs less than libjxl's own 16-bit output path,
// and spares it a fourth channel for RGB maps.
struct WideRows {
    std::uint8_t* base;
    std::size_t bytes_per_line;
    int channels;  // delivered by the decoder: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
};

std::uint16_t to_sample16(float v)
{
    const float clamped = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    // Adding 1.5 * 2^23 leaves the value rounded to an integer (nearest, ties to even) in
    // the low bits of the sum.
    const float shifted = clamped * 65535.0f + 12582912.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    return static_cast<std::uint16_t>(bits);
}

void* wide_rows_init(void* rows, size_t, size_t)
{
    return rows;
}

void wide_rows_run(void* rows, size_t, size_t x, size_t y, size_t count, const void* samples)
{
    const auto* target = static_cast<const WideRows*>(rows);
    const auto* in = static_cast<const float*>(samples);
    auto* out = reinterpret_cast<std::uint16_t*>(target->base + y * target->bytes_per_line);
    switch (target->channels) {
    case 1:
        for (size_t k = 0; k < count; ++k)
            out[x + k] = to_sample16(in[k]);
        return;
    case 2:
        out += 4 * x;
        for (size_t k = 0; k < count; ++k, in += 2, out += 4) {
            out[0] = out[1] = out[2] = to_sample16(in[0]);
            out[3] = to_sample16(in[1]);
        }
        return;
    case 3:
        out += 4 * x;
        for (size_t k = 0; k < count; ++k, in += 3, out += 4) {
            out[0] = to_sample16(in[0]);
            out[1] = to_sample16(in[1]);
            out[2] = to_sample16(in[2]);
            out[3] = 0xffff;
        }
        return;
    default:
        out += 4 * x;
        for (size_t k = 0; k < 4 * count; ++k)
            out[k] = to_sample16(in[k]);
        return;
    }
}

void wide_rows_destroy(void*) {}

// The basic information of a JPEG XL file, read from as little of it as the decoder needs.
std::optional<JxlBasicInfo> jxl_basic_info(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    for (std::size_t want = 64 * 1024;; want *= 4) {
        std::string more(want - bytes.size(), '\0');
        in.read(more.data(), static_cast<std::streamsize>(more.size()));
        more.resize(static_cast<std::size_t>(in.gcount()));
        bytes += more;
        std::unique_ptr<JxlDecoder, DecoderDeleter> dec(JxlDecoderCreate(nullptr));
        if (!dec || JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO) != JXL_DEC_SUCCESS
            || JxlDecoderSetInput(dec.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())
                != JXL_DEC_SUCCESS)
            return std::nullopt;
        const bool whole = !in;
        if (whole)
            JxlDecoderCloseInput(dec.get());
        const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
        if (status == JXL_DEC_BASIC_INFO) {
            JxlBasicInfo info{};
            if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS)
                return std::nullopt;
            return info;
        }
        if (status != JXL_DEC_NEED_MORE_INPUT || whole)
            return std::nullopt;
    }
}

// Rows and columns as the decoder delivers them: it applies the orientation, and
// orientations 5 to 8 swap the sides.
std::pair<long long, long long> jxl_rows_columns(const JxlBasicInfo& info)
{
    const bool transposed = info.orientation >= JXL_ORIENT_TRANSPOSE;
    return {transposed ? info.xsize : info.ysize, transposed ? info.ysize : info.xsize};
}

long long jxl_channels(const JxlBasicInfo& info)
{
    return static_cast<long long>(info.num_color_channels) + (info.alpha_bits > 0 ? 1 : 0);
}

SampleType jxl_sample_type(const JxlBasicInfo& info)
{
    return info.bits_per_sample <= 8 && info.exponent_bits_per_sample == 0 ? SampleType::UInt8
                                                                              : SampleType::UInt16;
}

// The image format a JPEG XL layout becomes: grey + alpha is widened to RGBA, 16-bit RGB
// to RGBA with opaque alpha, which Qt has no narrower formats for.
QImage::Format jxl_format(long long channels, bool wide)
{
    switch (channels) {
    case 1:
        return wide ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8;
    case 2:
        return wide ? QImage::Format_RGBA64 : QImage::Format_RGBA8888;
    case 3:
        return wide ? QImage::Format_RGBX64 : QImage::Format_RGB888;
    default:
        return wide ? QImage::Format_RGBA64 : QImage::Format_RGBA8888;
    }
}

}  // namespace

TooLarge::TooLarge(const std::string& file_name, long long width, long long height)
    : std::invalid_argument(file_name + " declares " + std::to_string(width) + " x " + std::to_string(height)
                            + " pixels, more than the largest resolution (" + std::to_string(MAX_SIDE)
                            + " per side)"),
      m_width(width),
      m_height(height)
{
}

void layout_error(const std::string& file_name, const std::vector<long long>& dims, SampleType type)
{
    throw std::invalid_argument(file_name + ": unexpected JPEG XL layout " + dims_text(dims) + " "
                                + sample_type_name(type));
}

std::optional<Header> read_header(const fs::path& path)
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    const std::uint64_t file_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
    if (std::optional<Header> png = png_header(path, file_bytes))
        return png;
    if (lower_suffix(path) == ".jxl") {
        const std::optional<JxlBasicInfo> info = jxl_basic_info(path);
        if (!info)
            return std::nullopt;
        const auto [rows, cols] = jxl_rows_columns(*info);
        Header header;
        header.reader = Reader::Jxl;
        header.width = cols;
        header.height = rows;
        header.format = jxl_format(jxl_channels(*info), jxl_sample_type(*info) == SampleType::UInt16);
        header.alpha = info->alpha_bits > 0;
        header.lossy = info->uses_original_profile == JXL_FALSE;
        header.file_bytes = file_bytes;
        return header;
    }
    QImageReader reader(qpath(path));
    reader.setAutoTransform(false);
    const QSize declared = reader.size();
    if (!declared.isValid())
        return std::nullopt;
    Header header;
    header.width = declared.width();
    header.height = declared.height();
    header.format = reader.imageFormat();
    header.alpha = header.format == QImage::Format_Invalid
        || QImage::toPixelFormat(header.format).alphaUsage() == QPixelFormat::UsesAlpha;
    header.file_bytes = file_bytes;
    return header;
}

void copy_metadata(const QImage& from, QImage& to)
{
    to.setColorSpace(from.colorSpace());
    to.setDotsPerMeterX(from.dotsPerMeterX());
    to.setDotsPerMeterY(from.dotsPerMeterY());
    to.setOffset(from.offset());
    to.setDevicePixelRatio(from.devicePixelRatio());
    for (const QString& key : from.textKeys())
        to.setText(key, from.text(key));
}

std::uint64_t image_bytes(long long width, long long height, QImage::Format format)
{
    return qt_bytes_per_line(std::max(0LL, width), format_depth(format))
        * static_cast<std::uint64_t>(std::max(0LL, height));
}

std::uint64_t read_memory(const Header& header)
{
    const std::uint64_t pixels = static_cast<std::uint64_t>(std::max(0LL, header.width))
        * static_cast<std::uint64_t>(std::max(0LL, header.height));
    const std::uint64_t image = image_bytes(header.width, header.height, header.format);
    switch (header.reader) {
    case Reader::Png:
        // The file, the image, and the rows inflated in the image's buffer (one byte a row more).
        return header.file_bytes + image + static_cast<std::uint64_t>(header.height);
    case Reader::Jxl: {
        const std::uint64_t per_pixel = header.alpha ? JXL_ALPHA_BYTES_PER_PIXEL
            : header.lossy                           ? JXL_LOSSY_BYTES_PER_PIXEL
                                                     : JXL_BYTES_PER_PIXEL;
        return header.file_bytes + image + pixels * per_pixel;
    }
    case Reader::Qt:
        break;
    }
    return image * QT_READ_FACTOR;
}

QImage read(const fs::path& path, int threads, const CancelCheck& cancelled)
{
    throw_if_cancelled(cancelled);
    if (lower_suffix(path) == ".jxl")
        return read_jxl(path, threads, cancelled);
    const std::optional<Header> header = png_header(path, 0);
    if (header && header->too_large())
        throw TooLarge(path.filename().string(), header->width, header->height);
    if (header && header->reader == Reader::Png) {
        QImage img = read_png(path, cancelled);
        if (!img.isNull())
            return img;
    }
    throw_if_cancelled(cancelled);
    return read_with_qt(path);
}

QImage read_jxl(const fs::path& path, int threads, const CancelCheck& cancelled)
{
    const std::string file_name = path.filename().string();
    const std::string bytes = read_whole(path);

    std::unique_ptr<JxlDecoder, DecoderDeleter> dec(JxlDecoderCreate(nullptr));
    std::unique_ptr<void, RunnerDeleter> runner(
        JxlThreadParallelRunnerCreate(nullptr, static_cast<size_t>(thread_count(threads))));
    if (!dec || !runner)
        throw std::runtime_error(file_name + ": cannot create a JPEG XL decoder");
    CancellableRunner cancellable{runner.get(), &cancelled};
    if (JxlDecoderSetParallelRunner(dec.get(), run_unless_cancelled, &cancellable) != JXL_DEC_SUCCESS
        || JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS)
        throw std::runtime_error(file_name + ": cannot set up the JPEG XL decoder");
    if (JxlDecoderSetInput(dec.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())
        != JXL_DEC_SUCCESS)
        throw std::runtime_error(file_name + ": cannot set up the JPEG XL decoder");
    JxlDecoderCloseInput(dec.get());

    // The samples are decoded straight into the image's rows, so that no second copy of the
    // pixels is made: 8-bit grey + alpha is asked for as RGBA (the decoder repeats the grey),
    // 16-bit samples go through WideRows.
    JxlPixelFormat format{};
    QImage img;
    WideRows wide_rows{};
    bool have_pixels = false;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
        if (status == JXL_DEC_ERROR && cancellable.stopped)
            throw Cancelled();
        if (status == JXL_DEC_ERROR)
            throw std::runtime_error(file_name + ": not a readable JPEG XL image");
        if (status == JXL_DEC_NEED_MORE_INPUT)
            throw std::runtime_error(file_name + ": JPEG XL image is cut short");
        if (status == JXL_DEC_BASIC_INFO) {
            JxlBasicInfo info{};
            if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS)
                throw std::runtime_error(file_name + ": not a readable JPEG XL image");
            const auto [rows, cols] = jxl_rows_columns(info);
            const long long channels = jxl_channels(info);
            const SampleType type = jxl_sample_type(info);
            const std::vector<long long> dims = channels == 1 ? std::vector<long long>{rows, cols}
                                                              : std::vector<long long>{rows, cols, channels};
            // Refuse oversized images from their header, before a single pixel is decoded.
            if (rows > MAX_SIDE || cols > MAX_SIDE)
                throw TooLarge(file_name, cols, rows);
            if (rows <= 0 || cols <= 0)
                layout_error(file_name, dims, type);
            if (channels < 1 || channels > 4)
                throw std::invalid_argument(file_name + ": " + std::to_string(channels) + " channels");
            const bool wide = type == SampleType::UInt16;
            const QImage::Format image_format = jxl_format(channels, wide);
            const std::size_t line = qt_bytes_per_line(cols, format_depth(image_format));
            Pixels pixels = allocate_pixels(line * static_cast<std::size_t>(rows));
            if (!pixels)
                throw std::runtime_error(file_name + ": image too large to hold in memory");
            img = image_over(std::move(pixels), cols, rows, line, image_format);
            format.num_channels = static_cast<uint32_t>(wide ? channels : img.depth() / 8);
            format.data_type = wide ? JXL_TYPE_FLOAT : JXL_TYPE_UINT8;
            format.endianness = JXL_NATIVE_ENDIAN;
            format.align = static_cast<size_t>(img.bytesPerLine());
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER && format.data_type == JXL_TYPE_FLOAT) {
            wide_rows = {img.bits(), static_cast<std::size_t>(img.bytesPerLine()),
                         static_cast<int>(format.num_channels)};
            if (JxlDecoderSetMultithreadedImageOutCallback(dec.get(), &format, wide_rows_init, wide_rows_run,
                                                           wide_rows_destroy, &wide_rows)
                != JXL_DEC_SUCCESS)
                throw std::runtime_error(file_name + ": not a readable JPEG XL image");
            have_pixels = true;
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            size_t size = 0;
            if (img.isNull() || JxlDecoderImageOutBufferSize(dec.get(), &format, &size) != JXL_DEC_SUCCESS
                || size > static_cast<size_t>(img.sizeInBytes()))
                throw std::runtime_error(file_name + ": not a readable JPEG XL image");
            if (JxlDecoderSetImageOutBuffer(dec.get(), &format, img.bits(), static_cast<size_t>(img.sizeInBytes()))
                != JXL_DEC_SUCCESS)
                throw std::runtime_error(file_name + ": not a readable JPEG XL image");
            have_pixels = true;
        } else if (status == JXL_DEC_FULL_IMAGE || status == JXL_DEC_SUCCESS) {
            break;
        }
    }
    if (!have_pixels)
        throw std::runtime_error(file_name + ": JPEG XL image holds no frame");
    return img;
}

}  // namespace qor::core::texture_decode
