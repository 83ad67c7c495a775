/*
 * Looks for a newer version on a worker thread, stages it where the installation allows and swaps
 * it in later. Timers make the manager start a worker, which fetches the manifest, compares
 * versions, makes a plan and stages it, and reports by signals. A staged update sets m_ready,
 * which ends further checks and which both ways of installing require; m_applied then keeps the
 * swap from being done twice.
 */
#include "qor/core/selfupdate/updater.h"

#include <QCoreApplication>

#include "qor/core/common/logging.h"

QOR_LOGGER("qor.core.updater")

namespace qor::core::updater {

StageWorker::StageWorker(QString current, selfupdate::UpdateContext ctx, QObject* parent)
    : QThread(parent), m_current(std::move(current)), m_ctx(std::move(ctx))
{
    // The caller's own cancel test is copied out first, since the new function would otherwise
    // call itself. The new one reads m_stop through this, so it must not be used after the worker
    // is gone.
    auto outer = m_ctx.cancelled;
    m_ctx.cancelled = [this, outer] { return m_stop.load() || (outer && outer()); };
}

void StageWorker::run()
{
    using namespace selfupdate;
    try {
        const std::string platform(platform_name(m_ctx));
        const std::optional<Json> manifest = fetch_manifest(m_ctx, platform);
        if (!manifest || manifest->empty())
            return;
        const std::string version = (*manifest)["version"].get<std::string>();
        // Also false when either version text cannot be read, so a malformed version ends the
        // check like an up-to-date one, without a signal.
        if (!is_newer(version, m_current.toStdString()))
            return;
        auto it = manifest->find("notes");
        const QString notes = it != manifest->end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                                       : QString();
        const QString qversion = QString::fromStdString(version);
        const std::optional<std::filesystem::path> root = install_root(m_ctx);
        // Without an install root, or with self-update switched off in the environment, the
        // version is announced and nothing is downloaded.
        if (!root || disabled()) {
            emit newer(qversion, notes);
            return;
        }
        const Plan plan = make_plan(*manifest, *root, m_ctx.cancelled);
        if (plan.empty())
            return;
        emit downloading(qversion);
        stage(m_ctx, plan, {}, [this](std::int64_t done, std::int64_t total) { emit progress(done, total); });
        emit staged(qversion, notes);
    } catch (const std::exception& e) {
        // A check stopped on request has not failed: it ends without a word.
        if (m_stop)
            return;
        qCInfo(lc, "Background update check failed: %s", e.what());
        emit failed(QString::fromUtf8(e.what()));
    } catch (...) {
        // Nothing may leave the thread: an error of any other kind fails the check too.
        if (m_stop)
            return;
        qCInfo(lc, "Background update check failed: unknown error");
        emit failed(QStringLiteral("Unknown error"));
    }
}

UpdateManager::UpdateManager(const QString& current_version, QObject* parent)
    : UpdateManager(current_version, selfupdate::default_context(), Timing{}, parent)
{
}

UpdateManager::UpdateManager(const QString& current_version, selfupdate::UpdateContext ctx, Timing timing,
                             QObject* parent)
    : QObject(parent),
      m_current(current_version),
      m_ctx(std::move(ctx)),
      m_timing(timing),
      m_timer(new QTimer(this)),
      m_first(new QTimer(this))
{
    m_timer->setInterval(int(m_timing.recheck.count()));
    connect(m_timer, &QTimer::timeout, this, &UpdateManager::check_now);
    // Fires once, while m_timer repeats. Both count from start(), so the default times give checks
    // after 15 minutes, 6 hours, 12 hours and so on.
    m_first->setSingleShot(true);
    m_first->setInterval(int(m_timing.first_check.count()));
    connect(m_first, &QTimer::timeout, this, &UpdateManager::check_now);
}

UpdateManager::~UpdateManager()
{
    // Must run before QObject deletes its children: the worker is one, and destroying a QThread
    // that still runs aborts the program.
    stop();
}

void UpdateManager::start()
{
    m_cleanup.start(m_ctx, std::nullopt, m_timing.cleanup_delay);
    m_first->start();
    m_timer->start();
}

bool UpdateManager::is_checking() const
{
    // The QPointer turns null once a released worker has been deleted, so this does not touch a
    // dangling pointer.
    return m_worker && m_worker->isRunning();
}

void UpdateManager::check_now()
{
    if (m_ready)
        return;
    if (is_checking())
        return;
    // Has to come before m_worker is overwritten, or the finished worker would stay in memory
    // until the manager goes.
    release_worker();
    auto* worker = new StageWorker(m_current, m_ctx, this);
    m_worker = worker;
    // Connected before start(), so a short run cannot emit unheard. The worker emits from its own
    // thread, so Qt queues the calls and the slots run in the manager's thread; the members they
    // write need no lock.
    connect(worker, &StageWorker::progress, this, &UpdateManager::progress);
    connect(worker, &StageWorker::downloading, this, &UpdateManager::downloading);
    connect(worker, &StageWorker::staged, this, &UpdateManager::on_staged);
    connect(worker, &StageWorker::newer, this, &UpdateManager::on_newer);
    connect(worker, &StageWorker::failed, this, &UpdateManager::failed);
    worker->start();
}

void UpdateManager::release_worker()
{
    // A finished worker is dropped when the next one is made.
    if (m_worker && !m_worker->isRunning())
        m_worker->deleteLater();
}

void UpdateManager::on_staged(const QString& version, const QString& notes)
{
    m_version = version;
    m_notes = notes;
    // From now on check_now() returns at once, so no later check works on the staged files.
    m_ready = true;
    qCInfo(lc, "Update %s staged; installs on restart or quit", version.toUtf8().constData());
    emit ready(version, notes);
}

void UpdateManager::on_newer(const QString& version, const QString& notes)
{
    // m_ready stays false here, so the repeated checks go on and can announce the same version
    // again.
    m_version = version;
    m_notes = notes;
    emit available(version, notes);
}

bool UpdateManager::restart_and_install()
{
    // Called from a button: every failure is logged and answered with false.
    try {
        const std::optional<std::filesystem::path> root = selfupdate::install_root(m_ctx);
        if (!m_ready || !root || m_applied)
            return false;
        if (!selfupdate::apply_staged(m_ctx, *root))
            return false;
        // Set before the steps that can throw: if the journal names no executable or the start
        // fails, the swap is already done and install_on_quit() must not repeat it.
        m_applied = true;
        const std::optional<Json> journal = selfupdate::read_journal(*root);
        if (!journal || !journal->contains("exe"))
            throw std::runtime_error("The update journal names no executable to start");
        selfupdate::relaunch(m_ctx, *root, (*journal)["exe"].get<std::string>());
        return true;
    } catch (const std::exception& e) {
        qCCritical(lc, "Restarting into the update failed: %s", e.what());
        return false;
    }
}

void UpdateManager::install_on_quit()
{
    try {
        const std::optional<std::filesystem::path> root = selfupdate::install_root(m_ctx);
        if (!m_ready || !root || m_applied)
            return;
        // A false result leaves m_applied unset, so another attempt remains possible.
        m_applied = selfupdate::apply_staged(m_ctx, *root);
    } catch (const std::exception& e) {
        qCCritical(lc, "Applying the update on quit failed: %s", e.what());
    }
}

void UpdateManager::stop()
{
    m_timer->stop();
    m_first->stop();
    m_cleanup.stop();
    if (!m_worker || !m_worker->isRunning())
        return;
    // Only raises a flag; the worker notices it when its code next calls m_ctx.cancelled, hence
    // the bounded wait below.
    m_worker->request_stop();
    if (!m_worker->wait(QDeadlineTimer(m_timing.stop_wait.count()))) {
        // Never destroy a running thread: let it go on its own and delete itself when done.
        StageWorker* worker = m_worker;
        // What the worker still emits must not reach this object, which may be on its way out.
        worker->disconnect(this);
        // As a child the worker would be deleted along with the manager, running or not.
        worker->setParent(nullptr);
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        m_worker = nullptr;
    }
}

}  // namespace qor::core::updater
