/*
 * Switches the window between its light and dark looks and shows the modal About and Licence
 * dialogs and the welcome window. A switch applies the new theme first, then refreshes the parts
 * that need a push of their own, and saves the choice last. The two dialogs are built afresh on
 * each call from HTML held in the code, with small shared helpers for links, the text view and the
 * OK button. None of the three windows opens once the main window is closing.
 */
#include "qor/ui/main_window/main_window.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListView>
#include <QPixmap>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "qor/core/settings/config.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/detail/detail_panel_base.h"
#include "qor/ui/main_window/links.h"
#include "qor/ui/theme/assets.h"
#include "qor/ui/theme/styles.h"

namespace qor::ui {

namespace {

// Escapes both parts. toHtmlEscaped() also turns double quotes into entities, so a quote in the
// address cannot end the href attribute early.
QString link(const char* href, const QString& text)
{
    return QStringLiteral("<a href=\"") + QString::fromUtf8(href).toHtmlEscaped() + QStringLiteral("\">") +
           text.toHtmlEscaped() + QStringLiteral("</a>");
}

// The dialog owns the returned view, so callers must not delete it. Links open in the system's
// browser; otherwise the view would try to load them in itself.
QTextBrowser* text_browser(QDialog& dialog, const QString& html)
{
    auto* browser = new QTextBrowser(&dialog);
    browser->setOpenExternalLinks(true);
    browser->setHtml(html);
    return browser;
}

void add_ok(QDialog& dialog, QVBoxLayout* layout)
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
}

}  // namespace

void MainWindow::toggle_theme()
{
    // Any value other than "dark" turns into "dark", so an unexpected name is back in the pair
    // after one switch.
    m_current_theme = m_current_theme == QLatin1String("dark") ? QStringLiteral("light") : QStringLiteral("dark");
    apply_theme(m_current_theme);
    // Follows apply_theme() because the icon is drawn with the theme's "ink" colour.
    update_theme_button();
    m_detail_panel->refresh_glyphs();
    // The panel may have no preview, hence the test.
    if (QWidget* preview = m_detail_panel->preview())
        preview->update();
    // An item view paints its rows on the viewport, so that is the widget to repaint; the view's
    // own update() would not redraw the cards.
    m_browser->list_view()->viewport()->update();
    core::get_user_config().set_theme(m_current_theme.toStdString());
}

void MainWindow::update_theme_button()
{
    m_theme_btn->setIcon(theme_toggle_icon(color(QStringLiteral("ink"))));
    m_theme_btn->setIconSize(QSize(16, 16));
    // The tip names what a click leads to, not the present state: under "dark" it offers the light
    // theme.
    m_theme_btn->setToolTip(m_current_theme == QLatin1String("dark") ? QStringLiteral("Switch to light theme")
                                                                     : QStringLiteral("Switch to dark theme"));
}

// The dialog sits on the stack and owns its widgets, so they go with it when exec() returns.
void MainWindow::show_about()
{
    if (m_closing)
        return;
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("About Qorvane"));
    dialog.setMinimumWidth(420);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setSpacing(8);
    layout->setContentsMargins(24, 20, 24, 16);
    const char* logo_name = current_theme() == QLatin1String("dark") ? "header-white.png" : "header-ink.png";
    const QPixmap logo(QString::fromStdString((assets_dir() / "brand" / logo_name).string()));
    // A logo file that is absent or unreadable gives a null pixmap; the dialog then opens without
    // the picture and keeps its text.
    if (!logo.isNull()) {
        auto* label = new QLabel(&dialog);
        label->setObjectName(QStringLiteral("aboutLogo"));
        label->setAlignment(Qt::AlignCenter);
        // The width follows the height, so the logo keeps its proportions: 400 by 100 pixels would
        // become 224 by 56.
        label->setPixmap(logo.scaledToHeight(56, Qt::SmoothTransformation));
        layout->addWidget(label);
    }
    layout->addSpacing(4);
    const QString html =
        QStringLiteral("<h2 style='margin:0;'>Qorvane</h2>") + QStringLiteral("<p>Version ") +
        QString::fromLatin1(core::VERSION) + QStringLiteral("</p>") +
        QStringLiteral("<p>A cross-platform material library with USD/MaterialX pipeline and DCC integration "
                       "for Maya 2025+, Blender 5+, C4D 2024+, Houdini 20.5+, and UE5+.</p>") +
        QStringLiteral("<hr/><p><b>Credits</b></p>") + QStringLiteral("<p>Materials: ") +
        link(links::AMBIENTCG, QStringLiteral("ambientCG")) + QStringLiteral(" (CC0)</p>") +
        QStringLiteral("<p>AI Tagging: ") + link(links::OLLAMA, QStringLiteral("Ollama")) + QStringLiteral("</p>") +
        QStringLiteral("<p>Built with ") + link(links::QT, QStringLiteral("Qt")) + QStringLiteral(", ") +
        link(links::OPENUSD, QStringLiteral("OpenUSD")) + QStringLiteral(", and ") +
        link(links::MATERIALX, QStringLiteral("MaterialX")) + QStringLiteral("</p><hr/>") +
        QStringLiteral("<p>For documentation please visit ") +
        link(links::MAKER, QString::fromUtf8(links::MAKER)) + QStringLiteral("</p>");
    // The text scrolls inside the view when it is taller than the dialog gives it, and the minimum
    // height below keeps a fair part in sight.
    auto* text = text_browser(dialog, html);
    text->setFrameShape(QFrame::NoFrame);
    text->setMinimumHeight(300);
    layout->addWidget(text);
    add_ok(dialog, layout);
    dialog.exec();
}

void MainWindow::show_licence()
{
    if (m_closing)
        return;
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Licence \u2014 Qorvane"));
    dialog.setMinimumSize(560, 480);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setSpacing(12);
    layout->setContentsMargins(20, 20, 20, 16);
    // The whole text is part of the program and no file is read, so the dialog has something to
    // show even if the installed licence files are absent.
    const QString html =
        QStringLiteral("<h3>Qorvane</h3>"
                       "<p>Copyright \u00a9 the Qorvane developers. This program is provided as it is, without "
                       "warranty of any kind. You may use it to browse, download and send materials for your "
                       "own work and your clients' work.</p><hr/>"
                       "<h3>Materials and other components</h3>"
                       "<p>Materials from ambientCG are released under CC0 1.0 Universal: free for any use, "
                       "no attribution required. Each other component keeps its own licence, listed in the "
                       "files installed beside the program.</p><hr/>") +
        QStringLiteral("<p>For more information visit ") + link(links::MAKER, QString::fromUtf8(links::MAKER)) +
        QStringLiteral("</p>");
    layout->addWidget(text_browser(dialog, html));
    add_ok(dialog, layout);
    dialog.exec();
}

void MainWindow::show_getting_started()
{
    if (m_closing)
        return;
    // Called through m_deps, as the sync runs are, so another function can stand in for the
    // welcome window.
    m_deps.show_welcome(this);
}

}  // namespace qor::ui
