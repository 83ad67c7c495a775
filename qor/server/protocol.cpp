/*
 * Turns messages into length-prefixed JSON frames and back. Sending runs Message through to_dict
 * and a JSON dump, and encode_message puts the header in front. Receiving takes two calls,
 * decode_length on the header and then decode_message on the body, which ends in from_dict.
 * Commands are held as text, so one that the table does not know still passes through. Failures in
 * the message or its bytes surface as ProtocolError.
 */
#include "qor/server/protocol.h"

#include <array>
#include <limits>
#include <utility>

#include "qor/core/common/pytext.h"

namespace qor::server {
namespace {

// Both lookups read this one table. A Command member without a row here would be sent as an empty
// string.
constexpr std::array<std::pair<Command, const char*>, 9> COMMANDS{{
    {Command::HELLO, "hello"},
    {Command::HEARTBEAT, "heartbeat"},
    {Command::GOODBYE, "goodbye"},
    {Command::CAPTURE_MATERIAL, "capture_material"},
    {Command::MATERIAL_READY, "material_ready"},
    {Command::DOWNLOAD_PROGRESS, "download_progress"},
    {Command::ERROR, "error"},
    {Command::ACK, "ack"},
    {Command::CAPTURE_ACK, "capture_ack"},
}};

// A string comes back without quotes, other values as JSON text: the number 7 gives "7".
std::string text_of(const core::Json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    core::json_text::DumpOptions options;
    options.ensure_ascii = false;
    return core::json_text::dumps(value, options);
}

}  // namespace

const char* wire_value(Command command)
{
    for (const auto& [member, text] : COMMANDS) {
        if (member == command)
            return text;
    }
    return "";
}

std::optional<Command> command_from_wire(std::string_view text)
{
    for (const auto& [member, wire] : COMMANDS) {
        if (text == wire)
            return member;
    }
    return std::nullopt;
}

Message::Message(Command command, core::Json payload, std::optional<std::string> request_id)
    : command(wire_value(command)), payload(std::move(payload)), request_id(std::move(request_id))
{
}

// The text is taken without a look at COMMANDS, so a message can carry a command that has no enum
// member.
Message::Message(std::string command, core::Json payload, std::optional<std::string> request_id)
    : command(std::move(command)), payload(std::move(payload)), request_id(std::move(request_id))
{
}

core::Json Message::to_dict() const
{
    core::Json data = core::Json::object();
    data["command"] = command;
    data["payload"] = payload;
    // An empty id is left out, so it comes back from from_dict as no id, and the two messages
    // compare unequal.
    if (request_id && !request_id->empty())
        data["request_id"] = *request_id;
    return data;
}

Message Message::from_dict(const core::Json& data)
{
    if (!data.is_object())
        throw ProtocolError("message is not a JSON object");
    Message msg;
    if (const auto it = data.find("command"); it != data.end())
        msg.command = text_of(*it);
    if (const auto it = data.find("payload"); it != data.end())
        msg.payload = *it;
    if (const auto it = data.find("request_id"); it != data.end() && !it->is_null())
        msg.request_id = text_of(*it);
    return msg;
}

std::string encode_message(const Message& msg)
{
    core::json_text::DumpOptions options;
    options.ensure_ascii = false;
    std::string body;
    try {
        body = core::json_text::dumps(msg.to_dict(), options);
    } catch (const std::invalid_argument& e) {
        throw ProtocolError(e.what());
    }
    // Checked on the finished body, which covers the command, payload and request id in one go.
    if (!core::pytext::is_valid_utf8(body))
        throw ProtocolError("message text is not valid UTF-8");
    // The bound is what four header bytes can express, not the smaller MAX_FRAME_BYTES.
    if (body.size() > std::numeric_limits<std::uint32_t>::max())
        throw ProtocolError("message body is too large to frame");

    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(HEADER_SIZE + body.size());
    // Most significant byte first: a body of 300 bytes gets the header 00 00 01 2C.
    frame += static_cast<char>((length >> 24) & 0xFF);
    frame += static_cast<char>((length >> 16) & 0xFF);
    frame += static_cast<char>((length >> 8) & 0xFF);
    frame += static_cast<char>(length & 0xFF);
    frame += body;
    return frame;
}

std::uint32_t decode_length(std::string_view header)
{
    if (header.size() != HEADER_SIZE)
        throw ProtocolError("frame header must be 4 bytes");
    std::uint32_t length = 0;
    // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and overwrite
    // the higher bits.
    for (const char byte : header)
        length = (length << 8) | static_cast<unsigned char>(byte);
    return length;
}

Message decode_message(std::string_view data)
{
    // Text first, then JSON, as a receiver that decodes the bytes before parsing them would.
    if (!core::pytext::is_valid_utf8(data))
        throw ProtocolError("message body is not valid UTF-8");
    try {
        return Message::from_dict(core::json_text::loads_object(data, MAX_JSON_DEPTH));
    } catch (const core::json_text::ParseError& e) {
        throw ProtocolError(e.what());
    }
}

// Read as a length, "GET " is 1,195,725,856, far above MAX_FRAME_BYTES, so these starts cannot be
// confused with an acceptable frame. A header shorter than four bytes matches none.
bool looks_like_http(std::string_view header)
{
    static constexpr std::string_view starts[] = {"GET ", "POST", "PUT ", "HEAD",
                                                  "OPTI", "DELE", "PATC", "CONN"};
    for (const auto start : starts) {
        if (header.substr(0, 4) == start)
            return true;
    }
    return false;
}

}  // namespace qor::server
