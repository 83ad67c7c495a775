/*
 * Drives the bridge over real loopback sockets to check whom it takes, refuses and drops, and what
 * it then logs, signals and stores. Most tests start the fixture's server, bring clients to a
 * known state and then send something or fall silent; be32() and frame() build raw bytes for what
 * the client's own calls would not send. The server works on its own threads, so results are
 * mostly awaited, and some checks that nothing happened follow a short pause.
 */
#include <fstream>
#include <sstream>

#include <sys/socket.h>
#include <unistd.h>

#include "tests/server/bridge_fixture.h"

namespace qor::test {
namespace {

using server::BridgeServer;

std::string be32(std::uint32_t n)
{
    // High byte first: 10000001 becomes 00 98 96 81. The braces build the string from four
    // characters, so zero bytes are kept.
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Whether /proc lists a listening socket on the port, and on which addresses (hex, as /proc
// writes them).
std::string frame(const std::string& body)
{
    // The length counts the body's bytes without the header: "[]" is sent as 00 00 00 02 5B 5D.
    return be32(static_cast<std::uint32_t>(body.size())) + body;
}

// Reads the kernel's socket tables. Port 9876 is sought as "2694" after the colon of the local
// address, and state 0A means listening. A table that cannot be opened adds nothing.
std::vector<std::string> listening_addresses(int port)
{
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    std::vector<std::string> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Drops the table's heading line.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.substr(local.find(':') + 1) == wanted)
                found.push_back(local.substr(0, local.find(':')));
        }
    }
    return found;
}

TEST_F(BridgeTest, StartsOnLoopbackAndStopsOnce)
{
    EXPECT_EQ(BridgeServer().port(), 9876);
    EXPECT_FALSE(server.is_running());
    server.stop();  // stopped: nothing happens
    start();
    server.start();  // running: nothing happens
    EXPECT_EQ(listening_addresses(server.port()), std::vector<std::string>{"0100007F"});
    EXPECT_TRUE(logs.contains("Bridge server started on port " + std::to_string(server.port())));

    server.stop();
    server.stop();
    EXPECT_FALSE(server.is_running());
    // The exact list shows that the repeated start and stop calls emitted nothing.
    EXPECT_EQ(signals_log.events(), (std::vector<std::string>{"started", "stopped"}));
    EXPECT_TRUE(logs.contains("Bridge server stopped"));
}

TEST_F(BridgeTest, PortInUseReportsOnceAndCanRetry)
{
    start();
    const int port = server.port();
    BridgeServer second(port);
    SignalLog second_log;
    second_log.attach(second);
    // A port in use does not throw; it is reported through the error signal and the log, and the
    // server stays stopped.
    second.start();
    EXPECT_FALSE(second.is_running());
    const auto errors = second_log.matching("error ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("error Failed to start server on port " + std::to_string(port) + ": ", 0), 0u);
    EXPECT_TRUE(logs.contains("Failed to start bridge server: "));

    server.stop();
    // The same object can start once the port is free, without being set up again.
    second.start();
    EXPECT_TRUE(second.is_running());
    EXPECT_EQ(second.port(), port);
    second.stop();
}

TEST_F(BridgeTest, RestartsWithFreshThreads)
{
    start();
    server.stop();
    // Calls the server directly, not the fixture's start(), so the timings and catalogue given
    // earlier must survive a stop.
    server.start();
    ASSERT_TRUE(server.is_running());
    auto client = registered("maya");
    EXPECT_EQ(connected_types(), std::vector<std::string>{"maya"});
}

TEST_F(BridgeTest, SixteenClientsAtMost)
{
    start();
    // Holding the clients keeps their connections open. None says hello, so the limit counts
    // connections and not registered DCCs.
    std::vector<std::unique_ptr<BridgeTestClient>> clients;
    for (int i = 0; i < server::MAX_CLIENTS; ++i)
        clients.push_back(connect());

    // Made directly because connect() expects the log line of a client that was taken.
    BridgeTestClient refused(server.port());
    EXPECT_TRUE(refused.wait_closed());
    EXPECT_TRUE(logs.contains("clients already"));
    // The 16 is written out here, so a change to MAX_CLIENTS has to be repeated in this text.
    EXPECT_TRUE(logs.contains("Refusing connection from 127.0.0.1:" + std::to_string(refused.local_port()) + ": 16 clients already"));
    for (const auto& c : clients)
        EXPECT_TRUE(c->stays_quiet(0ms));

    clients.front()->close();
    std::unique_ptr<BridgeTestClient> next;
    // The slot is freed some time after the close. Each try opens a new connection, and one still
    // refused is closed by the server and so fails the quiet check.
    ASSERT_TRUE(wait_until([&] {
        next = std::make_unique<BridgeTestClient>(server.port());
        return next->stays_quiet(100ms);
    }));
    EXPECT_TRUE(next->hello("blender"));
    EXPECT_TRUE(next->read_json());
    EXPECT_TRUE(signals_log.matching("disconnected").empty());
}

// Frames that end the sender's connection; the server goes on serving others.
TEST_F(BridgeTest, HostileFramesDropOnlyTheirSender)
{
    start();
    // The brackets balance, so the frame is not simply broken JSON.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // The first three cases send a header without a body, so the server has to judge the length
    // alone and not wait for more. Read as a length, "POST" would be 1347375956; the expected text
    // shows that HTTP is recognised before the size is reported.
    const struct {
        const char* name;
        std::string bytes;
        const char* log;  // text of the line that reports the drop
    } cases[] = {
        {"over the limit", be32(10'000'001), "Message too large from %k: 10000001 bytes"},
        {"largest length", be32(0xFFFFFFFF), "Message too large from %k: 4294967295 bytes"},
        {"zero length", be32(0), "Error handling client %k"},
        {"byte-order mark", frame("\xef\xbb\xbf{}"), "Error handling client %k"},
        {"bad UTF-8", frame("{\"command\": \"h\xff\xfe\"}"), "Error handling client %k"},
        {"array", frame("[]"), "Error handling client %k"},
        {"deep nesting", frame("{\"payload\": " + deep + "}"), "Error handling client %k"},
        {"hello with a list", frame(R"({"command": "hello", "payload": [1, 2]})"), "Error handling client %k"},
        {"capture with text", frame(R"({"command": "capture_material", "payload": "x"})"),
         "Error handling client %k"},
        {"HTTP POST", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n{}", "Dropping %k: it sent an HTTP request"},
        {"HTTP GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "Dropping %k: it sent an HTTP request"},
    };
    auto survivor = registered("houdini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        std::string log = c.log;
        // The key exists only once the client has connected, so it is filled in for each case.
        log.replace(log.find("%k"), 2, client->key());
        client->send_raw(c.bytes);
        EXPECT_TRUE(client->wait_closed());
        EXPECT_TRUE(wait_until([&] { return logs.contains(log); })) << log;
    }
    EXPECT_EQ(connected_types(), std::vector<std::string>{"houdini"});
    EXPECT_TRUE(survivor->send_command("heartbeat"));
    auto late = registered("maya");
    EXPECT_EQ(connected_types(), (std::vector<std::string>{"houdini", "maya"}));
    // None of the dropped senders had registered, so no disconnection is announced for them.
    EXPECT_TRUE(signals_log.matching("disconnected").empty());
}

TEST_F(BridgeTest, LargestFrameIsRead)
{
    start();
    auto client = registered("houdini");
    const std::string head = R"({"command": "big", "payload": ")";
    // The 2 stands for the closing quote and brace, which brings the body to exactly
    // MAX_FRAME_BYTES.
    std::string body = head + std::string(server::MAX_FRAME_BYTES - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(body.size(), server::MAX_FRAME_BYTES);
    ASSERT_TRUE(client->send_frame(body));
    EXPECT_TRUE(signals_log.wait_count("message houdini|big", 1, 20s));
    EXPECT_EQ(connected_types(), std::vector<std::string>{"houdini"});
}

TEST_F(BridgeTest, HalfHeaderEndsQuietly)
{
    start();
    auto client = connect();
    const std::string key = client->key();
    // The explicit length is needed: without it the string would end at the first zero and be
    // empty. Two bytes are half of a length header.
    client->send_raw(std::string("\x00\x00", 2));
    client->close();
    // The next connection is taken after the reader is done with this one.
    auto witness = registered("maya");
    ASSERT_TRUE(wait_until([&] { return server.get_connected_dccs().size() == 1; }));
    // Only the connection line may mention this client; an error or a drop naming it fails the
    // test.
    for (const auto& entry : logs.entries()) {
        if (entry.message.find(key) != std::string::npos)
            EXPECT_EQ(entry.message, "Client connected from " + key);
    }
    EXPECT_TRUE(signals_log.matching("disconnected").empty());
}

TEST_F(BridgeTest, SilentConnectionsTimeOut)
{
    // The unregistered connections are measured against 600 ms, the registered houdini against 300
    // ms.
    timing.hello_timeout = 600ms;
    timing.heartbeat_timeout = 300ms;
    timing.heartbeat_interval = 20ms;
    start();
    auto silent = connect();
    auto keeps_beating = connect();
    auto registered_client = registered("houdini");

    // Heartbeats keep an unregistered connection alive past the hello time-out: they come far
    // more often than the time-out, until the silent one has gone and twice the time-out has
    // passed, so that a loaded machine's pauses stay well inside it.
    const auto begun = std::chrono::steady_clock::now();
    bool silent_closed = false;
    // Lasts at least 1200 ms, twice the hello time-out. The 10 s cap ends the loop if the silent
    // client is never dropped, and the check on silent_closed then fails.
    while (!silent_closed || std::chrono::steady_clock::now() - begun < 2 * timing.hello_timeout) {
        if (std::chrono::steady_clock::now() - begun > 10s)
            break;
        // Waiting for the silent one's end paces the heartbeats.
        silent_closed = silent_closed || silent->wait_closed(25ms);
        keeps_beating->send_command("heartbeat");
    }
    EXPECT_TRUE(silent_closed);
    EXPECT_TRUE(logs.contains("Heartbeat timeout for " + silent->key()));
    EXPECT_TRUE(keeps_beating->stays_quiet(0ms));
    EXPECT_FALSE(logs.contains("Heartbeat timeout for " + keeps_beating->key()));

    // The registered client has sent nothing since its hello: dropped once, with notice.
    EXPECT_TRUE(registered_client->wait_closed());
    EXPECT_TRUE(signals_log.wait_count("disconnected houdini", 1));
    // Several 20 ms monitor intervals, in which a second report of the same drop would show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(signals_log.matching("disconnected"), std::vector<std::string>{"disconnected houdini"});
    EXPECT_TRUE(logs.contains("DCC disconnected: houdini"));
    EXPECT_TRUE(catalogue->rows().empty());
}

TEST_F(BridgeTest, StopDropsClientsWithoutNotice)
{
    timing.heartbeat_interval = 30s;  // stop must wake the monitor, not wait for it
    start();
    auto a = registered("houdini");
    auto b = registered("maya");
    auto unregistered = connect();
    ASSERT_EQ(catalogue->rows().size(), 2u);
    const int clears_before = catalogue->clears();

    const auto began = std::chrono::steady_clock::now();
    server.stop();
    // Far below the 30 s interval, so a stop that sat out the monitor's sleep would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);

    EXPECT_FALSE(server.is_running());
    EXPECT_TRUE(a->wait_closed());
    EXPECT_TRUE(b->wait_closed());
    EXPECT_TRUE(unregistered->wait_closed());
    EXPECT_TRUE(server.get_connected_dccs().empty());
    EXPECT_TRUE(catalogue->rows().empty());
    // Compared with the earlier count because setting the database in start() already empties the
    // table.
    EXPECT_EQ(catalogue->clears(), clears_before + 1);
    // Gives a late notice from a reader thread time to appear before its absence is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(signals_log.matching("disconnected").empty());
    EXPECT_EQ(signals_log.matching("stopped").size(), 1u);
    EXPECT_THROW(BridgeTestClient{server.port()}, std::runtime_error);
}

TEST_F(BridgeTest, CatalogueFailuresNeverStopTheServer)
{
    start();
    auto a = registered("houdini");
    catalogue->fail_remove = true;
    a->send_command("goodbye");
    EXPECT_TRUE(signals_log.wait_count("disconnected houdini", 1));
    // Checked without waiting: the failure has to be logged before the signal is emitted.
    EXPECT_TRUE(logs.contains("Could not remove the connection row of " + a->key()));

    catalogue->fail_remove = false;
    catalogue->fail_add = true;
    // Not registered(), which expects an ack that the failing row prevents.
    auto b = connect();
    b->hello("maya");
    EXPECT_TRUE(b->wait_closed());
    EXPECT_TRUE(wait_until([&] { return logs.contains("Error handling client " + b->key()); }));
    // Its fields were stored before the row failed, so its drop reports it.
    EXPECT_TRUE(signals_log.wait_count("disconnected maya", 1));
    EXPECT_TRUE(signals_log.matching("connected maya").empty());

    catalogue->fail_add = false;
    catalogue->fail_clear = true;
    auto c = registered("blender");
    EXPECT_NO_THROW(server.stop());
    EXPECT_EQ(signals_log.matching("stopped").size(), 1u);
    EXPECT_TRUE(logs.contains("Could not empty the connections table"));
    // Unlike stop(), which logs a failed clear and carries on, set_database() lets the exception
    // reach its caller.
    EXPECT_THROW(server.set_database(catalogue), std::runtime_error);
}

TEST_F(BridgeTest, ServerDestroyedWithClientsConnected)
{
    start();
    auto a = registered("houdini");
    auto b = connect();
    auto doomed = std::make_unique<BridgeServer>(0);
    doomed->start();
    BridgeTestClient c(doomed->port());
    c.hello("maya");
    // Waiting for the reply makes sure that the client is registered before its server goes away.
    EXPECT_TRUE(c.read_json());
    // Destroyed without a stop(), so the destructor itself has to end the threads and close the
    // client.
    doomed.reset();
    EXPECT_TRUE(c.wait_closed());
}

}  // namespace
}  // namespace qor::test
