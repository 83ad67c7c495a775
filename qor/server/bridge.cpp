/*
 * Accepts DCC clients on a loopback TCP port, reads framed messages from them and sends materials
 * back. start() opens the socket and launches an accept thread and a heartbeat monitor; each
 * accepted client enters a shared table and gets a detached reader thread, which decodes frames
 * and hands them to a handler by command. The threads share one State through shared pointers, so
 * it outlives the server object if a thread is still running. Removal from the table goes through
 * disconnect_client, where the erase under the table lock decides which thread does the cleanup.
 * Network and catalogue calls are made after that lock is released. stop() clears the running
 * flag, wakes the sleepers, drops the clients and then waits a bounded time for the two workers.
 */
#include "qor/server/bridge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"

QOR_LOGGER("qor.server.bridge")

namespace qor::server {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Texture roles that are never sent to a DCC.
constexpr std::string_view NON_SHADER_ROLES[] = {"glossiness"};

// Length of the kernel's queue of connections waiting to be accepted; the number of clients served
// at once is limited separately by MAX_CLIENTS in accept_loop.
constexpr int LISTEN_BACKLOG = 5;
// handle_hello applies these limits before the values reach the table, the catalogue or a signal.
constexpr std::size_t MAX_DCC_CHARS = 64;
constexpr std::size_t MAX_RENDERER_CHARS = 64;
constexpr std::size_t MAX_VERSION_CHARS = 32;

// The error number is passed in because errno may be overwritten by any later call; callers read
// it first.
std::string errno_text(int error)
{
    return std::system_category().message(error);
}

QString qtext(const std::string& text)
{
    return QString::fromStdString(text);
}

// The catalogue's connections table behind the bridge's view of it.
class DatabaseConnections : public ConnectionCatalogue {
public:
    explicit DatabaseConnections(std::shared_ptr<core::Database> db) : m_db(std::move(db)) {}

    void clear_connections() override { m_db->clear_connections(); }
    std::int64_t add_connection(const std::string& dcc_type, const std::optional<std::string>& renderer,
                                const std::optional<std::string>& dcc_version, bool usd_support) override
    {
        return m_db->add_connection(dcc_type, renderer, dcc_version, usd_support);
    }
    void update_heartbeat(std::int64_t connection_id) override { m_db->update_heartbeat(connection_id); }
    void remove_connection(std::int64_t connection_id) override { m_db->remove_connection(connection_id); }

private:
    std::shared_ptr<core::Database> m_db;
};

// One accepted connection. The table, its reader thread and any sender holding a snapshot
// share it; the socket is closed when the last of them lets go, so its handle is never
// reused while someone may still read from or write to it.
struct ConnectedClient {
    ConnectedClient(int fd, std::string host, int port)
        : conn(fd), address(std::move(host), port),
          key(address.first + ":" + std::to_string(address.second)),
          last_heartbeat(SteadyClock::now())
    {
    }
    ~ConnectedClient() { ::close(conn); }
    ConnectedClient(const ConnectedClient&) = delete;
    ConnectedClient& operator=(const ConnectedClient&) = delete;

    // Ends the connection for both directions: wakes a blocked read and fails a blocked
    // send at once, without closing the handle under their feet.
    void shut() const { ::shutdown(conn, SHUT_RDWR); }

    // This and the next two members are const, so threads may read them without the table lock.
    const int conn;
    const std::pair<std::string, int> address;
    const std::string key;

    // Written and read under the server's table lock.
    std::string dcc_type;
    std::string renderer;
    std::string dcc_version;
    bool usd_support = false;
    // Empty until handle_hello has stored a catalogue row for this client; without it, heartbeats
    // and drops leave the catalogue alone.
    std::optional<std::int64_t> connection_id;
    SteadyClock::time_point last_heartbeat;

