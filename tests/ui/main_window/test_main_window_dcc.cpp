// The connection chip and sending materials, against the real bridge and a plugin stand-in.
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/detail/detail_panel.h"
#include "qor/ui/widgets/swatch.h"
#include "tests/support/bridge_client.h"
#include "tests/support/image_fixtures.h"
#include "tests/ui/main_window/window_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::core::Json;
using qor::test::BridgeTestClient;

// The real panel, remembering every client list the window hands it.
class RecordingPanel : public qor::ui::DetailPanel {
public:
    using DetailPanel::DetailPanel;
    // Records first, then forwards, so the panel behaves as usual. One entry is added per call,
    // which lets tests use the size of lists as a counter of client changes.
    void update_connected_dccs(const std::vector<qor::server::ConnectedDCCInfo>& dccs) override
    {
        lists.push_back(dccs);
        DetailPanel::update_connected_dccs(dccs);
    }
    std::vector<std::vector<qor::server::ConnectedDCCInfo>> lists;
};

// A tooltip as the user reads it: markup rendered, line breaks kept.
QString shown(const QString& tip)
{
    // Plain text must skip the document: setHtml would fold its line breaks into spaces and
    // swallow anything that looks like a tag.
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument doc;
    doc.setHtml(tip);
    return doc.toPlainText();
}

class DccTest : public qor::test::WindowTest {
protected:
    // Materials a test needs at start-up have to be in the catalogue before this call, because
    // their count is taken here. The timeout is a parameter so that a test with a stuck client
    // need not wait the full two seconds.
    qor::ui::MainWindow& open_window(std::chrono::milliseconds send_timeout = 2s)
    {
        auto d = deps();
        // The window builds its panel through this factory, which is how the recording version
        // gets in. The fixture keeps a plain pointer and never deletes it.
        d.make_detail_panel = [this](qor::core::Database& catalogue, QWidget* parent) {
            panel = new RecordingPanel(&catalogue, parent);
            return panel;
        };
        d.bridge_timing.send_timeout = send_timeout;
        auto& w = open(static_cast<int>(db->get_all_materials().size()), std::move(d));
        // The start-up catalogue load ends first: its status line would overwrite the ones the
        // tests read.
        const auto running = [](QThread* thread) { return thread != nullptr && thread->isRunning(); };
        EXPECT_TRUE(QTest::qWaitFor([&] { return !running(w.sync_thread()) && !running(w.tw_sync_thread()); }, 10000));
        // Delivers what the finished threads had queued, so that no late status line lands in the
        // middle of a test.
        QCoreApplication::processEvents();
        return w;
    }

    // Needs open_window first, as it uses both window and panel. It returns only after the panel
    // has been given a further client list, so the tests can read the chip and the status line
    // straight away.
    std::unique_ptr<BridgeTestClient> connect_client(const std::string& dcc, const std::string& renderer)
    {
        auto client = std::make_unique<BridgeTestClient>(window->bridge().port());
        EXPECT_TRUE(client->hello(dcc, renderer));
        const auto ack = client->read_json();
        EXPECT_TRUE(ack && (*ack)["command"] == "ack");
        const size_t before = panel->lists.size();
        EXPECT_TRUE(QTest::qWaitFor([&] { return panel->lists.size() > before; }, 5000));
        return client;
    }

    // Here n is the total number of lists, not how many more to wait for. A failed ASSERT leaves
    // only this helper, so the test itself carries on and reports its own mismatches too.
    void wait_lists(size_t n) { ASSERT_TRUE(QTest::qWaitFor([&] { return panel->lists.size() >= n; }, 5000)); }

    QString status() const { return window->status_label()->text(); }
    QString chip() const { return window->connection_button()->text(); }
    QString tip() const { return shown(window->connection_button()->toolTip()); }

    // A downloaded material with diffuse, roughness and glossiness maps in its folder.
    void downloaded(const Json& record)
    {
        // The folder is built by hand, with names such as Oak1_2K/textures/Oak1_2K_Color.jpg, and
        // then recorded with mark_downloaded. A send therefore finds both the catalogue entry and
        // real files on disk.
        db->upsert_materials_batch({record});
        const std::string id = record["id"];
        const fs::path folder = home / "library" / "materials" / (id + "_2K");
        for (const char* map : {"Color", "Roughness", "Glossiness"})
            qor::test::write_image(folder / "textures" / (id + "_2K_" + map + ".jpg"), QSize(4, 4), Qt::gray, "JPEG");
        qor::test::write_file(folder / (id + "_2K.usda"), "u");
        qor::test::write_file(folder / (id + "_2K.mtlx"), "m");
        db->mark_downloaded(id, "2K", folder.string(), (folder / (id + "_2K.usda")).string(),
                            (folder / (id + "_2K.mtlx")).string(), 10);
    }

    // The result of get_material is dereferenced unchecked, so the id must exist. A record without
    // times_applied counts as 0.
    static long long uses(qor::core::Database& catalogue, const std::string& id)
    {
        return catalogue.get_material(id)->value("times_applied", Json(0)).get<long long>();
    }

    RecordingPanel* panel = nullptr;
};

