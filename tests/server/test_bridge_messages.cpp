/*
 * Drives the bridge server through real socket clients and checks each exchange from several
 * sides: the reply frame, the logged signals, the server's list of connected programs, the
 * catalogue rows and the log text. A client counts as registered once its hello has been handled,
 * and much of the behaviour tested here depends on that state. Signals may arrive later than
 * replies, so the tests wait for an expected one and pause briefly before concluding that an
 * unwanted one did not come.
 */
#include <sys/socket.h>

#include "tests/server/bridge_fixture.h"

namespace qor::test {
namespace {

using core::Json;
using server::ConnectedDCCInfo;

TEST_F(BridgeTest, HelloRegistersMirrorsAndAcks)
{
    start();
    auto client = connect();
    // The payload carries a key the server has no field for, which must not stop the registration.
    client->send_command("hello", {{"dcc", "houdini"}, {"renderer", "karma"}, {"version", "20.5.332"},
                                   {"usd_support", true}, {"extra", 1}},
                         "req-1");
    const auto ack = client->read_frame();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, R"({"command": "ack", "payload": {"status": "ok"}})");  // no request id
    // Waiting first keeps the exact comparison below from depending on whether the signal or the
    // ack arrives sooner.
    EXPECT_TRUE(signals_log.wait_count("connected ", 1));
    EXPECT_EQ(signals_log.matching("connected "), std::vector<std::string>{"connected houdini|karma|20.5.332"});
    EXPECT_EQ(server.get_connected_dccs(),
              (std::vector<ConnectedDCCInfo>{{"houdini", "karma", "20.5.332", true}}));
    const auto rows = catalogue->rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->second.dcc_type, "houdini");
    EXPECT_EQ(rows.begin()->second.renderer, "karma");
    EXPECT_EQ(rows.begin()->second.dcc_version, "20.5.332");
    EXPECT_TRUE(rows.begin()->second.usd_support);
    EXPECT_TRUE(logs.contains("DCC registered: houdini (karma) v20.5.332"));
}

