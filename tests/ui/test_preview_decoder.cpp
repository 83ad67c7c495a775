/*
 * Feeds encoded pictures to the preview decoder and checks the status, size and reason it answers.
 * The helpers build inputs that differ in one respect, such as progressive against baseline JPEG
 * or a cut stream against a whole one. Three concerns are covered in turn: decoding at the shown
 * size, refusing by declared size, and telling incomplete data from data that is no image.
 * ScopedImageLimit moves Qt's own allocation limit during the first two tests, so that the
 * decoder's behaviour can be told apart from Qt's.
 */
#include <ostream>
#include <string>

#include <QBuffer>
#include <QImageWriter>
#include <gtest/gtest.h>

#include "qor/ui/widgets/preview_decoder.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

using qor::test::ScopedImageLimit;
using qor::ui::decode_preview;
using qor::ui::PreviewImage;
using Status = PreviewImage::Status;

namespace qor::ui {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace that
// encloses PreviewImage. Failed comparisons then print a name and not a number.
void PrintTo(PreviewImage::Status status, std::ostream* out)
{
    // Indexed by the enumerator's value: the order must follow the enum, and a new status needs an
    // entry here.
    const char* names[] = {"ok", "not_an_image", "broken", "too_large"};
    *out << names[static_cast<int>(status)];
}

}  // namespace qor::ui

namespace {

const QSize CARD(256, 256);

std::string progressive_jpeg(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // Has to be set before write(), which encodes the picture with the options known by then.
    writer.setProgressiveScanWrite(true);
    writer.write(image);
    return bytes.toStdString();
}

std::string png16(int width, int height)
{
    // Sixteen bits for each of four channels make 8 bytes a pixel, so 1024 x 1024 takes 8 MB when
    // read whole, twice the 4 MB limit it is tested under.
    QImage image(width, height, QImage::Format_RGBA64);
    image.fill(Qt::darkCyan);
    return qor::test::encode_image(image, "PNG");
}

}  // namespace

TEST(PreviewDecoder, ReadsALargePictureOnlyAtTheSizeShown)
{
    // Qt's own limit at 8 MB: reading any of these whole would fail, so a picture that comes
    // back was never made at full size.
    const ScopedImageLimit low(8);
    // The shown size keeps the proportions inside the card: 5000 x 2000 shrinks by 256 / 5000, and
    // 2000 * 256 / 5000 = 102.4 gives 102. A picture that already fits is not enlarged.
    const struct {
        const char* name;
        std::string bytes;
        QSize shown;
    } cases[] = {
        {"8-bit PNG of 8192 squared", qor::test::large_png_bytes(8192, 8192), {256, 256}},
        {"8-bit PNG of 5000 x 2000", qor::test::large_png_bytes(5000, 2000), {256, 102}},
        {"JPEG of 2048 squared", qor::test::jpeg_bytes(2048, 2048), {256, 256}},
        {"a small PNG stays as it is", qor::test::png_bytes(100, 40), {100, 40}},
    };
    for (const auto& c : cases) {
        const PreviewImage preview = decode_preview(c.bytes, CARD);
        EXPECT_TRUE(preview.ok()) << c.name << ": " << preview.reason.toStdString();
        EXPECT_EQ(preview.image.size(), c.shown) << c.name;
    }
    const qor::test::TempDir dir;
    qor::test::write_file(dir.path() / "map.png", qor::test::large_png_bytes(4096, 4096));
    // The file route is held to the same low limit. A square picture in a 300 x 200 box is bound
    // by the height, hence 200 x 200.
    const PreviewImage from_file = qor::ui::decode_preview_file(QString::fromStdString((dir.path() / "map.png").string()),
                                                                QSize(300, 200));
    EXPECT_EQ(from_file.image.size(), QSize(200, 200));
}

