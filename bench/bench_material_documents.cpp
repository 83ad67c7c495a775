// Memory and time of reading a material's documents for the files they name, as Download again
// does on the GUI thread before it answers from the library. Each document lies in a material
// folder whose maps are all missing, and each read runs in a fresh process of its own, capped
// at 2 GB of address space, so that a document that would take more ends that process alone:
//
//   own        the MaterialX document and USD stage the program writes for a 2K material
//   prefix1m   1 MB of MaterialX: a file prefix of 1 MB over 400 filename inputs
//   prefix4m   4 MB of MaterialX: a file prefix of 4 MB over 200 filename inputs
//   prefix15m  16 MB of MaterialX: a file prefix of 15 MB over 20,000 filename inputs
//   inputs     16 MB of MaterialX: 380,000 filename inputs of short names
//   deep       16 MB of MaterialX: elements nested 5 million deep
//   entities   8 MB of MaterialX: one filename input whose value refers 2.6 million times to an
//              entity of 4,000 characters
//   paths      16 MB of USD text: 4 million asset paths of one character
//   inputs+    inputs, with the file they name there
//   dots+      16 MB of MaterialX: a file prefix of 2,000 "./" over 270,000 filename inputs
//              of a file that is there (each name 4,005 bytes, every one of them present)
//   paths+     paths, with the file they name there
//
//   bench_material_documents              writes the documents, reads each five times and prints
//                                         min and median of peak memory and time
//   bench_material_documents --run DOC    one read of the material folder DOC lies in; prints
//                                         its time in ms and what it found
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QLoggingCategory>

#include "qor/core/downloads/material_documents.h"
#include "qor/core/textures/materialx_builder.h"
#include "qor/core/textures/usd_builder.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int RUNS = 5;
constexpr rlim_t ADDRESS_LIMIT = rlim_t(2) << 30;

struct Case {
    const char* kind;
    std::vector<fs::path> documents;
};

void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string materialx_with_prefix(std::size_t prefix, int inputs)
{
    std::string text = "<?xml version=\"1.0\"?>\n<materialx version=\"1.39\">\n<nodegraph name=\"g\" fileprefix=\"";
    text.append(prefix, 'p');
    text += "/\">\n";
    for (int i = 0; i < inputs; ++i)
        text += "<input name=\"f" + std::to_string(i) + "\" type=\"filename\" value=\"m.jpg\"/>\n";
    return text + "</nodegraph>\n</materialx>\n";
}

std::string materialx_of_inputs(std::size_t bytes)
{
    std::string text = "<materialx version=\"1.39\">\n";
    const std::string input = "<input name=\"f\" type=\"filename\" value=\"textures/m.jpg\"/>\n";
    while (text.size() + input.size() < bytes - 16)
        text += input;
    return text + "</materialx>\n";
}

std::string materialx_of_dots(std::size_t bytes)
{
    std::string text = "<materialx version=\"1.39\">\n<nodegraph name=\"g\" fileprefix=\"";
    for (int i = 0; i < 2000; ++i)
        text += "./";
    text += "\">\n";
    const std::string input = "<input name=\"f\" type=\"filename\" value=\"m.jpg\"/>\n";
    while (text.size() + input.size() < bytes - 32)
        text += input;
    return text + "</nodegraph>\n</materialx>\n";
}

std::string materialx_nested(std::size_t bytes)
{
    std::string text = "<materialx>";
    const std::size_t depth = (bytes - 32) / 7;
    text.reserve(depth * 7 + 32);
    for (std::size_t i = 0; i < depth; ++i)
        text += "<a>";
    for (std::size_t i = 0; i < depth; ++i)
        text += "</a>";
    return text + "</materialx>";
}

