#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qvsip {

// The code that runs the cipher: the portable table code, or the processor's
// AES instructions. Both give the same bytes.
enum class AesEngine : uint8_t { Portable, Hardware };

// An AES encryption key schedule (FIPS-197) with the AES counter mode of
// RFC 3711 section 4.1.1, the SRTP/SRTCP cipher. Only encryption exists:
// counter mode never needs the inverse cipher.
// Thread: any; one object is used by one thread at a time. The lookup tables
// and the engine choice are process-wide, read-only after start-up except
// through the test hook.
class Aes {
public:
    // 16, 24 or 32 key bytes (AES-128/192/256: 10, 12 or 14 rounds); any
    // other length gives false and leaves the schedule as it was. The engine
    // is chosen here, once per key.
    bool setKey(const uint8_t* key, size_t length);

    // One block encryption. Before a key was set the output is all zero.
    void encryptBlock(const uint8_t in[16], uint8_t out[16]) const;

    // XORs data in place with the keystream E(k, iv + i mod 2^128), i = 0, 1,
    // ...; the same call encrypts and decrypts. The counter is the whole block
    // as one 128-bit big-endian number. Before a key was set nothing changes.
    void ctrXor(const uint8_t iv[16], uint8_t* data, size_t length) const;

    int rounds() const { return rounds_; }
    AesEngine engine() const { return engine_; }

    // The processor has the AES instructions (asked once, through CPUID).
    static bool hardwareAvailable();

    // Test hook: the engine that every later setKey in the process picks;
    // empty goes back to the default (Hardware where available). Hardware
    // on a processor without the instructions gives false and changes nothing.
    static bool selectEngine(std::optional<AesEngine> engine);

private:
    void encryptWords(const uint32_t in[4], uint32_t out[4]) const;

    // Round-key words built from the key bytes four at a time, big-endian;
    // 44, 52 or 60 of them used.
    std::array<uint32_t, 60> roundKeys_{};
    int rounds_ = 0;
    AesEngine engine_ = AesEngine::Portable;
    // The same round keys as bytes in FIPS-197 order, the form the AES
    // instructions load; filled only for the Hardware engine.
    alignas(16) std::array<uint8_t, 240> roundKeyBytes_{};
};

}  // namespace qvsip
