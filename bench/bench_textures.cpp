// Texture conversion beside the converters a user would otherwise reach for, run the way
// the program runs: a generated 4K texture pack (six maps) converted to 2K JPEG, 2K PNG and
// 1K PNG by the program's pool of up to three images, and by vipsthumbnail and ImageMagick
// over the same files three at a time (as the pool) and one after another; an 8K 16-bit
// grey map to a 4K PNG, for peak memory; a 16-bit 4K JPEG XL map decoded beside djxl and a
// 16-bit 4K PNG read beside libpng and libspng; a pack of three 8K 16-bit RGBA JPEG XL maps
// and a PNG declaring 23000 x 23000 pixels converted in a process of their own, for the
// conversion's memory budget and its refusal of oversized maps.
//
// Wall time and peak memory are measured in one run, side by side: ours in this process
// (its peak resident size during the conversion), the peers from the kernel's accounting of
// each child process. The last lines print every figure against its target.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QLoggingCategory>
#include <benchmark/benchmark.h>
#include <png.h>
#include <spng.h>
#include <zlib.h>

#include "bench/process_memory.h"
#include "qor/core/textures/texture_convert.h"
#include "qor/core/textures/texture_decode.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
namespace tc = qor::core::texture_convert;

namespace {

constexpr const char* IMAGEMAGICK = "/usr/bin/convert-im6.q16";
// The converter's pool works on at most three images at once; the peers get the same.
constexpr int PEER_PARALLEL = 3;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// --- Peak memory of this process ---------------------------------------------------------

struct OwnRun {
    double seconds = 0;
    double peak_mb = 0;  // resident size at its highest during the work
    double base_mb = 0;  // resident size before it
};

OwnRun measure_own(const std::function<void()>& work)
{
    qor::bench::reset_peak();
    OwnRun r;
    r.base_mb = qor::bench::status_mb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    work();
    r.seconds = seconds_since(start);
    r.peak_mb = qor::bench::status_mb("VmHWM");
    return r;
}

// --- Peer programs -------------------------------------------------------------------------

struct PeerRun {
    double seconds = 0;
    double peak_mb = 0;  // the largest peak resident size of any one child
    bool ok = true;
};

pid_t spawn(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The tools' chatter would break up the benchmark's lines.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    return spawned == 0 ? pid : -1;
}

// Runs the commands with at most `parallel` of them at a time. Each runs under
// /usr/bin/time, which reports its peak resident size: a child started directly by this
// process would be charged this process's own peak as well.
PeerRun run_all(const std::vector<std::vector<std::string>>& commands, int parallel)
{
    static qor::test::TempDir reports;
    PeerRun r;
    const auto start = std::chrono::steady_clock::now();
    std::size_t next = 0;
    int running = 0;
    while (next < commands.size() || running > 0) {
        while (running < parallel && next < commands.size()) {
            std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o",
                                             (reports / std::to_string(next)).string()};
            argv.insert(argv.end(), commands[next].begin(), commands[next].end());
            ++next;
            if (spawn(argv) < 0)
                r.ok = false;
            else
                ++running;
        }
        int status = 0;
        if (running == 0 || waitpid(-1, &status, 0) < 0)
            break;
        --running;
        r.ok = r.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    r.seconds = seconds_since(start);
    for (std::size_t k = 0; k < commands.size(); ++k) {
        std::ifstream in(reports / std::to_string(k));
        std::string line;
        long kb = 0;
        while (std::getline(in, line))
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
                kb = std::stol(line);
        r.peak_mb = std::max(r.peak_mb, kb / 1024.0);
    }
    return r;
}

// Runs convert_textures in a fresh process of this program, under /usr/bin/time like the
// peers, so that its peak memory is measured the same way as theirs.
PeerRun convert_in_child(const fs::path& folder, const std::string& source_res, const std::string& target_res,
                         const std::string& format)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    return run_all({{self, "--convert", folder.string(), source_res, target_res, format}}, 1);
}

