// How long closing the window waits for a download whose pack is being converted. The close
// asks the download worker to stop and waits for it; the worker is then inside its conversion
// step. Measured on a generated 8K pack of six maps converted to 2K PNG by the worker's own
// conversion step: the whole conversion (what a close had to wait for while the step could not
// be stopped), and the time from a stop request halfway through to the step's return, each
// run five times on a fresh copy of the pack. Prints the minimum and median of both and their
// ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QColor>
#include <QCoreApplication>
#include <QLoggingCategory>

#include "qor/core/downloads/download_worker.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RUNS = 5;
constexpr int SIDE = 8192;

double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

struct Figures {
    double min = 0;
    double median = 0;
};

Figures figures_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2]};
}

// Six 8K maps as a pack holds them.
void make_pack(const fs::path& dir)
{
    const char* maps[] = {"Color", "NormalGL", "Roughness", "AmbientOcclusion", "Metalness", "Displacement"};
    int shade = 40;
    for (const char* map : maps) {
        qor::test::write_large_png(dir / (std::string("Pack_8K-PNG_") + map + ".png"), SIDE, SIDE,
                                   QColor(shade, 255 - shade, shade / 2));
        shade += 30;
    }
}

void fresh_copy(const fs::path& pack, const fs::path& work)
{
    fs::remove_all(work);
    fs::copy(pack, work, fs::copy_options::recursive);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.warning=false"));
    const auto convert = qor::core::DownloadWorker::default_steps().convert_textures;

    qor::test::TempDir dir;
    const fs::path pack = dir / "pack";
    const fs::path work = dir / "work";
    std::printf("Making the pack (six %dx%d maps) ...\n", SIDE, SIDE);
    make_pack(pack);

    std::vector<double> whole;
    for (int run = 0; run < RUNS; ++run) {
        fresh_copy(pack, work);
        const auto start = Clock::now();
        convert(work, "8K", "2K", "PNG", [] { return false; });
        whole.push_back(seconds_between(start, Clock::now()));
        std::printf("whole conversion, run %d: %.3f s\n", run + 1, whole.back());
    }
    const Figures whole_figures = figures_of(whole);

    // The stop comes halfway through a conversion, as a close would.
    std::vector<double> stop;
    for (int run = 0; run < RUNS; ++run) {
        fresh_copy(pack, work);
        std::atomic<bool> stopped{false};
        bool ended_early = false;
        Clock::time_point returned;
        std::thread step([&] {
            try {
                convert(work, "8K", "2K", "PNG", [&] { return stopped.load(); });
            } catch (const std::exception&) {
                ended_early = true;
            }
            returned = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(whole_figures.median / 2));
        const auto asked = Clock::now();
        stopped = true;
        step.join();
        if (!ended_early) {
            std::fprintf(stderr, "bench_close: the conversion ran to its end despite the stop\n");
            return 1;
        }
        stop.push_back(seconds_between(asked, returned));
        std::printf("stop halfway, run %d: %.3f s\n", run + 1, stop.back());
    }
    const Figures stop_figures = figures_of(stop);

    std::printf("\nwhole conversion (what a close waited for): min %.3f s, median %.3f s\n", whole_figures.min,
                whole_figures.median);
    std::printf("stop to return:                             min %.3f s, median %.3f s\n", stop_figures.min,
                stop_figures.median);
    std::printf("ratio (medians): %.3f\n", stop_figures.median / whole_figures.median);
    return 0;
}
