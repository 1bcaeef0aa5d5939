// The engine's audio path: CPU per 10 ms block of one call's whole path
// (capture -> encode -> SRTP -> RTP over loopback -> receive -> SRTP ->
// jitter buffer -> decode -> playout, both ways), mouth-to-ear delay between
// two engines measured from their virtual devices' time stamps, CPU of the
// engines with one call over 10 s, and CPU of an idle started engine over
// 10 s.
//
// Until call control places calls, the call is two media sessions joined
// directly over loopback and handed to the two engines as the user agent
// would hand them a call's media; the rows say which ("wired" or "sip").

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/core/SoftphoneEngine.h"
#include "engine/core/SoftphoneEngineImpl.h"
#include "engine/tests/EngineTestSupport.h"

namespace qvsoftphone {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

double processCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Two engines joined by one SIP call over loopback with SRTP.
struct CallBetweenEngines {
    SoftphoneEngine a;
    SoftphoneEngine b;
    bool ready = false;

    CallBetweenEngines(std::unique_ptr<AudioDevice> deviceA, std::unique_ptr<AudioDevice> deviceB)
        : a(std::move(deviceA)), b(std::move(deviceB)) {
        SoftphoneConfig config = loopbackConfig();
        config.ua.srtpMode = 2;
        config.line.user = "alice";
        if (!a.start(config)) return;
        config.line.user = "bob";
        if (!b.start(config)) return;
        const int out = a.makeCall("sip:bob@127.0.0.1:" + std::to_string(sipPort(b)));
        if (out < 1) return;
        if (!waitUntil([&] { return b.impl()->ringingCall() != -1; })) return;
        b.answerCall(-1);
        ready = waitUntil([&] { return a.impl()->currentMedia() != nullptr && b.impl()->currentMedia() != nullptr; });
    }
    const char* label() const { return "sip"; }
};

// A device that never runs: the benchmark drives the engines' paths itself.
class SilentDevice final : public AudioDevice {
public:
    bool start(int, CaptureCallback, PlayoutCallback) override { return true; }
    void stop() override {}
    bool isRunning() const override { return true; }
    std::string name() const override { return "bench"; }
};

std::vector<short> speech(size_t n, double frequency) {
    std::vector<short> pcm(n);
    for (size_t i = 0; i < n; ++i)
        pcm[i] = static_cast<short>(8000 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 8000) +
                                    2000 * std::sin(0.73 * static_cast<double>(i)));
    return pcm;
}

// One 10 ms block of the call both ways, driven back to back: each engine's
// capture path sends, each engine's playout path plays what arrived. The
// receiving halves run on the RTP I/O threads, so the figure is the
// process's CPU time per block, all threads together.
void BM_Engine_CallPathPer10msBlock(benchmark::State& state) {
    CallBetweenEngines call(std::make_unique<SilentDevice>(), std::make_unique<SilentDevice>());
    if (!call.ready) {
        state.SkipWithError("no call between the engines");
        return;
    }
    const auto voiceA = speech(8000, 300);
    const auto voiceB = speech(8000, 520);
    std::vector<short> out(80);
    size_t at = 0;
    int64_t blocks = 0;
    const double before = processCpuMs();
    for (auto _ : state) {
        call.a.impl()->onCapture(voiceA.data() + at, 80);
        call.b.impl()->onCapture(voiceB.data() + at, 80);
        call.a.impl()->onPlayout(out.data(), 80);
        call.b.impl()->onPlayout(out.data(), 80);
        at = (at + 80) % voiceA.size();
        ++blocks;
    }
    const double cpuMs = processCpuMs() - before;
    state.counters["process_cpu_us_per_block"] = cpuMs * 1000 / static_cast<double>(std::max<int64_t>(blocks, 1));
    state.counters["per_engine_us"] = cpuMs * 500 / static_cast<double>(std::max<int64_t>(blocks, 1));
    state.SetLabel(std::string("both ends, SRTP, ") + call.label());
}
BENCHMARK(BM_Engine_CallPathPer10msBlock)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The engine's own share of a block, without the media stack: gain and the
// echo-test buffer on capture, the ring tone mixed on playout.
void BM_Engine_CaptureGainPer10msBlock(benchmark::State& state) {
    SoftphoneEngine engine(std::make_unique<SilentDevice>());
    engine.setMicGain(1.5f);
    const auto voice = speech(80, 300);
    auto& impl = *engine.impl();
    MediaPair media = MediaPair::make();
    impl.onCallState(callInfo(1, CallState::Connected), 200, "OK");
    impl.onCallMedia(callInfo(1, CallState::Connected), media.a);
    for (auto _ : state) impl.onCapture(voice.data(), voice.size());
    state.SetLabel("gain 1.5, encode and send");
}
BENCHMARK(BM_Engine_CaptureGainPer10msBlock)->Unit(benchmark::kMicrosecond);

