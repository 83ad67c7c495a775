#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qor::test {

// A DCC plugin stand-in for bridge tests: a real TCP connection to 127.0.0.1 that writes and
// reads frames (4-byte big-endian length, then the body) on its own, without the program's
// protocol code, so tests compare the server's bytes with an independent reader.
class BridgeTestClient {
public:
    using Json = nlohmann::ordered_json;

    // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
    explicit BridgeTestClient(int port);
    ~BridgeTestClient();
    BridgeTestClient(const BridgeTestClient&) = delete;
    BridgeTestClient& operator=(const BridgeTestClient&) = delete;

    // Raw bytes, exactly as given. False when the connection refused them.
    bool send_raw(std::string_view bytes);
    // One frame around the body.
    bool send_frame(std::string_view body);
    // {"command": …, "payload": …[, "request_id": …]} as one frame (compact JSON).
    bool send_command(const std::string& command, const Json& payload = Json::object(),
                      const std::string& request_id = {});
    bool hello(const std::string& dcc, const std::string& renderer = "karma",
               const std::string& version = "20.5", bool usd_support = true);

    // The next frame's body, or none when the connection closes or nothing whole arrives in
    // time.
    std::optional<std::string> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next frame parsed as JSON, or none.
    std::optional<Json> read_json(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whether the server closes the connection within the time-out (frames that arrive first
    // are discarded).
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whether nothing arrives and the connection stays open for the whole wait.
    bool stays_quiet(std::chrono::milliseconds wait);

    // The local port of the connection, so "127.0.0.1:<port>" is the server's key for it.
    int local_port() const;
    std::string key() const;
    int fd() const { return m_fd; }
    void close();

private:
    // Reads exactly n bytes before the deadline into out; false on close, error or time-out.
    bool read_exact(std::string& out, std::size_t n, std::chrono::steady_clock::time_point deadline);

    int m_fd = -1;
};

}  // namespace qor::test
