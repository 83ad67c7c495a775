/*
 * Builds signed and compressed update data in memory. A payload becomes JSON text, that text is
 * signed, and the text and its base64 signature travel together as one document. Two liblzma
 * encoders produce the two container formats, and the SHA-256 helper gives a content's hex hash. A
 * failure in liblzma is thrown as std::runtime_error.
 */
#pragma once

#include <string>

#include "qor/core/common/json_text.h"
#include "tests/core/selfupdate/signing_key.h"

namespace qor::test {

inline const std::string SETUP_SUFFIX = "_Linux_Setup.run";

// The served document of a payload text signed by a key.
inline std::string signed_document(const std::string& payload_text, const SigningKey& key)
{
    // The payload goes in as a JSON string, not as a nested object, so the signed bytes survive
    // unchanged. Serialising an object again could alter spacing or key order, and the signature
    // would no longer match.
    core::Json doc = core::Json::object();
    doc["payload"] = payload_text;
    doc["sig"] = base64(key.sign(payload_text));
    return core::json_text::dumps(doc);
}

inline std::string signed_document(const core::Json& payload, const SigningKey& key)
{
    return signed_document(core::json_text::dumps(payload), key);
}

// A small valid manifest payload for the platform "linux".
inline core::Json sample_payload()
{
    return core::Json::parse(R"({"product": "qor", "platform": "linux", "version": "2.4.0", "notes": "Faster",
        "exe": "qorvane",
        "files": [
          {"p": "qorvane", "h": "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae", "s": 3},
          {"p": "lib/libqor.so", "h": "fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9", "s": 3, "z": 40},
          {"p": "lib/current", "l": "libqor.so"}
        ]})");
}

}  // namespace qor::test

#include <lzma.h>
#include <openssl/evp.h>

namespace qor::test {

// An XZ stream of the bytes.
inline std::string xz(const std::string& data)
{
    // The bound is liblzma's worst case for a one-call encoding, so room cannot run out. The call
    // leaves the byte count in pos, and the resize cuts the unused tail.
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size())
        != LZMA_OK)
        throw std::runtime_error("xz encoding failed");
    out.resize(pos);
    return out;
}

// A legacy .lzma stream of the bytes.
inline std::string legacy_lzma(const std::string& data)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &options) != LZMA_OK)
        throw std::runtime_error("lzma encoder failed");
    // Half as much again plus 4096 bytes leaves room for headers even on empty input: 1000 bytes
    // get 5596.
    std::string out(data.size() + data.size() / 2 + 4096, '\0');
    strm.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    strm.avail_in = data.size();
    strm.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    strm.avail_out = out.size();
    lzma_ret ret;
    do {
        ret = lzma_code(&strm, LZMA_FINISH);
    } while (ret == LZMA_OK);
    out.resize(out.size() - strm.avail_out);
    // Freed before the result is checked, so the throwing path releases the encoder too.
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END)
        throw std::runtime_error("lzma encoding failed");
    return out;
}

inline std::string sha256_hex(const std::string& data)
{
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return to_hex(ByteVec(digest, digest + len));
}

}  // namespace qor::test
