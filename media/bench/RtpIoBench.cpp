// The RTP I/O worker under load: 1, 8 and 32 sessions on one service, each
// receiving and sending 50 packets per second (20 ms G.711). Reports the
// worker thread's CPU share, the interval between ticks of one session (p50,
// p99) and the latency from a packet's send to its handler (p50, p99).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/RtpSession.h"

using namespace qvsip;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

SocketAddress loopback(uint16_t port = 0) { return *SocketAddress::parse("127.0.0.1", port); }

void rtpWorkerLoad(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    const auto duration = std::chrono::seconds(3);
    for (auto _ : state) {
        RtpIoService service(RtpIoServiceConfig{32, 2, 10});
        std::vector<std::unique_ptr<RtpSession>> near, far;
        std::mutex mutex;
        std::vector<double> tickIntervalsUs;
        std::vector<double> latenciesUs;
        std::atomic<double> cpuStart{-1.0};
        std::atomic<double> cpuEnd{0.0};
        Clock::time_point lastTick{};
        for (int i = 0; i < sessions; ++i) {
            RtpSessionConfig nearConfig;
            nearConfig.ioMode = RtpIoMode::Shared;
            nearConfig.ioService = &service;
            RtpSessionConfig farConfig;
            farConfig.ioMode = RtpIoMode::None;
            near.push_back(std::make_unique<RtpSession>(std::move(nearConfig)));
            far.push_back(std::make_unique<RtpSession>(std::move(farConfig)));
            near.back()->openAt(loopback());
            far.back()->openAt(loopback());
            near.back()->setRemoteAddress(loopback(far.back()->localPort()));
            far.back()->setRemoteAddress(loopback(near.back()->localPort()));
            near.back()->setPacketHandler([&](const RtpPacket& packet) {
                if (packet.payload.size() < 8) return;
                int64_t sent = 0;
                std::memcpy(&sent, packet.payload.data(), sizeof sent);
                const double us = static_cast<double>(nowNs() - sent) / 1000.0;
                std::lock_guard lock(mutex);
                latenciesUs.push_back(us);
            });
        }
        // Session 0 measures the worker's cadence and CPU (its timer runs on the worker).
        near.front()->setTimerHandler([&](Clock::time_point now) {
            const double cpu = threadCpuSeconds();
            if (cpuStart.load() < 0) cpuStart = cpu;
            cpuEnd = cpu;
            if (lastTick != Clock::time_point{}) {
                tickIntervalsUs.push_back(std::chrono::duration<double, std::micro>(now - lastTick).count());
            }
            lastTick = now;
        });
        for (auto& s : near) s->start();

        const auto begin = Clock::now();
        auto next = begin;
        std::vector<uint8_t> payload(160, 0xD5);
        while (Clock::now() - begin < duration) {
            next += std::chrono::milliseconds(20);
            for (int i = 0; i < sessions; ++i) {
                const int64_t stamp = nowNs();
                std::memcpy(payload.data(), &stamp, sizeof stamp);
                far[static_cast<size_t>(i)]->sendNext(0, payload.data(), payload.size(), 160, false);
                near[static_cast<size_t>(i)]->sendNext(0, payload.data(), payload.size(), 160, false);
            }
            std::this_thread::sleep_until(next);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
        for (auto& s : near) s->stop();

        std::lock_guard lock(mutex);
        state.counters["worker_cpu_pct"] = 100.0 * (cpuEnd.load() - cpuStart.load()) / wall;
        state.counters["tick_p50_us"] = percentile(tickIntervalsUs, 0.50);
        state.counters["tick_p99_us"] = percentile(tickIntervalsUs, 0.99);
        state.counters["latency_p50_us"] = percentile(latenciesUs, 0.50);
        state.counters["latency_p99_us"] = percentile(latenciesUs, 0.99);
        state.counters["packets_in"] = static_cast<double>(latenciesUs.size());
    }
}

}  // namespace

BENCHMARK(rtpWorkerLoad)->Name("RtpWorker50ppsEachWay")->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);
