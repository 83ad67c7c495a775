/*
 * Turns bytes into hex, base64 and back from hex for tests, and wraps an OpenSSL Ed25519 key that
 * signs messages. Either constructor leaves an owned EVP_PKEY in m_key or throws, so the signing
 * and public key methods use it unchecked, and the destructor frees it. Verification is static and
 * takes raw key bytes, so it needs no private key.
 */
#include "tests/core/selfupdate/signing_key.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace qor::test {

ByteVec from_hex(const std::string& hex)
{
    ByteVec out;
    // The bound i + 1 drops an unpaired last digit: "abc" gives the single byte ab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const ByteVec& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

ByteVec bytes_of(const std::string& text)
{
    return ByteVec(text.begin(), text.end());
}

std::string base64(const ByteVec& bytes)
{
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // appends: 5 bytes reserve 9, and the resize to n = 8 cuts the NUL off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size()));
    out.resize(std::size_t(n));
    return out;
}

SigningKey::SigningKey()
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
        throw std::runtime_error("Ed25519 key generation failed");
    EVP_PKEY_CTX_free(ctx);
    m_key = key;
}

SigningKey::SigningKey(const ByteVec& seed)
{
    m_key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (m_key == nullptr)
        throw std::runtime_error("bad Ed25519 seed");
}

SigningKey::~SigningKey()
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

ByteVec SigningKey::public_key() const
{
    ByteVec out(32);
    std::size_t len = out.size();
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(m_key), out.data(), &len);
    return out;
}

ByteVec SigningKey::sign(const ByteVec& message) const
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ByteVec sig(64);
    std::size_t len = sig.size();
    // The digest stays null because Ed25519 does its own hashing; OpenSSL takes the message in one
    // call, not in updates.
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(m_key)) != 1
        || EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("Ed25519 signing failed");
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

bool SigningKey::openssl_verify(const ByteVec& public_key, const ByteVec& message, const ByteVec& signature)
{
    // A key of the wrong length yields null here and counts as a failed verification, not an
    // error.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
    if (key == nullptr)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1
        && EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace qor::test
