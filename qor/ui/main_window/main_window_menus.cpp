/*
 * Fills the menu bar, ties its actions to the window's slots and then moves the bar into the
 * filter bar's header. The two View filters mirror the sidebar's buttons, and the provider actions
 * are kept by key for later lookup. It needs the filter bar, so it runs after the widgets are
 * built, and only once, since another run would add every menu again.
 */
#include "qor/ui/main_window/main_window.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "qor/core/settings/user_config.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/detail/detail_panel_base.h"

namespace qor::ui {

void MainWindow::build_menus()
{
    QMenuBar* bar = menuBar();

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    connect(file->addAction(QStringLiteral("&Refresh Catalog")), &QAction::triggered, this,
            &MainWindow::sync_catalog);
    connect(file->addAction(QStringLiteral("Sync from &API")), &QAction::triggered, this,
            &MainWindow::sync_from_api);
    connect(file->addAction(QStringLiteral("&Import Local Material...")), &QAction::triggered, this,
            &MainWindow::import_local_material);
    file->addSeparator();
    QMenu* thumbs = file->addMenu(QStringLiteral("&Thumbnails"));
    connect(thumbs->addAction(QStringLiteral("Fetch &All Missing")), &QAction::triggered, this,
            &MainWindow::fetch_all_thumbnails);
    connect(thumbs->addAction(QStringLiteral("&Clear Cache")), &QAction::triggered, this,
            &MainWindow::clear_thumbnail_cache);
    file->addSeparator();
    QMenu* providers = file->addMenu(QStringLiteral("&Providers"));
    const core::Json tarnwick = core::get_user_config().get_tarnwick_settings();
    const auto enabled = tarnwick.find("enabled");
    // Only an explicit boolean false switches the provider off: a missing entry or one of another
    // type, such as the string "no", leaves it on. The order of the tests matters, as the value is
    // read only once it is known to exist and to be a boolean.
    const bool tarnwick_on = enabled == tarnwick.end() || !enabled->is_boolean() || enabled->get<bool>();
    const struct {
        const char* key;
        const char* label;
        bool checked;
    } rows[] = {{"ambientcg", "ambientCG (CC0)", true}, {"tarnwick", "Tarnwick", tarnwick_on}};
    // The first row starts checked without consulting the settings; only the second takes its
    // state from them.
    for (const auto& row : rows) {
        auto* action = new QAction(QString::fromUtf8(row.label), this);
        action->setCheckable(true);
        action->setChecked(row.checked);
        // The lambda passes on neither the provider nor its new state, so the slot has to find out
        // for itself what is checked.
        connect(action, &QAction::triggered, this, [this] { on_provider_toggled(); });
        providers->addAction(action);
        m_provider_actions[QString::fromLatin1(row.key)] = action;
    }
    file->addSeparator();
    connect(file->addAction(QStringLiteral("&Settings...")), &QAction::triggered, this, &MainWindow::open_settings);
    file->addSeparator();
    // Quitting closes the window as its title bar button does, so the close handler runs in both
    // cases.
    connect(file->addAction(QStringLiteral("&Quit")), &QAction::triggered, this, &QWidget::close);

    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    m_fav_action = view->addAction(QStringLiteral("Show &Favorites Only"));
    m_fav_action->setCheckable(true);
    // A click flips the action before this signal goes out, so the slot already sees the new
    // state. If the sidebar button then follows, its echo sets the value the action already has,
    // which changes nothing.
    connect(m_fav_action, &QAction::triggered, this, &MainWindow::on_toggle_favorites);
    m_dl_action = view->addAction(QStringLiteral("Show &Downloaded Only"));
    m_dl_action->setCheckable(true);
    connect(m_dl_action, &QAction::triggered, this, &MainWindow::on_toggle_downloaded);
    // The View actions always show the sidebar toggles' state; a programmatic check sends no
    // `triggered`, so this never calls the View slots back.
    connect(m_filter_bar->favorites_button(), &QPushButton::toggled, m_fav_action, &QAction::setChecked);
    connect(m_filter_bar->downloaded_button(), &QPushButton::toggled, m_dl_action, &QAction::setChecked);

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    connect(help->addAction(QStringLiteral("&Getting Started...")), &QAction::triggered, this,
            &MainWindow::show_getting_started);
    QAction* keys = help->addAction(QStringLiteral("&Keyboard Shortcuts"));
    keys->setShortcut(QKeySequence(Qt::Key_F1));
    connect(keys, &QAction::triggered, this, &MainWindow::show_shortcuts);
    help->addSeparator();
    connect(help->addAction(QStringLiteral("&Licence")), &QAction::triggered, this, &MainWindow::show_licence);
    help->addSeparator();
    connect(help->addAction(QStringLiteral("&About")), &QAction::triggered, this, &MainWindow::show_about);

    // The menu bar stands in the header, after the brand mark and the product name, never in
    // a row of its own or a system-wide bar. Its actions stay reachable through their menus.
    bar->setParent(nullptr);
    bar->setNativeMenuBar(false);
    m_filter_bar->mark_slot()->addSpacing(10);
    // Detached above, the bar has no parent until the layout adopts it here. It lands after the
    // mark and the name because those were added to the same slot earlier.
    m_filter_bar->mark_slot()->addWidget(bar, 0, Qt::AlignVCenter);
    // Later code should reach the bar through this pointer: menuBar() makes a new, empty bar when
    // the window no longer holds one.
    m_menu_bar = bar;
    // F1 keeps working wherever the focus is in the window.
    addAction(keys);
}

}  // namespace qor::ui
