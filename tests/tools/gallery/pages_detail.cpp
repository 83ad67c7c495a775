// Gallery pages of the detail panel: the empty pane, each kind of record, a running download,
// the channel viewer, AI tagging under way, and the send and collections menus.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/detail/detail_panel.h"
#include "qor/ui/widgets/print_view.h"
#include "qor/ui/widgets/thread_keeper.h"
#include "tests/support/vision_server_fake.h"
#include "tests/tools/gallery/gallery.h"

namespace {

using qor::core::Json;
using qor::ui::DetailPanel;
namespace fs = std::filesystem;

// The catalogue, texture files and a vision-model fake that every page of this group shares.
struct Fixture {
    // Declared first and so destroyed last: the database below lives in this folder.
    QTemporaryDir dir;
    std::unique_ptr<qor::core::Database> db;
    qor::test::VisionServerFake vision;
    std::string normal_map;
    std::string roughness_map;

    Fixture()
    {
        const fs::path root = dir.path().toStdString();
        db = std::make_unique<qor::core::Database>(root / "library.db");
        // The id is that of the LOCAL record. It is put into two of the four collections, so the
        // collections menu has both kinds to show: those that hold the material and those that do
        // not.
        db->upsert_material({{"id", "Mine01"}, {"name", "Kitchen Tiles"}});
        const std::string floors = db->create_collection("Floors");
        const std::string rd = db->create_collection("R&D");
        db->create_collection("Aged metals");
        db->create_collection("Client — Harbour");
        db->add_to_collection(floors, "Mine01");
        db->add_to_collection(rd, "Mine01");

        // A server that takes its time, so that the AI page shows the request under way.
        vision.list_models({"qwen3-vl:2b"});
        // The reply is held back for 30 seconds, far longer than the page needs to be built and
        // grabbed.
        vision.reply("/api/generate",
            {200, R"({"response": "oak"})", "application/json", std::chrono::seconds(30)});
        qor::core::get_user_config().set_ai_settings(
            {{"ollama_host", vision.base_url()}, {"timeout", 60}});

        const fs::path textures = root / "textures";
        // QImage::save creates no folders, so the folder must exist before the two maps are
        // written.
        fs::create_directories(textures);
        normal_map = (textures / "Bricks_NormalGL.png").string();
        roughness_map = (textures / "Bricks_Roughness.png").string();
        bricks_normal().save(QString::fromStdString(normal_map));
        // The grey height picture doubles as the roughness map; the viewer pages only need a
        // readable image there.
        bricks_height().save(QString::fromStdString(roughness_map));

        // Files are named after the material id. Bricks031 and Mine01 are the ids of the two
        // records shown by this group.
        const fs::path thumbs = qor::core::get_user_config().get_library_dir() / "thumbnails";
        fs::create_directories(thumbs);
        for (const char* id : {"Bricks031", "Mine01", "Planks012"})
            thumbnail().save(
                QString::fromStdString((thumbs / (std::string(id) + ".jpg")).string()));
    }

    // Height of a brick wall: 1 on a brick, falling to 0 in the mortar.
    static double height(int x, int y)
    {
        // Bricks are 128 by 64 pixels, and odd rows are shifted by half a brick. The coordinates
        // must not be negative, as % would then give negative offsets.
        const int row = y / 64;
        const int bx = (x + (row % 2) * 64) % 128;
        const int by = y % 64;
        // Distance to the nearest edge of the brick, rising to 1 over six pixels. At (3, 32) the
        // nearest edge is 3 pixels away, which gives 0.5; at (64, 32) it is 31, which the next
        // line caps at 1. The sine term then scales the result by 0.8 to 1.0, so it stays within 0
        // to 1.
        const double edge = std::min({bx, 127 - bx, by, 63 - by}) / 6.0;
        return std::min(1.0, edge) * (0.9 + 0.1 * std::sin(x * 0.21) * std::cos(y * 0.17));
    }

    static QImage bricks_height()
    {
        QImage image(512, 512, QImage::Format_RGB32);
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x) {
                // Maps heights 0 to 1 onto greys 60 to 210, clear of pure black and white.
                const int v = static_cast<int>(60 + 150 * height(x, y));
                image.setPixel(x, y, qRgb(v, v, v));
            }
        return image;
    }

