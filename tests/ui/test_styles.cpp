/*
 * Checks the theme's building blocks: which palette is current, the colours looked up by token,
 * the fonts by role and the small pictures drawn in code. Theme, fonts and assets directory are
 * state shared across calls, so several tests set a known start, act, and then read that state
 * back. The glyph tests work on real files in the cache folder and read pixels from them. The icon
 * tests render at twice the logical size and probe single pixels inside and outside the shape.
 */
#include <filesystem>
#include <set>

#include <QApplication>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QRegularExpression>

#include "qor/ui/theme/styles.h"
#include "tests/support/log_capture.h"
#include "tests/support/pixels.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/theme_fixture.h"

using namespace qor::ui;
using qor::test::ThemeTest;

namespace {

// Walked by the missing-file test, so that each role is asked for without the font file.
const char* const ROLES[] = {"display", "title", "heading", "body", "strong", "button", "small", "label", "card"};

}  // namespace

TEST_F(ThemeTest, CurrentThemeStartsDarkAndKnowsOnlyTwoNames)
{
    EXPECT_EQ(current_theme(), "dark");
    EXPECT_EQ(color("paper"), QColor("#383838"));

    const struct {
        const char* name;
        const char* theme;
        const char* paper;
    } cases[] = {
        {"light", "light", "#F3F3F2"}, {"dark", "dark", "#383838"}, {"blue", "dark", "#383838"},
        {"", "dark", "#383838"},       {"Light", "dark", "#383838"},
    };
    for (const auto& c : cases) {
        // Starting from light makes the fallback visible: an unknown name has to switch to dark
        // and may not just leave the theme as it was. Names are case-sensitive, so "Light" counts
        // as unknown.
        set_current_theme("light");
        set_current_theme(c.name);
        EXPECT_EQ(current_theme(), c.theme) << "name: " << c.name;
        EXPECT_EQ(color("paper"), QColor(c.paper)) << "name: " << c.name;
        // Addresses are compared because tokens() must hand out one of the two palette objects and
        // not a copy.
        EXPECT_EQ(&tokens(), c.theme == std::string("light") ? &LIGHT : &DARK) << "name: " << c.name;
    }
}

TEST_F(ThemeTest, TokensByNameLeaveTheCurrentThemeAlone)
{
    EXPECT_EQ(&tokens("light"), &LIGHT);
    // Looking up a palette by name must not switch the theme, which is still dark after asking for
    // light.
    EXPECT_EQ(current_theme(), "dark");
    EXPECT_EQ(&tokens(""), &DARK);
    EXPECT_EQ(&tokens("sepia"), &DARK);
    set_current_theme("light");
    EXPECT_EQ(&tokens(), &LIGHT);
    EXPECT_EQ(&tokens("dark"), &DARK);

    EXPECT_EQ(LIGHT.at("brand"), "#F92C54");
    EXPECT_EQ(DARK.at("brand"), "#F92C54");
    EXPECT_EQ(LIGHT.at("on_brand"), "#000000");
    // The dark theme writes in the light theme's paper colour, so a change to one needs the same
    // change in the other.
    EXPECT_EQ(DARK.at("ink"), LIGHT.at("paper"));
    // Both palettes hold the same 14 tokens in the same order, each #RRGGBB in upper case.
    const QRegularExpression hex(QStringLiteral("^#[0-9A-F]{6}$"));
    // Entries are compared by position, which holds the two palettes to the same order and not
    // just to the same names.
    for (std::size_t i = 0; i < Palette::SIZE; ++i) {
        EXPECT_STREQ(LIGHT.begin()[i].token, DARK.begin()[i].token);
        EXPECT_TRUE(hex.match(QString::fromLatin1(LIGHT.begin()[i].hex)).hasMatch());
        EXPECT_TRUE(hex.match(QString::fromLatin1(DARK.begin()[i].hex)).hasMatch());
    }
}