void BM_Engine_RingTonePer10msBlock(benchmark::State& state) {
    ToneGenerator tone;
    tone.reset(ToneKind::Ring);
    std::vector<short> block(80);
    for (auto _ : state) {
        std::fill(block.begin(), block.end(), short{0});
        tone.mix(block.data(), block.size());
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_Engine_RingTonePer10msBlock)->Unit(benchmark::kNanosecond);

// Mouth to ear: engine A's microphone takes a short 1 kHz burst once a
// second; the time from the round whose capture block held its start to the
// round whose played block at engine B first holds it, on the two virtual
// devices' steady clocks.
struct Stamped {
    std::mutex mutex;
    std::vector<Clock::time_point> sent;
    std::vector<Clock::time_point> heard;
    uint64_t captured = 0;
    bool inBurst = false;
};

void BM_Engine_MouthToEarDelay(benchmark::State& state) {
    auto stamps = std::make_shared<Stamped>();
    auto source = [stamps](short* block, size_t n) {
        std::lock_guard lock(stamps->mutex);
        for (size_t i = 0; i < n; ++i) {
            const uint64_t at = stamps->captured + i;
            const bool burst = at % 8000 < 400;  // 50 ms of every second
            block[i] = burst ? static_cast<short>(16000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(at) / 8000)) : 0;
        }
        if (stamps->captured % 8000 == 0) stamps->sent.push_back(Clock::now());
        stamps->captured += n;
    };
    auto sink = [stamps](const short* block, size_t n) {
        int peak = 0;
        for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(block[i])));
        std::lock_guard lock(stamps->mutex);
        const bool loud = peak > 4000;
        if (loud && !stamps->inBurst) stamps->heard.push_back(Clock::now());
        stamps->inBurst = loud;
    };
    CallBetweenEngines call(std::make_unique<VirtualAudioDevice>(source, nullptr),
                            std::make_unique<VirtualAudioDevice>(nullptr, sink));
    if (!call.ready) {
        state.SkipWithError("no call between the engines");
        return;
    }
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(6));
    std::vector<double> delays;
    {
        std::lock_guard lock(stamps->mutex);
        // Pair each burst heard with the last one sent before it.
        for (const auto& heard : stamps->heard) {
            Clock::time_point sent{};
            for (const auto& s : stamps->sent)
                if (s <= heard) sent = s;
            if (sent != Clock::time_point{})
                delays.push_back(std::chrono::duration<double, std::milli>(heard - sent).count());
        }
    }
    std::sort(delays.begin(), delays.end());
    if (delays.empty()) {
        state.SkipWithError("no burst was heard");
        return;
    }
    state.counters["p50_ms"] = delays[delays.size() / 2];
    state.counters["max_ms"] = delays.back();
    state.counters["bursts"] = static_cast<double>(delays.size());
    state.SetLabel(call.label());
}
BENCHMARK(BM_Engine_MouthToEarDelay)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The process's CPU time while two engines carry one call for 10 s on
// virtual devices in real time (both ends of the call, with SRTP).
void BM_Engine_OneCallCpu10s(benchmark::State& state) {
    AudioTap tapA, tapB;
    tapA.setGenerator(sineGenerator(300, 0.3));
    tapB.setGenerator(sineGenerator(520, 0.3));
    CallBetweenEngines call(tapA.device(), tapB.device());
    if (!call.ready) {
        state.SkipWithError("no call between the engines");
        return;
    }
    tapA.nextPlayed(800);
    for (auto _ : state) {
        const double before = processCpuMs();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double cpu = processCpuMs() - before;
        state.counters["cpu_ms_per_10s_both_ends"] = cpu;
        state.counters["cpu_percent_of_a_core"] = cpu / 100.0;
        state.counters["cpu_us_per_block_both_ends"] = cpu * 1000 / 1000.0;
    }
    state.SetLabel(call.label());
}
BENCHMARK(BM_Engine_OneCallCpu10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// An engine started on loopback with no calls: its audio control thread
// waits, its user agent is idle, the device is closed.
void BM_Engine_IdleStartedCpu10s(benchmark::State& state) {
    SoftphoneEngine engine(std::make_unique<VirtualAudioDevice>(nullptr, nullptr));
    if (!engine.start(loopbackConfig())) {
        state.SkipWithError("engine did not start");
        return;
    }
    for (auto _ : state) {
        const double before = processCpuMs();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        state.counters["cpu_ms_per_10s"] = processCpuMs() - before;
    }
    state.SetLabel("run alone for the engine's own figure: RTP workers of earlier rows live on");
}
BENCHMARK(BM_Engine_IdleStartedCpu10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace qvsoftphone
