/*
 * Drives media sessions through their public calls and checks what they send, play and report. The
 * RTP session is opened without I/O of its own, so a test hands received packets to onRtpPacket,
 * time to onTimer and microphone samples to writeAudio, and pulls playout with readAudio. What a
 * session sends travels over a loopback UDP socket to a Peer, whose drain() reads the session's
 * sent counter to learn how many packets to collect. EventRun and Receiver wrap a session with
 * telephone events enabled, one for sending and one for receiving. Apart from one 16 kHz case the
 * clock is 8 kHz, so 8 samples or timestamp units make 1 ms.
 */
#include "media/MediaSession.h"

#include "foundation/Logger.h"
#include "foundation/SocketAddress.h"
#include "foundation/UdpSocket.h"
#include "media/CodecRegistry.h"
#include "media/DtmfGenerator.h"
#include "media/G711Codec.h"
#include "media/RtpPortAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvsip {
namespace {
namespace media_session_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The pool is a local static, built on first use and then shared by the whole test program. Two
// sessions alive at once, as in the hold test, draw from the same pool instead of each starting
// over at 45200.
RtpPortAllocator& allocator() {
    static RtpPortAllocator pool(45200, 45998);
    return pool;
}

// A loopback peer that receives what the session sends.
class Peer {
public:
    Peer() {
        EXPECT_TRUE(socket_.open(false));
        // Port 0 lets the system pick a free port, so the address is known only after the bind and
        // has to be read back from the socket.
        EXPECT_TRUE(socket_.bind(*SocketAddress::parse("127.0.0.1", 0)));
        address_ = socket_.localAddress();
    }
    const SocketAddress& address() const { return address_; }

    // Waits (bounded) for exactly `count` packets, then makes sure no more came.
    std::vector<RtpPacket> receive(size_t count) {
        std::vector<RtpPacket> packets;
        uint8_t buffer[2048];
        SocketAddress from;
        // The 1000 ms limit applies to each wait, not to the whole loop, so a shortfall ends it
        // after one silent second and the count check below reports it. A datagram that does not
        // parse as RTP is skipped without being counted.
        while (packets.size() < count) {
            const int n = socket_.recvFrom(buffer, sizeof buffer, from, 1000);
            if (n <= 0) break;
            if (auto p = RtpPacket::parse(buffer, static_cast<size_t>(n))) packets.push_back(std::move(*p));
        }
        EXPECT_EQ(packets.size(), count);
        return packets;
    }
    // Every packet the session has sent since the last call: its counter says
    // how many to wait for, so nothing depends on timing.
    std::vector<RtpPacket> drain(const MediaSession& session) {
        // The counter covers the session's whole life, and taken_ remembers how much of it earlier
        // calls have collected: with 3 taken and 5 sent, this call waits for 2. The difference
        // makes sense only while a Peer stays with one session.
        const uint64_t sent = session.rtpSession().stats().packetsSent;
        const auto fresh = static_cast<size_t>(sent - taken_);
        taken_ = sent;
        if (fresh == 0) return {};
        return receive(fresh);
    }

private:
    UdpSocket socket_;
    SocketAddress address_;
    uint64_t taken_ = 0;
};

std::unique_ptr<RtpSession> openRtp() {
    RtpSessionConfig config;
    config.ioMode = RtpIoMode::None;  // the test drives packets and ticks itself
    config.rtcpEnabled = false;
    auto rtp = std::make_unique<RtpSession>(std::move(config));
    EXPECT_TRUE(rtp->open(allocator(), "127.0.0.1"));
    return rtp;
}

// Passing {} gives the default configuration, which many tests lean on: 20 ms packets, payload
// type 0 and no telephone-event type.
std::unique_ptr<MediaSession> makeSession(MediaSessionConfig config, Peer& peer) {
    auto session = std::make_unique<MediaSession>(std::move(config), openRtp());
    session->setRemoteAddress(peer.address());
    return session;
}

// Deterministic samples between -10000 and 9999 for a start of 0 or more: index 0 gives -10000,
// and index 541 gives 541 * 37 = 20017, wrapped to 17, so -9983. Another start shifts the pattern,
// which lets a test tell one stretch of audio from the next.
std::vector<int16_t> ramp(size_t n, int start = 0) {
    std::vector<int16_t> pcm(n);
    for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>((start + static_cast<int>(i)) * 37 % 20000 - 10000);
    return pcm;
}

// The timestamp follows from the sequence number at 160 units per packet, so leaving out a
// sequence number also leaves a 20 ms hole in media time. A test that needs a gap in one but not
// the other overwrites the timestamp afterwards.
RtpPacket audioPacket(uint16_t sequence, const std::vector<int16_t>& pcm, uint8_t payloadType = 0) {
    RtpPacket p;
    p.payloadType = payloadType;
    p.sequence = sequence;
    p.timestamp = sequence * 160u;
    G711Codec(true).encode(pcm.data(), pcm.size(), p.payload);
    return p;
}

// Builds the four-byte telephone-event payload: code, then the E bit (0x80) with volume 10 in the
// low six bits, then the duration in timestamp units, high byte first. A duration of 800 goes out
// as 0x03 0x20 and means 100 ms. A size below 4 cuts the payload short for the malformed case.
// Sequence and marker are left for the caller to set.
RtpPacket eventPacket(uint32_t timestamp, int code, bool end, uint16_t duration, size_t size = 4) {
    RtpPacket p;
    p.payloadType = 101;
    p.timestamp = timestamp;
    p.payload = {static_cast<uint8_t>(code), static_cast<uint8_t>(end ? 0x8A : 0x0A), static_cast<uint8_t>(duration >> 8),
                 static_cast<uint8_t>(duration & 0xFF)};
    p.payload.resize(size);
    return p;
}

// G.711 is lossy, so played audio has to be compared with samples that went through the same
// encoding and decoding, not with the original PCM.
std::vector<int16_t> decode(const RtpPacket& p) {
    std::vector<int16_t> out;
    G711Codec(true).decode(p.payload.data(), p.payload.size(), out);
    return out;
}

// ---- start, stop, packet time ------------------------------------------------

TEST(MediaSession, PacketTimeIsCorrectedToWholeFrames) {
    const struct {
        int configured;
        // One byte carries one sample, so 160 bytes are 20 ms. The values 0, 5, 15 and 25 fall
        // back to 20 ms, while 20, 30 and 60 are kept.
        size_t bytes;
    } cases[] = {{0, 160}, {5, 160}, {15, 160}, {25, 160}, {20, 160}, {30, 240}, {60, 480}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        Peer peer;
        MediaSessionConfig config;
        config.ptimeMs = c.configured;
        auto session = makeSession(config, peer);
        ASSERT_TRUE(session->start());
        // 480 samples are 60 ms, a multiple of each expected packet size, so nothing stays
        // unfinished: three packets of 160, two of 240 or one of 480.
        const auto pcm = ramp(480);
        session->writeAudio(pcm.data(), pcm.size());
        const auto packets = peer.drain(*session);
        EXPECT_EQ(packets.size(), 480 / c.bytes);
        for (const auto& p : packets) EXPECT_EQ(p.payload.size(), c.bytes);
    }
}

TEST(MediaSession, MissingCodecFailsStartAndLogs) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The logger is a process-wide singleton and this callback refers to local variables. It has
    // to be removed before they go out of scope, and before the first ASSERT after it, which would
    // leave the function early.
    Logger::instance().setCallback([&](LogLevel level, const std::string& component, const std::string& message) {
        std::lock_guard lock(mutex);
        if (level == LogLevel::Error && component == "Media") lines.push_back(message);
    });
    Peer peer;
    MediaSessionConfig config;
    config.codecName = "G729";
    auto session = makeSession(config, peer);
    EXPECT_FALSE(session->start());
    EXPECT_FALSE(session->isStarted());
    Logger::instance().setCallback({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "codec not available: G729");
}

TEST(MediaSession, SecondStartChangesNothingAndStopIsIdempotent) {
    Peer peer;
    auto session = makeSession({}, peer);
    EXPECT_FALSE(session->isStarted());
    EXPECT_EQ(session->sampleRate(), 8000);
    ASSERT_TRUE(session->start());
    EXPECT_TRUE(session->start());
    EXPECT_TRUE(session->isStarted());
    // -1 stands for no telephone-event type, the state in which sendDtmf refuses digits.
    EXPECT_EQ(session->telephoneEventPayloadType(), -1);
    // RTP conventionally takes the even port of a pair and leaves the odd one above it to RTCP.
    // This holds here although RTCP is switched off.
    EXPECT_EQ(session->rtpSession().localPort() % 2, 0);
    session->stop();
    session->stop();
    EXPECT_FALSE(session->isStarted());
    // Stopped: capture sends nothing.
    const auto pcm = ramp(160);
    // The samples written while stopped must not linger either: after the restart one write of 160
    // samples gives exactly one packet.
    session->writeAudio(pcm.data(), pcm.size());
    EXPECT_TRUE(peer.drain(*session).empty());
    // And it starts again with new codecs.
    ASSERT_TRUE(session->start());
    session->writeAudio(pcm.data(), pcm.size());
    EXPECT_EQ(peer.drain(*session).size(), 1u);
    session.reset();
}

// ---- capture -------------------------------------------------------------------

TEST(MediaSession, TenMillisecondWritesMakeTwentyMillisecondPackets) {
    Peer peer;
    MediaSessionConfig config;
    config.payloadType = 0;
    auto session = makeSession(config, peer);
    ASSERT_TRUE(session->start());
    const auto pcm = ramp(800);
    for (int block = 0; block < 10; ++block) {
        session->writeAudio(pcm.data() + block * 80, 80);
        // A block is 80 samples and a packet needs 160, so the first block of each pair is held
        // back and the second one completes the packet.
        EXPECT_EQ(peer.drain(*session).size(), block % 2 == 1 ? 1u : 0u) << block;
    }
    // Send again to inspect the fields of a run of packets.
    for (int block = 0; block < 6; ++block) session->writeAudio(pcm.data() + block * 80, 80);
    const auto packets = peer.drain(*session);
    ASSERT_EQ(packets.size(), 3u);
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].payloadType, 0);
        EXPECT_FALSE(packets[i].marker);
        EXPECT_EQ(packets[i].payload.size(), 160u);
        if (i > 0) {
            EXPECT_EQ(packets[i].timestamp - packets[i - 1].timestamp, 160u);
            // The subtraction is done in int, so the cast back to 16 bits is needed at the wrap: 0
            // - 65535 becomes 1. The 32-bit timestamps above wrap correctly without one.
            EXPECT_EQ(static_cast<uint16_t>(packets[i].sequence - packets[i - 1].sequence), 1);
        }
    }
    std::vector<uint8_t> expected;
    G711Codec(true).encode(pcm.data(), 160, expected);
    EXPECT_EQ(packets[0].payload, expected);
}

