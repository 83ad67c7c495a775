#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>
#include <jxl/decode.h>

#include "qor/core/textures/png_writer.h"
#include "qor/core/textures/texture_convert.h"
#include "qor/core/textures/texture_decode.h"
#include "tests/core/textures/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace td = qor::core::texture_decode;
namespace images = qor::test::images;

namespace {

QImage qt_read(const fs::path& path)
{
    QImageReader reader(QString::fromStdString(path.string()));
    reader.setAutoTransform(false);
    return reader.read();
}

// Everything of an image that conversion carries on: pixel format, samples, colour space,
// text, resolution and offset; empty when the two agree.
std::string difference(const QImage& ours, const QImage& qt)
{
    if (ours.isNull() != qt.isNull())
        return ours.isNull() ? "ours is null" : "Qt's is null";
    if (ours.isNull())
        return {};
    if (ours.format() != qt.format())
        return "format " + std::to_string(ours.format()) + " vs " + std::to_string(qt.format());
    if (ours.size() != qt.size())
        return "size";
    const auto row = static_cast<std::size_t>(ours.width() * ours.depth() / 8);
    for (int y = 0; y < ours.height(); ++y)
        if (std::memcmp(ours.constScanLine(y), qt.constScanLine(y), row) != 0)
            return "row " + std::to_string(y);
    if (ours.colorTable() != qt.colorTable())
        return "colour table";
    const QColorSpace a = ours.colorSpace();
    const QColorSpace b = qt.colorSpace();
    if (a != b || a.description() != b.description() || a.iccProfile() != b.iccProfile())
        return "colour space";
    if (ours.textKeys() != qt.textKeys())
        return "text keys";
    for (const QString& key : ours.textKeys())
        if (ours.text(key) != qt.text(key))
            return "text " + key.toStdString();
    if (ours.dotsPerMeterX() != qt.dotsPerMeterX() || ours.dotsPerMeterY() != qt.dotsPerMeterY())
        return "resolution";
    if (ours.offset() != qt.offset())
        return "offset";
    return {};
}

std::string chunk_text(const std::string& keyword, const std::string& text)
{
    return keyword + std::string(1, '\0') + text;
}

std::string be32(std::uint32_t v)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xff);
    return out;
}

// A PNG file whose header declares another size (its checksum made right again).
std::string resized(std::string png, std::uint32_t w, std::uint32_t h)
{
    png.replace(16, 8, be32(w) + be32(h));
    const auto* header = reinterpret_cast<const Bytef*>(png.data() + 12);
    const auto crc = static_cast<std::uint32_t>(crc32(0, header, 17));
    png.replace(29, 4, be32(crc));
    return png;
}

// Qt's allocation limit for the length of a test.
struct AllocationLimit {
    explicit AllocationLimit(int mb) { QImageReader::setAllocationLimit(mb); }
    ~AllocationLimit() { QImageReader::setAllocationLimit(m_before); }
    const int m_before = QImageReader::allocationLimit();
};