    // Held from the first byte of a frame to its last, so frames never interleave.
    std::mutex send_lock;
};

using ClientPtr = std::shared_ptr<ConnectedClient>;

// The listening socket of one run and the event that wakes its accept thread. Closed when
// both the server and the accept thread have let go.
struct Listener {
    Listener(int listen_fd, int wake_fd) : fd(listen_fd), wake_fd(wake_fd) {}
    ~Listener()
    {
        ::close(fd);
        ::close(wake_fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Nobody reads the event back, so it stays readable and the accept thread sees it however late
    // it polls. The shutdown also ends an accept call that is already blocking because the
    // connection poll() announced has gone.
    void wake() const
    {
        // An eventfd accepts writes of an eight-byte integer, which it adds to its counter.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
        ::shutdown(fd, SHUT_RDWR);
    }

    const int fd;
    const int wake_fd;
};

// A plain thread whose end can be awaited with a bound.
struct Worker {
    // Must not be joinable when a new thread is assigned to it, or the program terminates;
    // join_bounded leaves it that way on both of its paths.
    std::thread thread;
    std::shared_future<void> done;
};

void set_thread_name(const std::string& name)
{
    // The system keeps 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Runs body on a new thread named name. An error that escapes body ends that thread only
// and is written to standard error.
template <typename Body>
std::thread start_thread(std::string name, Body body, std::shared_ptr<std::promise<void>> done = {})
{
    // The thread owns its name, body and promise, so nothing it uses depends on the caller's
    // stack. If the thread cannot be created, std::system_error reaches the caller.
    return std::thread([name = std::move(name), body = std::move(body), done = std::move(done)]() mutable {
        set_thread_name(name);
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Exception in thread %s: %s\n", name.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "Exception in thread %s\n", name.c_str());
        }
        // Set after the catch blocks, so a body that threw also counts as finished and
        // join_bounded does not wait for its full bound.
        if (done)
            done->set_value();
    });
}

template <typename Body>
Worker start_worker(std::string name, Body body)
{
    auto done = std::make_shared<std::promise<void>>();
    Worker worker;
    // The future has to be taken before the promise is moved into the thread.
    worker.done = done->get_future().share();
    worker.thread = start_thread(std::move(name), std::move(body), std::move(done));
    return worker;
}

// std::thread has no timed join, so the wait is on the future and the join follows once the body
// is over. A worker that was never started, or was already joined or detached, is skipped.
void join_bounded(Worker& worker, std::chrono::milliseconds bound)
{
    if (!worker.thread.joinable())
        return;
    if (worker.done.wait_for(bound) == std::future_status::ready)
        worker.thread.join();
    else
        worker.thread.detach();  // it holds the shared state and ends by itself
}

// A hello value as text: text as it is, a number as its decimal text, anything else as its
// JSON text; then cut to its first max_chars code points.
std::string hello_text(const core::Json& value, std::size_t max_chars)
{
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else {
        core::json_text::DumpOptions options;
        // Keeps non-ASCII characters as they are, so the cut below counts characters and not the
        // pieces of their escape sequences.
        options.ensure_ascii = false;
        text = core::json_text::dumps(value, options);
    }
    return core::pytext::left(text, max_chars);
}

// The whole frame into the socket within the time-out; the socket stays blocking for the
// reader, so each write here is non-blocking and waits for room with poll().
std::optional<std::string> write_all(int fd, std::string_view frame, std::chrono::milliseconds timeout)
{
    // One deadline covers the whole frame, so a peer that takes a few bytes at a time cannot
    // stretch the time-out with each partial write.
    const auto deadline = SteadyClock::now() + timeout;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the whole process.
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno_text(errno);
        // The cast drops fractions, so less than one whole millisecond left counts as timed out.
        // This check comes after a send attempt, so a frame that fits the socket buffer goes out
        // even with a time-out of zero.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0)
            return std::string("send timed out");
        pollfd pfd{fd, POLLOUT, 0};
        // poll() takes an int, so one wait is capped at 60 seconds and the loop works out the rest
        // again: a 90 second time-out waits up to 60 seconds, then up to 30.
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR)
            return errno_text(errno);
        // When POLLOUT is set as well, the loop goes round once more and send() reports the
        // precise error.
        if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLOUT))
            return std::string("connection closed");
    }
    return std::nullopt;
}

}  // namespace

struct BridgeServer::State {
    explicit State(BridgeServer* owner, int port) : requested_port(port), owner(owner) {}

    const int requested_port;
    // The port the kernel really bound, which differs from requested_port when that is 0.
    std::atomic<int> bound_port{0};
    BridgeTiming timing;

    // Set by start(), cleared by stop(); a thread of an earlier run also ends when the run
    // number has moved on.
    std::atomic<bool> running{false};
    // Grows by one with each successful socket setup in start(), so a thread left over from run 1
    // sees 2 here after a restart and ends, although running is true again.
    std::atomic<std::uint64_t> run{0};
    bool active(std::uint64_t my_run) const { return running.load() && run.load() == my_run; }

    // The client table, in connection order, and every client's registration fields.
    mutable std::mutex mutex;
    // Searched linearly, which is cheap because accept_loop keeps it to MAX_CLIENTS entries. The
    // order also decides which client send_to_dcc tries first.
    std::vector<std::pair<std::string, ClientPtr>> clients;

