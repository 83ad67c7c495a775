// Gallery pages of the shell: theme, stylesheet looks, painted widgets and the update dialog.
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "qor/ui/dialogs/update_dialog.h"
#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/dither_band.h"
#include "qor/ui/widgets/print_view.h"
#include "qor/ui/widgets/swatch.h"
#include "tests/tools/gallery/gallery.h"

namespace {

using qor::gallery::add_modal_page;
using qor::gallery::add_page;

// Shared base of the page builders below. The returned pointer owns the page, and the layout each
// builder creates on page.get() makes every widget added to it a child of that page. That is why
// the builders can use bare new without a matching delete.
std::unique_ptr<QWidget> page_widget(int margin = 16)
{
    auto page = std::make_unique<QWidget>();
    // Has the style paint the background, so that a stylesheet background fills the page behind
    // its controls.
    page->setAttribute(Qt::WA_StyledBackground, true);
    // These margins belong to the widget, and a layout placed inside it adds its own margins to
    // them.
    page->setContentsMargins(margin, margin, margin, margin);
    return page;
}

// The object name is the hook for stylesheet rules of the form QLabel#metaLabel, a look that
// inputs() also lists. The label has no parent yet, so the caller has to put it into a layout,
// which then takes it over.
QLabel* caption(const QString& text)
{
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("metaLabel"));
    return label;
}

// A 400 × 200 test picture: a colour ramp with a frame, so scaling and placement show.
QPixmap sample_image(int w = 400, int h = 200)
{
    // A new QPixmap holds undefined pixels. The fillRect below covers the whole area, so none of
    // them remain.
    QPixmap pixmap(w, h);
    QPainter painter(&pixmap);
    QLinearGradient ramp(0, 0, w, h);
    ramp.setColorAt(0, QColor("#627A9D"));
    ramp.setColorAt(0.5, QColor("#67BDAA"));
    ramp.setColorAt(1, QColor("#E0A32E"));
    painter.fillRect(pixmap.rect(), ramp);
    painter.setPen(QPen(Qt::white, 4));
    // A 4 px pen reaches 2 px to either side of its path. At 400 × 200 the inset path runs from 2
    // to 398 across, so the frame covers 0 to 400 and nothing is clipped.
    painter.drawRect(pixmap.rect().adjusted(2, 2, -2, -2));
    painter.drawLine(0, 0, w, h);
    // Ends painting explicitly, so the pixmap is no longer a live paint target when it is
    // returned.
    painter.end();
    return pixmap;
}

// Creates a parentless button whose look is picked by a dynamic property, an object name, both or
// neither. With a null property and an empty name it keeps the default look.
QPushButton* button(const QString& text, const char* property = nullptr, const QString& object_name = {})
{
    auto* b = new QPushButton(text);
    // Set before the button is first shown, so the stylesheet sees it when the style is first
    // applied. Qt does not restyle a widget by itself when a dynamic property changes later.
    if (property != nullptr)
        b->setProperty(property, true);
    if (!object_name.isEmpty())
        b->setObjectName(object_name);
    return b;
}

std::unique_ptr<QWidget> print_views()
{
    auto page = page_widget();
    auto* grid = new QGridLayout(page.get());
    grid->setSpacing(16);
    const struct {
        QString label;
        int kind;  // 0 empty, 1 text, 2 wide image, 3 tall image
    } states[] = {{QStringLiteral("empty"), 0},
                  {QStringLiteral("placeholder text"), 1},
                  {QStringLiteral("wide image"), 2},
                  {QStringLiteral("tall image"), 3}};
    int column = 0;
    for (const auto& state : states) {
        auto* view = new qor::ui::PrintView;
        view->setFixedSize(220, 220);
        // Kind 0 matches no branch, which leaves that view exactly as its constructor made it.
        if (state.kind == 1)
            view->setText(QStringLiteral("No preview available for this material yet"));
        else if (state.kind == 2)
            view->setPixmap(sample_image());
        else if (state.kind == 3)
            view->setPixmap(sample_image(150, 300));
        grid->addWidget(caption(state.label), 0, column);
        grid->addWidget(view, 1, column);
        ++column;
    }
    // Wider than tall: the square keeps to the left edge.
    auto* wide = new qor::ui::PrintView;
    wide->setFixedSize(360, 220);
    wide->setPixmap(sample_image());
    // Caption and view span columns 0 and 1. Two 220 px columns with 16 px between them give 456
    // px, so the 360 px view fits without widening a column of the row above.
    grid->addWidget(caption(QStringLiteral("360 × 220 widget")), 2, 0, 1, 2);
    grid->addWidget(wide, 3, 0, 1, 2);
    return page;
}

