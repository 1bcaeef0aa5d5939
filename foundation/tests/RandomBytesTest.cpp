#include "foundation/RandomBytes.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <vector>

namespace qvsip {
namespace {
namespace random_bytes_test {

TEST(RandomBytes, FillsAndDiffers) {
    std::array<uint8_t, 32> a{}, b{};
    randomBytes(a.data(), a.size());
    randomBytes(b.data(), b.size());
    // Two 256-bit draws agree with probability 2^-256.
    EXPECT_NE(a, b);
}

TEST(RandomBytes, LengthZeroTouchesNothing) {
    uint8_t sentinel = 0x5a;
    randomBytes(&sentinel, 0);
    EXPECT_EQ(sentinel, 0x5a);
    randomBytes(nullptr, 0);
}

TEST(RandomBytes, LargeBufferLooksUniform) {
    // Bit balance over 1 MiB: a stuck or short fill would be far off. The
    // bound is more than 20 standard deviations wide, so a real generator
    // never fails it.
    std::vector<uint8_t> data(1 << 20, 0);
    randomBytes(data.data(), data.size());
    size_t ones = 0;
    for (uint8_t byte : data) ones += std::bitset<8>(byte).count();
    const double bits = double(data.size()) * 8;
    EXPECT_NEAR(double(ones) / bits, 0.5, 0.005);
    // The tail is filled too.
    size_t zeroTail = 0;
    for (size_t i = data.size() - 64; i < data.size(); ++i) zeroTail += data[i] == 0;
    EXPECT_LT(zeroTail, 16u);
}

}  // namespace random_bytes_test
}  // namespace
}  // namespace qvsip
