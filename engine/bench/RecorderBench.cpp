// The CPU a recording's writer thread spends: an hour of call audio (both
// sides in 10 ms blocks) fed as fast as the feeder can, and a few seconds fed
// at the real 10 ms rhythm, where every 250 ms batch pays for its header
// rewrite. The writer's share is the process's CPU minus the feeding
// thread's and minus what the threads that were there before (other
// benchmarks' workers) spent meanwhile; Linux clocks, the benchmark program
// is native only.

#include "engine/recording/WavRecorder.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds of every other thread of the process that lives now.
double otherThreadsCpuSeconds() {
    const auto self = std::to_string(syscall(SYS_gettid));
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        if (task.path().filename() == self) continue;
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = 0;
        if (schedstat >> ns) total += ns / 1e9;
    }
    return total;
}

std::string scratchFile() {
    std::random_device random;
    return (std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(random()) + ".wav")).string();
}

// Feeds `blocks` 10 ms blocks of both sides, pausing `pace` after each.
void record(benchmark::State& state, int blocks, std::chrono::microseconds pace) {
    std::vector<short> local(80), remote(80);
    for (size_t i = 0; i < 80; ++i) {
        local[i] = static_cast<short>(8000 * std::sin(2 * 3.141592653589793 * 440 * i / 8000.0));
        remote[i] = static_cast<short>(8000 * std::sin(2 * 3.141592653589793 * 1000 * i / 8000.0));
    }
    for (auto _ : state) {
        const std::string path = scratchFile();
        const double others0 = otherThreadsCpuSeconds();
        const double process0 = processCpuSeconds(), feeder0 = threadCpuSeconds();
        const auto wall0 = Clock::now();
        auto recorder = qvsoftphone::WavRecorder::create(path);
        if (!recorder) {
            state.SkipWithError("cannot create the recording");
            return;
        }
        auto next = Clock::now();
        for (int b = 0; b < blocks; ++b) {
            recorder->write(local.data(), local.size(), true);
            recorder->write(remote.data(), remote.size(), false);
            if (pace.count() > 0) {
                next += pace;
                std::this_thread::sleep_until(next);
            }
        }
        recorder->finish();
        const double feeder = threadCpuSeconds() - feeder0;
        const double process = processCpuSeconds() - process0;
        const double writer = process - feeder - (otherThreadsCpuSeconds() - others0);
        const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        const double audioSeconds = blocks * 0.01;
        recorder.reset();
        std::filesystem::remove(path);
        state.counters["audio_s"] = audioSeconds;
        state.counters["wall_s"] = wall;
        state.counters["feeder_cpu_ms"] = feeder * 1000;
        state.counters["writer_cpu_ms"] = writer * 1000;
        state.counters["writer_cpu_ms_per_audio_hour"] = writer * 1000 * 3600 / audioSeconds;
        state.counters["writer_core_%_in_real_time"] = writer / audioSeconds * 100;
    }
}

void BM_Recorder_HourFedFast(benchmark::State& state) {
    record(state, 360000, std::chrono::microseconds(0));
}

void BM_Recorder_RealTimeRhythm(benchmark::State& state) {
    record(state, 500, std::chrono::microseconds(10000));
}

} // namespace

BENCHMARK(BM_Recorder_HourFedFast)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Recorder_RealTimeRhythm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
