/*
 * Tests the application stylesheet from its template up to the pixels it produces. First come the
 * text checks: placeholders filled, rules well formed, theme and font applied to the application.
 * Then widgets are styled, rendered and probed at single points, with the expected colours taken
 * from the palette by token so that the same table serves both themes. The contrast test joins the
 * two sides: it reads colour pairs from the filled rules and adds a table of pairs that are
 * painted outside them.
 */
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <QApplication>
#include <QHoverEvent>
#include <QListWidget>
#include <QPalette>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTextBrowser>

#include "qor/ui/theme/styles.h"
#include "qor/ui/theme/stylesheet.h"
#include "tests/support/pixels.h"
#include "tests/ui/theme_fixture.h"

using namespace qor::ui;
using qor::test::ThemeTest;

TEST(Stylesheet, FillReplacesKnownNamesOnly)
{
    const std::map<QString, QString> values{{"paper", "#383838"}, {"check_ink", "/c/check.png"}};
    // A brace pair is replaced only when it encloses a known name, so the braces of the rule
    // itself and the unknown {other} come through unchanged.
    EXPECT_EQ(fill_template("QWidget { background: {paper}; image: url(\"{check_ink}\"); color: {other}; }", values),
              "QWidget { background: #383838; image: url(\"/c/check.png\"); color: {other}; }");
    EXPECT_EQ(fill_template("* { outline: 0; }", values), "* { outline: 0; }");
    EXPECT_EQ(fill_template("{paper}{paper}", values), "#383838#383838");
    EXPECT_EQ(fill_template("", values), "");
}

TEST_F(ThemeTest, FilledStylesheetKeepsItsRulesAndLeavesNoPlaceholder)
{
    for (const char* theme : {"dark", "light"}) {
        const QString qss = get_theme(theme);
        const Palette& palette = tokens(theme);
        // The placeholders to look for are three glyph paths and the tokens of the palette. Taking
        // the tokens from the palette makes the check follow any token added later.
        QStringList names{"chevron_ink", "check_ink", "check_paper"};
        for (const PaletteEntry& e : palette)
            names << QString::fromLatin1(e.token);
        for (const QString& name : names)
            EXPECT_FALSE(qss.contains('{' + name + '}')) << theme << ": " << name.toStdString();

        // Every rule is "selectors { declarations }" with no brace inside its declarations.
        const QString body = qss.simplified();
        EXPECT_EQ(body.count('{'), body.count('}'));
        // The first group takes the selectors and the second the declarations. Neither may contain
        // a brace, so a nested or unclosed block does not match as one rule.
        const QRegularExpression rule(QStringLiteral("([^{}]+)\\{([^{}]*)\\}"));
        int rules = 0;
        // Each step of the iterator is one rule. The total is fixed, so adding or removing a rule
        // in the stylesheet means changing the number below.
        for (auto it = rule.globalMatch(body); it.hasNext(); it.next())
            ++rules;
        EXPECT_EQ(rules, 104) << theme;
        // With the rules cut out of a copy nothing may be left; stray text between rules would
        // show up here.
        EXPECT_TRUE(QString(body).remove(rule).trimmed().isEmpty()) << theme;

        EXPECT_TRUE(qss.contains(QStringLiteral("QPushButton[primary=\"true\"] { background-color: %1; border-color: %1;")
                                     .arg(palette.at("brand"))));
        // The tick is drawn in the paper colour because a checked box is filled with ink.
        EXPECT_TRUE(qss.contains(QStringLiteral("QCheckBox::indicator:checked { background: %1; image: url(\"%2\"); }")
                                     .arg(palette.at("ink"), glyph_path("check", palette.at("paper")))));
        // The sheet names no font family; the family reaches the widgets through the application
        // font, which the next test checks.
        EXPECT_FALSE(qss.contains("font-family"));
    }
    EXPECT_NE(get_theme("light"), get_theme("dark"));
    EXPECT_EQ(get_theme("blue"), get_theme("dark"));
    // get_theme() only builds a sheet. After building both, the current theme is still the one the
    // test started with.
    EXPECT_EQ(current_theme(), "dark");
}