TEST(MediaSession, OnlyTheFirstPacketCarriesTheMarker) {
    Peer peer;
    auto session = makeSession({}, peer);
    ASSERT_TRUE(session->start());
    const auto pcm = ramp(480);
    session->writeAudio(pcm.data(), pcm.size());
    const auto packets = peer.drain(*session);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_TRUE(packets[0].marker);
    EXPECT_FALSE(packets[1].marker);
    EXPECT_FALSE(packets[2].marker);
}

TEST(MediaSession, HoldKeepsTheClockRunning) {
    // Directions 2 and 3 are the two in which the session does not send; 0 sends and receives, and
    // 1 sends without playing.
    for (int direction : {2, 3}) {
        SCOPED_TRACE(direction);
        Peer peer;
        auto session = makeSession({}, peer);
        ASSERT_TRUE(session->start());
        const auto pcm = ramp(160);
        session->writeAudio(pcm.data(), pcm.size());
        const auto before = peer.drain(*session);
        session->setDirection(direction);
        EXPECT_EQ(session->direction(), direction);
        // Audio written on hold is thrown away but still moves the media clock, so the far end
        // sees the true length of the pause.
        for (int i = 0; i < 5; ++i) session->writeAudio(pcm.data(), pcm.size());
        EXPECT_TRUE(peer.drain(*session).empty());
        session->setDirection(SdpDirection::SendRecv);
        session->writeAudio(pcm.data(), pcm.size());
        const auto after = peer.drain(*session);
        ASSERT_EQ(before.size(), 1u);
        ASSERT_EQ(after.size(), 1u);
        // The packet before the hold covers 160 units and the five held writes another 800, so the
        // next packet starts 960 units after the first one did.
        EXPECT_EQ(after[0].timestamp - before[0].timestamp, 6u * 160);
    }
}

// ---- playout -------------------------------------------------------------------

TEST(MediaSession, ReadingBeforeAnyPacketGivesSilence) {
    Peer peer;
    auto session = makeSession({}, peer);
    ASSERT_TRUE(session->start());
    // The buffer starts out filled with 7 to prove that readAudio overwrites it with silence, even
    // when it returns 0.
    std::vector<int16_t> out(80, 7);
    EXPECT_EQ(session->readAudio(out.data(), out.size()), 0u);
    EXPECT_EQ(out, std::vector<int16_t>(80, 0));
}

TEST(MediaSession, ReadsServeHalfAPacketFromTheQueue) {
    Peer peer;
    auto session = makeSession({}, peer);
    ASSERT_TRUE(session->start());
    std::vector<std::vector<int16_t>> sent;
    for (uint16_t s = 0; s < 3; ++s) {
        // Each packet gets its own stretch of the ramp, so a read served from the wrong packet
        // would not match. Three packets are the minimum playout waits for before it starts.
        sent.push_back(ramp(160, s * 160));
        session->onRtpPacket(audioPacket(s, sent.back()));
    }
    const auto expected = decode(audioPacket(0, sent[0]));
    std::vector<int16_t> out(80);
    EXPECT_EQ(session->readAudio(out.data(), 80), 80u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));
    // The return value is not the number of samples written. It is 80 when the read had to take a
    // new packet and 0 when the leftover of the previous one was enough, although this read
    // delivers the second half of packet 0.
    EXPECT_EQ(session->readAudio(out.data(), 80), 0u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + 80));
    EXPECT_EQ(session->readAudio(out.data(), 80), 80u);
}

