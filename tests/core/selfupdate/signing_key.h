#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::test {

using ByteVec = std::vector<std::uint8_t>;

ByteVec from_hex(const std::string& hex);
std::string to_hex(const ByteVec& bytes);
ByteVec bytes_of(const std::string& text);
std::string base64(const ByteVec& bytes);

// An Ed25519 key pair made by OpenSSL, which also serves as the independent verifier.
class SigningKey {
public:
    SigningKey();                               // a fresh random key
    explicit SigningKey(const ByteVec& seed);   // the key of a 32-byte seed
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    ~SigningKey();

    ByteVec public_key() const;
    std::string public_hex() const { return to_hex(public_key()); }
    ByteVec sign(const ByteVec& message) const;
    ByteVec sign(const std::string& message) const { return sign(bytes_of(message)); }

    // OpenSSL's own verdict on a signature.
    static bool openssl_verify(const ByteVec& public_key, const ByteVec& message, const ByteVec& signature);

private:
    void* m_key = nullptr;
};

}  // namespace qor::test
