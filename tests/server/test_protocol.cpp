/*
 * Pins down the wire format byte for byte: a four-byte big-endian length followed by a JSON object
 * with command, payload and an optional request_id. Encoding is compared with literal frames, and
 * decoding is fed both loose input that must be accepted and malformed bodies that must throw
 * ProtocolError. The length prefix and the body are decoded by separate calls, so a receiver reads
 * four bytes, learns the size and then passes on the body alone.
 */
#include <string>

#include <gtest/gtest.h>

#include "qor/server/protocol.h"

namespace qor::server {
namespace {

using core::Json;

// Builds the expected prefix without the code under test. Each cast keeps the low eight bits, so
// 47 becomes 00 00 00 2f.
std::string header_of(std::uint32_t n)
{
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(Protocol, GoldenFrames)
{
    // The spaces after colons and commas are part of the expected bytes. An empty request_id is
    // left out just like an absent one, as the last row shows.
    const struct {
        Message msg;
        std::string body;
    } cases[] = {
        {Message(Command::ACK, Json{{"status", "ok"}}), R"({"command": "ack", "payload": {"status": "ok"}})"},
        {Message(Command::HEARTBEAT), R"({"command": "heartbeat", "payload": {}})"},
        {Message(Command::CAPTURE_ACK, Json{{"status", "received"}}, "r1"),
         R"({"command": "capture_ack", "payload": {"status": "received"}, "request_id": "r1"})"},
        {Message(Command::CAPTURE_ACK, Json{{"status", "received"}}, ""),
         R"({"command": "capture_ack", "payload": {"status": "received"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_message(c.msg), header_of(c.body.size()) + c.body);
    }
    // The explicit length is needed because the literal starts with a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(encode_message(cases[0].msg).substr(0, 4), std::string("\x00\x00\x00\x2f", 4));
    EXPECT_EQ(cases[1].body.size(), 39u);
    EXPECT_EQ(cases[2].body.size(), 81u);
}

TEST(Protocol, WritesTextLikePythonWithoutAsciiEscapes)
{
    // The keys of z are deliberately out of alphabetical order: b must stay before a, so sorting
    // the keys would fail here.
    const Message msg("material_ready",
                      Json{{"name", "Béton"}, {"q", "a\"b\\c"}, {"ctl", "\b\f\n\r\t\x01\x1f"}, {"n", nullptr},
                           {"t", true}, {"x", 1.5}, {"big", 1e16}, {"z", Json::object({{"b", 1}, {"a", 2}})}});
    const std::string frame = encode_message(msg);
    const std::string body =
        "{\"command\": \"material_ready\", \"payload\": {\"name\": \"B\xc3\xa9ton\", \"q\": \"a\\\"b\\\\c\", "
        "\"ctl\": \"\\b\\f\\n\\r\\t\\u0001\\u001f\", \"n\": null, \"t\": true, \"x\": 1.5, \"big\": 1e+16, "
        "\"z\": {\"b\": 1, \"a\": 2}}}";
    EXPECT_EQ(frame.substr(4), body);
    // "Béton" has five characters but takes six bytes, so counting characters would cut the frame
    // short.
    EXPECT_EQ(decode_length(frame.substr(0, 4)), body.size());  // bytes, not characters
    EXPECT_EQ(decode_message(body), msg);
}

TEST(Protocol, RefusesMessagesItCannotWrite)
{
    // A lone ff byte is not UTF-8, and JSON has no way to write infinity; both must fail here and
    // not produce a frame the peer cannot read.
    EXPECT_THROW(encode_message(Message("hello", Json{{"path", "bad\xff"}})), ProtocolError);
    EXPECT_THROW(encode_message(Message("hello", Json{{"x", std::numeric_limits<double>::infinity()}})),
                 ProtocolError);
}

TEST(Protocol, DecodeLength)
{
    EXPECT_EQ(decode_length(std::string("\x00\x98\x96\x80", 4)), MAX_FRAME_BYTES);
    // Decoding does not enforce the limit of 10,000,000 bytes; the caller has to compare the
    // result with MAX_FRAME_BYTES before reading a body.
    EXPECT_EQ(decode_length(std::string("\x00\x98\x96\x81", 4)), MAX_FRAME_BYTES + 1);
    EXPECT_EQ(decode_length(std::string("\xff\xff\xff\xff", 4)), 0xFFFFFFFFu);
    EXPECT_EQ(decode_length(std::string(4, '\0')), 0u);
    EXPECT_THROW(decode_length("abc"), ProtocolError);
    EXPECT_THROW(decode_length("abcde"), ProtocolError);
}

TEST(Protocol, DecodesWhatReceiversAccept)
{
    // A missing payload becomes an empty object, but an explicit null stays null. Unknown commands
    // are passed through, the last of two equal keys wins, and numeric command and request_id
    // values become text.
    const struct {
        std::string body;
        std::string command;
        Json payload;
        std::optional<std::string> request_id;
    } cases[] = {
        {R"({"payload": {}})", "", Json::object(), std::nullopt},
        {R"({"command": "hello"})", "hello", Json::object(), std::nullopt},
        {R"({"command": "hello", "payload": null})", "hello", nullptr, std::nullopt},
        {R"({"command": "no_such", "payload": [1]})", "no_such", Json::array({1}), std::nullopt},
        {R"({"command": "hello", "payload": {}, "request_id": null})", "hello", Json::object(), std::nullopt},
        {R"({"command": "x", "payload": {}, "request_id": "r9"})", "x", Json::object(), "r9"},
        {R"({"command": "x", "command": "y"})", "y", Json::object(), std::nullopt},
        {R"({"command": "h\u00e9", "payload": {"k": "\ud83d\ude00"}})", "h\xc3\xa9", Json{{"k", "\xf0\x9f\x98\x80"}},
         std::nullopt},
        {R"({"command": 5, "request_id": 7})", "5", Json::object(), "7"},
    };
    for (const auto& c : cases) {
        const Message msg = decode_message(c.body);
        EXPECT_EQ(msg.command, c.command) << c.body;
        EXPECT_EQ(msg.payload, c.payload) << c.body;
        EXPECT_EQ(msg.request_id, c.request_id) << c.body;
    }
}

TEST(Protocol, RejectsBodiesThatAreNotOneJsonObject)
{
    // The enclosing object adds one level to these arrays, so this body nests MAX_JSON_DEPTH + 2
    // levels deep.
    const std::string deep = std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']');
    const std::string cases[] = {
        "",
        "\xef\xbb\xbf{\"command\": \"hello\"}",
        "{\"command\": \"h\xff\"}",
        "{\"command\": \"\xc0\xaf\"}",      // overlong
        "{\"command\": \"\xed\xa0\x80\"}",  // surrogate
        "[]",
        "42",
        "\"hello\"",
        "{\"command\": \"hel",
        "{\"command\": \"x\"} {}",
        "{\"x\": NaN}",
        "{\"payload\": " + deep + "}",
    };
    for (const auto& body : cases)
        EXPECT_THROW(decode_message(body), ProtocolError) << body;

    // One array fewer than the limit, plus the enclosing object, lands exactly on MAX_JSON_DEPTH.
    const std::string deepest_allowed = std::string(MAX_JSON_DEPTH - 1, '[') + std::string(MAX_JSON_DEPTH - 1, ']');
    EXPECT_NO_THROW(decode_message("{\"payload\": " + deepest_allowed + "}"));
}

TEST(Protocol, MessageMaps)
{
    EXPECT_EQ(Message(Command::HELLO, Json{{"dcc", "maya"}}, "").to_dict(),
              Json({{"command", "hello"}, {"payload", {{"dcc", "maya"}}}}));
    EXPECT_THROW(Message::from_dict(Json::array()), ProtocolError);
    EXPECT_EQ(command_from_wire("capture_material"), Command::CAPTURE_MATERIAL);
    EXPECT_EQ(command_from_wire("Hello"), std::nullopt);
    EXPECT_TRUE(looks_like_http("POST"));
    // The check works on the same four bytes as the length prefix, hence the space that fills up
    // "GET". Read as a length, "POST" would be 1,347,375,956, far above the frame limit.
    EXPECT_TRUE(looks_like_http("GET "));
    EXPECT_FALSE(looks_like_http(std::string("\x00\x00\x00\x2f", 4)));
}

}  // namespace
}  // namespace qor::server