// --- The generated maps ----------------------------------------------------------------------

// Smooth gradients with fine noise: compresses like a scanned material, not like a flat fill.
template <class Sample>
Sample texel(int x, int y, int channel, std::mt19937& random, int max)
{
    const int wave = ((x * (channel + 1)) ^ (y * 3)) & 0x3ff;
    const int noise = static_cast<int>(random() % 64);
    return static_cast<Sample>((static_cast<long long>(wave) * max / 0x3ff + noise) % (max + 1));
}

QImage grey16_map(int side, std::mt19937& random)
{
    QImage height(side, side, QImage::Format_Grayscale16);
    for (int y = 0; y < side; ++y) {
        auto* line = reinterpret_cast<quint16*>(height.scanLine(y));
        for (int x = 0; x < side; ++x)
            line[x] = texel<quint16>(x, y, 2, random, 65535);
    }
    return height;
}

bool run_quiet(const std::vector<std::string>& argv)
{
    return run_all({argv}, 1).ok;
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
        save(grey16_map(side, random), "Pack_4K-PNG_Displacement.png", "PNG");

        // The 16-bit normal map as a mirror pack serves it.
        jxl = dir / "Pack_4K-JXL_NormalGL.jxl";
        if (!run_quiet({"cjxl", (source / "Pack_4K-PNG_NormalGL.png").string(), jxl.string(), "-d", "1", "-e", "3"}))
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

// An 8K 16-bit grey displacement map, made the first time it is asked for.
const fs::path& grey16_8k()
{
    static qor::test::TempDir dir;
    static fs::path path;
    if (path.empty()) {
        std::mt19937 random(11);
        path = dir / "Rock_8K-PNG_Displacement.png";
        grey16_map(8192, random).save(QString::fromStdString(path.string()), "PNG");
    }
    return path;
}

// --- Results and the closing table --------------------------------------------------------

struct Row {
    std::string work;
    std::string ours;
    std::string peer;
    double ratio;
    std::string target;
};
std::vector<Row>& rows()
{
    static std::vector<Row> r;
    return r;
}

std::string fmt(const char* f, double a)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, f, a);
    return buf;
}

// Bytes of the PNG files in a folder, and of the same images written by Qt's own writer
// (the converter's writer before this one).
std::pair<double, double> png_bytes_vs_qt(const fs::path& folder)
{
    double ours = 0;
    double qt = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() != ".png")
            continue;
        ours += static_cast<double>(e.file_size());
        QImageReader reader(QString::fromStdString(e.path().string()));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        reader.read().save(&buffer, "PNG");
        qt += static_cast<double>(bytes.size());
    }
    return {ours, qt};
}

struct Totals {
    OwnRun ours;
    PeerRun vips_par, vips_seq, magick_par, magick_seq;
    void add(const OwnRun& o, const PeerRun& vp, const PeerRun& vs, const PeerRun& mp, const PeerRun& ms)
    {
        ours.seconds += o.seconds;
        ours.peak_mb = std::max(ours.peak_mb, o.peak_mb);
        ours.base_mb = std::max(ours.base_mb, o.base_mb);
        for (auto [sum, one] : {std::pair{&vips_par, &vp}, {&vips_seq, &vs}, {&magick_par, &mp}, {&magick_seq, &ms}}) {
            sum->seconds += one->seconds;
            sum->peak_mb = std::max(sum->peak_mb, one->peak_mb);
            sum->ok = sum->ok && one->ok;
        }
    }
};