// A JPEG XL file as libjxl itself gives it in 16-bit samples, grey + alpha and RGB asked for
// as RGBA: the way such maps were read before.
QImage libjxl_uint16(const fs::path& path)
{
    const std::string bytes = qor::test::read_file(path);
    JxlDecoder* dec = JxlDecoderCreate(nullptr);
    JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
    JxlDecoderSetInput(dec, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    JxlDecoderCloseInput(dec);
    QImage img;
    JxlPixelFormat format{4, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
    for (JxlDecoderStatus status; (status = JxlDecoderProcessInput(dec)) != JXL_DEC_FULL_IMAGE;) {
        if (status == JXL_DEC_BASIC_INFO) {
            JxlBasicInfo info;
            JxlDecoderGetBasicInfo(dec, &info);
            const bool grey = info.num_color_channels == 1 && info.alpha_bits == 0;
            format.num_channels = grey ? 1 : 4;
            img = QImage(static_cast<int>(info.xsize), static_cast<int>(info.ysize),
                         grey ? QImage::Format_Grayscale16
                              : info.alpha_bits ? QImage::Format_RGBA64 : QImage::Format_RGBX64);
            format.align = static_cast<size_t>(img.bytesPerLine());
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            JxlDecoderSetImageOutBuffer(dec, &format, img.bits(), static_cast<size_t>(img.sizeInBytes()));
        } else {
            ADD_FAILURE() << "libjxl status " << status;
            break;
        }
    }
    JxlDecoderDestroy(dec);
    return img;
}

// The bytes of a file with one byte at `at` changed.
void flip_byte(const fs::path& path, std::size_t at)
{
    std::string bytes = qor::test::read_file(path);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    qor::test::write_file(path, bytes);
}

}  // namespace

// Every PNG layout the decoder takes on itself, with every row filter, metadata before and
// after the image data and the image data cut in pieces, comes out as Qt's reader gives it;
// so do the files it hands to Qt (palette, transparent colour) and broken files.
TEST(TextureDecode, ReadsPngsAsQtDoes)
{
    qor::test::TempDir dir;
    std::vector<fs::path> files;
    const auto add = [&](const std::string& name, const std::string& bytes) {
        qor::test::write_file(dir / name, bytes);
        files.push_back(dir / name);
    };
    const int w = 37;
    const int h = 23;
    const struct { int bits; int colour; int channels; } layouts[] = {
        {8, 0, 1}, {16, 0, 1}, {8, 4, 2}, {16, 4, 2}, {8, 2, 3}, {16, 2, 3}, {8, 6, 4}, {16, 6, 4},
    };
    images::PngLayout every_filter;
    every_filter.filters = {0, 1, 2, 3, 4, 4, 3, 1};
    every_filter.before = {{"gAMA", be32(45455)}, {"pHYs", be32(2835) + be32(3780) + std::string(1, '\1')},
                           {"tEXt", chunk_text("Title", "Stone")}, {"abCD", "unknown, may be copied"}};
    every_filter.after = {{"tEXt", chunk_text("Comment", "after the pixels")}};
    every_filter.idat_pieces = 5;
    std::vector<fs::path> decoded_here;
    std::mt19937 random(5);
    for (const auto& l : layouts) {
        const int max = l.bits == 8 ? 255 : 65535;
        const std::string name = "b" + std::to_string(l.bits) + "c" + std::to_string(l.colour);
        const std::vector<std::uint16_t> samples = images::pattern_samples(w, h, l.channels, max);
        add(name + ".png", images::png_bytes(w, h, l.bits, l.colour, samples, every_filter));
        decoded_here.push_back(files.back());
        // Noise, with few values so that the predictors often tie.
        std::vector<std::uint16_t> noise(static_cast<std::size_t>(w * h * l.channels));
        for (std::uint16_t& v : noise)
            v = static_cast<std::uint16_t>(random() % 4 * (max / 3));
        add(name + "-noise.png", images::png_bytes(w, h, l.bits, l.colour, noise, every_filter));
        decoded_here.push_back(files.back());
    }

    // Files as the Qt writer and the program's own writer make them, with colour spaces.
    const auto written = [&](QImage img, const std::string& name, bool ours, bool here = true) {
        img.setText("Description", QString::fromUtf8("Grès, \xe2\x9c\x93"));
        img.setDotsPerMeterX(3937);
        img.setDotsPerMeterY(3937);
        img.setOffset(QPoint(3, 4));
        const fs::path path = dir / name;
        if (ours)
            ASSERT_TRUE(qor::core::png_writer::write(img, path));
        else
            ASSERT_TRUE(img.save(QString::fromStdString(path.string()), "PNG"));
        files.push_back(path);
        if (here)
            decoded_here.push_back(path);
    };
    QImage rgba64(w, h, QImage::Format_RGBA64);
    rgba64.fill(QColor::fromRgba64(0x0102, 0x8081, 0xfffe, 0x7777));
    rgba64.setColorSpace(QColorSpace::SRgb);
    written(rgba64, "qt-rgba64.png", false);
    written(rgba64, "ours-rgba64.png", true);
    QImage grey16(w, h, QImage::Format_Grayscale16);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            reinterpret_cast<std::uint16_t*>(grey16.scanLine(y))[x] = images::pattern(x, y, 0, 65535);
    grey16.setColorSpace(QColorSpace(QColorSpace::Primaries::SRgb, 2.2f));
    written(grey16, "qt-grey16.png", false);
    written(grey16, "ours-grey16.png", true);
    QImage argb(w, h, QImage::Format_ARGB32);
    argb.fill(QColor(10, 200, 30, 40));
    argb.setColorSpace(QColorSpace::DisplayP3);
    written(argb, "qt-argb.png", false);
    written(argb, "ours-argb.png", true);
    QImage palette(w, h, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(200, 10, 10), qRgba(0, 0, 255, 100)});
    palette.fill(1);
    written(palette, "qt-palette.png", false, false);

    // Handed to Qt: a transparent colour, an unknown critical chunk; and broken files.
    const std::vector<std::uint16_t> rgb = images::pattern_samples(w, h, 3, 255);
    images::PngLayout transparent;
    transparent.before = {{"tRNS", std::string("\0\1\0\2\0\3", 6)}};
    add("trns.png", images::png_bytes(w, h, 8, 2, rgb, transparent));
    images::PngLayout critical;
    critical.before = {{"ABCD", "must be understood"}};
    add("critical.png", images::png_bytes(w, h, 8, 2, rgb, critical));
    images::PngLayout bad_filter;
    bad_filter.filters = {0, 0, 0, 7};
    add("bad-filter.png", images::png_bytes(w, h, 8, 2, rgb, bad_filter));
    const std::string whole = images::png_bytes(w, h, 8, 2, rgb);
    add("cut.png", whole.substr(0, whole.size() / 2));
    add("no-end.png", whole.substr(0, whole.size() - 12));
    add("short.png", resized(images::png_bytes(w, h - 1, 8, 2, rgb), w, h));
    add("long.png", resized(images::png_bytes(w, h + 1, 8, 2, images::pattern_samples(w, h + 1, 3, 255)), w, h));
    add("bad-crc.png", whole);
    flip_byte(dir / "bad-crc.png", whole.size() - 16);

    for (const fs::path& path : files) {
        const bool here = std::find(decoded_here.begin(), decoded_here.end(), path) != decoded_here.end();
        EXPECT_EQ(td::read_png(path).isNull(), !here) << path.filename();
        EXPECT_EQ(difference(td::read(path), qt_read(path)), "") << path.filename();
    }
    // The header tells the layouts apart; a broken file is found out only by decoding it.
    EXPECT_EQ(td::read_header(dir / "b16c6.png")->reader, td::Reader::Png);
    EXPECT_EQ(td::read_header(dir / "trns.png")->reader, td::Reader::Qt);
    EXPECT_EQ(td::read_header(dir / "qt-palette.png")->reader, td::Reader::Qt);
}