TEST_F(BridgeTest, HelloValuesAreReadAndCutByCharacters)
{
    start();
    auto client = connect();
    // Each of these characters takes two bytes, so the string is 100 characters but 200 bytes
    // long. The expected cut at byte 128 is 64 whole characters, which shows that the limit counts
    // characters and never splits one.
    const std::string cyrillic_100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i)
            s += "\xd0\x96";  // Ж
        return s;
    }();
    // A missing dcc becomes "unknown", while other missing texts become empty. The type is cut at
    // 64 characters and the version at 32. Values that are not text are taken as their JSON text,
    // so 2025 gives "2025" and a null version gives "null". For usd_support, zero and null are
    // false, but the non-empty string "false" and the array [0] are true.
    const struct {
        Json payload;
        ConnectedDCCInfo expected;
    } cases[] = {
        {Json::object(), {"unknown", "", "", false}},
        {{{"dcc", std::string(100, 'm')}, {"version", std::string(40, '9')}},
         {std::string(64, 'm'), "", std::string(32, '9'), false}},
        {{{"dcc", "maya"}, {"renderer", cyrillic_100}}, {"maya", cyrillic_100.substr(0, 128), "", false}},
        {{{"dcc", "maya"}, {"usd_support", "false"}}, {"maya", "", "", true}},
        {{{"dcc", "maya"}, {"usd_support", 0}}, {"maya", "", "", false}},
        {{{"dcc", "maya"}, {"usd_support", nullptr}}, {"maya", "", "", false}},
        {{{"dcc", "maya"}, {"usd_support", Json::array({0})}}, {"maya", "", "", true}},
        {{{"dcc", "maya"}, {"version", 2025}}, {"maya", "", "2025", false}},
        {{{"dcc", "maya"}, {"version", 20.5}}, {"maya", "", "20.5", false}},
        {{{"dcc", "maya"}, {"renderer", true}, {"version", nullptr}}, {"maya", "true", "null", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        client->send_command("hello", c.payload);
        // The ack shows that the hello has been handled, so the list can be read straight
        // afterwards.
        ASSERT_TRUE(client->read_json());
        EXPECT_EQ(server.get_connected_dccs(), std::vector<ConnectedDCCInfo>{c.expected});
    }
    // A repeated hello replaces the client's row rather than adding one.
    EXPECT_EQ(catalogue->rows().size(), 1u);
}

TEST_F(BridgeTest, NewerClientOfATypeEvictsTheOlder)
{
    start();
    auto older = registered("houdini", "mantra");
    auto other = registered("maya");
    auto newer = registered("houdini", "karma");

    EXPECT_TRUE(older->wait_closed());
    EXPECT_TRUE(logs.contains("Evicting stale houdini client " + older->key() + " (reconnect)"));
    // The surviving houdini client connected after maya, so it is listed last instead of
    // inheriting the evicted client's place.
    EXPECT_EQ(server.get_connected_dccs(), (std::vector<ConnectedDCCInfo>{{"maya", "karma", "20.5", true},
                                                                          {"houdini", "karma", "20.5", true}}));
    EXPECT_EQ(catalogue->row_types(), (std::vector<std::string>{"maya", "houdini"}));
    // Leaves time for a stray notice to arrive. Eviction is silent: listeners see two connects for
    // houdini and no disconnect.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(signals_log.matching("disconnected").empty());
    EXPECT_EQ(signals_log.matching("connected houdini").size(), 2u);
}

TEST_F(BridgeTest, ListedInConnectionOrderNotHelloOrder)
{
    start();
    auto first = connect();
    auto second = connect();
    // The later connection says hello first, so the two possible orders give different lists.
    second->hello("blender");
    ASSERT_TRUE(second->read_json());
    first->hello("c4d");
    ASSERT_TRUE(first->read_json());
    EXPECT_EQ(connected_types(), (std::vector<std::string>{"c4d", "blender"}));
}

TEST_F(BridgeTest, EmptyDccTypeStaysUnlistedAndEvictsNobody)
{
    start();
    auto waiting = connect();
    auto blank = connect();
    // An empty type is not the same as a missing one: it is not turned into "unknown". The client
    // still gets its ack, signal and catalogue row, but the connected list leaves it out.
    blank->send_command("hello", {{"dcc", ""}, {"renderer", "r"}});
    ASSERT_TRUE(blank->read_json());
    EXPECT_TRUE(signals_log.wait_count("connected |r|", 1));
    EXPECT_TRUE(server.get_connected_dccs().empty());
    EXPECT_EQ(catalogue->row_types(), std::vector<std::string>{""});
    // The waiting client has not said hello and so has no type either. If eviction compared empty
    // types, this hello would have closed it; its own hello below proves that the connection still
    // works.
    EXPECT_TRUE(waiting->stays_quiet(50ms));
    waiting->hello("maya");
    EXPECT_TRUE(waiting->read_json());
}

TEST_F(BridgeTest, HeartbeatsStampOnlyRegisteredRows)
{
    start();
    auto unregistered = connect();
    unregistered->send_command("heartbeat");
    auto client = registered("houdini");
    client->send_command("heartbeat");
    client->send_command("heartbeat");
    // Three heartbeats were sent, and the one from the unregistered client must not be counted.
    ASSERT_TRUE(wait_until([&] { return catalogue->heartbeat_calls() == 2; }));
    EXPECT_EQ(catalogue->rows().begin()->second.heartbeats, 2);
    EXPECT_TRUE(unregistered->stays_quiet(50ms));
    // Heartbeats get no reply. The wait on the other client has already given one time to show up,
    // so no further delay is needed.
    EXPECT_TRUE(client->stays_quiet(0ms));
}

TEST_F(BridgeTest, GoodbyeDropsWithNoticeOnlyWhenRegistered)
{
    start();
    auto anonymous = connect();
    auto client = registered("houdini");
    anonymous->send_command("goodbye");
    EXPECT_TRUE(anonymous->wait_closed());
    client->send_command("goodbye");
    EXPECT_TRUE(client->wait_closed());
    EXPECT_TRUE(signals_log.wait_count("disconnected", 1));
    // The anonymous client left first; the pause would let a wrongly sent notice for it reach the
    // log before the exact comparison.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(signals_log.matching("disconnected"), std::vector<std::string>{"disconnected houdini"});
    EXPECT_TRUE(logs.contains("DCC houdini sent goodbye"));
    // The two spaces are the empty type of a client that never said hello.
    EXPECT_TRUE(logs.contains("DCC  sent goodbye"));
    EXPECT_TRUE(catalogue->rows().empty());
    EXPECT_TRUE(server.get_connected_dccs().empty());
}

TEST_F(BridgeTest, CapturesAreAcknowledgedAndPassedOn)
{
    start();
    auto client = registered("houdini");
    const Json payload = {{"name", "Rusty"}, {"renderer", "karma"}, {"textures", {{"diffuse", "/t/d.png"}}},
                          {"params", {{"base_color", {0.5, 0.25, 1}}}}};
    client->send_command("capture_material", payload, "r1");
    const auto ack = client->read_frame();
    ASSERT_TRUE(ack);
    // Unlike the reply to hello, this one repeats the request id.
    EXPECT_EQ(*ack, R"({"command": "capture_ack", "payload": {"status": "received"}, "request_id": "r1"})");
    EXPECT_TRUE(signals_log.wait_count("capture houdini|" + payload.dump(), 1));
    EXPECT_TRUE(logs.contains("DCC houdini captured material: Rusty"));

    auto anonymous = connect();
    // A capture needs no hello: it is acknowledged and passed on with an empty type, and a payload
    // without a name is logged as unnamed.
    anonymous->send_command("capture_material", {{"textures", Json::object()}});
    ASSERT_TRUE(anonymous->read_frame());
    EXPECT_TRUE(signals_log.wait_count("capture |", 1));
    EXPECT_TRUE(logs.contains("DCC  captured material: <unnamed>"));
}

TEST_F(BridgeTest, OtherCommandsOnlyReachMessageReceived)
{
    start();
    auto client = registered("maya");
    // Neither names meant for the other direction, nor an unknown one, nor an empty one is an
    // error. All four are passed on in the order sent, without a reply.
    for (const char* command : {"ack", "material_ready", "frobnicate", ""})
        client->send_command(command);
    EXPECT_TRUE(signals_log.wait_count("message maya|", 4));
    EXPECT_EQ(signals_log.matching("message "),
              (std::vector<std::string>{"message maya|ack", "message maya|material_ready", "message maya|frobnicate",
                                        "message maya|"}));
    EXPECT_TRUE(client->stays_quiet(50ms));
}

TEST_F(BridgeTest, SendMaterialDeliversShaderTextures)
{
    start();
    auto client = registered("houdini");
    core::TextureSet textures;
    textures["diffuse"] = "C:/lib/m/d.jpg";
    textures["glossiness"] = "C:/lib/m/g.jpg";
    textures["normal"] = "C:/lib/m/n.jpg";
    ASSERT_TRUE(server.send_material("houdini", "Bricks001", "/l/a.usda", "/l/a.mtlx", textures,
                                     {{"name", "Bricks 001"}, {"category", "Brick"}, {"resolution", "2K"}}));
    const auto frame = client->read_frame();
    ASSERT_TRUE(frame);
    // The whole text is compared, so key order counts too: the metadata keeps the order given
    // above, and glossiness is left out of the textures.
    EXPECT_EQ(*frame, R"({"command": "material_ready", "payload": {"material_id": "Bricks001", )"
                      R"("usda_path": "/l/a.usda", "mtlx_path": "/l/a.mtlx", "textures": {"diffuse": "C:/lib/m/d.jpg", )"
                      R"("normal": "C:/lib/m/n.jpg"}, "metadata": {"name": "Bricks 001", "category": "Brick", )"
                      R"("resolution": "2K"}}})");

    ASSERT_TRUE(server.send_material("houdini", "X", "", ""));
    // Omitted textures and metadata arrive as empty objects, so a client finds the same keys in
    // every payload checked here.
    EXPECT_EQ(client->read_json()->at("payload"),
              Json({{"material_id", "X"}, {"usda_path", ""}, {"mtlx_path", ""}, {"textures", Json::object()},
                    {"metadata", Json::object()}}));

    EXPECT_FALSE(server.send_material("maya", "X", "", ""));
    EXPECT_TRUE(logs.contains("No connected DCC of type: maya"));
    // The byte 0xFF cannot occur in UTF-8, so the path has no valid JSON form. The call returns
    // false and nothing reaches the client.
    EXPECT_FALSE(server.send_material("houdini", "X", "bad\xff", ""));
    EXPECT_TRUE(client->stays_quiet(50ms));
}

TEST_F(BridgeTest, SendToAllReachesRegisteredClientsOnly)
{
    start();
    auto a = registered("houdini");
    auto b = registered("maya");
    auto anonymous = connect();
    server.send_to_all(server::Message(server::Command::DOWNLOAD_PROGRESS, {{"material_id", "X"}, {"percent", 50}}));
    EXPECT_EQ(a->read_json()->at("command"), "download_progress");
    EXPECT_EQ(b->read_json()->at("command"), "download_progress");
    EXPECT_TRUE(anonymous->stays_quiet(50ms));
}

// A client that stops reading: the send gives up after the time-out, the client goes with
// notice, and the log tells the story in order.
TEST_F(BridgeTest, FailedSendDropsTheClientInLogOrder)
{
    // Set before the server starts, so that the blocked send below gives up after 200 ms.
    timing.send_timeout = 200ms;
    start();
    auto stuck = registered("houdini");
    const int small = 4096;  // no receive-window growth: the server's buffer fills quickly
    ::setsockopt(stuck->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Eight megabytes are far more than the shrunken receive buffer takes, so the send cannot
    // finish while nobody reads.
    const std::string huge(8 * 1024 * 1024, 'x');
    // Drops the messages from registration, so the story below begins with the send.
    logs.clear();
    EXPECT_FALSE(server.send_material("houdini", "M", "", "", {}, {{"blob", huge}}));
    EXPECT_TRUE(signals_log.wait_count("disconnected houdini", 1));

    std::vector<std::string> story;
    for (const auto& m : logs.messages()) {
        for (const char* line : {"Failed to send to houdini: send timed out", "Removing stale client ",
                                 "DCC disconnected: houdini", "No connected DCC of type: houdini"}) {
            // A match at position 0 means the message starts with this text, so any detail after
            // it is ignored.
            if (m.rfind(line, 0) == 0)
                story.push_back(line);
        }
    }
    EXPECT_EQ(story, (std::vector<std::string>{"Failed to send to houdini: send timed out", "Removing stale client ",
                                               "DCC disconnected: houdini", "No connected DCC of type: houdini"}));
    EXPECT_TRUE(catalogue->rows().empty());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(signals_log.matching("disconnected").size(), 1u);
}

TEST_F(BridgeTest, WithoutCatalogueNothingIsWritten)
{
    // The server runs without a catalogue, while the fixture's own object stays around to show
    // that hello, heartbeat and goodbye left it untouched.
    server.set_database(nullptr);
    server.set_timing(timing);
    server.start();
    auto client = registered("houdini");
    client->send_command("heartbeat");
    client->send_command("goodbye");
    EXPECT_TRUE(client->wait_closed());
    EXPECT_TRUE(signals_log.wait_count("disconnected houdini", 1));
    EXPECT_EQ(catalogue->clears(), 0);
    EXPECT_TRUE(catalogue->rows().empty());
}

}  // namespace
}  // namespace qor::test
