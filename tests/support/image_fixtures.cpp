/*
 * Makes the pictures that tests feed to image code, as files, byte strings or QImages. Ordinary
 * ones go through Qt's encoders; huge or cut-short ones are put together byte by byte, so no
 * picture of the declared size is ever held in memory. The hand-made PNGs share put_u32() for
 * numbers and chunk() for framing, and are the signature followed by an IHDR, an IDAT and an IEND
 * chunk. ScopedImageLimit stands apart: it changes a setting of Qt's image readers for as long as
 * it lives.
 */
#include "tests/support/image_fixtures.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <sys/stat.h>
#include <zlib.h>

#include "tests/support/temp_dir.h"

namespace qor::test {

namespace {

void make_parent(const std::filesystem::path& path)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
}

// Appends the number with its highest byte first, the order PNG uses for lengths, sizes and
// checksums: 258 (0x00000102) becomes 00 00 01 02. Each cast keeps the low 8 bits, so the shifted
// values need no mask.
void put_u32(std::string& out, std::uint32_t v)
{
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// Frames data as PNG wants it: length, type, data, CRC. The type must point to at least four
// characters, since exactly four are read.
std::string chunk(const char* type, const std::string& data)
{
    std::string out;
    // The length counts the data alone, while the CRC below covers the type as well. An empty IEND
    // thus has length 0 but still a CRC over its four letters.
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                  static_cast<uInt>(body.size()))));
    return out;
}

}  // namespace

void write_image(const std::filesystem::path& path, QSize size, const QColor& color, const char* format)
{
    make_parent(path);
    // This format has no alpha channel, so a translucent colour is written without its
    // transparency.
    QImage image(size, QImage::Format_RGB888);
    image.fill(color);
    if (!image.save(QString::fromStdString(path.string()), format))
        throw std::runtime_error("cannot write " + path.string());
}

void write_png16(const std::filesystem::path& path, QSize size, const QColor& color)
{
    make_parent(path);
    // The 16-bit image format is what makes Qt's PNG writer choose 16 bits per channel.
    QImage image(size, QImage::Format_RGBA64);
    image.fill(color);
    if (!image.save(QString::fromStdString(path.string()), "PNG"))
        throw std::runtime_error("cannot write " + path.string());
}

void write_large_png(const std::filesystem::path& path, int width, int height, const QColor& color)
{
    write_file(path, large_png_bytes(width, height, color));
}