    mutable std::mutex db_mutex;
    std::shared_ptr<ConnectionCatalogue> db;
    // Hands out a shared pointer, so the catalogue stays alive through a call even if
    // set_database() swaps it meanwhile, and no lock is held during that call.
    std::shared_ptr<ConnectionCatalogue> database() const
    {
        std::lock_guard lock(db_mutex);
        return db;
    }

    // Wakes the monitor between its sweeps.
    std::mutex wake_mutex;
    // Waiters test active() under wake_mutex; the accept thread also sleeps here after a temporary
    // accept error.
    std::condition_variable wake;

    // Owner thread only.
    std::shared_ptr<Listener> listener;
    Worker accept_worker;
    Worker monitor_worker;

    // The object whose signals the threads emit; cleared when it is destroyed, so threads
    // that outlive it emit nothing.
    std::shared_mutex owner_mutex;
    BridgeServer* owner;

    // The shared lock lets several threads emit at once and is held through the emit, so the
    // destructor's exclusive lock waits until no thread is using owner.
    template <typename Emit>
    void emit_signal(Emit&& emit_it)
    {
        std::shared_lock lock(owner_mutex);
        if (owner != nullptr)
            emit_it(owner);
    }

    // The copied pointers keep the clients alive, so callers can work through the list while other
    // threads, or they themselves, erase entries from the table.
    std::vector<std::pair<std::string, ClientPtr>> snapshot() const
    {
        std::lock_guard lock(mutex);
        return clients;
    }
    std::size_t client_count() const
    {
        std::lock_guard lock(mutex);
        return clients.size();
    }
};

