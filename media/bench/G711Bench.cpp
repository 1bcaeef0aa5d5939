#include "media/G711Codec.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

std::vector<int16_t> testSignal() {
    std::vector<int16_t> pcm(160);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(12000 * std::sin(0.3 * static_cast<double>(i)) + 3000 * std::sin(0.05 * i));
    return pcm;
}

void encodeBench(benchmark::State& state, bool muLaw) {
    const qvsip::G711Codec codec(muLaw);
    const auto pcm = testSignal();
    std::vector<uint8_t> out;
    out.reserve(pcm.size());
    for (auto _ : state) {
        out.clear();
        codec.encode(pcm.data(), pcm.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * pcm.size()), benchmark::Counter::kIsRate);
}

void decodeBench(benchmark::State& state, bool muLaw) {
    const qvsip::G711Codec codec(muLaw);
    const auto pcm = testSignal();
    std::vector<uint8_t> payload;
    codec.encode(pcm.data(), pcm.size(), payload);
    std::vector<int16_t> out;
    out.reserve(payload.size());
    for (auto _ : state) {
        out.clear();
        codec.decode(payload.data(), payload.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * payload.size()), benchmark::Counter::kIsRate);
}

void BM_G711_EncodeUlaw(benchmark::State& s) { encodeBench(s, true); }
void BM_G711_EncodeAlaw(benchmark::State& s) { encodeBench(s, false); }
void BM_G711_DecodeUlaw(benchmark::State& s) { decodeBench(s, true); }
void BM_G711_DecodeAlaw(benchmark::State& s) { decodeBench(s, false); }

} // namespace

BENCHMARK(BM_G711_EncodeUlaw);
BENCHMARK(BM_G711_EncodeAlaw);
BENCHMARK(BM_G711_DecodeUlaw);
BENCHMARK(BM_G711_DecodeAlaw);
