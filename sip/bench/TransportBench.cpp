// SIP transport throughput on loopback: UDP datagrams received, parsed and
// stamped; TCP messages framed off one pipelined connection; and what 1,000
// idle connections cost the stream I/O thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/TcpSocket.h"
#include "foundation/UdpSocket.h"
#include "sip/StreamTransport.h"
#include "sip/UdpTransport.h"

namespace qvsip {
namespace {

using namespace std::chrono_literals;

std::string benchRequest(const char* transport, int n)
{
    return std::string("INVITE sip:bob@127.0.0.1 SIP/2.0\r\n") +
           "Via: SIP/2.0/" + transport + " 198.51.100.7:5060;branch=z9hG4bKbench" + std::to_string(n) + ";rport\r\n"
           "Max-Forwards: 70\r\n"
           "From: \"Alice\" <sip:alice@example.org>;tag=1928301774\r\n"
           "To: <sip:bob@example.org>\r\n"
           "Call-ID: a84b4c76e66710@pc33.example.org\r\n"
           "CSeq: 314159 INVITE\r\n"
           "Contact: <sip:alice@198.51.100.7:5060>\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: 0\r\n\r\n";
}

// Waits (bounded) until the counter reaches the target.
bool waitFor(const std::atomic<int64_t>& counter, int64_t target, std::chrono::milliseconds bound = 2000ms)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (counter.load(std::memory_order_acquire) < target) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

void quietLog()
{
    Logger::instance().setLevel(LogLevel::Error);
}

void BM_UdpReceiveParseStamp(benchmark::State& state)
{
    quietLog();
    std::atomic<int64_t> handled{0};
    UdpTransport transport;
    auto bind = *SocketAddress::parse("127.0.0.1", 0);
    if (!transport.start(bind, [&](SipMessage, const SipTarget&) { handled.fetch_add(1, std::memory_order_release); })) {
        state.SkipWithError("cannot start the UDP transport");
        return;
    }
    UdpSocket sender;
    sender.open(false);
    sender.bind(bind);
    const std::string datagram = benchRequest("UDP", 1);
    const int batch = static_cast<int>(state.range(0));
    int64_t sent = 0;
    int64_t lost = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) sender.sendTo(datagram.data(), datagram.size(), transport.localAddress());
        sent += batch;
        if (!waitFor(handled, sent)) {
            lost += sent - handled.load();
            sent = handled.load();
        }
    }
    state.SetItemsProcessed(handled.load());
    state.counters["lost"] = static_cast<double>(lost);
    transport.stop();
}
BENCHMARK(BM_UdpReceiveParseStamp)->Arg(64)->UseRealTime();

void BM_TcpPipelinedOneConnection(benchmark::State& state)
{
    quietLog();
    std::atomic<int64_t> handled{0};
    StreamTransport transport(TransportKind::TCP, StreamTransport::Config{});
    auto bind = *SocketAddress::parse("127.0.0.1", 0);
    if (!transport.start(bind, [&](SipMessage, const SipTarget&) { handled.fetch_add(1, std::memory_order_release); })) {
        state.SkipWithError("cannot start the TCP transport");
        return;
    }
    TcpSocket client;
    client.open(false);
    if (!client.connect(transport.localAddress(), 5000)) {
        state.SkipWithError("cannot connect");
        return;
    }
    const int batch = static_cast<int>(state.range(0));
    std::string chunk;
    for (int i = 0; i < batch; ++i) chunk += benchRequest("TCP", i);
    int64_t sent = 0;
    for (auto _ : state) {
        client.sendAll(chunk.data(), chunk.size(), 5000);
        sent += batch;
        if (!waitFor(handled, sent, 5000ms)) {
            state.SkipWithError("messages did not arrive");
            break;
        }
    }
    state.SetItemsProcessed(handled.load());
    state.SetBytesProcessed(static_cast<int64_t>(chunk.size()) * state.iterations());
    transport.stop();
}
BENCHMARK(BM_TcpPipelinedOneConnection)->Arg(64)->UseRealTime();

// 1,000 accepted connections that say nothing, from 50 loopback addresses so
// the per-address accept limit is not what is measured. Reported: the process
// CPU time per wall second while they idle (the I/O thread is the only one
// awake), and the delivery rate of single messages on one of them, each of
// which costs the I/O thread a poll over all 1,002 sockets.
void BM_TcpWithIdleConnections(benchmark::State& state)
{
    quietLog();
    const int idleCount = static_cast<int>(state.range(0));
    std::atomic<int64_t> handled{0};
    StreamTransport transport(TransportKind::TCP, StreamTransport::Config{});
    auto bind = *SocketAddress::parse("127.0.0.1", 0);
    if (!transport.start(bind, [&](SipMessage, const SipTarget&) { handled.fetch_add(1, std::memory_order_release); })) {
        state.SkipWithError("cannot start the TCP transport");
        return;
    }
    std::vector<std::unique_ptr<TcpSocket>> idle;
    for (int i = 0; i < idleCount; ++i) {
        auto socket = std::make_unique<TcpSocket>();
        socket->open(false);
        auto from = *SocketAddress::parse("127.0.0." + std::to_string(2 + i % 50), 0);
        if (!socket->bind(from) || !socket->connect(transport.localAddress(), 5000)) {
            state.SkipWithError("cannot open the idle connections");
            return;
        }
        idle.push_back(std::move(socket));
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (transport.connectionCount() < static_cast<size_t>(idleCount) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }

    auto wallStart = std::chrono::steady_clock::now();
    std::clock_t cpuStart = std::clock();
    std::this_thread::sleep_for(2s);
    double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

    TcpSocket active;
    active.open(false);
    active.connect(transport.localAddress(), 5000);
    const std::string message = benchRequest("TCP", 1);
    int64_t sent = 0;
    for (auto _ : state) {
        active.sendAll(message.data(), message.size(), 5000);
        ++sent;
        if (!waitFor(handled, sent, 5000ms)) {
            state.SkipWithError("message did not arrive");
            break;
        }
    }
    state.SetItemsProcessed(handled.load());
    state.counters["connections"] = static_cast<double>(transport.connectionCount());
    state.counters["idle_cpu_ms_per_s"] = 1000.0 * cpuSeconds / wallSeconds;
    transport.stop();
}
BENCHMARK(BM_TcpWithIdleConnections)->Arg(1000)->UseRealTime()->Iterations(2000);

} // namespace
} // namespace qvsip
