// Pixel goldens of the texture converter: every kind of input map through every way out
// (scaled or not, PNG, JPEG or the source's own format, the derived roughness map), each
// output decoded and hashed. The table was recorded from the converter as it wrote PNG
// through Qt and scaled every map through Qt's 8-bit or 64-bit formats, a map with alpha
// premultiplied and brought back by the converter's own integer steps (Qt's conversion back
// rounds differently on different processors); faster writers and scalers must give the
// same pixels, the same pixel format and the same PNG bit depth and colour type.
//
// QOR_PRINT_GOLDENS=1 prints the table as the code now computes it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>

#include "qor/core/textures/texture_convert.h"
#include "tests/core/textures/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace tc = qor::core::texture_convert;
namespace images = qor::test::images;

namespace {

// The width is not a multiple of 4, so a row of 8-bit or 16-bit grey samples ends in padding:
// QImage aligns rows to 4 bytes, and 157 bytes take 160. Code that walks pixels here therefore
// asks for each row by scanLine.
constexpr int W = 157;
constexpr int H = 101;
// The size limit handed to the scaling runs. The longer side becomes 48 and the shorter follows
// it: 101 * 48 / 157 is 30.9, which the table records as 30, the fraction dropped.
constexpr int SMALL = 48;

// One output of the converter as it looks once decoded again, or one row of the table. The name
// joins the input's file name and the operation, as in "g8.png PNG scaled", so a failing row says
// which run to look at.
struct Golden {
    std::string name;
    int width;
    int height;
    // The QImage::Format number of the decoded output: 1 is Mono, 3 Indexed8, 4 RGB32, 5 ARGB32,
    // 24 Grayscale8, 25 RGBX64, 26 RGBA64 and 28 Grayscale16.
    int format;
    // Bit depth and colour type as the PNG header states them; both stay 0 for an output that is
    // not a PNG, such as the scaled rgb.bmp kept in its own format.
    int png_depth;
    int png_colour;
    std::uint64_t hash;