TEST(MediaSession, MissingPacketIsConcealedWithSilence) {
    Peer peer;
    auto session = makeSession({}, peer);
    ASSERT_TRUE(session->start());
    // Three packets are enough to start playout, and the hole at 1 is recognised because 2 and 3
    // are already there.
    for (uint16_t s : {0, 2, 3}) session->onRtpPacket(audioPacket(s, ramp(160, 1)));
    std::vector<int16_t> out(80);
    EXPECT_EQ(session->readAudio(out.data(), 80), 80u); // packet 0
    EXPECT_EQ(session->readAudio(out.data(), 80), 0u);
    EXPECT_EQ(session->readAudio(out.data(), 80), 0u); // concealment of 1
    EXPECT_EQ(out, std::vector<int16_t>(80, 0));
    // The concealment lasts as long as the packet it replaces, 160 samples or two reads, so packet
    // 2 comes out at its proper time.
    EXPECT_EQ(session->readAudio(out.data(), 80), 0u);
    EXPECT_EQ(session->readAudio(out.data(), 80), 80u); // packet 2
}

// What playout counts as starved: silence for want of a packet while the
// session plays, a concealed packet; not silence it was sent, nor the silence
// of a direction that does not play. Late packets count as dropped.
TEST(MediaSession, PlayoutCountsTellStarvedFromSentSilence) {
    Peer peer;
    auto session = makeSession({}, peer);
    ASSERT_TRUE(session->start());
    std::vector<int16_t> out(80);
    // Returns the running totals, not the change since the last call. The first two numbers count
    // samples, 80 per read: those handed out and those starved. The third goes up by one for the
    // packet found missing and again for the one arriving too late.
    auto read = [&](int times) {
        for (int i = 0; i < times; ++i) session->readAudio(out.data(), out.size());
        return session->playoutCounts();
    };
    EXPECT_EQ(read(2), (PlayoutCounts{160, 160, 0}));  // nothing received yet
    for (uint16_t s : {0, 1, 2}) session->onRtpPacket(audioPacket(s, std::vector<int16_t>(160, 0)));
    // Six reads take exactly the three packets of 160 samples: 160 + 480 = 640. The starved number
    // stays at 160, because zeros that arrived in a packet are audio like any other.
    EXPECT_EQ(read(6), (PlayoutCounts{640, 160, 0}));  // sent silence plays as received
    for (uint16_t s : {3, 5, 6}) session->onRtpPacket(audioPacket(s, ramp(160)));
    // The four reads cover packet 3 and the hole at 4, each 160 samples, so half of the 320 new
    // samples are starved.
    EXPECT_EQ(read(4), (PlayoutCounts{960, 320, 1}));  // 4 missing: concealed
    session->onRtpPacket(audioPacket(4, ramp(160)));   // too late to play
    // Packets 5 and 6 fill these four reads completely, so the late arrival of 4 changes the third
    // number and not the starved one.
    EXPECT_EQ(read(4), (PlayoutCounts{1280, 320, 2}));
    EXPECT_EQ(read(1), (PlayoutCounts{1360, 400, 2}));  // ran dry
    session->setDirection(1);
    // Three more reads add 240 samples to the first number, 1360 to 1600, while the starved number
    // stands still.
    EXPECT_EQ(read(3), (PlayoutCounts{1600, 400, 2}));  // not playing: not starved
}

TEST(MediaSession, OtherPayloadTypesAreDropped) {
    Peer peer;
    auto session = makeSession({}, peer);
    ASSERT_TRUE(session->start());
    // Five packets are more than playout needs to start, so the silence below comes from the
    // payload type, 8 where the session uses 0, and not from too little audio being held.
    for (uint16_t s = 0; s < 5; ++s) session->onRtpPacket(audioPacket(s, ramp(160), 8));
    std::vector<int16_t> out(80);
    EXPECT_EQ(session->readAudio(out.data(), 80), 0u);
}

TEST(MediaSession, SendOnlyDiscardsBufferedAudioAndResumeRefills) {
    Peer peer;
    auto session = makeSession({}, peer);
    ASSERT_TRUE(session->start());
    for (uint16_t s = 0; s < 3; ++s) session->onRtpPacket(audioPacket(s, ramp(160)));
    std::vector<int16_t> out(80);
    EXPECT_EQ(session->readAudio(out.data(), 80), 80u);
    session->setDirection(1);
    // One half of packet 0 and two whole packets were still waiting here. Leaving the playing
    // direction discards them, so old audio cannot come out after the resume.
    EXPECT_EQ(session->readAudio(out.data(), 80), 0u);
    EXPECT_EQ(out, std::vector<int16_t>(80, 0));
    session->onRtpPacket(audioPacket(3, ramp(160))); // dropped: not receiving
    session->setDirection(0);
    // Neither the audio held before the change nor packet 3 survived, so playout starts from
    // nothing and has to collect three packets again.
    EXPECT_EQ(session->readAudio(out.data(), 80), 0u);
    for (uint16_t s = 4; s < 6; ++s) session->onRtpPacket(audioPacket(s, ramp(160)));
    EXPECT_EQ(session->readAudio(out.data(), 80), 0u); // two held, minimum three
    session->onRtpPacket(audioPacket(6, ramp(160)));
    EXPECT_EQ(session->readAudio(out.data(), 80), 80u);
}

// One call held for two seconds and resumed, sender to receiver: the sender
// is written nothing while held; the receiver keeps playing. The two packets
// that came last, fewer than the depth, play once they have waited the
// depth's time, before the hold's silence. After the resume it plays what was
// captured after it, never audio from before the hold.
TEST(MediaSession, AfterAHoldOnlyWhatWasCapturedAfterItPlays) {
    Peer bobAddress;
    // Alice sends to this peer's socket, and the test carries the packets from there to bob by
    // hand. The other peer merely gives bob a remote address; nothing is read from it.
    auto alice = makeSession({}, bobAddress);
    Peer aliceAddress;
    auto bob = makeSession({}, aliceAddress);
    ASSERT_TRUE(alice->start() && bob->start());
    uint64_t position = 0;
    // Blocks of 80 samples numbered in their level: block b carries b * 100.
    auto capture = [&](int fromBlock, int blocks) {
        for (int b = fromBlock; b < fromBlock + blocks; ++b) {
            const std::vector<int16_t> pcm(80, static_cast<int16_t>(b * 100));
            alice->writeAudio(pcm.data(), pcm.size(), position);
            position += pcm.size();
        }
        for (const auto& p : bobAddress.drain(*alice)) bob->onRtpPacket(p);
    };
    // A played block's level, and what block b (0: silence) sounds like.
    std::vector<int16_t> out(80);
    auto play = [&] {
        bob->readAudio(out.data(), out.size());
        // One sample is enough to identify a block, because its 80 samples share one level and
        // G.711 codes each sample on its own.
        return out[0];
    };
    auto heard = [](int b) { return decode(audioPacket(0, std::vector<int16_t>(1, static_cast<int16_t>(b * 100))))[0]; };

    capture(1, 6);
    for (int b = 1; b <= 6; ++b) EXPECT_EQ(play(), heard(b)) << b;
    EXPECT_EQ(play(), 0);  // ran dry
    capture(7, 4);         // two packets, fewer than the depth; then the hold
    // 16000 samples are the two seconds of the hold. The 200 reads below take up the same two
    // seconds on the receiving side.
    position += 16000;
    std::vector<int16_t> beforeTheHold;
    for (int i = 0; i < 200; ++i) {
        const int16_t level = play();
        if (level == 0) continue;
        beforeTheHold.push_back(level);
        // Packets held for lack of depth come out after at most six reads of 10 ms. Their four
        // blocks then fill the next four reads, so the last of them is read number 9 counting from
        // 0.
        EXPECT_LE(i, 6 + 3) << "played after waiting the depth's time (60 ms)";
    }
    EXPECT_EQ(beforeTheHold, (std::vector<int16_t>{heard(7), heard(8), heard(9), heard(10)}));

    // The numbering follows media time: blocks up to 10 came before the hold and the hold is worth
    // 200 more, so the next block is 211.
    capture(211, 6);
    for (int b = 211; b <= 216; ++b) EXPECT_EQ(play(), heard(b)) << b;
    EXPECT_EQ(bob->playoutCounts().droppedPackets, 0u);
}

