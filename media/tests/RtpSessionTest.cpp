#include "media/RtpSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/SocketPoll.h"
#include "media/SrtpSession.h"
#include "media/StunMessage.h"

using namespace qvsip;
using namespace std::chrono_literals;

namespace rtp_session_test {
namespace {

SocketAddress loopback(uint16_t port = 0) { return *SocketAddress::parse("127.0.0.1", port); }

// A plain socket standing in for the far end.
struct Peer {
    UdpSocket socket;
    Peer() {
        EXPECT_TRUE(socket.open(false));
        EXPECT_TRUE(socket.bind(loopback()));
    }
    SocketAddress address() const { return socket.localAddress(); }
    void send(const std::vector<uint8_t>& data, const SocketAddress& to) {
        ASSERT_TRUE(socket.sendTo(data.data(), data.size(), to));
    }
    // Bounded wait for one datagram; empty when none came.
    std::vector<uint8_t> receive(int timeoutMs = 2000) {
        std::vector<uint8_t> buffer(2048);
        SocketAddress from;
        const int n = socket.recvFrom(buffer.data(), buffer.size(), from, timeoutMs);
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }
};

RtpSessionConfig manualConfig() {
    RtpSessionConfig config;
    config.ioMode = RtpIoMode::None;
    config.ssrc = 0x11111111;
    config.cname = "me@qvsip";
    return config;
}

std::vector<uint8_t> rtpBytes(uint16_t seq, uint32_t ssrc = 0x22222222, size_t payload = 160) {
    RtpPacket p;
    p.sequence = seq;
    p.timestamp = seq * 160u;
    p.ssrc = ssrc;
    p.payload.assign(payload, static_cast<uint8_t>(seq));
    return p.serialize();
}

std::vector<uint8_t> stunBytes() {
    // A Binding request header: type 0x0001, length 0, magic cookie, id.
    std::vector<uint8_t> m = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    m.resize(20, 7);
    return m;
}

// Reads everything waiting on a session's sockets (the session is in manual mode).
void drain(RtpSession& session) {
    for (int i = 0; i < 5; ++i) session.pollOnce(20);
}

struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogLevel old;
    LogCapture() : old(Logger::instance().level()) {
        Logger::instance().setLevel(LogLevel::Info);
        Logger::instance().setEchoToStderr(false);
        Logger::instance().setCallback([this](LogLevel, const std::string& component, const std::string& message) {
            std::lock_guard lock(mutex);
            lines.push_back(component + ": " + message);
        });
    }
    ~LogCapture() {
        Logger::instance().setCallback(nullptr);
        Logger::instance().setLevel(old);
        Logger::instance().setEchoToStderr(true);
    }
    size_t count(const std::string& line) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

}  // namespace

TEST(RtpSession, ConstructionNormalises) {
    RtpSessionConfig config;
    config.clockRate = 0;
    config.rtcpIntervalMs = 0;
    RtpSession session(std::move(config));
    EXPECT_NE(session.ssrc(), 0u);
    EXPECT_EQ(session.cname().size(), 12u + 6);
    EXPECT_EQ(session.cname().substr(12), "@qvsip");
    EXPECT_EQ(session.localPort(), 0);
    EXPECT_FALSE(session.start());  // no socket yet
}

TEST(RtpSession, SendsOnlyWithARemote) {
    RtpSession session(manualConfig());
    ASSERT_TRUE(session.openAt(loopback()));
    const uint8_t payload[4] = {1, 2, 3, 4};
    EXPECT_FALSE(session.send(0, payload, 4, 0, false));
    EXPECT_EQ(session.stats().packetsSent, 0u);
    Peer peer;
    session.setRemoteAddress(peer.address());
    EXPECT_TRUE(session.send(0, payload, 4, 1234, true));  // not started: still sends
    auto wire = peer.receive();
    auto packet = RtpPacket::parse(wire.data(), wire.size());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->ssrc, 0x11111111u);
    EXPECT_EQ(packet->timestamp, 1234u);
    EXPECT_TRUE(packet->marker);
    EXPECT_EQ(session.stats().packetsSent, 1u);
    EXPECT_EQ(session.stats().octetsSent, 4u);

    // Consecutive sequence numbers; sendNext advances its own timestamp.
    ASSERT_TRUE(session.sendNext(0, payload, 4, 160, false));
    ASSERT_TRUE(session.sendNext(0, payload, 4, 160, false));
    const auto wireA = peer.receive();
    const auto wireB = peer.receive();
    auto a = RtpPacket::parse(wireA.data(), wireA.size());
    auto b = RtpPacket::parse(wireB.data(), wireB.size());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(static_cast<uint16_t>(a->sequence + 1), b->sequence);
    EXPECT_EQ(static_cast<uint16_t>(packet->sequence + 1), a->sequence);
    EXPECT_EQ(b->timestamp - a->timestamp, 160u);