    static QImage bricks_normal()
    {
        QImage image(512, 512, QImage::Format_RGB32);
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x) {
                // The slope is the difference between the two neighbours. At the border the
                // neighbour is clamped to the image, so column 0 compares columns 1 and 0.
                const double dx = height(std::min(x + 1, 511), y) - height(std::max(x - 1, 0), y);
                const double dy = height(x, std::min(y + 1, 511)) - height(x, std::max(y - 1, 0));
                // The normal leans away from rising ground, hence the minus for x. For y the sign
                // is turned round, because image rows count downwards while green points up in an
                // OpenGL-style normal map. The factor 2 steepens the relief.
                const double nx = -dx * 2, ny = dy * 2, nz = 1.0;
                const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
                // Moves each component from -1 to 1 into 0 to 255. A flat spot, with the normal
                // (0, 0, 1), becomes (127, 127, 255), the usual light blue.
                image.setPixel(x, y,
                    qRgb(static_cast<int>(127.5 + 127.5 * nx / len),
                        static_cast<int>(127.5 + 127.5 * ny / len),
                        static_cast<int>(127.5 + 127.5 * nz / len)));
            }
        return image;
    }

    static QImage thumbnail()
    {
        QImage image(256, 256, QImage::Format_RGB32);
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
                // Takes every second pixel of the 512-pixel wall, so the 256-pixel thumbnail shows
                // the same bricks at half size.
                const double h = height(x * 2, y * 2);
                image.setPixel(x, y,
                    qRgb(static_cast<int>(90 + 90 * h), static_cast<int>(50 + 45 * h),
                        static_cast<int>(40 + 30 * h)));
            }
        return image;
    }
};

// Built at the first call, which comes while a page is being made. By then main() has set the
// private home and created the application, so the settings and thumbnails written by the
// constructor land in that home.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

// A page holding one panel at the size the main window gives it. Any AI request still under way
// when the page goes is stopped, so no worker outlives the gallery.
class PanelPage : public QWidget {
public:
    PanelPage()
    {
        setAttribute(Qt::WA_StyledBackground, true);
        setFixedSize(380, 980);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // The layout makes the panel a child of the page, which deletes it; the member pointer
        // does not own it.
        panel = new DetailPanel(fixture().db.get());
        layout->addWidget(panel);
    }
    // The destructor body runs before QWidget deletes the children, so the panel still exists
    // while its workers are being stopped.
    ~PanelPage() override { qor::ui::ThreadKeeper::instance().stop_all(std::chrono::seconds(3)); }

    DetailPanel* panel;
};

const Json BRICKS = {
    {"id", "Bricks031"},
    {"source", "ambientcg"},
    {"name", "Bricks 031"},
    {"display_name", "Bricks 031"},
    {"category", "Bricks"},
    {"sub_category", "Red bricks"},
    {"tags", {"brick", "wall", "red", "masonry", "old"}},
    {"ai_tags", {"weathered", "mortar"}},
    {"resolutions", {"1K", "2K", "4K", "8K"}},
    {"available_maps", {"color", "normal", "roughness", "displacement", "ao"}},
    {"download_count", 48213},
    {"times_applied", 0},
    {"is_downloaded", 0},
    {"is_favorite", 0},
};

// Works on a copy, so the pages that show BRICKS as not downloaded are unaffected.
Json downloaded()
{
    Json r = BRICKS;
    r["is_downloaded"] = 1;
    r["cached_resolution"] = "2K";
    r["times_applied"] = 3;
    r["is_favorite"] = 1;
    return r;
}

// Differs from BRICKS in more than its source: it has no resolutions or sub-category, it names its
// colour map "diffuse", and its display name holds characters that would vanish or change if read
// as rich text.
const Json LOCAL = {
    {"id", "Mine01"},
    {"source", "local"},
    {"name", "Kitchen Tiles"},
    {"display_name", "Kitchen Tiles <glazed> & grouted"},
    {"category", "Tiles"},
    {"tags", {"tiles", "kitchen", "glazed"}},
    {"available_maps", {"diffuse", "normal", "roughness"}},
    {"notes",
        "Shot under the north window at noon.\nGrout darkened by hand in the roughness map; the "
        "diffuse was colour-matched to the client's sample board, so keep it linear."},
    {"is_downloaded", 1},
};