    bool operator==(const Golden&) const = default;
};

// Rows are matched to runs by position, not by name, so their order must follow make_inputs and,
// within an input, the order of the run calls in the test. A new input or operation needs its rows
// inserted at the same place. A .png or .jpg input has five rows, the .bmp six and a .jxl four, 98
// in all.
const std::vector<Golden>& recorded()
{
    static const std::vector<Golden> table = {
        {"g8.png PNG scaled", 48, 30, 24, 8, 0, 0x89226bea11abfff7ull},
        {"g8.png JPG scaled", 48, 30, 24, 0, 0, 0xc6447925740e8bcfull},
        {"g8.png JPG as is", 157, 101, 24, 0, 0, 0x35889cdd82ecb593ull},
        {"g8.png own format scaled", 48, 30, 24, 8, 0, 0x89226bea11abfff7ull},
        {"g8.png roughness", 157, 101, 24, 8, 0, 0x3f4ed050fe14e7dfull},
        {"g16.png PNG scaled", 48, 30, 28, 16, 0, 0xd9a93c1491a6bf4eull},
        {"g16.png JPG scaled", 48, 30, 24, 0, 0, 0x0c3057abcc3253ebull},
        {"g16.png JPG as is", 157, 101, 24, 0, 0, 0x83ee10d29a77fccdull},
        {"g16.png own format scaled", 48, 30, 28, 16, 0, 0xd9a93c1491a6bf4eull},
        {"g16.png roughness", 157, 101, 28, 16, 0, 0xc3268e1138fc13f4ull},
        {"rgb8.png PNG scaled", 48, 30, 4, 8, 2, 0x245470d3b2a8cdb1ull},
        {"rgb8.png JPG scaled", 48, 30, 4, 0, 0, 0xeb3204a61c259721ull},
        {"rgb8.png JPG as is", 157, 101, 4, 0, 0, 0xb763306da3772761ull},
        {"rgb8.png own format scaled", 48, 30, 4, 8, 2, 0x245470d3b2a8cdb1ull},
        {"rgb8.png roughness", 157, 101, 4, 8, 2, 0x1733d1e5ff3f6f93ull},
        {"rgba8.png PNG scaled", 48, 30, 5, 8, 6, 0x97ccdc3d8464c8e9ull},
        {"rgba8.png JPG scaled", 48, 30, 4, 0, 0, 0xeb3204a61c259721ull},
        {"rgba8.png JPG as is", 157, 101, 4, 0, 0, 0xb763306da3772761ull},
        {"rgba8.png own format scaled", 48, 30, 5, 8, 6, 0x97ccdc3d8464c8e9ull},
        {"rgba8.png roughness", 157, 101, 5, 8, 6, 0x5bf42f6fa992a413ull},
        {"rgb16.png PNG scaled", 48, 30, 25, 16, 2, 0x021ce0c9f00664e5ull},
        {"rgb16.png JPG scaled", 48, 30, 4, 0, 0, 0xfc33ad38b9798da5ull},
        {"rgb16.png JPG as is", 157, 101, 4, 0, 0, 0x3464503bce2650c9ull},
        {"rgb16.png own format scaled", 48, 30, 25, 16, 2, 0x021ce0c9f00664e5ull},
        {"rgb16.png roughness", 157, 101, 25, 16, 2, 0x9da06232d050c842ull},
        {"rgba16.png PNG scaled", 48, 30, 26, 16, 6, 0xb404a7ea640fc560ull},
        {"rgba16.png JPG scaled", 48, 30, 4, 0, 0, 0xfc33ad38b9798da5ull},
        {"rgba16.png JPG as is", 157, 101, 4, 0, 0, 0x3464503bce2650c9ull},
        {"rgba16.png own format scaled", 48, 30, 26, 16, 6, 0xb404a7ea640fc560ull},
        {"rgba16.png roughness", 157, 101, 26, 16, 6, 0xc61572fd13b0fe42ull},
        {"pal.png PNG scaled", 48, 30, 3, 8, 3, 0xd623c9b907b2654bull},
        {"pal.png JPG scaled", 48, 30, 4, 0, 0, 0xa54e17051eacc19bull},
        {"pal.png JPG as is", 157, 101, 4, 0, 0, 0x297e8d7e6cf6ec5dull},
        {"pal.png own format scaled", 48, 30, 3, 8, 3, 0xd623c9b907b2654bull},
        {"pal.png roughness", 157, 101, 5, 8, 6, 0x93e943f497aac113ull},
        {"mono.png PNG scaled", 48, 30, 1, 1, 3, 0xd8d5c743a155d1b3ull},
        {"mono.png JPG scaled", 48, 30, 4, 0, 0, 0xb703e7118cdcd471ull},
        {"mono.png JPG as is", 157, 101, 4, 0, 0, 0xa56b5987f8a1adffull},
        {"mono.png own format scaled", 48, 30, 1, 1, 3, 0xd8d5c743a155d1b3ull},
        {"mono.png roughness", 157, 101, 24, 8, 0, 0xa490b34a93158cf7ull},
        {"ga8.png PNG scaled", 48, 30, 5, 8, 6, 0x8d26bdb21d87c603ull},
        {"ga8.png JPG scaled", 48, 30, 4, 0, 0, 0xc6447925740e8bcfull},
        {"ga8.png JPG as is", 157, 101, 4, 0, 0, 0x35889cdd82ecb593ull},
        {"ga8.png own format scaled", 48, 30, 5, 8, 6, 0x8d26bdb21d87c603ull},
        {"ga8.png roughness", 157, 101, 5, 8, 6, 0x447942bfc16900e9ull},
        {"ga16.png PNG scaled", 48, 30, 26, 16, 6, 0x61f0b7a67a948ad8ull},
        {"ga16.png JPG scaled", 48, 30, 4, 0, 0, 0x0c3057abcc3253ebull},
        {"ga16.png JPG as is", 157, 101, 4, 0, 0, 0x83ee10d29a77fccdull},
        {"ga16.png own format scaled", 48, 30, 26, 16, 6, 0x61f0b7a67a948ad8ull},
        {"ga16.png roughness", 157, 101, 26, 16, 6, 0x98cecbbe21653d60ull},
        {"rgb.jpg PNG scaled", 48, 30, 4, 8, 2, 0x422d2220118d595bull},
        {"rgb.jpg PNG as is", 157, 101, 4, 8, 2, 0x8e0a14324e3c0581ull},
        {"rgb.jpg JPG scaled", 48, 30, 4, 0, 0, 0x8ee2ee5789ca36abull},
        {"rgb.jpg own format scaled", 48, 30, 4, 0, 0, 0x8ee2ee5789ca36abull},
        {"rgb.jpg roughness", 157, 101, 4, 8, 2, 0xeb4d9048b194563full},
        {"grey.jpg PNG scaled", 48, 30, 24, 8, 0, 0xab65806be5d91ff5ull},
        {"grey.jpg PNG as is", 157, 101, 24, 8, 0, 0xb91683e8a0253691ull},
        {"grey.jpg JPG scaled", 48, 30, 24, 0, 0, 0x8fe15b15d7dae495ull},
        {"grey.jpg own format scaled", 48, 30, 24, 0, 0, 0x8fe15b15d7dae495ull},
        {"grey.jpg roughness", 157, 101, 24, 8, 0, 0xf33fadde6a1244e3ull},
        {"rgb.bmp PNG scaled", 48, 30, 4, 8, 2, 0x245470d3b2a8cdb1ull},
        {"rgb.bmp PNG as is", 157, 101, 4, 8, 2, 0xa8f787eb36b91b6dull},
        {"rgb.bmp JPG scaled", 48, 30, 4, 0, 0, 0xeb3204a61c259721ull},
        {"rgb.bmp JPG as is", 157, 101, 4, 0, 0, 0xb763306da3772761ull},
        {"rgb.bmp own format scaled", 48, 30, 4, 0, 0, 0x245470d3b2a8cdb1ull},
        {"rgb.bmp roughness", 157, 101, 4, 8, 2, 0x1733d1e5ff3f6f93ull},
        {"c1b8.jxl PNG scaled", 48, 30, 24, 8, 0, 0x89226bea11abfff7ull},
        {"c1b8.jxl PNG as is", 157, 101, 24, 8, 0, 0xe1edbbd50e6a4c2dull},
        {"c1b8.jxl JPG scaled", 48, 30, 24, 0, 0, 0xc6447925740e8bcfull},
        {"c1b8.jxl JPG as is", 157, 101, 24, 0, 0, 0x35889cdd82ecb593ull},
        {"c1b16.jxl PNG scaled", 48, 30, 28, 16, 0, 0xd9a93c1491a6bf4eull},
        {"c1b16.jxl PNG as is", 157, 101, 28, 16, 0, 0x0876dfee3b4f1276ull},
        {"c1b16.jxl JPG scaled", 48, 30, 24, 0, 0, 0x0c3057abcc3253ebull},
        {"c1b16.jxl JPG as is", 157, 101, 24, 0, 0, 0x83ee10d29a77fccdull},
        {"c2b8.jxl PNG scaled", 48, 30, 5, 8, 6, 0x8d26bdb21d87c603ull},
        {"c2b8.jxl PNG as is", 157, 101, 5, 8, 6, 0xd18e04d027ac0ac7ull},
        {"c2b8.jxl JPG scaled", 48, 30, 4, 0, 0, 0xc6447925740e8bcfull},
        {"c2b8.jxl JPG as is", 157, 101, 4, 0, 0, 0x35889cdd82ecb593ull},
        {"c2b16.jxl PNG scaled", 48, 30, 26, 16, 6, 0x61f0b7a67a948ad8ull},
        {"c2b16.jxl PNG as is", 157, 101, 26, 16, 6, 0xd15275311655c912ull},
        {"c2b16.jxl JPG scaled", 48, 30, 4, 0, 0, 0x0c3057abcc3253ebull},
        {"c2b16.jxl JPG as is", 157, 101, 4, 0, 0, 0x83ee10d29a77fccdull},
        {"c3b8.jxl PNG scaled", 48, 30, 4, 8, 2, 0x245470d3b2a8cdb1ull},
        {"c3b8.jxl PNG as is", 157, 101, 4, 8, 2, 0xa8f787eb36b91b6dull},
        {"c3b8.jxl JPG scaled", 48, 30, 4, 0, 0, 0xeb3204a61c259721ull},
        {"c3b8.jxl JPG as is", 157, 101, 4, 0, 0, 0xb763306da3772761ull},
        {"c3b16.jxl PNG scaled", 48, 30, 25, 16, 2, 0x021ce0c9f00664e5ull},
        {"c3b16.jxl PNG as is", 157, 101, 25, 16, 2, 0x82e3a7bd3325a4e4ull},
        {"c3b16.jxl JPG scaled", 48, 30, 4, 0, 0, 0xfc33ad38b9798da5ull},
        {"c3b16.jxl JPG as is", 157, 101, 4, 0, 0, 0x3464503bce2650c9ull},
        {"c4b8.jxl PNG scaled", 48, 30, 5, 8, 6, 0xfbdb9385a51489f7ull},
        {"c4b8.jxl PNG as is", 157, 101, 5, 8, 6, 0xe1e7eb8a4497e163ull},
        {"c4b8.jxl JPG scaled", 48, 30, 4, 0, 0, 0xeb3204a61c259721ull},
        {"c4b8.jxl JPG as is", 157, 101, 4, 0, 0, 0xb763306da3772761ull},
        {"c4b16.jxl PNG scaled", 48, 30, 26, 16, 6, 0x8a165f2682781552ull},
        {"c4b16.jxl PNG as is", 157, 101, 26, 16, 6, 0x08508387af8b4dc1ull},
        {"c4b16.jxl JPG scaled", 48, 30, 4, 0, 0, 0xfc33ad38b9798da5ull},
        {"c4b16.jxl JPG as is", 157, 101, 4, 0, 0, 0x3464503bce2650c9ull},
    };
    return table;
}

// Fills a W x H image from the shared pattern: one channel gives grey, three give opaque colour,
// four add alpha. Grey with alpha cannot be asked for here, since two channels would still take
// green and blue from the pattern.
QImage from_samples(QImage::Format format, int channels, int max)
{
    QImage img(W, H, format);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int r = images::pattern(x, y, 0, max);
            const int g = channels > 1 ? images::pattern(x, y, 1, max) : r;
            const int b = channels > 1 ? images::pattern(x, y, 2, max) : r;
            // The OR sets the low bits, so alpha is at least 63 of 255 or 16383 of 65535 and
            // premultiplying never wipes out a pixel's colour. As max is all ones in binary, the
            // result cannot exceed it: 128 | 63 is 191. The four-channel JPEG XL inputs take the
            // pattern's alpha unchanged, which is why their PNG hashes differ from those of
            // rgba8.png and rgba16.png.
            const int a = channels == 4 ? images::pattern(x, y, 3, max) | (max / 4) : max;
            // The QColor constructor takes components of 0 to 255 only; 16-bit samples have to go
            // through fromRgba64 to keep their low byte.
            if (max == 255)
                img.setPixelColor(x, y, QColor(r, g, b, a));
            else
                img.setPixelColor(x, y, QColor::fromRgba64(r, g, b, a));
        }
    return img;
}