    session.clearRemoteAddress();
    EXPECT_FALSE(session.send(0, payload, 4, 0, false));
    EXPECT_FALSE(session.remoteAddress());
}

TEST(RtpSession, OpensOnAPairFromThePool) {
    RtpPortAllocator allocator(42000, 42100);
    RtpSession session(manualConfig());
    ASSERT_TRUE(session.open(allocator, "127.0.0.1"));
    EXPECT_EQ(session.localPort() % 2, 0);
    EXPECT_EQ(session.rtpSocket().localAddress().port(), session.localPort());
    EXPECT_EQ(session.rtcpSocket().localAddress().port(), session.localPort() + 1);
    const uint16_t port = session.localPort();
    session.close();
    EXPECT_EQ(session.localPort(), 0);
    EXPECT_FALSE(session.rtpSocket().isOpen());

    RtpSessionConfig noRtcp = manualConfig();
    noRtcp.rtcpEnabled = false;
    RtpSession second(std::move(noRtcp));
    ASSERT_TRUE(second.open(allocator, "127.0.0.1"));
    EXPECT_NE(second.localPort(), port);  // the cursor moved on
    EXPECT_FALSE(second.rtcpSocket().isOpen());

    LogCapture log;
    RtpPortAllocator none(42200, 42200);
    RtpSession third(manualConfig());
    EXPECT_FALSE(third.open(none, "127.0.0.1"));
    EXPECT_EQ(log.count("RTP: RTP port range exhausted"), 1u);
}

TEST(RtpSession, DemultiplexesStunRtcpAndRtp) {
    RtpSession session(manualConfig());
    ASSERT_TRUE(session.openAt(loopback()));
    ASSERT_TRUE(session.start());
    Peer peer;
    std::vector<int> stunComponents;
    int rtcpCompounds = 0;
    int rtpPackets = 0;
    session.setIceHandlers(
        [&](int component, const uint8_t*, size_t, const SocketAddress&) {
            stunComponents.push_back(component);
            return false;  // whatever it answers, the datagram goes nowhere else
        },
        nullptr);
    session.setRtcpHandler([&](const std::vector<RtcpPacket>&) { ++rtcpCompounds; });
    session.setPacketHandler([&](const RtpPacket&) { ++rtpPackets; });

    const SocketAddress rtpAddress = loopback(session.localPort());
    const SocketAddress rtcpAddress = session.rtcpSocket().localAddress();
    ASSERT_TRUE(isStunPacket(stunBytes().data(), stunBytes().size()));
    peer.send(stunBytes(), rtcpAddress);
    peer.send(stunBytes(), rtpAddress);
    RtcpPacket sr;
    sr.type = 200;
    sr.hasSenderInfo = true;
    sr.ssrc = 0x22222222;
    peer.send(serializeRtcp({sr}), rtpAddress);                          // RTCP multiplexed on the RTP port
    peer.send({0x80, 96, 0, 1, 0, 0, 0, 1}, rtcpAddress);                // RTCP socket: always RTCP, fails to parse
    peer.send(rtpBytes(1), rtpAddress);
    drain(session);
    std::sort(stunComponents.begin(), stunComponents.end());
    EXPECT_EQ(stunComponents, (std::vector<int>{1, 2}));
    EXPECT_EQ(rtcpCompounds, 2);  // the SR, and the unknown type 96 as an empty compound
    EXPECT_EQ(rtpPackets, 1);
    EXPECT_EQ(session.stats().packetsReceived, 1u);
    EXPECT_EQ(session.stats().packetsDropped, 0u);
}

