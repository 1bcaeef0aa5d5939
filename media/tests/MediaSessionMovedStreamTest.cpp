// A far end whose RTP starts to come from another port without a new offer
// (a NAT rebinding, a relay failing over, an IVR handing over to an agent):
// once the latched peer has fallen silent, a source that sends a run of
// packets takes the stream, is played and gets our RTP and RTCP; a stranger
// beside a streaming peer, a short run, unauthenticated SRTP and a source the
// stream had before a re-offer stay out. Media time is the test's: a manual
// clock for the session and one 20 ms packet per step, played and sent.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/SocketAddress.h"
#include "foundation/SocketPoll.h"
#include "foundation/UdpSocket.h"
#include "media/G711Codec.h"
#include "media/MediaSession.h"
#include "media/RtpPacket.h"
#include "media/RtpSession.h"
#include "media/SrtpKeys.h"
#include "media/SrtpSession.h"
#include "RtpSessionTestPeer.h"

namespace qvsip {
namespace {
namespace media_session_moved_stream_test {

using Clock = RtpSession::Clock;

constexpr int kPacketMs = 20;
constexpr size_t kPacketSamples = 160;
// Steps of silence after which a stranger's packet counts towards a run.
constexpr int kSilenceSteps = static_cast<int>(RtpSession::kRelatchSilence.count() / kPacketMs);
constexpr int kRun = static_cast<int>(RtpSession::kRelatchPackets);
// Steps without packets at the end, so that playout empties its buffer.
constexpr int kFlushSteps = 10;
// Packets a source moving in while the peer stops, with no pause between
// them, has dropped before its stream plays: those sent before the silence
// is long enough, then the run but its last packet.
constexpr int kLostToMove = (kSilenceSteps - 1) + (kRun - 1);

SocketAddress loopback(uint16_t port = 0) { return *SocketAddress::parse("127.0.0.1", port); }

// The far end's sockets: 0 the port the peer's media came from first, 1 the
// port it moves to (or the agent's relay), 2 a stranger's.
enum FarPort : int { kOld = 0, kNew = 1, kStranger = 2, kNoPort = -1 };
constexpr int kFarPorts = 3;

// RTP on a port and RTCP on the next one.
struct FarSockets {
    UdpSocket rtp;
    UdpSocket rtcp;

