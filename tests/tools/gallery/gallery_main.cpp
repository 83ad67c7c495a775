// qor_ui_gallery OUTPUT_FOLDER [PAGE_NAME_PART ...]
// Writes <page>-dark.png and <page>-light.png for every page (or for the pages whose names
// contain one of the given parts) into OUTPUT_FOLDER. Runs offscreen in a private home, so it
// never touches the user's settings or caches.
#include "tests/tools/gallery/gallery.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTemporaryDir>
#include <QLabel>
#include <QTimer>

#include "qor/ui/theme/assets.h"
#include "qor/ui/theme/styles.h"
#include "tests/support/modal_driver.h"
#include "tests/support/pixels.h"

namespace qor::gallery {
namespace {

// Exactly one of build and open is set: add_page leaves open empty and add_modal_page leaves build
// empty. run() tests build to choose between grab_widget and grab_modal.
struct Page {
    std::string name;
    WidgetFactory build;
    ModalOpener open;
};

// A function-local static, because register_group runs while the page files' static objects are
// initialised, in no fixed order between files. The map therefore exists at the first
// registration, and run() walks it in name order.
std::map<std::string, PageGroup>& groups()
{
    static std::map<std::string, PageGroup> all;
    return all;
}

// Points at run()'s local list only while the group functions run. add_page and add_modal_page
// dereference it unchecked, so they may be called only from inside a group function.
std::vector<Page>* g_collecting = nullptr;

// A case-sensitive substring test: the part "browser-grid" also selects "browser-grid-large".
bool wanted(const std::string& name, const std::vector<std::string>& parts)
{
    if (parts.empty())
        return true;
    for (const std::string& part : parts)
        if (name.find(part) != std::string::npos)
            return true;
    return false;
}

QPixmap grab_widget(const Page& page)
{
    std::unique_ptr<QWidget> widget = page.build();
    if (!widget)
        return {};
    widget->setAttribute(Qt::WA_DontShowOnScreen, false);
    widget->show();
    widget->adjustSize();
    // Pending show and layout events are handled here, so the focus and the sizes are settled
    // before the grab.
    QApplication::processEvents();
    // The window hands its focus to the first control, whose focus border would stand out.
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus();
    return widget->grab();
}

QPixmap grab_modal(const Page& page)
{
    QPixmap shot;
    qor::test::ModalDriver driver(std::chrono::seconds(5));
    // The handler is set up before open(), which may block in exec() until the handler has closed
    // the dialog. If nothing opens, shot stays null and run() counts the page as failed.
    driver.then([&shot](QWidget* modal) {
        QApplication::processEvents();
        shot = modal->grab();
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    });
    page.open();
    QElapsedTimer timer;
    timer.start();
    // A popup that does not block lets open() return before it was grabbed, so events are pumped
    // here, for a little longer than the driver's five seconds.
    while (!driver.done() && timer.elapsed() < 6000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    QApplication::processEvents();
    return shot;
}

}  // namespace

void add_page(const std::string& name, WidgetFactory build)
{
    g_collecting->push_back({name, std::move(build), {}});
}

void add_modal_page(const std::string& name, ModalOpener open)
{
    g_collecting->push_back({name, {}, std::move(open)});
}

bool register_group(const char* name, PageGroup group)
{
    // emplace keeps the first entry of a name, so group names must differ between files.
    groups().emplace(name, group);
    return true;
}

QWidget* hovered(QWidget* widget, const QSize& size)
{
    // The widget dies at the end of this function; only its picture survives, in a label without a
    // parent that the caller must place.
    std::unique_ptr<QWidget> owned(widget);
    owned->setAttribute(Qt::WA_StyledBackground, true);
    owned->setFocusPolicy(Qt::NoFocus);
    // The default QSize is invalid, which selects the size hint.
    owned->resize(size.isValid() ? size : owned->sizeHint());
    qor::test::hover(*owned);
    auto* picture = new QLabel;
    picture->setPixmap(owned->grab());
    owned->hide();
    return picture;
}

int run(const std::filesystem::path& out, const std::vector<std::string>& parts)
{
    std::filesystem::create_directories(out);
    int written = 0;
    int failed = 0;
    for (const char* theme : {"dark", "light"}) {
        qor::ui::apply_theme(QString::fromLatin1(theme));
        std::vector<Page> pages;
        g_collecting = &pages;
        for (const auto& [name, group] : groups())
            group();
        g_collecting = nullptr;
        for (const Page& page : pages) {
            if (!wanted(page.name, parts))
                continue;
            const QPixmap shot = page.build ? grab_widget(page) : grab_modal(page);
            const std::filesystem::path file = out / (page.name + "-" + theme + ".png");
            if (shot.isNull() || !shot.save(QString::fromStdString(file.string()), "PNG")) {
                std::fprintf(stderr, "gallery: page %s (%s) could not be rendered\n", page.name.c_str(), theme);
                ++failed;
                continue;
            }
            ++written;
        }
    }
    std::printf("gallery: %d pictures written to %s, %d failed\n", written, out.c_str(), failed);
    // A filter that matches no page writes nothing and also ends with 1.
    return failed == 0 && written > 0 ? 0 : 1;
}

}  // namespace qor::gallery

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [PAGE_NAME_PART ...]\n", argv[0]);
        return 2;
    }
    // These two keep a value already set by the caller, while the home folders below are
    // overwritten. All must be set before QApplication is constructed, which picks its platform
    // then.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QOR_LOOPBACK_ONLY", "1", 0);
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    const std::filesystem::path root = home.path().toStdString();
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / ".local/state").c_str(), 1);

    QApplication app(argc, argv);
    qor::ui::set_assets_dir(std::filesystem::path(QOR_SOURCE_DIR) / "assets");
    std::vector<std::string> parts(argv + 2, argv + argc);
    return qor::gallery::run(std::filesystem::absolute(argv[1]), parts);
}
