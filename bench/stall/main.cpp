// bench_stall: drives the window's heavy actions on the real widgets, offscreen, and prints for
// each the longest time the GUI thread's event loop did not turn, beside its target.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>

#include "bench/stall/stall_meter.h"

namespace qor::bench {
const std::vector<StallCase>& stall_cases();
}

int main(int argc, char** argv)
{
    // Set before QApplication is constructed, because Qt chooses its platform plugin there;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QOR_LOOPBACK_ONLY", "1");
    QApplication app(argc, argv);
    int runs = 5;
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // atoi gives 0 for text that is no number, and max lifts that to 1, so each case has at
        // least one sample for front() and the median below.
        if (arg.rfind("--runs=", 0) == 0)
            runs = std::max(1, std::atoi(arg.c_str() + 7));
        else if (arg.rfind("--filter=", 0) == 0)
            filter = arg.substr(9);
    }
    struct Row {
        std::string name;
        double target, min_stall, median_stall, median_wall;
        bool finished;
    };
    std::vector<Row> rows;
    for (const auto& c : qor::bench::stall_cases()) {
        if (!filter.empty() && c.name.find(filter) == std::string::npos)
            continue;
        std::vector<double> stalls, walls;
        bool finished = true;
        for (int r = 0; r < runs; ++r) {
            const auto f = c.run();
            stalls.push_back(f.longest_ms);
            walls.push_back(f.wall_ms);
            // One unfinished run marks the whole case as unfinished.
            finished = finished && f.finished;
            std::printf("  %-52s run %d: longest stall %8.1f ms, wall %8.1f ms%s\n", c.name.c_str(), r + 1,
                        f.longest_ms, f.wall_ms, f.finished ? "" : " (did not finish)");
            std::fflush(stdout);
        }
        // Stalls and walls are sorted apart, so the two medians may come from different runs.
        // Index size / 2 is the middle of 5 runs (index 2) and the upper middle of 4 (also index
        // 2).
        std::sort(stalls.begin(), stalls.end());
        std::sort(walls.begin(), walls.end());
        rows.push_back({c.name, c.target_ms, stalls.front(), stalls[stalls.size() / 2], walls[walls.size() / 2], finished});
    }
    std::printf("\n%-52s %10s %10s %10s %8s\n", "action (longest GUI-thread stall)", "min ms", "median ms",
                "wall ms", "target");
    // An unfinished case is reported as such whatever its times; otherwise the median stall, not
    // the minimum, is held against the target.
    for (const auto& row : rows)
        std::printf("%-52s %10.1f %10.1f %10.1f  <= %-4.0f %s\n", row.name.c_str(), row.min_stall, row.median_stall,
                    row.median_wall, row.target,
                    !row.finished ? "DID NOT FINISH" : row.median_stall <= row.target ? "met" : "MISSED");
    // A missed target shows only in the table; the exit code stays 0.
    return 0;
}
