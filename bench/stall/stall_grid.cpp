// The grid's refresh over the whole catalogue: the window's own refresh at 100,000 materials.
#include "bench/stall/stall_meter.h"
#include "qor/ui/main_window/main_window.h"

namespace qor::bench {
namespace {

// Registers a case during static initialisation that times the window's refresh over 100,000
// generated materials as one blocking call inside the meter's action.
const bool grid_refresh = add_stall_case({"grid refresh, 100,000 materials", 20, [] {
                                              // The window is built before the measurement starts,
                                              // so generating the catalogue does not count as a
                                              // stall.
                                              auto& bw = bench_window(100000);
                                              bool ran = false;
                                              return measure_stall(
                                                  [&] {
                                                      bw.window->refresh_materials();
                                                      ran = true;
                                                  },
                                                  [&] { return ran; });
                                          }});

}  // namespace
}  // namespace qor::bench