    bool open() {
        for (int attempt = 0; attempt < 64; ++attempt) {
            rtp.close();
            rtcp.close();
            if (!rtp.open(false) || !rtp.bind(loopback())) return false;
            const uint16_t port = rtp.localAddress().port();
            if (port == 65535) continue;
            if (rtcp.open(false) && rtcp.bind(loopback(static_cast<uint16_t>(port + 1)))) return true;
        }
        return false;
    }
    SocketAddress address() const { return rtp.localAddress(); }
};

// The streams: SSRC, first sequence number and the level its audio carries,
// so that a played packet tells its sender.
// kOwnStream carries our own SSRC: our RTP looped back to us; kLowAgentStream
// numbers its packets just below where the peer's first 20 end.
enum StreamId : int { kPeerStream = 0, kAgentStream = 1, kStrangerStream = 2, kOwnStream = 3, kLowAgentStream = 4 };
constexpr int kStreamCount = 5;
struct StreamSpec {
    uint32_t ssrc;
    uint16_t firstSequence;
};
constexpr uint32_t kOurSsrc = 0xD;
constexpr StreamSpec kStreams[kStreamCount] = {{0xA, 1000}, {0xB, 40000}, {0xC, 20000}, {kOurSsrc, 30000}, {0xE, 990}};
constexpr int16_t kPortLevels[kFarPorts] = {1000, 4000, -6000};

enum class Auth { Plain, Srtp, Forged };

// A stretch of the script: `gap` silent steps, then `packets` steps in each
// of which `from` sends the next packet of `stream` (and `beside`, when
// given, a run of the stranger's right after it; `copier`, when given,
// `copies` of the same packet just before it). `reoffer`: after the gap, a new description
// names another address (behind a NAT, sending nothing).
struct Phase {
    int gap = 0;
    int from = kNoPort;
    StreamId stream = kPeerStream;
    int packets = 0;
    Auth auth = Auth::Plain;
    int beside = kNoPort;
    bool reoffer = false;
    bool iceStarts = false;  // an offer with ICE switches symmetric RTP off before the stretch
    int copier = kNoPort;
    int copies = 1;
};

struct MoveCase {
    const char* name;
    bool srtp;
    bool rtcpMux;  // the description names the RTP port for RTCP
    bool ice;      // symmetric RTP off: the ICE checks choose the path
    std::vector<Phase> phases;
    int remote;                            // the port our RTP and RTCP go to at the end
    std::array<int, kFarPorts> played;     // packets played, by sending port
    std::array<int, kFarPorts> sentTo;     // our packets received, by port
};

constexpr int steps(std::initializer_list<int> counts) {
    int sum = kFlushSteps;
    for (int count : counts) sum += count;
    return sum;
}

const MoveCase kMoveCases[] = {
    {"a NAT rebinding: the peer's stream goes on from a new port",
     false, false, false,
     {{0, kOld, kPeerStream, 20}, {0, kNew, kPeerStream, 60}},
     kNew, {20, 60 - kLostToMove, 0}, {20 + kLostToMove, 60 - kLostToMove + kFlushSteps, 0}},
    {"with RTCP on the RTP port, RTCP follows to the new port",
     false, true, false,
     {{0, kOld, kPeerStream, 20}, {0, kNew, kPeerStream, 60}},
     kNew, {20, 60 - kLostToMove, 0}, {20 + kLostToMove, 60 - kLostToMove + kFlushSteps, 0}},
    {"an IVR handover: an agent's stream from another relay after a pause",
     false, false, false,
     {{0, kOld, kPeerStream, 20}, {50, kNew, kAgentStream, 30}},
     kNew, {20, 30 - (kRun - 1), 0}, {steps({20, 50, kRun - 1}) - kFlushSteps, 30 - (kRun - 1) + kFlushSteps, 0}},
    {"an IVR handover whose agent's numbers start just below the peer's last ones",
     false, false, false,
     {{0, kOld, kPeerStream, 20}, {50, kNew, kLowAgentStream, 30}},
     kNew, {20, 30 - (kRun - 1), 0}, {steps({20, 50, kRun - 1}) - kFlushSteps, 30 - (kRun - 1) + kFlushSteps, 0}},
    {"a stranger flooding while the peer streams stays out",
     false, false, false,
     {{0, kOld, kPeerStream, 60, Auth::Plain, kStranger}},
     kOld, {60, 0, 0}, {steps({60}), 0, 0}},
    {"a stranger's run one short after the peer's silence stays out",
     false, false, false,
     {{0, kOld, kPeerStream, 20}, {kSilenceSteps, kStranger, kStrangerStream, kRun - 1},
      {0, kOld, kPeerStream, 20}},
     kOld, {40, 0, 0}, {steps({20, kSilenceSteps, kRun - 1, 20}), 0, 0}},
    {"two sources taking turns make no run",
     false, false, false,
     {{0, kOld, kPeerStream, 20}, {kSilenceSteps, kNew, kPeerStream, kRun - 1},
      {0, kStranger, kStrangerStream, 1}, {0, kNew, kPeerStream, kRun - 1}, {0, kOld, kPeerStream, 20}},
     kOld, {40, 0, 0}, {steps({20, kSilenceSteps, kRun - 1, 1, kRun - 1, 20}), 0, 0}},
    {"SRTP: the peer's authenticated stream from a new port takes it",
     true, false, false,
     {{0, kOld, kPeerStream, 20, Auth::Srtp}, {0, kNew, kPeerStream, 60, Auth::Srtp}},
     kNew, {20, 60 - kLostToMove, 0}, {20 + kLostToMove, 60 - kLostToMove + kFlushSteps, 0}},
    {"SRTP: unauthenticated packets from a new port never take it",
     true, false, false,
     {{0, kOld, kPeerStream, 20, Auth::Srtp}, {0, kNew, kPeerStream, 60, Auth::Forged}},
     kOld, {20, 0, 0}, {steps({20, 60}), 0, 0}},
    {"SRTP: an unauthenticated packet breaks a run",
     true, false, false,
     {{0, kOld, kPeerStream, 20, Auth::Srtp}, {kSilenceSteps, kNew, kPeerStream, kRun - 1, Auth::Srtp},
      {0, kNew, kPeerStream, 1, Auth::Forged}, {0, kNew, kPeerStream, kRun - 1, Auth::Srtp},
      {0, kOld, kPeerStream, 20, Auth::Srtp}},
     kOld, {40, 0, 0}, {steps({20, kSilenceSteps, kRun - 1, 1, kRun - 1, 20}), 0, 0}},
    {"after a re-offer the port the stream had before never takes it back",
     false, false, false,
     {{0, kOld, kPeerStream, 20}, {5, kNew, kAgentStream, 20, Auth::Plain, kNoPort, true},
      {0, kOld, kPeerStream, 60}},
     kNew, {20, 20, 0}, {20 + 5, steps({20, 60}), 0}},
    {"under ICE the checks choose the path, not the media",
     false, false, true,
     {{0, kOld, kPeerStream, 20}, {0, kNew, kPeerStream, 60}},
     kOld, {20, 60, 0}, {steps({20, 60}), 0, 0}},
    {"ICE starting mid-call leaves the path to its checks",
     false, false, false,
     {{0, kOld, kPeerStream, 20}, {0, kNew, kPeerStream, 60, Auth::Plain, kNoPort, false, true}},
     kOld, {20, 0, 0}, {steps({20, 60}), 0, 0}},
    {"SRTP: a copy of each packet racing ahead of the peer after its silence neither spends it nor takes the stream",
     true, false, false,
     {{0, kOld, kPeerStream, 20, Auth::Srtp},
      {kSilenceSteps, kOld, kPeerStream, 40, Auth::Srtp, kNoPort, false, false, kStranger}},
     kOld, {60, 0, 0}, {steps({20, kSilenceSteps, 40}), 0, 0}},
    {"SRTP: a run's worth of copies of one packet is no run",
     true, false, false,
     {{0, kOld, kPeerStream, 20, Auth::Srtp},
      {kSilenceSteps, kOld, kPeerStream, 40, Auth::Srtp, kNoPort, false, false, kStranger, kRun}},
     kOld, {60, 0, 0}, {steps({20, kSilenceSteps, 40}), 0, 0}},
    {"our own stream looped back from another port while the peer is silent never takes it",
     false, false, false,
     {{0, kOld, kPeerStream, 20}, {kSilenceSteps, kStranger, kOwnStream, 3 * kRun}, {0, kOld, kPeerStream, 20}},
     kOld, {40, 0, 0}, {steps({20, kSilenceSteps, 3 * kRun, 20}), 0, 0}},
};

// One far end and our session on loopback, stepped one packet time at a time.
class Call {
public:
    explicit Call(const MoveCase& c) : case_(c) {
        for (auto& far : far_) EXPECT_TRUE(far.open());
        RtpSessionConfig config;
        config.ioMode = RtpIoMode::None;  // the test delivers packets itself
        config.rtcpIntervalMs = 3600000;  // reports only when the test asks
        config.symmetricRtp = !c.ice;
        config.ssrc = kOurSsrc;
        auto rtp = std::make_unique<RtpSession>(std::move(config));
        EXPECT_TRUE(rtp->openAt(loopback()));
        RtpSessionTestPeer::setClock(*rtp, [this] { return Clock::time_point(Clock::duration(now_.load())); });
        if (c.srtp) {
            const SrtpKeys farKeys = makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80);
            const SrtpKeys nearKeys = makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80);
            auto near = std::make_shared<SrtpSession>();
            EXPECT_TRUE(near->start(nearKeys, farKeys));
            EXPECT_TRUE(farSrtp_.start(farKeys, nearKeys));
            rtp->setSrtp(near);
        }
        session_ = std::make_unique<MediaSession>(MediaSessionConfig{}, std::move(rtp));
        // Signalled behind a NAT (sending nothing from there) unless the
        // description's RTP port also carries RTCP, or ICE chose the path.
        if (c.rtcpMux) {
            session_->setRemoteAddress(far_[kOld].address(), far_[kOld].address());
        } else if (c.ice) {
            session_->setRemoteAddress(far_[kOld].address());
        } else {
            session_->setRemoteAddress(*SocketAddress::parse("127.0.0.2", 4000));
        }
        EXPECT_TRUE(session_->start());
        for (int port = 0; port < kFarPorts; ++port) {
            std::vector<int16_t> pcm(kPacketSamples, kPortLevels[port]);
            std::vector<uint8_t> encoded;
            std::vector<int16_t> decoded;
            G711Codec(true).encode(pcm.data(), pcm.size(), encoded);
            G711Codec(true).decode(encoded.data(), encoded.size(), decoded);
            levels_[port] = decoded.at(0);
        }
        for (int stream = 0; stream < kStreamCount; ++stream) sequences_[stream] = kStreams[stream].firstSequence;
    }

