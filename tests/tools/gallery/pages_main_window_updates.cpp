// Gallery page of the header's update button: each of its looks, top to bottom.
#include <functional>
#include <memory>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/main_window/main_window.h"
#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/update_control.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/gallery/gallery.h"

namespace {

using qor::gallery::add_page;

// Reports nothing by itself; the page emits the reports.
class StillUpdates : public qor::ui::UpdateControl {
public:
    // The page sets offered and staged by hand, and version() and is_ready() read them back. The
    // control does not change them itself, so each look depends on these fields and the signals
    // emitted.
    QString offered;
    bool staged = false;
    void start() override {}
    void stop() override {}
    void check_now() override {}
    bool is_checking() const override { return false; }
    bool is_ready() const override { return staged; }
    QString version() const override { return offered; }
    QString notes() const override { return {}; }
    bool restart_and_install() override { return false; }
    void install_on_quit() override {}
};

struct UpdatesHome {
    // Must stay ahead of env: the directory is made before the variables name it and removed after
    // env is gone.
    qor::test::TempDir home;
    qor::test::ScopedEnv env;

    UpdatesHome()
    {
        env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string())
            .set("XDG_STATE_HOME", (home / "state").string());
    }
};

// The header of a window whose update control has reported what report emits.
QPixmap header_after(const std::function<void(StillUpdates&)>& report)
{
    // Kept until the process ends, so the environment stays the same for each header drawn. The
    // serial number below gives every window a database of its own.
    static UpdatesHome* home = new UpdatesHome;
    static int serial = 0;
    qor::core::reset_user_config_for_tests();
    auto& settings = qor::core::get_user_config();
    settings.set_server_port(0);
    settings.set_theme(qor::ui::current_theme().toStdString());
    auto db = std::make_shared<qor::core::Database>(home->home / ("updates" + std::to_string(++serial) + ".db"));
    StillUpdates* updates = nullptr;
    qor::ui::MainWindowDeps deps;
    deps.run_sync = [](qor::providers::MaterialProvider&) { return 0; };
    deps.make_provider = [](qor::core::Database& catalogue) {
        return std::make_shared<qor::providers::AmbientCGProvider>(catalogue, home->home / "manifest.json");
    };
    // The window's constructor has to call this, as updates is null until then. The window takes
    // ownership of the control, and updates is a borrowed pointer, good only while the window
    // lives.
    deps.make_updates = [&updates](const QString&) {
        auto control = std::make_unique<StillUpdates>();
        updates = control.get();
        return control;
    };
    deps.check_vision = [](const std::function<bool()>&) { return false; };
    // A local window is enough, since only a picture leaves this function. Declared after updates
    // and deps, it is destroyed before them.
    qor::ui::MainWindow window(db, nullptr, nullptr, 0, std::nullopt, deps);
    window.on_sync_finished(0);
    window.resize(1200, 760);
    // Emitted once the window exists to hear it and before it is shown, so the header is laid out
    // in its final state.
    report(*updates);
    window.show();
    // Lets the pending show and layout events run, so the header has its real size when grabbed.
    QApplication::processEvents();
    // Takes the focus mark out of the picture. focusWidget() is null when nothing has focus.
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus();
    return window.filter_bar()->header()->grab();
}

std::unique_ptr<QWidget> update_button_states()
{
    const struct {
        const char* caption;
        std::function<void(StillUpdates&)> report;
    } states[] = {
        {"No update reported: hidden", [](StillUpdates&) {}},
        {"Offered, not installable in place",
         [](StillUpdates& u) {
             // Set before the emit: a directly connected slot runs inside it and may ask for
             // version(). With staged still false, is_ready() tells this look from the staged one.
             u.offered = "2.4.0";
             emit u.available("2.4.0", "Faster grid");
         }},
        {"Download starting (disabled)",
         [](StillUpdates& u) {
             u.offered = "2.4.0";
             emit u.downloading("2.4.0");
         }},
        {"Downloading, 512 of 1,000 bytes",
         [](StillUpdates& u) {
             u.offered = "2.4.0";
             // Follows the order of a real download, the start first and then the progress.
             // Nothing carries over from the row above, because each state gets a new window and
             // control.
             emit u.downloading("2.4.0");
             emit u.progress(512, 1000);
         }},
        {"Staged",
         [](StillUpdates& u) {
             u.offered = "2.4.0";
             // Also set before its signal, so is_ready() already returns true while ready is being
             // handled.
             u.staged = true;
             emit u.ready("2.4.0", "Faster grid");
         }},
    };
    auto page = std::make_unique<QWidget>();
    page->setObjectName(QStringLiteral("galleryPage"));
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(6);
    for (const auto& state : states) {
        auto* caption = new QLabel(QString::fromUtf8(state.caption), page.get());
        caption->setFont(qor::ui::font(QStringLiteral("strong")));
        column->addWidget(caption);
        auto* shot = new QLabel(page.get());
        // Builds, draws and destroys a whole window before the next row starts; the label keeps
        // just the pixmap.
        shot->setPixmap(header_after(state.report));
        column->addWidget(shot);
        column->addSpacing(10);
    }
    return page;
}

QOR_GALLERY_PAGES(main_window_update_pages)
{
    add_page("main-window-update-button", [] { return update_button_states(); });
}

}  // namespace
