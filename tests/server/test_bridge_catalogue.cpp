/*
 * Follows one database file through a server's whole run, comparing its connection rows after each
 * client arrives, beats, is replaced or leaves.
 */
#include "qor/core/catalogue/database.h"
#include "tests/server/bridge_fixture.h"
#include "tests/support/temp_dir.h"

namespace qor::test {
namespace {

// The bridge against a real catalogue file: the connections table follows the clients.
TEST_F(BridgeTest, ConnectionsTableFollowsTheClients)
{
    TempDir dir;
    auto db = std::make_shared<core::Database>(dir / "library.db");
    db->add_connection("maya");  // left over from a run that never stopped its bridge
    server.set_timing(timing);
    server.set_database(db);
    // The stale row must go when the database is set, before the server starts.
    EXPECT_TRUE(db->get_connections().empty());
    server.start();

    auto older = registered("houdini", "karma");
    auto maya = registered("maya", "arnold");
    auto rows = db->get_connections();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dcc_type, "houdini");
    EXPECT_EQ(rows[0].renderer, "karma");
    EXPECT_EQ(rows[0].dcc_version, "20.5");
    EXPECT_EQ(rows[0].usd_support, 1);
    // A new row has equal stamps, which lets the wait below take a difference as proof of a
    // heartbeat.
    EXPECT_EQ(rows[0].last_heartbeat, rows[0].connected_at);

    maya->send_command("heartbeat");
    EXPECT_TRUE(wait_until([&] {
        for (const auto& row : db->get_connections()) {
            if (row.dcc_type == "maya" && row.last_heartbeat != row.connected_at)
                return true;
        }
        return false;
    }));

    // A second houdini replaces the first: the older connection is closed and its row removed. The
    // new row comes last, which moves maya to index 0.
    auto newer = registered("houdini", "redshift");
    EXPECT_TRUE(older->wait_closed());
    rows = db->get_connections();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dcc_type, "maya");
    EXPECT_EQ(rows[1].renderer, "redshift");

    maya->send_command("goodbye");
    EXPECT_TRUE(signals_log.wait_count("disconnected maya", 1));
    EXPECT_EQ(db->get_connections().size(), 1u);

    server.stop();
    EXPECT_TRUE(db->get_connections().empty());
}

}  // namespace
}  // namespace qor::test
