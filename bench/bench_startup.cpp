// The program's start over a catalogue of 20,000 and of 100,000 materials: from process start to
// the main window shown, with the time of each start-up step and of building the window; and a
// first start that fills an empty catalogue of 20,000 from the loopback proxy.
//
//   bench_startup                        prepares a home in a temporary folder for each size,
//                                        starts itself five times on it and prints each run and
//                                        the medians; then three first starts
//   bench_startup --first                the first starts alone
//   bench_startup --prepare DIR [N]      prepares the home of N materials (20,000) in DIR
//   bench_startup --run DIR              one start on the home in DIR; prints its figures (for
//                                        hyperfine)
//
// The home holds what a returning user has: the user's ambientCG manifest, a catalogue already
// synced from it, the terms accepted and the welcome guide seen. Each start runs the program's
// own start-up sequence offscreen and ends once the window has painted. A first start has the
// terms accepted and nothing else: its catalogue comes from a loopback stand-in of the proxy,
// and it runs on for six seconds after the window to count the catalogue fetches (the stale
// refresh is due three seconds after the window).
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

#include "bench/generated_manifest.h"
#include "qor/core/catalogue/database.h"
#include "qor/core/common/json_text.h"
#include "qor/core/downloads/cache_manager.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/main_window/main_window.h"
#include "qor/ui/startup/app.h"
#include "tests/support/http_fake.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 5;
constexpr int FIRST_RUNS = 3;
constexpr int FIRST_MATERIALS = 20000;
// How long a first start runs on after its window, to see the stale refresh come and go.
constexpr int FIRST_LINGER_MS = 6000;
constexpr double STEP3_SHARE_TARGET = 0.15;

struct Size {
    int materials;
    double target_ms;  // process start to window shown, on a quiet machine
};
constexpr Size SIZES[] = {{20000, 500.0}, {100000, 1500.0}};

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

const char* const TERMS_ACCEPTED = R"({"server_port": 0, "tos_accepted": true, "tos_version_accepted": "4", )"
                                  R"("welcome_shown": true, "theme": "dark"})";

void prepare(const fs::path& home, int materials)
{
    set_home(home);
    qor::test::write_file(home / "data/qor" / qor::providers::ambientcg::MANIFEST_NAME,
                          qor::bench::generated_manifest(materials));
    qor::test::write_file(home / "cfg/qor/config.json", TERMS_ACCEPTED);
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
    // The catalogue proxy and the image host at a loopback address (a first start's).
    static qor::providers::AmbientCGConfig at(const std::string& base)
    {
        auto config = qor::providers::AmbientCGConfig::from_build();
        config.proxy_base = base;
        config.media_host = base;
        config.download_base = base + "/get";
        config.allow_loopback_http = true;
        return config;
    }
    qor::providers::SyncReport sync_report(const ProgressCallback& progress) override
    {
        g_stamps.mark("sync start");
        const auto report = AmbientCGProvider::sync_report(progress);
        g_stamps.mark("sync end");
        return report;
    }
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

// Prints the figures of this start, once its window has painted: a first start may end without
// returning from its loop (a catalogue thread still running at exit).
void print_figures()
{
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
    std::fflush(stdout);
}

// Notes the window's first paint, prints the figures and then ends the program's loop.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(int linger_ms) : m_linger_ms(linger_ms) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            g_stamps.mark("painted");
            print_figures();
            QTimer::singleShot(m_linger_ms, qApp, [] { QCoreApplication::exit(0); });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    int m_linger_ms;
    bool m_seen = false;
};

// One start; with a proxy, a first start whose catalogue comes from it.
int run_once(const fs::path& home, const std::string& proxy)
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
    deps.startup.make_provider = [proxy](qor::core::Database& db) {
        return proxy.empty() ? std::make_shared<TimedProvider>(db)
                             : std::make_shared<TimedProvider>(db, std::nullopt, TimedProvider::at(proxy));
    };
    deps.startup.refresh_plugins = [refresh = startup.refresh_plugins] {
        g_stamps.mark("plugins start");
        auto names = refresh();
        g_stamps.mark("plugins end");
        return names;
    };
    FirstPaint* first_paint = nullptr;
    const int linger_ms = proxy.empty() ? 0 : FIRST_LINGER_MS;
    deps.make_window = [&first_paint, linger_ms](qor::ui::InitResult& result,
                                                 std::unique_ptr<qor::core::CacheManager> cache) {
        g_stamps.mark("window start");
        auto window = std::make_unique<qor::ui::MainWindow>(result.db, result.provider, std::move(cache),
                                                            result.material_count, std::move(result.orphaned));
        g_stamps.mark("window end");
        first_paint = new FirstPaint(linger_ms);
        first_paint->setParent(window.get());
        window->installEventFilter(first_paint);
        return window;
    };

    int argc = 1;
    char name[] = "qorvane";
    char* argv[] = {name, nullptr};
    return qor::ui::run_app(argc, argv, std::move(deps));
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
std::string run_child(const fs::path& self, const fs::path& home, const std::string& proxy, int& status,
                      double& cpu_ms)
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
    if (!proxy.empty()) {
        args.push_back("--proxy");
        args.push_back(proxy);
    }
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

double figure_ms(const std::map<std::string, std::int64_t>& f, const char* from, const char* to)
{
    const auto a = f.find(from), b = f.find(to);
    return a == f.end() || b == f.end() || a->second == 0 || b->second == 0 ? -1.0 : double(b->second - a->second) / 1e6;
}