TEST_F(DccTest, ChipAndStatusNameEachClient)
{
    struct Case {
        std::string dcc, renderer;
        QString label, status;
    };
    // Only the first letter is raised, so "c4d" becomes "C4d" and not a product name. An empty
    // renderer still leaves its brackets, as in "Maya ()".
    const std::vector<Case> cases = {
        {"houdini", "karma", "Houdini (karma)", "Houdini connected (karma)"},
        {"maya", "", "Maya ()", "Maya connected ()"},
        {"c4d", "redshift", "C4d (redshift)", "C4d connected (redshift)"},
        {"ue5", "lumen", "Ue5 (lumen)", "Ue5 connected (lumen)"},
        // Outside text stays text: no markup, "&" no mnemonic.
        {"houdini", "<b>x</b> & y", "Houdini (<b>x</b> & y)", "Houdini connected (<b>x</b> & y)"},
    };
    open_window();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        auto client = connect_client(c.dcc, c.renderer);
        EXPECT_EQ(status(), c.status);
        // A button takes a single "&" as the mark of a shortcut key, so the chip has to hold
        // "Houdini (<b>x</b> && y)" to display one.
        EXPECT_EQ(chip(), QString(c.label).replace("&", "&&"));
        EXPECT_EQ(tip(), c.label + "\nClick for connection help");
        EXPECT_EQ(window->connection_swatch()->token(), "kind_platform");
        EXPECT_TRUE(window->connection_swatch()->filled());
        ASSERT_EQ(panel->lists.back().size(), 1u);
        EXPECT_EQ(panel->lists.back()[0].dcc_type, c.dcc);

        // Counted before closing, because the disconnect is noticed later, through the event loop.
        // One further list means that the window has handled it.
        const size_t before = panel->lists.size();
        client->close();
        wait_lists(before + 1);
        // The part before the first space is the app's name alone: "Houdini (karma)" gives
        // "Houdini disconnected", without the renderer.
        EXPECT_EQ(status(), c.label.section(' ', 0, 0) + " disconnected");
        EXPECT_EQ(chip(), "No app connected");
        EXPECT_EQ(tip(),
                  "No app is connected.\nClick for help connecting Maya, Blender, Houdini, Cinema 4D or Unreal.");
        EXPECT_EQ(window->connection_swatch()->token(), "ink_3");
        EXPECT_FALSE(window->connection_swatch()->filled());
        EXPECT_TRUE(panel->lists.back().empty());
    }
}

TEST_F(DccTest, OneOfTwoLeavingLeavesTheOtherOnTheChip)
{
    open_window();
    auto houdini = connect_client("houdini", "karma");
    auto maya = connect_client("maya", "arnold");
    // The clients are joined in the order they connected.
    EXPECT_EQ(chip(), "Houdini (karma), Maya (arnold)");
    EXPECT_EQ(panel->lists.back().size(), 2u);

    const size_t before = panel->lists.size();
    houdini->close();
    wait_lists(before + 1);
    EXPECT_EQ(chip(), "Maya (arnold)");
    EXPECT_EQ(status(), "Houdini disconnected");
    ASSERT_EQ(panel->lists.back().size(), 1u);
    EXPECT_EQ(panel->lists.back()[0].dcc_type, "maya");

    // The chip opens the connection help whatever it shows.
    window->connection_button()->click();
    maya->close();
    // Still counted from the same starting point: the first departure added one list and this one
    // adds the second. The two clicks thus happen once with a client connected and once with none.
    wait_lists(before + 2);
    window->connection_button()->click();
    EXPECT_EQ(welcomes, 2);
}

TEST_F(DccTest, BridgeErrorShowsOnTheChipAsText)
{
    auto& w = open_window();
    // A marker text: the error belongs on the chip and its tooltip, and the status line must still
    // read "before" afterwards.
    w.status_label()->setText("before");
    w.on_bridge_error("Failed to start server on port 9876: <i>in use</i>\nsecond line");
    EXPECT_EQ(chip(), "Bridge server error");
    // The tip has been through shown(), so the tags and the line break survive only if the window
    // escaped the message before putting it into markup.
    EXPECT_EQ(tip(), "Bridge server error:\nFailed to start server on port 9876: <i>in use</i>\nsecond line");
    EXPECT_EQ(w.connection_swatch()->token(), "danger");
    EXPECT_TRUE(w.connection_swatch()->filled());
    EXPECT_EQ(status(), "before");
}

