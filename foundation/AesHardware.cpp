#include "foundation/AesHardware.h"

// x86 with GCC or Clang, as both the native and the mingw-w64 builds are:
// intrinsics under a target attribute on these functions alone. Elsewhere
// the processor is reported without the instructions and Aes keeps to its
// portable code.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)

#include <cpuid.h>
#include <immintrin.h>

#include "foundation/BlockHash.h"

namespace qvsip {
namespace {

// Blocks in flight at once: enough to keep the AES unit busy while each
// block waits out the instruction's latency.
constexpr size_t kBatch = 8;

__attribute__((target("aes,sse4.1"))) inline void loadKeys(const uint8_t* bytes, int rounds, __m128i* keys) {
    for (int r = 0; r <= rounds; ++r) keys[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * r));
}

// The counter block of the 128-bit value high:low, big-endian.
__attribute__((target("aes,sse4.1"))) inline __m128i counterBlock(uint64_t high, uint64_t low) {
    return _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(low)),
                          static_cast<long long>(__builtin_bswap64(high)));
}

template <size_t N>
__attribute__((target("aes,sse4.1"))) inline void encryptBlocks(const __m128i* keys, int rounds, __m128i* blocks) {
    for (size_t i = 0; i < N; ++i) blocks[i] = _mm_xor_si128(blocks[i], keys[0]);
    for (int r = 1; r < rounds; ++r) {
        const __m128i key = keys[r];
        for (size_t i = 0; i < N; ++i) blocks[i] = _mm_aesenc_si128(blocks[i], key);
    }
    for (size_t i = 0; i < N; ++i) blocks[i] = _mm_aesenclast_si128(blocks[i], keys[rounds]);
}

__attribute__((target("aes,sse4.1"))) inline void xorBlock(uint8_t* data, __m128i keystream) {
    auto* p = reinterpret_cast<__m128i*>(data);
    _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), keystream));
}

}  // namespace

bool aesHardwarePresent() {
    static const bool present = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
        constexpr unsigned kNeeded = (1u << 9) | (1u << 19) | (1u << 25);  // SSSE3, SSE4.1, AES
        return (ecx & kNeeded) == kNeeded;
    }();
    return present;
}

__attribute__((target("aes,sse4.1"))) void aesHardwareEncryptBlock(const uint8_t* roundKeys, int rounds,
                                                                   const uint8_t in[16], uint8_t out[16]) {
    __m128i keys[15] = {};
    loadKeys(roundKeys, rounds, keys);
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    encryptBlocks<1>(keys, rounds, &block);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
}

__attribute__((target("aes,sse4.1"))) void aesHardwareCtrXor(const uint8_t* roundKeys, int rounds,
                                                             const uint8_t iv[16], uint8_t* data, size_t length) {
    __m128i keys[15] = {};
    loadKeys(roundKeys, rounds, keys);
    uint64_t high = (uint64_t(loadBe32(iv)) << 32) | loadBe32(iv + 4);
    uint64_t low = (uint64_t(loadBe32(iv + 8)) << 32) | loadBe32(iv + 12);
    __m128i blocks[kBatch];
    while (length != 0) {
        // A short tail still takes a whole batch: eight blocks side by side
        // cost about what one costs alone.
        for (auto& block : blocks) {
            block = counterBlock(high, low);
            if (++low == 0) ++high;  // wraps at 2^128
        }
        encryptBlocks<kBatch>(keys, rounds, blocks);
        size_t i = 0;
        for (; i < kBatch && length >= 16; ++i, data += 16, length -= 16) xorBlock(data, blocks[i]);
        if (i < kBatch && length != 0) {
            alignas(16) uint8_t keystream[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(keystream), blocks[i]);
            for (size_t j = 0; j < length; ++j) data[j] ^= keystream[j];
            length = 0;
        }
    }
}

}  // namespace qvsip

#else

namespace qvsip {

bool aesHardwarePresent() { return false; }
void aesHardwareEncryptBlock(const uint8_t*, int, const uint8_t*, uint8_t*) {}
void aesHardwareCtrXor(const uint8_t*, int, const uint8_t*, uint8_t*, size_t) {}

}  // namespace qvsip

#endif
