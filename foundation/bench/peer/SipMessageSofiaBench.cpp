// Our SIP message path against Debian's sofia-sip on the same five messages:
// parse alone (ours validates as its last step), and parse with serialise
// (ours: parse, validate, toString; sofia-sip: msg_make, msg_as_string).
// Each row runs forty rounds, ours and the peer's batch back to back in
// alternating order, and keeps each side's best round, so a busy moment on a
// shared machine hits both sides alike. The time column is ours per message;
// the label gives the ratio ours / sofia-sip, both times and the heap
// allocations per message of each side.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_protos.h>

#include "foundation/SipMessage.h"
#include "foundation/bench/SipBenchMessages.h"

// Every heap allocation of this program passes here, ours through operator
// new and the peer's through its memory homes, so both are counted alike.
// glibc lets a program replace malloc; the counting copy hands each call on
// to glibc's own allocator.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}

namespace {
thread_local uint64_t tHeapCalls = 0;
}  // namespace

extern "C" void* malloc(size_t size) noexcept {
    ++tHeapCalls;
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) noexcept {
    ++tHeapCalls;
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, size_t size) noexcept {
    ++tHeapCalls;
    return __libc_realloc(pointer, size);
}

extern "C" void free(void* pointer) noexcept { __libc_free(pointer); }

namespace {

using qvsip::SipMessage;
using Clock = std::chrono::steady_clock;

// Many short rounds rather than a few long ones: on a busy machine a batch
// that fits between two interruptions is what the best round keeps, and a
// millisecond fits far more often than several do.
constexpr int kRounds = 40;
constexpr double kBatchSeconds = 0.001;

void oursParse(const std::string& text) {
    auto message = SipMessage::parse(text);
    benchmark::DoNotOptimize(message);
}

void oursParseSerialise(const std::string& text) {
    auto message = SipMessage::parse(text);
    std::string wire = message->toString();
    benchmark::DoNotOptimize(wire);
}

void sofiaParse(const std::string& text) {
    msg_t* msg = msg_make(sip_default_mclass(), 0, text.data(), static_cast<ssize_t>(text.size()));
    benchmark::DoNotOptimize(msg);
    msg_destroy(msg);
}

void sofiaParseSerialise(const std::string& text) {
    msg_t* msg = msg_make(sip_default_mclass(), 0, text.data(), static_cast<ssize_t>(text.size()));
    size_t size = 0;
    char* wire = msg_as_string(msg_home(msg), msg, nullptr, 0, &size);
    benchmark::DoNotOptimize(wire);
    msg_destroy(msg);
}

// Whether both sides read the whole message without complaint, so neither
// side's time is that of an early failure.
bool bothAccept(const std::string& text) {
    if (!SipMessage::parse(text)) return false;
    msg_t* msg = msg_make(sip_default_mclass(), 0, text.data(), static_cast<ssize_t>(text.size()));
    if (msg == nullptr) return false;
    const sip_t* sip = sip_object(msg);
    const bool ok = sip != nullptr && sip->sip_error == nullptr && sip->sip_from != nullptr &&
                    sip->sip_to != nullptr && sip->sip_via != nullptr && sip->sip_cseq != nullptr &&
                    sip->sip_call_id != nullptr;
    msg_destroy(msg);
    return ok;
}

using Operation = void (*)(const std::string&);

double batchNanoseconds(Operation op, const std::string& text, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) op(text);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

double heapCallsPerMessage(Operation op, const std::string& text) {
    constexpr int kCount = 64;
    op(text);
    const uint64_t before = tHeapCalls;
    for (int i = 0; i < kCount; ++i) op(text);
    return static_cast<double>(tHeapCalls - before) / kCount;
}

void compare(benchmark::State& state, const std::string* text, Operation ours, Operation sofia) {
    if (!bothAccept(*text)) {
        state.SkipWithError("a side rejected the message");
        return;
    }
    const double probe = std::max(batchNanoseconds(ours, *text, 200), batchNanoseconds(sofia, *text, 200));
    const int count = std::max(1, static_cast<int>(kBatchSeconds * 1e9 / probe));
    double bestOurs = 1e300;
    double bestSofia = 1e300;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const bool oursFirst = round % 2 == 0;
            if (!oursFirst) bestSofia = std::min(bestSofia, batchNanoseconds(sofia, *text, count));
            bestOurs = std::min(bestOurs, batchNanoseconds(ours, *text, count));
            if (oursFirst) bestSofia = std::min(bestSofia, batchNanoseconds(sofia, *text, count));
        }
        state.SetIterationTime(bestOurs * 1e-9);
    }
    char label[160];
    std::snprintf(label, sizeof label, "ours/sofia-sip %.2f (%.0f / %.0f ns), heap allocations %.0f / %.0f",
                  bestOurs / bestSofia, bestOurs, bestSofia, heapCallsPerMessage(ours, *text),
                  heapCallsPerMessage(sofia, *text));
    state.SetLabel(label);
}

void BM_SipParseVsSofia(benchmark::State& state, const std::string* text) {
    compare(state, text, oursParse, sofiaParse);
}

void BM_SipParseSerialiseVsSofia(benchmark::State& state, const std::string* text) {
    compare(state, text, oursParseSerialise, sofiaParseSerialise);
}

using namespace qvsip::bench;

BENCHMARK_CAPTURE(BM_SipParseVsSofia, InviteWithSdp, &kInvite)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SipParseVsSofia, Register200, &kRegisterOk)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SipParseVsSofia, Ringing180, &kRinging)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SipParseVsSofia, Bye, &kBye)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SipParseVsSofia, NotifyMessageSummary, &kNotifySummary)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SipParseSerialiseVsSofia, InviteWithSdp, &kInvite)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SipParseSerialiseVsSofia, Register200, &kRegisterOk)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SipParseSerialiseVsSofia, Ringing180, &kRinging)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SipParseSerialiseVsSofia, Bye, &kBye)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SipParseSerialiseVsSofia, NotifyMessageSummary, &kNotifySummary)->Iterations(1)->UseManualTime();

}  // namespace