void convert_pack(benchmark::State& state, const std::string& res, const std::string& fmt_token,
                  const std::string& target)
{
    const int px = tc::RESOLUTION_PX.at(res);
    const bool jpg = fmt_token == "JPG";
    const std::string ext = jpg ? "jpg" : "png";
    const auto peer_commands = [&](const fs::path& out_dir, bool magick) {
        std::vector<std::vector<std::string>> commands;
        for (const fs::path& f : pack().files) {
            if (magick) {
                const std::string out = (out_dir / f.stem()).string() + "." + ext;
                const std::string size = std::to_string(px) + "x" + std::to_string(px);
                std::vector<std::string> c = {IMAGEMAGICK, f.string(), "-resize", size};
                if (jpg)
                    c.insert(c.end(), {"-quality", "95"});
                c.push_back(out);
                commands.push_back(c);
            } else {
                const std::string out = out_dir.string() + "/%s." + ext + (jpg ? "[Q=95]" : "");
                commands.push_back({"vipsthumbnail", f.string(), "-s", std::to_string(px), "-o", out});
            }
        }
        return commands;
    };
    Totals t;
    std::pair<double, double> sizes{0, 0};
    double child_peak_mb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path work = pack().copy("ours");
        const fs::path peer_out = pack().dir / "peer";
        fs::remove_all(peer_out);
        fs::create_directories(peer_out);
        state.ResumeTiming();
        const OwnRun ours = measure_own([&] { tc::convert_textures(work, "4K", res, fmt_token); });
        const PeerRun vp = run_all(peer_commands(peer_out, false), PEER_PARALLEL);
        const PeerRun vs = run_all(peer_commands(peer_out, false), 1);
        const PeerRun mp = run_all(peer_commands(peer_out, true), PEER_PARALLEL);
        const PeerRun ms = run_all(peer_commands(peer_out, true), 1);
        t.add(ours, vp, vs, mp, ms);
        state.PauseTiming();
        if (!jpg)
            sizes = png_bytes_vs_qt(work);
        const PeerRun child = convert_in_child(pack().copy("child"), "4K", res, fmt_token);
        child_peak_mb = std::max(child_peak_mb, child.peak_mb);
        state.ResumeTiming();
    }
    if (!t.vips_par.ok || !t.magick_par.ok || !t.vips_seq.ok || !t.magick_seq.ok)
        state.SkipWithError("a peer program failed");
    const double n = static_cast<double>(state.iterations());
    const double ours_s = t.ours.seconds / n;
    state.counters["ours_s"] = ours_s;
    state.counters["ours_peak_mb"] = t.ours.peak_mb;
    state.counters["vips_par_s"] = t.vips_par.seconds / n;
    state.counters["vips_seq_s"] = t.vips_seq.seconds / n;
    state.counters["magick_par_s"] = t.magick_par.seconds / n;
    state.counters["magick_seq_s"] = t.magick_seq.seconds / n;
    state.counters["ratio_vs_vips_par"] = t.ours.seconds / t.vips_par.seconds;
    state.counters["ratio_vs_vips_seq"] = t.ours.seconds / t.vips_seq.seconds;
    state.counters["ratio_vs_magick_par"] = t.ours.seconds / t.magick_par.seconds;
    state.counters["ratio_vs_magick_seq"] = t.ours.seconds / t.magick_seq.seconds;
    state.counters["ours_process_peak_mb"] = child_peak_mb;
    std::printf("4K pack -> %s %s: ours %.2f s (a process of its own peaks at %.0f MB; in this one %.0f MB "
                "more than the %.0f MB before); "
                "vipsthumbnail 3 at a time %.2f s (ratio %.2f), one at a time %.2f s (ratio %.2f), peak %.0f MB "
                "per map; ImageMagick 3 at a time %.2f s (ratio %.2f), one at a time %.2f s (ratio %.2f), "
                "peak %.0f MB per map\n",
                res.c_str(), fmt_token.c_str(), ours_s, child_peak_mb, t.ours.peak_mb - t.ours.base_mb,
                t.ours.base_mb, t.vips_par.seconds / n,
                t.ours.seconds / t.vips_par.seconds, t.vips_seq.seconds / n, t.ours.seconds / t.vips_seq.seconds,
                t.vips_par.peak_mb, t.magick_par.seconds / n, t.ours.seconds / t.magick_par.seconds,
                t.magick_seq.seconds / n, t.ours.seconds / t.magick_seq.seconds, t.magick_par.peak_mb);
    const std::string work = "6-map 4K pack -> " + res + " " + fmt_token + ", pool vs vipsthumbnail 3 at a time";
    rows().push_back({work, fmt("%.2f s", ours_s), fmt("%.2f s", t.vips_par.seconds / n),
                      t.ours.seconds / t.vips_par.seconds, target});
    if (!jpg) {
        state.counters["png_bytes_vs_qt"] = sizes.first / sizes.second;
        std::printf("  PNG files %.1f MB, Qt's writer on the same images %.1f MB: %.3f (target <= 1.1)\n",
                    sizes.first / 1e6, sizes.second / 1e6, sizes.first / sizes.second);
        rows().push_back({"4K pack -> " + res + " PNG, bytes vs Qt's PNG writer", fmt("%.1f MB", sizes.first / 1e6),
                          fmt("%.1f MB", sizes.second / 1e6), sizes.first / sizes.second, "<= 1.1"});
        rows().push_back({"4K pack -> " + res + " PNG, peak memory: whole pack vs largest map",
                          fmt("%.0f MB", child_peak_mb), fmt("%.0f MB", t.vips_par.peak_mb),
                          child_peak_mb / t.vips_par.peak_mb, "-"});
    }
}