TEST_F(ThemeTest, UnknownTokenRaises)
{
    EXPECT_THROW(color("kind_unknown"), std::out_of_range);
    EXPECT_THROW(color(""), std::out_of_range);
    // Token lookup is case-sensitive and throws on a miss; contains() is the way to ask without an
    // exception.
    EXPECT_THROW(LIGHT.at("Paper"), std::out_of_range);
    EXPECT_FALSE(DARK.contains("brand_2"));
}

TEST_F(ThemeTest, FontsOfEveryRoleWithTheFontFile)
{
    // Capturing starts before the fonts are loaded, so a warning from loading would be seen by the
    // last check of this test.
    qor::test::LogCapture log;
    EXPECT_EQ(load_fonts(), "Archivo");
    // An empty spacing means the request sets none. Where a spacing is given it is a percentage,
    // so 97.0 draws the letters 3 percent closer than normal.
    const struct {
        const char* role;
        int px, weight;
        double wdth;
        std::optional<double> spacing;
    } expected[] = {
        {"display", 26, 640, 112, 97.0}, {"title", 17, 620, 110, 98.0}, {"heading", 14, 600, 106, 99.0},
        {"body", 13, 400, 100, {}},      {"strong", 13, 550, 100, {}},  {"button", 13, 600, 105, {}},
        {"small", 12, 400, 100, {}},     {"label", 11, 500, 100, {}},   {"card", 12, 500, 100, {}},
    };
    for (const auto& e : expected) {
        const FontRequest request = font_request(e.role);
        EXPECT_EQ(request.family, "Archivo") << e.role;
        EXPECT_EQ(request.pixel_size, e.px) << e.role;
        EXPECT_EQ(request.weight, e.weight) << e.role;
        EXPECT_EQ(request.axis_wght, double(e.weight)) << e.role;
        EXPECT_EQ(request.axis_wdth, e.wdth) << e.role;
        // QFont can set variable axes from Qt 6.7 on. With an older Qt the request still carries
        // the axis values but reports them as not applied.
        EXPECT_EQ(request.axes_applied, QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)) << e.role;
        EXPECT_EQ(request.letter_spacing, e.spacing) << e.role;

        const QFont f = font(e.role);
        EXPECT_EQ(f.family(), "Archivo") << e.role;
        EXPECT_EQ(f.pixelSize(), e.px) << e.role;
        EXPECT_EQ(int(f.weight()), e.weight) << e.role;
        // The width axis is passed on as the font's stretch too, so "display" with a width of 112
        // has a stretch of 112.
        EXPECT_EQ(f.stretch(), int(e.wdth)) << e.role;
        EXPECT_EQ(f.hintingPreference(), QFont::PreferNoHinting) << e.role;
        if (e.spacing) {
            EXPECT_EQ(f.letterSpacingType(), QFont::PercentageSpacing) << e.role;
            EXPECT_DOUBLE_EQ(f.letterSpacing(), *e.spacing) << e.role;
        }
        // The family name resolves to the shipped file, not to a stand-in family.
        EXPECT_TRUE(QFontInfo(f).family().startsWith("Archivo")) << e.role << ": " << QFontInfo(f).family().toStdString();
    }
    EXPECT_TRUE(log.messages(QtWarningMsg).empty());
}

TEST_F(ThemeTest, FontsFallBackOnceWhenTheFileIsMissing)
{
    qor::test::TempDir empty;
    set_assets_dir(empty.path());
    qor::test::LogCapture log;
    // Two calls for each of nine roles, and the calls after the loop, must together log a single
    // warning.
    for (const char* role : ROLES) {
        const FontRequest request = font_request(role);
        EXPECT_EQ(request.family, "Segoe UI") << role;
        EXPECT_FALSE(request.axis_wght) << role;
        EXPECT_FALSE(request.axis_wdth) << role;
        EXPECT_FALSE(request.axes_applied) << role;
        EXPECT_EQ(font(role).family(), "Segoe UI") << role;
    }
    // The fallback changes the family alone: size, weight and letter spacing of the role are kept.
    const QFont display = font("display");
    EXPECT_EQ(display.pixelSize(), 26);
    EXPECT_EQ(int(display.weight()), 640);
    EXPECT_DOUBLE_EQ(display.letterSpacing(), 97.0);
    // Applying one theme and building another after the failed load must not repeat the warning.
    apply_theme("light");
    get_theme("dark");

    const auto warnings = log.messages(QtWarningMsg);
    // Fatal, because the next lines read the first entry.
    ASSERT_EQ(warnings.size(), 1u);
    const std::string file = (empty.path() / "fonts" / "Archivo[wdth,wght].ttf").string();
    EXPECT_EQ(warnings[0], "Archivo not found at " + file + " — falling back to Segoe UI");
    EXPECT_EQ(log.entries()[0].category, "qor.ui.styles");

    // The first answer holds for the process: the file appearing later changes nothing.
    set_assets_dir(qor::test::source_assets());
    EXPECT_EQ(load_fonts(), "Segoe UI");
}