// 16-bit JPEG XL maps, lossy and lossless, come out with the samples libjxl's own 16-bit
// output gives, though they are rounded from its floating point here.
TEST(TextureDecode, RoundsJpegXlSamplesAsLibjxlDoes)
{
    qor::test::TempDir dir;
    for (int channels = 1; channels <= 4; ++channels) {
        for (const float distance : {0.0f, 0.5f, 3.0f}) {
            const fs::path path = dir / ("c" + std::to_string(channels) + "d" + std::to_string(distance) + ".jxl");
            const std::vector<std::uint16_t> samples = images::pattern_samples(97, 61, channels, 65535);
            images::write_jxl(path, 97, 61, channels, 16, samples, distance);
            EXPECT_EQ(difference(td::read_jxl(path), libjxl_uint16(path)), "") << path.filename();
        }
    }
}

// Conversion reads maps larger than Qt's allocation limit allows without changing that
// limit: the rest of the program keeps Qt's default.
TEST(TextureDecode, LeavesQtsAllocationLimitAlone)
{
    const AllocationLimit limit(4);
    qor::test::TempDir dir;
    const int w = 1500;
    const int h = 1000;  // 12 MB as 64-bit pixels, 6 MB as 32-bit ones: all above 4 MB
    QImage colour(w, h, QImage::Format_RGB32);
    colour.fill(qRgb(30, 60, 90));
    QImage deep(w, h, QImage::Format_RGBA64);
    deep.fill(QColor::fromRgba64(1, 2, 3, 4));
    QImage paletted(3000, 1500, QImage::Format_Indexed8);
    paletted.setColorTable({qRgb(1, 2, 3)});
    paletted.fill(0);
    const struct { QImage img; const char* name; const char* format; } cases[] = {
        {deep, "deep.png", "PNG"}, {paletted, "paletted.png", "PNG"}, {colour, "colour.jpg", "JPEG"},
        {colour, "colour.bmp", "BMP"}, {colour, "colour.tif", "TIFF"},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / c.name;
        ASSERT_TRUE(c.img.save(QString::fromStdString(path.string()), c.format)) << c.name;
        EXPECT_TRUE(qt_read(path).isNull()) << c.name << " is within Qt's limit; the case shows nothing";
        const QImage read = td::read(path);
        EXPECT_EQ(read.size(), c.img.size()) << c.name;
    }
    images::write_jxl(dir / "deep.jxl", w, h, 4, 16, std::vector<std::uint16_t>(std::size_t(w) * h * 4, 7));
    EXPECT_EQ(td::read(dir / "deep.jxl").size(), QSize(w, h));

    // A conversion of such maps, and the roughness map derived from one.
    qor::test::TempDir pack;
    fs::copy_file(dir / "deep.png", pack / "Deep_2K-PNG_Normal.png");
    fs::copy_file(dir / "colour.jpg", pack / "Deep_2K-JPG_Color.jpg");
    fs::copy_file(dir / "colour.bmp", pack / "Deep_Gloss.bmp");
    EXPECT_EQ(qor::core::texture_convert::convert_textures(pack.path(), "2K", "1K", "PNG"), 3);
    EXPECT_TRUE(qor::core::texture_convert::gloss_to_roughness(dir / "colour.tif", pack / "Rough.png"));
    EXPECT_EQ(QImageReader::allocationLimit(), 4);
}