// ASSERT_TRUE needs a function returning void and leaves only this one, so after a failed save the
// test is marked as failed but make_inputs goes on. Without a format Qt chooses one from the
// file's suffix.
void save(const QImage& img, const fs::path& path, const char* format = nullptr)
{
    ASSERT_TRUE(img.save(QString::fromStdString(path.string()), format)) << path;
}

// One file of every kind of map a pack may bring.
std::vector<fs::path> make_inputs(const fs::path& dir)
{
    std::vector<fs::path> out;
    // Records the path and hands it back for the writer in the same statement, so the order of the
    // calls below is the order of the inputs and thus of the table.
    const auto add = [&](const std::string& name) {
        out.push_back(dir / name);
        return dir / name;
    };
    save(from_samples(QImage::Format_Grayscale8, 1, 255), add("g8.png"));
    {
        // The samples are stored straight into the rows, so each pixel holds the pattern's 16-bit
        // value without passing through a colour.
        QImage g16(W, H, QImage::Format_Grayscale16);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                reinterpret_cast<std::uint16_t*>(g16.scanLine(y))[x] = images::pattern(x, y, 0, 65535);
        save(g16, add("g16.png"));
    }
    save(from_samples(QImage::Format_RGB888, 3, 255), add("rgb8.png"));
    save(from_samples(QImage::Format_ARGB32, 4, 255), add("rgba8.png"));
    save(from_samples(QImage::Format_RGBX64, 3, 65535), add("rgb16.png"));
    save(from_samples(QImage::Format_RGBA64, 4, 65535), add("rgba16.png"));
    {
        // Sixteen colours, with indices drawn from 0 to 15 so that each has an entry. Entry 3 is
        // (48, 228, 231) with alpha 128: that one translucent colour makes the palette carry
        // alpha, and the roughness map derived from it is recorded as 8-bit RGBA (colour type 6),
        // while the scaled PNG stays paletted.
        QImage pal(W, H, QImage::Format_Indexed8);
        QList<QRgb> colours;
        for (int k = 0; k < 16; ++k)
            colours.push_back(qRgba(k * 16, 255 - k * 9, (k * 77) % 256, k == 3 ? 128 : 255));
        pal.setColorTable(colours);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                pal.scanLine(y)[x] = static_cast<uchar>(images::pattern(x, y, 0, 15));
        save(pal, add("pal.png"));
    }
    {
        // For this format setPixel takes an index into the colour table, not a colour: 0 is black
        // and 1 is white. Scaling to PNG keeps one bit per pixel, whereas the roughness map comes
        // out as 8-bit grey.
        QImage mono(W, H, QImage::Format_Mono);
        mono.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                mono.setPixel(x, y, images::pattern(x, y, 0, 1));
        save(mono, add("mono.png"));
    }
    // QImage has no format for grey with alpha, so the fixture writer makes these two files
    // directly with PNG colour type 4. The converter's PNG outputs for them are recorded as colour
    // type 6.
    images::write_png(add("ga8.png"), W, H, 8, 4, images::pattern_samples(W, H, 2, 255));
    images::write_png(add("ga16.png"), W, H, 16, 4, images::pattern_samples(W, H, 2, 65535));
    save(from_samples(QImage::Format_RGB888, 3, 255), add("rgb.jpg"), "JPEG");
    save(from_samples(QImage::Format_Grayscale8, 1, 255), add("grey.jpg"), "JPEG");
    save(from_samples(QImage::Format_RGB32, 3, 255), add("rgb.bmp"), "BMP");
    // Eight files, c1b8.jxl to c4b16.jxl. Where the samples equal those of a PNG input the hashes
    // agree too: c1b8.jxl and g8.png share the one for "PNG scaled".
    for (int channels = 1; channels <= 4; ++channels)
        for (int bits : {8, 16})
            images::write_jxl(add("c" + std::to_string(channels) + "b" + std::to_string(bits) + ".jxl"), W, H,
                              channels, bits, images::pattern_samples(W, H, channels, bits == 8 ? 255 : 65535));
    return out;
}

// FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64, so the order
// of the bytes counts. Passing the previous result as h continues a hash, which lets an image be
// fed row by row.
std::uint64_t fnv(const void* data, std::size_t size, std::uint64_t h)
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t k = 0; k < size; ++k)
        h = (h ^ p[k]) * 0x100000001b3ull;
    return h;
}

// Decodes an output through Qt rather than the converter's own reader. A file Qt cannot decode
// gives a null image, hence size 0 x 0, format 0 and an untouched starting hash, which then fails
// against its row.
Golden describe(const std::string& name, const fs::path& output)
{
    QImageReader reader(QString::fromStdString(output.string()));
    reader.setAutoTransform(false);
    const QImage img = reader.read();
    Golden g{name, img.width(), img.height(), static_cast<int>(img.format()), 0, 0, 0xcbf29ce484222325ull};
    const std::string bytes = qor::test::read_file(output);
    // The letters PNG follow the first signature byte. After the 8-byte signature come the header
    // chunk's length and type, then width and height at 16 to 23, so depth is byte 24 and colour
    // type byte 25. They are read from the file because the decoded image hides them: colour types
    // 4 and 6 can both arrive as ARGB32.
    if (bytes.size() > 26 && bytes.compare(1, 3, "PNG") == 0) {
        g.png_depth = static_cast<unsigned char>(bytes[24]);
        g.png_colour = static_cast<unsigned char>(bytes[25]);
    }
    // Hashing one common format makes the hash depend on colour alone, while Golden's format field
    // checks the layout separately. The JPEGs of g8.png and ga8.png thus share a hash though one
    // decodes as Grayscale8 and the other as RGB32. A pixel takes 8 bytes in this format.
    const QImage canonical = img.convertToFormat(QImage::Format_RGBA64);
    for (int y = 0; y < canonical.height(); ++y)
        g.hash = fnv(canonical.constScanLine(y), static_cast<std::size_t>(canonical.width()) * 8, g.hash);
    return g;
}

