// The header's update button, restarting into a staged update, and the settings dialog with
// what a saved setting changes at once.
#include "qor/ui/main_window/main_window.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>

#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPushButton>

#include "qor/core/common/logging.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/detail/detail_panel_base.h"
#include "qor/ui/dialogs/update_dialog.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

namespace {

// A version comes from the update service: a "&" must not turn into a mnemonic.
QString button_text(const QString& text)
{
    return QString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Shown as written even when it looks like markup.
QString plain_tooltip(const QString& text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace

void MainWindow::start_updates()
{
    when_sending_allowed([this] { m_updates->start(); });
}

void MainWindow::on_update_available(const QString& version, const QString&)
{
    m_update_btn->setText(button_text(QStringLiteral("Update ") + version));
    m_update_btn->setToolTip(
        plain_tooltip(QStringLiteral("QOR ") + version + QStringLiteral(" is available. Click for details.")));
    m_update_btn->setEnabled(true);
    m_update_btn->show();
}

void MainWindow::on_update_downloading(const QString& version)
{
    m_update_btn->setText(button_text(QStringLiteral("Downloading ") + version + QStringLiteral("\u2026")));
    m_update_btn->setToolTip(QStringLiteral("The update downloads in the background. Keep working."));
    m_update_btn->setEnabled(false);
    m_update_btn->show();
}

void MainWindow::on_update_download_progress(qint64 done, qint64 total)
{
    if (total <= 0)
        return;
    const qint64 clamped = std::clamp<qint64>(done, 0, total);
    // Whole percent, rounded down, without overflowing on absurdly large counts.
    constexpr qint64 exact_limit = std::numeric_limits<qint64>::max() / 100;
    const qint64 percent = clamped <= exact_limit ? clamped * 100 / total : clamped / (total / 100);
    m_update_btn->setText(button_text(QStringLiteral("Downloading ") + m_updates->version() +
                                      QStringLiteral("\u2026 %1%").arg(percent)));
}

void MainWindow::on_update_ready(const QString& version, const QString&)
{
    m_update_btn->setText(QStringLiteral("Restart to update"));
    m_update_btn->setToolTip(plain_tooltip(QStringLiteral("QOR ") + version +
                                           QStringLiteral(" is ready.\nRestart now, or it installs when you next quit.")));
    m_update_btn->setEnabled(true);
    m_update_btn->show();
    m_status_label->setText(QStringLiteral("QOR ") + version +
                            QStringLiteral(" is ready. It installs when you restart or quit."));
}

void MainWindow::on_update_download_failed(const QString& message)
{
    qCWarning(lc, "Update download failed: %s", qUtf8Printable(message));
    m_update_btn->hide();
}

void MainWindow::on_update_button()
{
    if (m_updates->is_ready()) {
        restart_into_update();
        return;
    }
    guarded("Showing the update", [this] {
        show_update_dialog(this, UpdateNotice{m_updates->version(), m_updates->notes()}, false);
    });
}

void MainWindow::restart_into_update()
{
    // The new program opens its own bridge on the same port, which this process must give up
    // first: the system refuses a second listener while this one holds it.
    guarded("Stopping the bridge", [this] { m_bridge->stop(); });
    bool started = false;
    try {
        started = m_updates->restart_and_install();
    } catch (const std::exception& e) {
        qCWarning(lc, "Restart into the update failed: %s", e.what());
        m_status_label->setText(QStringLiteral("Restart into the update failed: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        qCWarning(lc, "Restart into the update failed");
        m_status_label->setText(QStringLiteral("Restart into the update failed: unknown error"));
    }
    if (started) {
        m_quitting_for_update = true;
        close();
        return;
    }
    // Still running this version: listen again. Stopping dropped every client without a word,
    // so the chip and the detail panel start from no connection (a failed start shows its
    // error on the chip instead).
    guarded("Restarting the bridge", [this] {
        m_bridge->start();
        if (!m_bridge->is_running())
            return;
        const auto dccs = m_bridge->get_connected_dccs();
        set_connection_state(!dccs.empty());
        m_detail_panel->update_connected_dccs(dccs);
    });
}

void MainWindow::open_settings()
{
    guarded("Opening the settings", [this] {
        // The dialog releases itself once it has ended; the window never deletes it.
        settings::LibraryHold hold;
        hold.hold = [this](std::function<void()> idle) { hold_library_work(std::move(idle)); };
        hold.resume = [this] { resume_library_work(); };
        QDialog* dialog =
            m_deps.make_settings_dialog(this, *m_db, *m_updates, std::move(hold), [this] { on_settings_changed(); });
        if (dialog != nullptr)
            dialog->exec();
    });
}

void MainWindow::on_settings_changed()
{
    // Runs inside the dialog's save: nothing may leave it.
    guarded("Applying the settings", [this] {
        const std::filesystem::path library = core::get_user_config().get_library_dir();
        m_cache_manager->cache_dir = library;
        std::error_code ec;
        std::filesystem::create_directories(library, ec);
        const QString shown = QDir::toNativeSeparators(QString::fromStdString(library.string()));
        if (ec) {
            qCWarning(lc, "The library folder %s cannot be created: %s", qUtf8Printable(shown), ec.message().c_str());
            m_status_label->setText(QStringLiteral("Settings saved, but the library folder ") + shown +
                                    QStringLiteral(" cannot be created: ") + QString::fromStdString(ec.message()));
        } else {
            m_status_label->setText(QStringLiteral("Settings saved. Library: ") + shown);
        }
        refresh_materials();
        start_vision_check();
    });
}

}  // namespace qor::ui