std::unique_ptr<QWidget> dither_bands()
{
    auto page = page_widget();
    auto* layout = new QVBoxLayout(page.get());
    // Covers both ends of the range, a value just above zero and the quarters between.
    for (const double progress : {0.0, 0.05, 0.25, 0.5, 0.75, 1.0}) {
        // The sizes are fixed text and have to be edited by hand when the band changes. Only the
        // progress is filled in, in short form: 0.05 gives "0.05" and 1.0 gives "1".
        layout->addWidget(caption(QStringLiteral("progress %1 (400 × 20, 64 × 4)").arg(progress)));
        auto* band = new qor::ui::DitherBand;
        band->setFixedSize(400, 20);
        band->set_progress(progress);
        layout->addWidget(band);
    }
    layout->addWidget(caption(QStringLiteral("progress 1 (480 × 60, 16 × 4)")));
    auto* big = new qor::ui::DitherBand(16, 4);
    big->setFixedSize(480, 60);
    big->set_progress(1.0);
    layout->addWidget(big);
    return page;
}

std::unique_ptr<QWidget> swatches()
{
    auto page = page_widget();
    auto* grid = new QGridLayout(page.get());
    grid->setHorizontalSpacing(12);
    int row = 0;
    // One row per palette entry, in the order tokens() yields them, so a new token appears here
    // without an edit. The first two swatches differ only in the flag, the first and third only in
    // the size.
    for (const qor::ui::PaletteEntry& entry : qor::ui::tokens()) {
        const QString token = QString::fromLatin1(entry.token);
        grid->addWidget(new qor::ui::Swatch(token, 9, true), row, 0);
        grid->addWidget(new qor::ui::Swatch(token, 9, false), row, 1);
        grid->addWidget(new qor::ui::Swatch(token, 18, true), row, 2);
        // The two-argument arg() fills both places in one pass, so a percent sign in the first
        // value could not be taken for a placeholder.
        auto* name = new QLabel(QStringLiteral("%1  %2").arg(token, QString::fromLatin1(entry.hex)));
        grid->addWidget(name, row, 3);
        ++row;
    }
    return page;
}

std::unique_ptr<QWidget> buttons()
{
    auto page = page_widget();
    auto* grid = new QGridLayout(page.get());
    grid->setSpacing(10);
    // Each variant is a pair of stylesheet hooks. "Secondary quiet" sets both, which shows how the
    // two rules combine on one button.
    const struct {
        const char* property;
        QString object_name;
        QString label;
    } variants[] = {
        {nullptr, {}, QStringLiteral("Default")},
        {"primary", {}, QStringLiteral("Primary")},
        {"quiet", {}, QStringLiteral("Quiet")},
        {"toggle", {}, QStringLiteral("Toggle")},
        {nullptr, QStringLiteral("dangerButton"), QStringLiteral("Danger")},
        {nullptr, QStringLiteral("secondaryButton"), QStringLiteral("Secondary")},
        {"quiet", QStringLiteral("secondaryButton"), QStringLiteral("Secondary quiet")},
        {nullptr, QStringLiteral("connectionChip"), QStringLiteral("Houdini connected")},
    };
    const QString states[] = {QStringLiteral("normal"), QStringLiteral("hover"), QStringLiteral("pressed"),
                              QStringLiteral("disabled"), QStringLiteral("checked")};
    // Column 0 holds the variant names and row 0 the state names, so state c goes to column c + 1
    // and the variants start at row 1.
    for (int c = 0; c < 5; ++c)
        grid->addWidget(caption(states[c]), 0, c + 1);
    int row = 1;
    for (const auto& v : variants) {
        grid->addWidget(caption(v.label), row, 0);
        for (int c = 0; c < 5; ++c) {
            // A fresh button for each cell, because a widget can sit in only one place and the
            // states must not mix.
            QPushButton* b = button(v.label, v.property, v.object_name);
            // What hovered() returns goes into the grid in place of the button. The continue keeps
            // b from being added again by the line at the end of the loop.
            if (c == 1) {
                grid->addWidget(qor::gallery::hovered(b), row, c + 1);
                continue;
            }
            // setDown() gives the pressed look without a click, so no clicked signal is involved.
            if (c == 2)
                b->setDown(true);
            else if (c == 3)
                b->setEnabled(false);
            else if (c == 4) {
                // Has to come before setChecked(), which does nothing on a button that is not
                // checkable.
                b->setCheckable(true);
                b->setChecked(true);
            }
            grid->addWidget(b, row, c + 1);
        }
        ++row;
    }
    // Icon buttons have no text and are told apart by object name alone. They go into the row
    // after the variants: eight variants fill rows 1 to 8, so row is 9 here.
    auto* icon_button = button({}, nullptr, QStringLiteral("iconButton"));
    icon_button->setIcon(qor::ui::theme_toggle_icon(qor::ui::color(QStringLiteral("ink"))));
    icon_button->setIconSize(QSize(16, 16));
    auto* icon_hover = button({}, nullptr, QStringLiteral("iconButton"));
    icon_hover->setIcon(qor::ui::triangle_icon(QStringLiteral("left"), qor::ui::color(QStringLiteral("ink"))));
    grid->addWidget(caption(QStringLiteral("Icon button")), row, 0);
    grid->addWidget(icon_button, row, 1);
    grid->addWidget(qor::gallery::hovered(icon_hover), row, 2);
    return page;
}

