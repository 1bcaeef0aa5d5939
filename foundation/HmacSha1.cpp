#include "foundation/HmacSha1.h"

#include <cstring>

namespace qvsip {

HmacSha1::HmacSha1() { setKey(nullptr, 0); }

void HmacSha1::setKey(const uint8_t* key, size_t length) {
    uint8_t block[64] = {};
    if (length > 64) {
        const auto digest = sha1(key, length);
        std::memcpy(block, digest.data(), digest.size());
    } else if (length != 0) {
        std::memcpy(block, key, length);
    }

    uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    innerStart_ = Sha1();
    innerStart_.update(pad, sizeof pad);
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    outerStart_ = Sha1();
    outerStart_.update(pad, sizeof pad);
    inner_ = innerStart_;

    // Leave no key-derived bytes on the stack.
    volatile uint8_t* wipe = block;
    for (int i = 0; i < 64; ++i) wipe[i] = 0;
    wipe = pad;
    for (int i = 0; i < 64; ++i) wipe[i] = 0;
}

void HmacSha1::reset() { inner_ = innerStart_; }

void HmacSha1::update(const uint8_t* data, size_t length) { inner_.update(data, length); }

std::array<uint8_t, 20> HmacSha1::final() {
    std::array<uint8_t, 20> innerDigest;
    inner_.final(innerDigest.data());
    Sha1 outer = outerStart_;
    outer.update(innerDigest.data(), innerDigest.size());
    std::array<uint8_t, 20> result;
    outer.final(result.data());
    inner_ = innerStart_;
    return result;
}

std::array<uint8_t, 20> HmacSha1::mac(const uint8_t* data, size_t length) {
    inner_ = innerStart_;
    inner_.update(data, length);
    return final();
}

bool constantTimeEqual(const uint8_t* a, const uint8_t* b, size_t length) {
    uint64_t diff = 0;
    size_t i = 0;
    for (; length - i >= 32; i += 32) {
        uint64_t x[4], y[4];
        std::memcpy(x, a + i, 32);
        std::memcpy(y, b + i, 32);
        diff |= (x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3]);
    }
    for (; i < length; ++i) diff |= uint64_t(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace qvsip
