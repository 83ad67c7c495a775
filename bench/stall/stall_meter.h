#pragma once
// The stall meter: the longest time the GUI thread's event loop did not turn while an action
// and the work it started ran. A zero-interval timer ticks whenever the loop turns; the widest
// gap between two ticks (or between the last tick and the action's start or end) is the stall a
// user would feel as a frozen window.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QStringList>

namespace qor::core {
class Database;
}
namespace qor::ui {
class MainWindow;
}

namespace qor::bench {

struct StallFigures {
    double longest_ms = 0;  // the longest time the loop did not turn
    double wall_ms = 0;     // from the action's start until `done` held
    bool finished = false;  // whether `done` held before the time ran out
};

// Turns the event loop, runs `action` from inside it, and keeps turning it until `done()` holds
// (checked at every turn) or `timeout_ms` passed.
StallFigures measure_stall(const std::function<void()>& action, const std::function<bool()>& done,
                           int timeout_ms = 120000);

// One row of the stall table: `run` prepares what it needs, measures one action with
// measure_stall and undoes what the action changed, so that it can run again.
struct StallCase {
    std::string name;
    double target_ms = 50;
    std::function<StallFigures()> run;
};

// Adds a case to the table bench_stall prints; call it from a static initialiser in the file
// that defines the case. Returns true so that it can initialise a constant.
bool add_stall_case(StallCase c);

// The real main window, offscreen, over a generated catalogue of `rows` materials with ids
// "B0" … in a fresh home folder (settings, library and cache beneath it). Built once per row
// count and kept for the whole run.
struct BenchWindow {
    std::filesystem::path home;
    std::shared_ptr<core::Database> db;
    ui::MainWindow* window = nullptr;
    QStringList ids;  // every material id, in catalogue order
};
BenchWindow& bench_window(int rows);

}  // namespace qor::bench
