// Moving a library across volumes: 2,000 files (500 MB) of a generated library on a RAM disk
// (/dev/shm) moved into a folder on the build's file system by the Settings dialog's move,
// beside `mv` of the same folder and `mv` followed by `sync -f` of the target (the move made
// durable, as ours is before it removes the sources), all timed by hyperfine with the same fresh
// copy before every run. Prints the minimum and median of each and the ratios (target: at most
// 1.2 against mv).
//
//   bench_library_move [WORK_FOLDER]          the comparison (WORK_FOLDER: on the target disk)
//   bench_library_move --move OLD NEW         one move, as hyperfine runs it
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <QLoggingCategory>

#include "qor/core/library/library_move.h"

namespace fs = std::filesystem;

namespace {

constexpr int MATERIALS = 400;
constexpr int FILES_PER_MATERIAL = 5;  // 2,000 files
constexpr std::size_t FILE_BYTES = 250 * 1000 + 2144;  // 2,000 x 252,144 bytes = 504 MB
constexpr const char* RAM_DISK = "/dev/shm";

std::string shell_quoted(const fs::path& path)
{
    std::string out = "'";
    for (char c : path.string()) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// A library whose materials folder holds the files: bytes that do not compress, as texture
// files are.
void make_library(const fs::path& root)
{
    std::mt19937_64 rng(2024);
    std::vector<char> bytes(FILE_BYTES);
    const char* maps[FILES_PER_MATERIAL] = {"Color.png", "Normal.png", "Roughness.png", "AO.png", "Height.png"};
    for (int m = 0; m < MATERIALS; ++m) {
        const fs::path textures = root / "materials" / ("Material" + std::to_string(m) + "_2K") / "textures";
        fs::create_directories(textures);
        for (const char* map : maps) {
            for (std::size_t i = 0; i < bytes.size(); i += 8) {
                const auto value = rng();
                for (std::size_t k = 0; k < 8 && i + k < bytes.size(); ++k)
                    bytes[i + k] = static_cast<char>(value >> (8 * k));
            }
            std::ofstream(textures / map, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }
}

bool same_device(const fs::path& a, const fs::path& b)
{
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

int move_once(const fs::path& old_dir, const fs::path& new_dir)
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false"));
    const auto result = qor::core::move_library_data(old_dir, new_dir);
    return result.moved == 1 ? 0 : 1;
}

std::string self_path()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("bench_library_move") : exe.string();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--move")
        return move_once(argv[2], argv[3]);

    std::error_code ec;
    const fs::path work = argc >= 2 ? fs::path(argv[1]) : fs::current_path() / "bench_library_move.work";
    fs::create_directories(work);
    if (!fs::is_directory(RAM_DISK) || same_device(RAM_DISK, work)) {
        std::fprintf(stderr, "bench_library_move: needs %s on another volume than %s\n", RAM_DISK, work.c_str());
        return 2;
    }
    const fs::path ram = fs::path(RAM_DISK) / ("qor-bench-move-" + std::to_string(::getpid()));
    const fs::path templ = ram / "template";
    const fs::path source = ram / "library";
    const fs::path target = work / "library";
    std::printf("Making the library (%d files, %.0f MB) in %s ...\n", MATERIALS * FILES_PER_MATERIAL,
                MATERIALS * FILES_PER_MATERIAL * FILE_BYTES / 1e6, templ.c_str());
    make_library(templ);

    // Each run starts from a fresh copy on the RAM disk and an empty target, with earlier
    // writes flushed so that no run pays for the one before.
    const std::string prepare = "rm -rf " + shell_quoted(source) + " " + shell_quoted(target) + " && cp -a " + shell_quoted(templ) + " "
                                + shell_quoted(source) + " && mkdir -p " + shell_quoted(target) + " && sync";
    const std::string ours = shell_quoted(self_path()) + " --move " + shell_quoted(source) + " " + shell_quoted(target);
    const std::string mv = "mv " + shell_quoted(source / "materials") + " " + shell_quoted(target / "materials");
    // The move made durable as ours is: the copies reach the disk before the sources go.
    const std::string mv_sync = mv + " && sync -f " + shell_quoted(target);
    const fs::path report = work / "hyperfine.json";
    const std::string command = "hyperfine --style basic --warmup 1 --runs 5 --prepare " + shell_quoted(prepare)
                                + " -n ours " + shell_quoted(ours) + " -n mv " + shell_quoted(mv) + " -n mv_sync "
                                + shell_quoted(mv_sync) + " --export-json " + shell_quoted(report);
    const int status = std::system(command.c_str());

    // Per command: the minimum and the median of its runs.
    std::map<std::string, std::pair<double, double>> figures;
    if (status == 0) {
        std::ifstream in(report);
        const auto json = nlohmann::json::parse(in, nullptr, false);
        if (json.is_object() && json.contains("results")) {
            for (const auto& result : json["results"]) {
                std::vector<double> times = result.value("times", std::vector<double>());
                if (times.empty())
                    continue;
                std::sort(times.begin(), times.end());
                const std::size_t n = times.size();
                const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
                figures[result.value("command", "")] = {times.front(), median};
            }
        }
    }
    fs::remove_all(ram, ec);
    fs::remove_all(work, ec);
    if (figures.size() != 3) {
        std::fprintf(stderr, "bench_library_move: hyperfine gave no figures (is it installed?)\n");
        return 1;
    }
    const auto& [ours_min, ours_median] = figures["ours"];
    const auto& [mv_min, mv_median] = figures["mv"];
    const auto& [sync_min, sync_median] = figures["mv_sync"];
    std::printf("library move (min / median of 5): ours %.3f / %.3f s, mv %.3f / %.3f s, mv + sync %.3f / %.3f s\n",
                ours_min, ours_median, mv_min, mv_median, sync_min, sync_median);
    std::printf("ratio_vs_mv %.2f (medians; target: at most 1.2), ratio_vs_mv_sync %.2f\n", ours_median / mv_median,
                ours_median / sync_median);
    return 0;
}
