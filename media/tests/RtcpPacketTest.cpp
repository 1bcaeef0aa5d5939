#include "media/RtcpPacket.h"

#include <gtest/gtest.h>

using namespace qvsip;

namespace rtcp_packet_test {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(static_cast<uint8_t>(b));
    return v;
}

RtcpReportBlock sampleBlock() {
    RtcpReportBlock b;
    b.ssrc = 0x11223344;
    b.fractionLost = 12;
    b.cumulativeLost = -5;
    b.extendedHighestSequence = 70000;
    b.jitter = 33;
    b.lsr = 0xb7052030;
    b.dlsr = 0x00054000;
    return b;
}

}  // namespace

TEST(RtcpPacket, NtpOfHalfASecondAfterTheEpoch) {
    uint32_t seconds = 0, fraction = 0;
    ntpFromUnixMicroseconds(500000, seconds, fraction);
    EXPECT_EQ(seconds, 2208988800u);
    EXPECT_EQ(fraction, 2147483648u);
    ntpNow(seconds, fraction);
    EXPECT_GT(seconds, 2208988800u + 1700000000u);
}

TEST(RtcpPacket, CompoundRoundTrips) {
    RtcpPacket sr;
    sr.type = 200;
    sr.hasSenderInfo = true;
    sr.ssrc = 0xdeadbeef;
    sr.ntpSeconds = 1;
    sr.ntpFraction = 2;
    sr.rtpTimestamp = 3;
    sr.senderPacketCount = 4;
    sr.senderOctetCount = 5;
    sr.reportBlocks = {sampleBlock()};
    RtcpPacket sdes;
    sdes.type = 202;
    sdes.ssrc = 0xdeadbeef;
    sdes.cname = "abc@qvsip";
    RtcpPacket bye;
    bye.type = 203;
    bye.ssrc = 0xdeadbeef;
    bye.byeSsrcs = {0xdeadbeef};
    bye.byeReason = "gone";

    const auto wire = serializeRtcp({sr, sdes, bye});
    EXPECT_EQ(wire.size() % 4, 0u);
    auto parsed = parseRtcp(wire.data(), wire.size());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_EQ((*parsed)[0], sr);
    EXPECT_EQ((*parsed)[1], sdes);
    EXPECT_EQ((*parsed)[2], bye);
}

TEST(RtcpPacket, WritesAsTheTableSays) {
    RtcpPacket srWithoutInfo;
    srWithoutInfo.type = 200;
    srWithoutInfo.ssrc = 9;
    auto wire = serializeRtcp({srWithoutInfo});
    EXPECT_EQ(wire, bytes({0x80, 201, 0, 1, 0, 0, 0, 9}));

    RtcpPacket rrWithInfo;
    rrWithInfo.type = 201;
    rrWithInfo.hasSenderInfo = true;
    EXPECT_EQ(serializeRtcp({rrWithInfo}).size(), 8u);

    RtcpPacket sdes;
    sdes.type = 202;
    sdes.ssrc = 1;
    sdes.cname = "abc";
    wire = serializeRtcp({sdes});
    EXPECT_EQ(wire, bytes({0x81, 202, 0, 3, 0, 0, 0, 1, 1, 3, 'a', 'b', 'c', 0, 0, 0}));

    sdes.cname.assign(300, 'x');
    wire = serializeRtcp({sdes});
    EXPECT_EQ(wire[9], 255);
    auto parsed = parseRtcp(wire.data(), wire.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[0].cname.size(), 255u);

    RtcpPacket bye;
    bye.type = 203;
    bye.ssrc = 7;
    EXPECT_EQ(serializeRtcp({bye}), bytes({0x81, 203, 0, 1, 0, 0, 0, 7}));

    RtcpPacket app;
    app.type = 204;
    EXPECT_TRUE(serializeRtcp({app}).empty());

    RtcpPacket many;
    many.type = 201;
    many.reportBlocks.assign(40, sampleBlock());
    wire = serializeRtcp({many});
    EXPECT_EQ(wire[0], 0x80 | 31);
    EXPECT_EQ(wire.size(), 8u + 31 * 24);
}