// A sender that suppresses silence sends talkspurts with gaps between them;
// its sequence numbers run on without a gap while the timestamp jumps. Every
// packet of every talkspurt is played, in order, a short one (fewer packets
// than the depth) included. Packets arrive at their media time; playout reads
// every 10 ms.
TEST(MediaSession, ShortTalkspurtsOfASilenceSuppressingSenderArePlayed) {
    const struct {
        const char* name;
        std::vector<std::pair<uint32_t, int>> spurts;  // (start in packet times, packets)
    } cases[] = {
        {"a two-packet spurt between long ones", {{0, 10}, {60, 2}, {120, 10}}},
        {"a one-packet spurt between long ones", {{0, 10}, {60, 1}, {120, 10}}},
        {"a two-packet spurt last", {{0, 10}, {60, 2}}},
        {"a lone one-packet spurt", {{5, 1}}},
        {"a steady stream", {{0, 40}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        auto session = makeSession({}, peer);
        ASSERT_TRUE(session->start());
        // Packet k of the call carries level (k + 1) * 100.
        std::vector<std::pair<int, RtpPacket>> arrivals;  // (ms, packet)
        std::vector<int16_t> expected;
        uint16_t sequence = 0;
        for (const auto& [start, count] : c.spurts) {
            for (int i = 0; i < count; ++i, ++sequence) {
                // The sequence number runs on across spurts, so it also numbers the packets.
                // Levels begin at 100, not 0, because silence is what the check below leaves out.
                RtpPacket p = audioPacket(sequence, std::vector<int16_t>(160, static_cast<int16_t>((sequence + 1) * 100)));
                // The helper derived the timestamp from the sequence number, which knows no gaps.
                // This replaces it with the media time: the spurt {60, 2} gets timestamps 9600 and
                // 9760 and arrives at 1200 and 1220 ms.
                p.timestamp = (start + static_cast<uint32_t>(i)) * 160;
                p.marker = i == 0;
                arrivals.emplace_back(static_cast<int>(p.timestamp / 8), p);
                const int16_t level = decode(p)[0];
                expected.insert(expected.end(), {level, level});  // two 10 ms reads per packet
            }
        }
        std::vector<int16_t> heard;
        size_t next = 0;
        std::vector<int16_t> out(80);
        // The extra 500 ms give a short last spurt time to be played after its packets have waited
        // for others that do not come.
        const int endMs = arrivals.back().first + 500;
        for (int ms = 0; ms <= endMs; ms += 10) {
            for (; next < arrivals.size() && arrivals[next].first <= ms; ++next) session->onRtpPacket(arrivals[next].second);
            session->readAudio(out.data(), out.size());
            // Dropping the silent reads leaves the order and number of the played blocks to
            // compare. How long a spurt was delayed is not checked here.
            if (out[0] != 0) heard.push_back(out[0]);
        }
        EXPECT_EQ(heard, expected);
        EXPECT_EQ(session->playoutCounts().droppedPackets, 0u);
    }
}

// The unfinished packet of a session written nothing for a while is older
// than what follows: it is dropped, and the clock has run on over the gap.
TEST(MediaSession, ACaptureGapRunsTheClockOnAndDropsTheUnfinishedPacket) {
    Peer peer;
    auto session = makeSession({}, peer);
    ASSERT_TRUE(session->start());
    const auto pcm = ramp(160);
    session->writeAudio(pcm.data(), 160, 0);
    // This ends at position 240 while the next write begins at 16000, and that difference is how
    // the session recognises the gap.
    session->writeAudio(pcm.data(), 80, 160);   // half a packet, then the gap
    session->writeAudio(pcm.data(), 160, 16000);
    session->writeAudio(pcm.data(), 160, 16160);  // no gap
    const auto packets = peer.drain(*session);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[1].timestamp - packets[0].timestamp, 16000u);
    EXPECT_EQ(packets[2].timestamp - packets[1].timestamp, 160u);
    EXPECT_EQ(static_cast<uint16_t>(packets[1].sequence - packets[0].sequence), 1);
    // A gap starts a new stretch of audio, so the marker is set again, though the sequence number
    // runs on without a hole.
    EXPECT_TRUE(packets[1].marker);
    EXPECT_FALSE(packets[2].marker);
    // Both packets were made from the same 160 samples. Had the 80 unfinished samples been put in
    // front, the payload after the gap would differ.
    EXPECT_EQ(packets[1].payload, packets[0].payload);
}

// ---- in-band DTMF ------------------------------------------------------------------

TEST(MediaSession, InbandDtmfIsRefusedBeforeStartAndForWidebandCodecs) {
    Peer peer;
    auto session = makeSession({}, peer);
    EXPECT_FALSE(session->sendInbandDtmf("1", 100, 60));

    AudioCodecInfo wide = pcmuCodecInfo();
    wide.name = "WIDE16";
    wide.sampleRate = 16000;
    wide.clockRate = 16000;
    wide.payloadType = 96;
    wide.frameSamples = 160;
    // A stand-alone codec that produces no data and reports success. It is enough for start(),
    // which needs a codec to exist under the configured name, and for the sample rate that
    // sendInbandDtmf looks at.
    struct WideCodec : AudioCodec {
        AudioCodecInfo wideInfo;
        explicit WideCodec(AudioCodecInfo i) : wideInfo(std::move(i)) {}
        const AudioCodecInfo& info() const override { return wideInfo; }
        bool encode(const int16_t*, size_t, std::vector<uint8_t>&) const override { return true; }
        bool decode(const uint8_t*, size_t, std::vector<int16_t>&) const override { return true; }
    };
    CodecRegistry::instance().registerCodec(wide, [wide] { return std::make_unique<WideCodec>(wide); });
    MediaSessionConfig config;
    config.codecName = "WIDE16";
    config.payloadType = 96;
    auto wideSession = makeSession(config, peer);
    ASSERT_TRUE(wideSession->start());
    EXPECT_EQ(wideSession->sampleRate(), 16000);
    EXPECT_FALSE(wideSession->sendInbandDtmf("1", 100, 60));
    wideSession.reset();
    // The registry is shared by the whole process, so the entry is taken out again to keep it from
    // later tests. The session that uses the codec is destroyed first.
    CodecRegistry::instance().remove("WIDE16");
}

TEST(MediaSession, InbandDigitsReplaceTheMicrophoneThenItReturns) {
    Peer peer;
    auto session = makeSession({}, peer);
    ASSERT_TRUE(session->start());
    // One bad character refuses the whole string. The "1" in front of it is not queued, since the
    // detector below hears just "4#".
    EXPECT_FALSE(session->sendInbandDtmf("1x", 100, 60));
    ASSERT_TRUE(session->sendInbandDtmf("4#", 100, 60));
    // Two keys of 100 ms with 60 ms gaps: 2560 samples, then microphone.
    const auto mic = ramp(3200, 5);
    for (size_t i = 0; i < mic.size(); i += 80) session->writeAudio(mic.data() + i, 80);
    const auto packets = peer.drain(*session);
    ASSERT_EQ(packets.size(), 20u);
    std::vector<int16_t> heard;
    for (const auto& p : packets) {
        const auto pcm = decode(p);
        heard.insert(heard.end(), pcm.begin(), pcm.end());
    }
    DtmfDetector detector;
    std::string digits;
    detector.onDigit = [&](char d, int) { digits += d; };
    detector.feed(heard.data(), 2560);
    detector.flush();
    EXPECT_EQ(digits, "4#");
    for (size_t i = 800; i < 1280; ++i) ASSERT_EQ(heard[i], 0) << i; // the first gap is silence
    std::vector<uint8_t> micCodes;
    // The microphone samples written during the digits are lost, not delayed: what follows the
    // tones starts at mic[2560], the sample captured at that moment. Comparing the encoded bytes
    // avoids allowing for G.711's rounding.
    G711Codec(true).encode(mic.data() + 2560, 640, micCodes);
    std::vector<uint8_t> sentCodes;
    for (size_t p = 16; p < 20; ++p) sentCodes.insert(sentCodes.end(), packets[p].payload.begin(), packets[p].payload.end());
    EXPECT_EQ(sentCodes, micCodes);
}

TEST(MediaSession, DetectsInbandDigitsInPlayout) {
    Peer peer;
    MediaSessionConfig config;
    config.inbandDtmfDetection = true;
    auto session = makeSession(config, peer);
    std::vector<std::pair<char, int>> reports;
    session->setDtmfHandler([&](char d, int ms) { reports.push_back({d, ms}); });
    ASSERT_TRUE(session->start());
    EXPECT_TRUE(session->inbandDtmfDetection());
    DtmfGenerator generator(-10);
    ASSERT_TRUE(generator.enqueue("7", 100, 100));
    // 100 ms of tone and 100 ms of pause make 1600 samples, ten packets. The pause matters because
    // a key is reported with its length, which is known only once the tone has ended.
    std::vector<int16_t> tone(1600);
    generator.render(tone.data(), tone.size());
    std::vector<int16_t> out(80);
    for (uint16_t s = 0; s < 10; ++s) {
        session->onRtpPacket(audioPacket(s, std::vector<int16_t>(tone.begin() + s * 160, tone.begin() + s * 160 + 160)));
        session->readAudio(out.data(), 80);
        session->readAudio(out.data(), 80);
    }
    // Playout starts only after packets have been collected, so it runs behind the arrivals. These
    // reads bring out what is still held.
    for (int i = 0; i < 10; ++i) session->readAudio(out.data(), 80);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, '7');
    session->setInbandDtmfDetection(false);
    EXPECT_FALSE(session->inbandDtmfDetection());
}

