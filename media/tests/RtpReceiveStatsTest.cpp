#include "media/RtpReceiveStats.h"

#include <gtest/gtest.h>

using namespace qvsip;

TEST(RtpReceiveStats, StartsEmpty) {
    RtpReceiveStats s;
    EXPECT_EQ(s.badSequence, 0x10001u);
    EXPECT_EQ(s.cumulativeLost(), 0);
    auto b = s.makeReportBlock(42, 1000);
    EXPECT_EQ(b, (RtcpReportBlock{42, 0, 0, 0, 0, 0, 0}));
}

TEST(RtpReceiveStats, WrapsSequence) {
    RtpReceiveStats s;
    EXPECT_TRUE(s.update(65534, 0, 0));
    EXPECT_TRUE(s.update(65535, 160, 160));
    EXPECT_TRUE(s.update(0, 320, 320));
    EXPECT_EQ(s.cycles, 65536u);
    auto b = s.makeReportBlock(1, 0);
    EXPECT_EQ(b.extendedHighestSequence, 65536u);
    EXPECT_EQ(b.cumulativeLost, 0);
}

TEST(RtpReceiveStats, ProbesALargeJump) {
    RtpReceiveStats s;
    ASSERT_TRUE(s.update(100, 0, 0));
    ASSERT_TRUE(s.update(101, 0, 0));
    EXPECT_FALSE(s.update(5101, 0, 0));  // first packet of the jump: dropped
    EXPECT_EQ(s.received, 2u);
    EXPECT_TRUE(s.update(5102, 0, 0));  // the next one restarts the statistics
    EXPECT_EQ(s.baseSequence, 5102u);
    EXPECT_EQ(s.received, 1u);
    EXPECT_EQ(s.cumulativeLost(), 0);
}

TEST(RtpReceiveStats, CountsDuplicatesAndClampsOnTheWire) {
    RtpReceiveStats s;
    ASSERT_TRUE(s.update(10, 0, 0));
    ASSERT_TRUE(s.update(11, 0, 0));
    ASSERT_TRUE(s.update(10, 0, 0));  // duplicate: udelta 65535
    EXPECT_EQ(s.maxSequence, 11);
    EXPECT_EQ(s.received, 3u);
    EXPECT_EQ(s.cumulativeLost(), -1);

    RtpReceiveStats many;
    many.initialised = true;
    many.received = 9000000;
    auto b = many.makeReportBlock(1, 0);
    std::vector<uint8_t> wire;
    appendReportBlock(wire, b);
    EXPECT_EQ(wire[5], 0x80);
    EXPECT_EQ(wire[6], 0x00);
    EXPECT_EQ(wire[7], 0x00);
}

TEST(RtpReceiveStats, FractionLostTable) {
    // RFC 3550 section 6.4.1: fraction = lost in interval x 256 / expected in interval.
    struct Case { const char* name; uint32_t expected; uint32_t received; uint8_t fraction; };
    const Case cases[] = {
        {"half lost", 100, 50, 128},
        {"nothing expected", 0, 0, 0},
        {"duplicates", 100, 120, 0},
        {"all but one lost", 256, 1, 255},
        {"none lost", 100, 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtpReceiveStats s;
        s.initialised = true;
        s.baseSequence = 1000;
        s.maxSequence = 999;  // expected = 0 so far
        s.received = 0;
        (void)s.makeReportBlock(1, 0);
        s.maxSequence = static_cast<uint16_t>(999 + c.expected);
        s.received = c.received;
        EXPECT_EQ(s.makeReportBlock(1, 0).fractionLost, c.fraction);
    }
}

TEST(RtpReceiveStats, JitterFollowsRfc3550A8) {
    // Packets 20 ms apart at 8 kHz, arriving in step: no jitter.
    RtpReceiveStats s;
    for (uint16_t i = 0; i < 10; ++i) ASSERT_TRUE(s.update(i, i * 160u, 5000u + i * 160u));
    EXPECT_DOUBLE_EQ(s.jitter, 0.0);
    // One packet 160 units late: J += (|D| - J) / 16 = 10; the next one on time
    // again differs by 160 from the late one: J = 10 + (160 - 10) / 16.
    ASSERT_TRUE(s.update(10, 1600, 5000 + 1600 + 160));
    EXPECT_DOUBLE_EQ(s.jitter, 10.0);
    ASSERT_TRUE(s.update(11, 1760, 5000 + 1760));
    EXPECT_DOUBLE_EQ(s.jitter, 10.0 + 150.0 / 16.0);
    EXPECT_EQ(s.makeReportBlock(1, 0).jitter, 19u);

    // The transit difference is taken modulo 2^32: a timestamp wrap is no jump.
    RtpReceiveStats w;
    ASSERT_TRUE(w.update(1, 0xFFFFFF60u, 100));
    ASSERT_TRUE(w.update(2, 0x00000000u, 260));
    EXPECT_DOUBLE_EQ(w.jitter, 0.0);
}

TEST(RtpReceiveStats, DelaySinceLastSenderReport) {
    RtpReceiveStats s;
    ASSERT_TRUE(s.update(1, 0, 0));
    s.onSenderReport(0x0000b705, 0x20300000, 1000);
    auto b = s.makeReportBlock(1, 3500);
    EXPECT_EQ(b.lsr, 0xb7052030u);
    EXPECT_EQ(b.dlsr, 163840u);
    // The example of RFC 3550 section 6.4.1: DLSR 0x0005:4000 is 5.25 s.
    s.onSenderReport(0x0000b705, 0x20300000, 10000);
    EXPECT_EQ(s.makeReportBlock(1, 15250).dlsr, 0x00054000u);
    EXPECT_EQ(s.makeReportBlock(1, 9000).dlsr, 0u);  // report before the SR arrived

    RtpReceiveStats none;
    ASSERT_TRUE(none.update(1, 0, 0));
    b = none.makeReportBlock(1, 3500);
    EXPECT_EQ(b.lsr, 0u);
    EXPECT_EQ(b.dlsr, 0u);
}

TEST(RtpReceiveStats, LossOverSeveralReports) {
    RtpReceiveStats s;
    for (uint16_t seq : {1, 2, 4, 5, 8}) ASSERT_TRUE(s.update(seq, 0, 0));
    auto b = s.makeReportBlock(1, 0);
    EXPECT_EQ(b.cumulativeLost, 3);
    EXPECT_EQ(b.fractionLost, 3 * 256 / 8);
    for (uint16_t seq : {9, 10, 11, 12}) ASSERT_TRUE(s.update(seq, 0, 0));
    b = s.makeReportBlock(1, 0);
    EXPECT_EQ(b.cumulativeLost, 3);
    EXPECT_EQ(b.fractionLost, 0);
}
