/*
 * Checks how map files are read into images that fit a given box. One function returns the picture
 * or a null image, the other also reports a status and the declared size, and refuses large files
 * that the first still reads. The files are made in temporary folders, including ones that must
 * not be opened or fully decoded.
 */
#include <chrono>
#include <filesystem>

#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>

#include "qor/ui/dialogs/import_rules.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace qor::ui;
using qor::test::TempDir;

TEST(ImportRules, ReadsMapsAtTheFittedSize)
{
    TempDir dir;
    qor::test::write_image(dir / "wide.png", QSize(2048, 1024));
    qor::test::write_image(dir / "small.jpg", QSize(64, 64), Qt::red, "JPEG");
    qor::test::write_image(dir / "tall.jpg", QSize(600, 1200), Qt::blue, "JPEG");
    qor::test::write_png16(dir / "deep.png", QSize(512, 512), QColor(200, 100, 50));
    // The larger side ends at 256 and the shape is kept, so 600 x 1200 gives 128 x 256. Small
    // pictures are enlarged: 64 x 64 gives 256 x 256.
    qor::test::write_large_png(dir / "huge.png", 8192, 8192, QColor(10, 120, 230));
    const struct {
        const char* name;
        QSize size;
    } cases[] = {
        {"wide.png", {256, 128}}, {"small.jpg", {256, 256}}, {"tall.jpg", {128, 256}},
        {"deep.png", {256, 256}}, {"huge.png", {256, 256}},
    };
    for (const auto& c : cases) {
        const QImage image = read_fitted(dir / c.name, QSize(256, 256));
        EXPECT_EQ(image.size(), c.size) << c.name;
    }
    const QImage huge = read_fitted(dir / "huge.png", QSize(96, 96));
    EXPECT_EQ(huge.pixelColor(48, 48), QColor(10, 120, 230));
}

TEST(ImportRules, OnlyAbsolutePathsToRegularFilesAreRead)
{
    TempDir dir;
    qor::test::write_corrupt_image(dir / "broken.png");
    qor::test::make_fifo(dir / "pipe.png");
    fs::create_directories(dir / "folder.png");
    qor::test::write_image(dir / "real.png", QSize(8, 8));
    fs::create_symlink(dir / "real.png", dir / "link.png");

    // The time limit catches a read that hangs: a FIFO without a writer blocks on opening, and
    // /dev/zero has no end. A symbolic link to a regular file is accepted.
    const auto start = std::chrono::steady_clock::now();
    for (const fs::path& p : {dir / "broken.png", dir / "pipe.png", dir / "folder.png", dir / "missing.png",
                              fs::path("real.png"), fs::path("/dev/zero")})
        EXPECT_TRUE(read_fitted(p, QSize(96, 96)).isNull()) << p;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // the FIFO was not opened
    EXPECT_FALSE(read_fitted(dir / "link.png", QSize(96, 96)).isNull());
}

TEST(ImportRules, MapsBeyondThePreviewBoundAreReadWithinConversionsOwnLimit)
{
    // Qt's allocation limit holds for the whole process, so reading with another bound must leave
    // it as it was.
    const int qt_limit = QImageReader::allocationLimit();
    TempDir dir;
    // 16 bits a channel: more pixel memory than one preview may take, well within conversion's.
    qor::test::write_png16(dir / "deep.png", QSize(2100, 2100), QColor(200, 100, 50));
    qor::test::write_file(dir / "vast.png", qor::test::png_declaring(60000, 60000));

    // 2100 x 2100 pixels at four 16-bit channels take about 35 million bytes. The preview refuses
    // that, while the reader for conversion returns the fitted picture.
    EXPECT_EQ(fitted_preview(dir / "deep.png", QSize(96, 96)).status, PreviewImage::Status::too_large);
    const QImage deep = read_fitted(dir / "deep.png", QSize(256, 256));
    EXPECT_EQ(deep.size(), QSize(256, 256));
    EXPECT_EQ(deep.pixelColor(128, 128), QColor(200, 100, 50));

    const PreviewImage vast = fitted_preview(dir / "vast.png", QSize(96, 96));
    EXPECT_EQ(vast.status, PreviewImage::Status::too_large);
    EXPECT_EQ(vast.declared, QSize(60000, 60000));
    EXPECT_TRUE(read_fitted(dir / "vast.png", QSize(256, 256)).isNull());
    EXPECT_EQ(QImageReader::allocationLimit(), qt_limit);
}
