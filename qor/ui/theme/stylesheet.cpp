/*
 * Holds the application's stylesheet as a template and fills its named gaps in one pass. A gap is
 * a name in braces, such as {ink}, and stands for either a palette colour or the path of a glyph
 * picture used inside url(). get_theme() builds the map of names and values for one theme and
 * passes it to fill_template() together with the template, so a theme change means filling the
 * text again. A name used in the template needs an entry in that map, because a name without one
 * stays in the result as written.
 */
#include "qor/ui/theme/stylesheet.h"

#include <QRegularExpression>

namespace qor::ui {

// Hovered and selected items invert to ink with paper text; brand fills only the primary action
// and marks keyboard focus; quiet actions and toggles show a border on hover only; the grid
// paints its own items, so every item state of it stays transparent. No rule names a font
// family: the application font and the widgets' own fonts carry the type.
const char* const QSS_TEMPLATE = R"QSS(
* { outline: 0; }
QMainWindow, QDialog, QWidget { background-color: {paper}; color: {ink}; }
QToolTip { background-color: {ink}; color: {paper}; border: 0; padding: 5px 7px; font-size: 12px; }

QMenuBar { background-color: {paper}; border-bottom: 1px solid {rule}; padding: 2px 6px; }
QMenuBar::item { padding: 5px 9px; background: transparent; color: {ink}; }
QMenuBar::item:selected, QMenuBar::item:pressed { background-color: {ink}; color: {paper}; }
QMenu { background-color: {paper}; border: 1px solid {rule_strong}; padding: 4px 0; }
QMenu::item { padding: 6px 28px 6px 14px; color: {ink}; }
QMenu::item:selected { background-color: {ink}; color: {paper}; }
QMenu::item:disabled { color: {ink_3}; }
QMenu::separator { height: 1px; background-color: {rule}; margin: 4px 0; }
QMenu::indicator { width: 12px; height: 12px; margin-left: 6px; }
QMenu::indicator:checked { image: url("{check_ink}"); }
QMenu::indicator:checked:selected { image: url("{check_paper}"); }

QPushButton { background-color: transparent; color: {ink}; border: 1px solid {rule_strong}; border-radius: 2px; padding: 7px 13px 8px; font-weight: 600; }
QPushButton:hover { background-color: {ink}; color: {paper}; }
QPushButton:pressed { background-color: {ink_2}; border-color: {ink_2}; color: {paper}; }
QPushButton:disabled { border-color: {rule}; color: {ink_3}; background-color: transparent; }
QPushButton:focus { border-color: {brand}; }
QPushButton[primary="true"] { background-color: {brand}; border-color: {brand}; color: {on_brand}; }
QPushButton[primary="true"]:hover { background-color: {ink}; border-color: {ink}; color: {paper}; }
QPushButton[primary="true"]:disabled { background-color: transparent; border-color: {rule}; color: {ink_3}; }
QPushButton[quiet="true"], QPushButton#secondaryButton[quiet="true"] { border: 1px solid transparent; padding: 5px 8px 6px; font-weight: 500; }
QPushButton[quiet="true"]:hover { background-color: transparent; border-color: {rule}; color: {ink}; }
QPushButton[quiet="true"]:disabled { color: {ink_3}; }
QPushButton[toggle="true"] { border: 1px solid transparent; padding: 5px 9px 6px; font-weight: 500; }
QPushButton[toggle="true"]:hover { background-color: transparent; border-color: {rule}; color: {ink}; }
QPushButton[toggle="true"]:checked { background-color: {ink}; border-color: {ink}; color: {paper}; }
QPushButton#dangerButton { color: {danger}; border-color: transparent; font-weight: 500; padding: 5px 8px 6px; }
QPushButton#dangerButton:hover { background-color: transparent; border-color: {danger}; color: {danger}; }
QPushButton#iconButton { border: 1px solid transparent; padding: 0; min-width: 30px; max-width: 30px; min-height: 30px; max-height: 30px; }
QPushButton#iconButton:hover { background-color: transparent; border-color: {rule}; }
QPushButton#connectionChip { border: 0; padding: 2px 4px; font-weight: 500; color: {ink_2}; }
QPushButton#connectionChip:hover { background-color: transparent; color: {ink}; text-decoration: underline; }

QLineEdit, QSpinBox, QDoubleSpinBox, QPlainTextEdit, QTextEdit { background-color: {paper}; color: {ink}; border: 1px solid {rule}; border-radius: 2px; padding: 6px 9px; selection-background-color: {ink}; selection-color: {paper}; }
QLineEdit:hover, QSpinBox:hover, QDoubleSpinBox:hover { border-color: {ink_3}; }
QLineEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus, QPlainTextEdit:focus, QTextEdit:focus { border-color: {brand}; }
QLineEdit:disabled { color: {ink_3}; }
QSpinBox, QDoubleSpinBox { padding-right: 26px; }
QSpinBox::up-button, QDoubleSpinBox::up-button { subcontrol-origin: border; subcontrol-position: top right; width: 20px; border: 0; border-left: 1px solid {rule}; }
QSpinBox::down-button, QDoubleSpinBox::down-button { subcontrol-origin: border; subcontrol-position: bottom right; width: 20px; border: 0; border-left: 1px solid {rule}; }
QSpinBox::up-button:hover, QSpinBox::down-button:hover, QDoubleSpinBox::up-button:hover, QDoubleSpinBox::down-button:hover { background-color: {hover}; }
QSpinBox::up-arrow, QDoubleSpinBox::up-arrow { image: url("{chevron_up_ink}"); width: 12px; height: 12px; }
QSpinBox::down-arrow, QDoubleSpinBox::down-arrow { image: url("{chevron_ink}"); width: 12px; height: 12px; }
QSpinBox::up-arrow:off, QSpinBox::up-arrow:disabled, QDoubleSpinBox::up-arrow:off, QDoubleSpinBox::up-arrow:disabled { image: url("{chevron_up_ink_3}"); }
QSpinBox::down-arrow:off, QSpinBox::down-arrow:disabled, QDoubleSpinBox::down-arrow:off, QDoubleSpinBox::down-arrow:disabled { image: url("{chevron_ink_3}"); }
QLineEdit#searchField { font-size: 14px; padding: 8px 12px; border-color: {rule}; }
QLineEdit#searchField:focus { border-color: {brand}; }
QComboBox { background-color: {paper}; color: {ink}; border: 1px solid {rule}; border-radius: 2px; padding: 5px 26px 5px 9px; min-height: 18px; }
QComboBox:hover { border-color: {ink_3}; }
QComboBox:focus { border-color: {brand}; }
QComboBox::drop-down { border: 0; width: 24px; }
QComboBox::down-arrow { image: url("{chevron_ink}"); width: 12px; height: 12px; }
QComboBox QAbstractItemView { background-color: {paper}; color: {ink}; border: 1px solid {rule_strong}; selection-background-color: {ink}; selection-color: {paper}; padding: 2px 0; }
QComboBox QAbstractItemView::item { padding: 5px 9px; min-height: 18px; }
QCheckBox, QRadioButton { spacing: 8px; color: {ink}; background: transparent; }
QCheckBox::indicator, QRadioButton::indicator { width: 13px; height: 13px; border: 1px solid {ink}; border-radius: 0; background: {paper}; }
QRadioButton::indicator { border-radius: 7px; }
QCheckBox::indicator:checked { background: {ink}; image: url("{check_paper}"); }
QRadioButton::indicator:checked { background: {ink}; border: 3px solid {paper}; }
QCheckBox::indicator:focus, QRadioButton::indicator:focus { border-color: {brand}; }

QListView, QTreeView, QTableView, QListWidget, QTreeWidget, QTableWidget { background-color: {paper}; color: {ink}; border: 0; selection-background-color: {ink}; selection-color: {paper}; }
QListView::item:hover, QTreeView::item:hover, QTableView::item:hover { background-color: {hover}; }
QListView::item:selected, QTreeView::item:selected, QTableView::item:selected { background-color: {ink}; color: {paper}; }
QHeaderView::section { background-color: {paper}; color: {ink_3}; border: 0; border-bottom: 1px solid {rule}; padding: 6px 8px; font-size: 12px; font-weight: 500; }
QListView#materialGrid { background-color: {paper}; padding: 8px 6px; }
QListView#materialGrid::item, QListView#materialGrid::item:hover, QListView#materialGrid::item:selected { background: transparent; color: {ink}; }

QTabWidget::pane { border: 0; border-top: 1px solid {rule_strong}; top: -1px; }
QTabBar::tab { background: transparent; color: {ink_2}; padding: 7px 12px 8px; margin-right: 2px; border: 0; border-bottom: 2px solid transparent; font-weight: 500; }
QTabBar::tab:hover { color: {ink}; }
QTabBar::tab:selected { color: {ink}; border-bottom: 2px solid {ink}; }
QGroupBox { border: 0; border-top: 1px solid {rule_strong}; margin-top: 22px; padding-top: 12px; font-weight: 600; }
QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 0; padding: 0; color: {ink}; }

