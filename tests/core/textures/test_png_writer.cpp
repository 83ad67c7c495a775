/*
 * Writes images with png_writer and reads them back to check that nothing is lost. patterned()
 * fills an image of a given format, the image is written by this writer and by Qt, and read(),
 * pixels() and depth_and_colour() turn both files into values that can be compared. A second test
 * covers streaming and the failures that write() reports.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>

#include "qor/core/textures/png_writer.h"
#include "tests/core/textures/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace images = qor::test::images;
namespace png_writer = qor::core::png_writer;

namespace {

// An image of the format filled with the test pattern (alpha varies where there is one).
QImage patterned(QImage::Format format, int w, int h)
{
    QImage img(w, h, format);
    // Indexed8 and Mono pixels are positions in a colour table, so they are written as indices;
    // the other formats take a colour. The bound 39 used below is the last index of the 40-entry
    // table.
    if (format == QImage::Format_Indexed8) {
        QList<QRgb> colours;
        for (int k = 0; k < 40; ++k)
            colours.push_back(qRgba(k * 6, 250 - k * 5, (k * 77) % 256, k % 7 == 3 ? 100 : 255));
        img.setColorTable(colours);
    } else if (format == QImage::Format_Mono) {
        img.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (format == QImage::Format_Indexed8) {
                img.scanLine(y)[x] = static_cast<uchar>(images::pattern(x, y, 0, 39));
            } else if (format == QImage::Format_Mono) {
                // Mono packs eight pixels into a byte, so a pixel cannot be set through
                // scanLine(y)[x].
                img.setPixel(x, y, images::pattern(x, y, 0, 1));
            } else {
                // The | 0x2000 keeps alpha from being zero, since a premultiplied format loses the
                // colour of a fully transparent pixel.
                const QRgba64 c = qRgba64(images::pattern(x, y, 0, 65535), images::pattern(x, y, 1, 65535),
                                          images::pattern(x, y, 2, 65535),
                                          images::pattern(x, y, 3, 65535) | 0x2000);
                img.setPixelColor(x, y, QColor::fromRgba64(c));
            }
        }
    return img;
}

QImage read(const fs::path& p)
{
    QImageReader reader(QString::fromStdString(p.string()));
    reader.setAutoTransform(false);
    return reader.read();
}

// Bit depth and colour type from a PNG file's header.
std::pair<int, int> depth_and_colour(const fs::path& p)
{
    const std::string bytes = qor::test::read_file(p);
    if (bytes.size() < 26)
        return {-1, -1};
    // A PNG starts with an 8-byte signature and the length and type of the header chunk, 8 bytes,
    // then width and height, 4 bytes each. Bit depth is therefore byte 24 and colour type byte 25.
    return {static_cast<unsigned char>(bytes[24]), static_cast<unsigned char>(bytes[25])};
}

// The decoded pixels as 16-bit RGBA, whatever the format.
std::vector<std::uint16_t> pixels(const QImage& img)
{
    // 8-bit values widen by a factor of 257, so 255 becomes 65535 and images of different depth
    // can be compared.
    const QImage c = img.convertToFormat(QImage::Format_RGBA64);
    std::vector<std::uint16_t> out;
    for (int y = 0; y < c.height(); ++y) {
        const auto* line = reinterpret_cast<const std::uint16_t*>(c.constScanLine(y));
        out.insert(out.end(), line, line + 4 * c.width());
    }
    return out;
}

}  // namespace

// Every format a conversion can hand over, written by this writer and by Qt's: the same
// pixels, format, bit depth, colour type and metadata come back, and the file is at most a
// tenth larger.
TEST(PngWriter, WritesWhatQtWritesForEveryFormat)
{
    qor::test::TempDir dir;
    // The flag is what handles() must answer. write() has to succeed for the false rows too.
    const struct { QImage::Format format; bool ours; } cases[] = {
        {QImage::Format_Grayscale8, true},  {QImage::Format_Grayscale16, true}, {QImage::Format_RGB888, true},
        {QImage::Format_BGR888, true},      {QImage::Format_RGB32, true},       {QImage::Format_ARGB32, true},
        {QImage::Format_RGBX8888, true},    {QImage::Format_RGBA8888, true},    {QImage::Format_RGBX64, true},
        {QImage::Format_RGBA64, true},      {QImage::Format_Indexed8, true},    {QImage::Format_Mono, false},
        {QImage::Format_ARGB32_Premultiplied, false}, {QImage::Format_RGB16, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Tall enough that four threads each filter a band of rows.
        QImage img = patterned(c.format, 97, 300);
        img.setText("Title", "Rock wall");
        img.setText("Comment", QString::fromUtf8("Wärme → 20 °C, long enough to be compressed by some writers"));
        // Two different resolutions make swapped axes visible.
        img.setDotsPerMeterX(2835);
        img.setDotsPerMeterY(3000);
        img.setOffset(QPoint(3, -4));
        if (c.format != QImage::Format_Mono && c.format != QImage::Format_Indexed8)
            img.setColorSpace(QColorSpace::SRgb);
        EXPECT_EQ(png_writer::handles(img), c.ours) << c.format;

        const fs::path ours = dir / ("ours" + std::to_string(n) + ".png");
        const fs::path qts = dir / ("qt" + std::to_string(n++) + ".png");
        ASSERT_TRUE(png_writer::write(img, ours, {4})) << c.format;
        ASSERT_TRUE(img.save(QString::fromStdString(qts.string()), "PNG"));
        const QImage a = read(ours);
        const QImage b = read(qts);
        ASSERT_FALSE(a.isNull()) << c.format;
        // Compared with what Qt's own file gives, not with the source: PNG has no BGR888, for
        // example, so the source format does not come back.
        EXPECT_EQ(a.format(), b.format()) << c.format;
        EXPECT_EQ(a.size(), b.size()) << c.format;
        EXPECT_TRUE(pixels(a) == pixels(b)) << c.format;
        EXPECT_EQ(depth_and_colour(ours), depth_and_colour(qts)) << c.format;
        EXPECT_EQ(a.colorSpace(), b.colorSpace()) << c.format;
        EXPECT_EQ(a.text("Title"), "Rock wall") << c.format;
        EXPECT_EQ(a.text("Comment"), b.text("Comment")) << c.format;
        EXPECT_EQ(a.dotsPerMeterX(), 2835) << c.format;
        EXPECT_EQ(a.dotsPerMeterY(), 3000) << c.format;
        EXPECT_EQ(a.offset(), b.offset()) << c.format;
        EXPECT_LE(fs::file_size(ours), fs::file_size(qts) * 11 / 10) << c.format;
    }
}

TEST(PngWriter, LargeImagesStreamAndFailuresReport)
{
    qor::test::TempDir dir;
    const QImage img = patterned(QImage::Format_RGBX64, 301, 700);
    // Deflated through zlib a block of rows at a time: the same pixels.
    png_writer::Options streamed;
    streamed.threads = 3;
    // The image has 210,700 pixels of 8 bytes, far above the limit of 1000, so this call streams;
    // the next one uses the default options.
    streamed.whole_image_limit = 1000;
    ASSERT_TRUE(png_writer::write(img, dir / "streamed.png", streamed));
    ASSERT_TRUE(png_writer::write(img, dir / "whole.png"));
    EXPECT_TRUE(pixels(read(dir / "streamed.png")) == pixels(img));
    EXPECT_TRUE(pixels(read(dir / "whole.png")) == pixels(img));

    // write() does not create folders, and a null image is an ordinary failure: both return false
    // without an exception.
    EXPECT_FALSE(png_writer::write(img, dir / "missing/folder/x.png"));
    EXPECT_FALSE(png_writer::write(QImage(), dir / "null.png"));
}
