// The detail panel's channel viewer in the real window: three steps of "next map" (a 4K
// colour JPEG, a 4K 8-bit PNG, a 2K 16-bit PNG shown as grey), each ending once the map is
// painted in the preview. The longest stall over the three steps is the case's figure.
#include <filesystem>
#include <random>
#include <string>

#include <QApplication>
#include <QImage>

#include "bench/stall/stall_meter.h"
#include "qor/ui/detail/detail_panel.h"
#include "qor/ui/main_window/main_window.h"
#include "qor/ui/widgets/print_view.h"
#include "tests/support/image_fixtures.h"

namespace fs = std::filesystem;

namespace qor::bench {
namespace {

// The maps, made once per run in the bench home.
core::TextureSet viewer_maps(const fs::path& folder)
{
    const fs::path colour = folder / "Bench_4K_Color.jpg";
    const fs::path normal = folder / "Bench_4K_NormalGL.png";
    const fs::path rough = folder / "Bench_2K_Roughness.png";
    if (!fs::exists(colour)) {
        fs::create_directories(folder);
        std::mt19937 random(7);
        QImage noisy(4096, 4096, QImage::Format_RGB32);
        for (int y = 0; y < noisy.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(noisy.scanLine(y));
            for (int x = 0; x < noisy.width(); ++x)
                line[x] = qRgb((x ^ y) & 0xff, static_cast<int>(random() % 256), (x + y) & 0xff);
        }
        noisy.save(QString::fromStdString(colour.string()), "JPEG", 90);
        test::write_large_png(normal, 4096, 4096, QColor(128, 128, 255));
        test::write_png16(rough, QSize(2048, 2048), QColor(90, 90, 90));
    }
    return {{"diffuse", colour.string()}, {"normal", normal.string()}, {"roughness", rough.string()}};
}

const bool next_map = add_stall_case({"channel viewer, next map", 4, [] {
    auto& bw = bench_window(100);
    auto* panel = dynamic_cast<ui::DetailPanel*>(bw.window->detail_panel());
    if (panel == nullptr)
        return StallFigures{};
    panel->set_material(core::Json{{"id", "B1"}, {"name", "Bench"}, {"source", "ambientcg"}});
    panel->set_channel_textures(viewer_maps(bw.home / "viewer"));
    // The window's first paint (the grid, the panel's new rows) is not part of a step.
    QApplication::processEvents();
    bw.window->repaint();
    QApplication::processEvents();
    int steps = 0;
    const auto painted = [&] {
        return !panel->channel_loading() && !panel->channel_image().isNull()
            && panel->widgets().preview->cached().has_value();
    };
    const StallFigures figures = measure_stall(
        [&] {
            panel->channel_next();
            steps = 1;
        },
        [&] {
            if (!painted())
                return false;
            if (steps == 3)
                return true;
            panel->channel_next();
            ++steps;
            return false;
        });
    panel->show_channel(0);
    QApplication::processEvents();
    return figures;
}});

}  // namespace
}  // namespace qor::bench
