// DNS: how many query-build + answer-parse rounds a second, and what the
// cache saves against a miss answered by a server on loopback.
#include <benchmark/benchmark.h>

#include <vector>

#include "sip/DnsClient.h"
#include "sip/tests/DnsScriptedServer.h"
#include "sip/tests/DnsTestMessages.h"

namespace qvsip {
namespace {

using dnstest::Datagram;
using dnstest::Wire;

// A typical answer to an SRV question: three records with compressed owners
// and two A records in the additional section.
std::vector<uint8_t> srvAnswer(uint16_t id) {
    Wire wire;
    wire.header(id, 0x8180, 1, 3, 0, 2).question("_sip._udp.example.com", kDnsTypeSrv);
    for (int i = 0; i < 3; ++i) {
        wire.u16(0xC00C).u16(kDnsTypeSrv).u16(1).u32(300);
        Wire data;
        data.u16(uint16_t(10 + i)).u16(50).u16(5060).name("sip" + std::to_string(i), 12 + 10);
        wire.u16(uint16_t(data.size()));
        wire.bytes.insert(wire.bytes.end(), data.bytes.begin(), data.bytes.end());
    }
    wire.a("sip0.example.com", 300, 192, 0, 2, 1).a("sip1.example.com", 300, 192, 0, 2, 2);
    return wire.bytes;
}

void BM_DnsBuildAndParse(benchmark::State& state) {
    const std::vector<uint8_t> answer = srvAnswer(0x4242);
    for (auto _ : state) {
        auto query = buildDnsQuery(0x4242, "_sip._udp.example.com", kDnsTypeSrv);
        benchmark::DoNotOptimize(query.data());
        auto response = parseDnsResponse(answer.data(), answer.size(), 0x4242, "_sip._udp.example.com", kDnsTypeSrv);
        benchmark::DoNotOptimize(response);
    }
    state.counters["rounds"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DnsBuildAndParse);

std::vector<Datagram> echoAnswer(const std::vector<uint8_t>& query) {
    return {{srvAnswer(dnstest::queryId(query.data()))}};
}

void BM_DnsCacheHit(benchmark::State& state) {
    dnstest::ScriptedDnsServer server(echoAnswer);
    DnsClient::Config config;
    config.nameservers = {server.address()};
    DnsClient client(config);
    client.query("_sip._udp.example.com", kDnsTypeSrv);
    for (auto _ : state) benchmark::DoNotOptimize(client.query("_sip._udp.example.com", kDnsTypeSrv));
    state.counters["queries"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DnsCacheHit);

void BM_DnsCacheMissLoopback(benchmark::State& state) {
    dnstest::ScriptedDnsServer server(echoAnswer);
    DnsClient::Config config;
    config.nameservers = {server.address()};
    config.cacheEnabled = false;
    DnsClient client(config);
    for (auto _ : state) benchmark::DoNotOptimize(client.query("_sip._udp.example.com", kDnsTypeSrv));
    state.counters["queries"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DnsCacheMissLoopback)->UseRealTime();

}  // namespace
}  // namespace qvsip
