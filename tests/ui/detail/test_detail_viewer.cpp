/*
 * Checks how texture maps are decoded into bounded preview images and how the detail panel steps
 * through them. Some tests write image files under a private home and call load_channel_image
 * directly, looking at size, format, colour and refusal. The others hand a TextureSet to a panel,
 * step with channel_next and channel_prev, and compare labels, placeholder text and the decoded
 * image. Decoding runs in the background, so a test has to wait, usually through settled(),
 * between a step and any look at its result.
 */
#include <filesystem>
#include <string>

#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "qor/ui/detail/channel_image.h"
#include "qor/ui/widgets/print_view.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/qt_print.h"
#include "tests/ui/detail/detail_fixture.h"

namespace {

using qor::core::TextureSet;
using qor::test::DetailPanelTest;
using qor::ui::DetailPanel;

// A new QImage holds uninitialised pixels, so the fill is what makes the saved files and their
// expected colours repeatable.
QImage filled(int w, int h, QImage::Format format, const QColor& colour)
{
    QImage image(w, h, format);
    image.fill(colour);
    return image;
}

// Waits until the entry on screen has been decoded (or failed).
bool settled(DetailPanel& panel)
{
    // qWaitFor keeps the event loop running, which lets a finished decode reach the panel. Both
    // signs are needed: no decode pending, and the placeholder text replaced. After 20 seconds it
    // gives false, which callers turn into a fatal failure.
    return QTest::qWaitFor(
        [&] {
            return !panel.channel_loading()
                && panel.widgets().preview->text() != QStringLiteral("Loading\u2026");
        },
        20000);
}

class ChannelViewerTest : public DetailPanelTest {
protected:
    std::string texture(const std::string& name, const QImage& image)
    {
        return save(image, home / "tex" / name);
    }
};

// The longer side becomes 1024 whether the map is larger or smaller, and the other side follows
// the aspect ratio. 100 x 400 grows to 256 x 1024, because 100 * 1024 / 400 = 256. 1500 x 1000
// gives 1000 * 1024 / 1500 = 682.67, which is cut to 682, not rounded.
TEST_F(ChannelViewerTest, LoadsMapsAtTheFittedSize)
{
    QImage grey16(300, 300, QImage::Format_Grayscale16);
    grey16.fill(QColor(128, 128, 128));
    const struct {
        const char* name;
        QImage image;
        bool grey;
        QSize size;
        bool expect_grey;
    } cases[] = {
        {"small.png", filled(512, 512, QImage::Format_RGB32, Qt::red), false, {1024, 1024}, false},
        {"wide.jpg", filled(4096, 2048, QImage::Format_RGB32, Qt::blue), false, {1024, 512}, false},
        {"tall.png", filled(100, 400, QImage::Format_RGB32, Qt::green), false, {256, 1024}, false},
        {"rough16.png", grey16, true, {1024, 1024}, true},
        {"rough_rgb.png", filled(2048, 2048, QImage::Format_RGB32, QColor(200, 100, 50)), true,
            {1024, 1024}, true},
        {"rough_rgb.jpg", filled(1500, 1000, QImage::Format_RGB32, QColor(200, 100, 50)), true,
            {1024, 682}, true},
        {"exact.png", filled(1024, 1024, QImage::Format_ARGB32, Qt::yellow), false, {1024, 1024},
            false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage out
            = qor::ui::load_channel_image(QString::fromStdString(texture(c.name, c.image)), c.grey).image;
        ASSERT_FALSE(out.isNull());
        EXPECT_EQ(out.size(), c.size);
        // Compared as two booleans so that it catches both mistakes: a colour map turned grey, and
        // a map asked for as grey that keeps its colour format. The rough_rgb files have coloured
        // pixels, so for them the conversion has to happen in the loader.
        EXPECT_EQ(out.format() == QImage::Format_Grayscale8, c.expect_grey);
        if (c.expect_grey) {
            EXPECT_EQ(out.depth(), 8);
        }
    }
    // A missing file and an unreadable one both give a null image with an empty refusal. The
    // refusal text is kept for maps turned down for their size, which lets the panel tell the two
    // situations apart.
    for (const char* name : {"none.png", "broken.png"}) {
        if (std::string(name) == "broken.png")
            qor::test::write_file(home / "tex/broken.png", "not a png at all");
        const auto out = qor::ui::load_channel_image(QString::fromStdString((home / "tex" / name).string()), true);
        EXPECT_TRUE(out.image.isNull()) << name;
        EXPECT_TRUE(out.refusal.isEmpty()) << name;
    }
}

// Large maps are brought down by averaging blocks of pixels: fine detail turns into its mean
// instead of aliasing, in every sample layout a decoder hands over.
TEST_F(ChannelViewerTest, LargeMapsAverageTheirDetail)
{
    QImage stripes16(2048, 2048, QImage::Format_Grayscale16);
    for (int y = 0; y < 2048; ++y) {
        // Format_Grayscale16 stores one quint16 per pixel, so the row is written through a cast
        // pointer. Halving 2048 to 1024 puts one black and one white column in each block: (0 +
        // 65535) / 2 is about 32768, or 128 in eight bits. Picking single pixels would give 0 or
        // 255 instead.
        auto* line = reinterpret_cast<quint16*>(stripes16.scanLine(y));
        for (int x = 0; x < 2048; ++x)
            line[x] = x % 2 == 0 ? 0 : 65535;
    }
    // 4096 to 1024 makes blocks of 4 x 4 pixels, eight red and eight blue, so the mean is (127.5,
    // 0, 127.5).
    QImage checks(4096, 4096, QImage::Format_RGB32);
    for (int y = 0; y < 4096; ++y)
        for (int x = 0; x < 4096; ++x)
            checks.setPixel(x, y, (x + y) % 2 == 0 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
    // 2100 is not a multiple of 1024, so this map also covers a reduction by a factor that isn't
    // whole. The green value 32768 of 65535 comes out as 128 of 255.
    QImage deep(2100, 2100, QImage::Format_RGBA64);
    deep.fill(QColor::fromRgba64(qRgba64(65535, 32768, 0, 65535)));
    // Indexed pixels are palette positions, and the mean of two positions is not the mean of their
    // colours. The expected purple therefore appears only if the palette is applied before
    // averaging.
    const QImage indexed = checks.convertToFormat(QImage::Format_Indexed8);
    QImage grey8(3000, 3000, QImage::Format_Grayscale8);
    grey8.fill(200);
    const struct {
        const char* name;
        QImage image;
        bool grey;
        QColor centre;
    } cases[] = {
        {"stripes16.png", stripes16, true, QColor(128, 128, 128)},
        {"checks.png", checks, false, QColor(128, 0, 128)},
        {"deep.png", deep, false, QColor(255, 128, 0)},
        {"indexed.bmp", indexed, false, QColor(128, 0, 128)},
        {"grey8.png", grey8, true, QColor(200, 200, 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage out
            = qor::ui::load_channel_image(QString::fromStdString(texture(c.name, c.image)), c.grey).image;
        ASSERT_FALSE(out.isNull());
        EXPECT_EQ(out.size(), QSize(1024, 1024));
        EXPECT_EQ(out.format() == QImage::Format_Grayscale8, c.grey);
        // One pixel stands for the whole image because each pattern repeats evenly. The tolerance
        // of 2 lets a mean such as 127.5 land on either side.
        const QColor centre = out.pixelColor(512, 512);
        EXPECT_NEAR(centre.red(), c.centre.red(), 2);
        EXPECT_NEAR(centre.green(), c.centre.green(), 2);
        EXPECT_NEAR(centre.blue(), c.centre.blue(), 2);
    }
}

// The viewer reads with a bound of its own: Qt's process-wide limit neither lets a map through
// nor stops one, and stays as it was. A map whose header declares more than the largest
// resolution offered is refused from its header, and the preview says so.
TEST_F(ChannelViewerTest, ReadsWithItsOwnBoundAndLeavesQtsLimitAlone)
{
    // The limit is a static of QImageReader, shared by the whole process, so it is noted first and
    // compared after each group of loads.
    const int qt_limit = QImageReader::allocationLimit();
    const std::string deep = (home / "tex/deep16.png").string();
    qor::test::write_png16(deep, QSize(1200, 900), QColor(40, 80, 120));
    const std::string big_jpeg = save(filled(1600, 1600, QImage::Format_RGB32, Qt::blue), home / "tex/big.jpg", 90);
    {
        // Far below what either map takes when decoded whole.
        const qor::test::ScopedImageLimit tiny(1);
        // The limit is counted in megabytes. The 1600 x 1600 map takes about 10 MB at four bytes
        // per pixel, so a reader obeying the limit of 1 would fail here.
        for (const std::string& path : {deep, big_jpeg}) {
            // The last argument replaces the 1024 bound of the other tests. Neither map is taller
            // than it is wide, so the width is the side that must reach 400.
            const auto out = qor::ui::load_channel_image(QString::fromStdString(path), false, 400);
            ASSERT_FALSE(out.image.isNull()) << path;
            EXPECT_EQ(out.image.width(), 400) << path;
        }
        // Checked inside the scope, to show that the loader left the value at 1. The check after
        // the block shows that the earlier limit is back.
        EXPECT_EQ(QImageReader::allocationLimit(), 1);
    }
    EXPECT_EQ(QImageReader::allocationLimit(), qt_limit);

    // 8193 is one pixel more than the 8192 that LoadsEightKMaps expects to load, so the two tests
    // pin the edge from both sides.
    for (const int side : {8193, 60000}) {
        SCOPED_TRACE(side);
        const std::string huge = (home / "tex" / ("huge" + std::to_string(side) + ".png")).string();
        qor::test::write_file(huge, qor::test::png_declaring(side, side));
        const auto out = qor::ui::load_channel_image(QString::fromStdString(huge), false);
        EXPECT_TRUE(out.image.isNull());
        EXPECT_TRUE(out.refusal.contains(QString::number(side))) << out.refusal.toStdString();
    }
    EXPECT_EQ(QImageReader::allocationLimit(), qt_limit);

    auto& panel = make_panel();
    panel.set_material({{"id", "a"}, {"is_downloaded", 1}});
    // Uses huge60000.png, written by the last round of the loop above. The first step from the
    // thumbnail lands on diffuse, which is refused, and the second on normal, which must still
    // load after that refusal.
    panel.set_channel_textures({{"diffuse", (home / "tex/huge60000.png").string()}, {"normal", deep}});
    panel.channel_next();
    ASSERT_TRUE(settled(panel));
    EXPECT_EQ(panel.widgets().preview->text(), "Too large to preview");
    EXPECT_TRUE(panel.channel_image().isNull());
    panel.channel_next();
    ASSERT_TRUE(settled(panel));
    EXPECT_TRUE(panel.widgets().preview->has_pixmap());
    EXPECT_EQ(QImageReader::allocationLimit(), qt_limit);
}

// Maps of 8192 px load even though their decode is larger than the toolkit's default limit.
TEST_F(ChannelViewerTest, LoadsEightKMaps)
{
    const QImage big = filled(8192, 8192, QImage::Format_RGB888, QColor(90, 60, 30));
    for (const char* name : {"big.png", "big.jpg"}) {
        const std::string path = save(big, home / "tex" / name, 95);
        // 8192 / 1024 = 8, so each result pixel stands for a block of 8 x 8.
        const QImage out = qor::ui::load_channel_image(QString::fromStdString(path), false).image;
        ASSERT_FALSE(out.isNull()) << name;
        EXPECT_EQ(out.size(), QSize(1024, 1024)) << name;
    }
}

TEST_F(ChannelViewerTest, StepsThroughTheChannels)
{
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    QPixmap thumb(32, 32);
    thumb.fill(Qt::magenta);
    const std::string normal
        = texture("n.png", filled(64, 64, QImage::Format_RGB32, QColor(128, 128, 255)));
    panel.set_material({{"id", "a"}, {"is_downloaded", 1}});
    panel.set_preview_pixmap(thumb);

    // Glossiness has a valid path but is left out of the list, so the count is two: the thumbnail
    // entry and normal.
    panel.set_channel_textures({{"normal", normal}, {"glossiness", normal}});
    EXPECT_EQ(panel.channel_list(), (QStringList{"thumbnail", "normal"}));
    EXPECT_FALSE(w.channel_nav->isHidden());
    EXPECT_EQ(w.channel_name->text(), "Thumbnail");
    EXPECT_EQ(w.channel_count->text(), "1 / 2");

    panel.channel_next();
    EXPECT_EQ(w.channel_name->text(), "Normal");
    EXPECT_EQ(w.channel_count->text(), "2 / 2");
    ASSERT_TRUE(settled(panel));
    EXPECT_TRUE(w.preview->has_pixmap());
    // Decoded at the size the preview shows it, so that showing it scales nothing.
    EXPECT_EQ(panel.channel_image().size(), w.preview->image_target());
    // A normal map carries data in its colour channels, so it must not take the grey path that
    // roughness does.
    EXPECT_NE(panel.channel_image().format(), QImage::Format_Grayscale8);

    // A thumbnail arriving now is kept for the thumbnail entry.
    QPixmap later(16, 16);
    later.fill(Qt::cyan);
    panel.set_preview_pixmap(later);
    EXPECT_FALSE(panel.channel_image().isNull());

    // The step from the last entry wraps to the first. Going back to the thumbnail also drops the
    // decoded map, so channel_image() is null while the preview still has a pixmap.
    w.channel_next->click();
    EXPECT_EQ(w.channel_count->text(), "1 / 2");
    EXPECT_EQ(w.channel_name->text(), "Thumbnail");
    EXPECT_TRUE(panel.channel_image().isNull());
    EXPECT_TRUE(w.preview->has_pixmap());

    // Only listed channels count; glossiness and opacity are never shown.
    panel.set_channel_textures({{"glossiness", normal}, {"opacity", normal}});
    // With no channel left to show, the thumbnail entry goes too: the list is empty, not one long,
    // and the navigation hides. Stepping must then leave the index at 0 in both directions.
    EXPECT_TRUE(panel.channel_list().isEmpty());
    EXPECT_TRUE(w.channel_nav->isHidden());
    EXPECT_EQ(w.channel_count->text(), "");
    panel.channel_next();
    panel.channel_prev();
    EXPECT_EQ(panel.channel_index(), 0);

    panel.set_preview_pixmap(QPixmap());
    EXPECT_EQ(w.preview->text(), "No preview");
}

TEST_F(ChannelViewerTest, EntriesAndPlaceholders)
{
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    const std::string rough
        = texture("r.png", filled(40, 40, QImage::Format_RGB32, QColor(250, 10, 10)));
    const std::string gone = texture("gone.png", filled(40, 40, QImage::Format_RGB32, Qt::white));
    // The set is deliberately out of display order, and ao has an empty path. The list keeps its
    // own order and still includes ao, which later shows "No texture".
    const TextureSet set = {{"emission", rough}, {"roughness", rough}, {"ao", ""},
        {"diffuse", gone}, {"normal", rough}};
    panel.set_material({{"id", "a"}});
    panel.set_channel_textures(set);
    // Removed only after the panel has its path, so the absence comes to light when the entry is
    // opened, as "Load failed".
    std::filesystem::remove(gone);
    EXPECT_EQ(panel.channel_list(),
        (QStringList{"thumbnail", "diffuse", "roughness", "normal", "ao", "emission"}));

    // The walk starts at the thumbnail, 1 of 6. The first prev wraps to 6, and the later next from
    // 6 wraps back to 1, so both ends are crossed.
    const struct {
        const char* step;
        QString name;
        QString count;
        QString placeholder;  // empty: an image is shown
    } steps[] = {
        {"prev", "Emission", "6 / 6", ""},
        {"prev", "Ambient occlusion", "5 / 6", "No texture"},
        {"next", "Emission", "6 / 6", ""},
        {"next", "Thumbnail", "1 / 6", "No preview"},
        {"next", "Base colour", "2 / 6", "Load failed"},
        {"next", "Roughness", "3 / 6", ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name.toStdString());
        if (std::string(s.step) == "prev")
            panel.channel_prev();
        else
            panel.channel_next();
        EXPECT_EQ(w.channel_name->text(), s.name);
        EXPECT_EQ(w.channel_count->text(), s.count);
        ASSERT_TRUE(settled(panel));
        EXPECT_EQ(w.preview->text(), s.placeholder);
        EXPECT_EQ(w.preview->has_pixmap(), s.placeholder.isEmpty());
    }
    EXPECT_EQ(panel.channel_image().format(), QImage::Format_Grayscale8);
    // The expected grey comes from Qt's own conversion of the same colour, so no luminance value
    // is written into the test. The source is a PNG of one colour, which makes any pixel
    // comparable.
    const QImage grey = filled(1, 1, QImage::Format_RGB32, QColor(250, 10, 10))
                            .convertToFormat(QImage::Format_Grayscale8);
    EXPECT_EQ(panel.channel_image().pixel(5, 5), grey.pixel(0, 0));

    // New textures leave the image on screen and put the labels back at the thumbnail.
    panel.set_channel_textures(set);
    EXPECT_TRUE(w.preview->has_pixmap());
    EXPECT_EQ(w.channel_name->text(), "Thumbnail");
    EXPECT_EQ(w.channel_count->text(), "1 / 6");
}

TEST_F(ChannelViewerTest, FastSteppingShowsTheLastEntry)
{
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    TextureSet set;
    const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
    const char* channels[] = {"diffuse", "normal", "emission", "metalness"};
    for (int i = 0; i < 4; ++i)
        set[channels[i]] = texture(std::string(channels[i]) + ".png",
            filled(2048, 2048, QImage::Format_RGB32, colours[i]));

    // The window answers the request from inside set_material.
    QObject::connect(&panel, &qor::ui::DetailPanelBase::channel_textures_requested, &panel,
        [&](const QString& id) {
            // Also a guard for later: the record "b" set below must not ask for textures, or this
            // comparison fails.
            EXPECT_EQ(id, "a");
            panel.set_channel_textures(set);
        });
    panel.set_material({{"id", "a"}, {"is_downloaded", 1}});
    EXPECT_FALSE(w.channel_nav->isHidden());
    EXPECT_EQ(w.channel_count->text(), "1 / 5");

    // No event loop runs between these steps, so no result can be delivered in between and the
    // preview stays on the loading text. Three steps from the thumbnail pass diffuse and metalness
    // and end on normal.
    for (int i = 0; i < 3; ++i) {
        panel.channel_next();
        EXPECT_EQ(w.preview->text(), "Loading\u2026");
    }
    // thumbnail, diffuse, metalness, normal, emission
    EXPECT_EQ(w.channel_name->text(), "Normal");
    EXPECT_EQ(w.channel_count->text(), "4 / 5");
    ASSERT_TRUE(settled(panel));
    // Green belongs to normal alone. A late result from a skipped entry would show as red for
    // diffuse or yellow for metalness.
    EXPECT_EQ(panel.channel_image().pixelColor(10, 10), QColor(Qt::green));

    // Moving to another record while a decode runs drops its result.
    panel.channel_next();
    panel.set_material({{"id", "b"}});
    EXPECT_TRUE(w.channel_nav->isHidden());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.channel_loading(); }, 20000));
    // The decode may end before its result is delivered, so a few more milliseconds of event loop
    // give a stale image the chance to show up.
    QTest::qWait(20);
    EXPECT_TRUE(panel.channel_image().isNull());
    EXPECT_EQ(w.preview->text(), "No preview");

    // A panel destroyed while a decode runs takes no result with it.
    panel.set_material({{"id", "a"}, {"is_downloaded", 1}});
    // The handler has answered for "a" again, so prev wraps from the thumbnail to emission and
    // starts a decode.
    panel.channel_prev();
    // From here on panel and w refer to destroyed objects and must not be used. The wait that
    // follows lets the running decode finish with nobody left to receive it.
    panel_holder.reset();
    QTest::qWait(300);
}

}  // namespace