void BM_PackTo2KJpg(benchmark::State& state)
{
    convert_pack(state, "2K", "JPG", "<= 1.0");
}

void BM_PackTo2KPng(benchmark::State& state)
{
    convert_pack(state, "2K", "PNG", "<= 1.1");
}

void BM_PackTo1KPng(benchmark::State& state)
{
    convert_pack(state, "1K", "PNG", "<= 1.1");
}

// Peak memory of one large 16-bit grey map, ours and vipsthumbnail's, each in a process of
// its own; and how much this process grows while it converts the map.
void BM_Grey16_8KTo4KPng(benchmark::State& state)
{
    const fs::path& source = grey16_8k();
    qor::test::TempDir work;
    OwnRun ours;
    PeerRun child;
    PeerRun vips;
    const auto fresh = [&](const std::string& name) {
        fs::remove_all(work / name);
        fs::create_directories(work / name);
        fs::copy_file(source, work / name / source.filename());
        return work / name;
    };
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path here = fresh("ours");
        state.ResumeTiming();
        const OwnRun o = measure_own([&] { tc::convert_textures(here, "8K", "4K", "PNG"); });
        const PeerRun v = run_all({{"vipsthumbnail", source.string(), "-s", "4096", "-o", (work / "%s.png").string()}}, 1);
        state.PauseTiming();
        const PeerRun c = convert_in_child(fresh("child"), "8K", "4K", "PNG");
        state.ResumeTiming();
        ours.seconds += o.seconds;
        ours.peak_mb = std::max(ours.peak_mb, o.peak_mb - o.base_mb);
        child.peak_mb = std::max(child.peak_mb, c.peak_mb);
        child.ok = child.ok && c.ok;
        vips.seconds += v.seconds;
        vips.peak_mb = std::max(vips.peak_mb, v.peak_mb);
        vips.ok = vips.ok && v.ok;
    }
    if (!vips.ok || !child.ok)
        state.SkipWithError("a conversion failed");
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours.seconds / n;
    state.counters["ours_process_peak_mb"] = child.peak_mb;
    state.counters["ours_growth_mb"] = ours.peak_mb;
    state.counters["vips_s"] = vips.seconds / n;
    state.counters["vips_peak_mb"] = vips.peak_mb;
    state.counters["memory_ratio"] = child.peak_mb / vips.peak_mb;
    std::printf("8K 16-bit grey -> 4K PNG: ours %.2f s, a process of its own peaks at %.0f MB (in this one: "
                "%.0f MB more than before); vipsthumbnail %.2f s, peak %.0f MB; memory ratio %.2f (target <= 2)\n",
                ours.seconds / n, child.peak_mb, ours.peak_mb, vips.seconds / n, vips.peak_mb,
                child.peak_mb / vips.peak_mb);
    rows().push_back({"8K 16-bit grey -> 4K PNG, peak memory", fmt("%.0f MB", child.peak_mb),
                      fmt("%.0f MB", vips.peak_mb), child.peak_mb / vips.peak_mb, "<= 2"});
}