namespace {

using State = BridgeServer::State;
using StatePtr = std::shared_ptr<State>;

// The drop: takes the client out of the table (only the thread that gets it goes on), ends
// its connection, deletes its connections row and, with notice, reports a registered client
// as gone. With `only`, a different client under the same key is left alone.
void disconnect_client(State& st, const std::string& key, bool notify = true,
                       const ConnectedClient* only = nullptr)
{
    // Keeps the client alive after the erase, which may drop the table's reference, the last one
    // elsewhere.
    ClientPtr client;
    std::string dcc_type;
    std::optional<std::int64_t> connection_id;
    {
        std::lock_guard lock(st.mutex);
        const auto it = std::find_if(st.clients.begin(), st.clients.end(),
                                     [&](const auto& entry) { return entry.first == key; });
        // A second caller finds no entry and returns, so the row removal and the notice happen
        // once per client. The pointer in only is compared and not dereferenced, so it may belong
        // to a client that is already gone.
        if (it == st.clients.end() || (only != nullptr && it->second.get() != only))
            return;
        client = it->second;
        st.clients.erase(it);
        // Copied under the lock because a hello on the reader thread may still be writing these
        // fields.
        dcc_type = client->dcc_type;
        connection_id = client->connection_id;
    }
    // Wakes the client's reader, whose own call to this function then finds nothing to do.
    client->shut();
    if (connection_id) {
        if (const auto db = st.database()) {
            try {
                // A failure here is logged and swallowed so that the disconnect notice below still
                // goes out.
                db->remove_connection(*connection_id);
            } catch (const std::exception& e) {
                qCWarning(lc, "Could not remove the connection row of %s: %s", key.c_str(), e.what());
            }
        }
    }
    // Clients dropped while the server stops go without notice, also when their own reader
    // thread sees the stop first and drops them before stop() gets to them.
    if (notify && !dcc_type.empty() && st.running.load()) {
        qCInfo(lc, "DCC disconnected: %s", dcc_type.c_str());
        st.emit_signal([&](BridgeServer* s) { emit s->client_disconnected(qtext(dcc_type)); });
    }
}

// Writes one encoded frame to the client; false (after a WARNING) when it did not all go.
bool send_frame(State& st, ConnectedClient& client, std::string_view frame)
{
    std::optional<std::string> error;
    {
        // The send lock is released before the table lock is taken below, so a slow client delays
        // its own senders and not the users of the table.
        std::lock_guard send_lock(client.send_lock);
        error = write_all(client.conn, frame, st.timing.send_timeout);
    }
    if (!error)
        return true;
    std::string label;
    {
        std::lock_guard lock(st.mutex);
        label = client.dcc_type.empty() ? client.key : client.dcc_type;
    }
    qCWarning(lc, "Failed to send to %s: %s", label.c_str(), error->c_str());
    return false;
}

// An answer from the client's own reader thread. When it fails, the stream may hold half a
// frame, so the connection is shut and the reader drops the client at its next read.
void answer(State& st, ConnectedClient& client, const Message& msg)
{
    if (!send_frame(st, client, encode_message(msg)))
        client.shut();
}

// The caller must hold st.mutex; it is not recursive, so taking it here would deadlock
// handle_hello. Comparing the pointer as well as the key rules out a newer client under the same
// address.
bool listed(const State& st, const std::string& key, const ConnectedClient* client)
{
    return std::any_of(st.clients.begin(), st.clients.end(),
                       [&](const auto& entry) { return entry.first == key && entry.second.get() == client; });
}

// Registers a client in a fixed order: store its fields, evict older clients of the same type,
// write the catalogue row, acknowledge, then signal. An exception on the way reaches
// client_handler, which drops the connection, so a client whose row could not be written gets no
// ACK.
void handle_hello(State& st, const std::string& key, ConnectedClient& client, const Message& msg)
{
    if (!msg.payload.is_object())
        throw ProtocolError("hello payload is not a JSON object");
    const core::Json& payload = msg.payload;
    const auto dcc_it = payload.find("dcc");
    // A hello without "dcc" registers as "unknown", so two such clients count as the same type and
    // the later one evicts the earlier.
    const std::string dcc_type = dcc_it != payload.end() ? hello_text(*dcc_it, MAX_DCC_CHARS) : "unknown";
    const auto renderer_it = payload.find("renderer");
    const std::string renderer = renderer_it != payload.end() ? hello_text(*renderer_it, MAX_RENDERER_CHARS) : "";
    const auto version_it = payload.find("version");
    const std::string version = version_it != payload.end() ? hello_text(*version_it, MAX_VERSION_CHARS) : "";
    const auto usd_it = payload.find("usd_support");
    const bool usd_support = usd_it != payload.end() && core::pytext::truthy(*usd_it);

    // Storing the fields and choosing whom to evict in one hold of the lock: of two hellos of
    // one type that arrive together, the later one survives.
    std::vector<std::pair<std::string, const ConnectedClient*>> evict;
    {
        std::lock_guard lock(st.mutex);
        client.dcc_type = dcc_type;
        client.renderer = renderer;
        client.dcc_version = version;
        client.usd_support = usd_support;
        client.last_heartbeat = SteadyClock::now();
        // A client that sends an empty type stays unregistered: it evicts nobody and is skipped by
        // get_connected_dccs() and send_to_all().
        if (!dcc_type.empty()) {
            for (const auto& [other_key, other] : st.clients) {
                // Skipping its own key lets a client repeat its hello without evicting itself.
                if (other_key != key && other->dcc_type == dcc_type)
                    evict.emplace_back(other_key, other.get());
            }
        }
    }
    for (const auto& [other_key, other] : evict) {
        qCInfo(lc, "Evicting stale %s client %s (reconnect)", dcc_type.c_str(), other_key.c_str());
        // Done after the lock is released, since disconnect_client takes it too. No notice is sent
        // because the type stays connected through the new client.
        disconnect_client(st, other_key, false, other);
    }

    if (const auto db = st.database()) {
        // The table is unlocked during this write, so the client may be dropped before the new id
        // can be stored in it.
        const std::int64_t id = db->add_connection(dcc_type, renderer, version, usd_support);
        std::optional<std::int64_t> previous;
        bool still_listed = false;
        {
            // Checking and storing in one hold of the lock settles who removes the row: once the
            // id is stored, a later drop deletes it; if the client has already gone, that drop
            // never saw the id and this function deletes it. On a repeated hello that gets row 8
            // after row 7, the client keeps 8 and row 7 is removed.
            std::lock_guard lock(st.mutex);
            still_listed = listed(st, key, &client);
            if (still_listed) {
                previous = client.connection_id;
                client.connection_id = id;
            }
        }
        // A repeated hello replaces the client's row; a client dropped while its row was
        // being written takes the row with it.
        if (previous && *previous != id)
            db->remove_connection(*previous);
        if (!still_listed)
            db->remove_connection(id);
    }

    answer(st, client, Message(Command::ACK, core::Json{{"status", "ok"}}));
    qCInfo(lc, "DCC registered: %s (%s) v%s", dcc_type.c_str(), renderer.c_str(), version.c_str());
    st.emit_signal([&](BridgeServer* s) {
        emit s->client_connected(qtext(dcc_type), qtext(renderer), qtext(version));
    });
}

void handle_heartbeat(State& st, ConnectedClient& client)
{
    std::optional<std::int64_t> connection_id;
    {
        std::lock_guard lock(st.mutex);
        // Hello and heartbeat messages refresh this time; captures and other messages leave it as
        // it is.
        client.last_heartbeat = SteadyClock::now();
        connection_id = client.connection_id;
    }
    if (connection_id) {
        if (const auto db = st.database())
            db->update_heartbeat(*connection_id);
    }
}

// Returns a copy because the field may change once the lock is released.
std::string dcc_type_of(const State& st, const ConnectedClient& client)
{
    std::lock_guard lock(st.mutex);
    return client.dcc_type;
}

void handle_capture(State& st, ConnectedClient& client, const Message& msg)
{
    if (!msg.payload.is_object())
        throw ProtocolError("capture payload is not a JSON object");
    const std::string dcc_type = dcc_type_of(st, client);
    const auto name_it = msg.payload.find("name");
    // npos means the name is not cut.
    const std::string name = name_it != msg.payload.end() ? hello_text(*name_it, std::string::npos) : "<unnamed>";
    qCInfo(lc, "DCC %s captured material: %s", dcc_type.c_str(), name.c_str());
    // Carries the request id of the capture so that the client can match the answer to its
    // request. It goes out before the signal, so slots that run directly on this thread do not
    // delay it.
    answer(st, client, Message(Command::CAPTURE_ACK, core::Json{{"status", "received"}}, msg.request_id));
    st.emit_signal([&](BridgeServer* s) { emit s->material_capture_received(qtext(dcc_type), msg.payload); });
}

// One decoded message of a client, on its reader thread. Errors reach the reader.
void handle_message(State& st, const std::string& key, ConnectedClient& client, const Message& msg)
{
    const auto command = command_from_wire(msg.command);
    if (command == Command::HELLO) {
        handle_hello(st, key, client, msg);
    } else if (command == Command::HEARTBEAT) {
        handle_heartbeat(st, client);
    } else if (command == Command::GOODBYE) {
        qCInfo(lc, "DCC %s sent goodbye", dcc_type_of(st, client).c_str());
        // The reader loop is still running after this; its next read fails on the shut socket and
        // its final drop finds no entry.
        disconnect_client(st, key, true, &client);
    } else if (command == Command::CAPTURE_MATERIAL) {
        handle_capture(st, client, msg);
    } else {
        // Commands without a branch above are passed on to the owner as they are, with an empty
        // type if the client has not registered.
        const std::string dcc_type = dcc_type_of(st, client);
        st.emit_signal([&](BridgeServer* s) { emit s->message_received(qtext(dcc_type), msg); });
    }
}

// Exactly n bytes from the connection, or none when it closes or fails first. The buffer
// grows with what arrives, so an announced length costs memory only once it is sent.
std::optional<std::string> recv_exact(int fd, std::size_t n)
{
    // Each round asks for at most double what has arrived. If every read fills its target, 200000
    // bytes are read up to 65536, then 131072, then 200000. A length of zero skips the loop and
    // yields an empty string.
    constexpr std::size_t FIRST_CHUNK = 64 * 1024;
    std::string buffer;
    std::size_t have = 0;
    while (have < n) {
        const std::size_t target = std::min(n, std::max(FIRST_CHUNK, have * 2));
        if (buffer.size() < target)
            buffer.resize(target);
        const ssize_t got = ::recv(fd, buffer.data() + have, target - have, 0);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // Reached on an orderly close, where recv() returns 0, and on errors; bytes already
            // received are discarded because part of a frame is of no use.
            return std::nullopt;
        }
    }
    buffer.resize(n);
    return buffer;
}

