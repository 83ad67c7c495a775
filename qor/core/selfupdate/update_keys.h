#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::core::update_keys {

// The Ed25519 public keys (64 hexadecimal digits each) that may sign update manifests, in
// the order they are tried. They are build configuration (QOR_UPDATE_PUBLIC_KEYS); a build
// without keys accepts no manifest and so never updates.
const std::vector<std::string>& TRUSTED_KEYS();

// The keys of a ";"-separated list: blanks around each removed, empty items skipped.
std::vector<std::string> parse_key_list(std::string_view text);

}  // namespace qor::core::update_keys
