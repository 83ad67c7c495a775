#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <QLabel>
#include <QPixmap>
#include <QSignalSpy>

#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/thumbnail_loader.h"
#include "qor/ui/detail/detail_panel_base.h"
#include "tests/ui/main_window/window_fixture.h"

namespace {

using qor::core::Json;
using qor::test::WindowTest;

QString status(qor::ui::MainWindow& w)
{
    return w.status_label()->text();
}

// Puts material id on disk at 2K in a folder of the private home, with the documents
// recorded for it.
std::string place_on_disk(qor::core::Database& db, const std::filesystem::path& home, const std::string& id)
{
    const auto folder = home / "library" / id;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "m.usda") << "#usda 1.0\n";
    std::ofstream(folder / "m.mtlx") << "<materialx version=\"1.39\" />";
    db.mark_downloaded(id, "2K", folder.string(), (folder / "m.usda").string(), (folder / "m.mtlx").string(), 10);
    return folder.string();
}

TEST_F(WindowTest, DownloadRequestsEndInTheirStatusLine)
{
    seed(2);
    db->upsert_materials_batch({Json{{"id", "L1"}, {"source", "local"}, {"name", "Mine"}}});
    place_on_disk(*db, home.path(), "M0");
    auto& w = open(3);
    QSignalSpy failed(w.cache_manager().worker(), &qor::core::DownloadWorker::failed);

    // Already on disk at that resolution: answered at once, nothing queued.
    w.on_download_requested("M0", "2K");
    EXPECT_EQ(status(w), "Downloaded: M0");

    // A local material has no download source: the failure path, the cache manager is not asked.
    w.on_download_requested("L1", "2K");
    EXPECT_EQ(status(w), QString::fromUtf8("Download failed: L1 \u2014 select it and click Try again"));
    EXPECT_EQ(failed.count(), 0);

    // An unsafe id is refused by the cache manager and reaches the same failure text.
    w.on_download_requested("../x", "2K");
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(status(w), QString::fromUtf8("Download failed: ../x \u2014 select it and click Try again"));

    // A downloaded card's double-click starts nothing.
    w.status_label()->setText("before");
    w.on_material_double_clicked(*db->get_material("M0"));
    EXPECT_EQ(status(w), "before");
}

TEST_F(WindowTest, RevealNeedsAFolderOnDisk)
{
    seed(2);
    const std::string folder = place_on_disk(*db, home.path(), "M1");
    auto& w = open(2);
    for (const char* id : {"M0", "nope"}) {
        w.on_reveal_requested(id);
        EXPECT_EQ(status(w), QString("No cached files found for ") + id);
    }
    std::filesystem::remove_all(folder);
    w.on_reveal_requested("M1");
    EXPECT_EQ(status(w), "No cached files found for M1");
}

TEST_F(WindowTest, SelectionNeverKeepsThePreviousPreview)
{
    seed(2);
    auto& w = open(2);
    QPixmap image(8, 8);
    image.fill(Qt::red);
    w.browser()->thumb_loader()->store_pixmap("M0", image);
    w.on_material_selected(*db->get_material("M0"));
    auto* preview = w.detail_panel()->preview();
    ASSERT_NE(preview, nullptr);
    const QPixmap first = preview->grab();
    w.on_material_selected(*db->get_material("M1"));
    EXPECT_NE(preview->grab().toImage(), first.toImage());

    // A late thumbnail of M0 does not replace the preview of M1.
    const QImage shown = preview->grab().toImage();
    w.on_thumbnail_loaded("M0", image.toImage());
    EXPECT_EQ(preview->grab().toImage(), shown);
}

TEST_F(WindowTest, SendingNeedsTheRecordItsFilesAndAClient)
{
    seed(2);
    db->upsert_materials_batch({Json{{"id", "G1"}, {"source", "ambientcg"}, {"name", "Gone & <b>x</b>"}}});
    place_on_disk(*db, home.path(), "M0");
    auto& w = open(3);

    w.on_send_to_dcc("nope", "houdini");
    EXPECT_EQ(status(w), "Material not found: nope");

    w.on_send_to_dcc("G1", "houdini");
    EXPECT_EQ(status(w), "Can't send 'Gone & <b>x</b>': its files are missing on disk.");

    w.on_send_to_dcc("M0", "houdini");
    EXPECT_EQ(status(w), "Failed to send to Houdini (not connected?)");
    EXPECT_EQ(db->get_material("M0")->value("times_applied", Json(0)), Json(0));
}

}  // namespace
