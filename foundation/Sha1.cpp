#include "foundation/Sha1.h"

#include <cstring>

#include "foundation/BlockHash.h"

namespace qvsip {
namespace {

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The message schedule lives in a 16-word ring (RFC 3174 section 6.2,
// method 2): less memory traffic than the 80-word array.
#define QV_SHA1_W(t) \
    (w[(t) & 15] = rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))

#define QV_SHA1_R0(a, b, c, d, e, t) \
    e += (d ^ (b & (c ^ d))) + w[t] + 0x5a827999u + rotl(a, 5); b = rotl(b, 30);
#define QV_SHA1_R1(a, b, c, d, e, t) \
    e += (d ^ (b & (c ^ d))) + QV_SHA1_W(t) + 0x5a827999u + rotl(a, 5); b = rotl(b, 30);
#define QV_SHA1_R2(a, b, c, d, e, t) \
    e += (b ^ c ^ d) + QV_SHA1_W(t) + 0x6ed9eba1u + rotl(a, 5); b = rotl(b, 30);
#define QV_SHA1_R3(a, b, c, d, e, t) \
    e += (((b | c) & d) | (b & c)) + QV_SHA1_W(t) + 0x8f1bbcdcu + rotl(a, 5); b = rotl(b, 30);
#define QV_SHA1_R4(a, b, c, d, e, t) \
    e += (b ^ c ^ d) + QV_SHA1_W(t) + 0xca62c1d6u + rotl(a, 5); b = rotl(b, 30);

#define QV_SHA1_FIVE(R, t)          \
    R(a, b, c, d, e, (t) + 0)       \
    R(e, a, b, c, d, (t) + 1)       \
    R(d, e, a, b, c, (t) + 2)       \
    R(c, d, e, a, b, (t) + 3)       \
    R(b, c, d, e, a, (t) + 4)

void compress(std::array<uint32_t, 5>& state, const uint8_t* block) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = loadBe32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    QV_SHA1_FIVE(QV_SHA1_R0, 0)
    QV_SHA1_FIVE(QV_SHA1_R0, 5)
    QV_SHA1_FIVE(QV_SHA1_R0, 10)
    QV_SHA1_R0(a, b, c, d, e, 15)
    QV_SHA1_R1(e, a, b, c, d, 16)
    QV_SHA1_R1(d, e, a, b, c, 17)
    QV_SHA1_R1(c, d, e, a, b, 18)
    QV_SHA1_R1(b, c, d, e, a, 19)

    QV_SHA1_FIVE(QV_SHA1_R2, 20)
    QV_SHA1_FIVE(QV_SHA1_R2, 25)
    QV_SHA1_FIVE(QV_SHA1_R2, 30)
    QV_SHA1_FIVE(QV_SHA1_R2, 35)

    QV_SHA1_FIVE(QV_SHA1_R3, 40)
    QV_SHA1_FIVE(QV_SHA1_R3, 45)
    QV_SHA1_FIVE(QV_SHA1_R3, 50)
    QV_SHA1_FIVE(QV_SHA1_R3, 55)

    QV_SHA1_FIVE(QV_SHA1_R4, 60)
    QV_SHA1_FIVE(QV_SHA1_R4, 65)
    QV_SHA1_FIVE(QV_SHA1_R4, 70)
    QV_SHA1_FIVE(QV_SHA1_R4, 75)

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

#undef QV_SHA1_FIVE
#undef QV_SHA1_R4
#undef QV_SHA1_R3
#undef QV_SHA1_R2
#undef QV_SHA1_R1
#undef QV_SHA1_R0
#undef QV_SHA1_W

}  // namespace

Sha1::Sha1() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0} {}

void Sha1::update(const uint8_t* data, size_t length) {
    blockHashUpdate(buffer_, count_, data, length, [this](const uint8_t* block) { compress(state_, block); });
}

void Sha1::final(uint8_t out[20]) {
    blockHashPad(buffer_, count_, true, [this](const uint8_t* block) { compress(state_, block); });
    for (int i = 0; i < 5; ++i) storeBe32(out + 4 * i, state_[i]);
}

std::array<uint8_t, 20> sha1(const uint8_t* data, size_t length) {
    Sha1 context;
    context.update(data, length);
    std::array<uint8_t, 20> digest;
    context.final(digest.data());
    return digest;
}

}  // namespace qvsip