// Reads one header and one body per round until the peer closes, the run ends or a message fails.
// The blocking reads have no time-out of their own; shut() is what wakes them.
void client_handler(const StatePtr& st, std::uint64_t run, const std::string& key, const ClientPtr& client)
{
    bool first_frame = true;
    try {
        while (st->active(run)) {
            const auto header = recv_exact(client->conn, HEADER_SIZE);
            if (!header)
                break;
            // Tested on the first header only, before its bytes are taken for a length, so that a
            // browser or web client gets a clear log line.
            if (first_frame && looks_like_http(*header)) {
                qCWarning(lc, "Dropping %s: it sent an HTTP request", key.c_str());
                break;
            }
            first_frame = false;
            const std::uint32_t length = decode_length(*header);
            // Checked before the body is read, so an oversized announcement costs no memory. The
            // stream cannot be picked up again without reading that body, so the connection ends.
            if (length > MAX_FRAME_BYTES) {
                qCWarning(lc, "Message too large from %s: %u bytes", key.c_str(), length);
                break;
            }
            const auto body = recv_exact(client->conn, length);
            if (!body)
                break;
            // An exception from decoding or handling leaves the loop, so one malformed message
            // ends this connection but not the server.
            handle_message(*st, key, *client, decode_message(*body));
        }
    } catch (const std::exception& e) {
        // Errors while the server stops are expected, because stop() shuts the sockets under the
        // readers.
        if (st->running.load())
            qCCritical(lc, "Error handling client %s: %s", key.c_str(), e.what());
    }
    // Reached from each way out of the loop. Passing the client itself protects a newer connection
    // that was given the same host and port.
    disconnect_client(*st, key, true, client.get());
}

