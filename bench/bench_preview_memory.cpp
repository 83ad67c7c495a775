// Memory of fetching every thumbnail, through the real window offscreen, each run in a fresh
// process of its own, beside a peer run that fetches ordinary 256² previews the same way:
//
//   large     12 previews of 5000² (8-bit PNG) in a fresh process
//   bomb      12 GIFs of 34 bytes that declare 8192², after one ordinary texture conversion
//             in the same process (which raises the process-wide image limit)
//   peer      12 previews of 256² in a fresh process
//   peer-conv 12 previews of 256² after the same texture conversion
//
//   bench_preview_memory               prepares the files, runs each kind five times and prints
//                                      min and median of peak memory and wall time, and ratios
//   bench_preview_memory --run KIND DIR BASE RESULT
//                                      one run of KIND with the files in DIR and the previews
//                                      served under the address BASE; writes its figures
//
// A run: a catalogue of 12 materials whose preview addresses point at a loopback HTTP fake
// (in the driving process, so that the bytes it holds are not counted), the main window built
// on it and shown, then File → Thumbnails → Fetch All Missing, until the
// bulk fetch has reported its last item. Peak memory is the process's peak resident size
// (VmHWM); after the texture conversion it is reset first, so it is the fetch's own peak.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLinearGradient>
#include <QLoggingCategory>
#include <QPainter>

#include "bench/process_memory.h"
#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/core/textures/texture_convert.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/thumbnail_loader.h"
#include "qor/ui/main_window/main_window.h"
#include "tests/support/http_fake.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int PREVIEWS = 12;
constexpr int RUNS = 5;
constexpr double BOUND = 1.2;

using qor::bench::reset_peak;
using qor::bench::status_mb;

// ---- Preparing the files ------------------------------------------------------------------

QImage ramp(int side, int i)
{
    QImage image(side, side, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, side, side);
    gradient.setColorAt(0, QColor::fromHsv((i * 29) % 360, 140, 220));
    gradient.setColorAt(1, QColor::fromHsv((i * 29 + 120) % 360, 200, 80));
    painter.fillRect(image.rect(), gradient);
    return image;
}

// Serves the previews of every kind at /<kind>/<n>; returns the mean size of a 5000² preview.
std::uintmax_t serve_previews(qor::test::HttpFake& fake)
{
    std::uintmax_t large_bytes = 0;
    for (int i = 0; i < PREVIEWS; ++i) {
        const std::string n = std::to_string(i);
        qor::test::FakeReply reply;
        reply.content_type = "image/png";
        reply.body = qor::test::large_png_bytes(5000, 5000, QColor::fromHsv((i * 29) % 360, 140, 200), 9);
        large_bytes += reply.body.size();
        fake.on("GET", "/large/" + n, reply);
        reply.body = qor::test::encode_image(ramp(256, i), "PNG");
        fake.on("GET", "/peer/" + n, reply);
        reply.content_type = "image/gif";
        reply.body = qor::test::gif_declaring(8192, 8192);
        fake.on("GET", "/bomb/" + n, reply);
    }
    return large_bytes / PREVIEWS;
}

// The pack of the ordinary conversion: a 2K colour map and a 2K 16-bit normal map.
void write_pack(const fs::path& dir)
{
    qor::test::write_file(dir / "pack" / "Tiles_2K_Color.jpg", qor::test::encode_image(ramp(2048, 3), "JPEG"));
    qor::test::write_png16(dir / "pack" / "Tiles_2K_NormalGL.png", QSize(2048, 2048), QColor(128, 128, 255));
}

// ---- One run --------------------------------------------------------------------------------

struct Figures {
    double peak_mb = 0;
    double base_mb = 0;
    double wall_ms = 0;
    int delivered = 0;
};

