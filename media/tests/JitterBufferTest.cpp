#include "media/JitterBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qvsip {
namespace {
namespace jitter_buffer_test {

RtpPacket packet(uint16_t sequence) {
    RtpPacket p;
    p.sequence = sequence;
    p.timestamp = static_cast<uint32_t>(sequence) * 160;
    p.payload.assign(160, static_cast<uint8_t>(sequence));
    return p;
}

// Pops once and describes the result: "P<seq>", "C" (conceal) or "-". With
// `perPacket` 0 the pop tells no time.
std::string popOne(JitterBuffer& jb, size_t elapsed = 0, size_t perPacket = 0) {
    RtpPacket out;
    switch (perPacket > 0 ? jb.pop(out, elapsed, perPacket) : jb.pop(out)) {
    case 0: {
        std::string s(1, 'P');
        s += std::to_string(out.sequence);
        return s;
    }
    case 1: return "C";
    default: return "-";
    }
}

std::string popMany(JitterBuffer& jb, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += popOne(jb);
    }
    return s;
}

TEST(JitterBuffer, PrefetchesThenPlaysThenUnderruns) {
    JitterBuffer jb(3, 50);
    jb.push(packet(1));
    EXPECT_EQ(popOne(jb), "-");
    jb.push(packet(2));
    EXPECT_EQ(popOne(jb), "-");
    jb.push(packet(3));
    EXPECT_EQ(popMany(jb, 4), "P1 P2 P3 -");
    EXPECT_EQ(jb.stats().underrun, 1u);
    EXPECT_EQ(jb.stats().received, 3u);
    jb.push(packet(4));
    EXPECT_EQ(popOne(jb), "-"); // prefetching again
}

// A packet let in before a reset (the receive side read the direction, then
// a hold emptied the buffer) is turned away rather than played after it.
TEST(JitterBuffer, APacketFromBeforeAResetIsTurnedAway) {
    JitterBuffer jb(1, 50);
    const uint64_t before = jb.resets();
    jb.reset();
    jb.push(packet(1), before);
    EXPECT_EQ(jb.size(), 0u);
    jb.push(packet(2), jb.resets());
    EXPECT_EQ(popOne(jb), "P2");
}

TEST(JitterBuffer, DepthLimits) {
    JitterBuffer a(0, 0);
    a.push(packet(1));
    EXPECT_EQ(popOne(a), "P1"); // minimum 1
    for (uint16_t s = 10; s < 13; ++s) a.push(packet(s));
    EXPECT_EQ(a.size(), 2u);     // maximum 2
    JitterBuffer b(5, 3);
    for (uint16_t s = 0; s < 7; ++s) b.push(packet(s));
    EXPECT_EQ(b.size(), 6u);
    EXPECT_EQ(b.stats().overflow, 1u);
}

TEST(JitterBuffer, SequenceWrapPlaysInOrder) {
    JitterBuffer jb(3, 50);
    for (uint16_t s : {65534, 65535, 0, 1}) jb.push(packet(s));
    EXPECT_EQ(popMany(jb, 4), "P65534 P65535 P0 P1");
}

TEST(JitterBuffer, GapIsConcealedAndLatePacketDropped) {
    JitterBuffer jb(1, 50);
    jb.push(packet(10));
    jb.push(packet(12));
    EXPECT_EQ(popMany(jb, 3), "P10 C P12");
    EXPECT_EQ(jb.stats().lost, 1u);
    jb.push(packet(11));
    EXPECT_EQ(jb.stats().late, 1u);
    EXPECT_EQ(jb.size(), 0u);
}

TEST(JitterBuffer, DuplicateHeldOnce) {
    JitterBuffer jb(3, 50);
    jb.push(packet(5));
    jb.push(packet(5));
    EXPECT_EQ(jb.size(), 1u);
    EXPECT_EQ(jb.stats().duplicate, 1u);
    EXPECT_EQ(jb.stats().received, 2u);
}

TEST(JitterBuffer, OlderPacketWhileBufferingPlaysFirst) {
    JitterBuffer jb(3, 50);
    jb.push(packet(101));
    jb.push(packet(102));
    jb.push(packet(100));
    EXPECT_EQ(popMany(jb, 3), "P100 P101 P102");
}

TEST(JitterBuffer, OverflowDropsOldest) {
    JitterBuffer jb(3, 50);
    for (uint16_t s = 0; s < 51; ++s) jb.push(packet(s));
    EXPECT_EQ(jb.size(), 50u);
    EXPECT_EQ(jb.stats().overflow, 1u);
    EXPECT_EQ(popOne(jb), "P1");
}

TEST(JitterBuffer, OverflowWhilePlayingMovesPlayoutOn) {
    JitterBuffer jb(1, 3);
    jb.push(packet(1));
    EXPECT_EQ(popOne(jb), "P1");
    for (uint16_t s = 3; s < 7; ++s) jb.push(packet(s)); // 2 missing, 3 dropped as overflow
    EXPECT_EQ(popMany(jb, 3), "P4 P5 P6");
}

TEST(JitterBuffer, StaleAfterRebufferIsThrownAway) {
    JitterBuffer jb(2, 50);
    jb.push(packet(1));
    jb.push(packet(2));
    EXPECT_EQ(popMany(jb, 3), "P1 P2 -");
    jb.push(packet(5));
    jb.push(packet(6));
    EXPECT_EQ(popMany(jb, 2), "P5 P6");
}

// Packets waiting for the minimum depth when the sender falls silent: what
// the timestamps say passed without packets decides whether their time has
// gone. Each arrival is (sequence, timestamp in packet times); "-" pops run
// between the first two arrivals and the rest.
TEST(JitterBuffer, WaitingPacketsOutlivedByASilentSenderAreDropped) {
    const struct {
        const char* name;
        std::vector<std::pair<uint16_t, uint32_t>> later;
        const char* played;
        uint64_t late;
    } cases[] = {
        {"held, then resumed", {{3, 103}, {4, 104}, {5, 105}}, "P3 P4 P5", 2},
        {"resumed, its first packet lost", {{4, 104}, {5, 105}, {6, 106}}, "P4 P5 P6", 2},
        {"silent for the whole depth", {{3, 6}, {4, 7}, {5, 8}}, "P3 P4 P5", 2},
        {"silent for less than the depth", {{3, 5}, {4, 6}}, "P1 P2 P3 P4", 0},
        {"packets lost, none missing in time", {{6, 6}, {7, 7}}, "P1 P2 C C C P6 P7", 0},
        {"reordered", {{4, 4}, {3, 3}}, "P1 P2 P3 P4", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JitterBuffer jb(3, 50);
        for (uint16_t s : {1, 2}) {
            RtpPacket p = packet(s);
            jb.push(p);
        }
        EXPECT_EQ(popMany(jb, 5), "- - - - -");
        for (const auto& [sequence, time] : c.later) {
            RtpPacket p = packet(sequence);
            p.timestamp = time * 160;
            jb.push(p);
        }
        const std::string played = c.played;
        const int pops = static_cast<int>(std::count(played.begin(), played.end(), ' ')) + 1;
        EXPECT_EQ(popMany(jb, pops), played);
        EXPECT_EQ(jb.stats().late, c.late);
    }
}

// Runs steps against a playout that tells its time and describes its pops.
// Steps: "pN" pushes packet N, "pN@T" packet N with the timestamp of packet
// time T (a sender that was silent in between), "pN#S" packet N of the source
// with SSRC S, "." pops after half a packet time (10 ms reads of 20 ms
// packets).
std::string runTimedSteps(JitterBuffer& jb, const char* steps) {
    std::string pops;
    std::string step;
    for (std::istringstream in(steps); in >> step;) {
        if (step[0] == 'p') {
            const auto at = step.find('@');
            const auto source = step.find('#');
            RtpPacket p = packet(static_cast<uint16_t>(std::stoi(step.substr(1, std::min(at, source) - 1))));
            if (at != std::string::npos) p.timestamp = static_cast<uint32_t>(std::stoul(step.substr(at + 1))) * 160;
            if (source != std::string::npos) p.ssrc = static_cast<uint32_t>(std::stoul(step.substr(source + 1)));
            jb.push(std::move(p));
            continue;
        }
        if (!pops.empty()) pops += ' ';
        pops += popOne(jb, 80, 160);
    }
    return pops;
}

// A playout that tells its time: packets waiting for the minimum depth start
// playing once they have waited the depth's time (three packet times), so a
// talkspurt shorter than the depth is heard.
TEST(JitterBuffer, WaitingPacketsPlayAfterTheDepthsTime) {
    const struct {
        const char* name;
        const char* steps;
        const char* pops;
    } cases[] = {
        {"one packet", "p1 . . . . . . .", "- - - - - P1 -"},
        {"two packets", "p1 p2 . . . . . . . .", "- - - - - P1 P2 -"},
        {"the depth plays at once", "p1 p2 p3 . . . .", "P1 P2 P3 -"},
        {"a steady stream starts by the depth as before", "p1 . . p2 . . p3 .", "- - - - P1"},
        {"time before the first packet does not count", ". . . . . . p1 . .", "- - - - - - - -"},
        {"the next talkspurt waits afresh", "p1 . . . . . . . p10 . .", "- - - - - P1 - - -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JitterBuffer jb(3, 50);
        EXPECT_EQ(runTimedSteps(jb, c.steps), c.pops);
    }
}

// Once the buffer ran dry, a packet of what was already played (a network
// duplicate, or one that came too late) is never played after it: waiting
// the depth's time must not turn it into a talkspurt of its own. The next
// talkspurt and a sender that starts numbering afresh are still played.
TEST(JitterBuffer, PacketsOfWhatWasPlayedNeverPlayAfterTheBufferRanDry) {
    const struct {
        const char* name;
        const char* steps;
        const char* pops;
        uint64_t late;
    } cases[] = {
        {"a duplicate of the last packet", "p1 p2 p3 . . . . p3 . . . . . . . .", "P1 P2 P3 - - - - - - - - -", 1},
        {"a packet overtaken at the end of the talkspurt", "p1 p3 p4 . . . . . p2 . . . . . . . .",
         "P1 C P3 P4 - - - - - - - - -", 1},
        {"a duplicate, then the next talkspurt", "p1 p2 p3 . . . . p3 . . p4@40 . . . . . . . .",
         "P1 P2 P3 - - - - - - - - P4 - -", 1},
        {"a sender numbering afresh far below", "p100 p101 p102 . . . . p5 . . . . . . .",
         "P100 P101 P102 - - - - - - P5 -", 0},
        {"another source numbering just below", "p100 p101 p102 . . . . p95#2 p96#2 p97#2 . . . .",
         "P100 P101 P102 - P95 P96 P97 -", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JitterBuffer jb(3, 50);
        EXPECT_EQ(runTimedSteps(jb, c.steps), c.pops);
        EXPECT_EQ(jb.stats().late, c.late);
    }
}

TEST(JitterBuffer, ResetKeepsCountersAndRenumbers) {
    JitterBuffer jb(1, 50);
    jb.push(packet(7));
    jb.push(packet(7));
    jb.reset();
    EXPECT_EQ(jb.size(), 0u);
    EXPECT_EQ(jb.stats().received, 2u);
    EXPECT_EQ(jb.stats().duplicate, 1u);
    // A new numbering: 40000 is neither late nor 32768 away from anything.
    jb.push(packet(40000));
    jb.push(packet(40001));
    EXPECT_EQ(popMany(jb, 2), "P40000 P40001");
}

// Plays steady 20 ms traffic through the buffer with one pop per 20 ms.
// Arrival is described per packet time: how many packets arrive before the
// pop of that tick (0 during a stall, many in the burst after it).
struct Simulation {
    JitterBuffer jb{3, 50};
    uint16_t nextSent = 1000;
    std::deque<RtpPacket> inFlight;
    int concealed = 0;
    int nothing = 0;
    int played = 0;

    // One packet time: the sender emits one packet (which may be held up in
    // the network) and the receiver delivers `arrive` of the held-up ones.
    void tick(bool deliver, int jump = 0) {
        nextSent = static_cast<uint16_t>(nextSent + jump);
        inFlight.push_back(packet(nextSent++));
        if (deliver) {
            while (!inFlight.empty()) {
                jb.push(std::move(inFlight.front()));
                inFlight.pop_front();
            }
        }
        RtpPacket out;
        switch (jb.pop(out)) {
        case 0: ++played; break;
        case 1: ++concealed; break;
        default: ++nothing; break;
        }
    }
};

TEST(JitterBufferLatency, SteadyTrafficIsNeverTouched) {
    Simulation sim;
    for (int i = 0; i < 3000; ++i) sim.tick(true);
    const auto stats = sim.jb.stats();
    EXPECT_EQ(stats.overflow, 0u);
    EXPECT_EQ(stats.lost, 0u);
    EXPECT_EQ(sim.concealed, 0);
    EXPECT_LE(sim.jb.size(), 3u);
    EXPECT_EQ(stats.underrun, 0u);
}

TEST(JitterBufferLatency, ModestJitterIsNeverTouched) {
    // Packets arrive in pairs every 40 ms: the depth swings by one packet.
    Simulation sim;
    for (int i = 0; i < 3000; ++i) sim.tick(i % 2 == 1);
    EXPECT_EQ(sim.jb.stats().overflow, 0u);
    EXPECT_EQ(sim.concealed, 0);
}

TEST(JitterBufferLatency, RandomNetworkJitterIsNeverDrained) {
    // Every packet is delayed 0 to 40 ms (reordering included) on its way;
    // playout pops every 20 ms. Nothing may be dropped to shed delay.
    JitterBuffer jb(3, 50);
    std::vector<std::pair<int, RtpPacket>> network; // (arrival ms, packet)
    uint32_t seed = 7;
    int concealed = 0;
    for (int tick = 0; tick < 3000; ++tick) {
        const int now = tick * 20;
        seed = seed * 1664525u + 1013904223u;
        network.emplace_back(now + static_cast<int>((seed >> 8) % 41), packet(static_cast<uint16_t>(tick)));
        for (auto it = network.begin(); it != network.end();) {
            if (it->first <= now) {
                jb.push(std::move(it->second));
                it = network.erase(it);
            } else {
                ++it;
            }
        }
        RtpPacket out;
        concealed += jb.pop(out) == 1;
    }
    EXPECT_EQ(jb.stats().overflow, 0u);
    EXPECT_EQ(concealed, 0);
}

TEST(JitterBufferLatency, SequenceJumpResynchronisesAtOnce) {
    Simulation sim;
    for (int i = 0; i < 500; ++i) sim.tick(true);
    const size_t depthBefore = sim.jb.size();
    sim.tick(true, 1000);
    for (int i = 0; i < 20; ++i) sim.tick(true);
    // At most the packets that were due before the jump: no second of
    // concealment and no second of extra depth.
    EXPECT_LE(sim.concealed, 1);
    EXPECT_LE(sim.jb.size(), depthBefore + 1);
    EXPECT_EQ(sim.jb.stats().overflow, 0u);
    for (int i = 0; i < 1000; ++i) sim.tick(true);
    EXPECT_LE(sim.jb.size(), 3u);
}

TEST(JitterBufferLatency, DepthAfterStallAndBurstReturnsWithinSeconds) {
    Simulation sim;
    for (int i = 0; i < 500; ++i) sim.tick(true);
    for (int i = 0; i < 15; ++i) sim.tick(false); // 300 ms without packets
    sim.tick(true);                                // then all of them at once
    EXPECT_GE(sim.jb.size(), 15u);
    int ticksToNormal = -1;
    for (int i = 0; i < 500; ++i) {
        sim.tick(true);
        if (ticksToNormal < 0 && sim.jb.size() <= 3) ticksToNormal = i;
    }
    ASSERT_GE(ticksToNormal, 0);
    EXPECT_LE(ticksToNormal, 150) << "more than three seconds";
    EXPECT_LE(sim.jb.size(), 3u);
    // After it is back, steady traffic is left alone.
    const uint64_t dropped = sim.jb.stats().overflow;
    const int concealed = sim.concealed;
    for (int i = 0; i < 2000; ++i) sim.tick(true);
    EXPECT_EQ(sim.jb.stats().overflow, dropped);
    EXPECT_EQ(sim.concealed, concealed);
}

TEST(JitterBufferLatency, SpecDepthEdgeCasesStillHold) {
    // Three consecutive packets then pops: the drain never acts on short runs.
    JitterBuffer jb(3, 50);
    for (uint16_t s = 0; s < 60; ++s) jb.push(packet(s));
    EXPECT_EQ(jb.size(), 50u);
    std::string first = popMany(jb, 3);
    EXPECT_EQ(first, "P10 P11 P12");
}

}  // namespace jitter_buffer_test
} // namespace
} // namespace qvsip