// Packets of a key's tone reach playout in media time, some of them lost (the
// jitter buffer conceals each with 20 ms of silence) or silent (a pause).
struct InbandLossCase {
    const char* name;
    const char* packets;  // per 20 ms packet: 't' tone, 's' silence, 'x' lost
    const char* digits;
};

// At 20 ms a letter, "tttttxttttt" is 100 ms of tone, a 20 ms hole and 100 ms of tone. That is one
// press, as is a pattern with two separate holes of 20 ms. A hole of 40 ms splits the tone into
// two presses, whether packets were lost or the key was released.
const InbandLossCase kInbandLossCases[] = {
    {"one tone packet lost", "tttttxttttt", "6"},
    {"two lost one packet apart", "tttttxtxttttt", "6"},
    // 40 ms missing is as long as the shortest pause between two presses.
    {"two lost in a row", "tttttxxttttt", "66"},
    {"shortest presses and pause", "ttsstt", "66"},
};

// Playout reads 80 samples at a time from the session's start, so reads
// before the first packet move the packets against the detector's 102-sample
// blocks: 51 leading reads give every even offset.
TEST(MediaSession, InbandDigitsOverLostPacketsAndShortestPauses) {
    for (const auto& c : kInbandLossCases)
        for (int leadingReads = 0; leadingReads < 51; leadingReads += 2) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(leadingReads) + " reads before");
            Peer peer;
            MediaSessionConfig config;
            config.inbandDtmfDetection = true;
            auto session = makeSession(config, peer);
            std::string heard;
            session->setDtmfHandler([&](char d, int) { heard += d; });
            ASSERT_TRUE(session->start());
            // The silent packet in front keeps the tone from starting with the stream, and the six
            // behind end the last key. They also keep packets coming, so a lost one is seen as a
            // hole and not as the end of the stream.
            const std::string packets = std::string("s") + c.packets + "ssssss";
            // One tone throughout: a lost packet's neighbours go on in phase.
            std::vector<int16_t> tone(packets.size() * 160);
            DtmfGenerator generator(-10);
            ASSERT_TRUE(generator.enqueue("6", static_cast<int>(tone.size() / 8), 0));
            generator.render(tone.data(), tone.size());
            std::vector<int16_t> out(80);
            for (int i = 0; i < leadingReads; ++i) session->readAudio(out.data(), 80);
            for (uint16_t s = 0; s < packets.size(); ++s) {
                std::vector<int16_t> pcm(160, 0);
                // The copy is taken from the packet's own place in the tone, not from where the
                // last copy stopped, so the phase runs on across a hole.
                if (packets[s] == 't') std::copy_n(tone.begin() + s * 160, 160, pcm.begin());
                // A lost packet is not delivered but still uses up its sequence number, and the
                // two reads below still take place. That is how the hole reaches the jitter
                // buffer.
                if (packets[s] != 'x') session->onRtpPacket(audioPacket(s, pcm));
                session->readAudio(out.data(), 80);
                session->readAudio(out.data(), 80);
            }
            for (int i = 0; i < 10; ++i) session->readAudio(out.data(), 80);
            EXPECT_EQ(heard, c.digits);
        }
}

// ---- RFC 4733 sending --------------------------------------------------------------

struct EventFields {
    bool marker;
    uint32_t timestamp;
    int code;
    bool end;
    int volume;
    int duration;
};

// Undoes the layout eventPacket builds: the top bit of the second byte is the end flag, its low
// six bits the volume, and the last two bytes the duration with the high byte first, so 0x03 0x20
// reads as 800.
EventFields fields(const RtpPacket& p) {
    EXPECT_EQ(p.payload.size(), 4u);
    return {p.marker, p.timestamp, p.payload[0], (p.payload[1] & 0x80) != 0, p.payload[1] & 0x3F,
            (p.payload[2] << 8) | p.payload[3]};
}

