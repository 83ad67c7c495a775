// Memory and time of reading a material's documents for the files they name, as Download again
// does on the GUI thread before it answers from the library. Each document lies in a material
// folder whose maps are all missing, and each read runs in a fresh process of its own, capped
// at 2 GB of address space, so that a document that would take more ends that process alone:
//
//   own        the MaterialX document and USD stage the program writes for a 2K material
//   prefix1m   1 MB of MaterialX: a file prefix of 1 MB over 400 filename inputs
//   prefix4m   4 MB of MaterialX: a file prefix of 4 MB over 200 filename inputs
//   prefix15m  16 MB of MaterialX: a file prefix of 15 MB over 20,000 filename inputs
//   inputs     16 MB of MaterialX: 280,000 filename inputs of short names
//   deep       16 MB of MaterialX: elements nested 2.3 million deep
//   entities   8 MB of MaterialX: one filename input whose value refers 2.7 million times to an
//              entity of 4,000 characters
//   paths      16 MB of USD text: 4 million asset paths of one character
//   inputs+    inputs, with the file they name there
//   dots+      16 MB of MaterialX: a file prefix of 2,000 "./" over 333,000 filename inputs
//              of a file that is there (each name 4,005 bytes, every one of them present)
//   paths+     paths, with the file they name there
//
//   bench_material_documents              writes the documents, reads each five times and prints
//                                         min and median of the read's own memory and time
//   bench_material_documents --run DOC…   one read of the documents, in the material folder the
//                                         first lies in; prints its time and memory
#include <spawn.h>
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

#include "bench/process_memory.h"
#include "qor/core/downloads/material_documents.h"
#include "qor/core/textures/materialx_builder.h"
#include "qor/core/textures/usd_builder.h"
#include "tests/support/temp_dir.h"

extern char** environ;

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

// A MaterialX document of filename inputs that name `value`, in a node graph with the file
// prefix `prefix` when one is given: `inputs` of them, or as many as fill `bytes`.
std::string materialx_of_inputs(const std::string& prefix, const std::string& value, std::size_t inputs,
                                std::size_t bytes = 0)
{
    std::string text = "<?xml version=\"1.0\"?>\n<materialx version=\"1.39\">\n";
    std::string end = "</materialx>\n";
    if (!prefix.empty()) {
        text += "<nodegraph name=\"g\" fileprefix=\"" + prefix + "\">\n";
        end = "</nodegraph>\n" + end;
    }
    const std::string input = "<input name=\"f\" type=\"filename\" value=\"" + value + "\"/>\n";
    if (bytes > 0)
        inputs = (bytes - text.size() - end.size()) / input.size();
    text.reserve(text.size() + inputs * input.size() + end.size());
    for (std::size_t i = 0; i < inputs; ++i)
        text += input;
    return text + end;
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
    add("prefix1m", "Doc_2K.mtlx", materialx_of_inputs(std::string(1'000'000, 'p') + "/", "m.jpg", 400));
    add("prefix4m", "Doc_2K.mtlx", materialx_of_inputs(std::string(4'000'000, 'p') + "/", "m.jpg", 200));
    add("prefix15m", "Doc_2K.mtlx", materialx_of_inputs(std::string(15'000'000, 'p') + "/", "m.jpg", 20'000));
    add("inputs", "Doc_2K.mtlx", materialx_of_inputs("", "textures/m.jpg", 0, 16'000'000));
    add("deep", "Doc_2K.mtlx", materialx_nested(16'000'000));
    add("entities", "Doc_2K.mtlx", materialx_with_entities(8'000'000));
    add("paths", "Doc_2K.usda", usd_of_paths(16'000'000));
    add("inputs+", "Doc_2K.mtlx", materialx_of_inputs("", "textures/m.jpg", 0, 16'000'000));
    write(folder("inputs+") / "textures/m.jpg", "x");
    std::string dots;
    for (int i = 0; i < 2000; ++i)
        dots += "./";
    add("dots+", "Doc_2K.mtlx", materialx_of_inputs(dots, "m.jpg", 0, 16'000'000));
    write(folder("dots+") / "m.jpg", "x");
    add("paths+", "Doc_2K.usda", usd_of_paths(16'000'000));
    write(folder("paths+") / "a", "x");
    return cases;
}

// One read in this process: prints "<ms> <whole> <MB resident before> <MB peak during>", the
// peak counted from the read's start.
int run_one(const std::vector<fs::path>& documents)
{
    const rlimit limit{ADDRESS_LIMIT, ADDRESS_LIMIT};
    setrlimit(RLIMIT_AS, &limit);
    QLoggingCategory::setFilterRules(QStringLiteral("qor.*=false"));  // each refusal is logged
    const fs::path folder = documents.front().parent_path();
    const double before = qor::bench::status_mb("VmRSS");
    qor::bench::reset_peak();
    const auto start = std::chrono::steady_clock::now();
    const bool whole = qor::core::named_files_present(folder, documents);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f %d %.1f %.1f\n", ms, whole ? 1 : 0, before, qor::bench::status_mb("VmHWM"));
    return 0;
}

struct Figures {
    bool ended = false;  // the read ended by itself (not killed, not out of memory)
    double read_mb = 0;  // the read's own memory: its peak less what was resident before it
    double ms = 0;
};

// Runs one read in a fresh process of this program and takes the figures it prints. (The
// child's own peak is taken inside it: the kernel's count for a child includes the pages of
// this process, which it shares until it starts the program.)
Figures measure(const std::vector<fs::path>& documents)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    std::vector<std::string> args = {"/proc/self/exe", "--run"};
    for (const fs::path& d : documents)
        args.push_back(d.string());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        close(out[0]);
        close(out[1]);
        return {};
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Figures figures;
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
    std::printf("%-10s %8s %18s %18s  %s\n", "document", "size MB", "read's own MB", "time ms", "runs that ended");
    std::printf("%-10s %8s %18s %18s\n", "", "", "min / median", "min / median");
    for (const Case& c : cases) {
        std::uintmax_t bytes = 0;
        for (const fs::path& d : c.documents)
            bytes += fs::file_size(d);
        std::vector<double> reads, times;
        for (int run = 0; run < RUNS; ++run) {
            const Figures f = measure(c.documents);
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
        std::printf("%-10s %8.2f %18s %18s  %d of %d\n", c.kind, static_cast<double>(bytes) / 1e6,
                    pair(reads, "%.1f / %.1f").c_str(), pair(times, "%.1f / %.1f").c_str(),
                    static_cast<int>(times.size()), RUNS);
    }
    std::printf("A run that did not end was stopped by the %d GB address-space cap (out of memory).\n",
                static_cast<int>(ADDRESS_LIMIT >> 30));
    return 0;
}
