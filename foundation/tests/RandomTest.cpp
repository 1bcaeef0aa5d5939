#include "foundation/Random.h"

#include <gtest/gtest.h>

#include <set>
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

TEST(SeedRandomEngine, TwoSeedingsDiffer) {
    std::mt19937 a, b;
    seedRandomEngine(a);
    seedRandomEngine(b);
    EXPECT_NE(a(), b());
}

TEST(Random32, Varies) {
    std::set<std::uint32_t> values;
    for (int i = 0; i < 100; ++i) values.insert(random32());
    EXPECT_GT(values.size(), 95u);
}

}  // namespace random_test
} // namespace
} // namespace qvsip
