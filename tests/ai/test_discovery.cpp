/*
 * Checks which addresses the server discovery contacts, what it reports and in which order. The
 * hooks supply the machine's own address, the connection test and the version probe, so a test can
 * either record calls on their way to the real functions or replace them with lambdas. Recorded
 * calls are guarded by a mutex, since the checks can run on several threads. The routing table
 * parser is tested on plain text, without any network.
 */
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/ai_tagging/discovery.h"
#include "qor/core/common/json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/vision_server_fake.h"

namespace {

using namespace std::chrono_literals;
using qor::ai_tagging::discover_ollama;
using qor::ai_tagging::DiscoveredServer;
using qor::ai_tagging::DiscoveryHooks;
using qor::test::VisionServerFake;

// Every address a discovery asked to contact, through the real connection test and probe.
class RecordingHooks {
public:
    // The lambdas hold this, so the object must outlive the discovery that uses its hooks. The
    // mutex member already rules out copying it.
    explicit RecordingHooks(std::optional<std::string> local_ip)
    {
        hooks.local_ip = [local_ip] { return local_ip; };
        hooks.connect_test = [this](const std::string& address, int port, double timeout) {
            record(m_connected, address);
            return qor::ai_tagging::tcp_connect_test(address, port, timeout);
        };
        hooks.probe = [this](const std::string& address, int port, double timeout) {
            record(m_probed, address);
            return qor::ai_tagging::probe_version(address, port, timeout);
        };
    }

    // A multiset keeps duplicates, so a host contacted twice makes a comparison fail. The copy is
    // taken under the lock.
    std::multiset<std::string> connected() const
    {
        const std::lock_guard lock(m_mutex);
        return m_connected;
    }
    std::multiset<std::string> probed() const
    {
        const std::lock_guard lock(m_mutex);
        return m_probed;
    }
    std::set<std::string> all() const
    {
        const std::lock_guard lock(m_mutex);
        std::set<std::string> out(m_connected.begin(), m_connected.end());
        out.insert(m_probed.begin(), m_probed.end());
        return out;
    }

    DiscoveryHooks hooks;

private:
    void record(std::multiset<std::string>& into, const std::string& address)
    {
        const std::lock_guard lock(m_mutex);
        into.insert(address);
    }

    mutable std::mutex m_mutex;
    std::multiset<std::string> m_connected;
    std::multiset<std::string> m_probed;
};

// Turns the whole result into one string, so that a single comparison covers the order of the
// servers, their fields and their values.
std::string dump(const std::vector<DiscoveredServer>& servers)
{
    qor::core::Json list = qor::core::Json::array();
    for (const auto& s : servers)
        list.push_back(s.to_json());
    return qor::core::json_text::dumps(list);
}

TEST(Discovery, FindsServersOnLoopbackAndTheLocalSubnetOnly)
{
    // The first fake picks a free port and the others take the same one on different loopback
    // addresses, because a discovery scans a single port. This relies on the whole 127 range being
    // local, as on Linux.
    VisionServerFake local("127.0.0.1");
    local.answer_version("0.6.1");
    const int port = local.port();
    VisionServerFake neighbour("127.0.0.9", port);
    // A server that answers without a version is still reported, as "unknown".
    neighbour.answer_version(std::nullopt);
    VisionServerFake not_found("127.0.0.23", port);
    // The port is open, so the connection test passes, but the 404 keeps this host out of the
    // result.
    not_found.reply("/api/version", {404, "{}"});

    RecordingHooks rec("127.0.0.7");
    qor::test::LogCapture log;
    const auto found = discover_ollama(port, 1.0, rec.hooks);

    EXPECT_EQ(dump(found), R"([{"host": "http://localhost:)" + std::to_string(port)
                               + R"(", "version": "0.6.1", "ip": "127.0.0.1"}, )"
                               + R"({"host": "http://127.0.0.9:)" + std::to_string(port)
                               + R"(", "version": "unknown", "ip": "127.0.0.9"}])");
    EXPECT_TRUE(log.contains("Scanning subnet 127.0.0.0/24 for Ollama on port " + std::to_string(port) + "..."));

    // 127.0.0.1 is asked directly and left out of the scan; every other host number once.
    std::multiset<std::string> expected_connects;
    // These are 253 addresses, the machine's own .7 among them; 0 and 255 are the network and
    // broadcast numbers of a /24.
    for (int n = 2; n <= 254; ++n)
        expected_connects.insert("127.0.0." + std::to_string(n));
    EXPECT_EQ(rec.connected(), expected_connects);
    // Only hosts that accepted the connection are probed, plus the loopback address, which gets no
    // connection test first.
    EXPECT_EQ(rec.probed(), (std::multiset<std::string>{"127.0.0.1", "127.0.0.9", "127.0.0.23"}));
    for (const std::string& address : rec.all())
        EXPECT_EQ(address.rfind("127.0.0.", 0), 0u) << address;
    EXPECT_EQ(neighbour.requests("/api/version").size(), 1u);
}