TEST(RtpSession, LatchesOnceAndThenDropsOtherSources) {
    LogCapture log;
    RtpSession session(manualConfig());
    ASSERT_TRUE(session.openAt(loopback()));
    ASSERT_TRUE(session.start());
    Peer actual, intruder;
    // Signalled on another host, so the RTCP address follows the latch.
    const SocketAddress signalled = *SocketAddress::parse("127.0.0.2", 4000);
    session.setRemoteAddress(signalled);
    int delivered = 0;
    session.setPacketHandler([&](const RtpPacket&) { ++delivered; });

    actual.send(rtpBytes(1), loopback(session.localPort()));
    drain(session);
    ASSERT_TRUE(session.remoteAddress());
    EXPECT_EQ(*session.remoteAddress(), actual.address());
    SocketAddress rtcp = actual.address();
    rtcp.setPort(static_cast<uint16_t>(rtcp.port() + 1));
    EXPECT_EQ(*session.remoteRtcpAddress(), rtcp);
    EXPECT_EQ(log.count("RTP: symmetric RTP: latching remote to " + actual.address().toString()), 1u);

    // Latched: RTP from a third address neither moves the remote nor gets in.
    intruder.send(rtpBytes(2), loopback(session.localPort()));
    drain(session);
    EXPECT_EQ(*session.remoteAddress(), actual.address());
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(session.stats().packetsDropped, 1u);
    // ...nor RTCP, on either socket.
    int rtcpSeen = 0;
    session.setRtcpHandler([&](const std::vector<RtcpPacket>&) { ++rtcpSeen; });
    RtcpPacket rr;
    rr.ssrc = 5;
    intruder.send(serializeRtcp({rr}), session.rtcpSocket().localAddress());
    intruder.send(serializeRtcp({rr}), loopback(session.localPort()));
    drain(session);
    EXPECT_EQ(rtcpSeen, 0);
    actual.send(serializeRtcp({rr}), loopback(session.localPort()));
    drain(session);
    EXPECT_EQ(rtcpSeen, 1);

    // The same address again (a re-offer that keeps it) leaves the latch...
    session.setRemoteAddress(signalled);
    intruder.send(rtpBytes(3), loopback(session.localPort()));
    drain(session);
    EXPECT_EQ(*session.remoteAddress(), actual.address());
    EXPECT_EQ(delivered, 1);
    // ...a new one re-arms it.
    session.setRemoteAddress(*SocketAddress::parse("127.0.0.2", 4002));
    intruder.send(rtpBytes(4), loopback(session.localPort()));
    drain(session);
    EXPECT_EQ(*session.remoteAddress(), intruder.address());
    EXPECT_EQ(delivered, 2);
    EXPECT_EQ(log.count("RTP: symmetric RTP: latching remote to " + actual.address().toString()), 1u);
}

// The SDP moves the media while the old address still sends, as a PBX going
// to direct media does. A step names the SDP's address (`signal`: a peer
// socket 0 to 2, or 3 and 4 for addresses that send nothing, as behind a
// NAT) or a packet from peer socket `send`.
struct SdpMoveStep {
    int signal = -1;
    int send = -1;
};

struct SdpMoveCase {
    const char* name;
    std::vector<SdpMoveStep> steps;
    std::vector<int> played;  // the senders heard, in order
    int remote;               // the sender we send to at the end
};

const SdpMoveCase kSdpMoveCases[] = {
    {"a late packet from the address left does not take the stream back",
     {{0, -1}, {-1, 0}, {1, -1}, {-1, 0}, {-1, 1}, {-1, 0}, {-1, 1}}, {0, 1, 1}, 1},
    {"the address left stays out after the new one latched", {{0, -1}, {-1, 0}, {1, -1}, {-1, 1}, {-1, 0}},
     {0, 1}, 1},
    {"the address the SDP names takes the stream from whoever latched first",
     {{0, -1}, {-1, 0}, {1, -1}, {-1, 2}, {-1, 1}, {-1, 2}, {-1, 1}}, {0, 2, 1, 1}, 1},
    {"the SDP's address takes the stream from a source that latched before it sent",
     {{0, -1}, {-1, 2}, {-1, 0}, {-1, 2}}, {2, 0}, 0},
    {"a re-offer at the same address keeps the source behind a NAT", {{3, -1}, {-1, 0}, {3, -1}, {-1, 2}, {-1, 0}},
     {0, 0}, 0},
    {"a move away from a NAT'd peer's address lets its source latch again",
     {{3, -1}, {-1, 0}, {4, -1}, {-1, 0}, {-1, 2}}, {0, 0}, 0},
    {"an address left and named again is the peer again", {{0, -1}, {-1, 0}, {1, -1}, {0, -1}, {-1, 0}, {-1, 1}},
     {0, 0}, 0},
};

TEST(RtpSession, TheAddressTheSdpNamesTakesTheStreamAndALeftOneNeverDoes) {
    for (const auto& c : kSdpMoveCases) {
        SCOPED_TRACE(c.name);
        RtpSession session(manualConfig());
        ASSERT_TRUE(session.openAt(loopback()));
        ASSERT_TRUE(session.start());
        Peer peers[3];
        const SocketAddress addresses[5] = {peers[0].address(), peers[1].address(), peers[2].address(),
                                            *SocketAddress::parse("127.0.0.2", 4000),
                                            *SocketAddress::parse("127.0.0.2", 4002)};
        std::vector<int> played;
        session.setPacketHandler(
            [&](const RtpPacket& packet) { played.push_back(static_cast<int>(packet.ssrc) - 1); });
        uint16_t seq = 1;
        for (const auto& step : c.steps) {
            if (step.signal >= 0) session.setRemoteAddress(addresses[step.signal]);
            if (step.send < 0) continue;
            // Each socket is a stream of its own, as a relay and a phone are.
            peers[step.send].send(rtpBytes(seq++, static_cast<uint32_t>(step.send + 1)),
                                  loopback(session.localPort()));
            drain(session);
        }
        EXPECT_EQ(played, c.played);
        EXPECT_EQ(*session.remoteAddress(), peers[c.remote].address());
    }
}

