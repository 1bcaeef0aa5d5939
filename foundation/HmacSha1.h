#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "foundation/Sha1.h"

namespace qvsip {

// HMAC-SHA1 (RFC 2104, block 64 bytes, output 20 bytes). A key is set once;
// the context then authenticates any number of messages, so SRTP keeps one
// per crypto context and pays for the key only once.
// Thread: any; one context is used by one thread at a time. No shared state.
// The key itself is not kept, only the hash states it leads to.
class HmacSha1 {
public:
    // Starts with the empty key, so a context is never in an undefined state.
    HmacSha1();

    // A key longer than 64 bytes is hashed first (RFC 2104 section 2); an
    // empty key is allowed.
    void setKey(const uint8_t* key, size_t length);

    // Drops any message bytes fed since the last final.
    void reset();

    void update(const uint8_t* data, size_t length);

    // The MAC of the bytes fed since the last reset; the context is then ready
    // for the next message with the same key.
    std::array<uint8_t, 20> final();

    // reset, update and final in one call.
    std::array<uint8_t, 20> mac(const uint8_t* data, size_t length);

private:
    // SHA-1 after absorbing the inner-pad block (key ^ 0x36) and the outer-pad
    // block (key ^ 0x5c): each MAC then costs two compressions fewer than
    // hashing the pad blocks again.
    Sha1 innerStart_;
    Sha1 outerStart_;
    Sha1 inner_;
};

// True when the byte runs are equal. Every byte is examined whatever the
// differences, so the time does not tell an attacker how much of a forged
// tag was right. Length 0 gives true.
bool constantTimeEqual(const uint8_t* a, const uint8_t* b, size_t length);

}  // namespace qvsip