TEST_F(ThemeTest, ApplyThemeSetsTheFontAndStylesheet)
{
    apply_theme("light");
    EXPECT_EQ(current_theme(), "light");
    EXPECT_EQ(qApp->styleSheet(), get_theme("light"));
    // The application font is the body role: 13 pixels in the shipped family.
    EXPECT_EQ(QApplication::font().pixelSize(), 13);
    EXPECT_EQ(QApplication::font().family(), "Archivo");
    apply_theme("");
    EXPECT_EQ(current_theme(), "dark");
    EXPECT_EQ(qApp->styleSheet(), get_theme("dark"));
}

namespace {

// One button look: how the button is marked, the state it is put in, and the tokens expected at
// two probe points. A null property or object name means that the button is not marked that way.
struct ButtonCase {
    const char* name;
    const char* property;
    const char* object_name;
    enum { Normal, Hover, Disabled, Checked } state;
    const char* fill;    // token at the button's inside; nullptr: nothing painted there
    const char* border;  // token on the left border; nullptr: nothing painted there
};

}  // namespace

TEST_F(ThemeTest, PushButtonVariantsInBothThemes)
{
    // A variant is chosen by a property set to true or by an object name. Hover inverts the plain
    // and primary buttons to an ink fill, while quiet, toggle and danger buttons gain just a
    // border. A disabled primary button loses its fill and looks like a disabled plain one.
    const ButtonCase cases[] = {
        {"plain", nullptr, nullptr, ButtonCase::Normal, nullptr, "rule_strong"},
        {"plain hover", nullptr, nullptr, ButtonCase::Hover, "ink", "rule_strong"},
        {"plain disabled", nullptr, nullptr, ButtonCase::Disabled, nullptr, "rule"},
        {"secondary without quiet", nullptr, "secondaryButton", ButtonCase::Normal, nullptr, "rule_strong"},
        {"primary", "primary", nullptr, ButtonCase::Normal, "brand", "brand"},
        {"primary hover", "primary", nullptr, ButtonCase::Hover, "ink", "ink"},
        {"primary disabled", "primary", nullptr, ButtonCase::Disabled, nullptr, "rule"},
        {"quiet", "quiet", nullptr, ButtonCase::Normal, nullptr, nullptr},
        {"quiet hover", "quiet", nullptr, ButtonCase::Hover, nullptr, "rule"},
        {"toggle", "toggle", nullptr, ButtonCase::Normal, nullptr, nullptr},
        {"toggle hover", "toggle", nullptr, ButtonCase::Hover, nullptr, "rule"},
        {"toggle checked", "toggle", nullptr, ButtonCase::Checked, "ink", "ink"},
        {"danger", nullptr, "dangerButton", ButtonCase::Normal, nullptr, nullptr},
        {"danger hover", nullptr, "dangerButton", ButtonCase::Hover, nullptr, "danger"},
    };
    for (const char* theme : {"dark", "light"}) {
        // Sets the current theme as well, so the tokens() calls below answer from the palette
        // being tested.
        apply_theme(theme);
        for (const ButtonCase& c : cases) {
            // A new window and button for each case, so no property, hover or checked state
            // carries over. Properties and names are set before the button is rendered, since Qt
            // does not re-evaluate property selectors by itself once a widget has been styled.
            QWidget window;
            QPushButton button("Download", &window);
            button.setFocusPolicy(Qt::NoFocus);  // the focus border would hide the hover border
            window.resize(160, 60);
            if (c.property)
                button.setProperty(c.property, true);
            if (c.object_name)
                button.setObjectName(c.object_name);
            button.resize(120, 36);
            if (c.state == ButtonCase::Hover) {
                qor::test::hover(button);
            } else if (c.state == ButtonCase::Disabled) {
                button.setEnabled(false);
            } else if (c.state == ButtonCase::Checked) {
                button.setCheckable(true);
                button.setChecked(true);
            }
            const QImage image = qor::test::render_at(button);
            window.hide();
            const std::string label = std::string(theme) + " " + c.name;
            // The button is 120 x 36, so y 18 is its middle row. At x 4 the probe is past the left
            // border and well before the centred text.
            if (c.fill) {
                EXPECT_EQ(qor::test::hex_at(image, 4, 18), tokens().at(c.fill)) << label;
            } else {
                EXPECT_EQ(qor::test::alpha_at(image, 4, 18), 0) << label;
            }
            // Column 0 is the border itself. The alpha is checked too, because a half-transparent
            // border could still report the right colour.
            if (c.border) {
                EXPECT_EQ(qor::test::hex_at(image, 0, 18), tokens().at(c.border)) << label;
                EXPECT_EQ(qor::test::alpha_at(image, 0, 18), 255) << label;
            } else {
                EXPECT_EQ(qor::test::alpha_at(image, 0, 18), 0) << label;
            }
        }
    }
}

