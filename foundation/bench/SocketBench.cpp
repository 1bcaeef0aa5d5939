// Loopback socket costs: one UDP datagram sent and received, and one
// pollReadable over the 32 sockets an RTP worker serves.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "foundation/SocketPoll.h"
#include "foundation/UdpSocket.h"

namespace qvsip {
namespace {

bool openLoopback(UdpSocket& socket) {
    return socket.open(false) && socket.bind(*SocketAddress::parse("127.0.0.1", 0));
}

void BM_UdpLoopbackSendReceive(benchmark::State& state) {
    UdpSocket a, b;
    if (!openLoopback(a) || !openLoopback(b)) {
        state.SkipWithError("no loopback sockets");
        return;
    }
    const SocketAddress to = b.localAddress();
    std::vector<uint8_t> payload(size_t(state.range(0)), 0x80);
    std::vector<uint8_t> buffer(2048);
    SocketAddress from;
    for (auto _ : state) {
        a.sendTo(payload.data(), payload.size(), to);
        benchmark::DoNotOptimize(b.recvFrom(buffer.data(), buffer.size(), from, 1000));
    }
    state.counters["datagrams"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UdpLoopbackSendReceive)->Arg(172)->Arg(1400)->UseRealTime();

void BM_PollReadable32(benchmark::State& state) {
    std::vector<std::unique_ptr<UdpSocket>> owned;
    std::vector<UdpSocket*> sockets;
    for (int i = 0; i < 32; ++i) {
        owned.push_back(std::make_unique<UdpSocket>());
        if (!openLoopback(*owned.back())) {
            state.SkipWithError("no loopback sockets");
            return;
        }
        sockets.push_back(owned.back().get());
    }
    // One socket always has a datagram waiting, so the poll returns at once.
    UdpSocket sender;
    openLoopback(sender);
    const uint8_t byte = 0;
    sender.sendTo(&byte, 1, sockets[17]->localAddress());
    std::vector<bool> ready;
    for (auto _ : state) benchmark::DoNotOptimize(pollReadable(sockets, 100, ready));
}
BENCHMARK(BM_PollReadable32);

}  // namespace
}  // namespace qvsip
