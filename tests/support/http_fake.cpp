/*
 * Runs a cpp-httplib server on its own thread and answers requests from a table keyed by method
 * and path. The routes all lead to State::handle, which records the request, looks up its script
 * and turns the resulting FakeReply into a response, whole or in timed pieces. Test and server
 * threads meet in State, where a mutex guards the table and the log and an atomic flag cuts waits
 * short at shutdown. The server is started by the constructor, so scripts are added while it runs.
 */
#include "tests/support/http_fake.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace qor::test {

namespace {

// Header names are case-insensitive in HTTP. The casts keep tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Turns "a%20b+c" into "a b c". A percent sign without two hex digits after it is kept, so "100%"
// stays as it is.
std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1]))
                   && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Keeps repeated names in order, gives a name without "=" an empty value and drops empty items:
// "a=1&&b&a=2" yields a=1, b with nothing, a=2.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        if (!item.empty()) {
            const auto eq = item.find('=');
            // Decoding comes after the split, so an encoded "&" or "=" inside a value is not taken
            // for a separator.
            out.emplace_back(percent_decode(item.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1)));
        }
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace

FakeReply FakeReply::json(std::string body, int status)
{
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = "application/json";
    return reply;
}

FakeReply FakeReply::text(std::string body, int status)
{
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = "text/plain";
    return reply;
}