// Five starts of a returning user over `materials`; false when a start failed.
bool run_size(const fs::path& self, const Size& size)
{
    qor::test::TempDir home;
    prepare(home.path(), size.materials);
    std::map<std::string, std::vector<double>> columns;
    std::vector<double> totals, cpu, shares;
    for (int i = 0; i < RUNS; ++i) {
        int status = -1;
        double cpu_ms = 0;
        const auto f = parse_figures(run_child(self, home.path(), {}, status, cpu_ms));
        if (f.empty() || status != 0) {
            std::fprintf(stderr, "run %d failed (status %d)\n", i + 1, status);
            return false;
        }
        for (const Figure& figure : FIGURES)
            columns[figure.name].push_back(figure_ms(f, figure.from, figure.to));
        const double total = figure_ms(f, "spawned", "painted");
        const double share = figure_ms(f, "database end", "sync end") / total;
        totals.push_back(total);
        shares.push_back(share);
        cpu.push_back(cpu_ms);
        std::printf("run %d: %.0f ms to the window (step 3 %.0f%%); %.0f ms of processor time over the whole run\n", i + 1,
                    total, share * 100, cpu_ms);
    }
    std::printf("\nmedians of %d starts, %d materials:\n", RUNS, size.materials);
    for (const Figure& figure : FIGURES)
        std::printf("  %-38s %8.1f ms\n", figure.name, median(columns[figure.name]));
    const double total = median(totals);
    const double least = *std::min_element(totals.begin(), totals.end());
    const double share = median(shares);
    std::printf("  %-38s %8.1f ms   (min %.1f; target %.0f ms: %s)\n", "process start to window shown", total, least,
                size.target_ms, total <= size.target_ms ? "met" : "MISSED");
    if (size.materials == SIZES[0].materials)
        std::printf("  %-38s %8.1f %%    (target at most %.0f %%: %s)\n", "step 3's share of the start", share * 100,
                    STEP3_SHARE_TARGET * 100, share <= STEP3_SHARE_TARGET ? "met" : "MISSED");
    std::printf("  %-38s %8.1f ms   (start, window and closing down)\n\n", "processor time of a whole run", median(cpu));
    return true;
}

// First starts over an empty catalogue, the catalogue served by a loopback stand-in of the
// proxy: the time to the window and the number of times the whole catalogue was fetched.
bool run_first(const fs::path& self)
{
    using qor::core::Json;
    const Json manifest = qor::core::json_text::loads(qor::bench::generated_manifest(FIRST_MATERIALS));
    const Json& assets = manifest["materials"];
    qor::test::HttpFake proxy;
    proxy.on("GET", "/v1/acg-catalog", [&assets](const qor::test::RecordedRequest& r) {
        const auto offset = static_cast<std::size_t>(std::stoll(r.param("offset").value_or("0")));
        const auto limit = static_cast<std::size_t>(std::stoll(r.param("limit").value_or("0")));
        Json page = Json::array();
        for (std::size_t i = offset; i < std::min(assets.size(), offset + limit); ++i)
            page.push_back(assets[i]);
        auto reply = qor::test::FakeReply::json(
            qor::core::json_text::dumps(Json{{"assets", page}, {"total", assets.size()}}));
        // Not a type the stand-in compresses: its brotli encoder would take most of the time.
        reply.content_type = "application/octet-stream";
        return reply;
    });
    std::vector<double> totals, syncs;
    for (int i = 0; i < FIRST_RUNS; ++i) {
        qor::test::TempDir home;
        qor::test::write_file(home / "cfg/qor/config.json", TERMS_ACCEPTED);
        proxy.clear_requests();
        int status = -1;
        double cpu_ms = 0;
        const auto f = parse_figures(run_child(self, home.path(), proxy.base_url(), status, cpu_ms));
        if (f.empty() || status != 0) {
            std::fprintf(stderr, "first start %d failed (status %d)\n", i + 1, status);
            return false;
        }
        int fetches = 0;
        for (const auto& r : proxy.requests("/v1/acg-catalog"))
            fetches += r.param("offset") == "0" ? 1 : 0;
        totals.push_back(figure_ms(f, "spawned", "painted"));
        syncs.push_back(figure_ms(f, "sync start", "sync end"));
        std::printf("first start %d: %.0f ms to the window (the sync %.0f ms); the catalogue fetched %d time(s) "
                    "within %d s of the window\n",
                    i + 1, totals.back(), syncs.back(), fetches, FIRST_LINGER_MS / 1000);
    }
    std::printf("  %-38s %8.1f ms   (min %.1f; the sync's median %.1f ms; target: one fetch)\n",
                "first start to window shown", median(totals), *std::min_element(totals.begin(), totals.end()),
                median(syncs));
    return true;
}

int run_all(const fs::path& self)
{
    for (const Size& size : SIZES) {
        if (!run_size(self, size))
            return 1;
    }
    return run_first(self) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    g_stamps.mark("main");
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--prepare" && argc > 2) {
        prepare(fs::absolute(argv[2]), argc > 3 ? std::stoi(argv[3]) : SIZES[0].materials);
        return 0;
    }
    if (mode == "--run" && argc > 2) {
        std::string proxy;
        for (int i = 3; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            // The moment the parent started this process, to measure the time before main.
            if (option == "--spawned")
                g_stamps.set("spawned", std::stoll(argv[i + 1]));
            else if (option == "--proxy")
                proxy = argv[i + 1];
        }
        return run_once(fs::absolute(argv[2]), proxy);
    }
    if (mode == "--first")
        return run_first(fs::read_symlink("/proc/self/exe")) ? 0 : 1;
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s [--first | --prepare DIR [N] | --run DIR]\n", argv[0]);
        return 2;
    }
    return run_all(fs::read_symlink("/proc/self/exe"));
}