TEST_F(DccTest, SendDeliversOrderedMetadataWithoutGlossinessAndCountsAUse)
{
    // With display_name null the status line falls back to name. The "&" checks that it stays
    // single there, unlike on the chip.
    downloaded(Json{{"id", "Oak1"}, {"source", "ambientcg"}, {"name", "Oak & Ash"}, {"display_name", nullptr},
                    {"category", "Wood"}});
    auto& w = open_window();
    auto client = connect_client("houdini", "karma");
    w.on_material_selected(*db->get_material("Oak1"));
    // The label is looked up once and read again after each send, so the panel has to update this
    // same label and not replace it.
    const QLabel* used = panel->widgets().facts.at("Used");
    EXPECT_EQ(used->text(), "Never");

    w.on_send_to_dcc("Oak1", "houdini");
    // Read without running the event loop: status, count and panel must all be up to date when
    // on_send_to_dcc returns.
    EXPECT_EQ(status(), "Sent 'Oak & Ash' to Houdini");
    EXPECT_EQ(uses(*db, "Oak1"), 1);
    EXPECT_EQ(used->text(), "1\u00D7");  // the panel shows the use at once

    const auto frame = client->read_json();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["command"], "material_ready");
    const auto& payload = (*frame)["payload"];
    EXPECT_EQ(payload["material_id"], "Oak1");
    // Comparing the objects as a whole doesn't settle their order, so the keys are gathered in the
    // order they arrive and checked on their own.
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload["metadata"].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "category", "resolution"}));
    // The whole object is compared, so an additional field such as source would fail here. "2K" is
    // the resolution given to mark_downloaded.
    EXPECT_EQ(payload["metadata"], (BridgeTestClient::Json{{"name", "Oak & Ash"}, {"category", "Wood"},
                                                           {"resolution", "2K"}}));
    EXPECT_TRUE(payload["textures"].contains("diffuse"));
    EXPECT_TRUE(payload["textures"].contains("roughness"));
    EXPECT_FALSE(payload["textures"].contains("glossiness"));
    EXPECT_TRUE(fs::exists(payload["usda_path"].get<std::string>()));

    // The card shows the new use count; a second send counts again.
    const auto row = w.browser()->model()->row_of("Oak1");
    // Without this check, a row missing from the model would be dereferenced on the next line.
    ASSERT_TRUE(row);
    EXPECT_EQ(w.browser()->model()->get_material(w.browser()->model()->index(*row))->value("times_applied", Json(0)),
              Json(1));
    w.on_send_to_dcc("Oak1", "houdini");
    EXPECT_EQ(uses(*db, "Oak1"), 2);
    EXPECT_EQ(used->text(), "2\u00D7");
}

TEST_F(DccTest, RefusedSendsChangeNothing)
{
    downloaded(Json{{"id", "Oak1"}, {"source", "ambientcg"}, {"name", "Oak"}});
    downloaded(Json{{"id", "Gone1"}, {"source", "ambientcg"}, {"name", "Gone"}, {"display_name", "Gone <b>1</b>"}});
    db->upsert_materials_batch({Json{{"id", "Never1"}, {"source", "ambientcg"}, {"name", "Never"}}});
    // The catalogue still calls Gone1 downloaded, so only a look at the disk can reveal that its
    // files are missing.
    fs::remove_all(home / "library" / "materials" / "Gone1_2K");
    auto& w = open_window();
    auto client = connect_client("houdini", "karma");

    struct Case {
        const char* id;
        const char* dcc;
        QString status;
    };
    // One case per reason: an unknown id, a record never downloaded, a folder that has vanished,
    // and an app that is not connected. Gone1 also shows that display_name wins over name, with
    // its tags kept as text.
    const std::vector<Case> cases = {
        {"Nope", "houdini", "Material not found: Nope"},
        {"Never1", "houdini", "Can't send 'Never': its files are missing on disk."},
        {"Gone1", "houdini", "Can't send 'Gone <b>1</b>': its files are missing on disk."},
        {"Oak1", "maya", "Failed to send to Maya (not connected?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        w.on_send_to_dcc(c.id, c.dcc);
        EXPECT_EQ(status(), c.status);
        // "Nope" has no record, and uses() would dereference an empty result.
        if (db->get_material(c.id))
            EXPECT_EQ(uses(*db, c.id), 0);
    }
    // Asked once after all four cases, so a message wrongly sent by any of them to the connected
    // client would be noticed here.
    EXPECT_TRUE(client->stays_quiet(50ms));
}

// A client that takes no more data: the send gives up, the bridge drops the client at once and
// the chip and the panel follow before the send's own outcome is shown.
TEST_F(DccTest, ClientThatStoppedReadingIsDroppedDuringTheSend)
{
    // The category travels in the metadata, so eight megabytes of it make a message far larger
    // than the socket buffers can take. Together with the small receive buffer below, this keeps
    // the send from completing while the client reads nothing.
    const std::string huge(8 * 1024 * 1024, 'x');
    downloaded(Json{{"id", "Big1"}, {"source", "ambientcg"}, {"name", "Big"}, {"category", huge}});
    open_window(200ms);
    auto stuck = connect_client("houdini", "karma");
    const int small = 4096;
    ::setsockopt(stuck->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const size_t before = panel->lists.size();

    window->on_send_to_dcc("Big1", "houdini");
    EXPECT_EQ(status(), "Failed to send to Houdini (not connected?)");
    // There is no wait here on purpose: exactly one more list must already have arrived when the
    // send returns, which shows that the drop was handled inside the call.
    ASSERT_EQ(panel->lists.size(), before + 1);
    EXPECT_TRUE(panel->lists.back().empty());
    EXPECT_EQ(chip(), "No app connected");
    // A send that gave up partway does not count as a use.
    EXPECT_EQ(uses(*db, "Big1"), 0);
}

}  // namespace
