// The cost of converting one 10 ms block between an endpoint's mix format and
// the engine's 8 kHz mono, for each rate pair the device meets. "x_realtime"
// is how many seconds of audio one second of CPU converts.

#include "engine/audio/CaptureConverter.h"
#include "engine/audio/PlayoutConverter.h"
#include "engine/audio/Resampler.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using qvsoftphone::CaptureConverter;
using qvsoftphone::PlayoutConverter;

template <typename Sample>
std::vector<Sample> deviceTone(int rate, int channels, double scale) {
    const size_t frames = static_cast<size_t>(rate / 100);
    std::vector<Sample> out(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                static_cast<Sample>(scale * 0.5 * std::sin(2 * 3.141592653589793 * 1000 * i / rate));
    return out;
}

void perBlock(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                                                      benchmark::Counter::kIsRate);
}

void captureF32(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    int64_t blocks = 0;
    CaptureConverter converter(rate, channels, 8000, 80, [&](const short* pcm, size_t) {
        benchmark::DoNotOptimize(pcm);
        ++blocks;
    });
    const auto packet = deviceTone<float>(rate, channels, 1.0);
    const size_t frames = static_cast<size_t>(rate / 100);
    for (auto _ : state) converter.pushF32(packet.data(), frames);
    perBlock(state);
}

void captureS16(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    CaptureConverter converter(rate, 2, 8000, 80, [](const short* pcm, size_t) { benchmark::DoNotOptimize(pcm); });
    const auto packet = deviceTone<int16_t>(rate, 2, 32767.0);
    const size_t frames = static_cast<size_t>(rate / 100);
    for (auto _ : state) converter.pushS16(packet.data(), frames);
    perBlock(state);
}

void playoutF32(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    uint64_t n = 0;
    PlayoutConverter converter(rate, channels, 8000, 80, [&](short* out, size_t count) {
        for (size_t i = 0; i < count; ++i, ++n)
            out[i] = static_cast<short>(16000 * std::sin(2 * 3.141592653589793 * 1000 * static_cast<double>(n) / 8000));
    });
    const size_t frames = static_cast<size_t>(rate / 100);
    std::vector<float> buffer(frames * static_cast<size_t>(channels));
    for (auto _ : state) {
        converter.pullF32(buffer.data(), frames);
        benchmark::DoNotOptimize(buffer.data());
    }
    perBlock(state);
}

void playoutS16(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    PlayoutConverter converter(rate, 2, 8000, 80, [](short* out, size_t count) {
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<short>(i * 100);
    });
    const size_t frames = static_cast<size_t>(rate / 100);
    std::vector<int16_t> buffer(frames * 2);
    for (auto _ : state) {
        converter.pullS16(buffer.data(), frames);
        benchmark::DoNotOptimize(buffer.data());
    }
    perBlock(state);
}

// Building the filter table, once per stream open.
void filterTable(benchmark::State& state) {
    for (auto _ : state) {
        qvsoftphone::Resampler resampler;
        resampler.init(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 12);
        benchmark::DoNotOptimize(&resampler);
    }
}

} // namespace

// Arguments: device rate, channels. One iteration is one 10 ms block.
BENCHMARK(captureF32)->Name("BM_Capture_F32_to8k")->Args({48000, 2})->Args({44100, 2})->Args({48000, 1})
    ->Args({16000, 1})->Args({8000, 1});
BENCHMARK(captureS16)->Name("BM_Capture_S16_to8k")->Args({48000})->Args({44100});
BENCHMARK(playoutF32)->Name("BM_Playout_F32_from8k")->Args({48000, 2})->Args({44100, 2})->Args({16000, 1})
    ->Args({8000, 1});
BENCHMARK(playoutS16)->Name("BM_Playout_S16_from8k")->Args({48000})->Args({44100});
BENCHMARK(filterTable)->Name("BM_Resampler_FilterTable")->Args({48000, 8000})->Args({44100, 8000})
    ->Args({8000, 48000})->Args({8000, 44100});