// Drives writes and ticks every 10 ms of a manual clock, the way the capture
// thread and the RTP worker would.
struct EventRun {
    std::unique_ptr<MediaSession> session;
    Peer peer;
    // The clock is read once and run() adds its milliseconds to this point. Separate calls such as
    // run(0, 40) and run(40, 400) therefore continue one timeline, and the results do not depend
    // on how fast the test executes.
    Clock::time_point t0 = Clock::now();
    std::vector<std::pair<int, RtpPacket>> packets; // (ms, packet)

    explicit EventRun(MediaSessionConfig config = withEvents()) {
        // The session is made in the body because it needs the peer's address, and peer is
        // declared after session, so it does not exist yet while session is being initialised.
        session = makeSession(config, peer);
        EXPECT_TRUE(session->start());
    }
    static MediaSessionConfig withEvents() {
        MediaSessionConfig c;
        c.telephoneEventPayloadType = 101;
        return c;
    }
    void run(int fromMs, int toMs) {
        const auto pcm = ramp(80);
        for (int ms = fromMs; ms < toMs; ms += 10) {
            // The tick comes before the write, so a digit due at this time starts before the audio
            // of the same 10 ms is taken. Each packet is then noted with the time of the step that
            // sent it.
            session->onTimer(t0 + milliseconds(ms));
            session->writeAudio(pcm.data(), pcm.size());
            for (auto& p : peer.drain(*session)) packets.emplace_back(ms, std::move(p));
        }
    }
};

TEST(MediaSessionRfc4733, OneDigitPacketSequenceFieldByField) {
    EventRun r;
    r.run(0, 40);                 // audio before the digit
    ASSERT_TRUE(r.session->sendDtmf("1", 100, 60));
    r.run(40, 400);
    std::vector<std::pair<int, RtpPacket>> events, audioAfter;
    int lastEventMs = -1;
    for (auto& [ms, p] : r.packets) {
        if (p.payloadType == 101) {
            events.emplace_back(ms, p);
            // Audio is collected once an event packet has been seen. That none of it falls between
            // event packets is checked separately further down.
            lastEventMs = ms;
        } else if (lastEventMs >= 0) {
            audioAfter.emplace_back(ms, p);
        }
    }
    // The least that can pass is the first packet, one update and the three end packets.
    ASSERT_GE(events.size(), 5u);
    const auto first = fields(events[0].second);
    EXPECT_TRUE(first.marker);
    EXPECT_EQ(first.code, 1);
    EXPECT_FALSE(first.end);
    EXPECT_EQ(first.volume, 10);
    // The first packet already announces 20 ms, 160 units, although it goes out at the very start
    // of the event.
    EXPECT_EQ(first.duration, 160);
    EXPECT_EQ(events[0].first, 40);

    size_t i = 1;
    int lastMs = events[0].first;
    for (; i < events.size() && !fields(events[i].second).end; ++i) {
        const auto f = fields(events[i].second);
        EXPECT_FALSE(f.marker);
        EXPECT_EQ(f.code, 1);
        EXPECT_GE(events[i].first - lastMs, 50);
        // An update reports the time since the start at 8 units per millisecond: one sent 50 ms
        // after the first packet says 400. The end packets instead repeat the final length of 800,
        // whatever time they go out.
        EXPECT_EQ(f.duration, (events[i].first - events[0].first) * 8);
        EXPECT_LT(events[i].first - events[0].first, 100);
        lastMs = events[i].first;
    }
    // The loop has stopped at the first packet with the end flag, so i splits the updates from the
    // end packets.
    ASSERT_EQ(events.size() - i, 3u) << "three end packets";
    for (size_t k = i; k < events.size(); ++k) {
        const auto f = fields(events[k].second);
        EXPECT_FALSE(f.marker);
        EXPECT_TRUE(f.end);
        EXPECT_EQ(f.code, 1);
        EXPECT_EQ(f.volume, 10);
        EXPECT_EQ(f.duration, 800);
        if (k > i) {
            EXPECT_GE(events[k].first - events[k - 1].first, 20);
        }
    }
    EXPECT_GE(events[i].first - events[0].first, 100);
    // The shared timestamp marks the start of the event and ties its packets together; progress
    // shows in the duration alone.
    for (const auto& e : events) EXPECT_EQ(e.second.timestamp, first.timestamp);
    for (const auto& [ms, p] : r.packets) {
        if (p.payloadType == 0 && ms > events[0].first) {
            EXPECT_GT(ms, events.back().first) << "audio during the event";
        }
    }

    ASSERT_FALSE(audioAfter.empty());
    EXPECT_TRUE(audioAfter[0].second.marker);
    // The 120 ms are 960 units past the event's start. The signed cast keeps the comparison right
    // when the 32-bit timestamp wraps in between.
    EXPECT_GE(static_cast<int32_t>(audioAfter[0].second.timestamp - (first.timestamp + (20 + 100) * 8)), 0);
    for (size_t k = 1; k < audioAfter.size(); ++k) EXPECT_FALSE(audioAfter[k].second.marker);
}

TEST(MediaSessionRfc4733, SecondDigitWaitsForTheGap) {
    EventRun r;
    ASSERT_TRUE(r.session->sendDtmf("12", 100, 60));
    r.run(0, 600);
    int thirdEndOfFirst = -1, startOfSecond = -1, ends = 0;
    for (const auto& [ms, p] : r.packets) {
        if (p.payloadType != 101) continue;
        const auto f = fields(p);
        // The counter moves only for end packets of digit 1, because the conditions before it are
        // tested first. The gap is measured from the third and last of them, not from the end of
        // the key press.
        if (f.code == 1 && f.end && ++ends == 3) thirdEndOfFirst = ms;
        if (f.code == 2 && f.marker) startOfSecond = ms;
    }
    ASSERT_GE(thirdEndOfFirst, 0);
    ASSERT_GE(startOfSecond, 0);
    EXPECT_GE(startOfSecond - thirdEndOfFirst, 60);
}

TEST(MediaSessionRfc4733, DurationAndGapAreClamped) {
    EventRun r;
    ASSERT_TRUE(r.session->sendDtmf("3", 10, 0));
    ASSERT_TRUE(r.session->sendDtmf("4", 10000, 0));
    // 5400 ms leave room for both digits: about 5040 ms of events, plus the repeated end packets
    // and the gap after the first digit.
    r.run(0, 5400);
    int end3 = -1, end4 = -1, thirdEnd3 = -1, start4 = -1, count3 = 0;
    for (const auto& [ms, p] : r.packets) {
        if (p.payloadType != 101) continue;
        const auto f = fields(p);
        if (f.code == 3 && f.end) {
            end3 = f.duration;
            if (++count3 == 3) thirdEnd3 = ms;
        }
        if (f.code == 4 && f.end) end4 = f.duration;
        if (f.code == 4 && f.marker) start4 = ms;
    }
    EXPECT_EQ(end3, 40 * 8);
    // 10000 ms are cut to 40000 units, which is 5000 ms and fits the 16-bit duration field. At the
    // other end 10 ms are raised to 40 ms, and a gap of 0 becomes 40 ms as well.
    EXPECT_EQ(end4, 40000);
    EXPECT_GE(start4 - thirdEnd3, 40);
}

