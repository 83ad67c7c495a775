/*
 * Decides at start-up whether to hand over to an installed copy, restart into a staged update, run
 * a downloaded setup program or carry on unchanged. check_and_stage() does the downloading and
 * returns the choice as a Decision; the caller then acts on it, with handoff() or run_installer()
 * for two of the outcomes. DelayedCleanup separately removes leftovers of earlier updates on a
 * background thread, which shares a mutex-guarded State with its owner so that it can be called
 * off during the delay.
 */
#include "qor/core/selfupdate/selfupdate.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qor/core/common/logging.h"
#include "qor/platform/launcher.h"
#include "qor/platform/registry.h"

QOR_LOGGER("qor.core.selfupdate")

namespace fs = std::filesystem;

namespace qor::core::selfupdate {
namespace {

std::string notes_of(const Json& manifest)
{
    auto it = manifest.find("notes");
    return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool same_file(const fs::path& a, const fs::path& b)
{
    std::error_code ec1, ec2;
    // canonical() resolves links and needs an existing path, so a path that cannot be resolved
    // counts as a different file.
    const fs::path ca = fs::canonical(a, ec1), cb = fs::canonical(b, ec2);
    if (ec1 || ec2)
        return false;
    return ca == cb;
}

}  // namespace

// Finds the copy recorded under the current user's uninstall key. An unreadable or empty entry, or
// one whose program is gone, counts as no installed copy.
std::optional<fs::path> installed_copy(const UpdateContext& ctx)
{
    if (!ctx.registry)
        return std::nullopt;
    std::optional<std::string> location;
    try {
        location = ctx.registry->read_value(platform::Hive::CurrentUser, uninstall_key(), "InstallLocation");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!location || location->empty())
        return std::nullopt;
    const fs::path exe = fs::path(*location) / ctx.exe_name;
    std::error_code ec;
    if (!fs::exists(exe, ec))
        return std::nullopt;
    return exe;
}

// An empty result means there is nothing to do. Failures to get the manifest are logged and give
// that result too, but errors while planning, staging or downloading the setup program go to the
// caller.
std::optional<Decision> check_and_stage(const UpdateContext& ctx, std::string_view current, const ProgressFn& progress,
                                        std::string_view base_arg, std::optional<double> timeout)
{
    const std::string base(base_arg.empty() ? std::string_view(ctx.api_base) : base_arg);
    if (disabled() || !is_compiled(ctx))
        return std::nullopt;
    const std::string platform(platform_name(ctx));
    if (platform.empty())
        return std::nullopt;
    // Only a platform that has a setup program hands off to an installed copy or fetches one.
    const bool has_setup = !ctx.installer_suffix.empty();
    const std::optional<fs::path> root = install_root(ctx);

    // Tried before any network access, and only by a copy that is not itself an installation. The
    // same_file() test keeps the installed program from handing over to itself again and again.
    if (!root && has_setup) {
        if (const std::optional<fs::path> copy = installed_copy(ctx); copy && !same_file(*copy, ctx.executable)) {
            Decision d{"handoff"};
            d.path = *copy;
            return d;
        }
    }

    std::optional<Json> manifest;
    try {
        manifest = fetch_manifest(ctx, platform, base, timeout);
    } catch (const UpdateError& e) {
        qCCritical(lc, "Ignoring update manifest: %s", e.what());
        return std::nullopt;
    } catch (const std::exception& e) {
        qCInfo(lc, "Update check skipped: %s", e.what());
        return std::nullopt;
    }
    if (!manifest)
        return std::nullopt;
    const std::string version = (*manifest)["version"].get<std::string>();
    const bool newer = is_newer(version, current);

    if (root) {
        if (!newer)
            return std::nullopt;
        const Plan plan = make_plan(*manifest, *root, ctx.cancelled);
        // With nothing to change, no journal is written and no restart is asked for.
        if (plan.empty())
            return std::nullopt;
        // Throws unless everything is staged, so a "restart" decision is returned only with a
        // journal in place for apply_staged().
        stage(ctx, plan, base, progress);
        Decision d{"restart", version, notes_of(*manifest)};
        d.root = *root;
        d.exe = (*manifest)["exe"].get<std::string>();
        return d;
    }

    auto installer = manifest->find("installer");
    if (has_setup && newer && installer != manifest->end() && installer->is_object() && !installer->empty()) {
        const fs::path dest = ctx.cache_dir / "updates" / (*installer)["name"].get<std::string>();
        const Json& size = (*installer)["s"];
        // Sizes above INT64_MAX are clamped, because a cast could make them negative.
        const std::int64_t s = size.is_number_unsigned() ? std::int64_t(std::min<std::uint64_t>(size.get<std::uint64_t>(), INT64_MAX))
                                                         : size.get<std::int64_t>();
        download_blob(ctx, base, (*installer)["h"].get<std::string>(), s, dest);
        // The setup program is started as a program of its own.
        set_mode_nofollow(dest, fs::perms(0755));
        Decision d{"installer", version, notes_of(*manifest)};
        d.path = dest;
        return d;
    }
    return std::nullopt;
}

void run_installer(const UpdateContext& ctx, const fs::path& setup_exe)
{
    if (!ctx.launcher)
        throw std::runtime_error("No launcher to start the setup program");
    ctx.launcher->start_child(platform::LaunchRequest{
        fs::absolute(setup_exe),
        {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/relaunch=1"},
        {}});
}

void handoff(const UpdateContext& ctx, const fs::path& exe)
{
    if (!ctx.launcher)
        throw std::runtime_error("No launcher to start the installed copy");
    // Made absolute first, because a bare file name has an empty parent path.
    const fs::path full = fs::absolute(exe);
    ctx.launcher->start_child(platform::LaunchRequest{full, {}, full.parent_path()});
}

// ---- Deferred clean-up ---------------------------------------------------------------------

struct DelayedCleanup::State {
    // Guards stop and running. The thread member is left to start() and stop(), and the background
    // thread never touches it.
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool running = false;
    std::thread thread;
};

DelayedCleanup::~DelayedCleanup()
{
    // Blocks until the thread has ended, since destroying a joinable thread would end the process.
    stop();
}

// Ends an earlier run first, so one object has at most one clean-up thread. Returns false, with
// nothing scheduled, when no installation folder is given or found.
bool DelayedCleanup::start(const UpdateContext& ctx, std::optional<fs::path> root, std::chrono::milliseconds delay)
{
    stop();
    if (!root)
        root = install_root(ctx);
    if (!root)
        return false;
    m_state = std::make_shared<State>();
    // Set before the thread exists, so running() is true as soon as start() returns, unless the
    // work is already over.
    m_state->running = true;
    // The thread holds its own reference to the state and a copy of the folder, so it does not
    // depend on this object's members.
    m_state->thread = std::thread([state = m_state, folder = *root, delay] {
        // Linux keeps 15 characters of a thread's name.
        pthread_setname_np(pthread_self(), std::string("qor-update-cleanup").substr(0, 15).c_str());
        {
            std::unique_lock lock(state->mutex);
            // The predicate is checked before waiting, so a stop requested early is not missed,
            // and a spurious wake-up does not cut the delay short. True means called off; false
            // means the delay has passed.
            if (state->wake.wait_for(lock, delay, [&] { return state->stop; })) {
                state->running = false;
                return;
            }
        }
        // Runs without the lock, so running() can answer meanwhile. Exceptions are dropped because
        // one leaving the thread would end the process.
        try {
            cleanup(folder);
        } catch (...) {
        }
        std::lock_guard lock(state->mutex);
        state->running = false;
    });
    return true;
}

// Cancels a clean-up still in its delay; one that has begun is waited for, not interrupted. The
// lock is released before the join, because the thread needs it to record that it has finished.
void DelayedCleanup::stop()
{
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stop = true;
    }
    m_state->wake.notify_all();
    if (m_state->thread.joinable())
        m_state->thread.join();
    m_state.reset();
}

bool DelayedCleanup::running() const
{
    if (!m_state)
        return false;
    std::lock_guard lock(m_state->mutex);
    return m_state->running;
}

}  // namespace qor::core::selfupdate
