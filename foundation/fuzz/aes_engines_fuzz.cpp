// The processor's AES instructions against the portable code: any key, any
// counter and any data give the same keystream. Input: one byte choosing the
// key length, the key, 16 counter bytes, then the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "foundation/Aes.h"

using qvsip::Aes;
using qvsip::AesEngine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || !Aes::hardwareAvailable()) return 0;
    const size_t keyLength = 16 + 8 * (data[0] % 3);
    if (size < 1 + keyLength + 16) return 0;
    const uint8_t* key = data + 1;
    const uint8_t* iv = key + keyLength;
    const std::vector<uint8_t> plain(iv + 16, data + size);

    Aes::selectEngine(AesEngine::Portable);
    Aes portable;
    portable.setKey(key, keyLength);
    Aes::selectEngine(AesEngine::Hardware);
    Aes hardware;
    hardware.setKey(key, keyLength);
    Aes::selectEngine(std::nullopt);

    std::vector<uint8_t> a = plain, b = plain;
    portable.ctrXor(iv, a.data(), a.size());
    hardware.ctrXor(iv, b.data(), b.size());
    if (a != b) std::abort();
    uint8_t blockA[16], blockB[16];
    portable.encryptBlock(iv, blockA);
    hardware.encryptBlock(iv, blockB);
    if (std::memcmp(blockA, blockB, 16) != 0) std::abort();
    return 0;
}