// Early media from fork A (latched at a), then the call moves to fork B. A
// packet is its sender (0 a, 1 another socket, 2 b) and its SSRC.
struct MoveCase {
    const char* name;
    bool symmetric;
    bool leave;             // B is another peer; false: a new remote of the same peer
    bool bSignalledAtB;     // else B is signalled at an address it does not send from
    std::vector<std::pair<int, uint32_t>> sends;
    int remote;             // the sender we send to at the end; -1: B's signalled address
    int delivered;
};

constexpr uint32_t kSsrcA = 0xA;
constexpr uint32_t kSsrcB = 0xB;

const MoveCase kMoveCases[] = {
    {"the old peer's next packet is dropped, the new one latches", true, true, false,
     {{0, kSsrcA}, {2, kSsrcB}, {0, kSsrcA}}, 2, 1},
    {"the old peer's stream from a new source is dropped", true, true, false, {{1, kSsrcA}, {2, kSsrcB}}, 2, 1},
    {"the new peer at its signalled address", true, true, true, {{0, kSsrcA}, {2, kSsrcB}}, 2, 1},
    {"without symmetric RTP the old peer is not played", false, true, true, {{0, kSsrcA}, {2, kSsrcB}, {0, kSsrcA}},
     2, 1},
    {"a new remote of the same peer: its source latches again", true, false, false, {{0, kSsrcA}}, 0, 1},
};

TEST(RtpSession, AfterAMoveOnlyTheNewPeerLatchesAndPlays) {
    for (const auto& c : kMoveCases) {
        SCOPED_TRACE(c.name);
        RtpSessionConfig config = manualConfig();
        config.symmetricRtp = c.symmetric;
        RtpSession session(std::move(config));
        ASSERT_TRUE(session.openAt(loopback()));
        ASSERT_TRUE(session.start());
        Peer peers[3];
        std::vector<uint32_t> played;
        session.setPacketHandler([&](const RtpPacket& packet) { played.push_back(packet.ssrc); });
        session.setRemoteAddress(*SocketAddress::parse("127.0.0.2", 4000));
        peers[0].send(rtpBytes(1, kSsrcA), loopback(session.localPort()));
        drain(session);
        ASSERT_EQ(played.size(), 1u);
        played.clear();

        if (c.leave) {
            session.leaveRemote();
            const uint8_t payload[160] = {};
            EXPECT_FALSE(session.send(0, payload, sizeof payload, 0, false));
        }
        const SocketAddress signalledB =
            c.bSignalledAtB ? peers[2].address() : *SocketAddress::parse("127.0.0.2", 4002);
        session.setRemoteAddress(signalledB);
        uint16_t seq = 2;
        for (const auto& [sender, ssrc] : c.sends) {
            peers[sender].send(rtpBytes(seq++, ssrc), loopback(session.localPort()));
            drain(session);
        }
        EXPECT_EQ(*session.remoteAddress(), c.remote < 0 ? signalledB : peers[c.remote].address());
        EXPECT_EQ(played.size(), static_cast<size_t>(c.delivered));
        for (uint32_t ssrc : played) EXPECT_EQ(ssrc, c.leave ? kSsrcB : kSsrcA);
        EXPECT_EQ(session.stats().packetsDropped, c.sends.size() - static_cast<size_t>(c.delivered));
    }
}

// Peer A (socket 0, signalled at 127.0.0.2:4000 behind a NAT) is left for
// a relay R (socket 1), and R is left too; then the SDP names a peer again.
// A packet is its sender and its SSRC.
struct ResignalCase {
    const char* name;
    int signalled;  // 0: A's signalled address, 1: R's
    std::vector<std::pair<int, uint32_t>> sends;
    std::vector<uint32_t> played;
};

constexpr uint32_t kSsrcR = 0xC;

const ResignalCase kResignalCases[] = {
    {"the relay signalled again plays its stream", 1,
     {{1, kSsrcR}, {1, kSsrcR}, {1, kSsrcR}, {1, kSsrcR}, {1, kSsrcR}}, {kSsrcR, kSsrcR, kSsrcR, kSsrcR, kSsrcR}},
    {"beside the relay, the peer left at another address stays out", 1, {{0, kSsrcA}, {1, kSsrcR}}, {kSsrcR}},
    {"beside the relay, the other left peer's stream stays out", 1, {{1, kSsrcA}, {1, kSsrcR}}, {kSsrcR}},
    {"a peer signalled again is heard from where it sent", 0, {{0, kSsrcA}, {1, kSsrcR}}, {kSsrcA}},
};