TEST(MediaSessionRfc4733, RefusalsAndHeldDigits) {
    Peer peer;
    auto plain = makeSession({}, peer);
    ASSERT_TRUE(plain->start());
    EXPECT_FALSE(plain->sendDtmf("1", 100, 60)); // no telephone-event type

    EventRun r;
    EXPECT_FALSE(r.session->sendDtmf("1E", 100, 60));
    EXPECT_FALSE(r.session->sendDtmf("1 ", 100, 60));
    EXPECT_TRUE(r.session->sendDtmf("", 100, 60));
    // Lower case letters, * # and ! are accepted too. These digits stay queued through the stop,
    // the restart and the hold below: no later sendDtmf call is accepted, yet events go out once
    // the direction allows it.
    EXPECT_TRUE(r.session->sendDtmf("aD*#!f", 100, 60));
    r.session->stop();
    EXPECT_FALSE(r.session->sendDtmf("1", 100, 60)); // not started
    ASSERT_TRUE(r.session->start());

    for (int direction : {2, 3}) {
        r.session->setDirection(direction);
        r.run(0, 1000);
        for (const auto& [ms, p] : r.packets) EXPECT_NE(p.payloadType, 101) << direction;
        // Clearing the list lets each direction be judged by its own packets and keeps earlier
        // ones out of the final check.
        r.packets.clear();
    }
    r.session->setDirection(1); // sendonly sends events
    r.run(1000, 1400);
    bool sawEvent = false;
    for (const auto& [ms, p] : r.packets)
        if (p.payloadType == 101) sawEvent = true;
    EXPECT_TRUE(sawEvent);
}

// ---- RFC 4733 receiving --------------------------------------------------------------

// Reports as "digit/ms", space separated, in order.
std::string describe(const std::vector<std::pair<char, int>>& reports) {
    std::string text;
    for (const auto& [digit, ms] : reports) {
        if (!text.empty()) text += ' ';
        text += digit;
        text += '/' + std::to_string(ms);
    }
    return text;
}

struct Receiver {
    Peer peer;
    std::unique_ptr<MediaSession> session;
    std::vector<std::pair<char, int>> reports;
    explicit Receiver(int direction = 0) {
        session = makeSession(EventRun::withEvents(), peer);
        // The handler keeps a pointer to this object, so a Receiver has to stay where it was
        // constructed for as long as its session lives.
        session->setDtmfHandler([this](char d, int ms) { reports.push_back({d, ms}); });
        EXPECT_TRUE(session->start());
        session->setDirection(direction);
    }
};

TEST(MediaSessionRfc4733, ReceivedEventIsReportedOnceAtItsFirstEnd) {
    // Received events are reported in all four directions, including those in which audio is not
    // played.
    for (int direction : {0, 1, 2, 3}) {
        SCOPED_TRACE(direction);
        Receiver r(direction);
        r.session->onRtpPacket(eventPacket(1000, 5, false, 160));
        r.session->onRtpPacket(eventPacket(1000, 5, false, 400));
        r.session->onRtpPacket(eventPacket(1000, 5, false, 720));
        EXPECT_TRUE(r.reports.empty());
        // The end packet is sent three times against loss. The first one reports the key with 800
        // / 8 = 100 ms, and the repeats must not report it again.
        for (int k = 0; k < 3; ++k) r.session->onRtpPacket(eventPacket(1000, 5, true, 800));
        ASSERT_EQ(r.reports.size(), 1u);
        EXPECT_EQ(r.reports[0], std::make_pair('5', 100));
    }
}

TEST(MediaSessionRfc4733, LostEndsAreReportedWhenTheNextEventStarts) {
    Receiver r;
    r.session->onRtpPacket(eventPacket(1000, 9, false, 160));
    r.session->onRtpPacket(eventPacket(1000, 9, false, 560));
    // The longest duration seen is the one that counts, so this older update does not shorten the
    // press: 560 / 8 = 70 ms is reported below, not 60.
    r.session->onRtpPacket(eventPacket(1000, 9, false, 480)); // reordered update
    EXPECT_TRUE(r.reports.empty());
    r.session->onRtpPacket(eventPacket(3000, 11, false, 160));
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0], std::make_pair('9', 70));
    // A lone event without ends and without a successor is never reported.
    EXPECT_EQ(r.reports.size(), 1u);
}

