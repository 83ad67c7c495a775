// Unpacking a large texture pack, beside `unzip -o -q` on the same file.
// Builds a ~300 MB archive of six 8K PNG maps (half stored, half deflated) once in a
// temporary folder, then times our extraction and unzip's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <QImage>
#include <benchmark/benchmark.h>

#include "qor/core/downloads/archive_extract.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace fs = std::filesystem;

namespace {

// Builds the archive on the first call of pack() and keeps it for the whole process.
// BM_ExtractPack makes that call before its loop, so the build is in none of the timings. Each
// iteration then empties both target folders outside the timed lambdas and runs the two unpackers
// one after the other, adding up their times. The counters come from these sums, since the
// benchmark's own time covers both unpackers and the clean-up.
struct Pack {
    qor::test::TempDir dir;
    fs::path zip;

    Pack()
    {
        std::vector<qor::test::ZipMember> members;
        // The fixed seed gives the same pixels in every process, so figures of different runs
        // compare.
        std::mt19937 random(1);
        const char* maps[] = {"Color", "NormalGL", "Roughness", "AmbientOcclusion", "Displacement", "Metalness"};
        for (int k = 0; k < 6; ++k) {
            // Colour and normal maps are RGB, the data maps grey, as real packs have them.
            const bool rgb = k < 2;
            QImage image(8192, 8192, rgb ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
            for (int y = 0; y < image.height(); ++y) {
                uchar* line = image.scanLine(y);
                // x counts bytes, not pixels. The base value is constant over 16-byte steps and
                // every 32nd byte gets noise of 0 to 3: x = 32, y = 16 gives 48 plus noise. The
                // largest sum is 243, so the cast loses nothing.
                for (int x = 0; x < image.width() * (rgb ? 3 : 1); ++x)
                    line[x] = static_cast<uchar>(((x ^ y) & 0xF0) + ((x & 31) == 0 ? (random() & 0x03) : 0));
            }
            const fs::path png = dir / (std::string("Pack_8K_") + maps[k] + ".png");
            image.save(QString::fromStdString(png.string()), "PNG", 100);
            qor::test::ZipMember m{"Pack_8K/" + png.filename().string(), qor::test::read_file(png)};
            // Members 1, 3 and 5 are deflated. Each half thus holds one RGB and two grey maps, the
            // same amount of raw pixels.
            m.deflate = k % 2 == 1;
            members.push_back(std::move(m));
            fs::remove(png);
        }
        zip = dir / "pack.zip";
        qor::test::write_file(zip, qor::test::build_zip(members));
    }
};

Pack& pack()
{
    static Pack p;
    return p;
}

// Wall time, so that the work of the unzip child process counts too.
double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ExtractPack(benchmark::State& state)
{
    const fs::path out = pack().dir / "ours";
    double ours = 0;
    double unzip = 0;
    for (auto _ : state) {
        fs::remove_all(out);
        fs::create_directories(out);
        ours += seconds_of([&] { qor::core::extract_zip(pack().zip, out); });
        const fs::path theirs = pack().dir / "unzip";
        fs::remove_all(theirs);
        const std::string command = "unzip -o -q '" + pack().zip.string() + "' -d '" + theirs.string() + "'";
        unzip += seconds_of([&] {
            if (std::system(command.c_str()) != 0)
                state.SkipWithError("unzip failed");
        });
    }
    state.counters["pack_MB"] = static_cast<double>(fs::file_size(pack().zip)) / 1e6;
    state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
    state.counters["unzip_s"] = unzip / static_cast<double>(state.iterations());
    // Both sums cover the same iterations, so their ratio needs no division by the count.
    state.counters["ratio_vs_unzip"] = ours / unzip;
}
BENCHMARK(BM_ExtractPack)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