TEST(RtpSession, ALeftPeerSignalledAgainIsThePeerAgain) {
    for (const auto& c : kResignalCases) {
        SCOPED_TRACE(c.name);
        RtpSession session(manualConfig());
        ASSERT_TRUE(session.openAt(loopback()));
        ASSERT_TRUE(session.start());
        Peer peers[2];
        std::vector<uint32_t> played;
        session.setPacketHandler([&](const RtpPacket& packet) { played.push_back(packet.ssrc); });
        const SocketAddress signalled[2] = {*SocketAddress::parse("127.0.0.2", 4000), peers[1].address()};
        const uint32_t ssrcs[2] = {kSsrcA, kSsrcR};
        uint16_t seq = 1;
        for (int peer : {0, 1}) {
            session.setRemoteAddress(signalled[peer]);
            peers[peer].send(rtpBytes(seq++, ssrcs[peer]), loopback(session.localPort()));
            drain(session);
            session.leaveRemote();
        }
        ASSERT_EQ(played, (std::vector<uint32_t>{kSsrcA, kSsrcR}));
        played.clear();

        session.setRemoteAddress(signalled[c.signalled]);
        for (const auto& [sender, ssrc] : c.sends) {
            peers[sender].send(rtpBytes(seq++, ssrc), loopback(session.localPort()));
            drain(session);
        }
        EXPECT_EQ(played, c.played);
        EXPECT_EQ(*session.remoteAddress(), peers[c.signalled].address());
    }
}

// ICE turns symmetric RTP off and a re-offer without ICE turns it on again,
// or the reverse, while the SDP keeps naming the same address: the latch is
// the one of the mode now in force. Peer 0 is the address the SDP names,
// peer 1 another source.
struct ModeChangeCase {
    const char* name;
    bool symmetricBefore;
    int firstSender;         // heard before the change
    int remoteAfter;         // where we send after the change and peer 0's next packet
    bool otherSourceHeard;   // peer 1 after that
};

const ModeChangeCase kModeChangeCases[] = {
    {"symmetric RTP back on latches the address the SDP names", false, 0, 0, false},
    {"symmetric RTP off leaves the source latched before", true, 1, 0, true},
};

TEST(RtpSession, TheSameAddressUnderAnotherLatchingModeIsLatchedAfresh) {
    for (const auto& c : kModeChangeCases) {
        SCOPED_TRACE(c.name);
        RtpSessionConfig config = manualConfig();
        config.symmetricRtp = c.symmetricBefore;
        RtpSession session(std::move(config));
        ASSERT_TRUE(session.openAt(loopback()));
        ASSERT_TRUE(session.start());
        Peer peers[2];
        std::vector<int> played;
        session.setPacketHandler(
            [&](const RtpPacket& packet) { played.push_back(static_cast<int>(packet.ssrc) - 1); });
        session.setRemoteAddress(peers[0].address());
        peers[c.firstSender].send(rtpBytes(1, static_cast<uint32_t>(c.firstSender + 1)),
                                  loopback(session.localPort()));
        drain(session);

        session.setSymmetricRtp(!c.symmetricBefore);
        session.setRemoteAddress(peers[0].address());
        peers[0].send(rtpBytes(2, 1), loopback(session.localPort()));
        drain(session);
        EXPECT_EQ(*session.remoteAddress(), peers[c.remoteAfter].address());
        peers[1].send(rtpBytes(3, 2), loopback(session.localPort()));
        drain(session);
        std::vector<int> expected{c.firstSender, 0};
        if (c.otherSourceHeard) expected.push_back(1);
        EXPECT_EQ(played, expected);
    }
}

TEST(RtpSession, KeepsASignalledRtcpPortOnTheSameHost) {
    RtpSession session(manualConfig());
    ASSERT_TRUE(session.openAt(loopback()));
    ASSERT_TRUE(session.start());
    Peer peer;
    const SocketAddress explicitRtcp = loopback(4005);
    session.setRemoteAddress(loopback(4000), explicitRtcp);
    peer.send(rtpBytes(1), loopback(session.localPort()));
    drain(session);
    EXPECT_EQ(*session.remoteAddress(), peer.address());
    EXPECT_EQ(*session.remoteRtcpAddress(), explicitRtcp);
}

TEST(RtpSession, SymmetricOffNeverLatches) {
    RtpSessionConfig config = manualConfig();
    config.symmetricRtp = false;
    RtpSession session(std::move(config));
    ASSERT_TRUE(session.openAt(loopback()));
    ASSERT_TRUE(session.start());
    Peer a, b;
    session.setRemoteAddress(loopback(4000));
    a.send(rtpBytes(1), loopback(session.localPort()));
    drain(session);
    EXPECT_EQ(*session.remoteAddress(), loopback(4000));
    session.setSymmetricRtp(true);  // the decision was made by the first packet
    b.send(rtpBytes(2), loopback(session.localPort()));
    drain(session);
    EXPECT_EQ(*session.remoteAddress(), loopback(4000));
    EXPECT_EQ(session.stats().packetsReceived, 2u);
}

