// qor_bridge_harness: runs the real bridge server so that out-of-process clients (the Houdini
// client's Python tests) can talk to it and see what the program would see.
//
// Usage: qor_bridge_harness PORT [--hello-timeout-ms N] [--heartbeat-timeout-ms N]
//                                [--heartbeat-interval-ms N] [--send-timeout-ms N]
// PORT 0 lets the system choose; the "started" line tells the port. The server listens on
// 127.0.0.1 only. Log lines go to standard error.
//
// Standard output: one JSON object per line (UTF-8, written as Python's json.dumps with
// ensure_ascii=False writes it), flushed at once:
//   {"event": "started", "port": 40123}
//   {"event": "connected", "dcc_type": "houdini", "renderer": "karma", "version": "20.5"}
//   {"event": "disconnected", "dcc_type": "houdini"}
//   {"event": "message", "dcc_type": "houdini", "command": "...", "payload": ..., "request_id": null}
//   {"event": "capture", "dcc_type": "houdini", "payload": {...}}
//   {"event": "sent", "ok": true}                  answer to send_material
//   {"event": "dccs", "dccs": [{"dcc_type": ..., "renderer": ..., "version": ..., "usd_support": ...}]}
//   {"event": "error", "message": "..."}          a start failure or a bad input line
//   {"event": "stopped"}                          last line before a normal exit
//
// Standard input: one JSON object per line.
//   {"command": "send_material", "dcc_type": "houdini", "material_id": "Bricks001",
//    "usda_path": "...", "mtlx_path": "...", "textures": {"diffuse": "..."},
//    "metadata": {"name": "...", "category": "...", "resolution": "2K"}}
//       (textures and metadata may be left out; answered by a "sent" line)
//   {"command": "list"}    answered by a "dccs" line
//   {"command": "stop"}    stops the server and exits with status 0; end of input does the same
//
// Exit status: 0 after a stop, 1 when the server cannot start, 2 for a bad command line.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>

#include "qor/core/common/json_text.h"
#include "qor/server/bridge.h"

namespace {

using qor::core::Json;
using qor::server::BridgeServer;

void print(const Json& event)
{
    qor::core::json_text::DumpOptions options;
    options.ensure_ascii = false;
    const std::string line = qor::core::json_text::dumps(event, options) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string text(const QString& value)
{
    return value.toStdString();
}

void handle_line(BridgeServer& server, const std::string& line)
{
    Json command;
    try {
        command = qor::core::json_text::loads_object(line);
    } catch (const std::exception& e) {
        print({{"event", "error"}, {"message", std::string("bad input line: ") + e.what()}});
        return;
    }
    const std::string name = command.value("command", "");
    try {
        if (name == "send_material") {
            qor::core::TextureSet textures;
            const Json given = command.value("textures", Json::object());
            for (const auto& [role, path] : given.items())
                textures[role] = path.get<std::string>();
            const bool ok = server.send_material(
                command.value("dcc_type", ""), command.value("material_id", ""), command.value("usda_path", ""),
                command.value("mtlx_path", ""), textures, command.value("metadata", Json()));
            print({{"event", "sent"}, {"ok", ok}});
        } else if (name == "list") {
            Json dccs = Json::array();
            for (const auto& info : server.get_connected_dccs())
                dccs.push_back({{"dcc_type", info.dcc_type}, {"renderer", info.renderer},
                                {"version", info.version}, {"usd_support", info.usd_support}});
            print({{"event", "dccs"}, {"dccs", dccs}});
        } else if (name == "stop") {
            server.stop();
            QCoreApplication::exit(0);
        } else {
            print({{"event", "error"}, {"message", "unknown command: " + name}});
        }
    } catch (const std::exception& e) {
        print({{"event", "error"}, {"message", std::string("bad input line: ") + e.what()}});
    }
}

bool parse_int(const char* text, int& out)
{
    const std::string_view view(text);
    const auto result = std::from_chars(view.data(), view.data() + view.size(), out);
    return result.ec == std::errc() && result.ptr == view.data() + view.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    int port = -1;
    qor::server::BridgeTiming timing;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        int value = 0;
        if (i == 1 && parse_int(argv[i], port))
            continue;
        if (i + 1 < argc && parse_int(argv[i + 1], value)) {
            const std::chrono::milliseconds ms(value);
            if (arg == "--hello-timeout-ms") {
                timing.hello_timeout = ms;
            } else if (arg == "--heartbeat-timeout-ms") {
                timing.heartbeat_timeout = ms;
            } else if (arg == "--heartbeat-interval-ms") {
                timing.heartbeat_interval = ms;
            } else if (arg == "--send-timeout-ms") {
                timing.send_timeout = ms;
            } else {
                port = -1;
                break;
            }
            ++i;
            continue;
        }
        port = -1;
        break;
    }
    if (port < 0 || port > 65535) {
        print({{"event", "error"}, {"message", "usage: qor_bridge_harness PORT [--hello-timeout-ms N] "
                                               "[--heartbeat-timeout-ms N] [--heartbeat-interval-ms N] "
                                               "[--send-timeout-ms N]"}});
        return 2;
    }

    BridgeServer server(port);
    server.set_timing(timing);
    // Signals arrive on the bridge's threads and are printed on this one, in order.
    QObject::connect(&server, &BridgeServer::client_connected, &app,
                     [](const QString& dcc, const QString& renderer, const QString& version) {
                         print({{"event", "connected"}, {"dcc_type", text(dcc)}, {"renderer", text(renderer)},
                                {"version", text(version)}});
                     });
    QObject::connect(&server, &BridgeServer::client_disconnected, &app,
                     [](const QString& dcc) { print({{"event", "disconnected"}, {"dcc_type", text(dcc)}}); });
    QObject::connect(&server, &BridgeServer::message_received, &app,
                     [](const QString& dcc, const qor::server::Message& msg) {
                         print({{"event", "message"}, {"dcc_type", text(dcc)}, {"command", msg.command},
                                {"payload", msg.payload},
                                {"request_id", msg.request_id ? Json(*msg.request_id) : Json()}});
                     });
    QObject::connect(&server, &BridgeServer::material_capture_received, &app,
                     [](const QString& dcc, const Json& payload) {
                         print({{"event", "capture"}, {"dcc_type", text(dcc)}, {"payload", payload}});
                     });
    QObject::connect(&server, &BridgeServer::error_occurred, &app,
                     [](const QString& message) { print({{"event", "error"}, {"message", text(message)}}); });

    server.start();
    if (!server.is_running())
        return 1;
    print({{"event", "started"}, {"port", server.port()}});

    std::thread([&app, &server] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            QMetaObject::invokeMethod(&app, [&server, line] { handle_line(server, line); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(&app, [&server] { handle_line(server, R"({"command": "stop"})"); },
                                  Qt::QueuedConnection);
    }).detach();

    const int status = app.exec();
    server.stop();
    // Events queued by the bridge's threads before the stop are printed before the last line.
    QCoreApplication::processEvents();
    print({{"event", "stopped"}});
    // The stdin reader may still be blocked in a read: leave without running destructors.
    std::fflush(stdout);
    std::_Exit(status);
}