    void run() {
        for (const Phase& phase : case_.phases) {
            for (int i = 0; i < phase.gap; ++i) step({});
            if (phase.reoffer) session_->setRemoteAddress(*SocketAddress::parse("127.0.0.2", 4002));
            if (phase.iceStarts) session_->rtpSession().setSymmetricRtp(false);
            for (int i = 0; i < phase.packets; ++i) {
                std::vector<std::vector<uint8_t>> sends{packet(phase.from, phase.stream, phase.auth)};
                std::vector<int> from{phase.from};
                if (phase.copier != kNoPort) {
                    sends.insert(sends.begin(), phase.copies, sends.front());
                    from.insert(from.begin(), phase.copies, phase.copier);
                }
                // A stranger floods: a run's worth in every packet time.
                for (int j = 0; phase.beside != kNoPort && j < kRun; ++j) {
                    sends.push_back(packet(phase.beside, kStrangerStream, phase.auth));
                    from.push_back(phase.beside);
                }
                step(sends, from);
            }
        }
        for (int i = 0; i < kFlushSteps; ++i) step({});
    }

    // Our next RTCP report: the socket it reached, the RTCP ones of the far
    // ports first, then their RTP ones (kNoPort: none).
    int sendReport() {
        session_->rtpSession().sendRtcpReport(false);
        std::vector<UdpSocket*> sockets;
        for (auto& far : far_) sockets.push_back(&far.rtcp);
        for (auto& far : far_) sockets.push_back(&far.rtp);
        return receiveOne(sockets);
    }