TEST(RtpSession, UnauthenticatedSrtpNeitherLatchesNorCounts) {
    RtpSession session(manualConfig());
    ASSERT_TRUE(session.openAt(loopback()));
    ASSERT_TRUE(session.start());
    auto srtp = std::make_shared<SrtpSession>();
    ASSERT_TRUE(srtp->start(makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80), makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80)));
    session.setSrtp(srtp);
    EXPECT_TRUE(session.isSrtpActive());
    session.setRemoteAddress(loopback(4000));
    Peer forger;
    auto forged = rtpBytes(1);
    forged.insert(forged.end(), 10, 0);
    forger.send(forged, loopback(session.localPort()));
    drain(session);
    EXPECT_EQ(*session.remoteAddress(), loopback(4000));
    EXPECT_EQ(session.stats().packetsReceived, 0u);
    EXPECT_EQ(session.stats().packetsDropped, 1u);
    EXPECT_EQ(srtp->counters().authenticationFailures, 1u);
}

TEST(RtpSession, ReadsAtMost64DatagramsPerCall) {
    RtpSession session(manualConfig());
    ASSERT_TRUE(session.openAt(loopback()));
    ASSERT_TRUE(session.start());
    Peer peer;
    for (uint16_t i = 0; i < 100; ++i) peer.send(rtpBytes(i), loopback(session.localPort()));
    // Wait (bounded) until all 100 are queued: the socket then stays readable.
    std::vector<UdpSocket*> sockets{&session.rtpSocket()};
    std::vector<bool> ready;
    ASSERT_GT(pollReadable(sockets, 2000, ready), 0);
    session.onReadable(&session.rtpSocket());
    EXPECT_EQ(session.stats().packetsReceived, 64u);
    drain(session);
    EXPECT_EQ(session.stats().packetsReceived, 100u);
}

TEST(RtpSession, ASourceChangeRestartsTheStatistics) {
    RtpSession session(manualConfig());
    ASSERT_TRUE(session.openAt(loopback()));
    ASSERT_TRUE(session.start());
    Peer peer;
    for (uint16_t seq : {1, 2, 5}) peer.send(rtpBytes(seq, 0xAAAA), loopback(session.localPort()));
    drain(session);
    EXPECT_EQ(session.stats().packetsLost, 2);
    EXPECT_EQ(session.stats().remoteSsrc, 0xAAAAu);
    peer.send(rtpBytes(900, 0xBBBB), loopback(session.localPort()));
    drain(session);
    EXPECT_EQ(session.stats().packetsLost, 0);
    EXPECT_EQ(session.stats().remoteSsrc, 0xBBBBu);
    EXPECT_EQ(session.stats().packetsReceived, 4u);
}

TEST(RtpSession, SendsRtcpOnItsTimerAndByeOnStop) {
    RtpSessionConfig config = manualConfig();
    config.rtcpIntervalMs = 5000;
    RtpSession session(std::move(config));
    ASSERT_TRUE(session.openAt(loopback()));
    Peer rtpPeer, rtcpPeer;
    session.setRemoteAddress(rtpPeer.address(), rtcpPeer.address());
    const auto started = RtpSession::Clock::now();
    ASSERT_TRUE(session.start());

    session.tick(started + 4000ms);
    EXPECT_TRUE(rtcpPeer.receive(50).empty());  // not before T
    session.tick(started + 5100ms);
    auto first = rtcpPeer.receive();
    auto parsed = parseRtcp(first.data(), first.size());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].type, 201u);  // nothing sent yet: a receiver report
    EXPECT_TRUE((*parsed)[0].reportBlocks.empty());  // and nothing received
    EXPECT_EQ((*parsed)[1].cname, "me@qvsip");

    // The next one comes 2.5 s to 7.5 s later.
    session.tick(started + 5100ms + 2400ms);
    EXPECT_TRUE(rtcpPeer.receive(50).empty());
    session.tick(started + 5100ms + 7500ms);
    EXPECT_FALSE(rtcpPeer.receive().empty());

    // Sending and receiving make it an SR with a report block.
    const uint8_t payload[3] = {1, 2, 3};
    ASSERT_TRUE(session.send(0, payload, 3, 777, false));
    rtpPeer.send(rtpBytes(10), loopback(session.localPort()));
    drain(session);
    session.sendRtcpReport(false);
    auto report = rtcpPeer.receive();
    parsed = parseRtcp(report.data(), report.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[0].type, 200u);
    EXPECT_EQ((*parsed)[0].rtpTimestamp, 777u);
    EXPECT_EQ((*parsed)[0].senderPacketCount, 1u);
    EXPECT_EQ((*parsed)[0].senderOctetCount, 3u);
    ASSERT_EQ((*parsed)[0].reportBlocks.size(), 1u);
    EXPECT_EQ((*parsed)[0].reportBlocks[0].ssrc, 0x22222222u);

    while (!rtcpPeer.receive(20).empty()) {
    }
    session.stop();
    auto bye = rtcpPeer.receive();
    parsed = parseRtcp(bye.data(), bye.size());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_EQ((*parsed)[2].type, 203u);
    EXPECT_EQ((*parsed)[2].ssrc, 0x11111111u);
}