// The smallest and the middle of a set of times.
struct Spread {
    double min = 0;
    double median = 0;
};

Spread spread(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2]};
}

double time_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return seconds_since(start);
}

// A 16-bit 4K JPEG XL map decoded into an image, beside djxl decoding the same file without
// writing one (its default threads; its time also holds starting the process).
void BM_JxlDecode16(benchmark::State& state)
{
    if (pack().jxl.empty()) {
        state.SkipWithError("cjxl could not make the JPEG XL sample");
        return;
    }
    std::vector<double> ours;
    std::vector<double> djxl;
    for (auto _ : state) {
        ours.push_back(time_of([] { benchmark::DoNotOptimize(tc::jxl_to_qimage(pack().jxl)); }));
        const PeerRun d = run_all({{"djxl", pack().jxl.string()}}, 1);
        if (!d.ok)
            state.SkipWithError("djxl failed");
        djxl.push_back(d.seconds);
    }
    const Spread o = spread(ours);
    const Spread d = spread(djxl);
    state.counters["ours_min_s"] = o.min;
    state.counters["djxl_min_s"] = d.min;
    state.counters["ratio_min"] = o.min / d.min;
    state.counters["ratio_median"] = o.median / d.median;
    std::printf("16-bit 4K JPEG XL decode: ours min %.3f s, median %.3f s; djxl min %.3f s, median %.3f s; "
                "ratio %.2f (min), %.2f (median) (target <= 1.1)\n",
                o.min, o.median, d.min, d.median, o.min / d.min, o.median / d.median);
    rows().push_back({"JPEG XL 4K 16-bit decode vs djxl without output (min)", fmt("%.3f s", o.min),
                      fmt("%.3f s", d.min), o.min / d.min, "<= 1.1"});
    rows().push_back({"JPEG XL 4K 16-bit decode vs djxl without output (median)", fmt("%.3f s", o.median),
                      fmt("%.3f s", d.median), o.median / d.median, "<= 1.1"});
}

// The rows of a PNG file as libpng gives them, without any transformation.
std::vector<unsigned char> libpng_read(const fs::path& path)
{
    std::vector<unsigned char> pixels;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return pixels;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows_of;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_read_info(png, info);
        const std::size_t row_bytes = png_get_rowbytes(png, info);
        const png_uint_32 height = png_get_image_height(png, info);
        pixels.resize(row_bytes * height);
        rows_of.resize(height);
        for (png_uint_32 y = 0; y < height; ++y)
            rows_of[y] = pixels.data() + y * row_bytes;
        png_read_image(png, rows_of.data());
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return pixels;
}

// The samples of a PNG file as libspng gives them in the file's own layout.
std::vector<unsigned char> spng_read(const fs::path& path)
{
    std::vector<unsigned char> pixels;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return pixels;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_file(ctx, file);
    std::size_t size = 0;
    if (spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) == 0) {
        pixels.resize(size);
        if (spng_decode_image(ctx, pixels.data(), size, SPNG_FMT_PNG, 0) != 0)
            pixels.clear();
    }
    spng_ctx_free(ctx);
    std::fclose(file);
    return pixels;
}

