// Converting a generated 4K texture pack (six maps) to 2K JPEG and to 1K PNG with the
// program's converter, beside vipsthumbnail and ImageMagick on the same files, one file
// after another; and decoding a 16-bit 4K JPEG XL map beside djxl.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QImage>
#include <QLoggingCategory>
#include <benchmark/benchmark.h>

#include "qor/core/textures/texture_convert.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
namespace tc = qor::core::texture_convert;

namespace {

constexpr const char* IMAGEMAGICK = "/usr/bin/convert-im6.q16";

// Runs a program with its arguments (no shell); true when it exits with status 0.
bool run(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The tools' chatter would break up the benchmark table.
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

double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Smooth gradients with fine noise: compresses like a scanned material, not like a flat fill.
template <class Sample>
Sample texel(int x, int y, int channel, std::mt19937& random, int max)
{
    const int wave = ((x * (channel + 1)) ^ (y * 3)) & 0x3ff;
    const int noise = static_cast<int>(random() % 64);
    return static_cast<Sample>((static_cast<long long>(wave) * max / 0x3ff + noise) % (max + 1));
}

struct Pack {
    qor::test::TempDir dir;
    fs::path source;
    std::vector<fs::path> files;
    fs::path jxl;

    Pack()
    {
        source = dir / "source";
        fs::create_directories(source);
        std::mt19937 random(7);
        const int side = 4096;

        QImage colour(side, side, QImage::Format_RGB888);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side * 3; ++x)
                colour.scanLine(y)[x] = texel<uchar>(x / 3, y, x % 3, random, 255);
        save(colour, "Pack_4K-JPG_Color.jpg", "JPEG", 90);

        QImage normal(side, side, QImage::Format_RGBX64);
        for (int y = 0; y < side; ++y) {
            auto* line = reinterpret_cast<quint16*>(normal.scanLine(y));
            for (int x = 0; x < side; ++x) {
                line[4 * x] = texel<quint16>(x, y, 0, random, 65535);
                line[4 * x + 1] = texel<quint16>(x, y, 1, random, 65535);
                line[4 * x + 2] = 65535 - static_cast<quint16>(random() % 4096);
                line[4 * x + 3] = 65535;
            }
        }
        save(normal, "Pack_4K-PNG_NormalGL.png", "PNG");

        const char* grey8[] = {"Roughness", "AmbientOcclusion", "Metalness"};
        for (int k = 0; k < 3; ++k) {
            QImage grey(side, side, QImage::Format_Grayscale8);
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x)
                    grey.scanLine(y)[x] = texel<uchar>(x, y, k, random, 255);
            save(grey, std::string("Pack_4K-PNG_") + grey8[k] + ".png", "PNG");
        }

        QImage height(side, side, QImage::Format_Grayscale16);
        for (int y = 0; y < side; ++y) {
            auto* line = reinterpret_cast<quint16*>(height.scanLine(y));
            for (int x = 0; x < side; ++x)
                line[x] = texel<quint16>(x, y, 2, random, 65535);
        }
        save(height, "Pack_4K-PNG_Displacement.png", "PNG");

        // The 16-bit normal map as a mirror pack serves it.
        jxl = dir / "Pack_4K-JXL_NormalGL.jxl";
        if (!run({"cjxl", (source / "Pack_4K-PNG_NormalGL.png").string(), jxl.string(), "-d", "1", "-e", "3"}))
            jxl.clear();
    }

    void save(const QImage& img, const std::string& name, const char* format, int quality = -1)
    {
        const fs::path p = source / name;
        img.save(QString::fromStdString(p.string()), format, quality);
        files.push_back(p);
    }

    // A fresh copy of the pack to be rewritten.
    fs::path copy(const std::string& name) const
    {
        const fs::path out = dir / name;
        fs::remove_all(out);
        fs::create_directories(out);
        for (const fs::path& f : files)
            fs::copy_file(f, out / f.filename());
        return out;
    }
};

Pack& pack()
{
    static Pack p;
    return p;
}

void convert_pack(benchmark::State& state, const std::string& res, const std::string& fmt)
{
    const int px = tc::RESOLUTION_PX.at(res);
    const std::string ext = fmt == "JPG" ? "jpg" : "png";
    double ours = 0;
    double vips = 0;
    double magick = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path work = pack().copy("ours");
        const fs::path vips_out = pack().copy("vips");
        const fs::path magick_out = pack().copy("magick");
        state.ResumeTiming();

        ours += seconds_of([&] { tc::convert_textures(work, "4K", res, fmt); });
        vips += seconds_of([&] {
            for (const fs::path& f : pack().files) {
                const std::string out = vips_out.string() + "/%s." + ext + (ext == "jpg" ? "[Q=95]" : "");
                if (!run({"vipsthumbnail", f.string(), "-s", std::to_string(px), "-o", out}))
                    state.SkipWithError("vipsthumbnail failed");
            }
        });
        magick += seconds_of([&] {
            for (const fs::path& f : pack().files) {
                const std::string out = (magick_out / f.stem()).string() + "." + ext;
                const std::string size = std::to_string(px) + "x" + std::to_string(px);
                if (!run({IMAGEMAGICK, f.string(), "-resize", size, "-quality", "95", out}))
                    state.SkipWithError("ImageMagick failed");
            }
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["vips_s"] = vips / n;
    state.counters["magick_s"] = magick / n;
    state.counters["ratio_vs_vips"] = ours / vips;
    state.counters["ratio_vs_magick"] = ours / magick;
    std::printf("pack 4K -> %s %s: ours %.2f s, vipsthumbnail %.2f s, ImageMagick %.2f s; "
                "ratio vs vipsthumbnail %.2f (target < 1), vs ImageMagick %.2f\n",
                res.c_str(), fmt.c_str(), ours / n, vips / n, magick / n, ours / vips, ours / magick);
}

void BM_PackTo2KJpg(benchmark::State& state)
{
    convert_pack(state, "2K", "JPG");
}

void BM_PackTo1KPng(benchmark::State& state)
{
    convert_pack(state, "1K", "PNG");
}

void BM_JxlDecode16(benchmark::State& state)
{
    if (pack().jxl.empty()) {
        state.SkipWithError("cjxl could not make the JPEG XL sample");
        return;
    }
    double ours = 0;
    double djxl = 0;
    const std::string ppm = (pack().dir / "djxl.ppm").string();
    for (auto _ : state) {
        ours += seconds_of([&] { benchmark::DoNotOptimize(tc::jxl_to_qimage(pack().jxl)); });
        djxl += seconds_of([&] {
            if (!run({"djxl", pack().jxl.string(), ppm}))
                state.SkipWithError("djxl failed");
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["djxl_s"] = djxl / n;
    state.counters["ratio_vs_djxl"] = ours / djxl;
    std::printf("16-bit 4K JPEG XL decode: ours %.2f s, djxl %.2f s; ratio %.2f (target <= 1.1)\n", ours / n,
                djxl / n, ours / djxl);
}

BENCHMARK(BM_PackTo2KJpg)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PackTo1KPng)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_JxlDecode16)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules("qor.*.info=false");
    tc::raise_image_allocation_limit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
