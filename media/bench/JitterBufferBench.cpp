#include "media/JitterBuffer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

// Playout delay of the jitter buffer over a simulated call: a sender emits one
// 20 ms packet per (its own) packet time, the network delivers them after a
// fixed 30 ms (or holds them during a stall), and playout pops one packet per
// 20 ms of the receiver's clock. Printed: per second of call time, the delay
// from sending to playout of the packets played in that second, the depth and
// the counters.

namespace {

using qvsip::JitterBuffer;
using qvsip::RtpPacket;

struct Scenario {
    const char* name;
    double senderPpm;   // sender clock offset
    int stallAtMs;      // -1: none
    int stallMs;
    int jumpAtMs;       // -1: none
    int jump;
};

void simulate(const Scenario& sc, int seconds, bool print) {
    JitterBuffer jb(3, 50);
    struct InFlight {
        double sentMs;
        RtpPacket packet;
    };
    std::deque<InFlight> network;
    std::deque<double> sendTimes; // by sequence order, for the delay of played packets
    const double senderPeriod = 20.0 / (1.0 + sc.senderPpm * 1e-6);
    double nextSend = 0.0;
    uint16_t sequence = 100;
    uint32_t sentCount = 0;
    const double networkDelay = 30.0;

    double delaySum = 0.0;
    int delayCount = 0;
    int concealed = 0;
    int silent = 0;
    if (print) std::printf("\n%s\n  second  delay_ms  depth  conceal  silent  overflow  late  underrun\n", sc.name);
    for (int tick = 0; tick < seconds * 50; ++tick) {
        const double now = tick * 20.0;
        while (nextSend <= now + 20.0) {
            if (sc.jumpAtMs >= 0 && nextSend >= sc.jumpAtMs && nextSend < sc.jumpAtMs + senderPeriod)
                sequence = static_cast<uint16_t>(sequence + sc.jump);
            RtpPacket p;
            p.sequence = sequence++;
            p.timestamp = sentCount * 160;
            // The send time rides in the payload so that playout can measure delay.
            p.payload.resize(sizeof(double));
            std::memcpy(p.payload.data(), &nextSend, sizeof(double));
            network.push_back({nextSend, std::move(p)});
            ++sentCount;
            nextSend += senderPeriod;
        }
        const bool stalled = sc.stallAtMs >= 0 && now >= sc.stallAtMs && now < sc.stallAtMs + sc.stallMs;
        while (!network.empty() && !stalled && network.front().sentMs + networkDelay <= now) {
            jb.push(std::move(network.front().packet));
            network.pop_front();
        }
        RtpPacket out;
        // As the media session plays: each pop tells the buffer one packet's
        // time has passed.
        switch (jb.pop(out, 1, 1)) {
        case 0: {
            double sent = 0;
            std::memcpy(&sent, out.payload.data(), sizeof(double));
            delaySum += now - sent;
            ++delayCount;
            break;
        }
        case 1: ++concealed; break;
        default: ++silent; break;
        }
        const int second = (tick + 1) / 50;
        if (print && (tick + 1) % 50 == 0 && (seconds <= 60 || second % 60 == 0)) {
            const auto st = jb.stats();
            std::printf("  %6d  %8.1f  %5zu  %7d  %6d  %8llu  %4llu  %8llu\n", second,
                        delayCount ? delaySum / delayCount : 0.0, jb.size(), concealed, silent,
                        static_cast<unsigned long long>(st.overflow), static_cast<unsigned long long>(st.late),
                        static_cast<unsigned long long>(st.underrun));
            delaySum = 0;
            delayCount = 0;
            concealed = 0;
            silent = 0;
        }
    }
}

void runScenario(benchmark::State& state, const Scenario& sc, int seconds) {
    bool first = true;
    for (auto _ : state) {
        simulate(sc, seconds, first);
        first = false;
    }
}

void BM_JitterBuffer_DelaySteady(benchmark::State& s) { runScenario(s, {"steady 20 ms traffic", 0, -1, 0, -1, 0}, 10); }
void BM_JitterBuffer_DelayStall300ms(benchmark::State& s) {
    runScenario(s, {"300 ms stall at 5 s, then a burst", 0, 5000, 300, -1, 0}, 12);
}
void BM_JitterBuffer_DelaySequenceJump(benchmark::State& s) {
    runScenario(s, {"sequence jump +1000 at 5 s", 0, -1, 0, 5000, 1000}, 10);
}
void BM_JitterBuffer_DelaySenderFast100ppm(benchmark::State& s) {
    runScenario(s, {"sender clock 100 ppm fast, 20 minutes (every 60th second shown)", 100, -1, 0, -1, 0}, 1200);
}
void BM_JitterBuffer_DelaySenderSlow100ppm(benchmark::State& s) {
    runScenario(s, {"sender clock 100 ppm slow, 20 minutes (every 60th second shown)", -100, -1, 0, -1, 0}, 1200);
}

} // namespace

BENCHMARK(BM_JitterBuffer_DelaySteady)->Iterations(1);
BENCHMARK(BM_JitterBuffer_DelayStall300ms)->Iterations(1);
BENCHMARK(BM_JitterBuffer_DelaySequenceJump)->Iterations(1);
BENCHMARK(BM_JitterBuffer_DelaySenderFast100ppm)->Iterations(1);
BENCHMARK(BM_JitterBuffer_DelaySenderSlow100ppm)->Iterations(1);

namespace {

void BM_JitterBuffer_PushPop(benchmark::State& state) {
    JitterBuffer jb(3, 50);
    uint16_t sequence = 0;
    RtpPacket p;
    p.payload.resize(160);
    for (int i = 0; i < 3; ++i) {
        p.sequence = sequence++;
        jb.push(p);
    }
    RtpPacket out;
    for (auto _ : state) {
        p.sequence = sequence++;
        jb.push(p);
        benchmark::DoNotOptimize(jb.pop(out));
        p.payload.swap(out.payload);
    }
}

} // namespace

BENCHMARK(BM_JitterBuffer_PushPop);
