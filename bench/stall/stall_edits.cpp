// Bulk edits from the grid's selection menu: every card of a 20,000-material catalogue selected,
// the menu opened on one of them and "Add to Favourites" or a collection of "Add to Collection"
// chosen, as a user does. Each case ends when the menu's action has returned (for favourites:
// when the window has the batch back from its writing thread and repainted the cards), and
// undoes what it changed before the next run.
#include <functional>
#include <map>
#include <string>

#include <QAction>
#include <QApplication>
#include <QListView>
#include <QMenu>

#include "bench/stall/stall_meter.h"
#include "qor/core/catalogue/database.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/main_window/main_window.h"

namespace qor::bench {
namespace {

constexpr int SELECTED = 20000;

// The menu entry at this path ("Add to Collection/Name" inside a submenu), or null.
QAction* entry(QMenu& menu, const QString& path, const QString& prefix = {})
{
    for (QAction* action : menu.actions()) {
        if (action->menu() != nullptr) {
            if (QAction* found = entry(*action->menu(), path, prefix + action->text() + QLatin1Char('/')))
                return found;
        } else if (prefix + action->text() == path) {
            return action;
        }
    }
    return nullptr;
}

// Selects every card, right-clicks the first one and chooses the entry at `path`; measured from
// the right-click until the chosen action has returned and `settled` holds.
StallFigures choose_for_all(BenchWindow& bw, const QString& path, const std::function<bool()>& settled = [] { return true; })
{
    ui::BrowserPanel* browser = bw.window->browser();
    ui::BrowserPanel::Hooks hooks = ui::BrowserPanel::default_hooks();
    hooks.exec_menu = [path](QMenu& menu, const QPoint&) { return entry(menu, path); };
    browser->set_hooks(hooks);
    QListView* view = browser->list_view();
    view->scrollToTop();
    view->selectAll();
    QApplication::processEvents();
    const QPoint first = view->visualRect(browser->model()->index(0, 0)).center();
    bool ran = false;
    const StallFigures figures = measure_stall(
        [&] {
            browser->open_context_menu(first);
            ran = true;
        },
        [&] { return ran && settled(); });
    view->clearSelection();
    browser->set_hooks(ui::BrowserPanel::default_hooks());
    return figures;
}

const bool favourites = add_stall_case({"Add to Favourites, 20,000 selected", 100, [] {
                                            auto& bw = bench_window(SELECTED);
                                            const auto written = [&] { return !bw.window->favorite_batches_pending(); };
                                            const StallFigures figures =
                                                choose_for_all(bw, QStringLiteral("Add to Favourites"), written);
                                            bw.window->on_batch_favorite(bw.ids, false);
                                            while (!written())
                                                QApplication::processEvents(QEventLoop::AllEvents, 10);
                                            return figures;
                                        }});

const bool collection = add_stall_case({"Add to Collection, 20,000 selected", 100, [] {
                                            auto& bw = bench_window(SELECTED);
                                            const std::string id = bw.db->create_collection("Stall meter");
                                            const StallFigures figures =
                                                choose_for_all(bw, QStringLiteral("Add to Collection/Stall meter"));
                                            bw.db->delete_collection(id);
                                            bw.window->on_collection_changed();
                                            return figures;
                                        }});

}  // namespace
}  // namespace qor::bench