// Reading a 16-bit 4K PNG map (the pack's normal map) for conversion, beside libpng and
// libspng reading the same file into their own row layout, and Qt's reader (the way maps
// were read before), one after another in each round.
void BM_PngRead16(benchmark::State& state)
{
    const fs::path file = pack().source / "Pack_4K-PNG_NormalGL.png";
    std::vector<double> ours, libpng, spng, qt;
    for (auto _ : state) {
        ours.push_back(time_of([&] { benchmark::DoNotOptimize(qor::core::texture_decode::read(file)); }));
        libpng.push_back(time_of([&] { benchmark::DoNotOptimize(libpng_read(file)); }));
        spng.push_back(time_of([&] { benchmark::DoNotOptimize(spng_read(file)); }));
        qt.push_back(time_of([&] { benchmark::DoNotOptimize(QImage(QString::fromStdString(file.string()))); }));
    }
    const Spread o = spread(ours);
    const Spread l = spread(libpng);
    const Spread s = spread(spng);
    const Spread q = spread(qt);
    state.counters["ours_min_s"] = o.min;
    state.counters["ratio_vs_libpng_min"] = o.min / l.min;
    state.counters["ratio_vs_spng_min"] = o.min / s.min;
    std::printf("16-bit 4K PNG read: ours min %.3f s, median %.3f s; libpng min %.3f s, median %.3f s; "
                "libspng min %.3f s, median %.3f s; Qt min %.3f s, median %.3f s; ours vs libpng %.2f (min) "
                "%.2f (median), vs libspng %.2f (min) %.2f (median) (target <= 1.2)\n",
                o.min, o.median, l.min, l.median, s.min, s.median, q.min, q.median, o.min / l.min,
                o.median / l.median, o.min / s.min, o.median / s.median);
    rows().push_back({"16-bit 4K PNG read vs libpng (min)", fmt("%.3f s", o.min), fmt("%.3f s", l.min),
                      o.min / l.min, "<= 1.2"});
    rows().push_back({"16-bit 4K PNG read vs libpng (median)", fmt("%.3f s", o.median),
                      fmt("%.3f s", l.median), o.median / l.median, "<= 1.2"});
    rows().push_back({"16-bit 4K PNG read vs libspng (min)", fmt("%.3f s", o.min), fmt("%.3f s", s.min),
                      o.min / s.min, "<= 1.2"});
    rows().push_back({"16-bit 4K PNG read, Qt's reader vs libpng (min)", fmt("%.3f s", q.min),
                      fmt("%.3f s", l.min), q.min / l.min, "-"});
}

// Wall times and peak memory of runs of ours and a peer, round after round.
struct SideBySide {
    std::vector<double> ours_s, ours_mb, peer_s, peer_mb;
    bool ok = true;

    void add(const PeerRun& ours, const PeerRun& peer)
    {
        ok = ok && ours.ok && peer.ok;
        ours_s.push_back(ours.seconds);
        ours_mb.push_back(ours.peak_mb);
        peer_s.push_back(peer.seconds);
        peer_mb.push_back(peer.peak_mb);
    }
};

// Peak memory of the converter in a process of its own while it converts nothing: what the
// program holds before any map (the budget counts beyond it).
double converter_base_mb()
{
    static double base = -1;
    if (base < 0) {
        qor::test::TempDir empty;
        base = convert_in_child(empty.path(), "8K", "2K", "PNG").peak_mb;
    }
    return base;
}