// Event packets as far ends send them, in the order they arrive: each key
// press is reported once, in order, with its whole duration.
TEST(MediaSessionRfc4733, EventsAreToldApartByTimestampAndCode) {
    struct Sent {
        uint32_t timestamp;
        int code;
        bool end;
        uint16_t duration;
    };
    // Adding 65535 to this start wraps around to 0x0000FEFF. The second segment thus has a smaller
    // timestamp than the first and must still be taken as its continuation.
    constexpr uint32_t kLong = 0xFFFFFF00;  // an event whose segments wrap the timestamp
    // A new segment starts exactly where the full one ends, 65535 units later, and the lengths add
    // up: (65535 + 8000) / 8 gives 9191 ms, rounded down. In the last case the timestamp lies 800
    // units further on, so it is a new press. An end packet that comes after its event was already
    // closed by the next one adds nothing, which leaves "1/50" at the 400 units known by then.
    const struct {
        const char* name;
        std::vector<Sent> packets;
        const char* reports;
    } cases[] = {
        {"two digits under one timestamp",
         {{1000, 1, false, 160}, {1000, 1, false, 400}, {1000, 1, true, 800}, {1000, 1, true, 800},
          {1000, 1, true, 800}, {1000, 2, false, 160}, {1000, 2, false, 400}, {1000, 2, true, 800},
          {1000, 2, true, 800}, {1000, 2, true, 800}},
         "1/100 2/100"},
        {"an end packet of the first digit overtaken by the second",
         {{1000, 1, false, 160}, {1000, 1, true, 800}, {3000, 2, false, 160}, {1000, 1, true, 800},
          {1000, 1, true, 800}, {3000, 2, false, 400}, {3000, 2, true, 800}, {3000, 2, true, 800}},
         "1/100 2/100"},
        {"every end packet of the first digit overtaken by the second",
         {{1000, 1, false, 160}, {1000, 1, false, 400}, {3000, 2, false, 160}, {1000, 1, true, 800},
          {1000, 1, true, 800}, {1000, 1, true, 800}, {3000, 2, true, 800}, {3000, 2, true, 800}},
         "1/50 2/100"},
        {"one timestamp and an overtaken end packet",
         {{1000, 1, false, 160}, {1000, 1, true, 800}, {1000, 2, false, 160}, {1000, 1, true, 800},
          {1000, 2, true, 800}, {1000, 1, true, 800}, {1000, 2, true, 800}},
         "1/100 2/100"},
        {"the same digit pressed twice",
         {{1000, 5, false, 160}, {1000, 5, true, 800}, {1000, 5, true, 800}, {3000, 5, false, 160},
          {3000, 5, true, 800}, {3000, 5, true, 800}},
         "5/100 5/100"},
        {"the same digit pressed twice, the first one's end packets lost",
         {{1000, 5, false, 160}, {1000, 5, false, 400}, {3000, 5, false, 160}, {3000, 5, true, 800}},
         "5/50 5/100"},
        {"an event longer than the duration field, in two segments",
         {{kLong, 7, false, 160}, {kLong, 7, false, 32000}, {kLong, 7, false, 65535}, {kLong + 65535, 7, false, 160},
          {kLong, 7, false, 65535}, {kLong + 65535, 7, true, 8000}, {kLong + 65535, 7, true, 8000}},
         "7/9191"},
        {"an event in three segments",
         {{1000, 7, false, 65535}, {1000 + 65535, 7, false, 65535}, {1000 + 2 * 65535, 7, true, 800}},
         "7/16483"},
        {"a long event whose end packets were lost, then another digit",
         {{1000, 7, false, 65535}, {1000 + 65535, 7, false, 8000}, {80000, 8, true, 800}},
         "7/9191 8/100"},
        {"a long press whose end packets were lost, then the same digit again",
         {{1000, 7, false, 65535}, {1000 + 65535 + 800, 7, false, 160}, {1000 + 65535 + 800, 7, true, 800}},
         "7/8191 7/100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r;
        // These packets leave sequence and marker as the helper does, so the presses have to be
        // told apart without them.
        for (const auto& p : c.packets) r.session->onRtpPacket(eventPacket(p.timestamp, p.code, p.end, p.duration));
        EXPECT_EQ(describe(r.reports), c.reports);
    }
}

// A gateway that gives every digit of a string one timestamp gives a key
// pressed twice running one timestamp and one code too; what tells the second
// press is its first packet (marker set, no E bit) sent after every packet of
// the first. A late or repeated packet of the first press starts nothing.
TEST(MediaSessionRfc4733, TheSameKeyPressedAgainUnderOneTimestampIsReportedAgain) {
    struct Sent {
        uint16_t sequence;
        int code;
        bool marker;
        bool end;
        uint16_t duration;
    };
    // Sequence numbers are compared across the wrap, so 1 counts as newer than 65533. In the case
    // where the first packet comes last, it has its marker but number 1, older than 2 to 4, and so
    // opens no second press.
    const struct {
        const char* name;
        std::vector<Sent> packets;  // all under timestamp 1000, in arrival order
        const char* reports;
    } cases[] = {
        {"pressed twice",
         {{1, 5, true, false, 160}, {2, 5, false, false, 400}, {3, 5, false, true, 800}, {4, 5, false, true, 800},
          {5, 5, false, true, 800}, {6, 5, true, false, 160}, {7, 5, false, false, 400}, {8, 5, false, true, 800},
          {9, 5, false, true, 800}, {10, 5, false, true, 800}},
         "5/100 5/100"},
        {"pressed twice across the sequence wrap",
         {{65533, 5, true, false, 160}, {65534, 5, false, true, 800}, {65535, 5, false, true, 800},
          {0, 5, false, true, 800}, {1, 5, true, false, 160}, {2, 5, false, true, 800}, {3, 5, false, true, 800}},
         "5/100 5/100"},
        {"pressed, another key, then pressed again",
         {{1, 1, true, false, 160}, {2, 1, false, true, 800}, {3, 1, false, true, 800}, {4, 2, true, false, 160},
          {5, 2, false, true, 800}, {6, 2, false, true, 800}, {7, 1, true, false, 160}, {8, 1, false, true, 800}},
         "1/100 2/100 1/100"},
        {"the first press's first packet arriving after its end",
         {{2, 5, false, false, 400}, {3, 5, false, true, 800}, {4, 5, false, true, 800}, {1, 5, true, false, 160}},
         "5/100"},
        {"an update of the first press arriving after its end",
         {{1, 5, true, false, 160}, {3, 5, false, true, 800}, {4, 5, false, true, 800}, {2, 5, false, false, 400}},
         "5/100"},
        {"an update of the first press overtaken by the second",
         {{1, 5, true, false, 160}, {3, 5, false, true, 800}, {4, 5, false, true, 800}, {5, 5, true, false, 160},
          {2, 5, false, false, 400}, {6, 5, false, true, 800}},
         "5/100 5/100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r;
        for (const auto& sent : c.packets) {
            RtpPacket p = eventPacket(1000, sent.code, sent.end, sent.duration);
            p.sequence = sent.sequence;
            p.marker = sent.marker;
            r.session->onRtpPacket(p);
        }
        EXPECT_EQ(describe(r.reports), c.reports);
    }
}

TEST(MediaSessionRfc4733, ShortPayloadsFlashAndUnknownCodes) {
    Receiver r;
    // Three bytes cannot hold the duration, so this packet is ignored even though its end flag is
    // set.
    r.session->onRtpPacket(eventPacket(10, 1, true, 800, 3));
    EXPECT_TRUE(r.reports.empty());
    r.session->onRtpPacket(eventPacket(20, 17, true, 800));
    // An unfinished event would be reported when the next one starts. Code 17 has no digit, so the
    // packet after it brings a report for code 16 alone, which is 'F' with 400 / 8 = 50 ms.
    r.session->onRtpPacket(eventPacket(30, 17, false, 800));
    r.session->onRtpPacket(eventPacket(40, 16, true, 400));
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0], std::make_pair('F', 50));
}

// ---- threads -------------------------------------------------------------------

TEST(MediaSession, CapturePlayoutWorkerAndControlRunTogether) {
    Peer peer;
    auto session = makeSession(EventRun::withEvents(), peer);
    // The count is atomic because a handler can be called from the thread that delivers packets as
    // well as from the one that plays audio and detects in-band tones.
    std::atomic<int> digits{0};
    session->setDtmfHandler([&](char, int) { ++digits; });
    ASSERT_TRUE(session->start());
    std::atomic<bool> done{false};
    std::thread capture([&] {
        const auto pcm = ramp(80);
        for (int i = 0; i < 2000; ++i) session->writeAudio(pcm.data(), pcm.size());
    });
    std::thread playout([&] {
        std::vector<int16_t> out(80);
        for (int i = 0; i < 2000; ++i) session->readAudio(out.data(), out.size());
    });
    // Packets and ticks share one thread, in the way an RTP worker would call them. The other
    // three threads call into the same session without any locking on the test's side.
    std::thread worker([&] {
        const auto t0 = Clock::now();
        for (uint16_t s = 0; s < 2000; ++s) {
            session->onRtpPacket(audioPacket(s, ramp(160)));
            session->onTimer(t0 + milliseconds(s * 10));
            if (s % 100 == 0) {
                // The timestamp s differs each time, so these are separate key presses and not
                // repeated end packets of one.
                session->onRtpPacket(eventPacket(s, 1, true, 800));
            }
        }
    });
    std::thread control([&] {
        for (int i = 0; i < 200; ++i) {
            // The remainder runs through directions 0 to 3, so playing and sending are switched on
            // and off while the other threads are at work.
            session->setDirection(i % 4);
            session->sendDtmf("1", 40, 40);
            session->sendInbandDtmf("2", 40, 40);
            session->setInbandDtmfDetection(i % 2 == 0);
        }
        done = true;
    });
    capture.join();
    playout.join();
    worker.join();
    control.join();
    EXPECT_TRUE(done);
    // s is a multiple of 100 for 0 to 1900, which makes 20 events, reported whatever the direction
    // is at that moment. The digits sent by the control thread go out to the peer and do not come
    // back, so they add nothing.
    EXPECT_EQ(digits.load(), 20);
    // The threads are joined before this, as they use the session through a reference.
    session->stop();
}

}  // namespace media_session_test
} // namespace
} // namespace qvsip
