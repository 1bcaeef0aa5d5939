// sipp as a far end whose media is not where or how our offer put it: an
// answer that lists PCMA first while the far end sends PCMU and digits under
// our telephone-event number, and a PBX going to direct media whose old
// address still sends after its re-INVITE moved the media.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "OutgoingTestSupport.h"
#include "PeerPlayout.h"
#include "SippPeer.h"
#include "foundation/UdpSocket.h"
#include "foundation/tests/PeerProcess.h"
#include "media/G711Codec.h"
#include "media/MediaSession.h"
#include "media/RtpSession.h"
#include "media/RtpPacket.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace far_end_media_peer_test {

using namespace std::chrono_literals;
using outtest::Caller;

// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;
constexpr size_t kBlock = test::kPlayoutBlock;

UserAgentConfig peerConfig() { return test::withTimers(outtest::callConfig(), 150ms, 1200ms); }

void put16(std::string& out, uint16_t value) {  // network order
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

void put32le(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// RTP packets for sipp's play_pcap_audio, `gapMs` apart: each inside
// Ethernet, IPv4 and UDP headers, whose addresses sipp replaces with its
// media address and the one our SDP names.
void writePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets, uint32_t gapMs) {
    std::string out;
    put32le(out, 0xA1B2C3D4);
    out += std::string("\x02\x00\x04\x00", 4);  // version 2.4
    put32le(out, 0);                            // time zone
    put32le(out, 0);                            // accuracy
    put32le(out, 65535);                        // snapshot length
    put32le(out, 1);                            // Ethernet
    uint64_t atUs = 0;
    for (const auto& rtp : packets) {
        std::string frame(12, '\0');
        frame += std::string("\x08\x00", 2);
        const auto udpLength = static_cast<uint16_t>(8 + rtp.size());
        frame += std::string("\x45\x00", 2);
        put16(frame, static_cast<uint16_t>(20 + udpLength));
        frame += std::string("\x00\x00\x00\x00\x40\x11\x00\x00", 8);
        frame += std::string("\x7F\x00\x00\x01\x7F\x00\x00\x01", 8);
        put16(frame, 6000);
        put16(frame, 6000);
        put16(frame, udpLength);
        put16(frame, 0);
        frame.append(rtp.begin(), rtp.end());
        put32le(out, static_cast<uint32_t>(atUs / 1000000));
        put32le(out, static_cast<uint32_t>(atUs % 1000000));
        put32le(out, static_cast<uint32_t>(frame.size()));
        put32le(out, static_cast<uint32_t>(frame.size()));
        out += frame;
        atUs += gapMs * 1000u;
    }
    std::ofstream(path, std::ios::binary) << out;
}

// sipp plays a capture through a raw socket, which takes CAP_NET_RAW.
bool rawSocketsAllowed() {
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (raw < 0) return false;
    ::close(raw);
    return true;
}

// A far end's one RTP stream.
struct Stream {
    uint16_t sequence = 7000;
    uint32_t timestamp = 320000;
    uint32_t sample = 0;

    std::vector<uint8_t> packet(uint8_t payloadType, std::vector<uint8_t> payload, bool marker) {
        RtpPacket p;
        p.payloadType = payloadType;
        p.sequence = sequence++;
        p.timestamp = timestamp;
        p.ssrc = 0xFA4E;
        p.marker = marker;
        p.payload = std::move(payload);
        return p.serialize();
    }
    std::vector<uint8_t> tone() {
        std::vector<uint8_t> payload(kBlock);
        for (auto& byte : payload) byte = linearToUlaw(test::toneSample(sample++));
        auto bytes = packet(0, std::move(payload), false);
        timestamp += kBlock;
        return bytes;
    }
    // An RFC 4733 event of 100 ms as gateways send it: the start, updates
    // every 20 ms, three ends; all under one timestamp.
    void digit(uint8_t payloadType, uint8_t event, std::vector<std::vector<uint8_t>>& out) {
        for (uint16_t duration = 160; duration < 800; duration = static_cast<uint16_t>(duration + 160)) {
            out.push_back(packet(payloadType, {event, 10, static_cast<uint8_t>(duration >> 8),
                                               static_cast<uint8_t>(duration)},
                                 duration == 160));
        }
        for (int i = 0; i < 3; ++i) out.push_back(packet(payloadType, {event, 0x80 | 10, 0x03, 0x20}, false));
        timestamp += 800;
    }
};

// A sipp run of `scenario` as the far end, and our call to it, connected.
struct CalledSipp {
    test::PeerProcess sipp{"velmora-sipp-farmedia"};
    test::SippRun run;
    std::unique_ptr<Caller> caller;
    int id = -1;

    CalledSipp(const std::string& scenario, std::vector<std::string> extra = {})
        : run{.scenario = scenario,
              .port = test::freeLoopbackPort(),
              .mediaPort = test::sippMediaPort(),
              .extra = std::move(extra)} {}

    // Starts sipp once its files are in its folder; true once connected.
    bool call() {
        if (!sipp.start(test::kSipp, test::sippArguments(run)) ||
            !test::waitUntil([&] { return test::udpPortListed(run.port); }, 10000ms)) {
            return false;
        }
        caller = std::make_unique<Caller>("127.0.0.1:" + std::to_string(run.port), peerConfig());
        if (!caller->ready) return false;
        id = caller->ua.makeCall(1, "bob");
        return caller->waitState(id, CallState::Connected, kBound);
    }
    void hangUp() {
        EXPECT_TRUE(caller->ua.hangupCall(id));
        ASSERT_TRUE(caller->waitState(id, CallState::Terminated, kBound));
        EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
    }
};

// The far end answers our 0 8 101 with 8 0 101 and sends PCMU, the first
// codec of our offer, and a digit under 101: both are heard, and we send
// PCMA, its first.
TEST(SippFarEndMedia, AnswerListingPcmaFirstIsHeardInPcmuWithItsDigits) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    if (!rawSocketsAllowed()) GTEST_SKIP() << "sipp cannot play a capture without raw sockets";
    CalledSipp far("call_out_pcma_first_uas.xml");
    Stream stream;
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 40; ++i) packets.push_back(stream.tone());
    stream.digit(101, 5, packets);
    for (int i = 0; i < 20; ++i) packets.push_back(stream.tone());
    writePcap(far.sipp.folder() + "/far.pcap", packets, 20);
    ASSERT_TRUE(far.call()) << far.sipp.output();
    Caller& caller = *far.caller;
    test::Playout playout{caller.ua.callMedia(far.id)};
    ASSERT_NE(playout.media, nullptr);
    EXPECT_EQ(playout.media->payloadType(), 8);
    EXPECT_EQ(playout.media->telephoneEventPayloadType(), 101);

    // The digits reported so far, read under the listener's lock.
    std::string digits;
    const auto digitsHeard = [&] {
        caller.listener->waitFor(
            [&] {
                digits.clear();
                for (const auto& digit : caller.listener->digits) digits += digit.second;
                return true;
            },
            0ms);
        return digits;
    };
    const bool heard = test::waitUntil(
        [&] {
            playout.follow();
            return playout.decoded >= 50 * kBlock && !digitsHeard().empty();
        },
        kBound);
    EXPECT_TRUE(heard) << "decoded " << playout.decoded << ", dropped "
                       << playout.media->rtpSession().stats().packetsDropped;
    EXPECT_EQ(digitsHeard(), "5");
    // PCMU read as PCMU: the tone's own level.
    double sum = 0;
    for (int16_t s : playout.heard) sum += static_cast<double>(s) * s;
    const double rms = playout.heard.empty() ? 0 : std::sqrt(sum / static_cast<double>(playout.heard.size()));
    EXPECT_NEAR(rms, 8000 / std::numbers::sqrt2, 300);
    far.hangUp();
}

