#pragma once

#include <cstdint>
#include <span>

namespace qor::core::ed25519 {

// Verifies a pure Ed25519 signature (no pre-hashing, no context): true only for a 32-byte
// public key, a 64-byte signature R || S and a message on which the signature holds. Every
// refusal is the answer false. The check is cofactorless, accepts any point of the curve
// as A or R, and refuses non-canonical encodings of y and S >= L. Runs in data-dependent
// time: key, message and signature are all public.
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

}  // namespace qor::core::ed25519
