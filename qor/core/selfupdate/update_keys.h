#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::core::update_keys {

// The Ed25519 public keys (64 hexadecimal digits each) that may sign update manifests, in
// the order they are tried. They are build configuration (QOR_UPDATE_PUBLIC_KEYS, checked when
// the build is configured); a key that cannot be trusted is left out here as well. A build
// without keys accepts no manifest and so never updates.
const std::vector<std::string>& TRUSTED_KEYS();

// The keys of a ";"-separated list: blanks around each removed, empty items skipped.
std::vector<std::string> parse_key_list(std::string_view text);

// Why a key in hexadecimal text must not be trusted ("is not hexadecimal text", "is not 32
// bytes", "is not a canonical encoding of a curve point", "is of small order"), or none.
std::optional<std::string> key_fault(std::string_view hex);

// The keys of a list that may be trusted, in order; each other key is logged with its fault.
std::vector<std::string> sound_keys(std::string_view text);

}  // namespace qor::core::update_keys
