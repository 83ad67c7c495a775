/*
 * Encodes a QImage as a PNG by turning it into big-endian PNG rows, filtering those rows on
 * several threads and deflating them into IDAT chunks. A pixel format is first mapped to a layout,
 * which fixes the header fields, the row converter and the filter step; formats with no layout go
 * to Qt's writer instead. The header and its metadata chunks are written first, then the pixels,
 * either compressed in one piece or streamed in blocks of rows, then the end chunk. File errors
 * are sticky: after the first failed write later ones do nothing, and the failure surfaces when
 * the file is closed.
 */
#include "qor/core/textures/png_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QColorSpace>
#include <QString>
#include <libdeflate.h>
#include <zlib.h>

namespace qor::core::png_writer {

namespace {

// libdeflate's default effort: smaller files than zlib's default, in a third of the time.
constexpr int DEFLATE_LEVEL = 6;
// Largest payload of one IDAT chunk, and also the size of the output buffer in the streaming path.
constexpr std::size_t IDAT_SIZE = std::size_t(1) << 20;
// Rows filtered and deflated per round when streaming; cancellation is asked once per round, so a
// larger value costs memory and slows the response.
constexpr int STREAM_BLOCK_ROWS = 256;

// The values are PNG's own colour type codes and are written straight into IHDR, so they must not
// be renumbered.
enum ColourType : std::uint8_t { GREY = 0, RGB = 2, PALETTE = 3, RGBA = 6 };

// Turns one scanline of the image into the bytes of a PNG row (big-endian samples).
using RowFn = void (*)(const uchar* src, std::uint8_t* dst, int width);

// Ties the header fields to the row converter. pixel_bytes must equal the bytes that row writes
// per pixel, because buffer sizes and the filters' left neighbour are both computed from it.
struct Layout {
    ColourType colour = GREY;
    int depth = 8;
    int pixel_bytes = 1;  // bytes per pixel in the PNG row, the filters' step
    RowFn row = nullptr;
};

// PNG stores 16-bit samples high byte first, whatever the machine's order: 0x1234 becomes 0x12,
// 0x34.
void put16(std::uint8_t* dst, std::uint16_t v)
{
    dst[0] = static_cast<std::uint8_t>(v >> 8);
    dst[1] = static_cast<std::uint8_t>(v & 0xff);
}

// Copies only the pixels. Qt pads scanlines to a multiple of four bytes, and that padding must not
// reach the PNG row.
void row_copy1(const uchar* src, std::uint8_t* dst, int width)
{
    std::memcpy(dst, src, static_cast<std::size_t>(width));
}
void row_copy3(const uchar* src, std::uint8_t* dst, int width)
{
    std::memcpy(dst, src, static_cast<std::size_t>(width) * 3);
}
void row_copy4(const uchar* src, std::uint8_t* dst, int width)
{
    std::memcpy(dst, src, static_cast<std::size_t>(width) * 4);
}
// Qt keeps these samples in the machine's byte order, so they are read as integers and cannot be
// copied as bytes.
void row_grey16(const uchar* src, std::uint8_t* dst, int width)
{
    const auto* s = reinterpret_cast<const std::uint16_t*>(src);
    for (int x = 0; x < width; ++x)
        put16(dst + 2 * x, s[x]);
}
void row_bgr888(const uchar* src, std::uint8_t* dst, int width)
{
    for (int x = 0; x < width; ++x) {
        dst[3 * x] = src[3 * x + 2];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x];
    }
}
// QRgb is one 32-bit integer, so the channels are taken with Qt's accessors and not by byte
// position. The fourth byte is dropped because the format has no alpha.
void row_rgb32(const uchar* src, std::uint8_t* dst, int width)
{
    const auto* s = reinterpret_cast<const QRgb*>(src);
    for (int x = 0; x < width; ++x) {
        dst[3 * x] = static_cast<std::uint8_t>(qRed(s[x]));
        dst[3 * x + 1] = static_cast<std::uint8_t>(qGreen(s[x]));
        dst[3 * x + 2] = static_cast<std::uint8_t>(qBlue(s[x]));
    }
}
void row_argb32(const uchar* src, std::uint8_t* dst, int width)
{
    const auto* s = reinterpret_cast<const QRgb*>(src);
    for (int x = 0; x < width; ++x) {
        dst[4 * x] = static_cast<std::uint8_t>(qRed(s[x]));
        dst[4 * x + 1] = static_cast<std::uint8_t>(qGreen(s[x]));
        dst[4 * x + 2] = static_cast<std::uint8_t>(qBlue(s[x]));
        dst[4 * x + 3] = static_cast<std::uint8_t>(qAlpha(s[x]));
    }
}
void row_rgbx8888(const uchar* src, std::uint8_t* dst, int width)
{
    for (int x = 0; x < width; ++x) {
        dst[3 * x] = src[4 * x];
        dst[3 * x + 1] = src[4 * x + 1];
        dst[3 * x + 2] = src[4 * x + 2];
    }
}
// Each source pixel is four 16-bit samples; the fourth is padding and is skipped, so 8 bytes in
// give 6 bytes out.
void row_rgbx64(const uchar* src, std::uint8_t* dst, int width)
{
    const auto* s = reinterpret_cast<const std::uint16_t*>(src);
    for (int x = 0; x < width; ++x) {
        put16(dst + 6 * x, s[4 * x]);
        put16(dst + 6 * x + 2, s[4 * x + 1]);
        put16(dst + 6 * x + 4, s[4 * x + 2]);
    }
}
void row_rgba64(const uchar* src, std::uint8_t* dst, int width)
{
    const auto* s = reinterpret_cast<const std::uint16_t*>(src);
    for (int x = 0; x < 4 * width; ++x)
        put16(dst + 2 * x, s[x]);
}

// The layout Qt's writer gives each format it writes without converting it first.
bool layout_of(const QImage& img, Layout& out)
{
    // On false, out is left untouched and the image belongs to Qt's writer. A format added here
    // needs a pixel_bytes value that filter_for() lists.
    switch (img.format()) {
    case QImage::Format_Grayscale8:
        out = {GREY, 8, 1, row_copy1};
        return true;
    case QImage::Format_Grayscale16:
        out = {GREY, 16, 2, row_grey16};
        return true;
    case QImage::Format_Indexed8:
        // A grey palette is written by Qt as grey samples; only colour palettes are ours.
        if (img.isGrayscale() || img.colorCount() == 0)
            return false;
        out = {PALETTE, 8, 1, row_copy1};
        return true;
    case QImage::Format_RGB888:
        out = {RGB, 8, 3, row_copy3};
        return true;
    case QImage::Format_BGR888:
        out = {RGB, 8, 3, row_bgr888};
        return true;
    case QImage::Format_RGB32:
        out = {RGB, 8, 3, row_rgb32};
        return true;
    case QImage::Format_ARGB32:
        out = {RGBA, 8, 4, row_argb32};
        return true;
    case QImage::Format_RGBX8888:
        out = {RGB, 8, 3, row_rgbx8888};
        return true;
    case QImage::Format_RGBA8888:
        out = {RGBA, 8, 4, row_copy4};
        return true;
    case QImage::Format_RGBX64:
        out = {RGB, 16, 6, row_rgbx64};
        return true;
    case QImage::Format_RGBA64:
        out = {RGBA, 16, 8, row_rgba64};
        return true;
    default:
        return false;
    }
}

// --- Row filters ----------------------------------------------------------------------

inline std::uint8_t paeth(int a, int b, int c)
{
    // The predictor is p = a + b - c, with a left, b above and c above left; these are the
    // distances from p to each, simplified. With a = 10, b = 20, c = 12, p is 18, the distances
    // are 8, 2 and 6, and b is chosen.
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    // Ties go to a, then b, then c. A PNG reader repeats this choice to undo the filter, so
    // another order would corrupt the pixels.
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Sum of the bytes taken as signed values, the usual measure of how well a row compresses.
inline std::uint64_t cost(const std::uint8_t* p, std::size_t n)
{
    // part is emptied into total every 65536 bytes. A byte adds at most 128, so part stays at or
    // below 8388608 and cannot overflow. A byte of 255 counts as -1 and so costs 1.
    std::uint64_t total = 0;
    std::uint32_t part = 0;
    for (std::size_t i = 0; i < n; ++i) {
        part += static_cast<std::uint32_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(p[i]))));
        if ((i & 0xffff) == 0xffff) {
            total += part;
            part = 0;
        }
    }
    return total + part;
}