std::string materialx_with_entities(std::size_t bytes)
{
    std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE materialx [<!ENTITY e \"" + std::string(4000, 'e')
        + "\">]>\n<materialx><input name=\"f\" type=\"filename\" value=\"";
    while (text.size() < bytes - 64)
        text += "&e;";
    return text + "\"/></materialx>\n";
}

std::string usd_of_paths(std::size_t bytes)
{
    std::string text = "#usda 1.0\ndef Shader \"s\" {\n";
    text.reserve(bytes);
    while (text.size() + 4 < bytes - 4)
        text += "@a@ ";
    return text + "\n}\n";
}

std::vector<Case> write_documents(const fs::path& root)
{
    std::vector<Case> cases;
    const auto folder = [&root](const char* kind) { return root / kind / "materials" / "Doc_2K"; };

    // What the program itself writes for a material of five maps (the maps themselves absent).
    {
        const fs::path dir = folder("own");
        qor::core::TextureSet set;
        for (const char* channel : {"diffuse", "roughness", "normal", "displacement", "ao"})
            set[channel] = (dir / "textures" / (std::string("Doc_2K_") + channel + ".jpg")).string();
        fs::create_directories(dir);
        qor::core::MaterialXBuilder().build("Doc", set, dir / "Doc_2K.mtlx");
        qor::core::UsdBuilder().build("Doc", set, "Doc_2K.mtlx", dir / "Doc_2K.usda");
        cases.push_back({"own", {dir / "Doc_2K.mtlx", dir / "Doc_2K.usda"}});
    }
    const auto add = [&](const char* kind, const char* name, const std::string& text) {
        const fs::path document = folder(kind) / name;
        write(document, text);
        cases.push_back({kind, {document}});
    };
    add("prefix1m", "Doc_2K.mtlx", materialx_with_prefix(1'000'000, 400));
    add("prefix4m", "Doc_2K.mtlx", materialx_with_prefix(4'000'000, 200));
    add("prefix15m", "Doc_2K.mtlx", materialx_with_prefix(15'000'000, 20'000));
    add("inputs", "Doc_2K.mtlx", materialx_of_inputs(16'000'000));
    add("deep", "Doc_2K.mtlx", materialx_nested(16'000'000));
    add("entities", "Doc_2K.mtlx", materialx_with_entities(8'000'000));
    add("paths", "Doc_2K.usda", usd_of_paths(16'000'000));
    add("inputs+", "Doc_2K.mtlx", materialx_of_inputs(16'000'000));
    write(folder("inputs+") / "textures/m.jpg", "x");
    add("dots+", "Doc_2K.mtlx", materialx_of_dots(16'000'000));
    write(folder("dots+") / "m.jpg", "x");
    add("paths+", "Doc_2K.usda", usd_of_paths(16'000'000));
    write(folder("paths+") / "a", "x");
    return cases;
}

// A line of /proc/self/status in MB ("VmHWM", "VmRSS").
double status_mb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stod(line.substr(prefix.size())) / 1024.0;
    }
    return 0;
}

// One read in this process: prints "<ms> <whole> <MB resident before> <MB peak during>", the
// peak counted from the read's start.
int run_one(const std::vector<fs::path>& documents)
{
    const rlimit limit{ADDRESS_LIMIT, ADDRESS_LIMIT};
    setrlimit(RLIMIT_AS, &limit);
    QLoggingCategory::setFilterRules(QStringLiteral("qor.*=false"));  // each refusal is logged
    const fs::path folder = documents.front().parent_path();
    const double before = status_mb("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const auto start = std::chrono::steady_clock::now();
    const bool whole = qor::core::named_files_present(folder, documents);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f %d %.1f %.1f\n", ms, whole ? 1 : 0, before, status_mb("VmHWM"));
    return 0;
}

struct Figures {
    bool ended = false;  // the read ended by itself (not killed, not out of memory)
    double process_peak_mb = 0;  // the whole process's, start-up included
    double read_mb = 0;          // the read's own: its peak less what was resident before it
    double ms = 0;
};

// Runs one read in a fresh process of this program and takes its peak resident size.
Figures measure(const std::vector<fs::path>& documents)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<std::string> args = {"/proc/self/exe", "--run"};
        for (const fs::path& d : documents)
            args.push_back(d.string());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Figures figures;
    figures.process_peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    int whole = 0;
    double before = 0, peak = 0;
    figures.ended = WIFEXITED(status) && WEXITSTATUS(status) == 0
        && std::sscanf(text.c_str(), "%lf %d %lf %lf", &figures.ms, &whole, &before, &peak) == 4;
    figures.read_mb = peak - before;
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::string(argv[1]) == "--run")
        return run_one(std::vector<fs::path>(argv + 2, argv + argc));

    qor::test::TempDir root;
    const std::vector<Case> cases = write_documents(root.path());
    std::printf("%-10s %8s %20s %18s %18s  %s\n", "document", "size MB", "process peak MB", "read's own MB",
                "time ms", "runs that ended");
    std::printf("%-10s %8s %20s %18s %18s\n", "", "", "min / median", "min / median", "min / median");
    for (const Case& c : cases) {
        std::uintmax_t bytes = 0;
        for (const fs::path& d : c.documents)
            bytes += fs::file_size(d);
        std::vector<double> peaks, reads, times;
        for (int run = 0; run < RUNS; ++run) {
            const Figures f = measure(c.documents);
            peaks.push_back(f.process_peak_mb);
            if (f.ended) {
                reads.push_back(f.read_mb);
                times.push_back(f.ms);
            }
        }
        const auto pair = [](const std::vector<double>& values, const char* format) {
            char text[64] = "-";
            if (!values.empty())
                std::snprintf(text, sizeof text, format, *std::min_element(values.begin(), values.end()),
                              median(values));
            return std::string(text);
        };
        std::printf("%-10s %8.2f %20s %18s %18s  %d of %d\n", c.kind, static_cast<double>(bytes) / 1e6,
                    pair(peaks, "%.0f / %.0f").c_str(), pair(reads, "%.1f / %.1f").c_str(),
                    pair(times, "%.1f / %.1f").c_str(), static_cast<int>(times.size()), RUNS);
    }
    std::printf("A run that did not end was stopped by the %d GB address-space cap (out of memory).\n",
                static_cast<int>(ADDRESS_LIMIT >> 30));
    return 0;
}
