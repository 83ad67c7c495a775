#pragma once

// A vision-model server on a loopback address for the AI tagging tests. It answers the three
// calls the program makes (/api/version, /api/tags, /api/generate) as scripted and records
// every request. Several fakes can share one port on different 127.0.0.x addresses, so a
// discovery scan of 127.0.0.0/24 finds each of them.
//
//   qor::test::VisionServerFake server;                       // 127.0.0.1, a free port
//   server.list_models({"qwen3-vl:2b"});
//   server.answer_generate("Tags: oak, rough wood");
//   OllamaClient client(server.base_url(), "qwen3-vl:2b", 5);

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor::test {

class VisionServerFake {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        std::chrono::milliseconds delay{0};  // before the reply starts
        std::vector<std::pair<std::string, std::string>> headers;
    };
    struct Request {
        std::string method;
        std::string path;
        std::string body;
    };

    // Listens on address:port (a free port when 0). Throws when it cannot bind.
    explicit VisionServerFake(const std::string& address = "127.0.0.1", int port = 0);
    ~VisionServerFake();
    VisionServerFake(const VisionServerFake&) = delete;
    VisionServerFake& operator=(const VisionServerFake&) = delete;

    int port() const;
    const std::string& address() const;
    // "http://<address>:<port>"
    std::string base_url() const;

    // /api/version: {"version": v}, or {} for none. Answers "0.5.7" until told otherwise.
    void answer_version(const std::optional<std::string>& version);
    // /api/tags: {"models": [{"name": n, ...}, ...]}; empty at first.
    void list_models(const std::vector<std::string>& names);
    // /api/generate: {"model": ..., "response": text, "done": true}.
    void answer_generate(const std::string& text);
    // Any reply for one of the three paths.
    void reply(const std::string& path, Reply reply);
    // Replies for one path in turn, one per request; once they are used up the standing reply
    // answers again.
    void replies_in_turn(const std::string& path, std::vector<Reply> replies);
    // An /api/generate reply with that response text, for replies_in_turn.
    static Reply generated(const std::string& text, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    std::vector<Request> requests() const;
    std::vector<Request> requests(const std::string& path) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace qor::test