QScrollBar:vertical { background: {paper}; width: 10px; margin: 0; }
QScrollBar:horizontal { background: {paper}; height: 10px; margin: 0; }
QScrollBar::handle:vertical { background: {rule}; min-height: 32px; margin: 2px; }
QScrollBar::handle:horizontal { background: {rule}; min-width: 32px; margin: 2px; }
QScrollBar::handle:hover { background: {ink_3}; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }

QSplitter::handle { background-color: {rule}; }
QSplitter::handle:horizontal { width: 1px; }
QSplitter::handle:vertical { height: 1px; }
QStatusBar { background-color: {paper}; border-top: 1px solid {rule}; color: {ink_3}; }
QStatusBar::item { border: 0; }
QStatusBar QLabel { color: {ink_2}; font-size: 12px; padding: 0 6px; }
QFrame#rule { background-color: {rule}; border: 0; max-height: 1px; min-height: 1px; }
QFrame#ruleStrong { background-color: {rule_strong}; border: 0; max-height: 1px; min-height: 1px; }
QFrame#vrule { background-color: {rule}; border: 0; max-width: 1px; min-width: 1px; }
QWidget#appHeader { border-bottom: 1px solid {rule}; }
QWidget#appHeader QMenuBar { border: 0; padding: 0; }
QProgressBar { background-color: {rule}; border: 0; border-radius: 0; max-height: 3px; min-height: 3px; text-align: center; color: transparent; }
QProgressBar::chunk { background-color: {ink}; }
QSlider::groove:horizontal { height: 1px; background: {rule_strong}; }
QSlider::handle:horizontal { background: {ink}; width: 9px; height: 9px; margin: -4px 0; }