TEST_F(ThemeTest, UnknownRoleIsTheBodyFont)
{
    // Role names are case-sensitive, so "Body" gets the body font as an unknown role and not as a
    // match.
    for (const char* role : {"caption", "", "Body"}) {
        const QFont f = font(role);
        EXPECT_EQ(f, font("body")) << role;
        EXPECT_EQ(f.pixelSize(), 13) << role;
        EXPECT_EQ(int(f.weight()), 400) << role;
    }
    EXPECT_EQ(font(), font("body"));
}

TEST_F(ThemeTest, GlyphFilesAreNamedByKindAndColourAndPaintedOnce)
{
    const QString path = glyph_path("check", "#F3F3F2");
    // The file name is the kind and the colour in lower case without its "#".
    EXPECT_TRUE(path.endsWith("/ui-glyphs/check-f3f3f2.png")) << path.toStdString();
    EXPECT_TRUE(QFileInfo(path).isAbsolute());
    EXPECT_FALSE(path.contains('\\'));
    ASSERT_TRUE(QFileInfo::exists(path));

    // A file already there is used as it is, never painted again.
    qor::test::write_file(path.toStdString(), "not a picture");
    // The colour's case does not matter to the path. Since the file now holds plain text, reading
    // that text back proves that it was not painted over.
    EXPECT_EQ(glyph_path("check", "#f3f3f2"), path);
    EXPECT_EQ(qor::test::read_file(path.toStdString()), "not a picture");
    // The bogus file must go: later callers asking for this kind and colour would otherwise be
    // handed it as the picture.
    std::filesystem::remove(path.toStdString());
}

TEST_F(ThemeTest, GlyphPictures)
{
    const QImage chevron(glyph_path("chevron", "#000000"));
    ASSERT_EQ(chevron.size(), QSize(24, 24));
    // The triangle (6, 9) (18, 9) (12, 16) in 24 px: filled inside, empty above and below.
    EXPECT_EQ(qor::test::alpha_at(chevron, 12, 11), 255);
    EXPECT_EQ(qor::test::hex_at(chevron, 12, 11), "#000000");
    EXPECT_EQ(qor::test::alpha_at(chevron, 12, 5), 0);
    EXPECT_EQ(qor::test::alpha_at(chevron, 12, 19), 0);
    EXPECT_EQ(qor::test::alpha_at(chevron, 3, 10), 0);
    // The bounds follow from the corners: 18 - 6 = 12 pixels wide and 16 - 9 = 7 high.
    EXPECT_EQ(qor::test::painted_bounds(chevron), QRect(6, 9, 12, 7));

    const QImage check(glyph_path("check", "#F92C54"));
    ASSERT_EQ(check.size(), QSize(24, 24));
    // On the stroke (the corner of the tick at (10, 17.2)) and clear of it (the tick's inside).
    EXPECT_EQ(qor::test::hex_at(check, 10, 16), "#F92C54");
    EXPECT_EQ(qor::test::alpha_at(check, 10, 16), 255);
    EXPECT_EQ(qor::test::alpha_at(check, 12, 10), 0);
    EXPECT_EQ(qor::test::alpha_at(check, 0, 0), 0);
    EXPECT_EQ(qor::test::alpha_at(check, 23, 23), 0);

    // An unknown kind gives a picture of the usual size with nothing painted on it, not an error
    // or an empty path.
    const QImage other(glyph_path("arrow", "#000000"));
    ASSERT_EQ(other.size(), QSize(24, 24));
    EXPECT_TRUE(qor::test::painted_bounds(other).isEmpty());
    EXPECT_TRUE(other.hasAlphaChannel());
}