TEST_F(ThemeTest, GridItemsGetNoHoverOrSelectionFillOtherListsDo)
{
    for (const char* theme : {"dark", "light"}) {
        apply_theme(theme);
        for (const bool grid : {true, false}) {
            QListWidget list;
            // The object name is the sole difference between the two lists, so a different fill
            // can come only from the rules for that name.
            if (grid)
                list.setObjectName("materialGrid");
            list.addItems({"hovered", "selected", "plain"});
            list.resize(200, 150);
            list.show();
            // Making the row current also selects it. Row 0 is left for hovering and row 2 for
            // comparison, so one picture shows the three states.
            list.setCurrentRow(1);
            const QRect hovered = list.visualItemRect(list.item(0));
            const QRect selected = list.visualItemRect(list.item(1));
            const QRect plain = list.visualItemRect(list.item(2));
            const QPointF at = hovered.center();
            // The hover event is sent straight to the viewport, which handles the items' hover, so
            // the test does not depend on where the real mouse pointer is.
            QHoverEvent hover(QEvent::HoverMove, at, at, QPointF(-1, -1));
            QApplication::sendEvent(list.viewport(), &hover);

            const QImage image = list.viewport()->grab().toImage();
            const std::string label = std::string(theme) + (grid ? " grid" : " list");
            // Near the right end of the row, clear of the short item text, so the probe meets the
            // fill and not a letter.
            const QPoint inside(hovered.right() - 4, 0);
            // The grid keeps plain paper under hovered and selected items. Other lists use the
            // hover colour for the first and ink for the second.
            EXPECT_EQ(qor::test::hex_at(image, inside.x(), hovered.center().y()),
                      tokens().at(grid ? "paper" : "hover")) << label;
            EXPECT_EQ(qor::test::hex_at(image, inside.x(), selected.center().y()),
                      tokens().at(grid ? "paper" : "ink")) << label;
            EXPECT_EQ(qor::test::hex_at(image, inside.x(), plain.center().y()), tokens().at("paper")) << label;
        }
    }
}