// Filters one row (n bytes, B bytes per pixel) with each of the four predictors into
// scratch (4 n bytes) and writes the cheapest, or the row as it is, after its type byte.
template <int B>
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* out,
                std::uint8_t* scratch)
{
    std::uint8_t* sub = scratch;
    std::uint8_t* up = scratch + n;
    std::uint8_t* avg = scratch + 2 * n;
    std::uint8_t* pae = scratch + 3 * n;
    // The first pixel has no left neighbour, and PNG counts the missing bytes as zero. Sub then
    // leaves the byte as it is, average halves the byte above, and Paeth reduces to the byte
    // above.
    const std::size_t head = std::min<std::size_t>(B, n);
    for (std::size_t i = 0; i < head; ++i) {
        sub[i] = cur[i];
        up[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
        avg[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
        pae[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    }
    // Differences wrap modulo 256, and the reader's addition wraps back the same way.
    for (std::size_t i = head; i < n; ++i)
        sub[i] = static_cast<std::uint8_t>(cur[i] - cur[i - B]);
    for (std::size_t i = head; i < n; ++i)
        up[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    // The sum is formed as int, so it keeps its ninth bit before the shift: 200 and 100 average to
    // 150.
    for (std::size_t i = head; i < n; ++i)
        avg[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - B] + prev[i]) >> 1));
    for (std::size_t i = head; i < n; ++i)
        pae[i] = static_cast<std::uint8_t>(cur[i] - paeth(cur[i - B], prev[i], prev[i - B]));

    // The position in this array is the filter type byte PNG defines, so the order is part of the
    // file format.
    const std::uint8_t* candidates[5] = {cur, sub, up, avg, pae};
    int best = 0;
    std::uint64_t best_cost = cost(cur, n);
    for (int f = 1; f < 5; ++f) {
        const std::uint64_t c = cost(candidates[f], n);
        // Strictly less, so on a tie the lower type wins and an all-zero row stays unfiltered.
        if (c < best_cost) {
            best_cost = c;
            best = f;
        }
    }
    // out must have room for n + 1 bytes.
    out[0] = static_cast<std::uint8_t>(best);
    std::memcpy(out + 1, candidates[best], n);
}

using FilterFn = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*, std::uint8_t*);