TEST(PreviewDecoder, RefusesFromTheHeaderWhatWouldTakeMoreThanItsOwnLimit)
{
    // Qt's own limit raised as texture conversion leaves it: the decoder's limit still holds.
    const ScopedImageLimit raised(4096);
    // Both JPEG cases encode these same pixels, so their different outcomes come from the encoding
    // alone.
    const QImage photo = qor::test::noise_image(1024, 1024);
    // The picture one pixel too wide is a single row high, so it tests the bound on a side and not
    // the area. At card size a picture needs 256 * 256 * 4 = 262,144 bytes, far below the
    // 4,194,304 of "4 << 20".
    const struct {
        const char* name;
        std::string bytes;
        std::int64_t limit;
        Status status;
    } cases[] = {
        {"GIF declaring 8192 squared", qor::test::gif_declaring(8192, 8192), qor::ui::PREVIEW_ALLOCATION_LIMIT,
         Status::too_large},
        {"PNG declaring 60000 squared", qor::test::png_declaring(60000, 60000), qor::ui::PREVIEW_ALLOCATION_LIMIT,
         Status::too_large},
        {"PNG one pixel wider than the bound", qor::test::png_declaring(qor::ui::PREVIEW_MAX_SIDE + 1, 1),
         qor::ui::PREVIEW_ALLOCATION_LIMIT, Status::too_large},
        // Read whole (16-bit PNG, progressive JPEG) against read at card size (8-bit PNG,
        // baseline JPEG), under a limit of 4 MB.
        {"16-bit PNG", png16(1024, 1024), 4 << 20, Status::too_large},
        {"8-bit PNG", qor::test::png_bytes(1024, 1024), 4 << 20, Status::ok},
        {"progressive JPEG", progressive_jpeg(photo), 4 << 20, Status::too_large},
        {"baseline JPEG", qor::test::encode_image(photo, "JPEG"), 4 << 20, Status::ok},
    };
    for (const auto& c : cases) {
        const PreviewImage preview = decode_preview(c.bytes, CARD, c.limit);
        EXPECT_EQ(preview.status, c.status) << c.name << ": " << preview.reason.toStdString();
        // The image is null exactly when the status is not ok, so a refused picture leaves nothing
        // partial behind.
        EXPECT_EQ(preview.image.isNull(), c.status != Status::ok) << c.name;
    }
    // Called without a limit, so the decoder's default applies. The refusal still carries the
    // declared size and a reason that begins with it.
    const PreviewImage bomb = decode_preview(qor::test::gif_declaring(8192, 8192), CARD);
    EXPECT_EQ(bomb.declared, QSize(8192, 8192));
    EXPECT_TRUE(bomb.reason.startsWith(QString::fromUtf8("declares 8192 × 8192 pixels"))) << bomb.reason.toStdString();
}

TEST(PreviewDecoder, ReportsDataThatDoesNotDecodeCompletely)
{
    const std::string jpeg = qor::test::encode_image(qor::test::noise_image(64, 64), "JPEG");
    const std::string png = qor::test::encode_image(qor::test::noise_image(64, 64), "PNG");
    // A metadata segment holding a whole small JPEG, end marker and all, before the picture.
    const std::string inner = qor::test::jpeg_bytes(8, 8);
    // The segment length is big-endian and counts its own 2 bytes and the 6 of the Exif header,
    // hence the 8. An inner JPEG of 600 bytes would give 608, written as 02 60. The explicit
    // string lengths keep the zero bytes, and the inner picture must stay small enough for a
    // 16-bit length.
    const std::string app1 = std::string("\xFF\xE1", 2) + static_cast<char>((inner.size() + 8) >> 8)
        + static_cast<char>((inner.size() + 8) & 0xFF) + std::string("Exif\0\0", 6) + inner;
    // The segment goes right after the first two bytes, the start marker that must open a JPEG.
    const std::string with_thumbnail = jpeg.substr(0, 2) + app1 + jpeg.substr(2);
    // Being complete is judged by the outer picture. Bytes after its end marker do no harm, while
    // the embedded JPEG's end marker must not vouch for a picture that is itself cut short.
    const struct {
        const char* name;
        std::string bytes;
        Status status;
    } cases[] = {
        {"JPEG", jpeg, Status::ok},
        {"JPEG cut short", jpeg.substr(0, jpeg.size() * 2 / 3), Status::broken},
        {"JPEG without its end marker", jpeg.substr(0, jpeg.size() - 2), Status::broken},
        {"JPEG with bytes after its end", jpeg + "trailing", Status::ok},
        {"JPEG with an embedded one", with_thumbnail, Status::ok},
        {"JPEG with an embedded one, cut short", with_thumbnail.substr(0, with_thumbnail.size() - 200),
         Status::broken},
        {"PNG cut short", png.substr(0, png.size() / 2), Status::broken},
        {"no image", qor::test::not_an_image(), Status::not_an_image},
        {"nothing", "", Status::not_an_image},
    };
    for (const auto& c : cases) {
        const PreviewImage preview = decode_preview(c.bytes, CARD);
        EXPECT_EQ(preview.status, c.status) << c.name << ": " << preview.reason.toStdString();
        EXPECT_EQ(preview.image.isNull(), c.status != Status::ok) << c.name;
    }
}
