/*
 * Finds Ollama servers on this machine and in the /24 network around its own address.
 * discover_ollama probes loopback first, then takes the local address that get_local_ip derives
 * from the kernel's route table. A pool of threads tries a TCP connection to each candidate and
 * asks for the version over HTTP only where one succeeds. The threads share an atomic index into
 * the candidates and a result list behind a mutex. Hooks can replace the three network steps, and
 * one that throws counts as no answer.
 */
#include "qor/ai_tagging/discovery.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <QNetworkInterface>

#include "qor/ai_tagging/ollama_client.h"
#include "qor/ai_tagging/server_http.h"
#include "qor/core/common/logging.h"

QOR_LOGGER("qor.ai_tagging.ollama_client")

namespace qor::ai_tagging {
namespace {

constexpr const char* LOOPBACK = "127.0.0.1";

// Accepts dotted decimal with four parts only, so a host name or "127.1" gives no value. The
// result is in network byte order.
std::optional<in_addr> parse_ipv4(std::string_view address)
{
    const std::string text(address);
    in_addr out{};
    if (inet_pton(AF_INET, text.c_str(), &out) != 1)
        return std::nullopt;
    return out;
}

// Digits without locale grouping; 16 characters hold any 32-bit int. The scan also uses it for the
// last part of an address.
std::string port_text(int port)
{
    char buf[16];
    const auto res = std::to_chars(buf, buf + sizeof(buf), port);
    return std::string(buf, res.ptr);
}

// Runs a hook and reads any error it throws as "no answer".
template <typename Result, typename Fn, typename... Args>
Result call_quietly(const Fn& fn, Result fallback, Args&&... args)
{
    try {
        return fn(std::forward<Args>(args)...);
    } catch (...) {
        // Catches everything, since an exception that left a scan thread's function would
        // terminate the process.
        return fallback;
    }
}

// Owns one socket and closes it on every return path. Copying is deleted because two owners would
// close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

core::Json DiscoveredServer::to_json() const
{
    core::Json out = core::Json::object();
    out["host"] = host;
    out["version"] = version;
    out["ip"] = ip;
    return out;
}

bool loopback_only()
{
    const char* value = std::getenv("QOR_LOOPBACK_ONLY");
    // Only the exact text "1" switches this on; "true" or an unset variable leaves it off.
    return value != nullptr && std::string_view(value) == "1";
}

bool is_loopback_ipv4(std::string_view address)
{
    const auto parsed = parse_ipv4(address);
    return parsed && (ntohl(parsed->s_addr) >> 24) == 127;
}

bool tcp_connect_test(const std::string& address, int port, double timeout)
{
    if (loopback_only() && !is_loopback_ipv4(address))
        return false;
    const auto parsed = parse_ipv4(address);
    if (!parsed || port <= 0 || port > 65535)
        return false;

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr = *parsed;

    const FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0)
        return true;
    // A non-blocking connect normally reports EINPROGRESS and completes later; any other error is
    // final.
    if (errno != EINPROGRESS)
        return false;

