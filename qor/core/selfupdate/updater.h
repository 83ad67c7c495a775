#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>

#include "qor/core/selfupdate/selfupdate.h"

namespace qor::core::updater {

using selfupdate::is_compiled;
using selfupdate::is_newer;
using selfupdate::parse_version;

inline constexpr int RECHECK_MS = 21600000;     // 6 hours
inline constexpr int FIRST_CHECK_MS = 900000;   // 15 minutes
// The maker's download page, from which the setup program can be fetched by hand.
inline constexpr const char* DOWNLOAD_PAGE = "https://qorvane.invalid/download";

// One check-and-stage run away from the GUI thread.
class StageWorker : public QThread {
    Q_OBJECT
public:
    StageWorker(QString current, selfupdate::UpdateContext ctx, QObject* parent = nullptr);

    // Asks a running check to end early: downloads stop at their next piece.
    void request_stop() { m_stop = true; }

signals:
    void progress(qint64 done, qint64 total);
    void downloading(const QString& version);
    void staged(const QString& version, const QString& notes);
    void newer(const QString& version, const QString& notes);
    void failed(const QString& message);

protected:
    void run() override;

private:
    QString m_current;
    selfupdate::UpdateContext m_ctx;
    std::atomic<bool> m_stop{false};
};

// Looks for a newer version while the main window is open: stages it in the background where
// the installation can be updated in place (then swapped in on restart or quit), otherwise
// announces it.
class UpdateManager : public QObject {
    Q_OBJECT
public:
    struct Timing {
        std::chrono::milliseconds first_check{FIRST_CHECK_MS};
        std::chrono::milliseconds recheck{RECHECK_MS};
        std::chrono::milliseconds cleanup_delay{std::chrono::seconds(20)};
        std::chrono::milliseconds stop_wait{2000};
    };

    explicit UpdateManager(const QString& current_version, QObject* parent = nullptr);
    UpdateManager(const QString& current_version, selfupdate::UpdateContext ctx, Timing timing,
                  QObject* parent = nullptr);
    ~UpdateManager() override;

    // Arranges the deferred clean-up of the work folder and the first and repeated checks.
    void start();
    // Begins one check unless one is running or an update is staged.
    void check_now();

    QString version() const { return m_version; }
    QString notes() const { return m_notes; }
    bool is_ready() const { return m_ready; }
    // Whether a check runs now.
    bool is_checking() const;

    // Swaps the staged update in and starts the new executable; true when both were done.
    // A swap or a start that fails is logged and answered with false; once the swap is done,
    // later calls answer false and the new version runs at the next start.
    bool restart_and_install();
    // Swaps the staged update in without starting anything; logs every error.
    void install_on_quit();
    // Stops the timers and the clean-up thread, asks a running check to end and waits for it
    // at most the stop bound.
    void stop();

signals:
    void available(const QString& version, const QString& notes);
    void downloading(const QString& version);
    void progress(qint64 done, qint64 total);
    void ready(const QString& version, const QString& notes);
    void failed(const QString& message);

private:
    void on_staged(const QString& version, const QString& notes);
    void on_newer(const QString& version, const QString& notes);
    void release_worker();

    QString m_current;
    selfupdate::UpdateContext m_ctx;
    Timing m_timing;
    QPointer<StageWorker> m_worker;
    QString m_version;
    QString m_notes;
    bool m_ready = false;
    bool m_applied = false;
    QTimer* m_timer;
    QTimer* m_first;
    selfupdate::DelayedCleanup m_cleanup;
};

}  // namespace qor::core::updater
