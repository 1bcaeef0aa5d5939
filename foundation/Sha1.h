#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qvsip {

// SHA-1 (FIPS 180, RFC 3174): the hash under HMAC-SHA1 for SRTP/SRTCP
// authentication and STUN MESSAGE-INTEGRITY.
// Thread: any; one context is used by one thread at a time. No shared state.
class Sha1 {
public:
    Sha1();

    void update(const uint8_t* data, size_t length);

    // Writes the 20-byte digest. The context must be re-initialised
    // (assigned a fresh Sha1) before reuse.
    void final(uint8_t out[20]);

private:
    std::array<uint32_t, 5> state_;
    uint64_t count_ = 0;
    std::array<uint8_t, 64> buffer_{};
};

// The SHA-1 digest in one call.
std::array<uint8_t, 20> sha1(const uint8_t* data, size_t length);

}  // namespace qvsip
