#include "qor/ui/main_window/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>

#include "qor/core/common/logging.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/thread_keeper.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

namespace {

// One close step: a failure is logged and the next step still runs.
template <typename Step>
void close_step(const char* name, Step&& step)
{
    try {
        step();
    } catch (const std::exception& e) {
        qCWarning(lc, "Closing: %s failed: %s", name, e.what());
    } catch (...) {
        qCWarning(lc, "Closing: %s failed", name);
    }
}

bool is_hex_digit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

bool is_ascii_space(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           c == QLatin1Char('\f') || c == QLatin1Char('\v');
}

}  // namespace

QString MainWindow::geometry_to_hex(const QByteArray& geometry)
{
    return QString::fromLatin1(geometry.toHex());
}

std::optional<QByteArray> MainWindow::geometry_from_hex(const QString& text)
{
    // Pairs of hex digits, white space allowed only between pairs.
    QByteArray digits;
    int i = 0;
    const int n = static_cast<int>(text.size());
    while (i < n) {
        if (is_ascii_space(text[i])) {
            ++i;
            continue;
        }
        if (i + 1 >= n || !is_hex_digit(text[i]) || !is_hex_digit(text[i + 1]))
            return std::nullopt;
        digits += text[i].toLatin1();
        digits += text[i + 1].toLatin1();
        i += 2;
    }
    return QByteArray::fromHex(digits);
}

void MainWindow::restore_geometry()
{
    const core::Json stored = core::get_user_config().value("window_geometry");
    if (!stored.is_string())
        return;
    const QString text = QString::fromStdString(stored.get<std::string>());
    if (text.isEmpty())
        return;
    if (const auto bytes = geometry_from_hex(text))
        restoreGeometry(*bytes);
}

QLabel* MainWindow::make_closing_notice()
{
    auto* notice = new QLabel(QStringLiteral("  Closing down\u2026  "));
    notice->setObjectName(QStringLiteral("closingNotice"));
    notice->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    notice->setAlignment(Qt::AlignCenter);
    notice->setFont(qor::ui::font(QStringLiteral("strong")));
    const Palette& palette = tokens();
    notice->setStyleSheet(QStringLiteral("background:") + palette.at(QStringLiteral("paper")) +
                          QStringLiteral("; color:") + palette.at(QStringLiteral("ink")) +
                          QStringLiteral("; padding:18px 48px; border:1px solid ") +
                          palette.at(QStringLiteral("rule_strong")) + QStringLiteral(";"));
    notice->adjustSize();
    return notice;
}

void MainWindow::show_closing_notice()
{
    QLabel* notice = make_closing_notice();
    notice->setAttribute(Qt::WA_DeleteOnClose);
    const QPoint centre = geometry().center();
    notice->move(centre.x() - notice->width() / 2, centre.y() - notice->height() / 2);
    notice->show();
    // Painted now, before the blocking steps; user input waits until the window is gone.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // Goes away when the close handler returns.
    QMetaObject::invokeMethod(notice, &QWidget::close, Qt::QueuedConnection);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!m_closing) {
        m_closing = true;
        // Before anything that turns the event loop: a walk ending now would queue a fetch.
        cancel_missing_thumbnails_walk();
        close_step("saving the window geometry", [this] {
            core::get_user_config().set_window_geometry(geometry_to_hex(saveGeometry()).toStdString());
        });
        close_step("the closing notice", [this] { show_closing_notice(); });
        shut_down(!m_quitting_for_update);
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::shut_down(bool install)
{
    if (m_shut_down)
        return;
    m_shut_down = true;
    m_closing = true;
    const unsigned long wait_ms = m_deps.timing.thread_wait_ms;
    cancel_missing_thumbnails_walk();
    if (m_bridge)
        close_step("stopping the bridge", [this] { m_bridge->stop(); });
    if (m_browser)
        close_step("stopping the thumbnail loader", [this] { m_browser->cleanup(); });
    if (m_cache_manager)
        close_step("stopping the downloads", [this] { m_cache_manager->cleanup(); });
    if (m_updates) {
        close_step("stopping the updates", [this] { m_updates->stop(); });
        if (install && !m_quitting_for_update)
            close_step("installing the staged update", [this] { m_updates->install_on_quit(); });
    }
    if (m_ollama_checker)
        close_step("waiting for the vision-server check", [&] {
            m_ollama_checker->request_stop();
            m_ollama_checker->wait(wait_ms);
            ThreadKeeper::instance().keep(m_ollama_checker.data());
            m_ollama_checker = nullptr;
        });
    // The catalogue runs cannot be cancelled: wait a bounded time for each, then leave a still
    // running one to the keeper, which deletes it once it ends (a refresh not started yet is
    // deleted at once).
    const auto wait_for = [wait_ms](auto& slot) {
        close_step("waiting for a catalogue sync", [&] {
            if (slot && slot->isRunning())
                slot->wait(wait_ms);
            if (slot) {
                ThreadKeeper::instance().keep(slot.data());
                slot = nullptr;
            }
        });
    };
    wait_for(m_sync_thread);
    wait_for(m_tw_sync_thread);
    wait_for(m_api_sync_thread);
    wait_for(m_stale_refresh_thread);
}

bool MainWindow::stop_workers()
{
    const std::chrono::milliseconds bound(m_deps.timing.worker_wait_ms);
    const QDeadlineTimer deadline(bound.count());
    bool stopped = ThreadKeeper::instance().stop_all(bound);
    // The downloads were asked to stop when the window closed; one still ending is waited for
    // within the same bound.
    if (m_cache_manager) {
        core::DownloadWorker* downloads = m_cache_manager->worker();
        downloads->request_stop();
        stopped = downloads->wait(deadline) && stopped;
    }
    return stopped;
}

}  // namespace qor::ui