// A header that declares more than the largest resolution is refused before a pixel is
// decoded, in every format: the pixel data of these files is a few bytes of nothing.
TEST(TextureDecode, RefusesOversizedHeadersBeforeDecoding)
{
    qor::test::TempDir dir;
    const std::string small_png = images::png_bytes(4, 4, 8, 2, images::pattern_samples(4, 4, 3, 255));
    qor::test::write_file(dir / "huge.png", resized(small_png, 23000, 23000));

    QImage small(16, 16, QImage::Format_RGB32);
    small.fill(Qt::gray);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(small.save(&buffer, "JPEG"));
    const qsizetype sof = jpeg.indexOf("\xff\xc0");
    ASSERT_GT(sof, 0);
    jpeg.replace(sof + 5, 4, QByteArray("\x23\x28\x23\x28", 4));  // 9000 x 9000
    qor::test::write_file(dir / "huge.jpg", jpeg.toStdString());

    images::write_jxl(dir / "wide.jxl", 8193, 1, 1, 8, std::vector<std::uint16_t>(8193, 9));

    const struct { const char* name; long long w; long long h; } cases[] = {
        {"huge.png", 23000, 23000}, {"huge.jpg", 9000, 9000}, {"wide.jxl", 8193, 1},
    };
    for (const auto& c : cases) {
        const std::optional<td::Header> header = td::read_header(dir / c.name);
        ASSERT_TRUE(header) << c.name;
        EXPECT_TRUE(header->too_large()) << c.name;
        EXPECT_EQ(header->width, c.w) << c.name;
        try {
            td::read(dir / c.name);
            ADD_FAILURE() << c.name << " was read";
        } catch (const td::TooLarge& e) {
            EXPECT_EQ(std::string(e.what()), std::string(c.name) + " declares " + std::to_string(c.w) + " x "
                                                 + std::to_string(c.h)
                                                 + " pixels, more than the largest resolution (8192 per side)");
        }
    }
    // The largest resolution itself is read.
    images::write_jxl(dir / "edge.jxl", 8192, 1, 1, 8, std::vector<std::uint16_t>(8192, 9));
    EXPECT_EQ(td::read(dir / "edge.jxl").width(), 8192);
}
