// SRTP protect + unprotect of one 172-byte RTP packet (12-byte header, 160
// bytes of G.711 audio) per suite; items/s is packets per second.
#include <benchmark/benchmark.h>

#include "media/RtpPacket.h"
#include "media/SrtpSession.h"

using namespace qvsip;

namespace {

void srtpRoundTrip(benchmark::State& state) {
    const auto suite = static_cast<SrtpSuite>(state.range(0));
    const SrtpKeys a = makeSrtpKeys(suite);
    const SrtpKeys b = makeSrtpKeys(suite);
    SrtpSession sender;
    SrtpSession receiver;
    if (!sender.start(a, b) || !receiver.start(b, a)) {
        state.SkipWithError("SRTP start failed");
        return;
    }
    RtpPacket packet;
    packet.ssrc = 0x12345678;
    packet.payload.assign(160, 0x55);
    uint16_t sequence = 0;
    std::vector<uint8_t> wire;
    wire.reserve(200);
    for (auto _ : state) {
        packet.sequence = sequence++;
        packet.timestamp += 160;
        wire.resize(packet.payload.size() + 12);
        packet.serializeTo(wire.data(), wire.size());
        if (!sender.protectRtp(wire) || !receiver.unprotectRtp(wire)) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 172);
    state.SetLabel(srtpSuiteName(suite));
}

}  // namespace

BENCHMARK(srtpRoundTrip)->Name("SrtpProtectUnprotect172")->DenseRange(0, 3);