// Three 8192 x 8192 16-bit RGBA JPEG XL maps of a smooth gradient (a few dozen KB each), the
// pack a mirror could serve at 8K.
const fs::path& rgba_8k_pack()
{
    static qor::test::TempDir dir;
    static fs::path folder;
    if (folder.empty()) {
        const int side = 8192;
        QImage img(side, side, QImage::Format_RGBA64);
        for (int y = 0; y < side; ++y) {
            auto* line = reinterpret_cast<quint16*>(img.scanLine(y));
            for (int x = 0; x < side; ++x) {
                line[4 * x] = static_cast<quint16>(x * 8);
                line[4 * x + 1] = static_cast<quint16>(y * 8);
                line[4 * x + 2] = static_cast<quint16>((x + y) * 4);
                line[4 * x + 3] = static_cast<quint16>(65535 - y * 2);
            }
        }
        const fs::path png = dir / "source.png";
        img.save(QString::fromStdString(png.string()), "PNG");
        img = QImage();
        const fs::path jxl = dir / "map.jxl";
        if (!run_quiet({"cjxl", png.string(), jxl.string(), "-d", "1", "-e", "3"}))
            return folder;
        folder = dir / "pack";
        fs::create_directories(folder);
        for (const char* map : {"Color", "NormalGL", "Coat"})
            fs::copy_file(jxl, folder / (std::string("Metal_8K-JXL_") + map + ".jxl"));
    }
    return folder;
}

// A pack of three 8K 16-bit RGBA JPEG XL maps converted to 2K PNG in a process of its own,
// beside djxl decoding the maps one after another: wall time and peak resident memory, the
// converter's also as memory beyond what it holds before converting (the budget's measure).
void BM_Rgba8KJxlPack(benchmark::State& state)
{
    const fs::path& source = rgba_8k_pack();
    if (source.empty()) {
        state.SkipWithError("cjxl could not make the 8K maps");
        return;
    }
    SideBySide runs;
    std::vector<std::vector<std::string>> djxl_commands;
    for (const auto& e : fs::directory_iterator(source))
        djxl_commands.push_back({"djxl", e.path().string()});
    qor::test::TempDir work;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(work / "pack");
        fs::copy(source, work / "pack");
        state.ResumeTiming();
        runs.add(convert_in_child(work / "pack", "8K", "2K", "PNG"), run_all(djxl_commands, 1));
    }
    if (!runs.ok)
        state.SkipWithError("a conversion failed");
    const double base = converter_base_mb();
    const double budget_mb = static_cast<double>(tc::MEMORY_BUDGET >> 20);
    const Spread os = spread(runs.ours_s), om = spread(runs.ours_mb), ds = spread(runs.peer_s),
                 dm = spread(runs.peer_mb);
    state.counters["ours_peak_mb"] = om.median;
    state.counters["ours_beyond_base_mb"] = om.median - base;
    state.counters["djxl_peak_mb"] = dm.median;
    std::printf("3 x 8K 16-bit RGBA JPEG XL -> 2K PNG: ours min %.1f s, median %.1f s, peak %.0f MB "
                "(%.0f MB beyond the %.0f MB it holds before; budget %.0f MB); djxl one map at a time "
                "min %.1f s, median %.1f s, peak %.0f MB\n",
                os.min, os.median, om.median, om.median - base, base, budget_mb, ds.min, ds.median,
                dm.median);
    rows().push_back({"3 x 8K 16-bit RGBA JXL pack, peak beyond base vs djxl peak",
                      fmt("%.0f MB", om.median - base), fmt("%.0f MB", dm.median),
                      (om.median - base) / dm.median, "-"});
    rows().push_back({"3 x 8K 16-bit RGBA JXL pack, wall time vs djxl one at a time",
                      fmt("%.1f s", os.median), fmt("%.1f s", ds.median), os.median / ds.median, "-"});
}

