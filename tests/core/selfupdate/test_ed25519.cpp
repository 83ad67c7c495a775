#include "qor/core/selfupdate/ed25519.h"

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/core/selfupdate/signing_key.h"

using qor::core::ed25519::public_key_fault;
using qor::core::ed25519::verify;
using namespace qor::test;

namespace {

bool check(const ByteVec& key, const ByteVec& message, const ByteVec& sig)
{
    return verify(key, message, sig);
}

ByteVec concat(ByteVec a, const ByteVec& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string IDENTITY = "0100000000000000000000000000000000000000000000000000000000000000";
const std::string ZERO_SCALAR = "0000000000000000000000000000000000000000000000000000000000000000";
const std::string L_HEX = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
const std::string L_MINUS_1_HEX = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
// The base point B and its negation -B (sign bit set).
const std::string MINUS_B = "58666666666666666666666666666666666666666666666666666666666666e6";

}  // namespace

// Section 7.1 vectors: the secret seed, the public key and the signature of each message.
TEST(Ed25519, Rfc8032Vectors)
{
    const struct {
        const char* seed;
        const char* pk;
        const char* msg;
        const char* sig;
    } vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        const ByteVec pk = from_hex(v.pk), msg = from_hex(v.msg), sig = from_hex(v.sig);
        // The vectors as written here agree with OpenSSL's signer.
        SigningKey key(from_hex(v.seed));
        ASSERT_EQ(key.public_hex(), v.pk);
        ASSERT_EQ(to_hex(key.sign(msg)), v.sig);

        EXPECT_TRUE(check(pk, msg, sig)) << v.pk;
        // Any single flipped bit of the key, the message, R or S is refused.
        for (std::size_t bit = 0; bit < pk.size() * 8; ++bit) {
            ByteVec k = pk;
            k[bit / 8] ^= std::uint8_t(1 << (bit % 8));
            EXPECT_FALSE(check(k, msg, sig)) << v.pk << " key bit " << bit;
        }
        for (std::size_t bit = 0; bit < msg.size() * 8; ++bit) {
            ByteVec m = msg;
            m[bit / 8] ^= std::uint8_t(1 << (bit % 8));
            EXPECT_FALSE(check(pk, m, sig)) << v.pk << " message bit " << bit;
        }
        for (std::size_t bit = 0; bit < sig.size() * 8; ++bit) {
            ByteVec s = sig;
            s[bit / 8] ^= std::uint8_t(1 << (bit % 8));
            EXPECT_FALSE(check(pk, msg, s)) << v.pk << " signature bit " << bit;
        }
    }
}

TEST(Ed25519, AgreesWithOpenSslOnRandomKeysAndMessages)
{
    std::mt19937 rng(20261216);
    for (int round = 0; round < 64; ++round) {
        SigningKey key;
        ByteVec msg(rng() % 300);
        for (auto& b : msg)
            b = std::uint8_t(rng());
        const ByteVec pk = key.public_key();
        ByteVec sig = key.sign(msg);
        EXPECT_TRUE(check(pk, msg, sig)) << "round " << round;
        EXPECT_TRUE(SigningKey::openssl_verify(pk, msg, sig));

        // A random change somewhere: both verifiers answer the same.
        ByteVec pk2 = pk, msg2 = msg;
        switch (round % 3) {
        case 0: sig[rng() % 64] ^= std::uint8_t(1 + rng() % 255); break;
        case 1: pk2[rng() % 32] ^= std::uint8_t(1 + rng() % 255); break;
        default: msg2.push_back(std::uint8_t(rng())); break;
        }
        EXPECT_EQ(check(pk2, msg2, sig), SigningKey::openssl_verify(pk2, msg2, sig)) << "round " << round;
    }
}

TEST(Ed25519, RefusesWrongLengths)
{
    SigningKey key;
    const ByteVec msg = bytes_of("manifest");
    const ByteVec pk = key.public_key(), sig = key.sign(msg);
    ASSERT_TRUE(check(pk, msg, sig));
    EXPECT_FALSE(check(ByteVec(pk.begin(), pk.end() - 1), msg, sig));
    EXPECT_FALSE(check(concat(pk, {0}), msg, sig));
    EXPECT_FALSE(check(pk, msg, ByteVec(sig.begin(), sig.end() - 1)));
    EXPECT_FALSE(check(pk, msg, concat(sig, {0})));
    EXPECT_FALSE(check({}, msg, sig));
}

