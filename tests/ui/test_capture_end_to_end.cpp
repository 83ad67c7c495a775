/*
 * Takes one capture from a socket client through the bridge server and the import dialog into the
 * catalogue, then reads back the row and the MaterialX file. All of it happens in one process, so
 * the order matters: the signal is connected and the modal driver armed before the client sends
 * anything. The test then turns the event loop until the dialog reports an imported id, which is
 * the key for the final lookups.
 */
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "qor/server/bridge.h"
#include "qor/ui/dialogs/dcc_import_dialog.h"
#include "tests/support/bridge_client.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/modal_driver.h"
#include "tests/ui/import_fixture.h"

using namespace qor::ui;
using qor::core::Json;
using qor::test::ModalDriver;

class CaptureEndToEnd : public ImportTest {};

// A DCC client sends a capture over the real bridge; the bridge's signal opens the dialog, the
// user imports, and the catalogue gets a material whose MaterialX document carries the
// captured constants.
TEST_F(CaptureEndToEnd, ACaptureOverTheBridgeBecomesALibraryMaterial)
{
    qor::test::write_image(home / "houdini/tex/Rusty_BaseColor.png", QSize(64, 64), QColor(150, 80, 40));
    qor::server::BridgeServer server(0);
    server.start();
    ASSERT_TRUE(server.is_running());

    QStringList imported;
    QString seen_title;
    // With qApp as context the lambda runs in the GUI thread whichever thread emits the signal, as
    // a dialog must.
    QObject::connect(&server, &qor::server::BridgeServer::material_capture_received, qApp,
                     [&](const QString& dcc_type, const Json& payload) {
                         auto* dialog = new DCCImportDialog(*db, dcc_type, payload);
                         QObject::connect(dialog, &ImportRunDialog::imported, [&](const QString& id) { imported << id; });
                         dialog->exec();
                     });
    ModalDriver driver(std::chrono::seconds(15));
    // exec() blocks inside the signal handler until the dialog closes, so the click has to be
    // queued beforehand.
    driver.then([&](QWidget* w) {
        seen_title = w->windowTitle();
        ModalDriver::click(w, QStringLiteral("Import to Library"));
    });

    qor::test::BridgeTestClient client(server.port());
    ASSERT_TRUE(client.hello("houdini", "karma"));
    // Takes the reply to hello off the connection, so the next read_json gets the answer to the
    // capture.
    ASSERT_TRUE(client.read_json());
    // The diffuse slot has both a texture and a constant, which lets the last check show which one
    // wins.
    const Json payload = {
        {"name", "Rusty Metal"},
        {"renderer", "karma"},
        {"textures", {{"diffuse", (home / "houdini/tex/Rusty_BaseColor.png").string()}}},
        {"params", {{"diffuse", {0.8, 0.2, 0.1}}, {"roughness", 0.35}, {"metalness", 1.0}, {"emission", {1.0, 0.5, 0.25}}}},
    };
    ASSERT_TRUE(client.send_command("capture_material", payload, "c1"));
    const auto ack = client.read_json();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["command"], "capture_ack");

    // Has to be an assertion, because imported.front() below needs a non-empty list.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !imported.isEmpty(); }, 20000));
    EXPECT_EQ(seen_title, "Import from Houdini");
    server.stop();

    const auto row = db->get_material(imported.front().toStdString());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)["name"], "Rusty Metal");
    // Roughness, metalness and emission arrive as constants, and constants do not count as maps.
    EXPECT_EQ((*row)["available_maps"], Json::array({"diffuse"}));
    const std::string mtlx = qor::test::read_file((*row)["mtlx_path"].get<std::string>());
    EXPECT_NE(mtlx.find("textures/Rusty_BaseColor.png"), std::string::npos);
    // Constants are written under the shader's input names with six decimals: roughness 0.35
    // becomes specular_roughness 0.350000.
    EXPECT_NE(mtlx.find(R"(name="specular_roughness" type="float" value="0.350000")"), std::string::npos) << mtlx;
    EXPECT_NE(mtlx.find(R"(name="metalness" type="float" value="1.000000")"), std::string::npos);
    EXPECT_NE(mtlx.find(R"(name="emission_color" type="color3" value="1.000000, 0.500000, 0.250000")"), std::string::npos);
    EXPECT_EQ(mtlx.find("0.800000, 0.200000, 0.100000"), std::string::npos);  // the map feeds the base colour
}