// Fills one three-column grid from top to bottom. The running row counter ties the blocks
// together, so a block can be inserted or moved as long as it advances row by the number of rows
// it uses.
std::unique_ptr<QWidget> inputs()
{
    auto page = page_widget();
    auto* grid = new QGridLayout(page.get());
    grid->setSpacing(12);
    int row = 0;

    auto* unchecked = new QCheckBox(QStringLiteral("Check box"));
    auto* checked = new QCheckBox(QStringLiteral("Checked"));
    checked->setChecked(true);
    auto* disabled = new QCheckBox(QStringLiteral("Disabled, checked"));
    disabled->setChecked(true);
    disabled->setEnabled(false);
    grid->addWidget(unchecked, row, 0);
    grid->addWidget(checked, row, 1);
    grid->addWidget(disabled, row, 2);
    ++row;

    auto* radio_off = new QRadioButton(QStringLiteral("Radio"));
    auto* radio_on = new QRadioButton(QStringLiteral("Selected"));
    radio_on->setChecked(true);
    // Radio buttons with the same parent exclude each other, so the pair gets a container of its
    // own. Its zero margins keep the buttons in line with the other controls.
    auto* radio_group = new QWidget;
    auto* radios = new QHBoxLayout(radio_group);
    radios->setContentsMargins(0, 0, 0, 0);
    radios->addWidget(radio_off);
    radios->addWidget(radio_on);
    grid->addWidget(radio_group, row, 0, 1, 2);
    ++row;

    auto* edit = new QLineEdit(QStringLiteral("Line edit"));
    auto* search = new QLineEdit;
    search->setObjectName(QStringLiteral("searchField"));
    search->setPlaceholderText(QStringLiteral("Search materials…"));
    auto* hovered_edit = qor::gallery::hovered(new QLineEdit(QStringLiteral("Hovered")), QSize(180, 32));
    grid->addWidget(edit, row, 0);
    grid->addWidget(search, row, 1);
    grid->addWidget(hovered_edit, row, 2);
    ++row;

    auto* combo = new QComboBox;
    combo->addItems({QStringLiteral("2K"), QStringLiteral("4K"), QStringLiteral("8K")});
    auto* spin = new QSpinBox;
    // The maximum has to be raised first: with the default of 99, setValue(9876) would be cut down
    // to 99.
    spin->setMaximum(65535);
    spin->setValue(9876);
    auto* disabled_edit = new QLineEdit(QStringLiteral("Disabled"));
    disabled_edit->setEnabled(false);
    grid->addWidget(combo, row, 0);
    grid->addWidget(spin, row, 1);
    grid->addWidget(disabled_edit, row, 2);
    ++row;

    auto* progress = new QProgressBar;
    // The default range is 0 to 100, so the value 40 matches the "40 %" in the caption.
    progress->setValue(40);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setValue(60);
    grid->addWidget(caption(QStringLiteral("progress bar 40 %")), row, 0);
    grid->addWidget(progress, row, 1, 1, 2);
    ++row;
    grid->addWidget(caption(QStringLiteral("slider")), row, 0);
    grid->addWidget(slider, row, 1, 1, 2);
    ++row;

    const QString names[] = {QStringLiteral("sectionTitle"), QStringLiteral("statusLabel"),
                             QStringLiteral("metaLabel"),    QStringLiteral("metaValue"),
                             QStringLiteral("sideHeading"),  QStringLiteral("tagLabel"),
                             QStringLiteral("copyright")};
    // Each label shows the selector that styles it, which lets a look in the picture be traced to
    // its rule.
    for (const QString& name : names) {
        auto* label = new QLabel(QStringLiteral("QLabel#%1").arg(name));
        label->setObjectName(name);
        grid->addWidget(label, row++, 0, 1, 3);
    }
    // No frame shape is set, so a plain QFrame draws no line of its own and what shows comes from
    // the stylesheet rule for its object name.
    auto* rule = new QFrame;
    rule->setObjectName(QStringLiteral("rule"));
    grid->addWidget(rule, row++, 0, 1, 3);
    auto* strong = new QFrame;
    strong->setObjectName(QStringLiteral("ruleStrong"));
    grid->addWidget(strong, row++, 0, 1, 3);
    return page;
}

