#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qvsip {

// Byte-order helpers for the hash and cipher code.
inline uint32_t loadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void storeBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void storeLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// MD5 (RFC 1321 section 3) and SHA-1 (RFC 3174 section 4) buffer their input
// in 64-byte blocks and pad alike; they differ in the compression function and
// the byte order of the closing bit count. `count` is the bytes fed so far.
// Whole blocks are compressed straight from the input.
template <typename Compress>
void blockHashUpdate(std::array<uint8_t, 64>& buffer, uint64_t& count, const uint8_t* data, size_t length,
                     Compress compress) {
    if (length == 0) return;
    size_t used = size_t(count % 64);
    count += length;
    if (used != 0) {
        size_t take = 64 - used < length ? 64 - used : length;
        std::memcpy(buffer.data() + used, data, take);
        data += take;
        length -= take;
        if (used + take < 64) return;
        compress(buffer.data());
    }
    for (; length >= 64; data += 64, length -= 64) compress(data);
    if (length != 0) std::memcpy(buffer.data(), data, length);
}

// The 0x80 byte, zeros, and the 64-bit bit count; compresses the last block(s).
template <typename Compress>
void blockHashPad(std::array<uint8_t, 64>& buffer, uint64_t count, bool bigEndianCount, Compress compress) {
    const uint64_t bits = count * 8;
    size_t used = size_t(count % 64);
    buffer[used++] = 0x80;
    if (used > 56) {
        std::memset(buffer.data() + used, 0, 64 - used);
        compress(buffer.data());
        used = 0;
    }
    std::memset(buffer.data() + used, 0, 56 - used);
    for (int i = 0; i < 8; ++i) buffer[56 + i] = uint8_t(bits >> (bigEndianCount ? 56 - 8 * i : 8 * i));
    compress(buffer.data());
}

}  // namespace qvsip
