/*
 * Turns the key list set at build time into the Ed25519 public keys that count as trusted. The
 * text is split at semicolons, each piece is tested for its form and then by the Ed25519 code, and
 * the pieces without a fault are kept in their order. The result is worked out on first use and
 * shared from then on.
 */
#include "qor/core/selfupdate/update_keys.h"

#include <cstdint>

#include "qor/build_config.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/selfupdate/ed25519.h"

QOR_LOGGER("qor.core.update_keys")

namespace qor::core::update_keys {
namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<std::string> parse_key_list(std::string_view text)
{
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string key = pytext::strip(text.substr(start, end - start));
        if (!key.empty())
            keys.push_back(std::move(key));
        // After the last item this is one past the size, which ends the loop: "k1; ;k2" gives k1
        // and k2.
        start = end + 1;
    }
    return keys;
}

std::optional<std::string> key_fault(std::string_view hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (hex_value(hex[i]) < 0)
            return "is not hexadecimal text";
    }
    if (hex.empty())
        return "is not hexadecimal text";
    if (hex.size() != 64)
        return "is not 32 bytes";
    // The length is exactly 64 here, so hex[i + 1] exists; "a3" gives 10 * 16 + 3 = 163.
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(std::uint8_t(hex_value(hex[i]) * 16 + hex_value(hex[i + 1])));
    return ed25519::public_key_fault(bytes);
}

std::vector<std::string> sound_keys(std::string_view text)
{
    std::vector<std::string> keys;
    for (std::string& key : parse_key_list(text)) {
        if (const std::optional<std::string> fault = key_fault(key)) {
            qCCritical(lc, "Ignoring trusted update key %s: it %s", key.c_str(), fault->c_str());
            continue;
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

const std::vector<std::string>& TRUSTED_KEYS()
{
    // Initialised once even when threads arrive together, so a faulty key is logged once here.
    static const std::vector<std::string> keys = sound_keys(qor::build::UPDATE_PUBLIC_KEYS);
    return keys;
}

}  // namespace qor::core::update_keys
