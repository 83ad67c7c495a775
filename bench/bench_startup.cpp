// The program's start over a catalogue of 20,000 materials: from process start to the main
// window shown, with the time of each start-up step and of building the window.
//
//   bench_startup                 prepares a home in a temporary folder, starts itself five
//                                 times on it and prints each run and the medians
//   bench_startup --prepare DIR   prepares the home in DIR (outside any timing)
//   bench_startup --run DIR       one start on the home in DIR; prints its figures (for hyperfine)
//
// The home holds what a returning user has: the user's ambientCG manifest of 20,000 materials,
// a catalogue already synced from it, the terms accepted and the welcome guide seen. Each start
// runs the program's own start-up sequence offscreen and ends once the window has painted.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/core/downloads/cache_manager.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/main_window/main_window.h"
#include "qor/ui/startup/app.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int MATERIALS = 20000;
constexpr int RUNS = 5;
constexpr double TARGET_MS = 1000.0;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void set_home(const fs::path& home)
{
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QOR_LOOPBACK_ONLY", "1", 0);
}

// ---- Preparing the home ----------------------------------------------------------------------

void prepare(const fs::path& home)
{
    set_home(home);
    const char* words[] = {"Bricks", "Wood", "Metal", "Ground", "Tiles", "Fabric", "Rock", "Plaster",
                           "Concrete", "Leather", "Marble", "Paint"};
    const char* maps[] = {"Color", "Roughness", "NormalGL", "NormalDX", "Displacement", "AmbientOcclusion"};
    qor::core::Json materials = qor::core::Json::array();
    for (int i = 0; i < MATERIALS; ++i) {
        const char* word = words[i % 12];
        char id[32];
        std::snprintf(id, sizeof id, "%s%03d%s", word, i / 12 % 1000, i / 12000 ? "A" : "");
        qor::core::Json m = {{"id", id},
                             {"display_name", std::string(word) + " " + std::to_string(i / 12)},
                             {"tags", {word, "pbr", i % 2 ? "outdoor" : "indoor"}},
                             {"maps", qor::core::Json::array()},
                             {"resolutions", {"1K", "2K", "4K", "8K"}},
                             {"download_count", (i * 7919) % 50000},
                             {"creation_method", i % 3 ? "Photogrammetry" : "Substance Designer"}};
        for (int k = 0; k < 4 + i % 3; ++k)
            m["maps"].push_back(maps[k]);
        materials.push_back(std::move(m));
    }
    qor::test::write_file(home / "data/qor" / qor::providers::ambientcg::MANIFEST_NAME,
                          qor::core::json_text::dumps(qor::core::Json{{"last_synced", "2026-06-01T00:00:00+00:00"},
                                                                      {"version", 1},
                                                                      {"count", MATERIALS},
                                                                      {"materials", materials}}));
    qor::test::write_file(home / "cfg/qor/config.json",
                          R"({"server_port": 0, "tos_accepted": true, "tos_version_accepted": "4", )"
                          R"("welcome_shown": true, "theme": "dark"})");
    // The catalogue of an earlier start, synced from the same manifest.
    qor::core::reset_user_config_for_tests();
    qor::core::Database db;
    qor::providers::AmbientCGProvider provider(db);
    const int count = provider.sync();
    std::printf("prepared %s: %d materials in the manifest and the catalogue\n", home.c_str(), count);
}

// ---- One start ---------------------------------------------------------------------------------

// Moments of one start, in nanoseconds of the monotonic clock (shared by all processes).
class Stamps {
public:
    void mark(const std::string& name)
    {
        const std::lock_guard lock(m_mutex);
        m_at[name] = now_ns();
    }
    void set(const std::string& name, std::int64_t ns)
    {
        const std::lock_guard lock(m_mutex);
        m_at[name] = ns;
    }
    std::int64_t at(const std::string& name) const
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_at.find(name);
        return it == m_at.end() ? 0 : it->second;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::int64_t> m_at;
};

Stamps g_stamps;

// The ambientCG provider, timing its sync.
class TimedProvider : public qor::providers::AmbientCGProvider {
public:
    using AmbientCGProvider::AmbientCGProvider;
    qor::providers::SyncReport sync_report(const ProgressCallback& progress) override
    {
        g_stamps.mark("sync start");
        const auto report = AmbientCGProvider::sync_report(progress);
        g_stamps.mark("sync end");
        return report;
    }
};

// Notes the window's first paint and then ends the program's loop.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            g_stamps.mark("painted");
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_seen = false;
};

struct Figure {
    const char* name;
    const char* from;
    const char* to;
};

// What the run prints, each as the time between two moments.
constexpr std::array<Figure, 12> FIGURES = {{
    {"process start to main", "spawned", "main"},
    {"logging, application, theme, splash", "main", "check start"},
    {"step 0 update check", "check start", "check end"},
    {"step 1 settings", "check end", "database start"},
    {"step 2 catalogue", "database start", "database end"},
    {"step 3 ambientCG sync", "database end", "sync end"},
    {"  of which the sync itself", "sync start", "sync end"},
    {"step 4 cache check", "sync end", "plugins start"},
    {"step 5 plugins", "plugins start", "plugins end"},
    {"step 6 and hand-over", "plugins end", "window start"},
    {"building the window", "window start", "window end"},
    {"showing and first paint", "window end", "painted"},
}};

double between_ms(const char* from, const char* to)
{
    const std::int64_t a = g_stamps.at(from);
    const std::int64_t b = g_stamps.at(to);
    return a == 0 || b == 0 ? -1.0 : double(b - a) / 1e6;
}