// With A the neutral element, [k]A vanishes and a signature holds exactly when R = [S]B, which
// lets the edges of the scalar range and of the point encodings be written out by hand.
TEST(Ed25519, ScalarRangeAndNeutralElement)
{
    const ByteVec identity = from_hex(IDENTITY);
    const ByteVec msg = bytes_of("any message");
    // The neutral element decodes: R = O and S = 0 hold for it.
    EXPECT_TRUE(check(identity, msg, from_hex(IDENTITY + ZERO_SCALAR)));
    // S = L - 1 passes the range test: [L-1]B = -B.
    EXPECT_TRUE(check(identity, msg, from_hex(MINUS_B + L_MINUS_1_HEX)));
    // S = L would make [S]B = O = R hold, but S must be below L.
    EXPECT_FALSE(check(identity, msg, from_hex(IDENTITY + L_HEX)));
    EXPECT_FALSE(check(identity, msg, from_hex(IDENTITY + "ff" + L_HEX.substr(2))));
}

// Encodings that would decode to the neutral element if read leniently; each one would then
// make the signature O || 0 hold. RFC 8032 refuses them all (OpenSSL accepts some).
TEST(Ed25519, RefusesNonCanonicalEncodings)
{
    const ByteVec msg = bytes_of("x");
    const ByteVec identity = from_hex(IDENTITY);
    const struct {
        const char* name;
        std::string encoding;
    } cases[] = {
        {"y = 1 with the sign bit set", "0100000000000000000000000000000000000000000000000000000000000080"},
        {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"y = p - 1 with the sign bit set", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {"all 255 bits of y set", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"y = 2, no x exists", "0200000000000000000000000000000000000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(check(from_hex(c.encoding), msg, from_hex(IDENTITY + ZERO_SCALAR))) << "key: " << c.name;
        EXPECT_FALSE(check(identity, msg, from_hex(c.encoding + ZERO_SCALAR))) << "R: " << c.name;
    }
}

// The Wycheproof vectors: every case gives its listed result (none is decided otherwise by
// our rules: non-canonical encodings and S >= L are invalid there as well).
TEST(Ed25519, WycheproofVectors)
{
    std::ifstream in(std::string(QOR_TEST_DATA_DIR) + "/ed25519/wycheproof_ed25519_test.json");
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = nlohmann::json::parse(text.str());

    int count = 0;
    for (const auto& group : doc.at("testGroups")) {
        const ByteVec pk = from_hex(group.at("publicKey").at("pk").get<std::string>());
        for (const auto& t : group.at("tests")) {
            const int id = t.at("tcId").get<int>();
            const bool expected = t.at("result").get<std::string>() == "valid";
            const bool got = check(pk, from_hex(t.at("msg").get<std::string>()), from_hex(t.at("sig").get<std::string>()));
            EXPECT_EQ(got, expected) << "tcId " << id << " " << t.at("comment").get<std::string>();
            ++count;
        }
    }
    EXPECT_EQ(count, doc.at("numberOfTests").get<int>());
}

// A key that holds a signature made without its private key must never be trusted: each point
// of small order has one (R = O, S = 0 holds for the neutral element), and so do encodings
// that are not a point at all once read leniently.
TEST(Ed25519, PublicKeyFaults)
{
    SigningKey key;
    EXPECT_EQ(public_key_fault(key.public_key()), std::nullopt);
    EXPECT_EQ(public_key_fault(from_hex(MINUS_B)), std::nullopt);
    const std::string small = "is of small order", not_point = "is not a canonical encoding of a curve point";
    const struct {
        std::string key;
        std::string fault;
    } cases[] = {
        {IDENTITY, small},                                                                      // order 1
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", small},           // order 2
        {ZERO_SCALAR, small},                                                                   // order 4
        {"0000000000000000000000000000000000000000000000000000000000000080", small},           // order 4
        {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", small},           // order 8
        {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", small},
        {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", small},
        {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", small},
        {"0100000000000000000000000000000000000000000000000000000000000080", not_point},       // x = 0, sign set
        {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", not_point},       // y = p + 1
        {"0200000000000000000000000000000000000000000000000000000000000000", not_point},       // no x for y = 2
        {IDENTITY.substr(2), "is not 32 bytes"},
        {IDENTITY + "00", "is not 32 bytes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(public_key_fault(from_hex(c.key)).value_or("none"), c.fault) << c.key;
}