// Makes the pixel size a compile-time constant for the inner loops. The default serves 8-byte
// pixels; any size not listed would also land there and be filtered with the wrong neighbour.
FilterFn filter_for(int pixel_bytes)
{
    switch (pixel_bytes) {
    case 1:
        return filter_row<1>;
    case 2:
        return filter_row<2>;
    case 3:
        return filter_row<3>;
    case 4:
        return filter_row<4>;
    case 6:
        return filter_row<6>;
    default:
        return filter_row<8>;
    }
}

// Filters rows [y0, y1) of img into out ((row bytes + 1) per row), splitting them among
// up to `threads` threads.
void filter_rows(const QImage& img, const Layout& layout, int y0, int y1, std::uint8_t* out, int threads)
{
    // Bytes in a PNG row, which can differ from the bytes in the image's scanline.
    const std::size_t n = static_cast<std::size_t>(img.width()) * layout.pixel_bytes;
    const int rows = y1 - y0;
    const FilterFn filter = filter_for(layout.pixel_bytes);
    const auto band = [&](int b0, int b1) {
        // The row above the first one counts as zeros in PNG, so row 0 is filtered against this
        // initial content.
        std::vector<std::uint8_t> prev(n, 0);
        std::vector<std::uint8_t> cur(n);
        std::vector<std::uint8_t> scratch(layout.colour == PALETTE ? 0 : 4 * n);
        // b0 is a row of the whole image, so the row above may belong to another band or to an
        // earlier streaming block. It is converted again from the image, which makes the result
        // independent of how the rows are split.
        if (b0 > 0)
            layout.row(img.constScanLine(b0 - 1), prev.data(), img.width());
        for (int y = b0; y < b1; ++y) {
            layout.row(img.constScanLine(y), cur.data(), img.width());
            // out starts at row y0, not at row 0 of the image.
            std::uint8_t* dst = out + static_cast<std::size_t>(y - y0) * (n + 1);
            if (layout.colour == PALETTE) {
                // Palette indices do not predict each other: rows stay unfiltered.
                dst[0] = 0;
                std::memcpy(dst + 1, cur.data(), n);
            } else {
                filter(cur.data(), prev.data(), n, dst, scratch.data());
            }
            // Predictors work on unfiltered samples, so the converted row, not the filtered one,
            // becomes the next row's predecessor. The old buffer is then overwritten.
            std::swap(prev, cur);
        }
    };
    // Bands of at least 64 rows; fewer threads for small images.
    const int bands = std::max(1, std::min(threads, rows / 64));
    std::vector<std::thread> pool;
    int start = y0;
    for (int b = 0; b < bands; ++b) {
        // Ends are computed from the total, so rounding never loses a row: 200 rows with 8 threads
        // give 3 bands ending at 66, 133 and 200. The product is widened to avoid int overflow.
        const int end = y0 + static_cast<int>(static_cast<long long>(rows) * (b + 1) / bands);
        // The last band runs on the calling thread, so a single band starts no thread at all.
        if (b + 1 == bands)
            band(start, end);
        else
            pool.emplace_back(band, start, end);
        start = end;
    }
    // The bands hold references to locals and write into the caller's buffer, so every thread must
    // end before returning.
    for (std::thread& t : pool)
        t.join();
}

