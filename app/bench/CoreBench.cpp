// From an engine event to the view model's update: the event handed to
// PhoneCore on an engine thread, carried to a UI thread of the host's, handled
// there and the snapshot the window draws taken again. Also the UI thread's
// own share: handling one event and taking the snapshot, without the hop.
// The engine is not started; the events are those a connected call brings
// (hold on, hold off), so the line and its texts change every time.

#include "app/core/PhoneCore.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using velphone::PhoneCore;

// A host whose UI thread runs each posted task and then takes the view
// snapshot, as the window does on every stateChanged.
class ThreadHost : public velphone::PhonePlatform {
public:
    ThreadHost() : ui_([this] { run(); }) {}
    ~ThreadHost() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        ui_.join();
    }
    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }
    void stateChanged() override { dirty_ = true; }
    std::string recordingsFolder() override { return {}; }

    void attach(PhoneCore* core) { core_.store(core); }
    // Bumped once the snapshot after a task has been taken.
    std::atomic<uint64_t> updates{0};
    Clock::time_point lastUpdate;

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            if (dirty_ && core_.load()) {
                dirty_ = false;
                benchmark::DoNotOptimize(core_.load()->viewState());
            }
            lastUpdate = Clock::now();
            updates.fetch_add(1, std::memory_order_release);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    bool dirty_ = false;
    std::atomic<PhoneCore*> core_{nullptr};
    std::thread ui_;
};

std::filesystem::path benchFolder() {
    std::random_device random;
    auto path = std::filesystem::temp_directory_path() / ("velmora-corebench-" + std::to_string(random()));
    std::filesystem::create_directories(path);
    return path;
}

// The core's data folder for the run, removed afterwards.
struct DataFolder {
    std::filesystem::path path = benchFolder();
    ~DataFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

void percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
}

void BM_CoreEngineEventToViewUpdate(benchmark::State& state) {
    DataFolder data;
    ThreadHost host;
    PhoneCore core(host, data.path.string(), softphoneCreateVirtual);
    host.attach(&core);
    // A connected call on line 1, made the way the engine reports one.
    core.deliverEvent(SoftphoneEventCallState, 1, 4, 200, 0, 0, "OK", "sip:200@127.0.0.1", nullptr);
    while (host.updates.load(std::memory_order_acquire) < 1) std::this_thread::yield();

    std::vector<double> micros;
    micros.reserve(1 << 16);
    int flags = 0;
    for (auto _ : state) {
        const uint64_t before = host.updates.load(std::memory_order_acquire);
        flags ^= 1;
        const auto start = Clock::now();
        core.deliverEvent(SoftphoneEventCallUpdated, 1, 0, 0, flags, 0, nullptr, nullptr, nullptr);
        while (host.updates.load(std::memory_order_acquire) == before) std::this_thread::yield();
        const double us = std::chrono::duration<double, std::micro>(host.lastUpdate - start).count();
        state.SetIterationTime(us / 1e6);
        if (micros.size() < micros.capacity()) micros.push_back(us);
    }
    percentiles(state, micros);
}
BENCHMARK(BM_CoreEngineEventToViewUpdate)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A host that runs nothing: the benchmark calls the UI-thread handler itself.
class QuietHost : public velphone::PhonePlatform {
public:
    void post(std::function<void()>) override {}
    void stateChanged() override {}
    std::string recordingsFolder() override { return {}; }
};

void BM_CoreHandleEventAndSnapshot(benchmark::State& state) {
    DataFolder data;
    QuietHost host;
    PhoneCore core(host, data.path.string(), softphoneCreateVirtual);
    velphone::EngineEvent connected;
    connected.type = SoftphoneEventCallState;
    connected.callId = 1;
    connected.value1 = 4;
    connected.text2 = "sip:200@127.0.0.1";
    core.onEvent(connected);
    velphone::EngineEvent updated;
    updated.type = SoftphoneEventCallUpdated;
    updated.callId = 1;
    for (auto _ : state) {
        updated.flags ^= 1;
        core.onEvent(updated);
        benchmark::DoNotOptimize(core.viewState());
    }
}
BENCHMARK(BM_CoreHandleEventAndSnapshot)->Unit(benchmark::kMicrosecond);

} // namespace
