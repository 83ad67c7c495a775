#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "qor/core/settings/config.h"
#include "qor/core/common/json_text.h"
#include "qor/core/textures/texture_set.h"
#include "qor/server/connection_catalogue.h"
#include "qor/server/protocol.h"

namespace qor::core {
class Database;
}

namespace qor::server {

inline constexpr int MAX_CLIENTS = 16;
inline constexpr std::chrono::seconds HELLO_TIMEOUT{15};
inline constexpr std::chrono::seconds HEARTBEAT_TIMEOUT{90};
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{30};

// What the bridge reports of one registered client.
struct ConnectedDCCInfo {
    std::string dcc_type;
    std::string renderer;
    std::string version;
    bool usd_support = false;

    bool operator==(const ConnectedDCCInfo&) const = default;
};

// The waits of the bridge. Tests shorten them.
struct BridgeTiming {
    // An unregistered connection without a sign of life for longer than this is dropped.
    std::chrono::milliseconds hello_timeout = HELLO_TIMEOUT;
    // A registered client without a hello or heartbeat for longer than this is dropped.
    std::chrono::milliseconds heartbeat_timeout = HEARTBEAT_TIMEOUT;
    // Pause of the heartbeat monitor between two sweeps.
    std::chrono::milliseconds heartbeat_interval = HEARTBEAT_INTERVAL;
    // Longest wait of the accept thread before it looks at the running flag again.
    std::chrono::milliseconds accept_timeout{1000};
    // Longest stop() waits for each of the accept and monitor threads.
    std::chrono::milliseconds join_timeout{3000};
    // A send that cannot hand its frame to a client within this fails, and the client goes.
    std::chrono::milliseconds send_timeout{10000};
};

// The application's end of the DCC bridge: a TCP server on 127.0.0.1 that DCC plugins
// connect to. An accept thread takes connections (at most MAX_CLIENTS), one reader thread per
// connection cuts its stream into frames and handles hellos, heartbeats, goodbyes and
// captures, and a monitor thread drops connections that fall silent. Registered clients are
// mirrored in the catalogue's connections table. The owner thread starts and stops the server
// and sends materials; signals about clients are emitted on the bridge's own threads.
class BridgeServer : public QObject {
    Q_OBJECT

public:
    explicit BridgeServer(int port = core::SERVER_PORT, QObject* parent = nullptr);
    ~BridgeServer() override;

    // Call before start().
    void set_timing(const BridgeTiming& timing);

    // Keeps the catalogue for the connections table and empties that table at once (its
    // errors reach the caller). Nothing: no rows are written. The server shares ownership,
    // since its threads may outlive a stop by a moment.
    void set_database(std::shared_ptr<core::Database> db);
    void set_database(std::shared_ptr<ConnectionCatalogue> db);
    void set_database(std::nullptr_t);

    // Opens the listening socket and starts the accept and monitor threads; a failure is
    // logged and reported through error_occurred, and the server stays stopped.
    void start();
    // Drops every client without notice, stops listening, waits a bounded time for the accept
    // and monitor threads and empties the connections table. Never throws.
    void stop();

    bool is_running() const;
    // The port listened on: the bound port while running (the system's pick when created
    // with port 0), else the port given at creation.
    int port() const;

    // The registered clients, in the order they connected.
    std::vector<ConnectedDCCInfo> get_connected_dccs() const;

    // Hands the message to the first client of the DCC type that takes the whole frame;
    // clients whose send fails are dropped on the way. False when none took it.
    bool send_to_dcc(const std::string& dcc_type, const Message& message);
    // Writes the message to every registered client; a client whose send fails is shut and
    // left to its reader to drop.
    void send_to_all(const Message& message);
    // Sends a finished material (material_ready) to the client of the DCC type. Textures of
    // roles a DCC never shades with are left out; no metadata sends an empty object.
    bool send_material(const std::string& dcc_type, const std::string& material_id,
                       const std::string& usda_path, const std::string& mtlx_path,
                       const core::TextureSet& textures = {},
                       const core::Json& metadata = core::Json());

    struct State;

signals:
    void client_connected(const QString& dcc_type, const QString& renderer, const QString& version);
    void client_disconnected(const QString& dcc_type);
    void message_received(const QString& dcc_type, const qor::server::Message& message);
    void material_capture_received(const QString& dcc_type, const qor::core::Json& payload);
    void server_started();
    void server_stopped();
    void error_occurred(const QString& message);

private:
    std::shared_ptr<State> m_state;
};

}  // namespace qor::server