void heartbeat_monitor(const StatePtr& st, std::uint64_t run)
{
    while (st->active(run)) {
        const auto now = SteadyClock::now();
        std::vector<std::pair<std::string, const ConnectedClient*>> stale;
        {
            std::lock_guard lock(st->mutex);
            for (const auto& [key, client] : st->clients) {
                // An empty type means no usable hello has arrived yet, so the shorter or longer
                // hello limit applies in place of the heartbeat limit.
                const auto limit = client->dcc_type.empty() ? st->timing.hello_timeout : st->timing.heartbeat_timeout;
                if (now - client->last_heartbeat > limit)
                    stale.emplace_back(key, client.get());
            }
        }
        // The stale clients are collected first and dropped here, because disconnect_client takes
        // the table lock and erases from the list being walked above.
        for (const auto& [key, client] : stale) {
            qCInfo(lc, "Heartbeat timeout for %s", key.c_str());
            disconnect_client(*st, key, true, client);
        }
        std::unique_lock lock(st->wake_mutex);
        // The predicate is tested before sleeping, so a stop during the sweep ends the loop
        // without waiting out the interval.
        st->wake.wait_for(lock, st->timing.heartbeat_interval, [&] { return !st->active(run); });
    }
}

// Shortages of descriptors, buffers or memory can pass once other connections close, so
// accept_loop retries after these.
bool transient_accept_error(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void accept_loop(const StatePtr& st, std::uint64_t run, const std::shared_ptr<Listener>& listener)
{
    while (st->active(run)) {
        pollfd fds[2] = {{listener->fd, POLLIN, 0}, {listener->wake_fd, POLLIN, 0}};
        // The time-out is a fallback that makes the loop look at active() again even without a
        // wake event.
        const int ready = ::poll(fds, 2, static_cast<int>(st->timing.accept_timeout.count()));
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (!st->active(run) || fds[1].revents != 0)
            return;

        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const int fd = ::accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
        if (fd < 0) {
            // Saved at once, since the calls that follow may overwrite errno.
            const int error = errno;
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED)
                continue;
            if (!st->active(run))
                return;
            if (transient_accept_error(error)) {
                qCWarning(lc, "Cannot accept a connection now: %s", errno_text(error).c_str());
                // The pending connection keeps the socket readable, so without this pause poll()
                // would return immediately and the loop would spin.
                std::unique_lock lock(st->wake_mutex);
                st->wake.wait_for(lock, st->timing.accept_timeout, [&] { return !st->active(run); });
                continue;
            }
            qCCritical(lc, "Accept error: %s", errno_text(error).c_str());
            return;
        }

        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        const int peer_port = ntohs(peer.sin_port);
        // Clients are added only by this loop, so between this check and the insertion below the
        // count can fall but not grow within a run.
        if (st->client_count() >= static_cast<std::size_t>(MAX_CLIENTS)) {
            qCWarning(lc, "Refusing connection from %s:%d: %d clients already", host, peer_port, MAX_CLIENTS);
            ::close(fd);
            continue;
        }

        // From here the client object owns fd, so no later path closes it by hand.
        auto client = std::make_shared<ConnectedClient>(fd, host, peer_port);
        const std::string key = client->key;
        {
            // Listed before its reader starts; otherwise a fast hello would find its client
            // missing from the table and remove the row it had just written.
            std::lock_guard lock(st->mutex);
            st->clients.emplace_back(key, client);
        }
        try {
            start_thread("qor-bridge-" + key, [st, run, key, client] { client_handler(st, run, key, client); })
                .detach();
        } catch (const std::system_error& e) {
            qCCritical(lc, "Cannot start a reader for %s: %s", key.c_str(), e.what());
            disconnect_client(*st, key, false, client.get());
            continue;
        }
        qCInfo(lc, "Client connected from %s", key.c_str());
    }
}

}  // namespace

BridgeServer::BridgeServer(int port, QObject* parent)
    : QObject(parent), m_state(std::make_shared<State>(this, port))
{
}

BridgeServer::~BridgeServer()
{
    // Stopping first lets the workers end while the object is still whole. The exclusive lock then
    // waits for signals being emitted, and threads that outlast the stop find a null owner.
    stop();
    std::unique_lock lock(m_state->owner_mutex);
    m_state->owner = nullptr;
}

