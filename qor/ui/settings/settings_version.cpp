// The version check: asks the maker's catalogue service for the latest version and reports it,
// or hands a newer one to the update dialog. The answer is unsigned, so it never reaches the
// update staging; the window's update control is only asked whether it is busy.
#include <string>

#include <QPushButton>

#include "qor/core/selfupdate/updater.h"
#include "qor/core/settings/config.h"
#include "qor/ui/dialogs/update_dialog.h"
#include "qor/ui/settings/settings_dialog.h"
#include "qor/ui/widgets/message_boxes.h"
#include "qor/ui/widgets/update_control.h"

namespace qor::ui::settings {

void SettingsDialog::check_for_updates()
{
    if (m_update_check_worker && m_update_check_worker->isRunning())
        return;
    m_w.update_btn->setEnabled(false);
    m_w.update_btn->setText(QStringLiteral("Checking..."));
    auto* worker = new UpdateCheckWorker(m_services.check_version);
    m_update_check_worker = worker;
    connect(worker, &UpdateCheckWorker::work_finished, this, &SettingsDialog::on_update_check_finished);
    start_worker(worker);
}

void SettingsDialog::on_update_check_finished(const VersionAnswer& data)
{
    m_w.update_btn->setEnabled(true);
    m_w.update_btn->setText(QStringLiteral("Check for Updates"));
    ModalScope scope(*this);
    if (!data || !data->is_object()) {
        show_warning(this, QStringLiteral("Update Check Failed"),
                     QStringLiteral("Could not reach the update server.\nCheck your internet connection and try again."));
        return;
    }
    const core::Json latest_value = data->contains("latest") ? (*data)["latest"] : core::Json();
    const std::string latest = latest_value.is_string() ? latest_value.get<std::string>() : std::string();
    const QString version = QString::fromLatin1(core::VERSION);
    if (!core::updater::is_newer(latest, core::VERSION)) {
        show_information(this, QStringLiteral("Up to Date"),
                         QStringLiteral("You're running the latest version of QOR (") + version + QStringLiteral(")."));
        return;
    }
    if (m_updates && (m_updates->is_ready() || m_updates->is_checking())) {
        show_information(this, QStringLiteral("Updating"),
                         QStringLiteral("QOR ") + QString::fromStdString(latest)
                             + QStringLiteral(" is downloading in the background.\nUse \u201cRestart to update\u201d in "
                                              "the header when it's ready, or it installs next time you quit."));
        return;
    }
    show_update_dialog(this, UpdateNotice::from_json(*data), false);
}

}  // namespace qor::ui::settings
