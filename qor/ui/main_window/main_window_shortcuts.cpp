/*
 * Binds the window's keys to its actions and renders the list of them that the user can open. Keys
 * come in two scopes: some work across the application, while the single letters and Enter work
 * just while the grid has the focus. The letter keys go straight to the detail panel and act on
 * what it shows, whereas Enter first brings the panel in line with the grid's current row. The
 * help list has its own table, separate from the bindings, so a changed key has to be changed in
 * both.
 */
#include "qor/ui/main_window/main_window.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "qor/core/common/pytext.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/detail/detail_panel_base.h"

namespace qor::ui {

namespace {

struct ShortcutRow {
    const char* section;
    const char* keys;
    const char* description;
};

// Rows of one section must stand together, because shortcuts_html() opens a new heading whenever
// the section differs from the row before. The twelve rows here give four headings.
const ShortcutRow SHORTCUT_ROWS[] = {
    {"Search", "Ctrl+F  /  /", "Focus the search box"},
    {"Search", "Esc", "Clear search and return to the grid"},
    {"Browse", "Arrow keys", "Move between materials"},
    {"Browse", "Enter", "Send to DCC if ready, otherwise download"},
    {"Selected material", "D", "Download (or re-download)"},
    {"Selected material", "S", "Send to connected DCC"},
    {"Selected material", "F", "Toggle favourite"},
    {"Selected material", "C", "Add to collection"},
    {"Selected material", "Del", "Delete (imported materials only)"},
    {"App", "Ctrl+R  /  F5", "Refresh catalog"},
    {"App", "Ctrl+,", "Settings"},
    {"App", "F1", "This shortcut list"},
};

}  // namespace

// Needs m_browser to exist, as it becomes the parent of the grid's shortcuts. Run it once per
// window: a second set of the same keys would make each of them ambiguous, and Qt then activates
// neither.
void MainWindow::build_shortcuts()
{
    const auto app_sc = [this](const QKeySequence& keys, auto slot) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::ApplicationShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
        return shortcut;
    };
    // The context limits these keys to the browser panel and its children, so a plain "d" typed
    // into a text field elsewhere is still a letter.
    const auto grid_sc = [this](const QKeySequence& keys, auto slot) {
        auto* shortcut = new QShortcut(keys, m_browser);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
        return shortcut;
    };
    // Ctrl+R and F5 are spelled out: some desktops give both to the standard Refresh key,
    // which makes "Ctrl+R" ambiguous so that neither fires.
    app_sc(QKeySequence(QKeySequence::Find), &MainWindow::focus_search);
    app_sc(QKeySequence(QStringLiteral("Ctrl+L")), &MainWindow::focus_search);
    app_sc(QKeySequence(QStringLiteral("Ctrl+R")), &MainWindow::sync_catalog);
    app_sc(QKeySequence(Qt::Key_F5), &MainWindow::sync_catalog);
    app_sc(QKeySequence(QStringLiteral("Ctrl+,")), &MainWindow::open_settings);
    app_sc(QKeySequence(QStringLiteral("Escape")), &MainWindow::on_escape);
    grid_sc(QKeySequence(QStringLiteral("/")), &MainWindow::focus_search);
    grid_sc(QKeySequence(QStringLiteral("Return")), &MainWindow::grid_primary_action);
    // Qt tells the main Return key from the keypad's Enter, so both are bound.
    grid_sc(QKeySequence(QStringLiteral("Enter")), &MainWindow::grid_primary_action);
    grid_sc(QKeySequence(QStringLiteral("F")), [this] { m_detail_panel->trigger_favorite(); });
    grid_sc(QKeySequence(QStringLiteral("D")), [this] { m_detail_panel->trigger_download(); });
    grid_sc(QKeySequence(QStringLiteral("S")), [this] { m_detail_panel->trigger_send(); });
    grid_sc(QKeySequence(QStringLiteral("C")), [this] { m_detail_panel->trigger_collection_menu(); });
    grid_sc(QKeySequence(QStringLiteral("Del")), [this] { m_detail_panel->trigger_delete(); });
    grid_sc(QKeySequence(QStringLiteral("Backspace")), [this] { m_detail_panel->trigger_delete(); });
}

void MainWindow::focus_search()
{
    m_filter_bar->focus_search();
}

void MainWindow::on_escape()
{
    m_filter_bar->clear_search();
    // With the focus back in the grid, its single-key shortcuts work again at once.
    m_browser->focus_grid();
}

void MainWindow::grid_primary_action()
{
    guarded("Grid action", [this] {
        const auto record = m_browser->current_material();
        if (!record || record->is_null() || record->empty())
            return;
        const std::string id = record->value("id", std::string());
        const core::MaterialRecord* shown = m_detail_panel->current_material();
        // trigger_send() takes no id and works on the panel's material. If the grid stands on "A"
        // while the panel shows "B" or nothing, "A" is selected first, so that the wrong material
        // is not sent.
        if (shown == nullptr || shown->empty() || shown->value("id", std::string()) != id)
            on_material_selected(*record);
        if (core::pytext::truthy(record->value("is_downloaded", core::Json()))) {
            if (m_detail_panel->can_send())
                m_detail_panel->trigger_send();
            else
                m_status_label->setText(
                    QStringLiteral("Connect a DCC to send this material (press D to re-download)"));
            return;
        }
        // Reached when the material is not downloaded yet; Enter then does the same as a double
        // click.
        on_material_double_clicked(*record);
    });
}

QString MainWindow::shortcuts_html()
{
    QString html = QStringLiteral("<div style='font-size:11pt;'>");
    const char* section = nullptr;
    for (const auto& row : SHORTCUT_ROWS) {
        // The names are compared as text, not as pointers, since equal literals need not share an
        // address. The first row opens a heading and table, the second adds just its row, and the
        // third, in "Browse", closes that table and opens the next.
        if (section == nullptr || std::string_view(section) != row.section) {
            if (section != nullptr)
                html += QStringLiteral("</table>");
            section = row.section;
            html += QStringLiteral("<h3 style='margin:10px 0 4px 0;'>") + QString::fromUtf8(row.section) +
                    QStringLiteral("</h3><table cellspacing='0' cellpadding='3'>");
        }
        html += QStringLiteral("<tr><td style='padding-right:18px;'><b>") + QString::fromUtf8(row.keys) +
                QStringLiteral("</b></td><td>") + QString::fromUtf8(row.description) + QStringLiteral("</td></tr>");
    }
    // Closes the last section's table, which the loop leaves open; this relies on the list having
    // at least one row.
    html += QStringLiteral("</table></div>");
    return html;
}

void MainWindow::show_shortcuts()
{
    if (m_closing)
        return;
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Keyboard Shortcuts"));
    dialog.setMinimumWidth(420);
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QTextBrowser(&dialog);
    text->setHtml(shortcuts_html());
    layout->addWidget(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    // Close has the reject role, so the button box emits rejected() and not accepted().
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.exec();
}

}  // namespace qor::ui
