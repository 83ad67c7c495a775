// The program's entry: runs the start-up sequence and the event loop. An error that escapes it
// is described on standard error only and ends the process with status 1.
#include <cstdio>
#include <exception>

#include "qor/ui/startup/app.h"

int main(int argc, char** argv)
{
    try {
        return qor::ui::run_app(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Qorvane could not start: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Qorvane could not start: unknown error\n");
    }
    std::fflush(stderr);
    return 1;
}