Figures run(const std::string& kind, const fs::path& dir, const std::string& base)
{
    qor::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    qor::test::write_file(home / "cfg/qor/config.json",
                          R"({"server_port": 0, "tos_accepted": true, "tos_version_accepted": "4", )"
                          R"("welcome_shown": true, "theme": "dark"})");
    qor::core::reset_user_config_for_tests();

    const bool converted = kind == "bomb" || kind == "peer-conv";
    if (converted) {
        const fs::path pack = home / "pack";
        fs::copy(dir / "pack", pack);
        qor::core::texture_convert::convert_textures(pack, "2K", "1K", "PNG");
    }
    const std::string folder = kind == "large" ? "large" : (kind == "bomb" ? "bomb" : "peer");

    auto db = std::make_shared<qor::core::Database>(home / "library.db");
    std::vector<qor::core::MaterialRecord> records;
    for (int i = 0; i < PREVIEWS; ++i) {
        records.push_back({{"id", "P" + std::to_string(i)}, {"source", "ambientcg"},
                           {"name", "Preview " + std::to_string(i)}, {"category", "Tiles"},
                           {"preview_url", base + "/" + folder + "/" + std::to_string(i)}});
    }
    db->upsert_materials_batch(records);

    qor::ui::MainWindowDeps deps;
    deps.run_sync = [](qor::providers::MaterialProvider&) { return 0; };
    deps.make_provider = [&home](qor::core::Database& catalogue) {
        return std::make_shared<qor::providers::AmbientCGProvider>(catalogue, home / "manifest.json");
    };
    auto window = std::make_unique<qor::ui::MainWindow>(db, nullptr, nullptr, PREVIEWS, std::nullopt, deps);
    window->resize(1280, 800);
    window->show();
    // The grid's own first pass would fetch the visible cards: let it pass with nothing to do by
    // fetching everything through the bulk fetch before it runs.
    bool done = false;
    int delivered = 0;
    auto* loader = window->browser()->thumb_loader();
    QObject::connect(loader, &qor::ui::ThumbnailLoader::thumbnail_ready, [&] { ++delivered; });
    QObject::connect(loader, &qor::ui::ThumbnailLoader::bulk_progress, [&](int completed, int total) {
        done = done || (total > 0 && completed >= total);
    });

    Figures figures;
    figures.base_mb = status_mb("VmRSS");
    if (converted)
        reset_peak();
    QElapsedTimer timer;
    timer.start();
    window->fetch_all_thumbnails();
    while (!done && timer.elapsed() < 120000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    // The last deliveries reach the grid and are painted.
    QApplication::processEvents();
    window->grab();
    figures.wall_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    figures.peak_mb = status_mb("VmHWM");
    figures.delivered = delivered;
    window->close();
    return figures;
}

// ---- The driver -----------------------------------------------------------------------------

Figures spawn_run(const std::string& self, const std::string& kind, const fs::path& dir, const std::string& base)
{
    const fs::path result = dir / ("result-" + kind + ".txt");
    fs::remove(result);
    std::vector<std::string> args = {self, "--run", kind, dir.string(), base, result.string()};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Figures figures;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return figures;
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(result);
    in >> figures.peak_mb >> figures.base_mb >> figures.wall_ms >> figures.delivered;
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double minimum(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QOR_LOOPBACK_ONLY", "1", 1);
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 6 && args[1] == "--run") {
        QApplication app(argc, argv);
        QLoggingCategory::setFilterRules("qor.*.info=false\nqt.*=false");
        const Figures f = run(args[2], args[3], args[4]);
        std::ofstream(args[5]) << f.peak_mb << ' ' << f.base_mb << ' ' << f.wall_ms << ' ' << f.delivered << '\n';
        return 0;
    }

    qor::test::TempDir work;
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    qor::test::HttpFake fake;
    const std::uintmax_t large_png = serve_previews(fake);
    write_pack(work.path());
    std::printf("previews: 5000² PNG of %.0f KB each, 256² PNG, 34-byte GIF declaring 8192²; %d runs each\n",
                static_cast<double>(large_png) / 1024.0, RUNS);
    std::map<std::string, std::vector<Figures>> runs;
    for (int r = 0; r < RUNS; ++r) {
        for (const char* kind : {"peer", "large", "peer-conv", "bomb"})
            runs[kind].push_back(spawn_run(fs::canonical("/proc/self/exe").string(), kind, work.path(), fake.base_url()));
    }
    auto column = [&](const std::string& kind, double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : runs[kind])
            values.push_back(f.*field);
        return values;
    };
    std::printf("\n%-44s %18s %18s %16s %10s\n", "run (fetch all thumbnails)", "peak MB min/med",
                "start MB min/med", "wall ms min/med", "previews");
    for (const char* kind : {"peer", "large", "peer-conv", "bomb"}) {
        const char* label = std::string(kind) == "peer"    ? "12 × 256² (peer), fresh process"
                            : std::string(kind) == "large" ? "12 × 5000² PNG, fresh process"
                            : std::string(kind) == "bomb"  ? "12 × GIF declaring 8192², after a conversion"
                                                           : "12 × 256² (peer), after a conversion";
        const auto peak = column(kind, &Figures::peak_mb);
        const auto base = column(kind, &Figures::base_mb);
        const auto wall = column(kind, &Figures::wall_ms);
        std::printf("%-44s %8.0f /%7.0f %8.0f /%7.0f %7.0f /%6.0f %10d\n", label, minimum(peak), median(peak),
                    minimum(base), median(base), minimum(wall), median(wall), runs[kind].back().delivered);
    }
    const double large_ratio = median(column("large", &Figures::peak_mb)) / median(column("peer", &Figures::peak_mb));
    const double bomb_ratio = median(column("bomb", &Figures::peak_mb)) / median(column("peer-conv", &Figures::peak_mb));
    std::printf("\npeak memory against the peer (medians)        ratio   bound\n");
    std::printf("  5000² previews, fresh process              %5.2f   ≤ %.1f  %s\n", large_ratio, BOUND,
                large_ratio <= BOUND ? "met" : "MISSED");
    std::printf("  8192² GIFs after a texture conversion      %5.2f   ≤ %.1f  %s\n", bomb_ratio, BOUND,
                bomb_ratio <= BOUND ? "met" : "MISSED");
    return 0;
}
