#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QWidget>

// The widget gallery: renders every page in both themes to PNG files, so that a person can look
// at the whole interface without running the program.
//
// Each group of pages lives in its own file and registers itself:
//
//     QOR_GALLERY_PAGES(browser_pages)
//     {
//         qor::gallery::add_page("browser-grid", [] { return std::make_unique<BrowserPanel>(); });
//         qor::gallery::add_modal_page("browser-menu", [] { panel.open_menu(); });
//     }
//
// The group function runs once per theme, after the theme has been applied, so the pages it adds
// see that theme.
namespace qor::gallery {

// A page that builds a widget; the gallery shows it, lets it lay out and grabs it.
using WidgetFactory = std::function<std::unique_ptr<QWidget>()>;
// A page that opens a modal dialog or a popup (exec() may block); the gallery grabs the first
// one that opens and closes it.
using ModalOpener = std::function<void()>;

void add_page(const std::string& name, WidgetFactory build);
void add_modal_page(const std::string& name, ModalOpener open);

using PageGroup = void (*)();
bool register_group(const char* name, PageGroup group);

// A picture of a widget as it looks under the mouse pointer, to place on a page (only one widget
// can be under the pointer at a time, so each hovered look is taken on its own). Takes the widget.
QWidget* hovered(QWidget* widget, const QSize& size = {});

}  // namespace qor::gallery

#define QOR_GALLERY_PAGES(group)                                                       \
    static void group();                                                               \
    [[maybe_unused]] static const bool group##_registered =                            \
        qor::gallery::register_group(#group, &group);                                  \
    static void group()
