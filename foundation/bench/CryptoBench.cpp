// Throughput of the hashes and ciphers: the "MB" counter reads in 10^6 bytes
// per second. The 172-byte size is an SRTP packet of 20 ms G.711 with its
// header, the case that runs per packet; the large size shows the raw speed.
#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/Aes.h"
#include "foundation/HmacSha1.h"
#include "foundation/Md5.h"
#include "foundation/Sha1.h"

namespace qvsip {
namespace {

void reportThroughput(benchmark::State& state, size_t bytesPerIteration) {
    const double bytes = double(state.iterations()) * double(bytesPerIteration);
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MB"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void BM_Md5(benchmark::State& state) {
    const std::vector<uint8_t> data(size_t(state.range(0)), 0x5a);
    uint8_t digest[16];
    for (auto _ : state) {
        Md5 md5;
        md5.update(data.data(), data.size());
        md5.final(digest);
        benchmark::DoNotOptimize(digest);
    }
    reportThroughput(state, data.size());
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(172)->Arg(1500)->Arg(65536);

void BM_Sha1(benchmark::State& state) {
    const std::vector<uint8_t> data(size_t(state.range(0)), 0x5a);
    for (auto _ : state) {
        auto digest = sha1(data.data(), data.size());
        benchmark::DoNotOptimize(digest);
    }
    reportThroughput(state, data.size());
}
BENCHMARK(BM_Sha1)->Arg(64)->Arg(172)->Arg(1500)->Arg(65536);

// Key set once, as SRTP keeps one context per crypto context.
void BM_HmacSha1(benchmark::State& state) {
    const std::vector<uint8_t> data(size_t(state.range(0)), 0x5a);
    const uint8_t key[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    HmacSha1 hmac;
    hmac.setKey(key, sizeof key);
    for (auto _ : state) {
        auto mac = hmac.mac(data.data(), data.size());
        benchmark::DoNotOptimize(mac);
    }
    reportThroughput(state, data.size());
}
BENCHMARK(BM_HmacSha1)->Arg(64)->Arg(172)->Arg(1500)->Arg(65536);

// A fresh key per message, as STUN signs each message.
void BM_HmacSha1WithSetKey(benchmark::State& state) {
    const std::vector<uint8_t> data(size_t(state.range(0)), 0x5a);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (auto _ : state) {
        HmacSha1 hmac;
        hmac.setKey(key, sizeof key);
        auto mac = hmac.mac(data.data(), data.size());
        benchmark::DoNotOptimize(mac);
    }
    reportThroughput(state, data.size());
}
BENCHMARK(BM_HmacSha1WithSetKey)->Arg(100);

void BM_AesCtr(benchmark::State& state) {
    std::vector<uint8_t> data(size_t(state.range(0)), 0x5a);
    uint8_t key[32] = {};
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
    Aes aes;
    aes.setKey(key, size_t(state.range(1)));
    uint8_t iv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0, 0};
    for (auto _ : state) {
        aes.ctrXor(iv, data.data(), data.size());
        benchmark::ClobberMemory();
    }
    reportThroughput(state, data.size());
}
BENCHMARK(BM_AesCtr)->ArgNames({"bytes", "key"})->Args({172, 16})->Args({1500, 16})->Args({65536, 16})
    ->Args({65536, 32});

}  // namespace
}  // namespace qvsip