    // Seconds become milliseconds, capped at one hour so that the cast to int fits. NaN, infinity
    // and negative values become 0, which polls without waiting. Rounding up keeps 0.4 ms from
    // turning into 0.
    const double ms = std::isfinite(timeout) ? std::clamp(timeout * 1000.0, 0.0, 3.6e6) : 0.0;
    pollfd pfd{fd.get(), POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, static_cast<int>(std::ceil(ms)));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    // The socket also becomes ready when the connection fails, so SO_ERROR has to tell success
    // from refusal.
    int error = 0;
    socklen_t len = sizeof(error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return false;
    return error == 0;
}

std::optional<DiscoveredServer> probe_version(const std::string& address, int port, double timeout)
{
    const std::string base = "http://" + address + ":" + port_text(port);
    try {
        const net::Response response = server_http::get(base + "/api/version", timeout, MAX_VERSION_BODY);
        if (response.status != 200)
            return std::nullopt;
        const core::Json reply = core::json_text::loads(response.body);
        if (!reply.is_object())
            return std::nullopt;
        // A missing or null version still counts as a server; a value that is not a string, such
        // as 5, is kept as its JSON text.
        std::string version = "unknown";
        if (const auto it = reply.find("version"); it != reply.end() && !it->is_null())
            version = it->is_string() ? it->get<std::string>() : core::json_text::dumps(*it);
        return DiscoveredServer{base, version, address};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Returns the usable default route with the lowest metric: of 600 and 100 it takes 100, and on a
// tie the earlier line stays.
std::optional<DefaultRoute> parse_default_route(std::string_view route_table)
{
    std::istringstream in{std::string(route_table)};
    std::string line;
    std::getline(in, line);  // column names
    std::optional<DefaultRoute> best;
    unsigned long best_metric = std::numeric_limits<unsigned long>::max();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f{std::istream_iterator<std::string>(fields),
                                   std::istream_iterator<std::string>()};
        if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000")
            continue;
        unsigned long flags = 0;
        unsigned long metric = 0;
        std::uint32_t gateway = 0;
        if (std::from_chars(f[3].data(), f[3].data() + f[3].size(), flags, 16).ec != std::errc()
            || std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric).ec != std::errc()
            || std::from_chars(f[2].data(), f[2].data() + f[2].size(), gateway, 16).ec != std::errc())
            continue;
        // Bit 0x1 marks a route that is up. Testing `best` first lets the first route in even with
        // the largest possible metric.
        if ((flags & 0x1) == 0 || (best && metric >= best_metric))
            continue;
        // The kernel prints the address as a number in host byte order (little-endian here).
        in_addr gw{};
        // The text 0101A8C0 is stored in memory as the bytes C0 A8 01 01, which is 192.168.1.1.
        gw.s_addr = gateway;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &gw, text, sizeof(text));
        best = DefaultRoute{f[0], text};
        best_metric = metric;
    }
    return best;
}

std::optional<std::string> get_local_ip()
{
    std::ifstream in("/proc/net/route");
    if (!in)
        return std::nullopt;
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto route = parse_default_route(table);
    if (!route)
        return std::nullopt;

    const QNetworkInterface iface = QNetworkInterface::interfaceFromName(QString::fromStdString(route->interface));
    if (!iface.isValid())
        return std::nullopt;
    const QHostAddress gateway(QString::fromStdString(route->gateway));
    std::optional<std::string> first;
    for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
        const QHostAddress ip = entry.ip();
        if (ip.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        const std::string text = ip.toString().toStdString();
        if (gateway.protocol() == QAbstractSocket::IPv4Protocol
            && gateway.isInSubnet(ip, entry.prefixLength()))
            return text;
        if (!first)
            first = text;
    }
    return first;
}

std::vector<DiscoveredServer> discover_ollama(int port, double timeout, const DiscoveryHooks& hooks)
{
    const auto probe = hooks.probe ? hooks.probe : probe_version;
    const auto connect_test = hooks.connect_test ? hooks.connect_test : tcp_connect_test;
    const auto local_ip = hooks.local_ip ? hooks.local_ip : get_local_ip;

    std::vector<DiscoveredServer> found;
    if (auto loop = call_quietly(probe, std::optional<DiscoveredServer>(), LOOPBACK, port, timeout)) {
        loop->host = "http://localhost:" + port_text(port);
        found.push_back(std::move(*loop));
    }

    const std::optional<std::string> local = call_quietly(local_ip, std::optional<std::string>());
    if (!local || local->empty() || !parse_ipv4(*local))
        return found;
    const std::string prefix = local->substr(0, local->rfind('.'));
    if (loopback_only() && !is_loopback_ipv4(prefix + ".1")) {
        qCInfo(lc, "Not scanning subnet %s.0/24: only loopback addresses may be contacted",
               prefix.c_str());
        return found;
    }
    qCInfo(lc, "Scanning subnet %s.0/24 for Ollama on port %d...", prefix.c_str(), port);

    std::vector<std::string> candidates;
    // 0 and 255 are left out as the network and broadcast addresses of a /24. Loopback was probed
    // above and would be listed twice.
    for (int n = 1; n <= 254; ++n) {
        std::string address = prefix + "." + port_text(n);
        if (address != LOOPBACK)
            candidates.push_back(std::move(address));
    }

    std::atomic<std::size_t> next{0};
    std::mutex hits_mutex;
    std::vector<DiscoveredServer> hits;
    const auto check_host = [&]() {
        // Each fetch-and-increment hands out a different index, so no host is checked twice and a
        // slow host holds up only its own thread.
        for (std::size_t i = next++; i < candidates.size(); i = next++) {
            const std::string& address = candidates[i];
            if (!call_quietly(connect_test, false, address, port, timeout))
                continue;
            auto hit = call_quietly(probe, std::optional<DiscoveredServer>(), address, port, timeout);
            if (hit) {
                const std::lock_guard lock(hits_mutex);
                hits.push_back(std::move(*hit));
            }
        }
    };
    std::vector<std::thread> pool;
    const std::size_t workers = std::min<std::size_t>(DISCOVERY_POOL_SIZE, candidates.size());
    pool.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            pool.emplace_back(check_host);
        } catch (const std::system_error& e) {
            // Fewer threads only make the scan slower; the ones running take the rest.
            qCWarning(lc, "Discovery runs with %zu threads: %s", pool.size(), e.what());
            break;
        }
    }
    // If not even one thread could start, the calling thread does the whole scan.
    if (pool.empty())
        check_host();
    // Joining comes before `hits` is read without the lock, and before the locals that the threads
    // refer to go away.
    for (std::thread& t : pool)
        t.join();

    // Loopback stays first; the others follow in the order their probes finished, which can differ
    // between runs.
    found.insert(found.end(), std::make_move_iterator(hits.begin()), std::make_move_iterator(hits.end()));
    return found;
}

}  // namespace qor::ai_tagging
