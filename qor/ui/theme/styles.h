#pragma once

#include <array>
#include <optional>

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

// The look of the whole interface: two palettes of colour tokens, the type roles on one
// variable font, the current theme of the process, the application stylesheet, the small glyph
// pictures the stylesheet points to, and two painted icons. Windows read colours (`color`,
// `tokens`) and fonts (`font`) when they paint or build themselves, so a theme change reaches
// self-painted widgets at their next repaint. GUI thread only.
namespace qor::ui {

struct PaletteEntry {
    const char* token;
    const char* hex;  // "#RRGGBB", upper case
};

// The 14 colour tokens of one theme, in a fixed order.
class Palette {
public:
    static constexpr std::size_t SIZE = 14;

    constexpr explicit Palette(std::array<PaletteEntry, SIZE> entries) : m_entries(entries) {}

    // The colour text of a token; std::out_of_range for a name that is not a token.
    QString at(const QString& token) const;
    bool contains(const QString& token) const;

    const PaletteEntry* begin() const { return m_entries.data(); }
    const PaletteEntry* end() const { return m_entries.data() + m_entries.size(); }

private:
    std::array<PaletteEntry, SIZE> m_entries;
};

inline constexpr Palette LIGHT{{{
    {"paper", "#F3F3F2"},
    {"ink", "#000000"},
    {"ink_2", "#474746"},
    {"ink_3", "#636362"},
    {"rule", "#DCDCDB"},
    {"rule_strong", "#000000"},
    {"card", "#7A7A79"},
    {"hover", "#E8E8E7"},
    {"brand", "#F92C54"},
    {"on_brand", "#000000"},
    {"kind_tool", "#E0A32E"},
    {"kind_platform", "#67BDAA"},
    {"kind_site", "#627A9D"},
    {"danger", "#B3261E"},
}}};

inline constexpr Palette DARK{{{
    {"paper", "#383838"},
    {"ink", "#F3F3F2"},
    {"ink_2", "#D0D0CE"},
    {"ink_3", "#ABABA9"},
    {"rule", "#555555"},
    {"rule_strong", "#F3F3F2"},
    {"card", "#262626"},
    {"hover", "#404040"},
    {"brand", "#F92C54"},
    {"on_brand", "#000000"},
    {"kind_tool", "#E0A32E"},
    {"kind_platform", "#67BDAA"},
    {"kind_site", "#627A9D"},
    {"danger", "#FF8A80"},
}}};

// The variable font and the family used when its file cannot be loaded.
inline constexpr const char* FAMILY = "Archivo";
inline constexpr const char* FALLBACK_FAMILY = "Segoe UI";

// One type role: size in px, weight on the 100..900 scale, the width axis (100 = normal) and
// letter spacing in percentage points added to 100.
struct TypeRole {
    int size_px;
    int weight;
    double width;
    double letter_spacing;
};

// The role's entry of the type table; the `body` entry for a role the table lacks.
const TypeRole& type_role(const QString& role);

// What `font` asks of Qt for a role, kept readable because this Qt cannot show all of it: the
// variable axes are requested with the variable font only, and set on the font only where Qt
// can set them (6.7 and later).
struct FontRequest {
    QString family;
    int pixel_size = 0;
    int weight = 0;
    std::optional<double> axis_wght;
    std::optional<double> axis_wdth;
    bool axes_applied = false;
    // Percentage letter spacing; none when the role keeps normal spacing.
    std::optional<double> letter_spacing;
};

// Sets the current theme: "light" or "dark"; any other name makes it "dark".
void set_current_theme(const QString& name);
// "light" or "dark"; "dark" until a theme is set.
QString current_theme();

// The palette of a theme name; the current theme's for an empty name, DARK for a name that is
// no theme.
const Palette& tokens(const QString& name = {});
// A token's colour in the current theme; std::out_of_range for a name that is not a token.
QColor color(const QString& key);

// The family in use: FAMILY when the font file loaded, else FALLBACK_FAMILY. The file is read on
// the first call only; the answer then stays for the life of the process.
QString load_fonts();
FontRequest font_request(const QString& role = QStringLiteral("body"));
// A new font for a type role (a role the table lacks gives the `body` font).
QFont font(const QString& role = QStringLiteral("body"));

// Absolute path, with forward slashes, of the cached glyph picture of a kind ("chevron",
// "chevron-up" or "check") in a colour "#RRGGBB"; paints and writes the file when it is missing.
QString glyph_path(const QString& kind, const QString& color_hex);
// The glyph of a kind painted at size × size px; fully transparent for an unknown kind.
QPixmap paint_glyph(const QString& kind, const QColor& ink, int size = 24);

// How well two colours read against each other: the contrast ratio of their relative
// luminances, from 1 (the same) to 21 (black on white). Body text needs 4.5, text of 18 px and
// up 3.
double contrast_ratio(const QColor& a, const QColor& b);

// A filled triangle pointing left for "left", right for any other direction, size logical px
// square, painted at twice that.
QIcon triangle_icon(const QString& direction, const QColor& ink, int size = 12);
// A square outline whose lower-right half is filled, size logical px square, painted at twice that.
QIcon theme_toggle_icon(const QColor& ink, int size = 16);

// The application stylesheet filled from a theme's palette.
QString get_theme(const QString& name = QStringLiteral("dark"));
// Makes name the current theme and, when an application object exists, sets its font (the
// `body` role), the link colours of its palette and its stylesheet.
void apply_theme(const QString& name = QStringLiteral("dark"));

// Puts the process state back as at start: theme "dark", no font loaded (tests only).
void reset_theme_state_for_tests();

}  // namespace qor::ui