namespace {

// A text colour on the colour under it, by palette token, and where the interface draws it.
struct TextOnGround {
    const char* text;
    const char* ground;
    const char* where;
};

// What the self-painted widgets and the dialogs that colour their own text draw; the stylesheet's
// own pairs are read from its rules.
const TextOnGround PAINTED[] = {
    {"ink_2", "paper", "card name"},
    {"ink", "paper", "selected card name"},
    {"ink_3", "paper", "card resolution"},
    {"ink_3", "paper", "card without a preview"},
    {"ink_2", "paper", "sidebar row"},
    {"ink_2", "hover", "hovered sidebar row"},
    {"ink", "paper", "chosen sidebar row"},
    {"ink_3", "paper", "sidebar count"},
    {"ink_3", "hover", "hovered sidebar count"},
    {"ink", "card", "preview placeholder"},
    {"ink", "paper", "found map row"},
    {"ink", "hover", "hovered found map row"},
    {"ink_3", "paper", "missing map row"},
    {"ink_3", "hover", "hovered missing map row"},
    {"ink_3", "paper", "note counter"},
    {"danger", "paper", "note counter at the limit"},
    {"ink", "paper", "splash step"},
    {"ink_2", "paper", "splash step done"},
    {"ink_3", "paper", "splash step pending"},
    {"danger", "paper", "splash step failed"},
    {"ink", "paper", "closing notice"},
};

// Every "selectors { declarations }" rule of a filled stylesheet.
std::vector<std::pair<QString, QString>> rules_of(const QString& qss)
{
    std::vector<std::pair<QString, QString>> rules;
    // Whitespace is collapsed before matching, so a rule spread over several lines is read like
    // one on a single line. "QLabel { color: #000000; }" yields "QLabel" and " color: #000000; ".
    const QRegularExpression rule(QStringLiteral("([^{}]+)\\{([^{}]*)\\}"));
    for (auto it = rule.globalMatch(qss.simplified()); it.hasNext();) {
        const auto m = it.next();
        rules.emplace_back(m.captured(1).trimmed(), m.captured(2));
    }
    return rules;
}

// The colour a declaration of the rule gives, when it gives one ("#RRGGBB").
std::optional<QColor> declared(const QString& declarations, const QString& property)
{
    // The property must stand at the start or after a semicolon, so "color" is not found inside
    // "background-color". From " background-color: #383838; color: #F3F3F2;" it takes #F3F3F2.
    // Values not written as six hex digits, such as "transparent", count as not given.
    const QRegularExpression decl(QStringLiteral("(?:^|;)\\s*") + QRegularExpression::escape(property)
                                  + QStringLiteral("\\s*:\\s*(#[0-9A-Fa-f]{6})"));
    const auto m = decl.match(declarations);
    return m.hasMatch() ? std::optional<QColor>(QColor(m.captured(1))) : std::nullopt;
}

}  // namespace

// Every text the window shows reads against what lies under it, in both themes: 4.5:1 at the
// least. A rule's text sits on its own background, or on the window's paper when it has none.
TEST_F(ThemeTest, EveryTextReadsAgainstItsBackgroundInBothThemes)
{
    for (const char* theme : {"dark", "light"}) {
        const Palette& palette = tokens(theme);
        const QColor paper(palette.at("paper"));
        // Counts the pairs compared. Without a lower bound on it, a parser that found no rules
        // would let the test pass with nothing checked.
        int checked = 0;
        for (const auto& [selectors, declarations] : rules_of(get_theme(theme))) {
            // Selected text has its own two properties and is judged as a pair of its own, apart
            // from the rule's normal text.
            const std::pair<const char*, const char*> pairs[] = {
                {"color", "background-color"}, {"selection-color", "selection-background-color"}};
            for (const auto& [text_property, ground_property] : pairs) {
                const auto text = declared(declarations, text_property);
                if (!text)
                    continue;
                // The ground is looked for in three steps: the matching background property, then
                // the "background" shorthand, then the paper. A rule with just a text colour is
                // therefore measured against the paper.
                const QColor ground = declared(declarations, ground_property)
                                          .value_or(declared(declarations, "background").value_or(paper));
                EXPECT_GE(contrast_ratio(*text, ground), 4.5)
                    << theme << ": " << selectors.toStdString() << " " << text->name().toStdString() << " on "
                    << ground.name().toStdString();
                ++checked;
            }
        }
        EXPECT_GT(checked, 40) << theme;
        // These pairs cannot be found in the stylesheet, so a new colour in a self-painted widget
        // has to be entered in the table by hand to be covered.
        for (const TextOnGround& pair : PAINTED)
            EXPECT_GE(contrast_ratio(QColor(palette.at(pair.text)), QColor(palette.at(pair.ground))), 4.5)
                << theme << ": " << pair.where;

        // Links in rich text (About, Licence) take the palette's link colours, which no rule sets.
        apply_theme(theme);
        QTextBrowser browser;
        browser.setHtml(QStringLiteral("<a href=\"https://example.invalid/\">link</a>"));
        // Polishing is what applies the style to a widget. It normally happens on first show, so
        // it is forced here before the palette is read.
        browser.ensurePolished();
        for (const QPalette::ColorRole role : {QPalette::Link, QPalette::LinkVisited})
            EXPECT_GE(contrast_ratio(browser.palette().color(role), paper), 4.5)
                << theme << ": link " << browser.palette().color(role).name().toStdString() << " on "
                << paper.name().toStdString();
    }
}

