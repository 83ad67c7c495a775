// Gallery pages of the material browser: the card grid in every card state, the empty state,
// the card and batch menus, the header and the sidebar.
#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLinearGradient>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include "qor/core/catalogue/database.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/theme/styles.h"
#include "tests/tools/gallery/gallery.h"

namespace {

using qor::core::MaterialRecord;
using qor::gallery::add_modal_page;
using qor::gallery::add_page;
using qor::ui::BrowserPanel;
using qor::ui::FilterBar;

// One catalogue for every page, in a folder that lives as long as the gallery.
qor::core::Database& catalogue()
{
    // Declared before db, so at exit the database object is destroyed before its folder is
    // removed.
    static QTemporaryDir folder;
    static std::unique_ptr<qor::core::Database> db;
    // The collections are created together with the database, once, however many pages ask for it.
    // Their names hold an ampersand and markup, which Qt can read as a shortcut mark or as rich
    // text where a name is not shown plainly.
    if (!db) {
        db = std::make_unique<qor::core::Database>(std::filesystem::path(folder.path().toStdString()) / "library.db");
        for (const char* name : {"Bricks & Walls", "Hero props", "<b>Not bold</b>"})
            db->create_collection(name);
    }
    return *db;
}

// Indexed with 0 to 29 by thirty_materials(), so it must keep at least 30 entries.
const char* const NAMES[] = {
    "Wood Floor 041", "Painted Metal 017", "Rock 035", "Bricks 076", "Fabric 048 with a name far too long for its card",
    "Tiles 101", "Leather 026", "Ground 054", "Marble 012", "Concrete 034",
    "Planks 022", "Rust 009", "Gravel 017", "Paving Stones 131", "Plaster 003",
    "Carpet 014", "Bark 007", "Snow 006", "Asphalt 025", "Terrazzo 015",
    "Chip 005", "Sponge 002", "Moss 002", "Onyx 010", "Cardboard 004",
    "Scanned rock", "Roof Tiles 012", "Wicker 011", "Foil 003", "Ice 002",
};

// 30 materials, each card in its own combination of states.
std::vector<std::string> thirty_materials()
{
    std::vector<std::string> ids;
    std::vector<MaterialRecord> records;
    for (int i = 0; i < 30; ++i) {
        const std::string id = "Gallery" + std::to_string(100 + i);
        // The periods 7, 3, 4 and 5 mix the states. Card 21 is a favourite (21 % 3 = 0) with notes
        // (21 % 4 = 1), downloaded but without a resolution (21 % 5 = 1); card 10 is local (10 % 7
        // = 3) and downloaded at 4K (10 % 5 = 0). Remainders 2 to 4 of 5 carry "2K" although they
        // are not downloaded.
        MaterialRecord record{{"id", id},
                              {"source", i % 7 == 3 ? "local" : "ambientcg"},
                              {"name", NAMES[i]},
                              {"display_name", NAMES[i]},
                              {"category", "Wood"},
                              {"is_favorite", i % 3 == 0 ? 1 : 0},
                              {"notes", i % 4 == 1 ? "Use at 2K for the hero shot" : ""},
                              {"is_downloaded", i % 5 < 2 ? 1 : 0},
                              {"cached_resolution", i % 5 == 0 ? "4K" : (i % 5 == 1 ? "" : "2K")}};
        records.push_back(record);
        ids.push_back(id);
    }
    // The ids are the same on each call, so pages that share the catalogue write the same 30
    // materials again.
    catalogue().upsert_materials_batch(records);
    return ids;
}

// A preview picture: a diagonal colour ramp, in the given proportions.
QPixmap preview(int i, int w, int h)
{
    QPixmap pixmap(w, h);
    QPainter painter(&pixmap);
    QLinearGradient ramp(0, 0, w, h);
    // The remainder keeps the hue within the 0 to 359 that fromHsv accepts: picture 10 runs from
    // hue 10 (370 % 360) to hue 100 (460 % 360).
    ramp.setColorAt(0, QColor::fromHsv((i * 37) % 360, 120, 200));
    ramp.setColorAt(1, QColor::fromHsv((i * 37 + 90) % 360, 160, 90));
    painter.fillRect(pixmap.rect(), ramp);
    painter.end();
    return pixmap;
}

// The panel with the 30 cards: most with pictures (square, wide, tall), a few still loading,
// a few whose thumbnail could not be had, three selected and one under the mouse pointer.
BrowserPanel* grid_panel(int scale)
{
    // Made without a parent, so the caller must take ownership, as grid_page does.
    auto* panel = new BrowserPanel(&catalogue());
    panel->set_materials(thirty_materials());
    for (int i = 0; i < 30; ++i) {
        // Tested before the loading case, because 11 and 23 also leave 5 when divided by 6. Those
        // two cards fail, and cards 5, 17 and 29 remain without a picture.
        if (i % 12 == 11) {
            panel->model()->set_thumbnail_failed(QStringLiteral("Gallery%1").arg(100 + i));
            continue;
        }
        if (i % 6 == 5)
            continue;  // no picture yet
        const QSize size = i % 6 == 1 ? QSize(256, 160) : (i % 6 == 2 ? QSize(160, 256) : QSize(256, 256));
        const QString id = QStringLiteral("Gallery%1").arg(100 + i);
        panel->model()->set_thumbnail(id, preview(i, size.width(), size.height()));
    }
    panel->set_icon_scale(scale);
    return panel;
}

// Collects the rows into one selection and applies it in a single step, which replaces whatever
// was selected before.
void select_rows(BrowserPanel& panel, std::initializer_list<int> rows)
{
    QItemSelection selection;
    for (int row : rows)
        selection.select(panel.model()->index(row, 0), panel.model()->index(row, 0));
    panel.list_view()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// Moves the pointer over a card, as the desktop would.
void hover_row(BrowserPanel& panel, int row)
{
    // The panel must already be shown: windowHandle() is null until the native window exists, and
    // visualRect() needs a view that has been laid out.
    QWidget* window = panel.window();
    QApplication::setActiveWindow(window);
    (void)QTest::qWaitForWindowActive(window, 2000);
    QListView* view = panel.list_view();
    const QPoint centre = view->visualRect(view->model()->index(row, 0)).center();
    // The pointer first goes to the far corner, (999, 899) in a window of 1000 by 900, so that the
    // next call is a real move even if the pointer already stood over the card.
    QTest::mouseMove(window->windowHandle(), QPoint(window->width() - 1, window->height() - 1));
    // visualRect() works in viewport coordinates, while the event goes to the window, hence the
    // mapping.
    QTest::mouseMove(window->windowHandle(), view->viewport()->mapTo(window, centre));
    QApplication::processEvents();
}

// The size is fixed before show(), so the cards are laid out at their final width, and the later
// adjustSize() in grab_widget cannot change it. Selection and hover come after the events are
// processed, as hover_row needs a laid-out window.
std::unique_ptr<QWidget> grid_page(int scale, QSize size)
{
    std::unique_ptr<QWidget> panel(grid_panel(scale));
    panel->setFixedSize(size);
    panel->show();
    QApplication::processEvents();
    select_rows(*static_cast<BrowserPanel*>(panel.get()), {2, 7, 8});
    hover_row(*static_cast<BrowserPanel*>(panel.get()), 4);
    return panel;
}

// Widgets that outlive their page live until the next page of their kind, and go before the
// application object does.
template <typename T>
std::unique_ptr<T>& kept()
{
    static std::unique_ptr<T> widget;
    // The comma expression registers the clean-up in the one-time initialisation of this static,
    // so once for each T however often kept() is called. The lambda can be a plain function
    // pointer because widget is static and needs no capture.
    static const bool cleared = (qAddPostRoutine([] { widget.reset(); }), true);
    (void)cleared;
    return widget;
}

// A panel shown so that its menus have a place to open.
BrowserPanel& menu_panel()
{
    // Each call replaces the previous panel, so a reference from an earlier call dangles
    // afterwards. Keeping the panel here, not in the opener, lets a menu stay open after the
    // opener has returned.
    std::unique_ptr<BrowserPanel>& panel = kept<BrowserPanel>();
    panel = std::make_unique<BrowserPanel>(&catalogue());
    panel->set_materials(thirty_materials());
    panel->setFixedSize(1000, 700);
    panel->show();
    QApplication::processEvents();
    return *panel;
}

// Builds a fresh bar for each page, because the page's layout makes the header or sidebar a child
// of the page, which deletes it when the page goes. The bar itself stays in kept() and outlives
// that page.
FilterBar& filter_bar()
{
    std::unique_ptr<FilterBar>& bar = kept<FilterBar>();
    bar = std::make_unique<FilterBar>();
    // The three source counts add up to the total: 11200 + 1270 + 10 = 12480.
    bar->set_counts(12480, {{"ambientcg", 11200}, {"tarnwick", 1270}, {"local", 10}},
                    {{"Wood", 1820}, {"Metal", 960}, {"Rock", 455}, {"Fabric", 312}, {"Tiles", 1204}});
    bar->set_sources({"ambientcg", "local", "tarnwick"});
    bar->set_categories({"Wood", "Metal", "Rock", "Fabric", "Tiles", "A category whose name is too long"});
    bar->set_collections(catalogue().get_collections());
    bar->category_list()->select_key(QStringLiteral("Metal"));
    bar->set_favorites_only(true);
    // Agrees with the count given above for Metal, the category selected here.
    bar->set_result_count(960);
    return *bar;
}

}  // namespace

QOR_GALLERY_PAGES(browser_pages)
{
    add_page("browser-grid", [] { return grid_page(1, QSize(1000, 900)); });
    add_page("browser-grid-large", [] { return grid_page(3, QSize(900, 660)); });
    add_page("browser-empty", [] {
        auto panel = std::make_unique<BrowserPanel>(&catalogue());
        panel->show_empty_state(QStringLiteral("No materials match these filters <b>(plain text)</b>"),
                                QStringLiteral("Clear filters"), [] {});
        panel->setFixedSize(700, 360);
        return panel;
    });
    add_modal_page("browser-card-menu", [] {
        BrowserPanel& panel = menu_panel();
        const QModelIndex index = panel.model()->index(1, 0);
        select_rows(panel, {1});
        panel.open_context_menu(panel.list_view()->visualRect(index).center());
    });
    add_modal_page("browser-batch-menu", [] {
        BrowserPanel& panel = menu_panel();
        // The menu is opened over row 2, which belongs to the selection, so the click falls on one
        // of several selected cards.
        select_rows(panel, {1, 2, 3, 10});
        panel.open_context_menu(panel.list_view()->visualRect(panel.model()->index(2, 0)).center());
    });
    add_page("browser-header", [] {
        FilterBar& bar = filter_bar();
        auto page = std::make_unique<QWidget>();
        page->setAttribute(Qt::WA_StyledBackground, true);
        auto* layout = new QVBoxLayout(page.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* mark = new QLabel(QStringLiteral("Qorvane"));
        mark->setFont(qor::ui::font(QStringLiteral("heading")));
        bar.mark_slot()->addWidget(mark);
        auto* theme = new QPushButton;
        theme->setObjectName(QStringLiteral("iconButton"));
        theme->setIcon(qor::ui::theme_toggle_icon(qor::ui::color(QStringLiteral("ink"))));
        bar.trailing_slot()->addWidget(theme);
        layout->addWidget(bar.header());
        page->setFixedWidth(1100);
        return page;
    });
    add_page("browser-sidebar", [] {
        FilterBar& bar = filter_bar();
        auto page = std::make_unique<QWidget>();
        page->setAttribute(Qt::WA_StyledBackground, true);
        auto* layout = new QVBoxLayout(page.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(bar.sidebar());
        page->setFixedSize(260, 820);
        return page;
    });
}
