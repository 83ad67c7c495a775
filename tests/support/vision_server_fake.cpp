/*
 * Runs an HTTP server on its own thread and answers from scripted replies. One handler serves GET
 * and POST: it records the request and picks a reply under the mutex, then waits out the delay and
 * fills the response without holding it. Tests change the scripts and read the requests under the
 * same mutex, so they can do both while the server runs. The destructor raises the stopping flag,
 * stops the server and joins the thread, in that order.
 */
#include "tests/support/vision_server_fake.h"

#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace qor::test {

// The mutex guards replies, in_turn, requests and stopping once the server thread runs. The
// address and port are set before that thread starts and only read afterwards, so they need no
// lock.
struct VisionServerFake::State {
    httplib::Server server;
    std::thread thread;
    std::string address;
    int port = 0;
    mutable std::mutex mutex;
    std::map<std::string, Reply> replies;
    std::map<std::string, std::deque<Reply>> in_turn;
    std::vector<Request> requests;
    bool stopping = false;
};

namespace {

std::string json_text(const nlohmann::ordered_json& value)
{
    return value.dump();
}

}  // namespace

VisionServerFake::VisionServerFake(const std::string& address, int port)
    : m_state(std::make_shared<State>())
{
    State& s = *m_state;
    s.address = address;
    s.replies["/api/version"] = Reply{200, json_text({{"version", "0.5.7"}})};
    s.replies["/api/tags"] = Reply{200, json_text({{"models", nlohmann::ordered_json::array()}})};
    s.replies["/api/generate"] = Reply{200, json_text({{"response", ""}, {"done", true}})};

    // The handler keeps a plain pointer to the state, which stays valid because the destructor
    // joins the server thread before m_state is released.
    const auto handle = [state = m_state.get()](const httplib::Request& req, httplib::Response& res) {
        Reply reply;
        {
            const std::lock_guard lock(state->mutex);
            // Recorded before the lookup, so requests answered with 404 show up in requests() too.
            state->requests.push_back({req.method, req.path, req.body});
            const auto it = state->replies.find(req.path);
            const char* expected = req.path == "/api/generate" ? "POST" : "GET";
            // A path needs a standing reply to be served at all, even if replies are queued for it
            // in in_turn. A known path asked with the wrong method also gets 404.
            if (it == state->replies.end() || req.method != expected) {
                res.status = 404;
                res.set_content("{\"error\": \"not found\"}", "application/json");
                return;
            }
            reply = it->second;
            // Queued replies go ahead of the standing one: with two queued, the first two requests
            // take them and the third gets the standing reply.
            if (auto turn = state->in_turn.find(req.path); turn != state->in_turn.end() && !turn->second.empty()) {
                reply = std::move(turn->second.front());
                turn->second.pop_front();
            }
        }
        // Sleeps in short steps so that stopping the fake never waits out a long delay.
        const auto until = std::chrono::steady_clock::now() + reply.delay;
        // The lock is held only for the check, so other requests proceed during a delay. A delay
        // of zero skips the loop.
        while (std::chrono::steady_clock::now() < until) {
            {
                const std::lock_guard lock(state->mutex);
                if (state->stopping)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name, value);
        // A 204 response carries no body, so an empty one gets no content or content type; other
        // statuses get both set, even when the body is empty.
        if (!reply.body.empty() || reply.status != 204)
            res.set_content(reply.body, reply.content_type);
    };
    s.server.Get(".*", handle);
    s.server.Post(".*", handle);

    // One request per connection, so that stopping never waits out an idle connection.
    s.server.set_keep_alive_max_count(1);

    // Binding happens here and not on the server thread, so the port is known and a failure throws
    // to the caller.
    if (port == 0) {
        s.port = s.server.bind_to_any_port(address);
        if (s.port <= 0)
            throw std::runtime_error("vision fake cannot bind " + address);
    } else {
        if (!s.server.bind_to_port(address, port))
            throw std::runtime_error("vision fake cannot bind " + address + ":" + std::to_string(port));
        s.port = port;
    }
    // listen_after_bind blocks until the server stops, hence the thread. The wait below gives up
    // after 2000 steps of at least 1 ms and carries on without an error.
    s.thread = std::thread([state = m_state.get()] { state->server.listen_after_bind(); });
    // stop() only reaches a server that is already listening.
    for (int i = 0; i < 2000 && !s.server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

VisionServerFake::~VisionServerFake()
{
    {
        // The flag must be up before the join, or a handler in a long delay would hold it up.
        const std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->server.stop();
    if (m_state->thread.joinable())
        m_state->thread.join();
}

int VisionServerFake::port() const
{
    return m_state->port;
}

const std::string& VisionServerFake::address() const
{
    return m_state->address;
}

std::string VisionServerFake::base_url() const
{
    return "http://" + m_state->address + ":" + std::to_string(m_state->port);
}

void VisionServerFake::answer_version(const std::optional<std::string>& version)
{
    // Starts as an explicit object because a default json value would print as null, not {}.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (version)
        body["version"] = *version;
    reply("/api/version", Reply{200, json_text(body)});
}

void VisionServerFake::list_models(const std::vector<std::string>& names)
{
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const std::string& name : names)
        models.push_back({{"name", name}, {"model", name}, {"size", 1894000000}});
    reply("/api/tags", Reply{200, json_text({{"models", models}})});
}

void VisionServerFake::answer_generate(const std::string& text)
{
    reply("/api/generate", Reply{200, json_text({{"model", "fake"}, {"response", text}, {"done", true}})});
}

// Replaces the standing reply only; replies still queued for the path are used first.
void VisionServerFake::reply(const std::string& path, Reply reply)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->replies[path] = std::move(reply);
}

void VisionServerFake::replies_in_turn(const std::string& path, std::vector<Reply> replies)
{
    const std::lock_guard lock(m_state->mutex);
    auto& queue = m_state->in_turn[path];
    // assign drops whatever was left from an earlier call for this path.
    queue.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

VisionServerFake::Reply VisionServerFake::generated(const std::string& text, std::chrono::milliseconds delay)
{
    return Reply{200, json_text({{"model", "fake"}, {"response", text}, {"done", true}}), "application/json", delay};
}

std::vector<VisionServerFake::Request> VisionServerFake::requests() const
{
    // The copy is made under the lock, so the caller can walk it while new requests arrive.
    const std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

std::vector<VisionServerFake::Request> VisionServerFake::requests(const std::string& path) const
{
    std::vector<Request> out;
    // requests() returns a copy that lives through the loop, so entries can be moved out of it
    // without touching the record.
    for (Request& r : requests()) {
        if (r.path == path)
            out.push_back(std::move(r));
    }
    return out;
}

}  // namespace qor::test