// Pages pass CLIENTS[0] alone to show one connected application, or the whole list for several.
// The second entry has an empty second field and the third an ampersand.
const std::vector<qor::server::ConnectedDCCInfo> CLIENTS = {
    {"houdini", "karma", "20.5", true},
    {"maya", "", "2025", true},
    {"blender", "cycles & eevee", "4.2", true},
};

// Made on demand and not kept as a constant beside the records, because a QPixmap needs the
// application object, which does not exist during static initialisation.
QPixmap thumb()
{
    return QPixmap::fromImage(Fixture::thumbnail());
}

// Lets a channel decode finish before the page is grabbed.
void settle(DetailPanel& panel)
{
    // Waits until the panel reports no decode and the preview has dropped its loading text. After
    // ten seconds it gives up without an error, and the page is grabbed as it stands.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000
        && (panel.channel_loading()
            || panel.widgets().preview->text() == QStringLiteral("Loading\u2026")))
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

std::unique_ptr<PanelPage> page_with(
    const Json& record, const std::vector<qor::server::ConnectedDCCInfo>& clients = {})
{
    auto page = std::make_unique<PanelPage>();
    DetailPanel* panel = page->panel;
    // Answers the panel's request for texture files with the two fixture maps, whichever record is
    // shown. It is connected before set_material, so no request made from there on goes
    // unanswered.
    QObject::connect(panel, &qor::ui::DetailPanelBase::channel_textures_requested, panel, [panel] {
        panel->set_channel_textures(
            {{"normal", fixture().normal_map}, {"roughness", fixture().roughness_map}});
    });
    panel->update_connected_dccs(clients);
    panel->set_ai_available(true);
    panel->set_material(record);
    panel->set_preview_pixmap(thumb());
    return page;
}

