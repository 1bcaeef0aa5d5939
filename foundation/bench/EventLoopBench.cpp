// Event loop: post-to-run latency with several producers; timer schedule and
// cancel with 100,000 timers pending.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/EventLoop.h"

namespace qvsip {
namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

// Each iteration: every producer posts kPerProducer tasks stamped with their
// posting time; the loop thread records how long each waited to run.
void BM_EventLoopPostToRun(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    constexpr int kPerProducer = 2000;
    EventLoop loop("bench");
    loop.start();
    std::vector<double> latenciesUs; // loop thread only while tasks run
    latenciesUs.reserve(1 << 20);
    for (auto _ : state) {
        std::atomic<int> remaining{producers * kPerProducer};
        std::promise<void> done;
        auto doneF = done.get_future();
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                for (int i = 0; i < kPerProducer; ++i) {
                    const auto posted = Clock::now();
                    loop.post([&, posted] {
                        latenciesUs.push_back(
                            std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
                        if (--remaining == 0) done.set_value();
                    });
                }
            });
        }
        for (auto& t : threads) t.join();
        doneF.wait();
    }
    loop.stop();
    state.SetItemsProcessed(state.iterations() * producers * kPerProducer);
    state.counters["p50_us"] = percentile(latenciesUs, 0.50);
    state.counters["p99_us"] = percentile(latenciesUs, 0.99);
}
BENCHMARK(BM_EventLoopPostToRun)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// One schedule and one cancel of a timer among 100,000 pending ones, on a
// running (idle) loop, so each schedule also wakes the loop thread.
void BM_EventLoopScheduleCancel(benchmark::State& state) {
    EventLoop loop("bench");
    for (int i = 0; i < 100000; ++i) loop.schedule(std::chrono::hours(1) + std::chrono::milliseconds(i), [] {});
    loop.start();
    std::int64_t delay = 0;
    for (auto _ : state) {
        const auto id = loop.schedule(std::chrono::minutes(30) + std::chrono::milliseconds(delay++ % 1000), [] {});
        benchmark::DoNotOptimize(loop.cancel(id));
    }
    loop.stop();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLoopScheduleCancel);

} // namespace
} // namespace qvsip
