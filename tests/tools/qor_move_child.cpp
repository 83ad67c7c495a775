// A library move in a process of its own, so that a test can kill it part-way, as a crash or a
// power cut would, and then see what the next start makes of it. The home folders come from the
// environment (HOME, XDG_*), as in the program.
//
//   qor_move_child CATALOGUE OLD NEW STOP_AT MARKER
//
// Every entry is copied, as across volumes. STOP_AT: "copy:<bytes>" halts once that many bytes
// were copied, "placed" once the first entry took its new place, "stored" once the new folder is
// stored. There the program writes the file MARKER and waits to be killed. Exit status 0 when the
// move completed without halting.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/core/library/library_move.h"

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: qor_move_child CATALOGUE OLD NEW STOP_AT MARKER\n");
        return 2;
    }
    const std::string old_dir = argv[2];
    const std::string new_dir = argv[3];
    const std::string stop_at = argv[4];
    const std::string marker = argv[5];
    std::uintmax_t stop_bytes = 0;
    const bool stop_copying = stop_at.starts_with("copy:");
    if (stop_copying)
        std::from_chars(stop_at.data() + 5, stop_at.data() + stop_at.size(), stop_bytes);

    qor::core::Database db(argv[1]);
    qor::core::UserConfig& config = qor::core::get_user_config();
    const auto halt = [&] {
        std::ofstream(marker) << "halted";
        for (;;)
            ::pause();
    };

    qor::core::MoveHooks hooks;
    hooks.settings_file = config.config_file();
    hooks.crosses_volumes = [](const auto&, const auto&) { return true; };
    hooks.rebase = [&](const std::vector<std::pair<std::string, std::string>>& roots) { db.rebase_cache_paths(roots); };
    hooks.store_library = [&](bool moved) {
        config.set_library_dir(moved ? new_dir : old_dir);
        return config.save_config();
    };
    hooks.copied = [&](std::uintmax_t copied) {
        if (stop_copying && copied >= stop_bytes)
            halt();
    };
    hooks.committing = [&](std::string_view step) {
        if (step == stop_at)
            halt();
    };
    const auto result = qor::core::LibraryMove(old_dir, new_dir, hooks).run();
    return result.outcome == qor::core::MoveOutcome::Completed ? 0 : 1;
}
