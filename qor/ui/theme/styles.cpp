/*
 * Turns the palettes and type roles into what Qt needs: colours, fonts, icons and a filled
 * stylesheet. Everything starts from process-wide state, namely the current theme name and the
 * font family, which is loaded once on first use. apply_theme() is the main path: it records the
 * theme, sets the application font, the link colours and then the sheet from get_theme(), which
 * paints missing glyph pictures into the user's cache folder and hands their paths to
 * fill_template(). The theme must be recorded first, because color() and tokens() without a name
 * read it.
 */
#include "qor/ui/theme/styles.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPen>
#include <QPolygonF>

#include "qor/core/common/logging.h"
#include "qor/platform/folders.h"
#include "qor/ui/theme/assets.h"
#include "qor/ui/theme/stylesheet.h"

QOR_LOGGER("qor.ui.styles")

namespace qor::ui {
namespace {

constexpr const char* FONT_FILE = "Archivo[wdth,wght].ttf";

struct NamedRole {
    const char* name;
    TypeRole role;
};

// Each entry holds size, weight, width and letter spacing. The order matters in one place:
// type_role() falls back to index 3, so "body" has to stay fourth.
constexpr std::array<NamedRole, 9> TYPE{{
    {"display", {26, 640, 112, -3.0}},
    {"title", {17, 620, 110, -2.0}},
    {"heading", {14, 600, 106, -1.0}},
    {"body", {13, 400, 100, 0.0}},
    {"strong", {13, 550, 100, 0.0}},
    {"button", {13, 600, 105, 0.0}},
    {"small", {12, 400, 100, 0.0}},
    {"label", {11, 500, 100, 0.0}},
    {"card", {12, 500, 100, 0.0}},
}};

// Process state: the current theme and, once loaded, the family in use.
QString g_current = QStringLiteral("dark");
// Empty means that loading has not been tried. A failed try is stored too, as the fallback family.
std::optional<QString> g_family_loaded;
int g_font_id = -1;

std::filesystem::path glyph_dir()
{
    const std::filesystem::path folder = qor::platform::folders()->user_cache_dir() / "ui-glyphs";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A folder that cannot be made costs the check marks and chevrons their pictures, nothing
    // more: the stylesheet still names the files and Qt draws no image for them.
    if (ec)
        qCWarning(lc, "Cannot create the glyph folder %s: %s", folder.c_str(), ec.message().c_str());
    return folder;
}

// Points on the 12-unit grid, scaled to the size of the picture.
QPolygonF on_grid(std::initializer_list<QPointF> points, double scale)
{
    QPolygonF polygon;
    for (const QPointF& p : points)
        polygon << p * scale;
    return polygon;
}

QPixmap double_density_canvas(int size)
{
    // Twice the pixels with a ratio of 2 lets callers draw in logical units: a size of 12 gives 24
    // by 24 pixels that still measure 12 by 12.
    QPixmap pixmap(2 * size, 2 * size);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

}  // namespace

QString Palette::at(const QString& token) const
{
    // The comparison is exact and case-sensitive, so "Ink" is not found and throws.
    for (const PaletteEntry& e : m_entries)
        if (token == QLatin1String(e.token))
            return QString::fromLatin1(e.hex);
    throw std::out_of_range("Unknown palette token: " + token.toStdString());
}

bool Palette::contains(const QString& token) const
{
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [&](const PaletteEntry& e) { return token == QLatin1String(e.token); });
}

const TypeRole& type_role(const QString& role)
{
    for (const NamedRole& r : TYPE)
        if (role == QLatin1String(r.name))
            return r.role;
    return TYPE[3].role;  // body
}

void set_current_theme(const QString& name)
{
    // Only the two known names are ever stored, so readers of g_current need not check it.
    g_current = name == QLatin1String("light") ? QStringLiteral("light") : QStringLiteral("dark");
}

QString current_theme()
{
    return g_current;
}

const Palette& tokens(const QString& name)
{
    const QString& theme = name.isEmpty() ? g_current : name;
    return theme == QLatin1String("light") ? LIGHT : DARK;
}

QColor color(const QString& key)
{
    return QColor(tokens().at(key));
}

QString load_fonts()
{
    if (g_family_loaded)
        return *g_family_loaded;

    const std::filesystem::path file = assets_dir() / "fonts" / FONT_FILE;
    std::error_code ec;
    // A missing file and one that cannot be examined both give -1 here without an exception, as
    // does a font that Qt rejects, so all three end in the fallback below.
    const int id = std::filesystem::is_regular_file(file, ec)
                       ? QFontDatabase::addApplicationFont(QString::fromStdString(file.string()))
                       : -1;
    if (id >= 0) {
        g_font_id = id;
        g_family_loaded = QString::fromLatin1(FAMILY);
        // The file names its family after its default instance ("Archivo SemiBold"), so the
        // name the roles ask for is mapped onto whatever family Qt registered it under.
        const QStringList registered = QFontDatabase::applicationFontFamilies(id);
        if (!registered.isEmpty() && registered.front() != QLatin1String(FAMILY))
            QFont::insertSubstitution(QString::fromLatin1(FAMILY), registered.front());
    } else {
        qCWarning(lc, "Archivo not found at %s — falling back to %s", file.c_str(), FALLBACK_FAMILY);
        // Stored like a success, so the file is not looked for again and the warning appears once.
        g_family_loaded = QString::fromLatin1(FALLBACK_FAMILY);
    }
    return *g_family_loaded;
}

FontRequest font_request(const QString& role)
{
    const TypeRole& role_entry = type_role(role);
    FontRequest request;
    request.family = load_fonts();
    request.pixel_size = role_entry.size_px;
    request.weight = std::clamp(role_entry.weight, 100, 900);
    // The axes belong to the variable font, so the fallback family gets only size, weight and
    // spacing.
    if (request.family == QLatin1String(FAMILY)) {
        request.axis_wght = double(request.weight);
        request.axis_wdth = role_entry.width;
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
        request.axes_applied = true;
#endif
    }
    // Qt takes the spacing as a percentage of the normal advance: -3.0 for "display" becomes 97.
    if (role_entry.letter_spacing != 0.0)
        request.letter_spacing = 100.0 + role_entry.letter_spacing;
    return request;
}

QFont font(const QString& role)
{
    const FontRequest request = font_request(role);
    QFont f(request.family);
    f.setPixelSize(request.pixel_size);
    f.setWeight(static_cast<QFont::Weight>(request.weight));
    if (request.axis_wdth) {
        // Without axis control the nearest this Qt offers for the width axis is the stretch.
        f.setStretch(static_cast<int>(*request.axis_wdth));
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
        f.setVariableAxis(QFont::Tag("wght"), float(*request.axis_wght));
        f.setVariableAxis(QFont::Tag("wdth"), float(*request.axis_wdth));
#endif
    }
    if (request.letter_spacing)
        f.setLetterSpacing(QFont::PercentageSpacing, *request.letter_spacing);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

QPixmap paint_glyph(const QString& kind, const QColor& ink, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The shapes are given on a 12-unit grid. At the default size of 24 the scale is 2, so the
    // chevron's tip at (6, 8) lands on (12, 16) and the check's stroke is 3.2 pixels wide.
    const double scale = size / 12.0;
    if (kind == QLatin1String("chevron") || kind == QLatin1String("chevron-up")) {
        QPainterPath path;
        if (kind == QLatin1String("chevron"))
            path.addPolygon(on_grid({{3, 4.5}, {9, 4.5}, {6, 8}}, scale));
        else
            path.addPolygon(on_grid({{3, 7.5}, {9, 7.5}, {6, 4}}, scale));
        path.closeSubpath();
        painter.fillPath(path, ink);
    } else if (kind == QLatin1String("check")) {
        QPen pen(ink, 1.6 * scale, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(on_grid({{2.6, 6.2}, {5, 8.6}, {9.6, 3.4}}, scale));
    }
    painter.end();
    return pixmap;
}

QString glyph_path(const QString& kind, const QString& color_hex)
{
    QString hex = color_hex;
    // The number sign is dropped and the case lowered so that one colour always gives one file
    // name: "chevron" in "#F3F3F2" becomes chevron-f3f3f2.png.
    while (hex.startsWith(QLatin1Char('#')))
        hex.remove(0, 1);
    const std::string name = (kind + QLatin1Char('-') + hex.toLower() + QStringLiteral(".png")).toStdString();
    const std::filesystem::path file = glyph_dir() / name;
    std::error_code ec;
    // A picture already in the cache is used as it is, whatever paint_glyph() would draw now. The
    // name carries only kind and colour, so a changed shape needs a new name or an emptied folder
    // to show.
    if (!std::filesystem::exists(file, ec)) {
        const QString target = QString::fromStdString(file.string());
        paint_glyph(kind, QColor(color_hex), 24).save(target, "PNG");
    }
    return QString::fromStdString(file.generic_string());
}

double contrast_ratio(const QColor& a, const QColor& b)
{
    // Relative luminance of an sRGB colour.
    const auto luminance = [](const QColor& c) {
        // Colour channels are stored on a curve and must be made linear before they are weighted.
        // The three weights add up to 1, so white has luminance 1 and black 0.
        const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. Black and
    // white give 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QIcon triangle_icon(const QString& direction, const QColor& ink, int size)
{
    QPixmap pixmap = double_density_canvas(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // This scale maps the 12-unit grid to logical pixels; the canvas's own ratio then doubles it
    // to device pixels.
    painter.scale(size / 12.0, size / 12.0);
    QPainterPath path;
    if (direction == QLatin1String("left"))
        path.addPolygon(QPolygonF({{9, 1.5}, {3, 6}, {9, 10.5}}));
    else
        path.addPolygon(QPolygonF({{3, 1.5}, {9, 6}, {3, 10.5}}));
    path.closeSubpath();
    painter.fillPath(path, ink);
    painter.end();
    return QIcon(pixmap);
}

QIcon theme_toggle_icon(const QColor& ink, int size)
{
    QPixmap pixmap = double_density_canvas(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ink, 1.5));
    painter.setBrush(Qt::NoBrush);
    // The 1.5 pen is centred on the rectangle's edge, so an inset of 0.75 puts the outer side of
    // the stroke exactly on the picture's border. The filled half starts at 1.5, where the stroke
    // ends inside.
    painter.drawRect(QRectF(0.75, 0.75, size - 1.5, size - 1.5));
    QPainterPath half;
    half.addPolygon(QPolygonF({{1.5, size - 1.5}, {size - 1.5, 1.5}, {size - 1.5, size - 1.5}}));
    half.closeSubpath();
    painter.fillPath(half, ink);
    painter.end();
    return QIcon(pixmap);
}

QString get_theme(const QString& name)
{
    std::map<QString, QString> values;
    // The map starts with the 14 tokens and gains six picture paths, which together are the names
    // the template may use. at() below throws if a token it needs were dropped from the palette.
    for (const PaletteEntry& e : tokens(name))
        values.emplace(QString::fromLatin1(e.token), QString::fromLatin1(e.hex));
    load_fonts();
    values[QStringLiteral("chevron_ink")] = glyph_path(QStringLiteral("chevron"), values.at(QStringLiteral("ink")));
    values[QStringLiteral("check_ink")] = glyph_path(QStringLiteral("check"), values.at(QStringLiteral("ink")));
    values[QStringLiteral("check_paper")] = glyph_path(QStringLiteral("check"), values.at(QStringLiteral("paper")));
    const QString ink_3 = values.at(QStringLiteral("ink_3"));
    values[QStringLiteral("chevron_up_ink")] = glyph_path(QStringLiteral("chevron-up"), values.at(QStringLiteral("ink")));
    values[QStringLiteral("chevron_ink_3")] = glyph_path(QStringLiteral("chevron"), ink_3);
    values[QStringLiteral("chevron_up_ink_3")] = glyph_path(QStringLiteral("chevron-up"), ink_3);
    return fill_template(QString::fromUtf8(QSS_TEMPLATE), values);
}

void apply_theme(const QString& name)
{
    set_current_theme(name);
    // Without a widget application there is nothing to style, but the theme name is already set
    // and later color() calls follow it.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr)
        return;
    QApplication::setFont(font(QStringLiteral("body")));
    // The stylesheet cannot colour links in rich text: they take the palette's link roles, which
    // would otherwise keep the platform's blue whatever the paper under them.
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Link, color(QStringLiteral("ink")));
    palette.setColor(QPalette::LinkVisited, color(QStringLiteral("ink_2")));
    QApplication::setPalette(palette);
    // An unknown name gives the dark palette here just as it gave "dark" above, so the sheet and
    // the current theme agree.
    app->setStyleSheet(get_theme(name));
}

void reset_theme_state_for_tests()
{
    g_current = QStringLiteral("dark");
    g_family_loaded.reset();
    // Without this the family name would still point at the font that is removed next.
    QFont::removeSubstitutions(QString::fromLatin1(FAMILY));
    if (g_font_id >= 0)
        QFontDatabase::removeApplicationFont(g_font_id);
    g_font_id = -1;
}

}  // namespace qor::ui
