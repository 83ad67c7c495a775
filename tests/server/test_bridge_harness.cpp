/*
 * Runs the bridge harness as a child process and holds one conversation with it. A socket client
 * plays the Houdini side, JSON commands go to the child's standard input, and the events it prints
 * are compared in order. The test is a single long session, so each step relies on the connection
 * state left by the step before, from hello through goodbye to shutdown.
 */
#include <QProcess>

#include "tests/server/bridge_fixture.h"

namespace qor::test {
namespace {

using core::Json;

// The harness program as the Houdini client's tests use it: JSON lines out, commands in.
class BridgeHarness : public ::testing::Test {
protected:
    void SetUp() override
    {
        process.setProgram(QStringLiteral(QOR_BINARY_DIR "/tests/tools/qor_bridge_harness"));
        process.setArguments({"0", "--hello-timeout-ms", "60000"});
        process.start();
        ASSERT_TRUE(process.waitForStarted());
        const auto started = next_event();
        ASSERT_EQ(started.value("event", ""), "started");
        // The client connects to the port reported here, so this event must be read before a test
        // body can run.
        port = started["port"].get<int>();
    }
    void TearDown() override
    {
        // A passing test has already ended the child, so the kill matters when an assertion
        // returned early.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    // A time-out gives an empty object, so a missing event fails the caller's comparison instead
    // of hanging the test.
    Json next_event(int timeout_ms = 5000)
    {
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(timeout_ms))
                return Json::object();
        }
        return Json::parse(process.readLine().toStdString());
    }
    void command(const Json& line) { process.write(QByteArray::fromStdString(line.dump() + "\n")); }

    QProcess process;
    int port = 0;
};

TEST_F(BridgeHarness, ReportsClientsAndSendsMaterials)
{
    BridgeTestClient client(port);
    client.send_command("hello", {{"dcc", "houdini"}, {"renderer", "karma"}, {"version", "20.5"}});
    EXPECT_EQ(next_event(), Json({{"event", "connected"}, {"dcc_type", "houdini"}, {"renderer", "karma"},
                                  {"version", "20.5"}}));
    // The reply to hello must be taken off the socket here, or the later read would return it in
    // place of the material.
    ASSERT_TRUE(client.read_json());

    command({{"command", "send_material"}, {"dcc_type", "houdini"}, {"material_id", "Béton01"},
             {"textures", {{"diffuse", "/l/d.png"}, {"glossiness", "/l/g.png"}}}});
    EXPECT_EQ(next_event(), Json({{"event", "sent"}, {"ok", true}}));
    const auto material = client.read_json();
    ASSERT_TRUE(material);
    EXPECT_EQ((*material)["payload"]["material_id"], "Béton01");
    EXPECT_EQ((*material)["payload"]["textures"], Json({{"diffuse", "/l/d.png"}}));

    client.send_command("capture_material", {{"name", "Rust"}}, "r1");
    EXPECT_EQ(next_event(), Json({{"event", "capture"}, {"dcc_type", "houdini"}, {"payload", {{"name", "Rust"}}}}));
    client.send_command("ping", {{"n", 1}});
    EXPECT_EQ(next_event(), Json({{"event", "message"}, {"dcc_type", "houdini"}, {"command", "ping"},
                                  {"payload", {{"n", 1}}}, {"request_id", nullptr}}));
    command({{"command", "list"}});
    EXPECT_EQ(next_event()["dccs"][0]["dcc_type"], "houdini");

    client.send_command("goodbye");
    EXPECT_EQ(next_event(), Json({{"event", "disconnected"}, {"dcc_type", "houdini"}}));
    command({{"command", "send_material"}, {"dcc_type", "houdini"}, {"material_id", "X"}});
    EXPECT_EQ(next_event(), Json({{"event", "sent"}, {"ok", false}}));

    process.write("not json\n");
    EXPECT_EQ(next_event().value("event", ""), "error");
    // End of input is what asks the harness to stop.
    process.closeWriteChannel();
    EXPECT_EQ(next_event(), Json({{"event", "stopped"}}));
    ASSERT_TRUE(process.waitForFinished(5000));
    EXPECT_EQ(process.exitCode(), 0);
}

}  // namespace
}  // namespace qor::test