TEST(RtpSession, NoRtcpWhenDisabled) {
    RtpSessionConfig config = manualConfig();
    config.rtcpEnabled = false;
    RtpSession session(std::move(config));
    ASSERT_TRUE(session.openAt(loopback()));
    EXPECT_FALSE(session.rtcpSocket().isOpen());
    Peer rtpPeer, rtcpPeer;
    session.setRemoteAddress(rtpPeer.address(), rtcpPeer.address());
    const auto started = RtpSession::Clock::now();
    ASSERT_TRUE(session.start());
    session.tick(started + 60s);
    session.stop();
    EXPECT_TRUE(rtcpPeer.receive(100).empty());
}

TEST(RtpSession, StoresReportsAboutItself) {
    RtpSession session(manualConfig());
    ASSERT_TRUE(session.openAt(loopback()));
    ASSERT_TRUE(session.start());
    Peer peer;
    RtcpPacket rr;
    rr.ssrc = 0x22222222;
    RtcpReportBlock aboutMe;
    aboutMe.ssrc = 0x11111111;
    aboutMe.fractionLost = 64;
    RtcpReportBlock aboutOther;
    aboutOther.ssrc = 0x99;
    rr.reportBlocks = {aboutOther, aboutMe};
    peer.send(serializeRtcp({rr}), session.rtcpSocket().localAddress());
    drain(session);
    const auto stats = session.stats();
    EXPECT_TRUE(stats.hasRemoteReport);
    EXPECT_EQ(stats.remoteReport.fractionLost, 64);
}

namespace {

// Two sessions on loopback talking to each other, optionally with SRTP, each
// on the shared I/O service.
void talk(bool withSrtp, RtpIoMode mode) {
    RtpSessionConfig configA;
    configA.ioMode = mode;
    RtpSessionConfig configB;
    configB.ioMode = mode;
    RtpSession a(std::move(configA));
    RtpSession b(std::move(configB));
    ASSERT_TRUE(a.openAt(loopback()));
    ASSERT_TRUE(b.openAt(loopback()));
    a.setRemoteAddress(loopback(b.localPort()), b.rtcpSocket().localAddress());
    b.setRemoteAddress(loopback(a.localPort()), a.rtcpSocket().localAddress());
    if (withSrtp) {
        const SrtpKeys keysA = makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80);
        const SrtpKeys keysB = makeSrtpKeys(SrtpSuite::Aes256CmHmacSha1_32);
        auto srtpA = std::make_shared<SrtpSession>();
        auto srtpB = std::make_shared<SrtpSession>();
        ASSERT_TRUE(srtpA->start(keysA, keysB));
        ASSERT_TRUE(srtpB->start(keysB, keysA));
        a.setSrtp(srtpA);
        b.setSrtp(srtpB);
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> atA, atB;
    a.setPacketHandler([&](const RtpPacket& p) {
        std::lock_guard lock(mutex);
        atA.push_back(p.payload);
        cv.notify_all();
    });
    b.setPacketHandler([&](const RtpPacket& p) {
        std::lock_guard lock(mutex);
        atB.push_back(p.payload);
        cv.notify_all();
    });
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    constexpr int kPackets = 20;
    for (int i = 0; i < kPackets; ++i) {
        std::vector<uint8_t> pa(160, static_cast<uint8_t>(i));
        std::vector<uint8_t> pb(160, static_cast<uint8_t>(100 + i));
        ASSERT_TRUE(a.sendNext(0, pa.data(), pa.size(), 160, i == 0));
        ASSERT_TRUE(b.sendNext(0, pb.data(), pb.size(), 160, i == 0));
    }
    auto done = [&] { return atA.size() == kPackets && atB.size() == kPackets; };
    if (mode == RtpIoMode::None) {
        for (int i = 0; i < 200 && !done(); ++i) {
            a.pollOnce(5);
            b.pollOnce(5);
        }
    } else {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 5s, done);
    }
    a.stop();
    b.stop();
    std::lock_guard lock(mutex);
    ASSERT_EQ(atA.size(), static_cast<size_t>(kPackets));
    ASSERT_EQ(atB.size(), static_cast<size_t>(kPackets));
    for (int i = 0; i < kPackets; ++i) {
        EXPECT_EQ(atB[i], std::vector<uint8_t>(160, static_cast<uint8_t>(i)));
        EXPECT_EQ(atA[i], std::vector<uint8_t>(160, static_cast<uint8_t>(100 + i)));
    }
    EXPECT_EQ(a.stats().packetsDropped, 0u);
    EXPECT_EQ(b.stats().packetsLost, 0);
}

}  // namespace