// A 2.1 MB PNG whose 23000 x 23000 pixels are all one colour (8-bit RGBA, deflated at the
// format's best ratio), written a row at a time.
const fs::path& huge_png()
{
    static qor::test::TempDir dir;
    static fs::path path;
    if (path.empty()) {
        const std::uint32_t side = 23000;
        std::string file("\x89PNG\r\n\x1a\n", 8);
        const auto put32 = [](std::string& out, std::uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8)
                out += static_cast<char>((v >> shift) & 0xff);
        };
        const auto chunk = [&](const char* type, const std::string& data) {
            put32(file, static_cast<std::uint32_t>(data.size()));
            const std::string body = std::string(type, 4) + data;
            file += body;
            const auto* bytes = reinterpret_cast<const Bytef*>(body.data());
            put32(file, static_cast<std::uint32_t>(crc32(0, bytes, static_cast<uInt>(body.size()))));
        };
        std::string ihdr;
        put32(ihdr, side);
        put32(ihdr, side);
        ihdr += std::string("\x08\x06\0\0\0", 5);
        chunk("IHDR", ihdr);
        z_stream z{};
        deflateInit(&z, Z_BEST_COMPRESSION);
        const std::string row(1 + 4 * side, '\0');
        std::string packed;
        std::vector<unsigned char> out(1 << 20);
        for (std::uint32_t y = 0; y < side; ++y) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
            z.avail_in = static_cast<uInt>(row.size());
            const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, flush);
                packed.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
        chunk("IDAT", packed);
        chunk("IEND", "");
        path = dir / "Floor_8K-PNG_Color.png";
        std::ofstream(path, std::ios::binary) << file;
    }
    return path;
}

// One map whose header declares 23000 x 23000 pixels, converted in a process of its own:
// refused from its header. The peer reads the same header (vipsheader).
void BM_HugePngRefused(benchmark::State& state)
{
    const fs::path& png = huge_png();
    SideBySide runs;
    qor::test::TempDir work;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(work / "pack");
        fs::create_directories(work / "pack");
        fs::copy_file(png, work / "pack" / png.filename());
        state.ResumeTiming();
        runs.add(convert_in_child(work / "pack", "8K", "2K", "PNG"), run_all({{"vipsheader", png.string()}}, 1));
    }
    if (!runs.ok)
        state.SkipWithError("a run failed");
    const double base = converter_base_mb();
    const Spread os = spread(runs.ours_s), om = spread(runs.ours_mb), ps = spread(runs.peer_s),
                 pm = spread(runs.peer_mb);
    std::printf("%.1f MB PNG of 23000 x 23000: ours (a process of its own) min %.3f s, median %.3f s, "
                "peak %.0f MB (%.0f MB beyond the %.0f MB it holds before), map refused; vipsheader "
                "min %.3f s, median %.3f s, peak %.0f MB\n",
                static_cast<double>(fs::file_size(png)) / 1e6, os.min, os.median, om.median,
                om.median - base, base, ps.min, ps.median, pm.median);
    rows().push_back({"23000^2 PNG refused, process wall time vs vipsheader", fmt("%.3f s", os.median),
                      fmt("%.3f s", ps.median), os.median / ps.median, "-"});
    rows().push_back({"23000^2 PNG refused, memory beyond base", fmt("%.0f MB", om.median - base),
                      fmt("%.0f MB", pm.median), 0, "-"});
}

BENCHMARK(BM_PackTo2KJpg)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PackTo2KPng)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PackTo1KPng)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Grey16_8KTo4KPng)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_JxlDecode16)->Iterations(7)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PngRead16)->Iterations(7)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Rgba8KJxlPack)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HugePngRefused)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // The converter alone, in a process of its own: --convert <folder> <from> <to> <format>.
    if (argc == 6 && std::string(argv[1]) == "--convert") {
        QCoreApplication app(argc, argv);
        QLoggingCategory::setFilterRules("qor.*.info=false");
        tc::convert_textures(argv[2], argv[3], argv[4], argv[5]);
        return 0;
    }
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules("qor.*.info=false");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!rows().empty()) {
        std::printf("\n%-62s %12s %18s %7s %7s\n", "work", "ours", "peer", "ratio", "target");
        for (const Row& r : rows())
            std::printf("%-62s %12s %18s %7.2f %7s\n", r.work.c_str(), r.ours.c_str(), r.peer.c_str(), r.ratio,
                        r.target.c_str());
    }
    return 0;
}
