#include "foundation/Random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace qvsip {
namespace {
namespace random_test {

bool inAlphabet(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

TEST(RandomToken, LengthsAndAlphabet) {
    for (unsigned length : {0u, 1u, 8u, 10u, 12u, 16u, 20u, 24u, 1000u}) {
        SCOPED_TRACE(length);
        const std::string token = randomToken(length);
        ASSERT_EQ(token.size(), length);
        for (char c : token) EXPECT_TRUE(inAlphabet(c)) << c;
    }
}

TEST(RandomToken, UsesTheWholeAlphabet) {
    std::set<char> seen;
    for (int i = 0; i < 200; ++i)
        for (char c : randomToken(64)) seen.insert(c);
    EXPECT_EQ(seen.size(), 62u);
}

TEST(NewBranch, HasMagicCookieAndLength) {
    const std::string branch = newBranch();
    ASSERT_EQ(branch.size(), 27u);
    EXPECT_EQ(branch.substr(0, 7), "z9hG4bK");
    for (char c : branch.substr(7)) EXPECT_TRUE(inAlphabet(c));
    EXPECT_NE(newBranch(), newBranch());
}

TEST(RandomToken, TwoThreadsDiffer) {
    std::string first, second;
    std::thread a([&] { first = randomToken(24); });
    std::thread b([&] { second = randomToken(24); });
    a.join();
    b.join();
    EXPECT_NE(first, second);
}

// Undoes MT19937's output tempering: the word of its state that made `value`.
std::uint32_t untemper(std::uint32_t value) {
    value ^= value >> 18;
    value ^= (value << 15) & 0xefc60000u;
    std::uint32_t result = value;
    for (int i = 0; i < 5; ++i) result = value ^ ((result << 7) & 0x9d2c5680u);
    value = result;
    result = value;
    for (int i = 0; i < 3; ++i) result = value ^ (result >> 11);
    return result;
}

// A peer that collects 624 of our 32-bit values could rebuild a Mersenne
// Twister's state from them and foresee our next tags and branches.
TEST(Random32, CannotBeForeseenFromEarlierValues) {
    std::mt19937 clone;
    std::array<std::uint32_t, std::mt19937::state_size> state{};
    for (auto& word : state) word = untemper(random32());
    std::seed_seq none;
    clone.seed(none);
    // Load the state through the stream form of the engine.
    std::stringstream text;
    for (std::uint32_t word : state) text << word << ' ';
    text << std::mt19937::state_size;
    text >> clone;
    int foreseen = 0;
    for (int i = 0; i < 8; ++i) foreseen += clone() == random32() ? 1 : 0;
    EXPECT_LT(foreseen, 2);
}

TEST(Random32, Varies) {
    std::set<std::uint32_t> values;
    for (int i = 0; i < 100; ++i) values.insert(random32());
    EXPECT_GT(values.size(), 95u);
}

}  // namespace random_test
} // namespace
} // namespace qvsip