// Writes a row just as the table spells it, so printed lines can be pasted in, and a failed
// comparison shows both rows whole. The hash is padded to 16 digits, keeping the leading zero of
// 0x021ce0c9f00664e5.
std::string row_text(const Golden& g)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "{\"%s\", %d, %d, %d, %d, %d, 0x%016llxull},", g.name.c_str(), g.width,
                  g.height, g.format, g.png_depth, g.png_colour, static_cast<unsigned long long>(g.hash));
    return buf;
}

}  // namespace

// Makes the inputs once, puts each through its operations, and compares only after all the runs,
// so one execution reports every row that changed.
TEST(TextureConvertGoldens, EveryInputAndOutputKeepsItsPixels)
{
    qor::test::TempDir dir;
    fs::create_directories(dir / "in");
    const std::vector<fs::path> inputs = make_inputs(dir / "in");

    std::vector<Golden> actual;
    int n = 0;
    // Runs one operation on a fresh copy of the input and records what it wrote.
    const auto run = [&](const fs::path& input, const std::string& op,
                         const std::function<fs::path(const fs::path&)>& fn) {
        // A numbered directory per run keeps outputs of the same name apart, such as
        // QOR_Roughness.png, which every roughness run writes. The copy keeps the input's file
        // name and with it the suffix.
        const fs::path work = dir / ("w" + std::to_string(n++));
        fs::create_directories(work);
        const fs::path copy = work / input.filename();
        fs::copy_file(input, copy);
        const fs::path output = fn(copy);
        actual.push_back(describe(input.filename().string() + " " + op, output));
    };
    for (const fs::path& input : inputs) {
        const std::string suffix = input.extension().string();
        for (const char* fmt : {"PNG", "JPG"}) {
            run(input, std::string(fmt) + " scaled",
                [&](const fs::path& p) { return tc::convert_one(p, SMALL, "1K", fmt).path; });
            // An input already in the target format has no "as is" run: g8.png gets only the JPG
            // one, rgb.bmp gets both. The limit of 4096 is far above 157, so these runs change the
            // format and leave the size at 157 x 101.
            const bool same = suffix == (std::string(fmt) == "PNG" ? ".png" : ".jpg");
            if (!same)
                run(input, std::string(fmt) + " as is",
                    [&](const fs::path& p) { return tc::convert_one(p, 4096, "1K", fmt).path; });
        }
        // JPEG XL inputs are covered only by conversion to PNG and JPG, so their four rows end
        // here.
        if (suffix == ".jxl")
            continue;
        run(input, "own format scaled", [&](const fs::path& p) { return tc::scale_one(p, SMALL, "", "").path; });
        run(input, "roughness", [&](const fs::path& p) {
            const fs::path out = p.parent_path() / "QOR_Roughness.png";
            // This lambda returns a path, so only EXPECT can be used in it; ASSERT would need a
            // void return.
            EXPECT_TRUE(tc::gloss_to_roughness(p, out)) << p;
            return out;
        });
    }

    // Only the variable's presence counts, so even a value of 0 prints. Printing comes before the
    // checks, so the new table is available when the number of rows no longer matches.
    if (std::getenv("QOR_PRINT_GOLDENS") != nullptr)
        for (const Golden& g : actual)
            std::printf("        %s\n", row_text(g).c_str());
    // Stops here on a different count, since the loop indexes both lists with the same k and would
    // run past the end of a shorter table.
    ASSERT_EQ(actual.size(), recorded().size());
    for (std::size_t k = 0; k < actual.size(); ++k)
        EXPECT_EQ(row_text(actual[k]), row_text(recorded()[k]));
}
