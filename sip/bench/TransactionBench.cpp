// Transaction layer: non-INVITE transactions per second against a sipp UAS on
// loopback with p50/p99 latency; the timer cost of one transaction beside
// 10,000 live ones.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/EventLoop.h"
#include "foundation/Logger.h"
#include "foundation/Random.h"
#include "foundation/UdpSocket.h"
#include "foundation/tests/PeerProcess.h"
#include "sip/SipTransactionLayer.h"
#include "sip/TransportTable.h"
#include "sip/UdpTransport.h"

namespace qvsip {
namespace {

using Clock = std::chrono::steady_clock;

double percentileOf(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

SipMessage options(const std::string& local, const std::string& remote, std::uint32_t n) {
    SipMessage m = SipMessage::makeRequest("OPTIONS", *SipUri::parse("sip:peer@" + remote));
    m.addHeader("Via", "SIP/2.0/UDP " + local + ";branch=" + newBranch());
    m.addHeader("Max-Forwards", "70");
    m.addHeader("From", "<sip:bench@" + local + ">;tag=" + randomToken(10));
    m.addHeader("To", "<sip:peer@" + remote + ">");
    m.addHeader("Call-ID", randomToken(24) + "@bench");
    m.addHeader("CSeq", std::to_string(n) + " OPTIONS");
    return m;
}

constexpr const char* kOptionsUas = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="bench options uas">
  <recv request="OPTIONS" />
  <send>
    <![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
</scenario>
)";

SocketAddress loopback(std::uint16_t port = 0) { return *SocketAddress::parse("127.0.0.1", port); }

// sipp answering every OPTIONS with 200, ended by its pid.
struct SippUas {
    SippUas() {
        const std::string scenario = peer.folder() + "/uas.xml";
        if (FILE* f = fopen(scenario.c_str(), "w")) {
            fputs(kOptionsUas, f);
            fclose(f);
        }
        {
            UdpSocket probe;
            probe.open(false);
            probe.bind(loopback());
            port = probe.localAddress().port();
        }
        if (!peer.start("/usr/bin/sipp", {"-sf", scenario, "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(port),
                                          "-nostdin"}))
            return;
        // Bounded wait until it listens.
        for (int i = 0; i < 1000; ++i) {
            if (test::udpPortListed(port)) {
                listening = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool ready() const { return listening && peer.running(); }
    test::PeerProcess peer{"sipp-bench"};
    std::uint16_t port = 0;
    bool listening = false;
};

// Keeps kWindow OPTIONS transactions in flight against sipp over UDP and
// measures each from sendRequest to its final response.
void BM_TransactionNonInviteAgainstSipp(benchmark::State& state) {
    if (!test::PeerProcess::installed("/usr/bin/sipp")) {
        state.SkipWithError("sipp is not installed");
        return;
    }
    SippUas sipp;
    if (!sipp.ready()) {
        state.SkipWithError("sipp did not start");
        return;
    }
    constexpr int kWindow = 32;
    constexpr int kPerIteration = 2000;
    EventLoop loop("qvsip-ua");
    loop.start();
    TransportTable table;
    std::unique_ptr<SipTransactionLayer> layer;
    auto udp = std::make_unique<UdpTransport>();
    udp->start(loopback(), [&](SipMessage message, const SipTarget& source) {
        loop.post([&, message = std::move(message), source] {
            if (layer) layer->onMessage(message, source);
        });
    });
    const std::string local = udp->localAddress().toString();
    const std::string remote = "127.0.0.1:" + std::to_string(sipp.port);
    table.set(std::move(udp));
    loop.invoke([&] { layer = std::make_unique<SipTransactionLayer>(loop, table, SipTimers{}); });
    SipTarget target;
    target.address = loopback(sipp.port);

    std::vector<double> latenciesUs;
    std::uint32_t cseq = 1;
    int timeouts = 0;
    for (auto _ : state) {
        std::promise<void> done;
        auto doneF = done.get_future();
        loop.invoke([&] {
            auto remaining = std::make_shared<int>(kPerIteration);
            auto started = std::make_shared<int>(0);
            auto next = std::make_shared<std::function<void()>>();
            *next = [&, remaining, started, next] {
                if (*started == kPerIteration) return;
                ++*started;
                const auto sentAt = Clock::now();
                layer->sendRequest(options(local, remote, cseq++), target,
                                   [&, remaining, next, sentAt](const SipMessage* r) {
                                       if (r && r->statusCode < 200) return;
                                       if (!r) ++timeouts;
                                       latenciesUs.push_back(
                                           std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
                                       if (--*remaining == 0) {
                                           *next = nullptr; // breaks the self-reference
                                           done.set_value();
                                           return;
                                       }
                                       loop.post([next] {
                                           if (*next) (*next)();
                                       });
                                   });
            };
            for (int i = 0; i < kWindow; ++i) (*next)();
        });
        if (doneF.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            state.SkipWithError("transactions did not finish");
            break;
        }
    }
    loop.invoke([&] { layer.reset(); });
    table.stopAll();
    loop.stop();
    state.SetItemsProcessed(state.iterations() * kPerIteration);
    state.counters["transactions_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPerIteration), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = percentileOf(latenciesUs, 0.50);
    state.counters["p99_us"] = percentileOf(latenciesUs, 0.99);
    state.counters["timeouts"] = timeouts;
}
BENCHMARK(BM_TransactionNonInviteAgainstSipp)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Sends nothing anywhere: the cost measured is the layer's and the loop's.
class NullTransport : public SipTransport {
public:
    TransportKind transport() const override { return TransportKind::UDP; }
    bool send(const SipMessage&, const SipTarget&) override { return true; }
    SocketAddress localAddress() const override { return {}; }
    void stop() override {}
};

// Counts the 503 refusals and sends nothing.
class CountingTransport : public NullTransport {
public:
    bool send(const SipMessage& message, const SipTarget&) override {
        if (!message.isRequest && message.statusCode == 503) ++refused;
        return true;
    }
    int refused = 0;
};

// One OPTIONS transaction from sendRequest (Timers E and F armed) to its 200
// (both cancelled, Timer K armed), with 10,000 other
// client transactions live, each with two pending timers.
void BM_TransactionTimersWith10000Live(benchmark::State& state) {
    EventLoop loop("qvsip-ua"); // not started: the layer runs inline here
    TransportTable table;
    table.set(std::make_unique<NullTransport>());
    SipTransactionLayer layer(loop, table, SipTimers{});
    SipTarget target;
    target.address = loopback(5060);
    for (std::uint32_t i = 0; i < 10000; ++i) layer.sendRequest(options("127.0.0.1:5070", "127.0.0.1:5060", i), target, nullptr);
    std::vector<SipMessage> requests;
    std::vector<SipMessage> finals;
    for (std::uint32_t i = 0; i < 1024; ++i) {
        requests.push_back(options("127.0.0.1:5070", "127.0.0.1:5060", i));
        finals.push_back(SipMessage::createResponse(requests.back(), 200, "", "t"));
    }
    std::size_t n = 0;
    for (auto _ : state) {
        const auto& request = requests[n % requests.size()];
        const auto key = layer.sendRequest(request, target, nullptr);
        layer.onMessage(finals[n % finals.size()], target);
        benchmark::DoNotOptimize(key);
        ++n;
        if (n % requests.size() == 0) {
            state.PauseTiming();
            layer.clear();
            for (std::uint32_t i = 0; i < 10000; ++i)
                layer.sendRequest(options("127.0.0.1:5070", "127.0.0.1:5060", i), target, nullptr);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["live"] = static_cast<double>(layer.clientCount());
}
BENCHMARK(BM_TransactionTimersWith10000Live);

// Resident memory of the process in bytes; 0 where /proc is not there.
std::size_t residentBytes() {
    std::size_t pages = 0;
    std::size_t resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// One valid 60 KB OPTIONS: half body, half headers that no response copies.
std::string floodOptions(int n) {
    std::string text = "OPTIONS sip:phone@127.0.0.1:5060 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKflood" + std::to_string(n) + ";rport=5070\r\n"
                       "Max-Forwards: 70\r\n"
                       "From: <sip:flood@127.0.0.1:5070>;tag=f" + std::to_string(n) + "\r\n"
                       "To: <sip:phone@127.0.0.1:5060>\r\n"
                       "Call-ID: flood-" + std::to_string(n) + "@127.0.0.1\r\n"
                       "CSeq: 1 OPTIONS\r\n"
                       "Content-Type: text/plain\r\n";
    for (int i = 0; i < 30; ++i) text += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
    const std::string body(30000, 'b');
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

// 5,000 valid 60 KB OPTIONS from one sender, each answered 200 as the user
// agent answers OPTIONS, all within Timer J: how many transactions live, the
// bytes each holds, and how far the process grows (run the row alone for
// that figure: memory that earlier rows freed is reused first).
void BM_ServerTransactionFlood(benchmark::State& state) {
    constexpr int kRequests = 5000;
    std::size_t live = 0;
    std::size_t held = 0;
    std::size_t growth = 0;
    int refused = 0;
    for (auto _ : state) {
        EventLoop loop("qvsip-ua"); // not started: the timers only wait
        TransportTable table;
        auto transport = std::make_unique<CountingTransport>();
        auto* counting = transport.get();
        table.set(std::move(transport));
        SipTarget source;
        source.address = loopback(5070);
        const LogLevel level = Logger::instance().level();
        Logger::instance().setLevel(LogLevel::Error); // the refusal warning is expected here
        const std::size_t before = residentBytes();
        auto layer = std::make_unique<SipTransactionLayer>(loop, table, SipTimers{});
        layer->requestHandler = [&](const SipMessage& r, const SipTarget&, const std::string& key) {
            SipMessage ok = SipMessage::createResponse(r, 200, "", "flood1");
            ok.addHeader("Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, PRACK, UPDATE, REFER, SUBSCRIBE, MESSAGE");
            ok.addHeader("Supported", "100rel, replaces, timer");
            ok.addHeader("Accept", "application/sdp");
            ok.addHeader("User-Agent", "Velmora Networks SIP SDK v5.0");
            layer->sendResponse(key, ok);
        };
        for (int i = 0; i < kRequests; ++i) {
            if (auto request = SipMessage::parse(floodOptions(i))) layer->onMessage(*request, source);
        }
        const std::size_t after = residentBytes();
        growth = after > before ? after - before : 0;
        live = layer->serverCount();
        held = layer->serverBytes();
        refused = counting->refused;
        layer.reset();
        Logger::instance().setLevel(level);
    }
    state.counters["live"] = static_cast<double>(live);
    state.counters["refused_503"] = refused;
    state.counters["held_bytes_per_transaction"] = live ? static_cast<double>(held) / static_cast<double>(live) : 0;
    state.counters["held_MB"] = static_cast<double>(held) / 1048576.0;
    state.counters["rss_growth_MB"] = static_cast<double>(growth) / 1048576.0;
}
BENCHMARK(BM_ServerTransactionFlood)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace qvsip
