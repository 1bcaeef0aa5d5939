#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qvsip {

// An AES encryption key schedule (FIPS-197) with the AES counter mode of
// RFC 3711 section 4.1.1, the SRTP/SRTCP cipher. Only encryption exists:
// counter mode never needs the inverse cipher.
// Thread: any; one object is used by one thread at a time. The lookup tables
// are constant data shared read-only.
class Aes {
public:
    // 16, 24 or 32 key bytes (AES-128/192/256: 10, 12 or 14 rounds); any
    // other length gives false and leaves the schedule as it was.
    bool setKey(const uint8_t* key, size_t length);

    // One block encryption. Before a key was set the output is all zero.
    void encryptBlock(const uint8_t in[16], uint8_t out[16]) const;

    // XORs data in place with the keystream E(k, iv + i mod 2^128), i = 0, 1,
    // ...; the same call encrypts and decrypts. The counter is the whole block
    // as one 128-bit big-endian number.
    void ctrXor(const uint8_t iv[16], uint8_t* data, size_t length) const;

    int rounds() const { return rounds_; }

private:
    void encryptWords(const uint32_t in[4], uint32_t out[4]) const;

    // Round-key words built from the key bytes four at a time, big-endian;
    // 44, 52 or 60 of them used.
    std::array<uint32_t, 60> roundKeys_{};
    int rounds_ = 0;
};

}  // namespace qvsip