std::unique_ptr<QWidget> lists()
{
    auto page = page_widget();
    auto* layout = new QHBoxLayout(page.get());
    auto* list = new QListWidget;
    list->addItems({QStringLiteral("Hovered row"), QStringLiteral("Selected row"), QStringLiteral("Plain row")});
    // In the default single-selection mode, making row 1 current also selects it.
    list->setCurrentRow(1);
    list->setFixedSize(200, 120);
    layout->addWidget(list);

    auto* tabs = new QTabWidget;
    // The first tab added becomes the current one, so only this page needs content to be seen.
    tabs->addTab(new QLabel(QStringLiteral("Library settings")), QStringLiteral("Library"));
    tabs->addTab(new QWidget, QStringLiteral("Downloads"));
    tabs->addTab(new QWidget, QStringLiteral("Bridge"));
    tabs->setFixedSize(280, 120);
    layout->addWidget(tabs);

    auto* group = new QGroupBox(QStringLiteral("Group box"));
    auto* inner = new QVBoxLayout(group);
    inner->addWidget(new QCheckBox(QStringLiteral("Inside the group")));
    layout->addWidget(group);
    return page;
}

std::unique_ptr<QWidget> type_roles()
{
    auto page = page_widget();
    auto* layout = new QVBoxLayout(page.get());
    // For each role, font_request() supplies the numbers in the text and font() the typeface it is
    // drawn in. The label therefore states what was requested, not what the system's font matching
    // finally chose.
    for (const char* role : {"display", "title", "heading", "body", "strong", "button", "small", "label", "card"}) {
        const QString name = QString::fromLatin1(role);
        const qor::ui::FontRequest request = qor::ui::font_request(name);
        auto* label = new QLabel(QStringLiteral("%1 — %2 px, weight %3: Weathered oak planks 043")
                                     .arg(name)
                                     .arg(request.pixel_size)
                                     .arg(request.weight));
        label->setFont(qor::ui::font(name));
        layout->addWidget(label);
    }
    return page;
}

std::unique_ptr<QWidget> icons()
{
    auto page = page_widget();
    auto* grid = new QGridLayout(page.get());
    grid->setHorizontalSpacing(20);
    const QColor ink = qor::ui::color(QStringLiteral("ink"));
    const struct {
        QString label;
        QIcon icon;
        int size;
    } items[] = {
        {QStringLiteral("triangle left"), qor::ui::triangle_icon(QStringLiteral("left"), ink), 12},
        {QStringLiteral("triangle right"), qor::ui::triangle_icon(QStringLiteral("right"), ink), 12},
        {QStringLiteral("triangle \"up\""), qor::ui::triangle_icon(QStringLiteral("up"), ink), 12},
        {QStringLiteral("theme toggle"), qor::ui::theme_toggle_icon(ink), 16},
        {QStringLiteral("theme toggle 48"), qor::ui::theme_toggle_icon(ink, 48), 48},
    };
    int row = 0;
    for (const auto& item : items) {
        auto* picture = new QLabel;
        // The second argument is the device pixel ratio, so a 12 px icon is requested at 24 × 24
        // real pixels.
        picture->setPixmap(item.icon.pixmap(QSize(item.size, item.size), 2.0));
        grid->addWidget(picture, row, 0);
        auto* big = new QLabel;
        // The default fast scaling does not smooth, so the edges of single pixels stay visible. A
        // 12 px icon requested at ratio 2 grows from 24 to 96 pixels, four times its size.
        big->setPixmap(item.icon.pixmap(QSize(item.size, item.size), 2.0).scaled(96, 96));
        grid->addWidget(big, row, 1);
        grid->addWidget(caption(item.label), row, 2);
        ++row;
    }
    const QString hex[] = {qor::ui::tokens().at(QStringLiteral("ink")), qor::ui::tokens().at(QStringLiteral("paper"))};
    for (const QString& kind : {QStringLiteral("chevron"), QStringLiteral("check")}) {
        for (const QString& colour : hex) {
            auto* picture = new QLabel;
            // glyph_path() yields an image file to load. If loading fails, the pixmap is null and
            // the cell stays blank without an error.
            picture->setPixmap(QPixmap(qor::ui::glyph_path(kind, colour)));
            picture->setStyleSheet(QStringLiteral("background: %1").arg(qor::ui::tokens().at(QStringLiteral("card"))));
            grid->addWidget(picture, row, 0);
            grid->addWidget(caption(QStringLiteral("glyph %1 in %2 (24 px, on card)").arg(kind, colour)), row, 2);
            ++row;
        }
    }
    return page;
}