QOR_GALLERY_PAGES(detail_pages)
{
    qor::gallery::add_page("detail-empty", [] {
        auto page = std::make_unique<PanelPage>();
        page->panel->update_connected_dccs({});
        page->panel->clear();
        return page;
    });
    qor::gallery::add_page(
        "detail-catalogue-record", [] { return page_with(BRICKS, {CLIENTS[0]}); });
    qor::gallery::add_page("detail-download-running", [] {
        auto page = page_with(BRICKS, {CLIENTS[0]});
        page->panel->widgets().download->click();
        // Progress and status are fed by hand under the id of the shown record, so the picture is
        // the same on every run and needs no real transfer.
        page->panel->update_download_progress("Bricks031", 0.456);
        page->panel->update_download_status("Bricks031", "Converting textures to 2K JPG…");
        return page;
    });
    qor::gallery::add_page("detail-downloaded-normal-map", [] {
        auto page = page_with(downloaded(), {CLIENTS[0]});
        page->panel->on_download_completed("Bricks031");
        page->panel->show_channel(2);
        settle(*page->panel);
        return page;
    });
    qor::gallery::add_page("detail-downloaded-roughness", [] {
        auto page = page_with(downloaded(), CLIENTS);
        page->panel->show_channel(1);
        // The decode may still be running when show_channel returns; without this wait the picture
        // could show the loading text.
        settle(*page->panel);
        return page;
    });
    qor::gallery::add_page(
        "detail-local-notes-collections", [] { return page_with(LOCAL, CLIENTS); });
    qor::gallery::add_page("detail-download-failed", [] {
        auto page = page_with(BRICKS);
        page->panel->widgets().download->click();
        // The first text is the full account, here with the failures of two sources in a row, and
        // the last argument is the short reason. The long-text page further down leaves that
        // reason out.
        page->panel->on_download_failed("Bricks031",
            "mirror: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server "
            "(url: http://127.0.0.1:9/v1/acg/download/Bricks031?resolution=4K); direct: 404 Client "
            "Error: Not Found for url: http://127.0.0.1:8/get?file=Bricks031_2K-JPG.zip",
            "Server answered 404");
        return page;
    });
    // Failures that trying again cannot mend: the text says what helps instead.
    qor::gallery::add_page("detail-download-failed-disk-full", [] {
        auto page = page_with(BRICKS);
        page->panel->widgets().download->click();
        page->panel->on_download_failed("Bricks031",
            "ambientCG: Cannot write Bricks031_2K-JPG_Color.jpg: No space left on device", "Disk full");
        return page;
    });
    qor::gallery::add_page("detail-download-failed-read-only", [] {
        auto page = page_with(BRICKS);
        page->panel->widgets().download->click();
        page->panel->on_download_failed("Bricks031",
            "ambientCG: Cannot write Bricks031_2K-JPG_Color.jpg: Read-only file system",
            "Cannot write to the library folder");
        return page;
    });
    // A download asked for by a double-click on the material's card.
    qor::gallery::add_page("detail-download-requested-elsewhere", [] {
        auto page = page_with(BRICKS);
        page->panel->show_download_requested("Bricks031", "2K");
        page->panel->update_download_status("Bricks031", "Downloading 2K\u2026");
        return page;
    });
    // A download that waits behind another one, at the longest resolution label.
    qor::gallery::add_page("detail-download-waiting", [] {
        auto page = page_with(BRICKS, {CLIENTS[0]});
        page->panel->show_download_waiting("Bricks031", "8K");
        return page;
    });
    // A failure that comes without a short reason: its text, cut when long.
    qor::gallery::add_page("detail-download-failed-long-text", [] {
        auto page = page_with(BRICKS);
        page->panel->widgets().download->click();
        page->panel->on_download_failed("Bricks031",
            "Recording the download failed: database is locked while writing the material row of "
            "Bricks031 after the pack was unpacked into the library folder");
        return page;
    });
    // The shown material was deleted: the pane is as it was made, also with an app connected.
    qor::gallery::add_page("detail-after-delete", [] {
        auto page = page_with(LOCAL, {CLIENTS[0]});
        page->panel->clear();
        return page;
    });
    qor::gallery::add_page("detail-ai-running", [] {
        auto page = page_with(BRICKS);
        page->panel->widgets().ai->click();
        // Fires the panel's running repeating timers four times, so the page shows them some steps
        // on without waiting for real time. Single-shot timers are left alone, as their one action
        // would come too early. The signal is invoked by name because QTimer::timeout cannot be
        // emitted from outside the class.
        for (QTimer* timer : page->panel->findChildren<QTimer*>())
            if (timer->isActive() && !timer->isSingleShot())
                for (int i = 0; i < 4; ++i)
                    QMetaObject::invokeMethod(timer, "timeout");
        return page;
    });
    // Text far longer than the panel: a name of words and a category, tags and maps of one
    // unbroken word each, as a local material or an older catalogue may hold them.
    qor::gallery::add_page("detail-long-text", [] {
        Json record = BRICKS;
        std::string name;
        // Repeats a 47-character phrase until the name reaches 1,048,576 characters: 22,311
        // copies, or 1,048,617 characters.
        while (name.size() < (1u << 20))
            name += "Weathered red brick wall with crumbling mortar ";
        record["display_name"] = name;
        record["category"] = std::string(300, 'C');
        record["sub_category"] = "Red bricks";
        record["tags"] = {std::string(200, 't'), "wall", "red"};
        record["available_maps"] = {std::string(100, 'm'), "normal"};
        return page_with(record);
    });

    // The menus run modally: the gallery grabs and closes them before the page goes.
    qor::gallery::add_modal_page("detail-send-menu", [] {
        const auto page = page_with(downloaded(), CLIENTS);
        // grab_modal only calls the opener and shows nothing itself, so the page must be shown
        // here for the menu to have a place to open.
        page->show();
        page->panel->trigger_send();
    });
    qor::gallery::add_modal_page("detail-collections-menu", [] {
        // Uses the local record, because the fixture puts Mine01 into collections and leaves
        // Bricks031 out of them.
        const auto page = page_with(LOCAL);
        page->show();
        page->panel->trigger_collection_menu();
    });
}

}  // namespace
