#include "media/CodecRegistry.h"
#include "media/G711Codec.h"

#include "data/G711Reference.inc"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qvsip {
namespace {
namespace g711_codec_test {

TEST(G711Codec, UlawDecodesAll256CodesAsReference) {
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(ulawToLinear(static_cast<uint8_t>(c)), g711ref::kUlawDecode[c]);
    }
}

TEST(G711Codec, AlawDecodesAll256CodesAsReference) {
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(alawToLinear(static_cast<uint8_t>(c)), g711ref::kAlawDecode[c]);
    }
}

TEST(G711Codec, AlawEncodesAll65536InputsAsReference) {
    constexpr size_t kRuns = sizeof(g711ref::kAlawEncodeRuns) / sizeof(g711ref::kAlawEncodeRuns[0]);
    ASSERT_EQ(g711ref::kAlawEncodeRuns[0].firstInput, -32768);
    size_t run = 0;
    int mismatches = 0;
    for (int x = -32768; x <= 32767; ++x) {
        if (run + 1 < kRuns && g711ref::kAlawEncodeRuns[run + 1].firstInput == x) ++run;
        if (linearToAlaw(static_cast<int16_t>(x)) != g711ref::kAlawEncodeRuns[run].code && ++mismatches < 10)
            ADD_FAILURE() << "input " << x;
    }
    EXPECT_EQ(mismatches, 0);
}

struct EdgeCase {
    int16_t input;
    uint8_t code;
};

constexpr EdgeCase kUlawEdges[] = {
    {0, 0xFF},      {1, 0xFF},      {-1, 0x7F},     {32767, 0x80}, {-32768, 0x00}, {32635, 0x80},
    {-32635, 0x00}, {32636, 0x80},  {-32767, 0x00}, {123, 0xF0},   {124, 0xEF},    {-124, 0x6F},
    // Segment edges of the biased magnitude (255 - 132 = 123, 511 - 132 = 379, ...).
    {379, 0xE0},    {380, 0xDF},    {8059, 0xA0},   {8060, 0x9F},  {16251, 0x90},  {16252, 0x8F},
};

TEST(G711Codec, UlawEncodesEdgeValues) {
    for (const auto& c : kUlawEdges) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(linearToUlaw(c.input), c.code);
    }
}

// The step of the quantisation interval that holds x, taken from the
// reference decoder table: the distance between neighbouring outputs.
int referenceStepAround(const int16_t (&table)[256], int x) {
    int below = -65536, above = 65536;
    for (int16_t v : table) {
        if (v <= x && v > below) below = v;
        if (v >= x && v < above) above = v;
    }
    if (below == -65536 || above == 65536) return 1024; // beyond the outermost output
    int step = above - below;
    if (step == 0) {
        // x is an output itself: the larger neighbouring interval.
        int lower = -65536, upper = 65536;
        for (int16_t v : table) {
            if (v < x && v > lower) lower = v;
            if (v > x && v < upper) upper = v;
        }
        step = std::max(x - lower, upper - x);
    }
    return step;
}

TEST(G711Codec, RoundTripStaysWithinOneQuantisationStep) {
    for (int x = -32768; x <= 32767; ++x) {
        const int u = ulawToLinear(linearToUlaw(static_cast<int16_t>(x)));
        const int a = alawToLinear(linearToAlaw(static_cast<int16_t>(x)));
        if (std::abs(u - x) > referenceStepAround(g711ref::kUlawDecode, x)) {
            ADD_FAILURE() << "mu-law " << x << " -> " << u;
            break;
        }
        if (std::abs(a - x) > referenceStepAround(g711ref::kAlawDecode, x)) {
            ADD_FAILURE() << "A-law " << x << " -> " << a;
            break;
        }
    }
}

TEST(G711Codec, SpotValues) {
    EXPECT_EQ(ulawToLinear(0xFF), 0);
    EXPECT_EQ(linearToAlaw(0), 0xD5);
    EXPECT_EQ(linearToAlaw(32767), 0xAA);
    EXPECT_EQ(linearToAlaw(-32768), 0x2A);
    EXPECT_EQ(alawToLinear(0xD5), 8);
}

TEST(G711Codec, EncodeAppendsOneBytePerSample) {
    G711Codec codec(true);
    std::vector<uint8_t> out = {0x11, 0x22};
    const int16_t pcm[3] = {0, 32767, -32768};
    EXPECT_TRUE(codec.encode(pcm, 0, out));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(codec.encode(pcm, 3, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x11, 0x22, 0xFF, 0x80, 0x00}));

    std::vector<int16_t> decoded = {7};
    EXPECT_TRUE(codec.decode(out.data() + 2, 3, decoded));
    EXPECT_EQ(decoded, (std::vector<int16_t>{7, 0, 32124, -32124}));
}

TEST(G711Codec, ConcealAppendsSilence) {
    G711Codec codec(false);
    std::vector<int16_t> out = {5};
    codec.conceal(160, out);
    ASSERT_EQ(out.size(), 161u);
    EXPECT_EQ(out[0], 5);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i], 0);
}

TEST(G711Codec, Descriptions) {
    const AudioCodecInfo pcmu{"PCMU", 0, 8000, 8000, 1, 10, 80, ""};
    const AudioCodecInfo pcma{"PCMA", 8, 8000, 8000, 1, 10, 80, ""};
    EXPECT_EQ(pcmuCodecInfo(), pcmu);
    EXPECT_EQ(pcmaCodecInfo(), pcma);
    EXPECT_EQ(G711Codec(true).info(), pcmu);
    EXPECT_EQ(G711Codec(false).info(), pcma);
}

}  // namespace g711_codec_test
} // namespace
} // namespace qvsip
