/*
 * Adapts the engine's update manager to the UpdateControl interface. Calls go straight to the
 * manager, and its signals come back through the control's own, so listeners connect to the
 * control alone. The two installing calls also turn exceptions into a log line.
 */
#include "qor/ui/widgets/update_control.h"

#include <exception>

#include "qor/core/common/logging.h"
#include "qor/core/selfupdate/updater.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

namespace {

class UpdateManagerControl final : public UpdateControl {
public:
    // The manager is made as a child of this object, so Qt deletes it together with the control
    // and m_manager needs no delete.
    explicit UpdateManagerControl(const QString& current_version)
        : m_manager(new core::updater::UpdateManager(current_version, this))
    {
        using core::updater::UpdateManager;
        // Connecting signal to signal emits the control's signal with the same arguments, without
        // a slot between.
        connect(m_manager, &UpdateManager::available, this, &UpdateControl::available);
        connect(m_manager, &UpdateManager::downloading, this, &UpdateControl::downloading);
        connect(m_manager, &UpdateManager::progress, this, &UpdateControl::progress);
        connect(m_manager, &UpdateManager::ready, this, &UpdateControl::ready);
        connect(m_manager, &UpdateManager::failed, this, &UpdateControl::failed);
    }

    void start() override { m_manager->start(); }
    void stop() override { m_manager->stop(); }
    void check_now() override { m_manager->check_now(); }
    bool is_checking() const override { return m_manager->is_checking(); }
    bool is_ready() const override { return m_manager->is_ready(); }
    QString version() const override { return m_manager->version(); }
    QString notes() const override { return m_manager->notes(); }

    bool restart_and_install() override
    {
        // A false from the manager is passed on as it is; only an exception is logged here before
        // it becomes false.
        try {
            return m_manager->restart_and_install();
        } catch (const std::exception& e) {
            qCWarning(lc, "Restarting into the update failed: %s", e.what());
            return false;
        }
    }

    void install_on_quit() override
    {
        // Nothing is returned, so after an exception the warning is the only trace and the caller
        // carries on.
        try {
            m_manager->install_on_quit();
        } catch (const std::exception& e) {
            qCWarning(lc, "Applying the update on quit failed: %s", e.what());
        }
    }

private:
    core::updater::UpdateManager* m_manager;
};

}  // namespace

std::unique_ptr<UpdateControl> make_update_manager_control(const QString& current_version)
{
    return std::make_unique<UpdateManagerControl>(current_version);
}

}  // namespace qor::ui
