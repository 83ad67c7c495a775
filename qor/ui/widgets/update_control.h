#pragma once

#include <memory>

#include <QObject>
#include <QString>

namespace qor::core::updater {
class UpdateManager;
}

namespace qor::ui {

// What the main window and the settings dialog see of the background updates: the five
// reports and the few operations they call. The default wraps the engine's update manager;
// tests hand the window a fake. GUI thread only.
class UpdateControl : public QObject {
    Q_OBJECT
public:
    explicit UpdateControl(QObject* parent = nullptr) : QObject(parent) {}

    // Arranges the first and the repeated checks; nothing touches the network before.
    virtual void start() = 0;
    // Stops the timers and waits a bounded time for a running check.
    virtual void stop() = 0;
    // Begins one check unless one runs or an update is staged.
    virtual void check_now() = 0;
    virtual bool is_checking() const = 0;
    // True once an update is staged.
    virtual bool is_ready() const = 0;
    // The version and notes of the update offered, being downloaded or staged; empty before.
    virtual QString version() const = 0;
    virtual QString notes() const = 0;
    // Swaps the staged update in and starts the new program; false (and logged) on any failure.
    virtual bool restart_and_install() = 0;
    // Swaps a staged update in without starting anything; failures are logged.
    virtual void install_on_quit() = 0;

signals:
    void available(const QString& version, const QString& notes);
    void downloading(const QString& version);
    void progress(qint64 done, qint64 total);
    void ready(const QString& version, const QString& notes);
    void failed(const QString& message);
};

// The update control over the engine's update manager, made for the running version.
std::unique_ptr<UpdateControl> make_update_manager_control(const QString& current_version);

}  // namespace qor::ui