int run_once(const fs::path& home)
{
    set_home(home);
    qor::ui::AppDeps deps;
    auto startup = qor::ui::StartupDeps::with_defaults({});
    deps.startup.check_update = [check = startup.check_update](const std::string& current,
                                                               const qor::core::selfupdate::ProgressFn& progress) {
        g_stamps.mark("check start");
        auto decision = check(current, progress);
        g_stamps.mark("check end");
        return decision;
    };
    deps.startup.make_database = [] {
        g_stamps.mark("database start");
        auto db = std::make_shared<qor::core::Database>();
        g_stamps.mark("database end");
        return db;
    };
    deps.startup.make_provider = [](qor::core::Database& db) { return std::make_shared<TimedProvider>(db); };
    deps.startup.refresh_plugins = [refresh = startup.refresh_plugins] {
        g_stamps.mark("plugins start");
        auto names = refresh();
        g_stamps.mark("plugins end");
        return names;
    };
    FirstPaint* first_paint = nullptr;
    deps.make_window = [&first_paint](qor::ui::InitResult& result, std::unique_ptr<qor::core::CacheManager> cache) {
        g_stamps.mark("window start");
        auto window = std::make_unique<qor::ui::MainWindow>(result.db, result.provider, std::move(cache),
                                                            result.material_count, std::move(result.orphaned));
        g_stamps.mark("window end");
        first_paint = new FirstPaint;
        first_paint->setParent(window.get());
        window->installEventFilter(first_paint);
        return window;
    };

    int argc = 1;
    char name[] = "qorvane";
    char* argv[] = {name, nullptr};
    const int status = qor::ui::run_app(argc, argv, std::move(deps));

    for (const Figure& figure : FIGURES)
        std::printf("  %-38s %8.1f ms\n", figure.name, between_ms(figure.from, figure.to));
    std::printf("figures:");
    for (const char* moment : {"spawned", "main", "check start", "check end", "database start", "database end", "sync start",
                               "sync end", "plugins start", "plugins end", "window start", "window end", "painted"}) {
        std::string key = moment;
        std::replace(key.begin(), key.end(), ' ', '_');
        std::printf(" %s=%lld", key.c_str(), static_cast<long long>(g_stamps.at(moment)));
    }
    std::printf("\n");
    return status;
}

// ---- Several starts, each its own process -------------------------------------------------------

std::map<std::string, std::int64_t> parse_figures(const std::string& output)
{
    std::map<std::string, std::int64_t> out;
    const auto at = output.find("figures:");
    if (at == std::string::npos)
        return out;
    std::istringstream in(output.substr(at + 8, output.find('\n', at) - at - 8));
    for (std::string item; in >> item;) {
        const auto eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::replace(key.begin(), key.end(), '_', ' ');
        out[key] = std::stoll(item.substr(eq + 1));
    }
    return out;
}

// Runs one start in its own process; its output, exit status and processor time (user and
// system, in ms) over its whole life.
std::string run_child(const fs::path& self, const fs::path& home, int& status, double& cpu_ms)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0x1 /* O_WRONLY */, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const std::string spawned = std::to_string(now_ns());
    std::vector<std::string> args = {self.string(), "--run", home.string(), "--spawned", spawned};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string output;
    if (rc == 0) {
        char buffer[4096];
        for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
            output.append(buffer, static_cast<std::size_t>(n));
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    }
    close(pipe_fds[0]);
    return output;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1.0 : values[values.size() / 2];
}

int run_all(const fs::path& self)
{
    qor::test::TempDir home;
    prepare(home.path());
    std::map<std::string, std::vector<double>> columns;
    std::vector<double> totals, cpu;
    for (int i = 0; i < RUNS; ++i) {
        int status = -1;
        double cpu_ms = 0;
        const std::map<std::string, std::int64_t> f = parse_figures(run_child(self, home.path(), status, cpu_ms));
        if (f.empty() || status != 0) {
            std::fprintf(stderr, "run %d failed (status %d)\n", i + 1, status);
            return 1;
        }
        std::printf("run %d:", i + 1);
        for (const Figure& figure : FIGURES) {
            const auto a = f.find(figure.from), b = f.find(figure.to);
            const double ms = a == f.end() || b == f.end() || a->second == 0 || b->second == 0
                                  ? -1.0
                                  : double(b->second - a->second) / 1e6;
            columns[figure.name].push_back(ms);
        }
        const double total = double(f.at("painted") - f.at("spawned")) / 1e6;
        totals.push_back(total);
        cpu.push_back(cpu_ms);
        std::printf(" %.0f ms to the window; %.0f ms of processor time over the whole run\n", total, cpu_ms);
    }
    std::printf("\nmedians of %d starts, %d materials:\n", RUNS, MATERIALS);
    for (const Figure& figure : FIGURES)
        std::printf("  %-38s %8.1f ms\n", figure.name, median(columns[figure.name]));
    const double total = median(totals);
    std::printf("  %-38s %8.1f ms   (target %.0f ms: %s)\n", "process start to window shown", total, TARGET_MS,
                total <= TARGET_MS ? "met" : "MISSED");
    std::printf("  %-38s %8.1f ms   (start, window and closing down)\n", "processor time of a whole run", median(cpu));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    g_stamps.mark("main");
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--prepare" && argc > 2) {
        prepare(fs::absolute(argv[2]));
        return 0;
    }
    if (mode == "--run" && argc > 2) {
        // The moment the parent started this process, to measure the time before main.
        if (argc > 4 && std::string(argv[3]) == "--spawned")
            g_stamps.set("spawned", std::stoll(argv[4]));
        return run_once(fs::absolute(argv[2]));
    }
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s [--prepare DIR | --run DIR]\n", argv[0]);
        return 2;
    }
    return run_all(fs::read_symlink("/proc/self/exe"));
}
