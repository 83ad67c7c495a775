/*
 * Checks Ed25519 signatures and judges public keys, with its own field and curve arithmetic and
 * SHA-512 from OpenSSL. Field elements (Fe) carry the point operations; decompress() turns 32
 * bytes into a point, mul() and add() combine points, and reduce_mod_l() turns the digest into a
 * scalar. verify() joins these into one equation, while public_key_fault() answers the separate
 * question of whether a key is of small order, so a caller needs both. The curve constants are
 * computed once on first use and shared read-only afterwards.
 */
#include "qor/core/selfupdate/ed25519.h"

#include <array>
#include <cstring>
#include <optional>

#include <openssl/evp.h>

namespace qor::core::ed25519 {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
using Bytes32 = std::array<std::uint8_t, 32>;

constexpr u64 MASK51 = (u64(1) << 51) - 1;

// An element of the field GF(2^255 - 19) in five limbs of 51 bits. Limbs are kept a little
// above 2^51 at most after each operation, which the multiplication's 128-bit sums allow.
struct Fe {
    // The value is v[0] + v[1] * 2^51 + v[2] * 2^102 + v[3] * 2^153 + v[4] * 2^204. One element
    // can have several limb forms, so compare through fe_bytes(), not limb by limb.
    u64 v[5];
};

Fe fe_small(u64 x)
{
    return Fe{{x, 0, 0, 0, 0}};
}

// Brings the limbs back to 51 bits. A carry out of the top limb is worth 2^255, which equals 19
// modulo p, so it returns to limb 0 times 19. The second pass spreads what the first one added
// there.
void fe_carry(Fe& h)
{
    for (int pass = 0; pass < 2; ++pass) {
        u64 c = 0;
        for (int i = 0; i < 5; ++i) {
            h.v[i] += c;
            c = h.v[i] >> 51;
            h.v[i] &= MASK51;
        }
        h.v[0] += c * 19;
    }
}

Fe fe_add(const Fe& a, const Fe& b)
{
    Fe h;
    for (int i = 0; i < 5; ++i)
        h.v[i] = a.v[i] + b.v[i];
    fe_carry(h);
    return h;
}

Fe fe_sub(const Fe& a, const Fe& b)
{
    // a + 4p - b stays positive for limbs below 2^53.
    static constexpr u64 four_p[5] = {(MASK51 - 18) * 4, MASK51 * 4, MASK51 * 4, MASK51 * 4, MASK51 * 4};
    Fe h;
    // Adding 4p leaves the value unchanged modulo p but keeps the unsigned limbs from wrapping:
    // for 0 - 1, limb 0 becomes 2^53 - 76 - 1.
    for (int i = 0; i < 5; ++i)
        h.v[i] = a.v[i] + four_p[i] - b.v[i];
    fe_carry(h);
    return h;
}

Fe fe_mul(const Fe& a, const Fe& b)
{
    const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const u64 b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
    // Products that weigh 2^255 or more wrap round with a factor of 19. For example, a1 * b4
    // weighs 2^(51 + 204), so it lands in limb 0 as 19 * a1 * b4.
    const u64 b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;

    u128 t0 = u128(a0) * b0 + u128(a1) * b4_19 + u128(a2) * b3_19 + u128(a3) * b2_19 + u128(a4) * b1_19;
    u128 t1 = u128(a0) * b1 + u128(a1) * b0 + u128(a2) * b4_19 + u128(a3) * b3_19 + u128(a4) * b2_19;
    u128 t2 = u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0 + u128(a3) * b4_19 + u128(a4) * b3_19;
    u128 t3 = u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0 + u128(a4) * b4_19;
    u128 t4 = u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 + u128(a4) * b0;

    // The carries are moved up in the wide sums before the limbs are masked; masking first would
    // lose them. Each shifted carry fits in 64 bits while the inputs keep to the limb bound.
    t1 += u64(t0 >> 51);
    t2 += u64(t1 >> 51);
    t3 += u64(t2 >> 51);
    t4 += u64(t3 >> 51);
    Fe h{{u64(t0) & MASK51, u64(t1) & MASK51, u64(t2) & MASK51, u64(t3) & MASK51, u64(t4) & MASK51}};
    h.v[0] += u64(t4 >> 51) * 19;
    fe_carry(h);
    return h;
}

// The canonical little-endian encoding, fully reduced below p.
Bytes32 fe_bytes(const Fe& a)
{
    Fe h = a;
    fe_carry(h);
    fe_carry(h);
    // Every limb is below 2^51, so h < 2^255; it is at least p exactly when h + 19 reaches 2^255.
    Fe t = h;
    t.v[0] += 19;
    u64 c = 0;
    for (int i = 0; i < 5; ++i) {
        t.v[i] += c;
        c = t.v[i] >> 51;
        t.v[i] &= MASK51;
    }
    if (c != 0)
        h = t;  // h + 19 - 2^255 = h - p

    // Five limbs give 255 bits: 31 whole bytes and 7 bits over. The last loop writes those 7 as
    // byte 31, so its top bit is 0, the place where a point's encoding keeps the sign of x.
    Bytes32 out{};
    u128 acc = 0;
    int bits = 0, pos = 0;
    for (int i = 0; i < 5; ++i) {
        acc |= u128(h.v[i]) << bits;
        bits += 51;
        while (bits >= 8 && pos < 32) {
            out[pos++] = std::uint8_t(acc & 0xff);
            acc >>= 8;
            bits -= 8;
        }
    }
    while (pos < 32) {
        out[pos++] = std::uint8_t(acc & 0xff);
        acc >>= 8;
    }
    return out;
}

// The low 255 bits of a little-endian encoding; the caller has made sure they are below p.
Fe fe_from_bytes(const Bytes32& s)
{
    u64 w[4];
    for (int i = 0; i < 4; ++i) {
        w[i] = 0;
        for (int j = 7; j >= 0; --j)
            w[i] = (w[i] << 8) | s[i * 8 + j];
    }
    w[3] &= ~(u64(1) << 63);
    // Regroups four 64-bit words into 51-bit limbs. Limb 1, for instance, takes the 13 bits left
    // over from w[0] and the low 38 bits of w[1].
    return Fe{{w[0] & MASK51, ((w[0] >> 51) | (w[1] << 13)) & MASK51, ((w[1] >> 38) | (w[2] << 26)) & MASK51,
               ((w[2] >> 25) | (w[3] << 39)) & MASK51, (w[3] >> 12) & MASK51}};
}

bool fe_is_zero(const Fe& a)
{
    const Bytes32 b = fe_bytes(a);
    for (std::uint8_t x : b)
        if (x != 0)
            return false;
    return true;
}

bool fe_equal(const Fe& a, const Fe& b)
{
    return fe_bytes(a) == fe_bytes(b);
}

// a raised to a 256-bit little-endian exponent, square and multiply from the top bit.
Fe fe_pow(const Fe& a, const Bytes32& exponent)
{
    Fe r = fe_small(1);
    for (int bit = 255; bit >= 0; --bit) {
        r = fe_mul(r, r);
        if ((exponent[bit / 8] >> (bit % 8)) & 1)
            r = fe_mul(r, a);
    }
    return r;
}

// Little-endian 256-bit constant made of one low byte, 30 bytes 0xff and one high byte.
constexpr Bytes32 ff_constant(std::uint8_t low, std::uint8_t high)
{
    Bytes32 b{};
    // Byte 0 is the lowest: 0xed with 0x7f on top gives 2^255 - 256 + 237 = 2^255 - 19.
    b[0] = low;
    for (int i = 1; i < 31; ++i)
        b[i] = 0xff;
    b[31] = high;
    return b;
}

constexpr Bytes32 P_BYTES = ff_constant(0xed, 0x7f);          // p = 2^255 - 19
constexpr Bytes32 P_MINUS_2 = ff_constant(0xeb, 0x7f);        // inversion exponent
constexpr Bytes32 P_PLUS_3_DIV_8 = ff_constant(0xfe, 0x0f);   // (p + 3) / 8 = 2^252 - 2
constexpr Bytes32 P_MINUS_1_DIV_4 = ff_constant(0xfb, 0x1f);  // (p - 1) / 4 = 2^253 - 5

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr Bytes32 L_BYTES = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// By Fermat's little theorem a^(p-2) is the inverse of a. Zero has none and comes out as zero.
Fe fe_inv(const Fe& a)
{
    return fe_pow(a, P_MINUS_2);
}

Fe fe_neg(const Fe& a)
{
    return fe_sub(fe_small(0), a);
}

// Compares two little-endian 256-bit numbers.
int compare_le(const Bytes32& a, const Bytes32& b)
{
    for (int i = 31; i >= 0; --i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// A point in extended homogeneous coordinates: x = X/Z, y = Y/Z, x*y = T/Z.
struct Point {
    Fe X, Y, Z, T;
};

struct Curve {
    Fe d;
    Fe d2;
    Fe sqrt_m1;
    Point base;
};

// Declared ahead because curve() needs it for the base point. It takes the curve as a parameter
// since calling curve() during that set-up would re-enter the static initialisation.
std::optional<Fe> recover_x(const Curve& c, const Fe& y, int sign);

const Curve& curve()
{
    static const Curve value = [] {
        Curve c;
        c.d = fe_mul(fe_neg(fe_small(121665)), fe_inv(fe_small(121666)));
        c.d2 = fe_add(c.d, c.d);
        // 2 is not a square modulo p, so 2^((p-1)/2) is -1 and this power, half of that exponent,
        // is a square root of -1. It must be set before recover_x() is called below.
        c.sqrt_m1 = fe_pow(fe_small(2), P_MINUS_1_DIV_4);
        const Fe gy = fe_mul(fe_small(4), fe_inv(fe_small(5)));
        // The base point is the one with y = 4/5 and even x. The optional is dereferenced
        // unchecked because this fixed y lies on the curve.
        const Fe gx = *recover_x(c, gy, 0);
        c.base = Point{gx, gy, fe_small(1), fe_mul(gx, gy)};
        return c;
    }();
    return value;
}

// Solves the curve equation for x: x^2 = (y^2 - 1) / (d*y^2 + 1). Gives none when that is not a
// square, which means that no point has this y.
std::optional<Fe> recover_x(const Curve& c, const Fe& y, int sign)
{
    const Fe y2 = fe_mul(y, y);
    const Fe x2 = fe_mul(fe_sub(y2, fe_small(1)), fe_inv(fe_add(fe_mul(c.d, y2), fe_small(1))));
    if (fe_is_zero(x2)) {
        // Zero is its own negative, so x = 0 with the sign bit set is a second spelling of the
        // same point and is refused.
        if (sign != 0)
            return std::nullopt;
        return fe_small(0);
    }
    // For a square x2 this power is a root of either x2 or -x2. In the second case multiplying by
    // the root of -1 corrects it; if the square still differs, x2 has no root.
    Fe x = fe_pow(x2, P_PLUS_3_DIV_8);
    if (!fe_equal(fe_mul(x, x), x2))
        x = fe_mul(x, c.sqrt_m1);
    if (!fe_equal(fe_mul(x, x), x2))
        return std::nullopt;
    // p is odd, so x and p - x differ in their lowest bit, and that bit picks the root. It has to
    // be read from the reduced encoding.
    if ((fe_bytes(x)[0] & 1) != sign)
        x = fe_neg(x);
    return x;
}

std::optional<Point> decompress(const Curve& c, std::span<const std::uint8_t> s)
{
    if (s.size() != 32)
        return std::nullopt;
    Bytes32 raw;
    std::memcpy(raw.data(), s.data(), 32);
    // The top bit of the last byte is the sign of x and must be cleared before the rest is
    // compared with p as y.
    const int sign = raw[31] >> 7;
    raw[31] &= 0x7f;
    if (compare_le(raw, P_BYTES) >= 0)
        return std::nullopt;  // y written in a non-canonical form
    const Fe y = fe_from_bytes(raw);
    const std::optional<Fe> x = recover_x(c, y, sign);
    if (!x)
        return std::nullopt;
    return Point{*x, y, fe_small(1), fe_mul(*x, y)};
}

// The formula is complete on this curve: it also holds for p equal to q and for the neutral
// element. mul() and public_key_fault() rely on this when they double with add(c, p, p).
Point add(const Curve& c, const Point& p, const Point& q)
{
    const Fe a = fe_mul(fe_sub(p.Y, p.X), fe_sub(q.Y, q.X));
    const Fe b = fe_mul(fe_add(p.Y, p.X), fe_add(q.Y, q.X));
    const Fe cc = fe_mul(fe_mul(p.T, c.d2), q.T);
    const Fe dd = fe_mul(fe_add(p.Z, p.Z), q.Z);
    const Fe e = fe_sub(b, a);
    const Fe f = fe_sub(dd, cc);
    const Fe g = fe_add(dd, cc);
    const Fe h = fe_add(b, a);
    return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// [s]P by right-to-left double-and-add over a 256-bit little-endian scalar.
Point mul(const Curve& c, const Bytes32& s, Point p)
{
    // Starts from the neutral element (0, 1). For s = 5, binary 101, q takes P at bit 0 and 4P at
    // bit 2, giving 5P. A zero scalar leaves top at -1 and returns the neutral element.
    Point q{fe_small(0), fe_small(1), fe_small(1), fe_small(0)};
    int top = 255;
    while (top >= 0 && ((s[top / 8] >> (top % 8)) & 1) == 0)
        --top;
    for (int bit = 0; bit <= top; ++bit) {
        if ((s[bit / 8] >> (bit % 8)) & 1)
            q = add(c, q, p);
        p = add(c, p, p);
    }
    return q;
}

bool equal(const Point& p, const Point& q)
{
    // Cross-multiplying compares X/Z and Y/Z without an inversion.
    return fe_is_zero(fe_sub(fe_mul(p.X, q.Z), fe_mul(q.X, p.Z)))
        && fe_is_zero(fe_sub(fe_mul(p.Y, q.Z), fe_mul(q.Y, p.Z)));
}

// A 512-bit little-endian number reduced modulo L, one bit at a time from the top.
Bytes32 reduce_mod_l(const std::uint8_t* digest)
{
    u64 l[4], r[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        l[i] = 0;
        for (int j = 7; j >= 0; --j)
            l[i] = (l[i] << 8) | L_BYTES[i * 8 + j];
    }
    for (int bit = 511; bit >= 0; --bit) {
        // r < L < 2^253, so 2r + 1 still fits in 256 bits.
        for (int i = 3; i > 0; --i)
            r[i] = (r[i] << 1) | (r[i - 1] >> 63);
        r[0] = (r[0] << 1) | ((digest[bit / 8] >> (bit % 8)) & 1);
        // Stays true when no word differs, so r equal to L is reduced to 0. One subtraction per
        // bit is enough, since r < L makes 2r + 1 smaller than 2L.
        bool ge = true;
        for (int i = 3; i >= 0; --i) {
            if (r[i] != l[i]) {
                ge = r[i] > l[i];
                break;
            }
        }
        if (ge) {
            u64 borrow = 0;
            for (int i = 0; i < 4; ++i) {
                // A negative difference wraps in 128 bits and sets the upper half, whose lowest
                // bit is then the borrow for the next word.
                const u128 diff = u128(r[i]) - l[i] - borrow;
                r[i] = u64(diff);
                borrow = u64(diff >> 64) & 1;
            }
        }
    }
    Bytes32 out;
    for (int i = 0; i < 32; ++i)
        out[i] = std::uint8_t(r[i / 8] >> (8 * (i % 8)));
    return out;
}

// Hashes r, a and m as one run of bytes into out, which must have room for 64. A failing OpenSSL
// call gives false, and the context is freed either way.
bool sha512(std::span<const std::uint8_t> r, std::span<const std::uint8_t> a,
            std::span<const std::uint8_t> m, std::uint8_t* out)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
        return false;
    unsigned int len = 0;
    const bool ok = EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1
        && EVP_DigestUpdate(ctx, r.data(), r.size()) == 1 && EVP_DigestUpdate(ctx, a.data(), a.size()) == 1
        && (m.empty() || EVP_DigestUpdate(ctx, m.data(), m.size()) == 1)
        && EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 64;
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool is_neutral(const Point& p)
{
    // Both tests are needed: (0, -1) also has X = 0 but is not the neutral element.
    return fe_is_zero(p.X) && fe_equal(p.Y, p.Z);
}

}  // namespace

std::optional<std::string> public_key_fault(std::span<const std::uint8_t> public_key)
{
    if (public_key.size() != 32)
        return "is not 32 bytes";
    const Curve& c = curve();
    const std::optional<Point> a = decompress(c, public_key);
    if (!a)
        return "is not a canonical encoding of a curve point";
    // The group's cofactor is 8: [8]A is the neutral element exactly for the points of small order.
    Point p = *a;
    for (int i = 0; i < 3; ++i)
        p = add(c, p, p);
    if (is_neutral(p))
        return "is of small order";
    return std::nullopt;
}

bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature)
{
    if (public_key.size() != 32 || signature.size() != 64)
        return false;
    const Curve& c = curve();
    const std::optional<Point> a = decompress(c, public_key);
    if (!a)
        return false;
    const auto r_bytes = signature.first(32);
    const std::optional<Point> r = decompress(c, r_bytes);
    if (!r)
        return false;
    Bytes32 s;
    std::memcpy(s.data(), signature.data() + 32, 32);
    // Adding L to S would not change [S]B, so without this bound one signature could be rewritten
    // into another that holds as well.
    if (compare_le(s, L_BYTES) >= 0)
        return false;

    std::uint8_t digest[64];
    if (!sha512(r_bytes, public_key, message, digest))
        return false;
    const Bytes32 k = reduce_mod_l(digest);

    // The signature holds when [S]B = R + [k]A, with k the SHA-512 of R, A and the message reduced
    // modulo L.
    const Point lhs = mul(c, s, c.base);
    const Point rhs = add(c, *r, mul(c, k, *a));
    return equal(lhs, rhs);
}

}  // namespace qor::core::ed25519
