// The noise floor: the window with nothing to do for half a second. On a quiet machine the
// loop turns every few microseconds; what this row shows is the scheduling delay the machine
// itself adds to every other row, which matters beside the tightest targets.
#include <QElapsedTimer>

#include "bench/stall/stall_meter.h"

namespace qor::bench {
namespace {

const bool idle = add_stall_case({"idle window, 0.5 s (noise floor)", 4, [] {
    bench_window(100);
    QElapsedTimer clock;
    return measure_stall([&] { clock.start(); }, [&] { return clock.elapsed() >= 500; });
}});

}  // namespace
}  // namespace qor::bench