// Worker and reader threads read these values without a lock, so set them before start().
void BridgeServer::set_timing(const BridgeTiming& timing)
{
    m_state->timing = timing;
}

void BridgeServer::set_database(std::shared_ptr<core::Database> db)
{
    // A null database becomes a null catalogue, which the handlers treat as having no rows to
    // keep.
    set_database(db ? std::make_shared<DatabaseConnections>(std::move(db)) : std::shared_ptr<ConnectionCatalogue>());
}

// Lets callers pass a literal nullptr, which would otherwise be ambiguous between the two shared
// pointer overloads.
void BridgeServer::set_database(std::nullptr_t)
{
    set_database(std::shared_ptr<ConnectionCatalogue>());
}

void BridgeServer::set_database(std::shared_ptr<ConnectionCatalogue> db)
{
    {
        std::lock_guard lock(m_state->db_mutex);
        m_state->db = db;
    }
    // Rows already in the table do not describe connections made from now on. An exception from
    // the catalogue reaches the caller, with the new catalogue already in place.
    if (db)
        db->clear_connections();
}

void BridgeServer::start()
{
    State& st = *m_state;
    if (st.running.load())
        return;

    int listen_fd = -1;
    int wake_fd = -1;
    // Closes whichever descriptors are open, with -1 marking one that is not, then logs and
    // signals. The error text is built from errno before the call, so the closes cannot change it.
    auto fail = [&](const std::string& error) {
        if (listen_fd >= 0)
            ::close(listen_fd);
        if (wake_fd >= 0)
            ::close(wake_fd);
        qCCritical(lc, "Failed to start bridge server: %s", error.c_str());
        emit error_occurred(QStringLiteral("Failed to start server on port %1: %2")
                                .arg(st.requested_port)
                                .arg(qtext(error)));
    };

    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0)
        return fail(errno_text(errno));
    // Allows a restart on the same port while closed connections of the previous run still linger
    // in the kernel.
    const int on = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(st.requested_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Must come before bind(), because the cast above wraps: 70000 would otherwise become port
    // 4464.
    if (st.requested_port < 0 || st.requested_port > 65535)
        return fail("port out of range");
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(errno_text(errno));
    if (::listen(listen_fd, LISTEN_BACKLOG) != 0)
        return fail(errno_text(errno));
    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    // With port 0 the kernel picks a free port, and this is how the server learns which one.
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0)
        return fail(errno_text(errno));
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0)
        return fail(errno_text(errno));

    // The listener now owns both descriptors; resetting the locals below keeps fail() from closing
    // them a second time.
    st.listener = std::make_shared<Listener>(listen_fd, wake_fd);
    listen_fd = wake_fd = -1;
    st.bound_port = ntohs(bound.sin_port);
    const std::uint64_t run = st.run.fetch_add(1) + 1;
    // Has to be set before the threads start, because their loops end at once when active() is
    // false.
    st.running = true;

    // The threads capture the shared state and not this object, so one that is detached later does
    // not touch a destroyed server.
    const StatePtr shared = m_state;
    try {
        st.accept_worker = start_worker("qor-bridge-accept", [shared, run, listener = st.listener] {
            accept_loop(shared, run, listener);
        });
        st.monitor_worker = start_worker("qor-bridge-monitor", [shared, run] { heartbeat_monitor(shared, run); });
    } catch (const std::system_error& e) {
        // The accept thread may already be running when the monitor fails to start, so it is told
        // to end, woken and awaited. If it never started, join_bounded returns immediately.
        st.running = false;
        st.listener->wake();
        st.listener.reset();
        join_bounded(st.accept_worker, st.timing.join_timeout);
        qCCritical(lc, "Failed to start bridge server: %s", e.what());
        emit error_occurred(QStringLiteral("Failed to start server on port %1: %2")
                                .arg(st.requested_port)
                                .arg(QString::fromUtf8(e.what())));
        return;
    }

    qCInfo(lc, "Bridge server started on port %d", st.bound_port.load());
    emit server_started();
}

