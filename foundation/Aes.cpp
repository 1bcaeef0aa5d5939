#include "foundation/Aes.h"

#include <atomic>
#include <cstring>

#include "foundation/AesHardware.h"
#include "foundation/BlockHash.h"

namespace qvsip {
namespace {

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// The S-box of FIPS-197 section 5.1.1 derived at compile time: the
// multiplicative inverse in GF(2^8) (walked with generator 3 and its inverse)
// followed by the affine transform.
constexpr std::array<uint8_t, 256> makeSbox() {
    std::array<uint8_t, 256> box{};
    uint8_t p = 1, q = 1;
    do {
        p = uint8_t(p ^ xtime(p));  // p * 3
        q = uint8_t(q ^ (q << 1));  // q / 3
        q = uint8_t(q ^ (q << 2));
        q = uint8_t(q ^ (q << 4));
        if (q & 0x80) q ^= 0x09;
        auto rotl8 = [](uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); };
        box[p] = uint8_t(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    box[0] = 0x63;
    return box;
}

constexpr std::array<uint8_t, 256> kSbox = makeSbox();

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Te[r][x]: SubBytes and MixColumns of one byte in row r of a column, so a
// round is 16 lookups and XORs.
constexpr std::array<std::array<uint32_t, 256>, 4> makeTables() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int i = 0; i < 256; ++i) {
        const uint8_t s = kSbox[i];
        const uint8_t s2 = xtime(s);
        const uint8_t s3 = uint8_t(s2 ^ s);
        const uint32_t word = (uint32_t(s2) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | s3;
        t[0][i] = word;
        t[1][i] = rotr(word, 8);
        t[2][i] = rotr(word, 16);
        t[3][i] = rotr(word, 24);
    }
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, 4> kTe = makeTables();

static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7c && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);

inline uint32_t subWord(uint32_t w) {
    return (uint32_t(kSbox[w >> 24]) << 24) | (uint32_t(kSbox[(w >> 16) & 0xff]) << 16) |
           (uint32_t(kSbox[(w >> 8) & 0xff]) << 8) | uint32_t(kSbox[w & 0xff]);
}

// -1 for the default, else the AesEngine the test hook chose.
std::atomic<int> selectedEngine{-1};

AesEngine engineForNewKey() {
    const int selected = selectedEngine.load(std::memory_order_relaxed);
    if (selected >= 0) return AesEngine(selected);
    return aesHardwarePresent() ? AesEngine::Hardware : AesEngine::Portable;
}

}  // namespace

bool Aes::hardwareAvailable() { return aesHardwarePresent(); }

bool Aes::selectEngine(std::optional<AesEngine> engine) {
    if (engine == AesEngine::Hardware && !aesHardwarePresent()) return false;
    selectedEngine.store(engine ? int(*engine) : -1, std::memory_order_relaxed);
    return true;
}

bool Aes::setKey(const uint8_t* key, size_t length) {
    if (length != 16 && length != 24 && length != 32) return false;
    const int nk = int(length / 4);
    rounds_ = nk + 6;
    const int total = 4 * (rounds_ + 1);
    for (int i = 0; i < nk; ++i) roundKeys_[i] = loadBe32(key + 4 * i);
    uint8_t rcon = 0x01;
    for (int i = nk; i < total; ++i) {
        uint32_t temp = roundKeys_[i - 1];
        if (i % nk == 0) {
            temp = subWord((temp << 8) | (temp >> 24)) ^ (uint32_t(rcon) << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            temp = subWord(temp);
        }
        roundKeys_[i] = roundKeys_[i - nk] ^ temp;
    }
    for (int i = total; i < 60; ++i) roundKeys_[i] = 0;
    engine_ = engineForNewKey();
    roundKeyBytes_.fill(0);
    if (engine_ == AesEngine::Hardware) {
        for (int i = 0; i < total; ++i) storeBe32(roundKeyBytes_.data() + 4 * i, roundKeys_[i]);
    }
    return true;
}

void Aes::encryptWords(const uint32_t in[4], uint32_t out[4]) const {
    const uint32_t* rk = roundKeys_.data();
    uint32_t s0 = in[0] ^ rk[0], s1 = in[1] ^ rk[1], s2 = in[2] ^ rk[2], s3 = in[3] ^ rk[3];
    const auto& t0 = kTe[0];
    const auto& t1 = kTe[1];
    const auto& t2 = kTe[2];
    const auto& t3 = kTe[3];
    for (int r = 1; r < rounds_; ++r) {
        rk += 4;
        const uint32_t u0 = t0[s0 >> 24] ^ t1[(s1 >> 16) & 0xff] ^ t2[(s2 >> 8) & 0xff] ^ t3[s3 & 0xff] ^ rk[0];
        const uint32_t u1 = t0[s1 >> 24] ^ t1[(s2 >> 16) & 0xff] ^ t2[(s3 >> 8) & 0xff] ^ t3[s0 & 0xff] ^ rk[1];
        const uint32_t u2 = t0[s2 >> 24] ^ t1[(s3 >> 16) & 0xff] ^ t2[(s0 >> 8) & 0xff] ^ t3[s1 & 0xff] ^ rk[2];
        const uint32_t u3 = t0[s3 >> 24] ^ t1[(s0 >> 16) & 0xff] ^ t2[(s1 >> 8) & 0xff] ^ t3[s2 & 0xff] ^ rk[3];
        s0 = u0;
        s1 = u1;
        s2 = u2;
        s3 = u3;
    }
    rk += 4;
    // The last round has no MixColumns: S-box bytes only.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (uint32_t(kSbox[a >> 24]) << 24) | (uint32_t(kSbox[(b >> 16) & 0xff]) << 16) |
               (uint32_t(kSbox[(c >> 8) & 0xff]) << 8) | uint32_t(kSbox[d & 0xff]);
    };
    out[0] = last(s0, s1, s2, s3) ^ rk[0];
    out[1] = last(s1, s2, s3, s0) ^ rk[1];
    out[2] = last(s2, s3, s0, s1) ^ rk[2];
    out[3] = last(s3, s0, s1, s2) ^ rk[3];
}

void Aes::encryptBlock(const uint8_t in[16], uint8_t out[16]) const {
    if (rounds_ == 0) {
        std::memset(out, 0, 16);
        return;
    }
    if (engine_ == AesEngine::Hardware) {
        aesHardwareEncryptBlock(roundKeyBytes_.data(), rounds_, in, out);
        return;
    }
    uint32_t words[4] = {loadBe32(in), loadBe32(in + 4), loadBe32(in + 8), loadBe32(in + 12)};
    uint32_t result[4];
    encryptWords(words, result);
    for (int i = 0; i < 4; ++i) storeBe32(out + 4 * i, result[i]);
}

void Aes::ctrXor(const uint8_t iv[16], uint8_t* data, size_t length) const {
    if (length == 0 || rounds_ == 0) return;
    if (engine_ == AesEngine::Hardware) {
        aesHardwareCtrXor(roundKeyBytes_.data(), rounds_, iv, data, length);
        return;
    }
    uint32_t counter[4] = {loadBe32(iv), loadBe32(iv + 4), loadBe32(iv + 8), loadBe32(iv + 12)};
    uint8_t keystream[16];
    while (length != 0) {
        uint32_t words[4];
        encryptWords(counter, words);
        for (int i = 0; i < 4; ++i) storeBe32(keystream + 4 * i, words[i]);
        if (length >= 16) {
            uint64_t d[2], k[2];
            std::memcpy(d, data, 16);
            std::memcpy(k, keystream, 16);
            d[0] ^= k[0];
            d[1] ^= k[1];
            std::memcpy(data, d, 16);
            data += 16;
            length -= 16;
        } else {
            for (size_t i = 0; i < length; ++i) data[i] ^= keystream[i];
            length = 0;
        }
        // 128-bit big-endian increment, wrapping at 2^128.
        if (++counter[3] == 0 && ++counter[2] == 0 && ++counter[1] == 0) ++counter[0];
    }
}

}  // namespace qvsip
