// Gallery page of the main window's status bar: the connection chip with no client, with
// clients and after a bridge failure, and the progress of a bulk thumbnail fetch.
#include <functional>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>
#include <QVBoxLayout>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/main_window/main_window.h"
#include "qor/ui/theme/styles.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/gallery/gallery.h"

namespace {

// Points HOME and the four XDG folders into a temporary directory, so a window built afterwards
// looks there for its settings and data instead of in the user's home. The members are destroyed
// in reverse order, env before home, so the directory outlasts the environment object that refers
// to it.
struct StatusHome {
    qor::test::TempDir home;
    qor::test::ScopedEnv env;

    StatusHome()
    {
        env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string())
            .set("XDG_STATE_HOME", (home / "state").string());
    }
};

// The status bar of a shown window after `arrange` set it up, as a picture.
QPixmap status_bar_in(const std::function<void(qor::ui::MainWindow&)>& arrange)
{
    // Created on the first call, before the settings are read below, and never deleted. All later
    // calls share this home.
    static StatusHome* home = new StatusHome;
    static int serial = 0;
    // The reset has to follow the environment change and precede get_user_config(), so that
    // settings loaded earlier are not reused.
    qor::core::reset_user_config_for_tests();
    auto& settings = qor::core::get_user_config();
    // Port 0 lets the system choose a free port, so the window does not compete for a fixed one.
    settings.set_server_port(0);
    settings.set_theme(qor::ui::current_theme().toStdString());
    // The counter gives each window its own database: status1.db, status2.db and so on. No row
    // sees data from another.
    auto db = std::make_shared<qor::core::Database>(home->home / ("status" + std::to_string(++serial) + ".db"));
    qor::ui::MainWindowDeps deps;
    // Replaces the real sync and reports 0, which leads to the "0 materials" text the loop below
    // waits for.
    deps.run_sync = [](qor::providers::MaterialProvider&) { return 0; };
    deps.make_provider = [](qor::core::Database& catalogue) {
        return std::make_shared<qor::providers::AmbientCGProvider>(catalogue, home->home / "manifest.json");
    };
    qor::ui::MainWindow window(db, nullptr, nullptr, 0, std::nullopt, deps);
    window.resize(1040, 640);
    window.show();
    // The start-up sync reports once; its status line must not replace the one arranged below.
    QElapsedTimer waited;
    waited.start();
    // Leaves the loop on the exact text or after 3 seconds, without an error in the second case.
    // If the wording changes, every row waits the full time, about 21 seconds for the seven rows.
    while (waited.elapsed() < 3000 && window.status_label()->text() != "Catalog loaded: 0 materials")
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    QApplication::processEvents();
    arrange(window);
    // Lets updates triggered by arrange() take effect before the picture is taken.
    QApplication::processEvents();
    // The grabbed pixmap is independent of the window, which is destroyed on return.
    return window.statusBar()->grab();
}

QOR_GALLERY_PAGES(status_bar_pages)
{
    qor::gallery::add_page("main-window-status-bar", [] {
        auto page = std::make_unique<QWidget>();
        page->setAttribute(Qt::WA_StyledBackground, true);
        auto* column = new QVBoxLayout(page.get());
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(6);
        // Each call builds a window, photographs its status bar and drops it, so no state carries
        // over between rows. Capturing by reference works because the lambda is used only while
        // this builder runs.
        const auto row = [&](const QString& caption, const std::function<void(qor::ui::MainWindow&)>& arrange) {
            column->addWidget(new QLabel(caption, page.get()));
            auto* picture = new QLabel(page.get());
            picture->setPixmap(status_bar_in(arrange));
            column->addWidget(picture);
        };
        row("No client", [](qor::ui::MainWindow& w) {
            w.status_label()->setText("Catalog loaded: 0 materials");
            w.set_connection_state(false);
        });
        row("Two clients, one with a \"&\" in its renderer", [](qor::ui::MainWindow& w) {
            w.status_label()->setText("Maya connected (Arnold & co)");
            // In the text of a Qt button a single "&" marks a shortcut letter and is not drawn, so
            // this renderer name shows whether the chip keeps it.
            w.set_connection_state(true, "Houdini (karma), Maya (Arnold & co)");
        });
        row("Bridge error", [](qor::ui::MainWindow& w) {
            // Calls the handler directly, so the error look needs no port that is really taken.
            w.on_bridge_error("Failed to start server on port 9876: Address already in use");
        });
        row("Download failed, with its short reason", [](qor::ui::MainWindow& w) {
            w.on_download_failed("Bricks031",
                                 "mirror: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to "
                                 "server; direct: 404 Client Error: Not Found for url: http://127.0.0.1:8/get",
                                 "Server answered 404");
        });
        row("Download failed for a full library drive: what helps", [](qor::ui::MainWindow& w) {
            w.on_download_failed("Bricks031", "ambientCG: Cannot write Bricks031_2K-JPG_Color.jpg: No space left on device",
                                 "Disk full");
        });
        row("Bulk thumbnail fetch, 1 of 3", [](qor::ui::MainWindow& w) {
            w.status_label()->setText("Fetching 3 thumbnails (12 already cached)...");
            // The maximum is set before the value, so 1 of 3 fills a third of the bar.
            w.progress_bar()->setMaximum(3);
            w.progress_bar()->setValue(1);
            w.progress_bar()->show();
        });
        row("Bulk thumbnail fetch ended, some pictures failed", [](qor::ui::MainWindow& w) {
            w.status_label()->setText("Thumbnails cached: 1792 downloaded, 20 failed");
        });
        return page;
    });
}

}  // namespace
