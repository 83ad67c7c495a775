#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qor::core::ed25519 {

// Verifies a pure Ed25519 signature (no pre-hashing, no context): true only for a 32-byte
// public key, a 64-byte signature R || S and a message on which the signature holds. Every
// refusal is the answer false. The check is cofactorless, accepts any point of the curve
// as A or R, and refuses non-canonical encodings of y and S >= L. Runs in data-dependent
// time: key, message and signature are all public.
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

// Why a public key must not be trusted, or none when it may be: "is not 32 bytes", "is not a
// canonical encoding of a curve point", or "is of small order". A key of small order holds
// signatures made without any private key (the neutral element holds R = O, S = 0 over every
// message), which verify, following RFC 8032, does not refuse by itself.
std::optional<std::string> public_key_fault(std::span<const std::uint8_t> public_key);

}  // namespace qor::core::ed25519
