// A running media session switched to another codec and payload types, as
// a later offer and answer choose them: what it sends and what it plays
// follow, and a codec it does not have changes nothing. Besides the codec it
// sends, it plays every format and telephone-event number it is given, each
// by its own payload type.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/UdpSocket.h"
#include "media/G711Codec.h"
#include "media/MediaSession.h"
#include "media/RtpPortAllocator.h"

namespace qvsip {
namespace {
namespace media_session_codec_switch_test {

RtpPortAllocator& ports() {
    static RtpPortAllocator pool(45000, 45198);
    return pool;
}

struct Switched {
    UdpSocket peer;
    std::unique_ptr<MediaSession> session;

    Switched() {
        EXPECT_TRUE(peer.open(false));
        EXPECT_TRUE(peer.bind(*SocketAddress::parse("127.0.0.1", 0)));
        RtpSessionConfig rtp;
        rtp.ioMode = RtpIoMode::None;  // the test drives packets itself
        rtp.rtcpEnabled = false;
        auto session = std::make_unique<RtpSession>(std::move(rtp));
        EXPECT_TRUE(session->open(ports(), "127.0.0.1"));
        MediaSessionConfig config;
        config.codecName = "PCMU";
        config.payloadType = 0;
        config.telephoneEventPayloadType = 101;
        this->session = std::make_unique<MediaSession>(std::move(config), std::move(session));
        this->session->setRemoteAddress(peer.localAddress());
        EXPECT_TRUE(this->session->start());
    }

    // The payload type and payload of the next packet the session sends.
    std::optional<RtpPacket> sendOne() {
        std::vector<int16_t> pcm(160, 1000);
        session->writeAudio(pcm.data(), pcm.size());
        uint8_t buffer[2048];
        SocketAddress from;
        const int n = peer.recvFrom(buffer, sizeof buffer, from, 2000);
        if (n <= 0) return std::nullopt;
        return RtpPacket::parse(buffer, static_cast<size_t>(n));
    }
};

RtpPacket packetOf(bool muLaw, uint8_t payloadType, uint16_t sequence) {
    RtpPacket p;
    p.payloadType = payloadType;
    p.sequence = sequence;
    p.timestamp = sequence * 160u;
    std::vector<int16_t> pcm(160, 4000);
    G711Codec(muLaw).encode(pcm.data(), pcm.size(), p.payload);
    return p;
}

TEST(MediaSessionCodecSwitch, SendsAndPlaysTheNewCodecAndPayloadTypes) {
    Switched s;
    auto before = s.sendOne();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->payloadType, 0);

    ASSERT_TRUE(s.session->setCodec("PCMA", 8, 20, 100));
    EXPECT_EQ(s.session->codecName(), "PCMA");
    EXPECT_EQ(s.session->payloadType(), 8);
    EXPECT_EQ(s.session->telephoneEventPayloadType(), 100);
    EXPECT_TRUE(s.session->isStarted());

    auto after = s.sendOne();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->payloadType, 8);
    std::vector<uint8_t> expected;
    std::vector<int16_t> pcm(160, 1000);
    G711Codec(false).encode(pcm.data(), pcm.size(), expected);
    EXPECT_EQ(after->payload, expected);
    // The RTP stream goes on: next sequence number, no restart.
    EXPECT_EQ(static_cast<uint16_t>(after->sequence - before->sequence), 1);

    // Packets of the old type are dropped now, the new type is played.
    for (uint16_t n = 0; n < 4; ++n) s.session->onRtpPacket(packetOf(true, 0, n));
    std::vector<int16_t> out(160);
    EXPECT_EQ(s.session->readAudio(out.data(), out.size()), 0u);
    for (uint16_t n = 10; n < 14; ++n) s.session->onRtpPacket(packetOf(false, 8, n));
    size_t decoded = 0;
    for (int i = 0; i < 4; ++i) decoded += s.session->readAudio(out.data(), out.size());
    EXPECT_GT(decoded, 0u);
}

TEST(MediaSessionCodecSwitch, AnUnknownCodecChangesNothing) {
    Switched s;
    EXPECT_FALSE(s.session->setCodec("NOSUCH", 96, 20, 101));
    EXPECT_EQ(s.session->codecName(), "PCMU");
    EXPECT_EQ(s.session->payloadType(), 0);
    auto packet = s.sendOne();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->payloadType, 0);
    // The same values again are no change at all.
    EXPECT_TRUE(s.session->setCodec("PCMU", 0, 20, 101));
}

