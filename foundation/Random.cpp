#include "foundation/Random.h"

#include "foundation/RandomBytes.h"

#include <array>
#include <cstddef>

namespace qvsip {

namespace {

constexpr char kTokenAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned kTokenAlphabetSize = sizeof(kTokenAlphabet) - 1;
// Bytes from here up would favour the alphabet's first letters.
constexpr unsigned kTokenByteLimit = 256 - 256 % kTokenAlphabetSize;

// A system call per token would cost a call's set-up more than its tokens
// are worth; one per block does not.
struct ByteBlock {
    std::array<std::uint8_t, 512> bytes{};
    std::size_t used = bytes.size();
};

std::uint8_t nextByte() {
    thread_local ByteBlock block;
    if (block.used == block.bytes.size()) {
        randomBytes(block.bytes.data(), block.bytes.size());
        block.used = 0;
    }
    return block.bytes[block.used++];
}

} // namespace

std::uint32_t random32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | nextByte();
    return value;
}

std::string randomToken(unsigned length) {
    std::string token;
    token.reserve(length);
    while (token.size() < length) {
        const unsigned byte = nextByte();
        if (byte < kTokenByteLimit) token.push_back(kTokenAlphabet[byte % kTokenAlphabetSize]);
    }
    return token;
}

std::string newBranch() { return "z9hG4bK" + randomToken(20); }

} // namespace qvsip
