#pragma once

// A scripted HTTP server on 127.0.0.1 (a free port) for tests of everything that talks
// HTTP: replies are set per method and path, and every request is recorded.
//
//   qor::test::HttpFake fake;
//   fake.on("GET", "/v1/catalog", qor::test::FakeReply::json(R"({"materials": []})"));
//   fake.on("GET", "/slow", [](const qor::test::RecordedRequest& r) { ... return reply; });
//   ... client calls fake.url("/v1/catalog") ...
//   EXPECT_EQ(fake.requests("/v1/catalog").size(), 1u);
//
// A path without a script answers 404. The reason phrase follows the status code (the
// server library writes the standard phrase).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::test {

struct FakeReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "application/octet-stream";

    // Waits this long before the status line is sent (a server that accepts and says nothing).
    std::chrono::milliseconds delay_before{0};
    // Sends the body in pieces of this many bytes with a pause after each (0: at once).
    std::size_t chunk_size = 0;
    std::chrono::milliseconds chunk_delay{0};
    // Announces this Content-Length; more than the body gives a truncated reply (the
    // connection closes after the body).
    std::optional<std::size_t> announced_length;
    // Adds a Content-Length header with this exact text beside the real one.
    std::optional<std::string> raw_content_length;

    static FakeReply json(std::string body, int status = 200);
    static FakeReply text(std::string body, int status = 200);
    static FakeReply redirect(std::string location, int status = 302);
    static FakeReply status_only(int status);
};

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> query;  // decoded parameters, in order
    std::string body;
    int port = 0;  // the fake's port, to tell two fakes apart in redirect tests

    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> param(std::string_view name) const;
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class HttpFake {
public:
    HttpFake();
    // Speaks https with this certificate and key (PEM files, see test_tls.h).
    HttpFake(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);
    ~HttpFake();
    HttpFake(const HttpFake&) = delete;
    HttpFake& operator=(const HttpFake&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>" ("https://" for a TLS fake)
    std::string base_url() const;
    std::string url(std::string_view path_and_query) const;

    // The same reply to every request of that method and path (query ignored).
    void on(const std::string& method, const std::string& path, FakeReply reply);
    // Replies made by the handler; it runs on a server thread.
    void on(const std::string& method, const std::string& path, FakeHandler handler);
    // The replies in turn, the last one repeated once the list is used up.
    void sequence(const std::string& method, const std::string& path, std::vector<FakeReply> replies);

    // Every request received so far, in order of arrival; or those of one path.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& path) const;
    void clear_requests();

private:
    void start();

    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace qor::test
