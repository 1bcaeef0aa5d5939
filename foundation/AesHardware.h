#pragma once

#include <cstddef>
#include <cstdint>

namespace qvsip {

// The AES instructions of x86 processors behind Aes. Only these functions are
// compiled for the instructions, so the rest of the build keeps its baseline
// instruction set; callers use them only when aesHardwarePresent() is true.
// Round keys: (rounds + 1) x 16 bytes in FIPS-197 byte order.
// Thread: any; no state beyond the CPUID answer, computed once.

// The processor has the AES, SSSE3 and SSE4.1 instructions; always false on
// other processors and compilers.
bool aesHardwarePresent();

void aesHardwareEncryptBlock(const uint8_t* roundKeys, int rounds, const uint8_t in[16], uint8_t out[16]);

// Aes::ctrXor with the instructions: the same keystream, eight blocks at a time.
void aesHardwareCtrXor(const uint8_t* roundKeys, int rounds, const uint8_t iv[16], uint8_t* data, size_t length);

}  // namespace qvsip