// A PBX relays the other phone's audio from its own address, then goes to
// direct media: its re-INVITE names the other phone (a socket of this
// test), while its own address still sends a few packets. Audio then flows
// both ways with the other phone.
TEST(SippFarEndMedia, DirectMediaReinviteWinsOverTheOldAddressStillSending) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    UdpSocket phone;
    ASSERT_TRUE(phone.open(false));
    ASSERT_TRUE(phone.bind(*SocketAddress::parse("127.0.0.1", 0)));
    const SocketAddress phoneAddress = phone.localAddress();

    CalledSipp far("call_out_direct_media_uas.xml", {"-set", "portB", std::to_string(phoneAddress.port())});
    test::writeToneStream(far.sipp.folder() + "/relay.ulaw");
    ASSERT_TRUE(far.call()) << far.sipp.output();
    Caller& caller = *far.caller;
    const auto media = caller.ua.callMedia(far.id);
    ASSERT_NE(media, nullptr);
    RtpSession& rtp = media->rtpSession();
    const auto pbx = SocketAddress::parse("127.0.0.1", far.run.mediaPort);
    ASSERT_TRUE(test::waitUntil([&] { return rtp.remoteAddress() == pbx && rtp.stats().packetsReceived > 0; },
                                kBound))
        << "the PBX's relayed audio never arrived";

    // The move, and then at least one more packet from the PBX's address.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return caller.onCall(far.id, [](auto* call) { return call && call->remoteSdp->sessionVersion == 2; });
        },
        kBound))
        << far.sipp.output();
    const auto seen = [&] { return rtp.stats().packetsReceived + rtp.stats().packetsDropped; };
    const uint64_t atMove = seen();
    ASSERT_TRUE(test::waitUntil([&] { return seen() > atMove; }, kBound)) << "the old address sent nothing more";

    // What the PBX's address sent before is played out first.
    std::vector<int16_t> block(kBlock);
    for (int i = 0; i < 100 && media->readAudio(block.data(), block.size()) > 0; ++i) {
    }
    // The other phone talks at a level of its own, 20 ms at a time, and so
    // do we; the playout follows what arrived.
    test::Playout playout{media, rtp.stats().packetsReceived};
    Stream stream;
    G711Codec ulaw(true);
    const std::vector<int16_t> level(kBlock, -3000);
    size_t fromUs = 0;
    uint8_t buffer[2048];
    const auto collect = [&] {
        SocketAddress from;
        while (phone.recvFrom(buffer, sizeof buffer, from, 0) > 0) ++fromUs;
        playout.follow();
    };
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> payload;
        ulaw.encode(level.data(), level.size(), payload);
        const auto bytes = stream.packet(0, std::move(payload), i == 0);
        stream.timestamp += kBlock;
        ASSERT_TRUE(phone.sendTo(bytes.data(), bytes.size(), *SocketAddress::parse("127.0.0.1", rtp.localPort())));
        media->writeAudio(level.data(), level.size());
        collect();
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    EXPECT_TRUE(test::waitUntil(
        [&] {
            collect();
            return fromUs >= 25;
        },
        kBound));
    size_t phoneHeard = 0;
    for (int16_t s : playout.heard) phoneHeard += std::abs(s + 3000) <= 200 ? 1 : 0;
    EXPECT_GE(phoneHeard, 25 * kBlock) << "decoded " << playout.decoded << ", dropped "
                                       << rtp.stats().packetsDropped;
    EXPECT_GE(fromUs, 25u) << "our audio did not reach the new address";
    EXPECT_EQ(rtp.remoteAddress(), phoneAddress);
    far.hangUp();
}

}  // namespace far_end_media_peer_test
}  // namespace
}  // namespace qvsip