// Feeds one and the same row to deflate again and again, so memory grows with the width and the
// compressed size, not with the pixel count. At 8192 x 8192 the raw data would be about 201 MB,
// yet the row takes 24577 bytes.
std::string large_png_bytes(int width, int height, const QColor& color, int level)
{
    std::string ihdr;
    put_u32(ihdr, static_cast<std::uint32_t>(width));
    put_u32(ihdr, static_cast<std::uint32_t>(height));
    ihdr += std::string{8, 2, 0, 0, 0};  // 8 bits, RGB, deflate, no filter, no interlace

    // Every PNG row starts with a filter byte, so a width of 4 needs 1 + 4 * 3 = 13 bytes. The
    // cast comes before the multiplication to keep it out of int range.
    std::vector<unsigned char> row(1 + static_cast<std::size_t>(width) * 3);
    row[0] = 0;
    for (int x = 0; x < width; ++x) {
        row[1 + x * 3] = static_cast<unsigned char>(color.red());
        row[2 + x * 3] = static_cast<unsigned char>(color.green());
        row[3 + x * 3] = static_cast<unsigned char>(color.blue());
    }
    // Zeroed fields make zlib use its own allocator; they must be set before deflateInit reads
    // them.
    z_stream z{};
    deflateInit(&z, level);
    std::string idat;
    std::array<unsigned char, 1 << 16> buf{};
    // Runs once more than there are rows. The extra pass has no input and asks deflate to finish,
    // which writes out what it still holds and the stream's trailer.
    for (int y = 0; y <= height; ++y) {
        const bool last = y == height;
        // Deflate moves next_in forward as it reads, so it has to be set back to the start of the
        // row for each pass.
        z.next_in = last ? nullptr : row.data();
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        int rc = Z_OK;
        // A full output buffer means that deflate may have more to give, so it is called again.
        // Once it leaves room, the whole row has been taken in. The last pass goes on until the
        // end of the stream is reported.
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
        } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    deflateEnd(&z);

    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// The chunks and their checksums are in order, so only the missing rows tell this from a whole
// picture. With a height of 1 nothing is missing.
std::string png_declaring(int width, int height)
{
    std::string ihdr;
    put_u32(ihdr, static_cast<std::uint32_t>(width));
    put_u32(ihdr, static_cast<std::uint32_t>(height));
    ihdr += std::string{8, 2, 0, 0, 0};
    // The first row of pixels alone.
    const std::string row(1 + static_cast<std::size_t>(width) * 3, '\0');
    // Sized for the worst case first; compress then replaces size with the length it really used,
    // and the string is cut to that.
    std::string idat(compressBound(static_cast<uLong>(row.size())), '\0');
    uLongf size = static_cast<uLongf>(idat.size());
    compress(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(row.data()),
             static_cast<uLong>(row.size()));
    idat.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// GIF sizes are 16-bit fields and only the low 16 bits are kept, so 65535 is the largest size that
// can be declared; 65536 would come out as 0.
std::string gif_declaring(int width, int height)
{
    // Low byte first, the reverse of PNG: 258 becomes 02 01.
    auto le16 = [](int v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; };
    std::string gif = "GIF89a" + le16(width) + le16(height);
    // The lengths are given in these lines because the literals hold zero bytes, at which a plain
    // conversion to a string would stop.
    gif += std::string("\x80\x00\x00", 3);                   // a table of two colours
    gif += std::string("\x00\x00\x00\xFF\xFF\xFF", 6);    // black, white
    gif += "\x2C" + le16(0) + le16(0) + le16(width) + le16(height) + std::string(1, '\0');
    // Code size 2 makes 4 the clear code and 5 the end code, each 3 bits wide and packed from the
    // low bit up. 0x2C is 00 101 100 in binary: first 100 (4), then 101 (5), then two spare bits.
    // The closing zero ends the list of blocks.
    gif += std::string("\x02\x01\x2C\x00", 4);  // code size 2; one block: clear, end
    gif += "\x3B";
    return gif;
}

void write_corrupt_image(const std::filesystem::path& path)
{
    // The first six bytes match the PNG signature and the seventh does not, so a check of just the
    // opening bytes takes this for a PNG.
    write_file(path, "\x89PNG\r\nthis is not an image at all");
}

void make_fifo(const std::filesystem::path& path)
{
    make_parent(path);
    // mkfifo does not replace what is already there, so a second call for the same path throws.
    if (mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make a FIFO at " + path.string());
}

QImage solid_image(int width, int height, const QColor& color)
{
    QImage image(width, height, color.alpha() < 255 ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    image.fill(color);
    return image;
}

QImage half_transparent_image(int width, int height, const QColor& left)
{
    QImage image(width, height, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so the right half has to be cleared too. With an odd
    // width the right half is the wider: 5 columns split into 2 and 3.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height, left);
    return image;
}

std::string encode_image(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format has to be named, as a buffer has no file suffix to tell it from.
    image.save(&buffer, format);
    return bytes.toStdString();
}

QImage noise_image(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // A fixed seed makes the sequence repeatable. It must not be zero, because shifts and XORs of
    // zero give zero for good.
    std::uint32_t state = 2463534242u;
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // The low 24 bits become the colour and the top byte is set to full alpha.
            line[x] = 0xFF000000u | (state & 0xFFFFFFu);
        }
    }
    return image;
}

std::string png_bytes(int width, int height, const QColor& color)
{
    return encode_image(solid_image(width, height, color), "PNG");
}

std::string jpeg_bytes(int width, int height, const QColor& color)
{
    return encode_image(solid_image(width, height, color), "JPEG");
}

std::string not_an_image()
{
    return "<html><body>Not found, but 200 anyway</body></html>";
}

// The old limit is read in the initialiser, before the body replaces it. A limit of 0 switches
// Qt's check off. Nested objects must end in reverse order, as locals do, or the wrong limit stays
// behind.
ScopedImageLimit::ScopedImageLimit(int megabytes) : m_saved(QImageReader::allocationLimit())
{
    QImageReader::setAllocationLimit(megabytes);
}

ScopedImageLimit::~ScopedImageLimit()
{
    QImageReader::setAllocationLimit(m_saved);
}

}  // namespace qor::test
