// Parse (with validation) and serialise of typical messages, and framing of a
// pipelined stream fed whole and one byte at a time. Items are messages, so
// items_per_second is messages per second; the time column is per iteration.

#include <benchmark/benchmark.h>

#include <string>

#include "foundation/SipMessage.h"
#include "foundation/SipStreamParser.h"
#include "SipBenchMessages.h"

namespace {

using qvsip::SipMessage;
using qvsip::SipStreamParser;
using qvsip::bench::kInvite;
using qvsip::bench::kRegisterOk;

void parseValidateSerialise(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto message = SipMessage::parse(text);
        if (!message) {
            state.SkipWithError("message did not parse");
            break;
        }
        std::string wire = message->toString();
        benchmark::DoNotOptimize(wire);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_SipInviteWithSdpParseValidateSerialise(benchmark::State& state) { parseValidateSerialise(state, kInvite); }
BENCHMARK(BM_SipInviteWithSdpParseValidateSerialise);

void BM_SipRegister200ParseValidateSerialise(benchmark::State& state) { parseValidateSerialise(state, kRegisterOk); }
BENCHMARK(BM_SipRegister200ParseValidateSerialise);

constexpr int kPipelined = 1000;

std::string pipelinedStream() {
    std::string stream;
    for (int i = 0; i < kPipelined; ++i) stream += (i % 2 == 0) ? kInvite : kRegisterOk;
    return stream;
}

void frame(benchmark::State& state, size_t chunk) {
    const std::string stream = pipelinedStream();
    for (auto _ : state) {
        SipStreamParser parser;
        int framed = 0;
        for (size_t pos = 0; pos < stream.size(); pos += chunk) {
            parser.feed(stream.data() + pos, std::min(chunk, stream.size() - pos));
            while (auto message = parser.next()) {
                benchmark::DoNotOptimize(message);
                ++framed;
            }
        }
        if (framed != kPipelined) {
            state.SkipWithError("not every message was framed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPipelined);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}

void BM_SipStreamFraming1000FedWhole(benchmark::State& state) { frame(state, pipelinedStream().size()); }
BENCHMARK(BM_SipStreamFraming1000FedWhole)->Unit(benchmark::kMillisecond);

void BM_SipStreamFraming1000FedByteByByte(benchmark::State& state) { frame(state, 1); }
BENCHMARK(BM_SipStreamFraming1000FedByteByByte)->Unit(benchmark::kMillisecond);

}  // namespace
