// Whether the vision-model server answers: checked in the background when the window opens
// and after every saved setting, shown as the detail panel's AI tag button.
#include "qor/ui/main_window/main_window.h"

#include "qor/core/common/logging.h"
#include "qor/ui/detail/detail_panel_base.h"
#include "qor/ui/widgets/thread_keeper.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

namespace {
// How long a new check waits for the one it replaces to give up.
constexpr unsigned long REPLACED_CHECK_WAIT_MS = 1000;
}  // namespace

void MainWindow::start_vision_check()
{
    if (m_ollama_checker) {
        OllamaCheckWorker* old = m_ollama_checker;
        m_ollama_checker = nullptr;
        if (old->isRunning()) {
            old->request_stop();
            old->wait(REPLACED_CHECK_WAIT_MS);
        }
        // A check that still waits on its server lives on there until it ends.
        ThreadKeeper::instance().keep(old);
    }
    // No Qt parent: the window hands the thread to the keeper rather than destroy it running.
    auto* worker = new OllamaCheckWorker(m_deps.check_vision);
    connect(worker, &OllamaCheckWorker::result, this, [this, worker](bool available) {
        // Only the newest check speaks for the configured server.
        if (worker != m_ollama_checker.data()) {
            qCDebug(lc, "A replaced vision-server check answered %s; ignored", available ? "yes" : "no");
            return;
        }
        on_ollama_check(available);
    });
    m_ollama_checker = worker;
    worker->start();
}

void MainWindow::on_ollama_check(bool available)
{
    m_detail_panel->set_ai_available(available);
    if (available)
        qCInfo(lc, "Ollama is available \u2014 AI tagging enabled");
    else
        qCInfo(lc, "Ollama not detected \u2014 AI tagging disabled (Help Setup shown)");
}

}  // namespace qor::ui
