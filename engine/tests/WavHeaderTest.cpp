#include "engine/recording/WavHeader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace qvsoftphone {
namespace {
namespace wav_header_test {

TEST(WavHeader, SixteenBitEightKilohertzMono) {
    const std::array<uint8_t, 44> expected = {
        'R', 'I', 'F', 'F', 0x2c, 0x03, 0x00, 0x00, 'W', 'A', 'V', 'E',  //
        'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,                       //
        0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0, 2, 0, 16, 0,                   //
        'd', 'a', 't', 'a', 0x08, 0x03, 0x00, 0x00};
    EXPECT_EQ(wavHeader(776), expected);
}

struct SizeCase {
    uint32_t dataBytes;
    uint32_t riff;
};

constexpr SizeCase kSizeCases[] = {
    {0, 36},
    {2, 38},
    {16000, 16036},
    {kWavMaxDataBytes, 0xFFFFFFFEu},
};

TEST(WavHeader, SizesFollowTheData) {
    for (const auto& c : kSizeCases) {
        SCOPED_TRACE(c.dataBytes);
        const auto h = wavHeader(c.dataBytes);
        EXPECT_EQ(h[4] | h[5] << 8 | h[6] << 16 | uint32_t{h[7]} << 24, c.riff);
        EXPECT_EQ(h[40] | h[41] << 8 | h[42] << 16 | uint32_t{h[43]} << 24, c.dataBytes);
    }
}

TEST(WavHeader, LimitKeepsTheRiffSizeInThirtyTwoBits) {
    EXPECT_EQ(kWavMaxDataBytes % 2, 0u);
    EXPECT_LE(uint64_t{kWavMaxDataBytes} + 36, 0xFFFFFFFFull);
    EXPECT_GT(uint64_t{kWavMaxDataBytes} + 2 + 36, 0xFFFFFFFFull);
}

}  // namespace wav_header_test
} // namespace
} // namespace qvsoftphone
