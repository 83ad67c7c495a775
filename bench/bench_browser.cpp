// The material grid at catalogue scale, offscreen: a refresh of 100,000 ids up to the first
// painted frame, scroll frames while previews arrive, the memory the model holds for 100,000
// ids, 1,000 previews fetched over loopback, and queueing a bulk fetch of 20,000 items.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QLoggingCategory>
#include <QPixmap>
#include <QScrollBar>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/browser/thumbnail_loader.h"
#include "tests/support/http_fake.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using qor::core::Database;
using qor::core::MaterialRecord;
using qor::ui::BrowserPanel;
using qor::ui::MaterialListModel;
using qor::ui::ThumbnailLoader;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ROWS = 100000;
const char* const WORDS[] = {"Wood", "Metal", "Rock", "Bricks", "Fabric", "Tiles", "Leather", "Ground",
                             "Marble", "Concrete", "Planks", "Rust", "Gravel", "Plaster", "Carpet"};

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time of the calling thread, which a machine busy with other work inflates less
// than wall time.
double thread_cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The process's folders: settings and library in one temporary folder for the whole run.
const fs::path& home()
{
    static QTemporaryDir dir;
    static const fs::path path = [] {
        const fs::path root = dir.path().toStdString();
        auto config = std::make_unique<qor::core::UserConfig>(root / "cfg");
        config->set_library_dir((root / "lib").string());
        qor::core::reset_user_config_for_tests(std::move(config));
        return root;
    }();
    return path;
}

// A catalogue of 100,000 materials, built once, and its ids in name order.
struct Catalogue {
    std::unique_ptr<Database> db;
    std::vector<std::string> ids;
};

Catalogue& catalogue()
{
    static Catalogue c;
    if (c.db)
        return c;
    c.db = std::make_unique<Database>(home() / "library.db");
    constexpr int CHUNK = 10000;
    for (int start = 0; start < ROWS; start += CHUNK) {
        std::vector<MaterialRecord> batch;
        for (int i = start; i < start + CHUNK; ++i) {
            const char* word = WORDS[(static_cast<unsigned>(i) * 2654435761u) % std::size(WORDS)];
            const std::string id = std::string(word) + std::to_string(i);
            batch.push_back({{"id", id},
                             {"source", i % 50 == 0 ? "local" : "ambientcg"},
                             {"name", std::string(word) + " " + std::to_string(i % 1000)},
                             {"display_name", std::string(word) + " " + std::to_string(i % 1000)},
                             {"category", word},
                             {"sub_category", ""},
                             {"preview_url", "http://127.0.0.1:9/preview/" + id},
                             {"is_favorite", i % 9 == 0 ? 1 : 0},
                             {"notes", i % 13 == 0 ? "keep the tiling" : ""},
                             {"is_downloaded", i % 7 == 0 ? 1 : 0},
                             {"cached_resolution", i % 7 == 0 ? "2K" : ""}});
        }
        c.db->upsert_materials_batch(batch);
    }
    c.ids = c.db->material_ids("");
    return c;
}

QImage preview_image()
{
    static const QImage image = [] {
        QImage i(256, 256, QImage::Format_RGB32);
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
                i.setPixel(x, y, qRgb(x, y, (x * y) & 0xFF));
        return i;
    }();
    return image;
}

// A shown panel of the grid's usual size on the catalogue.
std::unique_ptr<BrowserPanel> make_panel()
{
    auto panel = std::make_unique<BrowserPanel>(catalogue().db.get());
    panel->resize(1280, 800);
    panel->show();
    QApplication::processEvents();
    return panel;
}

// set_materials of the whole catalogue's ids, the layout and the first painted frame.
void BM_RefreshToFirstPaint(benchmark::State& state)
{
    auto panel = make_panel();
    QListView* view = panel->list_view();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> ids = catalogue().ids;
        state.ResumeTiming();
        panel->set_materials(std::move(ids));
        view->doItemsLayout();
        benchmark::DoNotOptimize(view->viewport()->grab());
    }
    panel->cleanup();
    state.counters["rows"] = static_cast<double>(panel->model()->rowCount());
}

// One wheel step (three lines of 24 px) down the grid per frame. Previews arrive for every
// card that comes into view, as the loader delivers them: the 256² picture, then its version
// fitted to the card, made on the loader's thread. The frame includes turning them into
// pictures, reading the new cards' rows and the paint. The grid is painted once before the
// first frame, as the window paints it before the user can scroll: the first text a process
// paints loads the font configuration, which is no part of a scroll.
void BM_ScrollFrameWhilePreviewsArrive(benchmark::State& state)
{
    auto panel = make_panel();
    panel->set_materials(catalogue().ids);
    panel->set_icon_scale(static_cast<int>(state.range(0)));
    panel->cleanup();
    QListView* view = panel->list_view();
    view->doItemsLayout();
    QScrollBar* bar = view->verticalScrollBar();
    const QImage image = preview_image();
    MaterialListModel* model = panel->model();
    const int side = model->icon_size();
    const QImage fitted = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    std::vector<double> frames;
    double worst_cpu = 0;
    long long delivered = 0;
    benchmark::DoNotOptimize(view->viewport()->grab());
    for (auto _ : state) {
        const double cpu_start = thread_cpu_ms();
        const auto start = Clock::now();
        bar->setValue(bar->value() + 72 > bar->maximum() ? 0 : bar->value() + 72);
        const auto [first, last] = panel->visible_range();
        for (int row = first; row <= last; ++row) {
            const QString id = model->id_at(row);
            if (!model->has_thumbnail(id)) {
                emit panel->thumb_loader()->thumbnail_ready(id, image);
                if (fitted.size() != image.size())
                    emit panel->thumb_loader()->thumbnail_fitted(id, fitted, side);
                ++delivered;
            }
        }
        benchmark::DoNotOptimize(view->viewport()->grab());
        frames.push_back(ms_since(start));
        worst_cpu = std::max(worst_cpu, thread_cpu_ms() - cpu_start);
    }
    std::sort(frames.begin(), frames.end());
    state.counters["p99_ms"] = frames[frames.size() * 99 / 100];
    state.counters["worst_ms"] = frames.back();
    state.counters["worst_cpu_ms"] = worst_cpu;
    state.counters["previews_per_frame"] = static_cast<double>(delivered) / static_cast<double>(state.iterations());
}