TEST_F(ThemeTest, GlyphFolderThatCannotBeMadeLeavesTheThemeWorking)
{
    qor::test::TempDir home;
    qor::test::write_file(home / "cache", "a file where the cache folder should be");
    qor::test::ScopedEnv env;
    // The cache root is a plain file, so no folder can be made below it. The variable is restored
    // before the temporary directory goes, since locals are destroyed in reverse order.
    env.set("XDG_CACHE_HOME", (home / "cache").string());
    qor::test::LogCapture log;

    const QString path = glyph_path("check", "#000000");
    // The path is returned even though nothing could be written there. It uses forward slashes,
    // which is what generic_string() yields.
    EXPECT_EQ(path.toStdString(), (home / "cache" / "qor" / "ui-glyphs" / "check-000000.png").generic_string());
    EXPECT_FALSE(log.messages(QtWarningMsg).empty());

    apply_theme("light");
    EXPECT_EQ(current_theme(), "light");
    // The stylesheet still names the glyph that is missing on disk, and the theme is applied all
    // the same.
    EXPECT_TRUE(qApp->styleSheet().contains(path));
}

TEST_F(ThemeTest, TriangleIcons)
{
    const QColor ink("#000000");
    const struct {
        const char* direction;
        bool left;
    } cases[] = {{"left", true}, {"right", false}, {"up", false}, {"", false}};
    // Only "left" turns the triangle round; other directions, "up" among them, draw it pointing
    // right.
    for (const auto& c : cases) {
        // 12 logical pixels at a ratio of 2.0 make the 24 x 24 real pixels that the coordinates
        // below refer to.
        const QPixmap pixmap = triangle_icon(c.direction, ink).pixmap(QSize(12, 12), 2.0);
        ASSERT_EQ(pixmap.size(), QSize(24, 24)) << c.direction;
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        // The flat side stands at x 18 for "left" and at x 6 otherwise; the tip is at the other end.
        const int flat = c.left ? 17 : 6;
        // An edge at x 18 has pixel 17 as its last one inside, hence 17 and 6. Row 4 lies near the
        // top, where the flat side is covered and the tip is not yet reached.
        const int tip = c.left ? 6 : 17;
        EXPECT_EQ(qor::test::alpha_at(image, flat, 4), 255) << c.direction;
        EXPECT_EQ(qor::test::alpha_at(image, tip, 4), 0) << c.direction;
        EXPECT_EQ(qor::test::alpha_at(image, 12, 12), 255) << c.direction;
    }
}

TEST_F(ThemeTest, ThemeToggleIconIsASquareWithItsLowerRightHalfFilled)
{
    const QIcon icon = theme_toggle_icon(QColor("#F3F3F2"));
    const QPixmap pixmap = icon.pixmap(QSize(16, 16), 2.0);
    ASSERT_EQ(pixmap.size(), QSize(32, 32));
    EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), 2.0);
    // Converted to plain ARGB so that the probes read colours that are not multiplied by their
    // alpha.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qor::test::hex_at(image, 24, 24), "#F3F3F2");  // lower right: filled
    EXPECT_EQ(qor::test::alpha_at(image, 24, 24), 255);
    EXPECT_EQ(qor::test::alpha_at(image, 8, 8), 0);          // upper left: empty inside the outline
    EXPECT_EQ(qor::test::alpha_at(image, 0, 8), 255);        // the outline on the icon's edge
    EXPECT_EQ(qor::test::alpha_at(image, 8, 0), 255);
    // The outline reaches the four edges, so the painted area is the full 32 x 32 pixels.
    EXPECT_EQ(qor::test::painted_bounds(image), QRect(0, 0, 32, 32));
}