TEST(Contrast, RatiosOfKnownPairs)
{
    // The ratio is (lighter + 0.05) / (darker + 0.05) on relative luminance. White on black gives
    // 1.05 / 0.05 = 21, equal colours give 1, and swapping the two changes nothing.
    const struct {
        const char* a;
        const char* b;
        double ratio;
    } cases[] = {{"#000000", "#FFFFFF", 21.0}, {"#FFFFFF", "#000000", 21.0}, {"#777777", "#777777", 1.0},
                 {"#008000", "#383838", 2.28}, {"#636362", "#7A7A79", 1.40}};
    for (const auto& c : cases)
        EXPECT_NEAR(contrast_ratio(QColor(c.a), QColor(c.b)), c.ratio, 0.01) << c.a << " on " << c.b;
}

// Spin boxes show an arrow on each step button, in the text colour, and a quiet one at a limit.
TEST_F(ThemeTest, SpinBoxStepButtonsShowArrows)
{
    for (const char* theme : {"dark", "light"}) {
        apply_theme(theme);
        QWidget window;
        QSpinBox spin(&window);
        spin.setRange(0, 10);
        spin.setValue(10);  // at the top: the up arrow is quiet
        spin.resize(120, 32);
        window.resize(140, 40);
        window.show();
        const QImage image = qor::test::render_at(spin);
        // The step buttons are taken as the rightmost 20 pixels, split at half the height: with 32
        // pixels, rows 0 to 15 go up and rows 16 to 31 go down.
        const QRect up(spin.width() - 20, 0, 20, spin.height() / 2);
        const QRect down(spin.width() - 20, spin.height() / 2, 20, spin.height() / 2);
        const QColor paper(tokens().at("paper"));
        // The arrow's pixels stand out from the paper (the button's rules do not), and the
        // strongest of them has the arrow's colour.
        const auto arrow = [&](const QRect& area) {
            // Returns how many pixels differ clearly from the paper and the strongest contrast
            // among them. The strongest is used because smoothed edges blend the arrow's colour
            // with the paper. It starts at 1.0, the ratio of a colour to itself and the lowest
            // possible.
            int pixels = 0;
            double strongest = 1.0;
            // QRect's bottom() and right() are the last pixels inside the area, so both loops
            // include them.
            for (int y = area.top(); y <= area.bottom(); ++y) {
                for (int x = area.left(); x <= area.right(); ++x) {
                    const double ratio = contrast_ratio(image.pixelColor(x, y), paper);
                    // The comparison adds 1 or 0. The threshold of 2.0 is what keeps faint lines
                    // of the button out of the count.
                    pixels += ratio >= 2.0;
                    strongest = std::max(strongest, ratio);
                }
            }
            return std::make_pair(pixels, strongest);
        };
        const auto [down_pixels, down_strongest] = arrow(down);
        const auto [up_pixels, up_strongest] = arrow(up);
        // Both arrows must be there, including the one that cannot step any further.
        EXPECT_GE(down_pixels, 6) << theme;
        EXPECT_GE(up_pixels, 6) << theme;
        // The arrow's colour is recognised by its contrast with the paper: ink where a step is
        // possible, the weaker ink_3 at the limit. The tolerance of 0.5 leaves room for smoothing.
        EXPECT_NEAR(down_strongest, contrast_ratio(color("ink"), paper), 0.5) << theme;
        EXPECT_NEAR(up_strongest, contrast_ratio(color("ink_3"), paper), 0.5) << theme;
        window.hide();
    }
}