TEST(Discovery, WithoutLocalAddressOnlyTheLoopbackIsProbed)
{
    // Having no address and having a text that is not an IPv4 address lead to the same outcome: no
    // subnet can be derived, so the scan is skipped while loopback is still probed.
    for (const std::optional<std::string>& local : {std::optional<std::string>(), std::optional<std::string>(""),
                                                    std::optional<std::string>("not.an.address")}) {
        VisionServerFake server;
        RecordingHooks rec(local);
        qor::test::LogCapture log;
        const auto found = discover_ollama(server.port(), 1.0, rec.hooks);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].host, "http://localhost:" + std::to_string(server.port()));
        EXPECT_EQ(found[0].version, "0.5.7");
        EXPECT_TRUE(rec.connected().empty());
        EXPECT_EQ(rec.probed(), std::multiset<std::string>{"127.0.0.1"});
        EXPECT_FALSE(log.contains("Scanning subnet"));
    }
}

TEST(Discovery, LoopbackOnlyModeNeverLeavesLoopback)
{
    // An assertion rather than an expectation: without this mode the calls at the end of the test
    // could reach out to the LAN, so the test must stop here.
    ASSERT_TRUE(qor::ai_tagging::loopback_only());
    // These hooks only record: nothing here opens a socket toward the LAN address.
    std::mutex mutex;
    std::vector<std::string> contacted;
    DiscoveryHooks hooks;
    hooks.local_ip = [] { return std::optional<std::string>("192.168.1.23"); };
    hooks.connect_test = [&](const std::string& address, int, double) {
        const std::lock_guard lock(mutex);
        contacted.push_back(address);
        return false;
    };
    hooks.probe = [&](const std::string& address, int, double) {
        const std::lock_guard lock(mutex);
        contacted.push_back(address);
        return std::optional<DiscoveredServer>();
    };
    qor::test::LogCapture log;
    // The own address is a LAN one, yet the probe of loopback is the only contact recorded. It
    // finds nothing, so the list is empty.
    EXPECT_TRUE(discover_ollama(11434, 1.0, hooks).empty());
    EXPECT_EQ(contacted, std::vector<std::string>{"127.0.0.1"});
    EXPECT_FALSE(log.contains("Scanning subnet"));

    // The real functions are called directly too, because the mode has to hold for them and not
    // just for the scan.
    EXPECT_FALSE(qor::ai_tagging::tcp_connect_test("192.168.1.23", 11434, 1.0));
    EXPECT_FALSE(qor::ai_tagging::probe_version("192.168.1.23", 11434, 1.0));
}

TEST(Discovery, HitsFollowTheOrderTheirChecksFinish)
{
    DiscoveryHooks hooks;
    hooks.local_ip = [] { return std::optional<std::string>("127.0.0.50"); };
    hooks.connect_test = [](const std::string& address, int, double) {
        // An exception from one host's check must not end the scan or lose the hits of the others.
        if (address == "127.0.0.66")
            throw std::runtime_error("socket trouble");
        return address == "127.0.0.20" || address == "127.0.0.200" || address == "127.0.0.50";
    };
    hooks.probe = [](const std::string& address, int port, double) -> std::optional<DiscoveredServer> {
        if (address == "127.0.0.1")
            return std::nullopt;
        // The lowest of the three hits is held back, so it can come last only if hits are listed
        // as they finish and not by address. The other two race each other, which is why only
        // found[2] is checked.
        if (address == "127.0.0.20")
            std::this_thread::sleep_for(300ms);
        return DiscoveredServer{"http://" + address + ":" + std::to_string(port), "1", address};
    };
    // The lambdas ignore the 0.1 s timeout, so the 300 ms probe still counts as a hit.
    const auto found = discover_ollama(4321, 0.1, hooks);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[2].ip, "127.0.0.20");
    EXPECT_EQ(found[2].host, "http://127.0.0.20:4321");
}

TEST(Discovery, DefaultRouteFromTheRoutingTable)
{
    // Three rows have the default destination of all zeros. The tun0 row has the lowest metric,
    // but its flags 0002 lack the "up" bit 0001, so it drops out; of the others eth0 wins with
    // metric 100 against 600. The last line has too few columns and must be skipped.
    const char* table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "tun0\t00000000\t01000A0A\t0002\t0\t0\t1\t00000000\t0\t0\t0\n"
        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "broken line\n";
    const auto route = qor::ai_tagging::parse_default_route(table);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->interface, "eth0");
    // The table holds the address as little-endian hex: 0100A8C0 read from its last byte is C0,
    // A8, 00, 01.
    EXPECT_EQ(route->gateway, "192.168.0.1");

    // A table with only a subnet route has no default route, so the result is empty.
    EXPECT_FALSE(qor::ai_tagging::parse_default_route(
        "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"));
    EXPECT_FALSE(qor::ai_tagging::parse_default_route(""));
}

}  // namespace