    SocketAddress address(int port) const { return far_[port].address(); }
    std::optional<SocketAddress> remote() const { return session_->rtpSession().remoteAddress(); }
    std::array<int, kFarPorts> played{};
    std::array<int, kFarPorts> sentTo{};

private:
    std::vector<uint8_t> packet(int port, StreamId stream, Auth auth) {
        RtpPacket p;
        p.payloadType = 0;
        p.ssrc = kStreams[stream].ssrc;
        p.sequence = sequences_[stream]++;
        p.timestamp = static_cast<uint32_t>(p.sequence) * kPacketSamples;
        std::vector<int16_t> pcm(kPacketSamples, kPortLevels[port]);
        G711Codec(true).encode(pcm.data(), pcm.size(), p.payload);
        std::vector<uint8_t> wire = p.serialize();
        if (auth != Auth::Plain) EXPECT_TRUE(farSrtp_.protectRtp(wire));
        if (auth == Auth::Forged) wire.back() ^= 0x5A;
        return wire;
    }

    // One packet time: the far end's packets arrive, playout reads one
    // packet's samples and capture sends one.
    void step(const std::vector<std::vector<uint8_t>>& sends, const std::vector<int>& from = {}) {
        now_ += std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(kPacketMs)).count();
        for (size_t i = 0; i < sends.size(); ++i) {
            const SocketAddress to = loopback(session_->rtpSession().localPort());
            EXPECT_TRUE(far_[from[i]].rtp.sendTo(sends[i].data(), sends[i].size(), to));
        }
        uint32_t handled = 0;
        for (int i = 0; i < 100 && handled < sends.size(); ++i) handled += session_->rtpSession().pollOnce(20);
        EXPECT_EQ(handled, sends.size());

        std::vector<int16_t> out(kPacketSamples);
        if (session_->readAudio(out.data(), out.size()) == kPacketSamples) {
            int port = kNoPort;
            for (int p = 0; p < kFarPorts; ++p) {
                if (out[0] == levels_[p]) port = p;
            }
            ASSERT_NE(port, kNoPort) << "played audio of no sender";
            ++played[port];
        }

        const uint64_t before = session_->rtpSession().stats().packetsSent;
        const std::vector<int16_t> pcm(kPacketSamples, 0);
        session_->writeAudio(pcm.data(), pcm.size());
        if (session_->rtpSession().stats().packetsSent == before) return;
        std::vector<UdpSocket*> sockets;
        for (auto& far : far_) sockets.push_back(&far.rtp);
        const int port = receiveOne(sockets);
        ASSERT_NE(port, kNoPort) << "our packet reached no port of the far end";
        ++sentTo[port];
    }

    // Bounded wait for one datagram on any of the sockets: its index.
    static int receiveOne(const std::vector<UdpSocket*>& sockets) {
        std::vector<bool> ready;
        if (pollReadable(sockets, 2000, ready) <= 0) return kNoPort;
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (!ready[i]) continue;
            uint8_t buffer[2048];
            SocketAddress from;
            if (sockets[i]->recvFrom(buffer, sizeof buffer, from, 0) > 0) return static_cast<int>(i);
        }
        return kNoPort;
    }

    const MoveCase& case_;
    FarSockets far_[kFarPorts];
    SrtpSession farSrtp_;
    std::unique_ptr<MediaSession> session_;
    std::atomic<Clock::rep> now_{std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1)).count()};
    int16_t levels_[kFarPorts] = {};
    uint16_t sequences_[kStreamCount] = {};
};

struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogLevel old;
    LogLines() : old(Logger::instance().level()) {
        Logger::instance().setLevel(LogLevel::Info);
        Logger::instance().setEchoToStderr(false);
        Logger::instance().setCallback([this](LogLevel, const std::string& component, const std::string& message) {
            std::lock_guard lock(mutex);
            if (message.find("remote moved") != std::string::npos) lines.push_back(component + ": " + message);
        });
    }
    ~LogLines() {
        Logger::instance().setCallback(nullptr);
        Logger::instance().setLevel(old);
        Logger::instance().setEchoToStderr(true);
    }
};

TEST(MediaSessionMovedStream, ASilentPeersStreamMovesOnlyToARunOfItsOwn) {
    for (const MoveCase& c : kMoveCases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        Call call(c);
        call.run();
        EXPECT_EQ(call.played, c.played);
        EXPECT_EQ(call.sentTo, c.sentTo);
        ASSERT_TRUE(call.remote());
        EXPECT_EQ(*call.remote(), call.address(c.remote));
        EXPECT_EQ(call.sendReport(), c.rtcpMux ? kFarPorts + c.remote : c.remote);
        // The move is told once, from where and to where.
        std::vector<std::string> expected;
        if (c.remote == kNew && c.phases.size() > 1 && !c.phases[1].reoffer) {
            expected.push_back("RTP: symmetric RTP: peer silent, remote moved from " +
                               call.address(kOld).toString() + " to " + call.address(kNew).toString());
        }
        std::lock_guard lock(log.mutex);
        EXPECT_EQ(log.lines, expected);
    }
}

// The move made on an RTP worker while another thread sends and asks where
// to: the peer's stream from port 0, then from port 1 until it has moved.
TEST(MediaSessionMovedStream, TheWorkerMovesTheStreamWhileAudioGoesOut) {
    FarSockets far[2];
    for (auto& sockets : far) ASSERT_TRUE(sockets.open());
    RtpSessionConfig config;
    config.ioMode = RtpIoMode::Dedicated;
    config.rtcpIntervalMs = 3600000;
    RtpSession session(std::move(config));
    ASSERT_TRUE(session.openAt(loopback()));
    std::atomic<Clock::rep> now{std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1)).count()};
    RtpSessionTestPeer::setClock(session, [&now] { return Clock::time_point(Clock::duration(now.load())); });
    std::atomic<int> heard[2] = {0, 0};
    session.setPacketHandler([&heard](const RtpPacket& packet) { ++heard[packet.payload.at(0)]; });
    session.setRemoteAddress(*SocketAddress::parse("127.0.0.2", 4000));
    ASSERT_TRUE(session.start());

    uint16_t sequence = 1;
    int sentTo[2] = {0, 0};
    const auto step = [&](int port) {
        now += std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(kPacketMs)).count();
        RtpPacket p;
        p.ssrc = kStreams[kPeerStream].ssrc;
        p.sequence = sequence++;
        p.timestamp = p.sequence * 160u;
        p.payload.assign(kPacketSamples, static_cast<uint8_t>(port));
        const std::vector<uint8_t> wire = p.serialize();
        // Handled: played (the handler has run) or dropped.
        const auto handled = [&] { return heard[0] + heard[1] + session.stats().packetsDropped; };
        const uint64_t before = handled();
        ASSERT_TRUE(far[port].rtp.sendTo(wire.data(), wire.size(), loopback(session.localPort())));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (handled() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(handled(), before + 1);
        const uint8_t payload[kPacketSamples] = {};
        ASSERT_TRUE(session.sendNext(0, payload, sizeof payload, kPacketSamples, false));
        std::vector<UdpSocket*> sockets{&far[0].rtp, &far[1].rtp};
        std::vector<bool> ready;
        ASSERT_GT(pollReadable(sockets, 2000, ready), 0);
        for (int i = 0; i < 2; ++i) {
            uint8_t buffer[2048];
            SocketAddress from;
            if (ready[i] && sockets[i]->recvFrom(buffer, sizeof buffer, from, 0) > 0) ++sentTo[i];
        }
    };
    for (int i = 0; i < 20; ++i) step(0);
    int moved = 0;
    while (moved < kSilenceSteps + kRun + 10 && heard[1].load() == 0) {
        step(1);
        ++moved;
    }
    for (int i = 0; i < 10; ++i) step(1);
    session.stop();
    EXPECT_EQ(moved, kLostToMove + 1);
    EXPECT_EQ(heard[0].load(), 20);
    EXPECT_EQ(heard[1].load(), 11);
    EXPECT_EQ(sentTo[0], 20 + kLostToMove);
    EXPECT_EQ(sentTo[1], 11);
    EXPECT_EQ(*session.remoteAddress(), far[1].address());
}

}  // namespace media_session_moved_stream_test
}  // namespace
}  // namespace qvsip