void BridgeServer::stop()
{
    State& st = *m_state;
    if (!st.running.load())
        return;
    st.running = false;
    {
        // A waiter holds this mutex from testing active() until it sleeps. Taking it once after
        // clearing running means the notification below cannot fall between the two and be lost.
        std::lock_guard lock(st.wake_mutex);
    }
    st.wake.notify_all();
    if (st.listener)
        st.listener->wake();

    auto drop_all = [&st] {
        // Works on a snapshot because each drop erases an entry from the table.
        for (const auto& [key, client] : st.snapshot())
            disconnect_client(st, key, false, client.get());
    };
    // Dropping the clients before the joins also fails any blocked send, so no thread has to sit
    // out its send time-out.
    drop_all();
    join_bounded(st.accept_worker, st.timing.join_timeout);
    join_bounded(st.monitor_worker, st.timing.join_timeout);
    // Gives up the server's share; if the accept thread had to be detached, the sockets stay open
    // until that thread ends.
    st.listener.reset();
    // A connection the accept thread took while the first sweep ran.
    drop_all();

    if (const auto db = st.database()) {
        try {
            // Removes rows the individual drops did not delete, for instance after a failed
            // removal. An error is logged so that the stop still completes and is signalled.
            db->clear_connections();
        } catch (const std::exception& e) {
            qCWarning(lc, "Could not empty the connections table: %s", e.what());
        }
    }
    qCInfo(lc, "Bridge server stopped");
    emit server_stopped();
}

bool BridgeServer::is_running() const
{
    return m_state->running.load();
}

int BridgeServer::port() const
{
    // While running this is the port really bound; otherwise it is the one asked for, which may be
    // 0.
    return m_state->running.load() ? m_state->bound_port.load() : m_state->requested_port;
}

std::vector<ConnectedDCCInfo> BridgeServer::get_connected_dccs() const
{
    std::vector<ConnectedDCCInfo> dccs;
    std::lock_guard lock(m_state->mutex);
    for (const auto& [key, client] : m_state->clients) {
        if (!client->dcc_type.empty())
            dccs.push_back({client->dcc_type, client->renderer, client->dcc_version, client->usd_support});
    }
    return dccs;
}

bool BridgeServer::send_to_dcc(const std::string& dcc_type, const Message& message)
{
    State& st = *m_state;
    std::string frame;
    try {
        // Encoded once before any client is chosen, so a message that cannot be encoded costs no
        // connection.
        frame = encode_message(message);
    } catch (const ProtocolError& e) {
        qCWarning(lc, "Cannot encode %s for %s: %s", message.command.c_str(), dcc_type.c_str(), e.what());
        return false;
    }
    std::vector<std::pair<std::string, ClientPtr>> targets;
    {
        std::lock_guard lock(st.mutex);
        for (const auto& entry : st.clients) {
            if (entry.second->dcc_type == dcc_type)
                targets.push_back(entry);
        }
    }
    // Stops at the first client that takes the whole frame, oldest connection first. One that
    // fails is dropped, since its stream may end in half a frame, and the next of the same type is
    // tried.
    for (const auto& [key, client] : targets) {
        if (send_frame(st, *client, frame))
            return true;
        qCInfo(lc, "Removing stale client %s (send failed)", key.c_str());
        disconnect_client(st, key, true, client.get());
    }
    qCWarning(lc, "No connected DCC of type: %s", dcc_type.c_str());
    return false;
}

void BridgeServer::send_to_all(const Message& message)
{
    State& st = *m_state;
    std::string frame;
    try {
        frame = encode_message(message);
    } catch (const ProtocolError& e) {
        qCWarning(lc, "Cannot encode %s: %s", message.command.c_str(), e.what());
        return;
    }
    std::vector<ClientPtr> targets;
    {
        std::lock_guard lock(st.mutex);
        for (const auto& entry : st.clients) {
            // Clients that have not registered a type are left out of broadcasts.
            if (!entry.second->dcc_type.empty())
                targets.push_back(entry.second);
        }
    }
    for (const auto& client : targets) {
        if (!send_frame(st, *client, frame))
            client->shut();
    }
}

bool BridgeServer::send_material(const std::string& dcc_type, const std::string& material_id,
                                 const std::string& usda_path, const std::string& mtlx_path,
                                 const core::TextureSet& textures, const core::Json& metadata)
{
    core::Json shader_textures = core::Json::object();
    for (const auto& [role, path] : textures) {
        // Given the roles "base_color" and "glossiness", only "base_color" is sent.
        if (std::find(std::begin(NON_SHADER_ROLES), std::end(NON_SHADER_ROLES), role) == std::end(NON_SHADER_ROLES))
            shader_textures[role] = path;
    }
    core::Json payload = core::Json::object();
    payload["material_id"] = material_id;
    payload["usda_path"] = usda_path;
    payload["mtlx_path"] = mtlx_path;
    payload["textures"] = std::move(shader_textures);
    // Null or empty metadata, including an empty array, is sent as an empty object, so the key is
    // present in each message; other values pass unchanged.
    payload["metadata"] = metadata.is_null() || metadata.empty() ? core::Json::object() : metadata;
    return send_to_dcc(dcc_type, Message(Command::MATERIAL_READY, std::move(payload)));
}

}  // namespace qor::server
