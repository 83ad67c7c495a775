/*
 * Runs texture packs through the conversion code and checks what is left in the folder. A test
 * saves images into a temporary folder, calls convert_textures(), downscale_textures() or
 * normalize_textures(), and then compares the sorted file names, the reloaded images, the returned
 * value and the log. The parts below these calls are tested directly as well: scaling, JPEG XL
 * reading, the worker pool, the memory budget and cancelling. The count that a conversion returns
 * is of maps written again, so a file that is merely renamed does not add to it.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QColor>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>

#include "qor/core/textures/texture_convert.h"
#include "tests/core/textures/image_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace tc = qor::core::texture_convert;

namespace {

QImage filled(int w, int h, QImage::Format format, QColor colour)
{
    QImage img(w, h, format);
    img.fill(colour);
    return img;
}

void save(const QImage& img, const fs::path& path, const char* format = nullptr)
{
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(img.save(QString::fromStdString(path.string()), format)) << path;
}

QImage load(const fs::path& path)
{
    return QImage(QString::fromStdString(path.string()));
}

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> out;
    // Sub-folders are walked too, and leftover .part files would be listed. Sorting is needed
    // because the iterator has no fixed order; it goes by byte value, so capitals come before
    // small letters.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

using qor::test::images::write_jxl;

std::string error_of(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(TextureConvert, RefusesBadArgumentsBeforeTouchingTheFolder)
{
    qor::test::TempDir dir;
    qor::test::write_file(dir / "Wood.mtlx", "<materialx />");
    // The format is compared in capitals, so tiff is reported as TIFF and jpg is accepted, but
    // resolutions are case-sensitive: 2k is unknown. An unknown target has a message of its own,
    // while an unknown or empty source is reported as an upscale.
    const struct { const char* source; const char* target; const char* fmt; const char* error; } cases[] = {
        {"4K", "4K", "JPEG", "Unsupported format JPEG"},
        {"4K", "4K", "tiff", "Unsupported format TIFF"},
        {"4K", "3K", "PNG", "Unknown resolution 3K"},
        {"4K", "2k", "PNG", "Unknown resolution 2k"},
        {"2K", "4K", "jpg", "Cannot upscale 2K to 4K"},
        {"", "1K", "", "Cannot upscale  to 1K"},
        {"5K", "1K", "PNG", "Cannot upscale 5K to 1K"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(tc::convert_textures(dir.path(), c.source, c.target, c.fmt), std::invalid_argument) << c.error;
        EXPECT_EQ(error_of([&] { tc::convert_textures(dir.path(), c.source, c.target, c.fmt); }), c.error);
    }
    // A conversion that runs removes the descriptor, so finding it here shows that the arguments
    // were refused first.
    EXPECT_TRUE(fs::exists(dir / "Wood.mtlx"));
}

TEST(TextureConvert, ScalesRenamesAndDropsStaleDescriptors)
{
    qor::test::TempDir dir;
    // Wide is too large and gets scaled. Square already fits and is a PNG, so it stays untouched.
    // Old is a BMP and is rewritten at its own 64 x 64, because small maps are not enlarged. Keep
    // has PNGX, which is not taken for a format tag, so its name stays.
    save(filled(2048, 1024, QImage::Format_RGB32, Qt::red), dir / "Wide_2K-PNG_Color.png");
    save(filled(1024, 1024, QImage::Format_Grayscale8, QColor(90, 90, 90)), dir / "Square_Roughness.png");
    save(filled(64, 64, QImage::Format_RGB32, Qt::blue), dir / "sub/Old_2k-jxl_x_2K-PNG_AO.bmp", "BMP");
    save(filled(64, 64, QImage::Format_RGB32, Qt::blue), dir / "Keep_2K-PNGX.png");
    // An unreadable PNG is counted as a map but left as it is, so the log says 2 of 5: Wide and
    // Old were written, Square, Keep and broken were not.
    qor::test::write_file(dir / "broken_Normal.png", "not an image");
    qor::test::write_file(dir / "notes.txt", "hello");
    qor::test::write_file(dir / "Pack.mtlx", "x");
    qor::test::write_file(dir / "sub/Pack.usda", "x");
    qor::test::write_file(dir / "sub/Pack.BLEND", "x");

    qor::test::LogCapture log;
    EXPECT_EQ(tc::convert_textures(dir.path(), "2K", "1K", "png"), 2);
    // In Old_2k-jxl_x_2K-PNG_AO the first tag is replaced whatever its case and format, and the
    // second stays. The three descriptors are gone, .BLEND in capitals included.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"Keep_2K-PNGX.png", "Square_Roughness.png", "Wide_1K-PNG_Color.png",
                                        "broken_Normal.png", "notes.txt", "sub/Old_1K-PNG_x_2K-PNG_AO.png"}));
    const QImage wide = load(dir / "Wide_1K-PNG_Color.png");
    EXPECT_EQ(wide.size(), QSize(1024, 512));
    EXPECT_EQ(QColor(wide.pixel(10, 10)), QColor(Qt::red));
    EXPECT_EQ(load(dir / "Square_Roughness.png").size(), QSize(1024, 1024));
    EXPECT_EQ(load(dir / "sub/Old_1K-PNG_x_2K-PNG_AO.png").size(), QSize(64, 64));
    EXPECT_TRUE(log.contains("Converted 2K -> 1K PNG in " + dir.path().string() + ": 2 of 5 maps rewritten"));

    // Only descriptors: they go, and nothing is rewritten.
    qor::test::TempDir empty;
    qor::test::write_file(empty / "a.mtlx", "x");
    qor::test::write_file(empty / "a.usda", "x");
    EXPECT_EQ(tc::convert_textures(empty.path(), "4K", "4K", ""), 0);
    EXPECT_TRUE(names_in(empty.path()).empty());
    EXPECT_TRUE(log.contains("Converted 4K -> 4K PNG in " + empty.path().string() + ": 0 of 0 maps rewritten"));
}

TEST(TextureConvert, JpegOutputDropsAlphaAndDepth)
{
    qor::test::TempDir dir;
    save(filled(32, 32, QImage::Format_ARGB32, QColor(10, 200, 30, 40)), dir / "Leaf_Opacity.png");
    QImage grey16(32, 32, QImage::Format_Grayscale16);
    grey16.fill(QColor::fromRgba64(0x8000, 0x8000, 0x8000));
    save(grey16, dir / "Leaf_Height.png");
    // Leaf_Color is JPEG already and small enough, so it gets the .jpg ending but is not counted:
    // the result is 2 for three maps.
    save(filled(32, 32, QImage::Format_RGB32, Qt::green), dir / "Leaf_Color.jpeg", "JPEG");

    EXPECT_EQ(tc::convert_textures(dir.path(), "1K", "1K", "JPG"), 2);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"Leaf_Color.jpg", "Leaf_Height.jpg", "Leaf_Opacity.jpg"}));
    EXPECT_FALSE(load(dir / "Leaf_Opacity.jpg").hasAlphaChannel());
    EXPECT_EQ(load(dir / "Leaf_Height.jpg").format(), QImage::Format_Grayscale8);
}

TEST(TextureConvert, SixteenBitImagesStaySixteenBit)
{
    qor::test::TempDir dir;
    QImage grey16(2048, 1024, QImage::Format_Grayscale16);
    // The two bytes of 0x1234 differ, so a detour through 8 bits would show: the value would come
    // back as 0x1212. The image has one value throughout, so averaging pixels cannot change it.
    for (int y = 0; y < grey16.height(); ++y)
        std::fill_n(reinterpret_cast<std::uint16_t*>(grey16.scanLine(y)), grey16.width(), 0x1234);
    save(grey16, dir / "Rock_Displacement.png");
    QImage rgba64(2048, 2048, QImage::Format_RGBA64);
    rgba64.fill(QColor::fromRgba64(0x0101, 0x8081, 0xfffe, 0xffff));
    save(rgba64, dir / "Rock_Normal.png");

    EXPECT_EQ(tc::convert_textures(dir.path(), "2K", "1K", "PNG"), 2);
    const QImage disp = load(dir / "Rock_Displacement.png");
    EXPECT_EQ(disp.format(), QImage::Format_Grayscale16);
    EXPECT_EQ(disp.size(), QSize(1024, 512));
    EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(disp.constScanLine(100))[100], 0x1234);
    const QImage normal = load(dir / "Rock_Normal.png");
    // Depth is checked, not the format, so a 64-bit image with or without alpha passes. Rounded to
    // 8 bits and back, 0x8081 would be 0x8080.
    EXPECT_EQ(normal.depth(), 64);
    EXPECT_EQ(normal.pixelColor(5, 5).rgba64().green(), 0x8081);
}

// Grey maps are scaled in their own format; the values must be those of scaling them as
// colour through Qt, the way every grey map was scaled before: 8-bit maps through Qt's
// 32-bit route and back, 16-bit maps through 64-bit RGBA, read back from the red channel.
TEST(TextureConvert, GreyMapsScaleToTheValuesOfTheColourRoute)
{
    // Computes the reference values. RGBA64 has four samples per pixel, so 4 * x is the red one;
    // green or blue would do as well, since grey has all three equal.
    const auto through_colour = [](const QImage& img, int target) {
        if (img.format() == QImage::Format_Grayscale8)
            return img.scaled(target, target, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                .convertToFormat(QImage::Format_Grayscale8);
        const QImage wide = img.convertToFormat(QImage::Format_RGBA64)
                                .scaled(target, target, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(QImage::Format_RGBA64);
        QImage grey(wide.size(), QImage::Format_Grayscale16);
        for (int y = 0; y < wide.height(); ++y)
            for (int x = 0; x < wide.width(); ++x)
                reinterpret_cast<std::uint16_t*>(grey.scanLine(y))[x] =
                    reinterpret_cast<const std::uint16_t*>(wide.constScanLine(y))[4 * x];
        return grey;
    };
    // Reductions by more than half, large images reduced by less (both averaged by area),
    // a small one reduced by less than half (painted by Qt), and thin strips.
    const struct { int w; int h; int target; } sizes[] = {
        {157, 101, 48}, {157, 101, 100}, {1100, 1000, 1024}, {2000, 1500, 1024},
        {1023, 2, 64}, {4096, 3, 1000}, {3, 5000, 100}, {333, 777, 111},
    };
    // The reference also fixes the output size: 64 * 2 / 1023 is less than one, yet the strip of
    // 1023 x 2 must still get a row.
    for (const auto& c : sizes) {
        for (const QImage::Format format : {QImage::Format_Grayscale8, QImage::Format_Grayscale16}) {
            for (const bool srgb : {false, true}) {
                QImage img(c.w, c.h, format);
                for (int y = 0; y < c.h; ++y)
                    for (int x = 0; x < c.w; ++x) {
                        if (format == QImage::Format_Grayscale8)
                            img.scanLine(y)[x] = static_cast<uchar>(qor::test::images::pattern(x, y, 0, 255));
                        else
                            reinterpret_cast<std::uint16_t*>(img.scanLine(y))[x] =
                                qor::test::images::pattern(x, y, 0, 65535);
                    }
                if (srgb)
                    img.setColorSpace(QColorSpace::SRgb);
                const QImage expected = through_colour(img, c.target);
                const QImage actual = tc::scale_to_fit(img, c.target, 3);
                const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + " to "
                    + std::to_string(c.target) + (format == QImage::Format_Grayscale8 ? " 8-bit" : " 16-bit")
                    + (srgb ? " sRGB" : "");
                // These two checks must stop the test, since the row comparison below could read
                // past the end of a row if format or size differed.
                ASSERT_EQ(actual.format(), format) << label;
                ASSERT_EQ(actual.size(), expected.size()) << label;
                EXPECT_EQ(actual.colorSpace(), expected.colorSpace()) << label;
                // Qt pads scan lines to four bytes and the padding has no defined content, so it
                // is left out: 333 x 777 scaled to 111 is 47 wide, and 47 of the 48 bytes in an
                // 8-bit row are compared.
                const int row_bytes = actual.width() * (format == QImage::Format_Grayscale8 ? 1 : 2);
                int differing_rows = 0;
                for (int y = 0; y < actual.height(); ++y)
                    differing_rows += std::memcmp(actual.constScanLine(y), expected.constScanLine(y), row_bytes) != 0;
                EXPECT_EQ(differing_rows, 0) << label;
            }
        }
    }
}

TEST(TextureConvert, ReadsJpegXlLayouts)
{
    qor::test::TempDir dir;
    // QImage has no grey format with alpha, so two-channel files become RGBA with the grey value
    // repeated in red, green and blue. Expected values are 16-bit: an 8-bit 77 widens to 77 * 257
    // = 19789.
    const struct {
        int channels;
        int bits;
        QImage::Format format;
        std::vector<std::uint16_t> pixel;  // one pixel's samples, repeated
        QRgba64 expected;
    } cases[] = {
        {1, 8, QImage::Format_Grayscale8, {77}, qRgba64(77 * 257, 77 * 257, 77 * 257, 65535)},
        {1, 16, QImage::Format_Grayscale16, {0x1234}, qRgba64(0x1234, 0x1234, 0x1234, 65535)},
        {2, 8, QImage::Format_RGBA8888, {77, 200}, qRgba64(77 * 257, 77 * 257, 77 * 257, 200 * 257)},
        {2, 16, QImage::Format_RGBA64, {0x1234, 0x8000}, qRgba64(0x1234, 0x1234, 0x1234, 0x8000)},
        {3, 8, QImage::Format_RGB888, {1, 2, 3}, qRgba64(257, 514, 771, 65535)},
        {3, 16, QImage::Format_RGBX64, {0x0101, 0x8081, 0xfffe}, qRgba64(0x0101, 0x8081, 0xfffe, 65535)},
        {4, 8, QImage::Format_RGBA8888, {1, 2, 3, 4}, qRgba64(257, 514, 771, 1028)},
        {4, 16, QImage::Format_RGBA64, {1, 2, 3, 4}, qRgba64(1, 2, 3, 4)},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::uint16_t> samples;
        for (int k = 0; k < 5 * 3; ++k)
            samples.insert(samples.end(), c.pixel.begin(), c.pixel.end());
        const fs::path path = dir / ("layout" + std::to_string(n++) + ".jxl");
        // With a width of 5, a row of 8-bit RGB is 15 bytes, which QImage pads to 16. Copying the
        // samples as one block would shift the later rows, and the pixel checked below, (4, 2), is
        // the last one.
        write_jxl(path, 5, 3, c.channels, c.bits, samples);
        const QImage img = tc::jxl_to_qimage(path);
        EXPECT_EQ(img.format(), c.format) << c.channels << " channels, " << c.bits << " bits";
        EXPECT_EQ(img.size(), QSize(5, 3));
        // Compare the stored samples; 16-bit grey carries no alpha.
        EXPECT_EQ(img.pixelColor(4, 2).rgba64(), c.expected) << c.channels << " channels, " << c.bits << " bits";
        // The unused fourth sample of 16-bit RGB is opaque, as the format requires.
        if (c.format == QImage::Format_RGBX64) {
            EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(img.constScanLine(2))[4 * 4 + 3], 65535);
        }
    }
}

TEST(TextureConvert, RefusesOddLayoutsOversizedAndBrokenJpegXl)
{
    // The buffer has 20 bytes, enough for 2 x 2 x 5 samples of 8 bits, while the float32 layout
    // would need 48. That layout must therefore be refused before its samples are read.
    const std::uint8_t samples[2 * 2 * 5] = {};
    EXPECT_EQ(error_of([&] { tc::samples_to_image("x.jxl", {2, 2, 5}, tc::SampleType::UInt8, samples); }),
              "x.jxl: 5 channels");
    EXPECT_EQ(error_of([&] { tc::samples_to_image("x.jxl", {2, 2, 3}, tc::SampleType::Float32, samples); }),
              "x.jxl: unexpected JPEG XL layout (2, 2, 3) float32");
    EXPECT_EQ(error_of([&] { tc::samples_to_image("x.jxl", {4}, tc::SampleType::UInt8, samples); }),
              "x.jxl: unexpected JPEG XL layout (4,) uint8");

    qor::test::TempDir dir;
    // One row wider than the largest resolution: refused from the header alone.
    write_jxl(dir / "wide.jxl", 8193, 1, 1, 8, std::vector<std::uint16_t>(8193, 9));
    // The limit holds for a side, not for the area: 8193 is the smallest width refused, even with
    // a height of 1.
    EXPECT_THROW(tc::jxl_to_qimage(dir / "wide.jxl"), qor::core::texture_decode::TooLarge);
    EXPECT_EQ(error_of([&] { tc::jxl_to_qimage(dir / "wide.jxl"); }),
              "wide.jxl declares 8193 x 1 pixels, more than the largest resolution (8192 per side)");

    // The first two bytes are the signature of a JPEG XL codestream; what follows is not an image.
    qor::test::write_file(dir / "broken.jxl", "\xff\x0a garbage");
    EXPECT_THROW(tc::jxl_to_qimage(dir / "broken.jxl"), std::runtime_error);
    write_jxl(dir / "cut.jxl", 64, 64, 3, 8, std::vector<std::uint16_t>(64 * 64 * 3, 100));
    const std::string whole = qor::test::read_file(dir / "cut.jxl");
    qor::test::write_file(dir / "cut.jxl", whole.substr(0, whole.size() / 2));
    EXPECT_THROW(tc::jxl_to_qimage(dir / "cut.jxl"), std::runtime_error);

    // In a folder, a broken JPEG XL fails the conversion.
    qor::test::TempDir pack;
    fs::copy_file(dir / "broken.jxl", pack / "Tile_4K-JXL_Color.jxl");
    // This differs from a broken PNG, which a conversion leaves in place and counts as not
    // rewritten.
    EXPECT_THROW(tc::convert_textures(pack.path(), "4K", "1K", "PNG"), std::runtime_error);
}

TEST(TextureConvert, ConvertsJpegXlPacks)
{
    qor::test::TempDir dir;
    // The maps are 8 x 4 although their names say 4K: a small image under a large name is
    // accepted. Both are written again because the format changes.
    write_jxl(dir / "Tile_4K-JXL_Color.jxl", 8, 4, 3, 8, std::vector<std::uint16_t>(8 * 4 * 3, 100));
    write_jxl(dir / "Tile_4K-JXL_Displacement.jxl", 8, 4, 1, 16, std::vector<std::uint16_t>(8 * 4, 0x4321));
    EXPECT_EQ(tc::convert_textures(dir.path(), "4K", "2K", "PNG"), 2);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"Tile_2K-PNG_Color.png", "Tile_2K-PNG_Displacement.png"}));
    EXPECT_EQ(load(dir / "Tile_2K-PNG_Displacement.png").format(), QImage::Format_Grayscale16);
    EXPECT_EQ(load(dir / "Tile_2K-PNG_Color.png").pixelColor(3, 3), QColor(100, 100, 100));
}

TEST(TextureConvert, SharedOutputNamesAndWriteFailures)
{
    // Two sources of one map end as one whole image, with no temporary file left.
    qor::test::TempDir dir;
    // Both sources map to Wood_Color.png. Each counts as rewritten, hence 2, although one file is
    // left. They have the same colour, so it does not matter which is written last.
    save(filled(2048, 2048, QImage::Format_RGB32, Qt::red), dir / "Wood_Color.png");
    save(filled(2048, 2048, QImage::Format_RGB32, Qt::red), dir / "Wood_Color.jpg", "JPEG");
    EXPECT_EQ(tc::convert_textures(dir.path(), "2K", "1K", "PNG"), 2);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Wood_Color.png"}));
    EXPECT_EQ(load(dir / "Wood_Color.png").size(), QSize(1024, 1024));

    // A target that cannot be replaced: the error names the first failing image in folder
    // order, its .part file is gone and its source stays.
    qor::test::TempDir blocked;
    save(filled(16, 16, QImage::Format_RGB32, Qt::red), blocked / "A_Color.bmp", "BMP");
    save(filled(16, 16, QImage::Format_RGB32, Qt::red), blocked / "B_Color.bmp", "BMP");
    // A folder that is not empty cannot be replaced by renaming a file onto it, so both maps fail.
    fs::create_directories(blocked / "A_Color.png/inside");
    fs::create_directories(blocked / "B_Color.png/inside");
    // rfind() with position 0 gives 0 when the message starts with this text, so the reason after
    // it may vary by system.
    EXPECT_EQ(error_of([&] { tc::convert_textures(blocked.path(), "1K", "1K", "PNG"); }).rfind(
                  "Could not write " + (blocked / "A_Color.png").string(), 0),
              0u);
    EXPECT_TRUE(fs::exists(blocked / "A_Color.bmp"));
    for (const std::string& name : names_in(blocked.path()))
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

TEST(TextureConvert, PoolSizeOrderAndFirstFailure)
{
    // The number of workers is half the processors, rounded down, at least 1, at most 3 and no
    // more than the items: 5 processors give 2, 64 give 3, and 2 items on 8 processors give 2. A
    // processor count of 0 gives 1.
    const struct { std::size_t items; unsigned procs; int workers; } cases[] = {
        {10, 1, 1}, {10, 3, 1}, {10, 4, 2}, {10, 5, 2}, {10, 6, 3}, {10, 64, 3}, {2, 8, 2}, {1, 64, 1}, {10, 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tc::pool_workers(c.items, c.procs), c.workers) << c.items << " items, " << c.procs << " procs";
    // Each image's share of the machine for its own threads, rounded up.
    const struct { int workers; unsigned procs; int threads; } shares[] = {{3, 8, 3}, {1, 8, 8}, {2, 4, 2}, {3, 0, 1}};
    // Three workers on 8 processors get 8 / 3 = 2.67, so 3 threads, and 0 processors still give
    // one.
    for (const auto& c : shares)
        EXPECT_EQ(tc::threads_per_image(c.workers, c.procs), c.threads) << c.workers << " workers, " << c.procs;

    std::vector<int> items(40);
    for (int k = 0; k < 40; ++k)
        items[k] = k;
    // Results come back in the order of the items: index 39 holds 39 * 2, whichever thread
    // finished first.
    EXPECT_EQ(tc::parallel(items, [](int v) { return v * 2; })[39], 78);
    EXPECT_TRUE(tc::parallel(std::vector<int>{}, [](int v) { return v; }).empty());

    // Item 3 fails late and item 5 early: item 3's error is the one reported, and after a
    // failure no new item starts.
    std::atomic<int> calls{0};
    const std::string error = error_of([&] {
        tc::parallel(items, [&](int v) {
            ++calls;
            if (v == 3) {
                // The delay lets item 5 fail first in time, so that reporting the earliest error
                // would give the wrong message.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                throw std::runtime_error("item 3");
            }
            if (v == 5)
                throw std::runtime_error("item 5");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return v;
        });
    });
    // With fewer than four hardware threads, or an unknown number, which is reported as 0, another
    // message is accepted too.
    EXPECT_TRUE(error == "item 3" || std::thread::hardware_concurrency() < 4) << error;
    EXPECT_LT(calls.load(), 40);
}

TEST(TextureConvert, DerivesRoughnessFromGlossiness)
{
    qor::test::LogCapture log;
    {
        qor::test::TempDir dir;
        save(filled(8, 8, QImage::Format_Grayscale8, QColor(200, 200, 200)), dir / "maps/Wood_Gloss.png");
        // The glossiness map is found in a sub-folder, but the derived one is written to the top
        // folder. Inverting gives 255 - 200 = 55.
        EXPECT_TRUE(tc::normalize_textures(dir.path()));
        const QImage rough = load(dir / "QOR_Roughness.png");
        EXPECT_EQ(qGray(rough.pixel(3, 3)), 55);
        // A second run finds the roughness map of the first and changes nothing, so the call can
        // be repeated.
        EXPECT_FALSE(tc::normalize_textures(dir.path()));
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"QOR_Roughness.png", "maps/Wood_Gloss.png"}));
        EXPECT_TRUE(log.contains("Converted glossiness Wood_Gloss.png -> roughness QOR_Roughness.png"));
    }
    {
        qor::test::TempDir dir;
        save(filled(8, 8, QImage::Format_Grayscale8, Qt::white), dir / "Wood_Gloss.png");
        save(filled(8, 8, QImage::Format_Grayscale8, Qt::white), dir / "Wood_Roughness.png");
        // An existing roughness map is kept in favour of the glossiness map, and a pack without
        // glossiness has nothing to derive from; both give false.
        EXPECT_FALSE(tc::normalize_textures(dir.path()));
        EXPECT_FALSE(fs::exists(dir / "QOR_Roughness.png"));
        qor::test::TempDir none;
        save(filled(8, 8, QImage::Format_Grayscale8, Qt::white), none / "Wood_Color.png");
        EXPECT_FALSE(tc::normalize_textures(none.path()));
    }
    {
        qor::test::TempDir dir;
        qor::test::write_file(dir / "Wood_Gloss.EXR", "x");
        EXPECT_FALSE(tc::normalize_textures(dir.path()));
        EXPECT_TRUE(log.contains("Cannot convert glossiness map Wood_Gloss.EXR to roughness: .EXR is not readable by Qt"));
        qor::test::write_file(dir / "Stone_Gloss.png", "not an image");
        EXPECT_FALSE(tc::gloss_to_roughness(dir / "Stone_Gloss.png", dir / "out.png"));
        EXPECT_TRUE(log.contains("Could not load glossiness map for inversion: " + (dir / "Stone_Gloss.png").string()));
        save(filled(8, 8, QImage::Format_Grayscale8, Qt::white), dir / "Ok_Gloss.png");
        // The source is readable here, so the failure comes from saving: Qt finds no writer for
        // the ending. The list of names below shows that no partial output stays.
        EXPECT_FALSE(tc::gloss_to_roughness(dir / "Ok_Gloss.png", dir / "out.nosuchformat"));
        EXPECT_TRUE(log.contains("Could not write derived roughness map: " + (dir / "out.nosuchformat").string()));
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Ok_Gloss.png", "Stone_Gloss.png", "Wood_Gloss.EXR"}));
    }
}

TEST(TextureConvert, InvertsValuesNotPaletteIndicesAndKeepsAlpha)
{
    qor::test::TempDir dir;
    QImage paletted(8, 8, QImage::Format_Indexed8);
    // The pixels are index 0, which stands for grey 200. The result must be 255 - 200 = 55;
    // inverting the index instead would select a different colour or none.
    paletted.setColorTable({qRgb(200, 200, 200), qRgb(10, 10, 10)});
    paletted.fill(0);
    save(paletted, dir / "p_Gloss.png");
    ASSERT_EQ(load(dir / "p_Gloss.png").format(), QImage::Format_Indexed8);
    ASSERT_TRUE(tc::gloss_to_roughness(dir / "p_Gloss.png", dir / "p_Rough.png"));
    EXPECT_EQ(QColor(load(dir / "p_Rough.png").pixel(2, 2)), QColor(55, 55, 55));

    save(filled(8, 8, QImage::Format_ARGB32, QColor(200, 100, 0, 77)), dir / "a_Gloss.png");
    ASSERT_TRUE(tc::gloss_to_roughness(dir / "a_Gloss.png", dir / "a_Rough.png"));
    // Red, green and blue are inverted one by one, 200 to 55, 100 to 155 and 0 to 255, and alpha
    // stays 77.
    EXPECT_EQ(load(dir / "a_Rough.png").pixelColor(1, 1), QColor(55, 155, 255, 77));
}

TEST(TextureConvert, DownscaleKeepsFormats)
{
    qor::test::TempDir dir;
    save(filled(2048, 2048, QImage::Format_RGB32, Qt::blue), dir / "A_2K_x_2K.jpg", "JPEG");
    save(filled(512, 512, QImage::Format_RGB32, Qt::blue), dir / "B_2K.png");
    qor::test::write_file(dir / "B.mtlx", "x");
    // Equal resolutions and an unknown target are no work here and give 0, whereas
    // convert_textures() throws for the unknown one. Nothing is touched, the descriptor included;
    // a request to enlarge still throws.
    EXPECT_EQ(tc::downscale_textures(dir.path(), "2K", "2K"), 0);
    EXPECT_EQ(tc::downscale_textures(dir.path(), "2K", "3K"), 0);
    EXPECT_TRUE(fs::exists(dir / "B.mtlx"));
    EXPECT_EQ(error_of([&] { tc::downscale_textures(dir.path(), "1K", "2K"); }), "Cannot upscale 1K to 2K");

    EXPECT_EQ(tc::downscale_textures(dir.path(), "2K", "1K"), 1);
    // Both resolution tags in the first name change, unlike the format tags in a conversion, where
    // the first alone is replaced. The 512-pixel map is renamed but not counted, and the
    // descriptor is removed.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"A_1K_x_1K.jpg", "B_1K.png"}));
    EXPECT_EQ(load(dir / "A_1K_x_1K.jpg").size(), QSize(1024, 1024));
    EXPECT_EQ(load(dir / "B_1K.png").size(), QSize(512, 512));
}

// Conversion reads maps with a bound of its own: Qt's process-wide image limit stays at Qt's
// default (nothing in the program sets it) for every other reader, after 16-bit and 8-bit maps.
TEST(TextureConvert, LeavesQtsImageLimitAtItsDefault)
{
    const int qt_default = QImageReader::allocationLimit();
    qor::test::TempDir dir;
    QImage rgba64(1200, 1200, QImage::Format_RGBA64);
    rgba64.fill(QColor::fromRgba64(0x2000, 0x8000, 0xf000, 0xffff));
    save(rgba64, dir / "Rock_Normal.png");
    save(filled(1200, 1200, QImage::Format_RGB32, Qt::blue), dir / "Rock_Color.jpg", "JPEG");
    EXPECT_EQ(tc::convert_textures(dir.path(), "2K", "1K", "PNG"), 2);
    EXPECT_EQ(QImageReader::allocationLimit(), qt_default);
}

// A conversion asked to stop ends with Cancelled: asked before it starts, it touches nothing;
// stopped part-way, at any check, every map is either rewritten whole or left as it was,
// and no temporary file stays.
TEST(TextureConvert, CancelCheckStopsBetweenAndInsideMaps)
{
    qor::test::TempDir pack;
    // Each image of the pack has a side longer than 1024, so no map can be finished by a rename
    // alone.
    save(filled(1300, 650, QImage::Format_RGB32, Qt::red), pack / "Tile_2K-PNG_Color.png");
    QImage grey16(1300, 1300, QImage::Format_Grayscale16);
    grey16.fill(QColor::fromRgba64(0x4000, 0x4000, 0x4000));
    save(grey16, pack / "Tile_2K-PNG_Displacement.png");
    save(filled(1100, 1100, QImage::Format_RGB32, Qt::blue), pack / "Tile_2K-PNG_AO.jpg", "JPEG");
    write_jxl(pack / "Tile_2K-JXL_Normal.jxl", 1100, 1000, 3, 16,
              qor::test::images::pattern_samples(1100, 1000, 3, 65535));
    qor::test::write_file(pack / "Tile.mtlx", "x");
    const auto copy_of_pack = [&](const qor::test::TempDir& dir) {
        for (const auto& e : fs::directory_iterator(pack.path()))
            fs::copy_file(e.path(), dir / e.path().filename());
    };

    qor::test::TempDir before;
    copy_of_pack(before);
    const std::vector<std::string> original = names_in(before.path());
    const tc::ConvertOptions stop_now{[] { return true; }};
    EXPECT_THROW(tc::convert_textures(before.path(), "2K", "1K", "PNG", stop_now), tc::Cancelled);
    // The list includes Tile.mtlx, so descriptors may not be removed before the first check.
    EXPECT_EQ(names_in(before.path()), original);

    const std::map<std::string, std::string> converted_name = {
        {"Tile_2K-PNG_Color.png", "Tile_1K-PNG_Color.png"},
        {"Tile_2K-PNG_Displacement.png", "Tile_1K-PNG_Displacement.png"},
        {"Tile_2K-PNG_AO.jpg", "Tile_1K-PNG_AO.png"},
        {"Tile_2K-JXL_Normal.jxl", "Tile_1K-PNG_Normal.png"},
    };
    bool ran_to_the_end = false;
    // The bounds move the stop from the second check to later ones. At least one round has to
    // finish, which ran_to_the_end records, or the complete conversion would not be covered here.
    for (int checks_allowed : {1, 2, 4, 8, 16, 40, 100, 1000}) {
        qor::test::TempDir dir;
        copy_of_pack(dir);
        std::atomic<int> checks{0};
        // With 2 checks allowed, the third answer is true and so is each later one. The counter is
        // atomic because worker threads may ask at the same time.
        const tc::ConvertOptions options{[&] { return ++checks > checks_allowed; }};
        try {
            tc::convert_textures(dir.path(), "2K", "1K", "PNG", options);
            ran_to_the_end = true;
        } catch (const tc::Cancelled&) {
        }
        const std::vector<std::string> names = names_in(dir.path());
        for (const auto& [source, target] : converted_name) {
            const bool kept = std::count(names.begin(), names.end(), source) == 1;
            const bool rewritten = std::count(names.begin(), names.end(), target) == 1;
            // Of source and target exactly one must exist: both would be a source not removed
            // after writing, neither a lost map.
            EXPECT_NE(kept, rewritten) << source << " after " << checks_allowed << " checks";
            if (rewritten) {
                EXPECT_EQ(std::max(load(dir / target).width(), load(dir / target).height()), 1024) << target;
            }
            if (kept) {
                EXPECT_EQ(qor::test::read_file(dir / source), qor::test::read_file(pack / source)) << source;
            }
        }
        for (const std::string& name : names)
            EXPECT_EQ(name.find(".part"), std::string::npos) << name << " after " << checks_allowed << " checks";
    }
    EXPECT_TRUE(ran_to_the_end);

    // Inside one JPEG XL decode: asked again while libjxl works, and its stop comes out as
    // Cancelled, not as an unreadable file.
    std::atomic<int> asked{0};
    // The first answer is no, so decoding goes on, and the second stops it. The count of 2 shows
    // that the check is not asked again after a yes.
    EXPECT_THROW(tc::jxl_to_qimage(pack / "Tile_2K-JXL_Normal.jxl", 2, [&] { return ++asked > 1; }), tc::Cancelled);
    EXPECT_EQ(asked.load(), 2);
}

// Maps larger than the largest resolution are refused from their headers, each with one
// plain WARNING line, and left out of the material; the rest of the pack converts.
TEST(TextureConvert, RefusesOversizedMapsAndConvertsTheRest)
{
    qor::test::TempDir dir;
    save(filled(2048, 1024, QImage::Format_RGB32, Qt::red), dir / "Rock_2K-PNG_Color.png");
    write_jxl(dir / "Rock_2K-JXL_Normal.jxl", 64, 64, 3, 8, std::vector<std::uint16_t>(64 * 64 * 3, 100));
    // Only the header declares 23000 x 23000: decoding it would fail, not refuse it.
    std::string huge = qor::test::images::png_bytes(4, 4, 16, 0, std::vector<std::uint16_t>(16, 7));
    // Width and height are the 8 bytes from offset 16 on, high byte first: 0x59d8 is 23000. The
    // length of 8 has to be given because the text begins with a zero byte.
    huge.replace(16, 8, std::string("\0\0\x59\xd8\0\0\x59\xd8", 8));
    qor::test::write_file(dir / "Rock_2K-PNG_Displacement.png", huge);
    write_jxl(dir / "Rock_2K-JXL_Roughness.jxl", 8193, 2, 1, 8, std::vector<std::uint16_t>(8193 * 2, 9));

    qor::test::LogCapture log;
    // Two refused maps do not stop the conversion, and their source files are removed, as the list
    // of names shows. The log still counts them: 2 of 4.
    EXPECT_EQ(tc::convert_textures(dir.path(), "2K", "1K", "PNG"), 2);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"Rock_1K-PNG_Color.png", "Rock_1K-PNG_Normal.png"}));
    EXPECT_EQ(load(dir / "Rock_1K-PNG_Color.png").size(), QSize(1024, 512));
    const std::vector<std::string> warnings = log.messages(QtWarningMsg);
    // The messages are compared in a fixed order, here that of the file names, so it may not
    // depend on which worker comes first.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Refused Rock_2K-JXL_Roughness.jxl: 8193 x 2 pixels is more than the largest resolution "
                            "(8192 per side); the map is left out",
                            "Refused Rock_2K-PNG_Displacement.png: 23000 x 23000 pixels is more than the largest "
                            "resolution (8192 per side); the map is left out",
                        }));
    EXPECT_TRUE(log.contains("Converted 2K -> 1K PNG in " + dir.path().string() + ": 2 of 4 maps rewritten"));
}

// Maps start while their memory needs fit the budget together; one that needs more than the
// budget starts only when nothing else runs. However small the budget, the pack converts
// to the same files.
TEST(TextureConvert, MemoryBudgetAdmitsMapsThatFit)
{
    // A request fits when nothing is taken or when the sum stays within the budget. Two rows guard
    // the arithmetic: with 500 taken of 100, budget minus taken would wrap around, and in the last
    // row taken plus bytes wraps to 0 and would seem to fit.
    const struct { std::uint64_t taken; std::uint64_t bytes; std::uint64_t budget; bool fits; } cases[] = {
        {0, 50, 100, true},  {50, 50, 100, true}, {51, 50, 100, false}, {0, 500, 100, true},
        {1, 500, 100, false}, {500, 1, 100, false}, {0, 0, 0, true},     {~0ull - 1, 2, ~0ull, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tc::MemoryBudget::fits(c.taken, c.bytes, c.budget), c.fits)
            << c.taken << " taken, " << c.bytes << " more, budget " << c.budget;

    // Six takers of 40 under a budget of 100 never hold more than 80 at once, and a taker
    // larger than the budget holds it alone. Each holds its share until every other taker
    // holds one too, has given its back, or has been turned away (it asked the cancel check
    // again after waiting), so the shares overlap as far as the budget lets them however the
    // threads are scheduled.
    tc::MemoryBudget budget(100);
    const std::vector<std::uint64_t> sizes = {40, 40, 40, 500, 40, 40, 40};
    const std::size_t n = sizes.size();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> asked(n, 0);
    enum State { WAITING, HOLDING, DONE };
    std::vector<State> state(n, WAITING);
    std::uint64_t held = 0;
    std::uint64_t most = 0;
    int takers = 0;
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < n; ++k) {
        threads.emplace_back([&, k] {
            const std::uint64_t bytes = sizes[k];
            // take() calls this check while it waits. Returning false means go on, and a count of
            // 2 or more tells the other threads that this one was turned away at least once.
            const auto ask = [&] {
                {
                    std::lock_guard lock(mutex);
                    ++asked[k];
                }
                changed.notify_all();
                return false;
            };
            ASSERT_GT(budget.take(bytes, ask), 0);
            {
                std::unique_lock lock(mutex);
                held += bytes;
                ++takers;
                state[k] = HOLDING;
                if (bytes <= 100)
                    most = std::max(most, held);
                else
                    EXPECT_EQ(takers, 1) << "the large taker shares the budget";
                changed.notify_all();
                // Threads that are WAITING and have asked fewer than twice are the ones still to
                // be waited for. Waiting for a refused thread to hold a share could deadlock, as
                // it may need the share held here.
                changed.wait(lock, [&] {
                    for (std::size_t j = 0; j < n; ++j)
                        if (j != k && state[j] == WAITING && asked[j] < 2)
                            return false;
                    return true;
                });
                // The share leaves the count before give_back(), because a thread let in by
                // give_back() adds its own at once and the sum could otherwise read 120.
                held -= bytes;
                --takers;
                state[k] = DONE;
            }
            changed.notify_all();
            budget.give_back(bytes);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_LE(most, 80u);
    // A wait for the budget ends when the cancel check says so.
    tc::MemoryBudget full(10);
    // The first call takes the whole budget with an empty check, so the second does not fit and
    // ends with 0 as its check says stop.
    ASSERT_EQ(full.take(10, {}), 1);
    EXPECT_EQ(full.take(5, [] { return true; }), 0);

    const auto convert = [](std::uint64_t budget_bytes) {
        qor::test::TempDir dir;
        save(filled(2048, 1024, QImage::Format_RGB32, Qt::red), dir / "Tile_2K-PNG_Color.png");
        save(filled(2048, 2048, QImage::Format_Grayscale8, QColor(90, 90, 90)), dir / "Tile_2K-PNG_AO.png");
        write_jxl(dir / "Tile_2K-JXL_Normal.jxl", 300, 200, 3, 16,
                  qor::test::images::pattern_samples(300, 200, 3, 65535));
        tc::ConvertOptions options;
        options.memory_budget = budget_bytes;
        EXPECT_EQ(tc::convert_textures(dir.path(), "2K", "1K", "PNG", options), 3);
        std::vector<std::string> contents;
        for (const std::string& name : names_in(dir.path()))
            contents.push_back(name + " " + qor::test::read_file(dir / name));
        return contents;
    };
    // With a budget of 1 byte no map fits beside another, so they run one at a time; the names and
    // bytes must still equal those made with MEMORY_BUDGET.
    EXPECT_EQ(convert(1), convert(tc::MEMORY_BUDGET));
}
