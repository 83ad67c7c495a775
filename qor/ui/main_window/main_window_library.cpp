// The window's side of a library move: the downloads, imports and thumbnail fetches that write
// to the library wait while its data moves, and go on in the new folder afterwards.
#include <filesystem>
#include <utility>

#include <QTimer>

#include "qor/core/common/logging.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/thumbnail_loader.h"
#include "qor/ui/main_window/main_window.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

void MainWindow::hold_library_work(std::function<void()> idle)
{
    m_library_held = true;
    m_library_idle = std::move(idle);
    m_cache_manager->hold_downloads();
    // The thumbnail loader writes into the library too: it ends the picture in hand and waits.
    ThumbnailLoader* loader = m_browser->thumb_loader();
    loader->set_held(true);
    connect(loader, &QThread::finished, this, &MainWindow::check_library_idle, Qt::UniqueConnection);
    check_library_idle();
}

void MainWindow::resume_library_work()
{
    if (!m_library_held)
        return;
    m_library_held = false;
    m_library_idle = nullptr;
    // Whatever the move's outcome, the queue goes on in the folder in force now.
    const std::filesystem::path library = core::get_user_config().get_library_dir();
    const bool moved = library != m_cache_manager->cache_dir;
    m_cache_manager->cache_dir = library;
    m_cache_manager->resume_downloads();
    m_browser->thumb_loader()->set_held(m_sending_held);
    if (moved)
        reload_shown_material();
    auto captures = std::exchange(m_held_captures, {});
    for (auto& [dcc_type, payload] : captures) {
        // Each opens its own modal dialog: after the settings dialog's save has returned.
        QTimer::singleShot(0, this, [this, dcc_type, payload] { on_material_capture(dcc_type, payload); });
    }
}

void MainWindow::track_import_worker(QThread* worker)
{
    m_import_workers.emplace_back(worker);
    // Its finished signal goes out before the thread counts as ended: the run is over here.
    connect(worker, &QThread::finished, this, [this, worker] {
        std::erase_if(m_import_workers, [worker](const QPointer<QThread>& w) { return w.isNull() || w == worker; });
        check_library_idle();
    });
}

void MainWindow::check_library_idle()
{
    std::erase_if(m_import_workers, [](const QPointer<QThread>& w) { return w.isNull(); });
    if (!m_library_idle || !m_cache_manager->downloads_idle() || m_browser->thumb_loader()->busy())
        return;
    if (!m_import_workers.empty()) {
        qCInfo(lc, "The library move waits for an import to finish");
        return;
    }
    std::exchange(m_library_idle, nullptr)();
}

}  // namespace qor::ui
