/*
 * Talks to a server on the loopback address over one blocking TCP socket. Sending narrows from
 * command to frame to raw bytes, so a test can enter at any level and send malformed input through
 * the lowest. Reading goes the other way: exact byte counts become a frame, and a frame becomes
 * JSON. The calls share the descriptor m_fd, which the constructor opens and close() sets back to
 * -1.
 */
#include "tests/support/bridge_client.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qor::test {

BridgeTestClient::BridgeTestClient(int port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::runtime_error("socket: " + std::system_category().message(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close() may change errno, so the connect error is saved first. The descriptor is
        // released here because no destructor runs for an object whose constructor throws.
        const int error = errno;
        close();
        throw std::runtime_error("connect: " + std::system_category().message(error));
    }
}

BridgeTestClient::~BridgeTestClient()
{
    close();
}

void BridgeTestClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Makes a second call harmless, such as the destructor's after a test has closed the
    // connection itself.
    m_fd = -1;
}

bool BridgeTestClient::send_raw(std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from the offset reached.
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which would end the process.
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool BridgeTestClient::send_frame(std::string_view body)
{
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame;
    // Each cast keeps the low eight bits of the shifted length: a body of 300 bytes gives 0, 0, 1,
    // 44.
    frame += static_cast<char>(length >> 24);
    frame += static_cast<char>(length >> 16);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length);
    frame += body;
    return send_raw(frame);
}

bool BridgeTestClient::send_command(const std::string& command, const Json& payload, const std::string& request_id)
{
    Json body = {{"command", command}, {"payload", payload}};
    if (!request_id.empty())
        body["request_id"] = request_id;
    return send_frame(body.dump());
}

bool BridgeTestClient::hello(const std::string& dcc, const std::string& renderer, const std::string& version,
                             bool usd_support)
{
    return send_command("hello", {{"dcc", dcc}, {"renderer", renderer}, {"version", version}, {"usd_support", usd_support}});
}

bool BridgeTestClient::read_exact(std::string& out, std::size_t n, std::chrono::steady_clock::time_point deadline)
{
    out.clear();
    out.reserve(n);
    char buffer[65536];
    while (out.size() < n) {
        // Recomputed on each pass so that piecemeal arrival cannot stretch the wait. Stopping at
        // zero also keeps a negative value from poll, which would wait without limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{m_fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // Asks for no more than is still lacking, so bytes of the next frame stay in the socket.
        const std::size_t want = std::min(sizeof buffer, n - out.size());
        const ssize_t got = ::recv(m_fd, buffer, want, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

std::optional<std::string> BridgeTestClient::read_frame(std::chrono::milliseconds timeout)
{
    // Header and body share one deadline: of 5 seconds, a header that takes 2 leaves the body 3.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string header;
    if (!read_exact(header, 4, deadline))
        return std::nullopt;
    std::uint32_t length = 0;
    for (const char byte : header)
        length = (length << 8) | static_cast<unsigned char>(byte);
    std::string body;
    if (!read_exact(body, length, deadline))
        return std::nullopt;
    return body;
}

std::optional<BridgeTestClient::Json> BridgeTestClient::read_json(std::chrono::milliseconds timeout)
{
    const auto body = read_frame(timeout);
    if (!body)
        return std::nullopt;
    // A malformed body throws from parse, so an empty result means that no whole frame came.
    return Json::parse(*body);
}

bool BridgeTestClient::wait_closed(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{m_fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close, and an error such as a reset counts as closed too. EINTR and
        // EAGAIN say nothing about the peer, so they go round again.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

bool BridgeTestClient::stays_quiet(std::chrono::milliseconds wait)
{
    pollfd pfd{m_fd, POLLIN, 0};
    // A close by the peer also makes the socket readable, so it gives false just as data does.
    return ::poll(&pfd, 1, static_cast<int>(wait.count())) == 0;
}

int BridgeTestClient::local_port() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string BridgeTestClient::key() const
{
    return "127.0.0.1:" + std::to_string(local_port());
}

}  // namespace qor::test