// The far end answered `8 0 96` to our `0 8 101`: it may send PCMU under 0
// as well as PCMA, and events under our 101 as well as its 96.
struct ReceiveCase {
    const char* name;
    std::vector<ReceiveFormat> formats;
    std::vector<int32_t> eventTypes;
    int32_t eventType;   // the one the session sends
    uint8_t sent;        // payload type of the packets sent to it
    bool muLaw;          // their encoding
    bool heard;
};

const ReceiveCase kReceiveCases[] = {
    {"the codec sent", {{8, "PCMA"}, {0, "PCMU"}}, {101}, 96, 8, false, true},
    {"another codec of the offer, by its own decoder", {{8, "PCMA"}, {0, "PCMU"}}, {101}, 96, 0, true, true},
    {"a format never listed", {{8, "PCMA"}, {0, "PCMU"}}, {101}, 96, 18, true, false},
    {"the other codec when only the one sent is listed", {}, {}, 96, 0, true, false},
    {"a codec the session does not have", {{97, "NOSUCH"}}, {}, 96, 97, true, false},
    {"a format under an event number is an event", {{101, "PCMU"}}, {101}, 96, 101, true, false},
};

TEST(MediaSessionCodecSwitch, PlaysEveryFormatItIsGivenByItsOwnPayloadType) {
    for (const auto& c : kReceiveCases) {
        SCOPED_TRACE(c.name);
        Switched s;
        ASSERT_TRUE(s.session->setCodec("PCMA", 8, 20, c.eventType));
        s.session->setReceiveFormats(c.formats, c.eventTypes);
        auto sent = s.sendOne();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->payloadType, 8);

        for (uint16_t n = 0; n < 4; ++n) s.session->onRtpPacket(packetOf(c.muLaw, c.sent, n));
        std::vector<int16_t> out(160);
        size_t decoded = 0;
        for (int i = 0; i < 4; ++i) {
            const size_t got = s.session->readAudio(out.data(), out.size());
            decoded += got;
            for (size_t k = 0; k < got; ++k) ASSERT_NEAR(out[k], 4000, 200) << "decoded by the wrong law";
        }
        EXPECT_EQ(decoded > 0, c.heard) << decoded;
    }
}

struct EventCase {
    const char* name;
    int32_t eventType;  // negotiated; -1 none
    std::vector<int32_t> more;
    uint8_t sent;
    bool reported;
};

const EventCase kEventCases[] = {
    {"under the answer's number", 96, {101}, 96, true},
    {"under our offer's number", 96, {101}, 101, true},
    {"under a number neither gave", 96, {101}, 100, false},
    {"without events negotiated", -1, {101}, 101, false},
};

TEST(MediaSessionCodecSwitch, TakesEventsUnderEveryNumberItIsGiven) {
    for (const auto& c : kEventCases) {
        SCOPED_TRACE(c.name);
        Switched s;
        ASSERT_TRUE(s.session->setCodec("PCMU", 0, 20, c.eventType));
        s.session->setReceiveFormats({}, c.more);
        std::vector<char> digits;
        s.session->setDtmfHandler([&](char digit, int) { digits.push_back(digit); });
        RtpPacket event;
        event.payloadType = c.sent;
        event.sequence = 1;
        event.timestamp = 8000;
        event.payload = {5, 0x80 | 10, 0x03, 0x20};  // digit 5 ends after 100 ms
        s.session->onRtpPacket(event);
        EXPECT_EQ(digits, c.reported ? std::vector<char>{'5'} : std::vector<char>{});
    }
}

}  // namespace media_session_codec_switch_test
}  // namespace
}  // namespace qvsip
