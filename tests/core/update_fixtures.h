#pragma once

#include <string>

#include "qor/core/json_text.h"
#include "signing_key.h"

namespace qor::test {

inline const std::string SETUP_SUFFIX = "_Linux_Setup.run";

// The served document of a payload text signed by a key.
inline std::string signed_document(const std::string& payload_text, const SigningKey& key)
{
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