QLabel { background: transparent; }
QLabel#sectionTitle { font-size: 17px; font-weight: 600; color: {ink}; }
QLabel#statusLabel { color: {ink_2}; font-size: 12px; }
QLabel#metaLabel { color: {ink_3}; font-size: 11px; font-weight: 500; }
QLabel#metaValue { color: {ink}; font-weight: 500; }
QLabel#sideHeading { color: {ink_3}; font-size: 11px; font-weight: 500; padding: 0; }
QLabel#tagLabel { color: {ink_2}; font-size: 12px; }
QLabel#previewBox { background-color: {card}; color: {ink}; }
QLabel#copyright { color: {ink_3}; }
)QSS";

// Copies the text to the result piece by piece: the stretch before a known placeholder, then its
// value, and at the end whatever remains. With ink set to #000000, the text "a {ink} b {x} c" has
// its first match from position 2 to 7, so the result becomes "a #000000" and last becomes 7. The
// second match has no value and is passed over, and the tail from 7 adds " b {x} c" unchanged. An
// empty text gives an empty result, and an empty map gives the text back as it was.
QString fill_template(const QString& text, const std::map<QString, QString>& values)
{
    // The pattern accepts only a name directly between two braces: a letter or underscore, then
    // letters, digits or underscores. The sheet's own braces are therefore left alone, because in
    // "{ color: {ink}; }" the outer one is followed by a space and only {ink} matches. Rules in
    // the template have to keep such a space or other character after the opening brace; a block
    // holding nothing but one bare word would be read as a placeholder. The expression is static
    // so that it is built once and reused by later calls.
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z_][A-Za-z0-9_]*)\\}"));
    QString out;
    // Room for half as much again, since colours and above all file paths can be longer than the
    // names they replace. It is only a hint that saves reallocations: a longer result still grows
    // as needed.
    out.reserve(text.size() + text.size() / 2);
    // The position in the source text up to which everything has already been copied. It moves
    // only when a placeholder is replaced.
    qsizetype last = 0;
    // The search runs over the source text and not over the result, so inserted values are never
    // searched again. A file path that happens to contain a name in braces is kept as it is.
    auto it = placeholder.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        // Group 1 is the name without its braces, which is the form the map's keys have. The
        // lookup is case-sensitive, so {Ink} would not find "ink".
        const auto found = values.find(match.captured(1));
        // Leaving last where it is keeps the unknown placeholder in the output: the next copy, or
        // the one after the loop, starts before it and takes it along with its braces. Moving last
        // forward here would drop the text between the previous replacement and this match.
        if (found == values.end())
            continue;
        // Copies the text between the last replacement and this match, including any unknown
        // placeholders in between. The view refers to the source without making a temporary
        // string. The length is zero when two placeholders stand side by side, and nothing is
        // added then.
        out += QStringView(text).mid(last, match.capturedStart() - last);
        out += found->second;
        // The end of the match lies just after the closing brace, so neither brace of a replaced
        // placeholder reaches the result.
        last = match.capturedEnd();
    }
    // Adds what follows the last replacement. When nothing was replaced, last is still 0 and this
    // copies the whole text.
    out += QStringView(text).mid(last);
    return out;
}

}  // namespace qor::ui
