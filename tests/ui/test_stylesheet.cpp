#include <QApplication>
#include <QHoverEvent>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>

#include "qor/ui/theme/styles.h"
#include "qor/ui/theme/stylesheet.h"
#include "tests/support/pixels.h"
#include "tests/ui/theme_fixture.h"

using namespace qor::ui;
using qor::test::ThemeTest;

TEST(Stylesheet, FillReplacesKnownNamesOnly)
{
    const std::map<QString, QString> values{{"paper", "#383838"}, {"check_ink", "/c/check.png"}};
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
        QStringList names{"chevron_ink", "check_ink", "check_paper"};
        for (const PaletteEntry& e : palette)
            names << QString::fromLatin1(e.token);
        for (const QString& name : names)
            EXPECT_FALSE(qss.contains('{' + name + '}')) << theme << ": " << name.toStdString();

        // Every rule is "selectors { declarations }" with no brace inside its declarations.
        const QString body = qss.simplified();
        EXPECT_EQ(body.count('{'), body.count('}'));
        const QRegularExpression rule(QStringLiteral("([^{}]+)\\{([^{}]*)\\}"));
        int rules = 0;
        for (auto it = rule.globalMatch(body); it.hasNext(); it.next())
            ++rules;
        EXPECT_EQ(rules, 96) << theme;
        EXPECT_TRUE(QString(body).remove(rule).trimmed().isEmpty()) << theme;

        EXPECT_TRUE(qss.contains(QStringLiteral("QPushButton[primary=\"true\"] { background-color: %1; border-color: %1;")
                                     .arg(palette.at("brand"))));
        EXPECT_TRUE(qss.contains(QStringLiteral("QCheckBox::indicator:checked { background: %1; image: url(\"%2\"); }")
                                     .arg(palette.at("ink"), glyph_path("check", palette.at("paper")))));
        EXPECT_FALSE(qss.contains("font-family"));
    }
    EXPECT_NE(get_theme("light"), get_theme("dark"));
    EXPECT_EQ(get_theme("blue"), get_theme("dark"));
    EXPECT_EQ(current_theme(), "dark");
}

TEST_F(ThemeTest, ApplyThemeSetsTheFontAndStylesheet)
{
    apply_theme("light");
    EXPECT_EQ(current_theme(), "light");
    EXPECT_EQ(qApp->styleSheet(), get_theme("light"));
    EXPECT_EQ(QApplication::font().pixelSize(), 13);
    EXPECT_EQ(QApplication::font().family(), "Archivo");
    apply_theme("");
    EXPECT_EQ(current_theme(), "dark");
    EXPECT_EQ(qApp->styleSheet(), get_theme("dark"));
}

namespace {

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
        apply_theme(theme);
        for (const ButtonCase& c : cases) {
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
            if (c.fill) {
                EXPECT_EQ(qor::test::hex_at(image, 4, 18), tokens().at(c.fill)) << label;
            } else {
                EXPECT_EQ(qor::test::alpha_at(image, 4, 18), 0) << label;
            }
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
            if (grid)
                list.setObjectName("materialGrid");
            list.addItems({"hovered", "selected", "plain"});
            list.resize(200, 150);
            list.show();
            list.setCurrentRow(1);
            const QRect hovered = list.visualItemRect(list.item(0));
            const QRect selected = list.visualItemRect(list.item(1));
            const QRect plain = list.visualItemRect(list.item(2));
            const QPointF at = hovered.center();
            QHoverEvent hover(QEvent::HoverMove, at, at, QPointF(-1, -1));
            QApplication::sendEvent(list.viewport(), &hover);

            const QImage image = list.viewport()->grab().toImage();
            const std::string label = std::string(theme) + (grid ? " grid" : " list");
            const QPoint inside(hovered.right() - 4, 0);
            EXPECT_EQ(qor::test::hex_at(image, inside.x(), hovered.center().y()),
                      tokens().at(grid ? "paper" : "hover")) << label;
            EXPECT_EQ(qor::test::hex_at(image, inside.x(), selected.center().y()),
                      tokens().at(grid ? "paper" : "ink")) << label;
            EXPECT_EQ(qor::test::hex_at(image, inside.x(), plain.center().y()), tokens().at("paper")) << label;
        }
    }
}
