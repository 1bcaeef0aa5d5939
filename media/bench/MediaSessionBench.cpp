#include "media/MediaSession.h"

#include "foundation/SocketAddress.h"
#include "foundation/UdpSocket.h"
#include "media/G711Codec.h"
#include "media/RtpPortAllocator.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

// CPU of one 10 ms block (80 samples at 8000 Hz) through the media session in
// each direction: capture (encode and, every second block, one RTP send over
// loopback) and playout (one jitter-buffer pop and decode every second block),
// with in-band detection on and off.

namespace {

using namespace qvsip;

RtpPortAllocator& benchAllocator() {
    static RtpPortAllocator pool(46000, 46998);
    return pool;
}

struct Fixture {
    UdpSocket sink;
    std::unique_ptr<MediaSession> session;

    explicit Fixture(bool inband) {
        sink.open(false);
        sink.bind(*SocketAddress::parse("127.0.0.1", 0));
        RtpSessionConfig rc;
        rc.ioMode = RtpIoMode::None;
        rc.rtcpEnabled = false;
        auto rtp = std::make_unique<RtpSession>(std::move(rc));
        rtp->open(benchAllocator(), "127.0.0.1");
        MediaSessionConfig config;
        config.inbandDtmfDetection = inband;
        session = std::make_unique<MediaSession>(config, std::move(rtp));
        session->setRemoteAddress(sink.localAddress());
        session->start();
    }
    void drainSink() {
        uint8_t buffer[2048];
        SocketAddress from;
        while (sink.recvFrom(buffer, sizeof buffer, from, 0) > 0) {
        }
    }
};

std::vector<int16_t> speechLike(size_t n) {
    std::vector<int16_t> pcm(n);
    for (size_t i = 0; i < n; ++i)
        pcm[i] = static_cast<int16_t>(6000 * std::sin(0.11 * i) + 2500 * std::sin(0.73 * i) + 800 * std::sin(1.9 * i));
    return pcm;
}

void BM_MediaSession_Capture10ms(benchmark::State& state) {
    Fixture f(false);
    const auto pcm = speechLike(80);
    int64_t blocks = 0;
    for (auto _ : state) {
        f.session->writeAudio(pcm.data(), pcm.size());
        if (++blocks % 64 == 0) {
            state.PauseTiming();
            f.drainSink();
            state.ResumeTiming();
        }
    }
    state.SetLabel("per 10 ms block");
}

void playout(benchmark::State& state, bool inband) {
    Fixture f(inband);
    const auto pcm = speechLike(160);
    RtpPacket packet;
    packet.payloadType = 0;
    G711Codec(true).encode(pcm.data(), pcm.size(), packet.payload);
    std::vector<int16_t> out(80);
    uint16_t sequence = 0;
    for (int i = 0; i < 3; ++i) {
        packet.sequence = sequence++;
        f.session->onRtpPacket(packet);
    }
    int64_t blocks = 0;
    for (auto _ : state) {
        // One packet arrives per 20 ms, as the RTP worker would deliver it.
        if (blocks++ % 2 == 0) {
            packet.sequence = sequence++;
            f.session->onRtpPacket(packet);
        }
        benchmark::DoNotOptimize(f.session->readAudio(out.data(), out.size()));
    }
    state.SetLabel(inband ? "per 10 ms block, in-band detection on" : "per 10 ms block");
}

void BM_MediaSession_Playout10ms(benchmark::State& state) { playout(state, false); }
void BM_MediaSession_Playout10msInbandDetection(benchmark::State& state) { playout(state, true); }

} // namespace

BENCHMARK(BM_MediaSession_Capture10ms);
BENCHMARK(BM_MediaSession_Playout10ms);
BENCHMARK(BM_MediaSession_Playout10msInbandDetection);
