#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/core/common/json_text.h"

// Finds vision-model servers on this machine and on its local /24 IPv4 network.
namespace qor::ai_tagging {

inline constexpr int DISCOVERY_PORT = 11434;
inline constexpr double DISCOVERY_TIMEOUT = 1.0;
inline constexpr int DISCOVERY_POOL_SIZE = 50;

struct DiscoveredServer {
    std::string host;     // base URL, "http://<address>:<port>" ("http://localhost:<port>" for loopback)
    std::string version;  // as the server reports it, "unknown" when it does not
    std::string ip;       // the probed address

    // {"host", "version", "ip"} in this order.
    core::Json to_json() const;
};

// Everything a discovery reaches outside itself. Each member left empty takes the real one.
struct DiscoveryHooks {
    // This machine's LAN address (dotted IPv4), or none.
    std::function<std::optional<std::string>()> local_ip;
    // Whether a TCP connection to address:port opens within the time-out.
    std::function<bool(const std::string& address, int port, double timeout)> connect_test;
    // Asks address:port for /api/version; an entry for a server that answers, else none.
    std::function<std::optional<DiscoveredServer>(const std::string& address, int port,
                                                   double timeout)> probe;
};

// Probes 127.0.0.1, then every host of the local address's /24 network that accepts a TCP
// connection on the port, DISCOVERY_POOL_SIZE at a time. The loopback entry comes first,
// then the LAN hits in the order their checks finished. With QOR_LOOPBACK_ONLY=1 in the
// environment, no candidate outside 127.0.0.0/8 is ever contacted.
std::vector<DiscoveredServer> discover_ollama(int port = DISCOVERY_PORT,
                                              double timeout = DISCOVERY_TIMEOUT,
                                              const DiscoveryHooks& hooks = {});

// The IPv4 address of the interface that carries the default route, read from the routing
// table and the interface list; no socket is opened. None without a default route.
std::optional<std::string> get_local_ip();

// The real steps of a discovery, usable one by one.
bool tcp_connect_test(const std::string& address, int port, double timeout);
std::optional<DiscoveredServer> probe_version(const std::string& address, int port, double timeout);

// The interface and gateway (dotted IPv4) of the default route with the lowest metric in the
// text of /proc/net/route, or none.
struct DefaultRoute {
    std::string interface;
    std::string gateway;
};
std::optional<DefaultRoute> parse_default_route(std::string_view route_table);

// Whether QOR_LOOPBACK_ONLY=1 is set, and whether a dotted IPv4 address lies in 127.0.0.0/8.
bool loopback_only();
bool is_loopback_ipv4(std::string_view address);

}  // namespace qor::ai_tagging