FakeReply FakeReply::redirect(std::string location, int status)
{
    FakeReply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

FakeReply FakeReply::status_only(int status)
{
    FakeReply reply;
    reply.status = status;
    return reply;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return std::nullopt;
}

// Names must match exactly here, unlike header names, and the first of several equal names wins.
std::optional<std::string> RecordedRequest::param(std::string_view name) const
{
    for (const auto& [key, value] : query) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

struct HttpFake::State {
    // Must stay declared before server, which is bound to the object it owns: members are
    // initialised in order of declaration.
    std::unique_ptr<httplib::Server> owned;
    httplib::Server& server;
    bool tls = false;
    std::thread thread;
    int port = 0;
    std::atomic<bool> stopping{false};

    explicit State(std::unique_ptr<httplib::Server> s, bool is_tls)
        : owned(std::move(s))
        , server(*owned)
        , tls(is_tls)
    {
    }

    // Guards handlers and log. It is not held while a handler runs.
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, FakeHandler> handlers;
    std::vector<RecordedRequest> log;

    // Sleeps in short slices so that a stopping fake never waits out a long delay.
    void pause(std::chrono::milliseconds duration) const
    {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (!stopping && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void handle(const httplib::Request& req, httplib::Response& res)
    {
        RecordedRequest record;
        record.method = req.method;
        record.target = req.target;
        const auto question = req.target.find('?');
        record.path = req.target.substr(0, question);
        if (question != std::string::npos)
            record.query = parse_query(std::string_view(req.target).substr(question + 1));
        for (const auto& [name, value] : req.headers)
            record.headers.emplace_back(name, value);
        record.body = req.body;
        record.port = port;

        FakeHandler handler;
        {
            // The request is logged before the lookup, so one without a script is recorded too.
            // Copying the handler out lets it run unlocked: a slow one does not hold up other
            // requests, and it may call on() or requests() itself without a deadlock.
            std::lock_guard lock(mutex);
            log.push_back(record);
            // HEAD uses the script of GET, while the log keeps the method as received.
            const auto it = handlers.find({req.method == "HEAD" ? std::string("GET") : req.method, record.path});
            if (it != handlers.end())
                handler = it->second;
        }
        FakeReply reply = handler ? handler(record) : FakeReply::text("not found", 404);

        pause(reply.delay_before);
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name, value);
        if (reply.raw_content_length)
            res.set_header("Content-Length", *reply.raw_content_length);

        const bool plain = reply.chunk_size == 0 && !reply.announced_length;
        if (plain) {
            // An empty reply with status 200 still gets its content type; other empty replies,
            // such as redirects, go without one.
            if (!reply.body.empty() || reply.status == 200)
                res.set_content(reply.body, reply.content_type.c_str());
            return;
        }
        // The library calls the provider after this function has returned, so the reply has to
        // live in storage that the lambda shares.
        auto shared = std::make_shared<FakeReply>(std::move(reply));
        // With 100 announced and a body of 40, the provider is called again at offset 40 and
        // returns false, which ends the connection 60 bytes short.
        const std::size_t length = shared->announced_length.value_or(shared->body.size());
        res.set_content_provider(length, shared->content_type.c_str(),
                                 [this, shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (stopping || offset >= shared->body.size())
                                         return false;  // closes the connection: a cut-off body
                                     // A body of 10 with a chunk size of 4 goes out as 4, 4 and 2
                                     // bytes. A size of 0 sends all that is left in one piece.
                                     const std::size_t piece = shared->chunk_size == 0
                                         ? shared->body.size() - offset
                                         : std::min(shared->chunk_size, shared->body.size() - offset);
                                     if (!sink.write(shared->body.data() + offset, piece))
                                         return false;
                                     pause(shared->chunk_delay);
                                     return true;
                                 });
    }
};

HttpFake::HttpFake()
    : m_state(std::make_shared<State>(std::make_unique<httplib::Server>(), false))
{
    start();
}

HttpFake::HttpFake(const std::filesystem::path& cert_file, const std::filesystem::path& key_file)
    : m_state(std::make_shared<State>(
          std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str()), true))
{
    // The library reports a bad certificate or key through is_valid rather than by throwing, so it
    // is checked before the server starts.
    if (!m_state->server.is_valid())
        throw std::runtime_error("The TLS fake could not load its certificate");
    start();
}

void HttpFake::start()
{
    // The routes capture a plain pointer because State owns the server that stores them; a shared
    // pointer would form a cycle and keep both alive. The destructor joins the thread before it
    // lets State go.
    State* state = m_state.get();
    const auto handler = [state](const httplib::Request& req, httplib::Response& res) { state->handle(req, res); };
    state->server.Get(".*", handler);
    state->server.Post(".*", handler);
    state->server.Put(".*", handler);
    state->server.Delete(".*", handler);
    state->server.Patch(".*", handler);
    // One request per connection: a fake then stops at once instead of waiting out idle
    // keep-alive connections of the client under test.
    state->server.set_keep_alive_max_count(1);
    state->server.set_read_timeout(5, 0);
    state->server.set_write_timeout(5, 0);
    // Binding on the caller's thread makes the port known before any request, and lets a failure
    // throw from the constructor.
    state->port = state->server.bind_to_any_port("127.0.0.1");
    if (state->port <= 0)
        throw std::runtime_error("The HTTP fake could not bind to 127.0.0.1");
    state->thread = std::thread([state] { state->server.listen_after_bind(); });
    // Gives the new thread up to 1000 short sleeps to report that it is running, so that clients
    // normally find the server ready.
    for (int i = 0; i < 1000 && !state->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpFake::~HttpFake()
{
    // Set before the stop so that pauses and chunked bodies end early and the join does not wait
    // out a scripted delay. The join itself is needed because destroying a joinable std::thread
    // ends the process.
    m_state->stopping = true;
    m_state->server.stop();
    if (m_state->thread.joinable())
        m_state->thread.join();
}

int HttpFake::port() const
{
    return m_state->port;
}

std::string HttpFake::base_url() const
{
    return std::string(m_state->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_state->port);
}

std::string HttpFake::url(std::string_view path_and_query) const
{
    return base_url() + std::string(path_and_query);
}

void HttpFake::on(const std::string& method, const std::string& path, FakeReply reply)
{
    // Returns a fresh copy for each request, which handle can then move from.
    on(method, path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void HttpFake::on(const std::string& method, const std::string& path, FakeHandler handler)
{
    std::lock_guard lock(m_state->mutex);
    // Replaces an earlier script for the same method and path. A request already past its lookup
    // finishes with the old one.
    m_state->handlers[{method, path}] = std::move(handler);
}

void HttpFake::sequence(const std::string& method, const std::string& path, std::vector<FakeReply> replies)
{
    if (replies.empty())
        throw std::invalid_argument("HttpFake::sequence needs at least one reply");
    // handle copies the handler for each request, so the list and the counter are shared between
    // copies; a counter held by value would start again at 0 each time.
    auto shared = std::make_shared<std::vector<FakeReply>>(std::move(replies));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    on(method, path, [shared, next](const RecordedRequest&) {
        const std::size_t index = next->fetch_add(1);
        // Two replies answer four requests with 0, 1, 1, 1. The atomic counter gives simultaneous
        // requests different positions.
        return (*shared)[std::min(index, shared->size() - 1)];
    });
}

std::vector<RecordedRequest> HttpFake::requests() const
{
    // The copy is made under the lock, so the caller can go through it while more requests arrive.
    std::lock_guard lock(m_state->mutex);
    return m_state->log;
}

std::vector<RecordedRequest> HttpFake::requests(const std::string& path) const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& record : m_state->log) {
        // The stored path has no query, so "/a" also finds "/a?x=1", whatever the method.
        if (record.path == path)
            out.push_back(record);
    }
    return out;
}

void HttpFake::clear_requests()
{
    std::lock_guard lock(m_state->mutex);
    // Only the log is emptied: scripts stay, and a sequence goes on from where it was.
    m_state->log.clear();
}

}  // namespace qor::test
