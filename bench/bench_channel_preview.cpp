// Showing one channel texture in the detail panel's preview: the read at the fitted size, the
// grey conversion and the fit into 1024 px, for an 8K JPEG, an 8K PNG, an 8K 16-bit grey PNG and
// a 2K JPEG, beside `vipsthumbnail -s 1024` on the same files; and how long a step of the
// channel viewer holds the GUI thread (the decode itself runs on a pool thread).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include "qor/ui/detail/channel_image.h"
#include "qor/ui/detail/detail_panel.h"
#include "qor/ui/widgets/print_view.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Runs a program with its arguments (no shell) and its output dropped; true on status 0.
bool run(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double thread_cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Smooth waves with fine noise: compresses like a scanned material, not like a flat fill.
int texel(int x, int y, int channel, std::mt19937& random, int max)
{
    const int wave = ((x * (channel + 1)) ^ (y * 3)) & 0x3ff;
    const int noise = static_cast<int>(random() % 64);
    return static_cast<int>((static_cast<long long>(wave) * max / 0x3ff + noise) % (max + 1));
}

struct Maps {
    QTemporaryDir dir;
    std::string jpeg8k, png8k, grey16_8k, jpeg2k;

    Maps()
    {
        const fs::path root = dir.path().toStdString();
        std::mt19937 random(11);
        const int side = 8192;
        QImage colour(side, side, QImage::Format_RGB888);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side * 3; ++x)
                colour.scanLine(y)[x] = static_cast<uchar>(texel(x / 3, y, x % 3, random, 255));
        jpeg8k = save(colour, root / "Map_8K_Color.jpg", 90);
        png8k = save(colour, root / "Map_8K_NormalGL.png");
        jpeg2k = save(colour.scaled(2048, 2048), root / "Map_2K_Color.jpg", 90);

        QImage height(side, side, QImage::Format_Grayscale16);
        for (int y = 0; y < side; ++y) {
            auto* line = reinterpret_cast<quint16*>(height.scanLine(y));
            for (int x = 0; x < side; ++x)
                line[x] = static_cast<quint16>(texel(x, y, 2, random, 65535));
        }
        grey16_8k = save(height, root / "Map_8K_Roughness16.png");
    }

    static std::string save(const QImage& image, const fs::path& path, int quality = -1)
    {
        image.save(QString::fromStdString(path.string()), nullptr, quality);
        return path.string();
    }
};

Maps& maps()
{
    static Maps m;
    return m;
}

// One entry as the viewer shows it, beside vipsthumbnail writing the vips format (the cheapest
// output it has, so that neither side pays for encoding).
void channel_entry(
    benchmark::State& state, const std::string& label, const std::string& file, bool grey)
{
    const fs::path out = fs::path(maps().dir.path().toStdString()) / "vips_out.v";
    double ours = 0, vips = 0;
    QSize shown;
    for (auto _ : state) {
        ours += seconds_of([&] {
            const QImage image = qor::ui::load_channel_image(QString::fromStdString(file), grey).image;
            shown = image.size();
            benchmark::DoNotOptimize(image.constBits());
        });
        state.PauseTiming();
        vips += seconds_of([&] {
            if (!run({"vipsthumbnail", file, "-s", "1024", "-o", out.string()}))
                state.SkipWithError("vipsthumbnail failed");
        });
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["vips_s"] = vips / n;
    state.counters["ratio_vs_vips"] = ours / vips;
    std::printf("%-22s ours %.3f s  vips %.3f s  ratio %.2f (target at most 1.5)  shown %dx%d\n",
        label.c_str(), ours / n, vips / n, ours / vips, shown.width(), shown.height());
}

void BM_Entry8KJpeg(benchmark::State& state)
{
    channel_entry(state, "8K JPEG colour", maps().jpeg8k, false);
}
void BM_Entry8KPng(benchmark::State& state)
{
    channel_entry(state, "8K PNG colour", maps().png8k, false);
}
void BM_Entry8KGrey16Png(benchmark::State& state)
{
    channel_entry(state, "8K 16-bit grey PNG", maps().grey16_8k, true);
}
void BM_Entry2KJpeg(benchmark::State& state)
{
    channel_entry(state, "2K JPEG colour", maps().jpeg2k, false);
}

// How long one step of the viewer keeps the GUI thread: labels, the "Loading…" placeholder and
// handing the decode over. Stepped both after each decode has finished and in a fast run.
void BM_ChannelNextOnGuiThread(benchmark::State& state)
{
    qor::ui::DetailPanel panel;
    panel.resize(360, 900);
    panel.show();
    const qor::core::TextureSet set = {{"diffuse", maps().jpeg8k}, {"normal", maps().png8k},
        {"roughness", maps().grey16_8k}, {"emission", maps().jpeg2k}};
    panel.set_material({{"id", "Bench01"}, {"is_downloaded", 1}});
    panel.set_channel_textures(set);
    const auto settle = [&panel] {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000
            && (panel.channel_loading()
                || panel.widgets().preview->text() == QStringLiteral("Loading\u2026")))
            QApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    // Wall time, and the GUI thread's own processor time, which a busy machine does not inflate.
    std::vector<double> held;
    std::vector<double> cpu;
    for (auto _ : state) {
        const double cpu_start = thread_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        panel.channel_next();
        const double ms
            = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
        cpu.push_back(thread_cpu_ms() - cpu_start);
        held.push_back(ms);
        state.PauseTiming();
        if (held.size() % 2 == 0)
            settle();
        state.ResumeTiming();
    }
    settle();
    const double first = held.front();
    std::sort(held.begin(), held.end());
    const double median = held[held.size() / 2];
    const double p90 = held[held.size() * 9 / 10];
    const double worst = held.back();
    state.counters["median_ms"] = median;
    state.counters["p90_ms"] = p90;
    state.counters["max_ms"] = worst;
    std::sort(cpu.begin(), cpu.end());
    state.counters["cpu_max_ms"] = cpu.back();
    std::printf(
        "channel step on the GUI thread: first %.3f ms, median %.3f ms, p90 %.3f ms, max %.3f ms "
        "over %zu steps (target under 2 ms); its own processor time: median %.3f ms, max %.3f ms\n",
        first, median, p90, worst, held.size(), cpu[cpu.size() / 2], cpu.back());
}

BENCHMARK(BM_Entry8KJpeg)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Entry8KPng)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Entry8KGrey16Png)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Entry2KJpeg)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ChannelNextOnGuiThread)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QOR_LOOPBACK_ONLY", "1", 0);
    // A private home, so that the panel's settings never touch the user's.
    QTemporaryDir home;
    const fs::path root = home.path().toStdString();
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\nqt.*=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
