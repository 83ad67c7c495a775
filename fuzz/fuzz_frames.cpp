// libFuzzer target for what the bridge reads from a DCC client.
//
// Each input is checked twice:
// 1. As one frame body: decode_message either refuses it with ProtocolError or yields a
//    message that encodes and decodes back to itself.
// 2. As the whole byte stream of one connection to a running BridgeServer on 127.0.0.1: the
//    bytes are written, the writing side is shut, and the server must read, answer and close
//    the connection within a few seconds without crashing.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>

#include "qor/server/bridge.h"
#include "qor/server/protocol.h"

namespace {

using qor::server::BridgeServer;
using qor::server::Message;

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

BridgeServer& server()
{
    static BridgeServer* instance = [] {
        qInstallMessageHandler(quiet);
        auto* s = new BridgeServer(0);
        qor::server::BridgeTiming timing;
        timing.send_timeout = std::chrono::milliseconds(500);
        s->set_timing(timing);
        s->start();
        if (!s->is_running())
            std::abort();
        return s;
    }();
    return *instance;
}

void check_round_trip(std::string_view body)
{
    Message msg;
    try {
        msg = qor::server::decode_message(body);
    } catch (const qor::server::ProtocolError&) {
        return;
    }
    if (msg.request_id && msg.request_id->empty())
        msg.request_id.reset();  // an empty request id is not written
    const std::string frame = qor::server::encode_message(msg);
    if (qor::server::decode_length(std::string_view(frame).substr(0, 4)) != frame.size() - 4)
        std::abort();
    if (!(qor::server::decode_message(std::string_view(frame).substr(4)) == msg))
        std::abort();
}

void check_connection(std::string_view bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server().port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        std::abort();

    std::size_t sent = 0;
    char sink[65536];
    if (bytes.empty())
        ::shutdown(fd, SHUT_WR);
    // Write and read at once: the server answers hellos and captures as it goes.
    while (true) {
        pollfd pfd{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
        if (::poll(&pfd, 1, 5000) <= 0)
            std::abort();  // the server neither read nor closed: a hang
        if (pfd.revents & POLLIN) {
            const ssize_t got = ::recv(fd, sink, sizeof sink, 0);
            if (got <= 0)
                break;  // the server closed the connection
        }
        if (sent < bytes.size() && (pfd.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;  // already closed by the server
            if (sent == bytes.size())
                ::shutdown(fd, SHUT_WR);
        }
        if (pfd.revents & (POLLERR | POLLHUP))
            break;
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_round_trip(input);
    check_connection(input);
    return 0;
}