TEST(RtpSession, TwoSessionsTalkOverLoopback) { talk(false, RtpIoMode::Shared); }
TEST(RtpSession, TwoSessionsTalkOverLoopbackWithSrtp) { talk(true, RtpIoMode::Shared); }
TEST(RtpSession, TwoDedicatedSessionsTalkWithSrtp) { talk(true, RtpIoMode::Dedicated); }
TEST(RtpSession, TwoManualSessionsTalk) { talk(false, RtpIoMode::None); }

TEST(RtpSession, PollOnceCountsRtpDatagrams) {
    RtpSession session(manualConfig());
    ASSERT_TRUE(session.openAt(loopback()));
    EXPECT_EQ(session.pollOnce(0), 0u);  // not running
    ASSERT_TRUE(session.start());
    Peer peer;
    peer.send(rtpBytes(1), loopback(session.localPort()));
    peer.send({0x80, 0, 0}, loopback(session.localPort()));  // too short: dropped, still handled
    std::vector<UdpSocket*> sockets{&session.rtpSocket()};
    std::vector<bool> ready;
    ASSERT_GT(pollReadable(sockets, 2000, ready), 0);
    uint32_t handled = 0;
    for (int i = 0; i < 5 && handled < 2; ++i) handled += session.pollOnce(50);
    EXPECT_EQ(handled, 2u);
    EXPECT_EQ(session.stats().packetsDropped, 1u);

    RtpSessionConfig shared = manualConfig();
    shared.ioMode = RtpIoMode::Shared;
    RtpSession other(std::move(shared));
    ASSERT_TRUE(other.openAt(loopback()));
    ASSERT_TRUE(other.start());
    EXPECT_EQ(other.pollOnce(0), 0u);  // another mode
}

TEST(RtpSession, OpenAtReportsBindFailures) {
    LogCapture log;
    Peer holder;
    RtpSession session(manualConfig());
    EXPECT_FALSE(session.openAt(holder.address()));
    EXPECT_EQ(log.count("RTP: cannot bind RTP " + holder.address().toString()), 1u);

    // RTCP port taken: the session goes on without RTCP.
    RtpSession first(manualConfig());
    ASSERT_TRUE(first.openAt(loopback()));
    SocketAddress rtcpTaken = loopback(static_cast<uint16_t>(holder.address().port() - 1));
    RtpSession second(manualConfig());
    if (second.openAt(rtcpTaken)) {
        EXPECT_FALSE(second.rtcpSocket().isOpen());
        EXPECT_EQ(log.count("RTP: cannot bind RTCP " + holder.address().toString() + ", RTCP disabled"), 1u);
    }
}

TEST(RtpSession, AnotherSourceCannotSpendAGenuineSrtpPacket) {
    // After latching, a genuine packet relayed from elsewhere is dropped before
    // SRTP sees it, so the real one arriving later is not taken for a replay.
    const SrtpKeys far = makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80);
    const SrtpKeys near = makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80);
    auto receiverSrtp = std::make_shared<SrtpSession>();
    ASSERT_TRUE(receiverSrtp->start(near, far));
    SrtpSession senderSrtp;
    ASSERT_TRUE(senderSrtp.start(far, near));

    RtpSession session(manualConfig());
    ASSERT_TRUE(session.openAt(loopback()));
    ASSERT_TRUE(session.start());
    session.setSrtp(receiverSrtp);
    Peer peer, relay;
    session.setRemoteAddress(peer.address());
    auto first = rtpBytes(1);
    auto second = rtpBytes(2);
    ASSERT_TRUE(senderSrtp.protectRtp(first));
    ASSERT_TRUE(senderSrtp.protectRtp(second));
    peer.send(first, loopback(session.localPort()));
    drain(session);
    relay.send(second, loopback(session.localPort()));
    drain(session);
    EXPECT_EQ(session.stats().packetsReceived, 1u);
    peer.send(second, loopback(session.localPort()));
    drain(session);
    EXPECT_EQ(session.stats().packetsReceived, 2u);
    EXPECT_EQ(receiverSrtp->counters().replays, 0u);
    EXPECT_EQ(*session.remoteAddress(), peer.address());
}

}  // namespace rtp_session_test
