#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qor::server {

// The part of the catalogue the bridge keeps in step with its clients: one row per registered
// DCC client. Called from the bridge's reader and monitor threads and from its owner thread;
// an implementation serves each calling thread on a connection of its own. Errors are
// exceptions.
class ConnectionCatalogue {
public:
    virtual ~ConnectionCatalogue() = default;

    virtual void clear_connections() = 0;
    // The new row's id, never 0.
    virtual std::int64_t add_connection(const std::string& dcc_type,
                                        const std::optional<std::string>& renderer,
                                        const std::optional<std::string>& dcc_version,
                                        bool usd_support) = 0;
    virtual void update_heartbeat(std::int64_t connection_id) = 0;
    virtual void remove_connection(std::int64_t connection_id) = 0;
};

}  // namespace qor::server
