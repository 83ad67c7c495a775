#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qor/core/common/json_text.h"

// The frames spoken between the bridge server and the plugins inside DCC applications: a
// 4-byte big-endian body length, then one UTF-8 JSON object with "command", "payload" and an
// optional "request_id".
namespace qor::server {

inline constexpr std::size_t HEADER_SIZE = 4;
// Largest body a receiver accepts (decimal, not 10 MiB).
inline constexpr std::uint32_t MAX_FRAME_BYTES = 10'000'000;
// Deepest nesting of arrays and objects a received body may have.
inline constexpr int MAX_JSON_DEPTH = 64;

enum class Command {
    HELLO,
    HEARTBEAT,
    GOODBYE,
    CAPTURE_MATERIAL,
    MATERIAL_READY,
    DOWNLOAD_PROGRESS,
    ERROR,
    ACK,
    CAPTURE_ACK,
};

// The text a command carries on the wire ("hello", "capture_ack" …).
const char* wire_value(Command command);
// The member whose wire value is the text, if any (exact, case-sensitive).
std::optional<Command> command_from_wire(std::string_view text);

class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One frame's message. After decoding, `command` is the received text unchanged (also when
// it names no command) and `payload` is whatever JSON value the frame carried.
struct Message {
    std::string command;
    core::Json payload = core::Json::object();
    std::optional<std::string> request_id;

    Message() = default;
    explicit Message(Command command, core::Json payload = core::Json::object(),
                     std::optional<std::string> request_id = std::nullopt);
    explicit Message(std::string command, core::Json payload = core::Json::object(),
                     std::optional<std::string> request_id = std::nullopt);

    // {"command", "payload"[, "request_id" when set and not empty]}.
    core::Json to_dict() const;
    // Takes "command" (empty when absent), "payload" ({} when absent) and "request_id" (none
    // when absent or null) as they are; a command or request id that is not text is kept as
    // its JSON text. Throws ProtocolError when data is not an object.
    static Message from_dict(const core::Json& data);

    bool operator==(const Message&) const = default;
};

// The whole frame: header and body. The body is written like Python's json.dumps with
// ensure_ascii off. Throws ProtocolError when the message holds text that is not UTF-8, a
// number that is not finite, or a body of 2^32 bytes or more.
std::string encode_message(const Message& msg);

// The body length a 4-byte header announces. Throws ProtocolError for any other size.
std::uint32_t decode_length(std::string_view header);

// A whole body to its message: strict UTF-8, no byte-order mark, valid JSON nested at most
// MAX_JSON_DEPTH deep, an object at the top. Throws ProtocolError.
Message decode_message(std::string_view data);

// Whether a header is the start of an HTTP request ("GET ", "POST" …) rather than a frame.
bool looks_like_http(std::string_view header);

}  // namespace qor::server
