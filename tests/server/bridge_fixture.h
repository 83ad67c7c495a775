/*
 * Runs a real bridge server inside a test and makes its work visible in three places: an in-memory
 * connections table, a list of emitted signals as text, and captured log lines. SetUp() attaches
 * the signal log and fills in the timings, a test may then change them, and start() hands timings
 * and catalogue to the server before starting it. connect() and registered() wait until the server
 * has logged or acknowledged the client, so that a test's next step does not race the accept.
 * Server threads write while the test thread reads, so both recorders guard their state with a
 * mutex and hand out copies.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/server/bridge.h"
#include "tests/support/bridge_client.h"
#include "tests/support/log_capture.h"

namespace qor::test {

using namespace std::chrono_literals;

// The connections table in memory, with switches that make an operation fail.
class FakeCatalogue : public server::ConnectionCatalogue {
public:
    // add_connection() fills this by position, so the order of the fields matters.
    struct Row {
        std::string dcc_type;
        std::optional<std::string> renderer;
        std::optional<std::string> dcc_version;
        bool usd_support = false;
        int heartbeats = 0;
    };

    void clear_connections() override
    {
        std::lock_guard lock(m_mutex);
        // Counted before the switch is looked at, so clears() includes failed attempts, which
        // leave the rows as they were.
        ++m_clears;
        if (fail_clear)
            throw std::runtime_error("disk I/O error");
        m_rows.clear();
    }
    std::int64_t add_connection(const std::string& dcc_type, const std::optional<std::string>& renderer,
                                const std::optional<std::string>& dcc_version, bool usd_support) override
    {
        std::lock_guard lock(m_mutex);
        // Fails before an id is taken, so a failed add leaves neither a row nor a gap in the ids.
        if (fail_add)
            throw std::runtime_error("database is locked");
        // Ids start at 1 and are not reused, even after a clear, so the map's order is the order
        // in which rows were added.
        m_rows[++m_last_id] = Row{dcc_type, renderer, dcc_version, usd_support, 0};
        return m_last_id;
    }
    void update_heartbeat(std::int64_t id) override
    {
        std::lock_guard lock(m_mutex);
        // Counts calls for unknown ids too; those change no row and do not throw.
        ++m_heartbeat_calls;
        if (const auto it = m_rows.find(id); it != m_rows.end())
            ++it->second.heartbeats;
    }
    void remove_connection(std::int64_t id) override
    {
        std::lock_guard lock(m_mutex);
        if (fail_remove)
            throw std::runtime_error("disk I/O error");
        m_rows.erase(id);
    }

    // A copy taken under the lock, so a test can walk it while server threads go on changing the
    // table.
    std::map<std::int64_t, Row> rows() const
    {
        std::lock_guard lock(m_mutex);
        return m_rows;
    }
    std::vector<std::string> row_types() const
    {
        std::vector<std::string> types;
        // Goes through rows() and takes no lock here: m_mutex is not recursive. The types come out
        // oldest row first.
        for (const auto& [id, row] : rows())
            types.push_back(row.dcc_type);
        return types;
    }
    int clears() const
    {
        std::lock_guard lock(m_mutex);
        return m_clears;
    }
    int heartbeat_calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_heartbeat_calls;
    }

    // Atomic because the test sets them while server threads may be reading. A switch stays on
    // until the test turns it off, so later calls fail as well.
    std::atomic<bool> fail_add{false};
    std::atomic<bool> fail_remove{false};
    std::atomic<bool> fail_clear{false};

private:
    mutable std::mutex m_mutex;
    std::map<std::int64_t, Row> m_rows;
    std::int64_t m_last_id = 0;
    int m_clears = 0;
    int m_heartbeat_calls = 0;
};

// Every signal of a server as a line of text, recorded on whichever thread emits it:
// "connected houdini|karma|20.5", "disconnected houdini", "message <dcc>|<command>",
// "capture <dcc>|<payload JSON>", "started", "stopped", "error <text>".
class SignalLog {
public:
    // Records the server's signals from now on; the log must outlive the server.
    void attach(server::BridgeServer& server)
    {
        // With no receiver object given, the lambdas run directly in the emitting thread and need
        // no event loop. Nothing here cuts the connections when the log is destroyed, hence the
        // rule on lifetime.
        QObject::connect(&server, &server::BridgeServer::client_connected,
                         [this](const QString& dcc, const QString& renderer, const QString& version) {
                             // Empty fields keep their bars: a maya without renderer or version
                             // gives "connected maya||".
                             push("connected " + (dcc + "|" + renderer + "|" + version).toStdString());
                         });
        QObject::connect(&server, &server::BridgeServer::client_disconnected,
                         [this](const QString& dcc) { push("disconnected " + dcc.toStdString()); });
        QObject::connect(&server, &server::BridgeServer::message_received,
                         [this](const QString& dcc, const server::Message& msg) {
                             push("message " + dcc.toStdString() + "|" + msg.command);
                         });
        QObject::connect(&server, &server::BridgeServer::material_capture_received,
                         [this](const QString& dcc, const core::Json& payload) {
                             push("capture " + dcc.toStdString() + "|" + payload.dump());
                         });
        QObject::connect(&server, &server::BridgeServer::server_started, [this] { push("started"); });
        QObject::connect(&server, &server::BridgeServer::server_stopped, [this] { push("stopped"); });
        QObject::connect(&server, &server::BridgeServer::error_occurred,
                         [this](const QString& text) { push("error " + text.toStdString()); });
    }

    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Events that start with the prefix.
    std::vector<std::string> matching(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const auto& event : events()) {
            // Searching from position 0 backwards can match only at the start. The prefix
            // "connected" therefore skips "disconnected houdini", where the word begins at index
            // 3.
            if (event.rfind(prefix, 0) == 0)
                found.push_back(event);
        }
        return found;
    }
    // Returns what done() last said, so false means the time-out passed without it coming true.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            // done() usually calls events() or matching(), which lock m_mutex themselves; holding
            // it here would deadlock. The condition variable needs it held again on return.
            lock.unlock();
            const bool ok = done();
            lock.lock();
            return ok;
        });
    }
    // Waits until at least n events start with the prefix.
    bool wait_count(const std::string& prefix, std::size_t n, std::chrono::milliseconds timeout = 5s)
    {
        // Counts from the beginning of the log, not from this call: events already recorded
        // satisfy it at once.
        return wait_for([&] { return matching(prefix).size() >= n; }, timeout);
    }

private:
    void push(std::string event)
    {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(event));
        }
        // Notified after the lock is released, so that a woken waiter does not block on it
        // straight away.
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

// A started server on a port of the system's choosing, with a fake catalogue and a signal
// log. Time-outs are long unless a test sets its own before start().
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Attached before any start, so that "started" and errors from starting are recorded too.
        signals_log.attach(server);
        timing.hello_timeout = 30s;
        timing.heartbeat_timeout = 60s;
        timing.heartbeat_interval = 20ms;
        timing.accept_timeout = 100ms;
        timing.send_timeout = 2s;
    }

    // A failed ASSERT leaves only this helper; the calling test carries on after it.
    void start()
    {
        server.set_timing(timing);
        server.set_database(catalogue);
        server.start();
        ASSERT_TRUE(server.is_running());
    }

    std::unique_ptr<BridgeTestClient> connect()
    {
        auto client = std::make_unique<BridgeTestClient>(server.port());
        const std::string key = client->key();
        // A TCP connect can succeed while the connection is still queued in the kernel, so the log
        // line is what shows that the server took it.
        EXPECT_TRUE(wait_until([&] { return logs.contains("Client connected from " + key); }))
            << "server never took " << key;
        return client;
    }

    // A client that said hello as the DCC type and got its ack.
    std::unique_ptr<BridgeTestClient> registered(const std::string& dcc, const std::string& renderer = "karma")
    {
        auto client = connect();
        EXPECT_TRUE(client->hello(dcc, renderer));
        const auto ack = client->read_json();
        // The reply is tested before it is dereferenced, so a missing ack is a failed expectation
        // and not a crash.
        EXPECT_TRUE(ack && (*ack)["command"] == "ack") << "no ack for " << dcc;
        return client;
    }

    std::vector<std::string> connected_types() const
    {
        std::vector<std::string> types;
        for (const auto& info : server.get_connected_dccs())
            types.push_back(info.dcc_type);
        return types;
    }

    // Polls, for conditions that have no signal to wake on. The condition is tried before the
    // clock, so it is checked at least once even with a zero time-out.
    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    LogCapture logs;
    std::shared_ptr<FakeCatalogue> catalogue = std::make_shared<FakeCatalogue>();
    server::BridgeTiming timing;
    SignalLog signals_log;
    // Declared last and so destroyed first, while the signal log and catalogue that its threads
    // use still exist.
    server::BridgeServer server{0};
};

}  // namespace qor::test