// --- File and chunks -------------------------------------------------------------------

class ChunkFile {
public:
    // Opening empties an existing file at once. A failed open is kept as an error for ok() and
    // error() to report and does not throw.
    explicit ChunkFile(const std::filesystem::path& path) : m_file(std::fopen(path.c_str(), "wb"))
    {
        // The buffer has to be set before the first write to the stream.
        if (m_file)
            std::setvbuf(m_file, nullptr, _IOFBF, 1 << 20);
        else
            m_error = errno;
    }
    // Covers exits that never reach close(), which clears the pointer so that the file is not
    // closed twice.
    ~ChunkFile()
    {
        if (m_file)
            std::fclose(m_file);
    }
    ChunkFile(const ChunkFile&) = delete;
    ChunkFile& operator=(const ChunkFile&) = delete;

    bool ok() const { return m_file != nullptr && m_ok; }

    void raw(const void* data, std::size_t size)
    {
        // Skipping after a failure keeps the first error's errno. The size test also lets an empty
        // chunk pass a null pointer.
        if (ok() && size != 0 && std::fwrite(data, 1, size, m_file) != size) {
            m_ok = false;
            m_error = errno;
        }
    }

    // Writes length, type, data and checksum. The length counts the data alone, while the checksum
    // covers type and data. type must have at least four characters, and size must fit PNG's
    // 31-bit limit.
    void chunk(const char* type, const void* data, std::size_t size)
    {
        std::uint8_t head[8];
        head[0] = static_cast<std::uint8_t>(size >> 24);
        head[1] = static_cast<std::uint8_t>(size >> 16);
        head[2] = static_cast<std::uint8_t>(size >> 8);
        head[3] = static_cast<std::uint8_t>(size);
        std::memcpy(head + 4, type, 4);
        std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
        if (size != 0)  // a null buffer would restart the sum
            crc = libdeflate_crc32(crc, data, size);
        const std::uint8_t tail[4] = {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                      static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
        raw(head, 8);
        raw(data, size);
        raw(tail, 4);
    }

    void chunk(const char* type, const std::string& data) { chunk(type, data.data(), data.size()); }

    // Closes the file; false when anything failed to reach it.
    bool close()
    {
        // A second call returns false but keeps the recorded error, which write() relies on when
        // it calls close() again after a failed one.
        if (!m_file)
            return false;
        // Buffered bytes may reach the disk only here, so a full disk can first show up as a
        // failed fclose.
        const bool closed = std::fclose(m_file) == 0;
        if (!closed && m_error == 0)
            m_error = errno;
        m_file = nullptr;
        return m_ok && closed;
    }

    // The system's reason for the first operation on the file that failed; 0 when none did.
    int error() const { return m_error; }

private:
    std::FILE* m_file;
    bool m_ok = true;
    int m_error = 0;
};

void append32(std::string& s, std::uint32_t v)
{
    s += static_cast<char>(v >> 24);
    s += static_cast<char>((v >> 16) & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
    s += static_cast<char>(v & 0xff);
}

// A chunk keyword: printable Latin-1, single inner spaces, 1 to 79 characters; "" when
// nothing printable is left.
std::string keyword(const QString& text)
{
    std::string out;
    // Runs of unprintable characters and spaces collapse into one space, and leading ones vanish
    // because out is still empty: a tab, "a", two tabs, "b" gives "a b".
    for (QChar ch : text) {
        const char16_t c = ch.unicode();
        const bool printable = (c >= 0x21 && c <= 0x7e) || (c >= 0xa1 && c <= 0xff);
        if (printable)
            out += static_cast<char>(c);
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    if (out.size() > 79)
        out.resize(79);
    // The cut at 79 can leave a space at the end, which a keyword may not have, so trimming is
    // repeated.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Returns an empty string when compression fails; a successful stream is never empty because it
// has a header and a checksum.
std::string zlib_bytes(const void* data, std::size_t size)
{
    libdeflate_compressor* c = libdeflate_alloc_compressor(DEFLATE_LEVEL);
    if (!c)
        return {};
    std::string out(libdeflate_zlib_compress_bound(c, size), '\0');
    out.resize(libdeflate_zlib_compress(c, data, size, out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// Every early return here only leaves the profile out; the image is still written.
void write_colour_profile(ChunkFile& file, const QImage& img, ColourType colour)
{
    const QColorSpace cs = img.colorSpace();
    if (!cs.isValid())
        return;
    const QByteArray profile = cs.iccProfile();
    // The profile's own colour space must suit the samples: grey for grey rows, RGB else.
    if (profile.size() < 132)
        return;
    const QByteArray space = profile.mid(16, 4);
    // Palette images count as RGB. A grey profile on RGB samples is dropped, as is an RGB one on
    // grey samples, and a CMYK profile suits neither. The space in "RGB " is part of the four-byte
    // signature.
    if ((colour == GREY) != (space == "GRAY") || (colour != GREY && space != "RGB "))
        return;
    std::string name = keyword(cs.description());
    if (name.empty())
        name = "Custom";
    const std::string packed = zlib_bytes(profile.constData(), static_cast<std::size_t>(profile.size()));
    if (packed.empty())
        return;
    // The first zero byte ends the name, the second names zlib as the compression method.
    file.chunk("iCCP", name + std::string(2, '\0') + packed);
}

void write_text(ChunkFile& file, const QImage& img)
{
    for (const QString& key : img.textKeys()) {
        const std::string name = keyword(key.left(79));
        if (name.empty())
            continue;
        const QString value = img.text(key);
        bool wide = false;
        for (QChar ch : value) {
            const char16_t c = ch.unicode();
            // tEXt holds Latin-1 only. A character above 0xff, or a control character other than
            // newline, moves the whole value to the UTF-8 chunk.
            if (c > 0xff || (c < 0x20 && c != '\n') || (c > 0x7e && c < 0xa0)) {
                wide = true;
                break;
            }
        }
        if (wide) {
            const QByteArray utf8 = value.toUtf8();
            // Keyword, uncompressed, no language tag, the key itself as translated keyword.
            file.chunk("iTXt", name + std::string(3, '\0') + std::string(1, '\0') + key.toUtf8().toStdString()
                                   + std::string(1, '\0') + utf8.toStdString());
        } else {
            const QByteArray latin1 = value.toLatin1();
            file.chunk("tEXt", name + std::string(1, '\0') + latin1.toStdString());
        }
    }
}

// Order matters: IHDR must come first, the colour profile must precede the palette, and the
// palette and its transparency must precede the pixel data written afterwards.
void write_header(ChunkFile& file, const QImage& img, const Layout& layout)
{
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    file.raw(signature, 8);
    std::string ihdr;
    append32(ihdr, static_cast<std::uint32_t>(img.width()));
    append32(ihdr, static_cast<std::uint32_t>(img.height()));
    ihdr += static_cast<char>(layout.depth);
    ihdr += static_cast<char>(layout.colour);
    // Compression method, filter method and interlacing, all zero: deflate, the standard filters,
    // no interlacing.
    ihdr += std::string(3, '\0');
    file.chunk("IHDR", ihdr);
    write_colour_profile(file, img, layout.colour);
    if (layout.colour == PALETTE) {
        const int count = std::min(256, static_cast<int>(img.colorCount()));
        std::string plte;
        std::string trns;
        // One past the last entry that is not opaque. Readers take missing tRNS entries as opaque,
        // so the tail is cut: alphas 255, 0, 255, 255 give 2, and only 255, 0 are written.
        int last_translucent = 0;
        for (int i = 0; i < count; ++i) {
            const QRgb c = img.color(i);
            plte += static_cast<char>(qRed(c));
            plte += static_cast<char>(qGreen(c));
            plte += static_cast<char>(qBlue(c));
            trns += static_cast<char>(qAlpha(c));
            if (qAlpha(c) < 255)
                last_translucent = i + 1;
        }
        file.chunk("PLTE", plte);
        if (last_translucent > 0)
            file.chunk("tRNS", trns.substr(0, static_cast<std::size_t>(last_translucent)));
    }
    if (img.offset().x() != 0 || img.offset().y() != 0) {
        std::string offs;
        // Offsets may be negative; the cast keeps their two's complement bits, which is how PNG
        // stores them.
        append32(offs, static_cast<std::uint32_t>(img.offset().x()));
        append32(offs, static_cast<std::uint32_t>(img.offset().y()));
        // Unit byte: the offset is in pixels.
        offs += '\0';
        file.chunk("oFFs", offs);
    }
    if (img.dotsPerMeterX() > 0 || img.dotsPerMeterY() > 0) {
        std::string phys;
        append32(phys, static_cast<std::uint32_t>(img.dotsPerMeterX()));
        append32(phys, static_cast<std::uint32_t>(img.dotsPerMeterY()));
        // Unit byte: the figures are per metre, as Qt supplies them.
        phys += '\1';
        file.chunk("pHYs", phys);
    }
    write_text(file, img);
}

// Cuts one zlib stream into consecutive chunks, which readers join again: 2.5 MiB become chunks of
// 1, 1 and 0.5 MiB.
void write_idat(ChunkFile& file, const std::uint8_t* data, std::size_t size)
{
    for (std::size_t at = 0; at < size; at += IDAT_SIZE)
        file.chunk("IDAT", data + at, std::min(IDAT_SIZE, size - at));
}

bool cancelled(const Options& options)
{
    return options.cancelled && options.cancelled();
}

// False means cancelled, out of memory or not compressed, and no IDAT has been written then.
// Failed file writes do not show here; ChunkFile remembers them.
bool deflate_whole(ChunkFile& file, const QImage& img, const Layout& layout, std::size_t row_bytes,
                   const Options& options, int threads)
{
    const std::size_t filtered_size = (row_bytes + 1) * static_cast<std::size_t>(img.height());
    // Without exceptions, so that running out of memory becomes a false result.
    std::unique_ptr<std::uint8_t[]> filtered(new (std::nothrow) std::uint8_t[filtered_size]);
    if (!filtered)
        return false;
    filter_rows(img, layout, 0, img.height(), filtered.get(), threads);
    // Asked once between the two long steps, because the libdeflate call cannot be interrupted.
    if (cancelled(options))
        return false;
    libdeflate_compressor* c = libdeflate_alloc_compressor(DEFLATE_LEVEL);
    if (!c)
        return false;
    const std::size_t bound = libdeflate_zlib_compress_bound(c, filtered_size);
    std::unique_ptr<std::uint8_t[]> packed(new (std::nothrow) std::uint8_t[bound]);
    std::size_t packed_size = 0;
    if (packed)
        packed_size = libdeflate_zlib_compress(c, filtered.get(), filtered_size, packed.get(), bound);
    libdeflate_free_compressor(c);
    if (packed_size == 0)
        return false;
    // The filtered rows are no longer needed, so their memory is freed before the file is written.
    filtered.reset();
    write_idat(file, packed.get(), packed_size);
    return true;
}

// For images too large to hold filtered whole: blocks of rows through a zlib stream.
bool deflate_streaming(ChunkFile& file, const QImage& img, const Layout& layout, std::size_t row_bytes,
                       const Options& options, int threads)
{
    // Zeroed allocator fields make zlib use its own memory functions.
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_FILTERED) != Z_OK)
        return false;
    std::vector<std::uint8_t> block((row_bytes + 1) * STREAM_BLOCK_ROWS);
    std::vector<std::uint8_t> out(IDAT_SIZE);
    bool ok = true;
    for (int y = 0; y < img.height() && ok; y += STREAM_BLOCK_ROWS) {
        if (cancelled(options)) {
            ok = false;
            break;
        }
        const int end = std::min(img.height(), y + STREAM_BLOCK_ROWS);
        // Filtering looks up row y - 1 in the image itself, so blocks join without a seam.
        filter_rows(img, layout, y, end, block.data(), threads);
        z.next_in = block.data();
        z.avail_in = static_cast<uInt>((row_bytes + 1) * static_cast<std::size_t>(end - y));
        // Only the last block finishes the stream: 600 rows go in as 256, 256 and 88, the last
        // with Z_FINISH.
        const int flush = end == img.height() ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            status = deflate(&z, flush);
            // Only a stream error is fatal. When a block's output exactly fills the buffer, the
            // extra call may report Z_BUF_ERROR with nothing produced, and the loop simply ends.
            if (status == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            // Each filled buffer becomes its own chunk; a call that yields nothing writes none.
            const std::size_t produced = out.size() - z.avail_out;
            if (produced != 0)
                file.chunk("IDAT", out.data(), produced);
        } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }
    deflateEnd(&z);
    return ok;
}

}  // namespace

bool handles(const QImage& img)
{
    Layout layout;
    return !img.isNull() && layout_of(img, layout);
}

// For formats left to Qt's writer the options have no effect: neither the thread count nor
// cancellation is used.
bool write(const QImage& img, const std::filesystem::path& path, const Options& options)
{
    Layout layout;
    if (img.isNull() || !layout_of(img, layout))
        return !img.isNull() && img.save(QString::fromStdString(path.string()), "PNG");
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one
    // thread.
    const int threads = options.threads > 0 ? options.threads
                                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

    ChunkFile file(path);
    // Leaves errno saying why the file system refused the file, or 0 for any other failure.
    const auto failed = [&file] {
        // Closing first lets a flush error be recorded, and errno is set last because fclose may
        // change it.
        file.close();
        errno = file.error();
        return false;
    };
    if (!file.ok())
        return failed();
    write_header(file, img, layout);
    const std::size_t row_bytes = static_cast<std::size_t>(img.width()) * layout.pixel_bytes;
    // One filter byte per row is included. A 16384 x 16384 RGB image at 8 bits needs 49153 * 16384
    // = 805322752 bytes, above the default limit of 536870912, so it is streamed.
    const std::size_t filtered_size = (row_bytes + 1) * static_cast<std::size_t>(img.height());
    const bool deflated = filtered_size <= options.whole_image_limit
        ? deflate_whole(file, img, layout, row_bytes, options, threads)
        : deflate_streaming(file, img, layout, row_bytes, options, threads);
    if (!deflated)
        return failed();
    file.chunk("IEND", nullptr, 0);
    // Any earlier failed write makes close() return false, so this is where errors from the
    // header, metadata and pixel chunks are finally reported.
    return file.close() || failed();
}

}  // namespace qor::core::png_writer
