#include "media/RtpPacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qvsip;

namespace rtp_packet_test {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(static_cast<uint8_t>(b));
    return v;
}

std::vector<uint8_t> header(uint8_t b0, uint8_t b1 = 0x00) {
    return bytes({b0, b1, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04});
}

struct ParseCase {
    const char* name;
    std::vector<uint8_t> data;
    bool ok;
    size_t payloadSize;
};

std::vector<ParseCase> parseCases() {
    std::vector<ParseCase> cases;
    auto plain = header(0x80, 0x80 | 8);
    plain.insert(plain.end(), {1, 2, 3});
    cases.push_back({"plain with payload", plain, true, 3});
    cases.push_back({"11 bytes", std::vector<uint8_t>(plain.begin(), plain.begin() + 11), false, 0});
    cases.push_back({"version 1", header(0x40), false, 0});
    cases.push_back({"version 0", header(0x00), false, 0});

    auto cc15 = header(0x8F);
    cc15.resize(72, 0);
    cases.push_back({"cc 15 exactly 72 bytes", cc15, true, 0});
    cases.push_back({"cc 15 short", std::vector<uint8_t>(cc15.begin(), cc15.end() - 1), false, 0});

    auto xShort = header(0x90);
    xShort.insert(xShort.end(), {0xbe, 0xde, 0x00});
    cases.push_back({"X with 3 bytes left", xShort, false, 0});
    auto xPast = header(0x90);
    xPast.insert(xPast.end(), {0xbe, 0xde, 0x00, 0x02, 1, 2, 3, 4});
    cases.push_back({"extension runs past end", xPast, false, 0});
    auto xZero = header(0x90);
    xZero.insert(xZero.end(), {0xbe, 0xde, 0x00, 0x00, 9, 9});
    cases.push_back({"zero-length extension", xZero, true, 2});

    auto pZero = header(0xA0);
    pZero.insert(pZero.end(), {1, 2, 0});
    cases.push_back({"padding byte 0", pZero, false, 0});
    auto pAll = header(0xA0);
    pAll.insert(pAll.end(), {0, 0, 3});
    cases.push_back({"padding is whole remainder", pAll, true, 0});
    auto pTooMuch = header(0xA0);
    pTooMuch.insert(pTooMuch.end(), {0, 0, 4});
    cases.push_back({"padding longer than remainder", pTooMuch, false, 0});
    auto pSome = header(0xA0);
    pSome.insert(pSome.end(), {7, 8, 0, 2});
    cases.push_back({"two bytes padding", pSome, true, 2});
    return cases;
}

}  // namespace

TEST(RtpPacket, ParsesTable) {
    for (const auto& c : parseCases()) {
        SCOPED_TRACE(c.name);
        auto p = RtpPacket::parse(c.data.data(), c.data.size());
        ASSERT_EQ(p.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(p->payload.size(), c.payloadSize);
        }
    }
    EXPECT_FALSE(RtpPacket::parse(nullptr, 20));
}

TEST(RtpPacket, ReadsEveryField) {
    auto data = bytes({0xB2, 0x80 | 96, 0xff, 0xfe, 0, 0, 1, 0, 0xca, 0xfe, 0xba, 0xbe,  //
                       0, 0, 0, 1, 0, 0, 0, 2,                                           // CSRCs
                       0xbe, 0xde, 0, 1, 0x11, 0x22, 0x33, 0x44,                         // extension
                       0xaa, 0xbb, 0, 2});                                               // payload, pad
    auto p = RtpPacket::parse(data.data(), data.size());
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->padding);
    EXPECT_TRUE(p->marker);
    EXPECT_EQ(p->payloadType, 96);
    EXPECT_EQ(p->sequence, 0xfffe);
    EXPECT_EQ(p->timestamp, 256u);
    EXPECT_EQ(p->ssrc, 0xcafebabeu);
    EXPECT_EQ(p->csrcs, (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(p->hasExtension);
    EXPECT_EQ(p->extensionProfile, 0xbede);
    EXPECT_EQ(p->extension, bytes({0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(p->payload, bytes({0xaa, 0xbb}));
}

TEST(RtpPacket, RoundTripsAndDropsPadding) {
    auto data = header(0xA0, 0x80 | 0);
    data.insert(data.end(), {5, 6, 7, 0, 0, 3});
    auto p = RtpPacket::parse(data.data(), data.size());
    ASSERT_TRUE(p);
    auto wire = p->serialize();
    ASSERT_EQ(wire.size(), 15u);
    EXPECT_EQ(wire[0], 0x80);  // P bit clear
    auto again = RtpPacket::parse(wire.data(), wire.size());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->padding);
    EXPECT_EQ(again->payload, p->payload);
    EXPECT_EQ(again->serialize(), wire);
}

TEST(RtpPacket, WritesExtensionWithFill) {
    RtpPacket p;
    p.hasExtension = true;
    p.extensionProfile = 0x1000;
    p.extension = bytes({1, 2, 3, 4, 5});
    p.payloadType = 0xFF;  // only the low 7 bits go out
    auto wire = p.serialize();
    ASSERT_EQ(wire.size(), 12u + 4 + 8);
    EXPECT_EQ(wire[0], 0x90);
    EXPECT_EQ(wire[1], 0x7F);
    EXPECT_EQ(wire[14], 0);
    EXPECT_EQ(wire[15], 2);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 16, wire.end()), bytes({1, 2, 3, 4, 5, 0, 0, 0}));
}

TEST(RtpPacket, RefusesWhatItCannotWrite) {
    RtpPacket p;
    p.csrcs.assign(16, 7);
    uint8_t buffer[200];
    EXPECT_EQ(p.serializeTo(buffer, sizeof buffer), 0u);
    EXPECT_TRUE(p.serialize().empty());

    RtpPacket q;
    q.payload.assign(100, 1);
    EXPECT_EQ(q.serializeTo(buffer, 111), 0u);
    EXPECT_EQ(q.serializeTo(buffer, 112), 112u);
}

TEST(RtpPacket, TellsRtcpFromRtp) {
    struct Case { std::vector<uint8_t> data; bool rtcp; };
    const Case cases[] = {
        {bytes({0x80, 200, 0, 6, 0, 0, 0}), false},  // 7 bytes
        {bytes({0x80, 200, 0, 6, 0, 0, 0, 1}), true},
        {bytes({0x80, 223, 0, 6, 0, 0, 0, 1}), true},
        {bytes({0x80, 224, 0, 6, 0, 0, 0, 1}), false},
        {bytes({0x80, 191, 0, 6, 0, 0, 0, 1}), false},
        {bytes({0x40, 200, 0, 6, 0, 0, 0, 1}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.data[1]));
        EXPECT_EQ(isRtcpPacket(c.data.data(), c.data.size()), c.rtcp);
    }
}

}  // namespace rtp_packet_test