// The order of the entries matters to callers that pick one by index. The separator counts as an
// action too: 0 is the download, 1 the highlighted entry, 2 the separator and 3 "Favourite".
QMenu* sample_menu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->addAction(QStringLiteral("Download 2K"));
    QAction* highlighted = menu->addAction(QStringLiteral("Send to Houdini"));
    menu->addSeparator();
    QAction* check = menu->addAction(QStringLiteral("Favourite"));
    check->setCheckable(true);
    check->setChecked(true);
    QAction* check_off = menu->addAction(QStringLiteral("In collection \"Floors\""));
    check_off->setCheckable(true);
    menu->addAction(QStringLiteral("Show in Explorer"))->setEnabled(false);
    // Highlights the entry without a mouse, so the picture does not depend on where the pointer
    // is.
    menu->setActiveAction(highlighted);
    return menu;
}

}  // namespace

// Page builders are passed as functions and not called here. A page builder returns a widget for
// the gallery, while a modal page's callback opens its own window and returns nothing.
QOR_GALLERY_PAGES(shell_pages)
{
    add_page("shell-print-view", print_views);
    add_page("shell-dither-band", dither_bands);
    add_page("shell-swatches", swatches);
    add_page("shell-buttons", buttons);
    add_page("shell-inputs", inputs);
    add_page("shell-lists-tabs", lists);
    add_page("shell-type-roles", type_roles);
    add_page("shell-icons", icons);

    add_modal_page("shell-menu", [] {
        auto* menu = sample_menu(nullptr);
        // popup() returns at once, unlike exec(), so the menu has to outlive this callback. With
        // no parent to own it, it deletes itself on closing.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(QPoint(40, 40));
    });
    add_modal_page("shell-menu-checked-highlighted", [] {
        auto* menu = sample_menu(nullptr);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // Index 3 is "Favourite" because the separator takes index 2. A change to the order in
        // sample_menu() has to be followed here.
        QAction* favourite = menu->actions().at(3);
        menu->popup(QPoint(40, 40));
        // Replaces the highlight that sample_menu() put on "Send to Houdini", so the checked and
        // highlighted looks fall on one entry.
        menu->setActiveAction(favourite);
    });
    add_modal_page("shell-combo-open", [] {
        // The popup is still open when the callback returns, so the box is kept in a static. Each
        // new call deletes the previous box first, and on the first call deleting the null pointer
        // does nothing.
        static QComboBox* combo = nullptr;
        delete combo;
        combo = new QComboBox;
        combo->addItems({QStringLiteral("1K"), QStringLiteral("2K"), QStringLiteral("4K"), QStringLiteral("8K")});
        combo->setCurrentIndex(1);
        combo->resize(160, 32);
        // The popup is placed relative to its box, so the box is sized and shown before
        // showPopup().
        combo->show();
        combo->showPopup();
    });

    const QString notes = QStringLiteral(
        "• Faster catalogue sync\n• Houdini: Karma materials keep their displacement\n• <b>Tags</b> shown as written");
    // The notes are captured by copy, since the callback can run after this function has returned
    // and its local is gone. This page and the next differ only in the last flag.
    add_modal_page("update-dialog", [notes] {
        qor::ui::show_update_dialog(nullptr, {QStringLiteral("2.4.0"), notes}, false);
    });
    add_modal_page("update-dialog-startup", [notes] {
        qor::ui::show_update_dialog(nullptr, {QStringLiteral("2.4.0"), notes}, true);
    });
    add_modal_page("update-dialog-no-page", [] {
        qor::ui::show_update_dialog(nullptr, {QStringLiteral("2.4.0"), {}}, false, QString());
    });
}
