// Fetch All Missing over the 20,000-material catalogue: every material has a preview address
// and a quarter of them a thumbnail file already. The case ends once the status line says what
// the fetch queued; the fetch itself is held, then dropped, so that nothing is downloaded.
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QLabel>

#include "bench/stall/stall_meter.h"
#include "qor/core/catalogue/database.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/thumbnail_loader.h"
#include "qor/ui/main_window/main_window.h"

namespace fs = std::filesystem;

namespace qor::bench {
namespace {

constexpr int MATERIALS = 20000;

// Gives every material a preview address on a closed loopback port and writes a thumbnail
// file for every fourth; once per run.
void prepare_previews(BenchWindow& bw)
{
    static bool prepared = false;
    if (prepared)
        return;
    bw.db->connect([](core::Connection& c) {
        c.execute("UPDATE materials SET preview_url = 'http://127.0.0.1:9/p/' || id || '.jpg' "
                  "WHERE preview_url IS NULL");
    });
    const fs::path folder = ui::get_thumb_cache_dir();
    fs::create_directories(folder);
    for (int i = 0; i < bw.ids.size(); i += 4)
        std::ofstream(folder / (bw.ids[i].toStdString() + ".jpg")) << "x";
    prepared = true;
}

bool fetch_started(const QString& status)
{
    return status.startsWith(QStringLiteral("Fetching ")) || status.startsWith(QStringLiteral("All "));
}

const bool fetch_all_missing = add_stall_case({"Fetch All Missing, 20,000 materials", 20, [] {
    auto& bw = bench_window(MATERIALS);
    prepare_previews(bw);
    ui::ThumbnailLoader* loader = bw.window->browser()->thumb_loader();
    loader->set_held(true);
    bw.window->status_label()->clear();
    const StallFigures figures = measure_stall([&] { bw.window->fetch_all_thumbnails(); },
                                               [&] { return fetch_started(bw.window->status_label()->text()); });
    loader->stop();
    loader->set_held(bw.window->sending_held());
    QApplication::processEvents();
    return figures;
}});

}  // namespace
}  // namespace qor::bench