// Heap held by a model showing the 100,000 ids, with the cards of one screen read (pictures
// are not counted: there are none).
void BM_ModelMemory(benchmark::State& state)
{
    for (auto _ : state) {
        // Small blocks come from the heap's arenas, large ones are mapped apart: both count.
        auto held = [] {
            const struct mallinfo2 info = mallinfo2();
            return static_cast<double>(info.uordblks + info.hblkhd);
        };
        const double before = held();
        auto model = std::make_unique<MaterialListModel>();
        model->set_database(catalogue().db.get());
        model->set_materials(std::vector<std::string>(catalogue().ids));
        for (int row = 0; row < 200; ++row)
            benchmark::DoNotOptimize(model->data(model->index(row), Qt::UserRole));
        const double after = held();
        state.counters["heap_MB"] = (after - before) / 1e6;
        state.counters["reported_MB"] = static_cast<double>(model->memory_bytes()) / 1e6;
    }
}

// 1,000 previews served over loopback, fetched, stored and decoded by the loader, each
// delivery turned into a picture and stored as the panel does.
void BM_LoopbackPreviews(benchmark::State& state)
{
    constexpr int COUNT = 1000;
    const std::string bytes = qor::test::encode_image(preview_image(), "JPEG");
    qor::test::HttpFake fake;
    qor::test::FakeReply reply;
    reply.body = bytes;
    reply.content_type = "image/jpeg";
    std::vector<std::pair<QString, QString>> items;
    for (int i = 0; i < COUNT; ++i) {
        const std::string path = "/preview/p" + std::to_string(i);
        fake.on("GET", path, reply);
        items.emplace_back(QString("p%1").arg(i), QString::fromStdString(fake.url(path)));
    }
    // Decoding alone, on this thread, for the per-preview figure.
    const auto decode_start = Clock::now();
    for (int i = 0; i < 100; ++i)
        benchmark::DoNotOptimize(qor::ui::decode_thumbnail(bytes));
    const double decode_ms = ms_since(decode_start) / 100;

    double gui_ms = 0;
    double total_ms = 0;
    for (auto _ : state) {
        ThumbnailLoader::clear_disk_cache();
        ThumbnailLoader loader;
        MaterialListModel model;
        int done = 0;
        QObject::connect(&loader, &ThumbnailLoader::thumbnail_ready, [&](const QString& id, const QImage& image) {
            const auto start = Clock::now();
            const QPixmap pixmap = QPixmap::fromImage(image);
            loader.store_pixmap(id, pixmap);
            model.set_thumbnail(id, pixmap);
            gui_ms += ms_since(start);
            ++done;
        });
        const auto start = Clock::now();
        // Asked for as cards ask: a bulk fetch only stores its pictures.
        for (const auto& [id, url] : items)
            loader.enqueue(id, url);
        while (done < COUNT && ms_since(start) < 60000)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        total_ms += ms_since(start);
        loader.stop();
    }
    const double n = static_cast<double>(state.iterations()) * COUNT;
    state.counters["ms_per_preview"] = total_ms / n;
    state.counters["decode_ms"] = decode_ms;
    state.counters["gui_ms_per_delivery"] = gui_ms / n;
}

// enqueue_bulk of 20,000 items, a quarter of them already in the thumbnail folder.
void BM_EnqueueBulk20000(benchmark::State& state)
{
    constexpr int COUNT = 20000;
    ThumbnailLoader::clear_disk_cache();
    const fs::path folder = qor::ui::get_thumb_cache_dir();
    fs::create_directories(folder);
    std::vector<std::pair<QString, QString>> items;
    for (int i = 0; i < COUNT; ++i) {
        const std::string id = "bulk" + std::to_string(i);
        if (i % 4 == 0)
            qor::test::write_file(folder / (id + ".jpg"), "x");
        items.emplace_back(QString::fromStdString(id), QString("http://127.0.0.1:9/preview/%1").arg(i));
    }
    int queued = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto loader = std::make_unique<ThumbnailLoader>();
        state.ResumeTiming();
        queued = loader->enqueue_bulk(items);
        state.PauseTiming();
        loader->stop();
        loader.reset();
        state.ResumeTiming();
    }
    state.counters["queued"] = queued;
}

BENCHMARK(BM_RefreshToFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ScrollFrameWhilePreviewsArrive)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(400);
BENCHMARK(BM_ModelMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoopbackPreviews)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EnqueueBulk20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QOR_LOOPBACK_ONLY", "1", 0);
    QTemporaryDir private_home;
    const fs::path root = private_home.path().toStdString();
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / ".local/state").c_str(), 1);
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules("qor.*.info=false");
    home();
    catalogue();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