TEST(RtcpPacket, ClampsCumulativeLost) {
    struct Case { int32_t lost; uint32_t wire; };
    const Case cases[] = {{-9000000, 0x800000}, {9000000, 0x7FFFFF}, {-1, 0xFFFFFF}, {5, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lost);
        RtcpReportBlock b;
        b.cumulativeLost = c.lost;
        std::vector<uint8_t> out;
        appendReportBlock(out, b);
        ASSERT_EQ(out.size(), 24u);
        EXPECT_EQ((uint32_t(out[5]) << 16) | (uint32_t(out[6]) << 8) | out[7], c.wire);
    }
}

TEST(RtcpPacket, ParsesTable) {
    const auto rr = bytes({0x80, 201, 0, 1, 0, 0, 0, 9});
    const auto app = bytes({0x80, 204, 0, 2, 0, 0, 0, 9, 'n', 'a', 'm', 'e'});
    auto rrApp = rr;
    rrApp.insert(rrApp.end(), app.begin(), app.end());
    auto trailing = rr;
    trailing.insert(trailing.end(), {0, 0});
    auto twoBlocksIn32 = bytes({0x82, 201, 0, 7});
    twoBlocksIn32.resize(32, 0);

    struct Case { const char* name; std::vector<uint8_t> data; bool ok; size_t count; };
    const Case cases[] = {
        {"empty", {}, true, 0},
        {"3 bytes", bytes({0x80, 201, 0}), false, 0},
        {"rr", rr, true, 1},
        {"rr then app", rrApp, true, 1},
        {"two trailing bytes", trailing, false, 0},
        {"rr claims 2 blocks in 32 bytes", twoBlocksIn32, false, 0},
        {"version 1", bytes({0x40, 201, 0, 1, 0, 0, 0, 9}), false, 0},
        {"length past end", bytes({0x80, 201, 0, 2, 0, 0, 0, 9}), false, 0},
        {"sr too short", bytes({0x80, 200, 0, 1, 0, 0, 0, 9}), false, 0},
        {"bye count 0", bytes({0x80, 203, 0, 0}), true, 1},
        {"bye count 2 in 8 bytes", bytes({0x82, 203, 0, 1, 0, 0, 0, 1}), false, 0},
        {"sdes count 0", bytes({0x80, 202, 0, 0}), true, 1},
        {"sdes item past end", bytes({0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}), true, 1},
        {"rtp-like second byte 96", bytes({0x80, 96, 0, 1, 0, 0, 0, 9}), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseRtcp(c.data.data(), c.data.size());
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(parsed->size(), c.count);
        }
    }
}

TEST(RtcpPacket, ReadsSdesAndByeDetails) {
    // Two CNAME items (the later wins) and a NOTE item skipped; a second chunk ignored.
    auto sdes = bytes({0x82, 202, 0, 6, 0, 0, 0, 5, 1, 1, 'x', 5, 1, 'n', 1, 2, 'y', 'z', 0, 0,  //
                       0, 0, 0, 6, 1, 1, 'q', 0});
    auto parsed = parseRtcp(sdes.data(), sdes.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[0].ssrc, 5u);
    EXPECT_EQ((*parsed)[0].cname, "yz");

    auto bye = bytes({0x80, 203, 0, 0});
    parsed = parseRtcp(bye.data(), bye.size());
    ASSERT_TRUE(parsed);
    EXPECT_TRUE((*parsed)[0].byeSsrcs.empty());
    EXPECT_EQ((*parsed)[0].ssrc, 0u);
    EXPECT_TRUE((*parsed)[0].byeReason.empty());

    // A reason length that runs past the packet is not taken.
    auto badReason = bytes({0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'a', 'b', 'c'});
    parsed = parseRtcp(badReason.data(), badReason.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[0].ssrc, 1u);
    EXPECT_TRUE((*parsed)[0].byeReason.empty());
}

TEST(RtcpPacket, SignExtendsCumulativeLost) {
    RtcpPacket rr;
    rr.type = 201;
    RtcpReportBlock b = sampleBlock();
    b.cumulativeLost = -8388608;
    rr.reportBlocks = {b};
    auto wire = serializeRtcp({rr});
    auto parsed = parseRtcp(wire.data(), wire.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[0].reportBlocks[0].cumulativeLost, -8388608);
}

}  // namespace rtcp_packet_test
