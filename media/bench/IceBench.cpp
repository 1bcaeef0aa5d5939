// STUN and ICE costs. "msgs" reads in messages per second; the loopback case
// reports the real time from startChecks to Completed on both agents.
#include <benchmark/benchmark.h>

#include <chrono>

#include "foundation/Logger.h"
#include "media/IceAgent.h"
#include "media/StunMessage.h"
#include "media/tests/IceLoopbackHarness.h"

namespace qvsip {
namespace {

const std::string kPassword = "abcdefghijklmnopqrstuvwx";

StunMessage makeCheck() {
    StunMessage request(StunClass::Request, kStunMethodBinding);
    request.addBytes(kStunUsername, "Rk7dPq2a:Zx81Lm0c");
    request.addUint32(kStunPriority, 0x6effffff);
    request.addUint64(kStunIceControlling, 0x0123456789abcdefull);
    request.addAttribute(kStunUseCandidate, {});
    return request;
}

// One connectivity check as the sender makes it: HMAC-SHA1 and CRC-32.
void BM_StunBuildCheck(benchmark::State& state) {
    const StunMessage request = makeCheck();
    for (auto _ : state) {
        auto bytes = request.serialize(kPassword, true);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["msgs"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StunBuildCheck);

// What the receiver does with it: parse, fingerprint, integrity.
void BM_StunVerifyCheck(benchmark::State& state) {
    const auto bytes = makeCheck().serialize(kPassword, true);
    for (auto _ : state) {
        auto parsed = StunMessage::parse(bytes.data(), bytes.size());
        bool ok = parsed && verifyStunFingerprint(bytes.data(), bytes.size(), false) &&
                  verifyStunIntegrity(bytes.data(), bytes.size(), kPassword);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["msgs"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StunVerifyCheck);

// Build and verify together: one check's full cost on both sides.
void BM_StunBuildAndVerify(benchmark::State& state) {
    StunMessage request = makeCheck();
    for (auto _ : state) {
        request.transactionId[0]++;
        const auto bytes = request.serialize(kPassword, true);
        auto parsed = StunMessage::parse(bytes.data(), bytes.size());
        bool ok = parsed && verifyStunFingerprint(bytes.data(), bytes.size(), true) &&
                  verifyStunIntegrity(bytes.data(), bytes.size(), kPassword);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["msgs"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StunBuildAndVerify);

// The RTP path's test on every media datagram.
void BM_IsStunPacket(benchmark::State& state) {
    uint8_t rtp[172] = {0x80, 0x00};
    for (auto _ : state) {
        bool stun = isStunPacket(rtp, sizeof rtp);
        benchmark::DoNotOptimize(stun);
    }
}
BENCHMARK(BM_IsStunPacket);

// A tick with nothing due: the per-10-ms cost of an idle call with ICE.
void BM_IceIdleTick(benchmark::State& state) {
    auto agent = std::make_shared<IceAgent>(IceConfig{}, 2, true,
                                            [](int, const uint8_t*, size_t, const SocketAddress&) { return true; });
    agent->gather({*SocketAddress::parse("192.0.2.10", 5000), *SocketAddress::parse("192.0.2.10", 5001)});
    auto now = std::chrono::steady_clock::now();
    for (auto _ : state) {
        agent->tick(now);
    }
}
BENCHMARK(BM_IceIdleTick);

// Two agents on loopback sockets, one controlling and one controlled, two
// components each: real time from startChecks to both agents Completed.
void BM_IceLoopbackChecksToCompleted(benchmark::State& state) {
    // The selection lines would flood the figures.
    const LogLevel level = Logger::instance().level();
    Logger::instance().setLevel(LogLevel::Warn);
    for (auto _ : state) {
        icetest::LoopbackEndpoint a(true, 2);
        icetest::LoopbackEndpoint b(false, 2);
        a.agent->gather(a.bases());
        b.agent->gather(b.bases());
        icetest::LoopbackPump pump(a, b);
        icetest::exchangeDescriptions(a, b);
        icetest::exchangeDescriptions(b, a);
        const auto start = std::chrono::steady_clock::now();
        a.agent->startChecks();
        b.agent->startChecks();
        const bool done = a.waitFor(IceState::Completed, std::chrono::seconds(10)) &&
                          b.waitFor(IceState::Completed, std::chrono::seconds(10));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!done) {
            state.SkipWithError("agents did not complete");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    Logger::instance().setLevel(level);
}
BENCHMARK(BM_IceLoopbackChecksToCompleted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace qvsip
