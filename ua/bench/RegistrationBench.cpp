// Registration against sipp on loopback: the REGISTER round trip of one line
// (p50/p99), registrations per second of 100 lines, and what a started user
// agent with one registered line costs while idle: resident memory and CPU
// time over 10 s (nothing should poll).

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/tests/PeerProcess.h"
#include "ua/UserAgent.h"

namespace qvsip {
namespace {

using Clock = std::chrono::steady_clock;

const char* kSipp = "/usr/bin/sipp";

// The peer tests' registrar scenario, which accepts every REGISTER of a line
// for the line's whole life.
std::string acceptScenario() {
    return (std::filesystem::path(__FILE__).parent_path() / "../tests/peer/register_accept_uas.xml").string();
}

// sipp answering every REGISTER with 200, ended by its pid.
struct SippRegistrar {
    SippRegistrar() {
        port = test::freeLoopbackPort();
        if (port == 0 || !std::filesystem::exists(acceptScenario())) return;
        if (!peer.start(kSipp, {"-sf", acceptScenario(), "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(port),
                                "-l", "10000", "-nostdin"}))
            return;
        for (int i = 0; i < 1000 && !listening; ++i) {
            listening = test::udpPortListed(port);
            if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool ready() const { return listening && peer.running(); }
    std::string domain() const { return "127.0.0.1:" + std::to_string(port); }

    test::PeerProcess peer{"velmora-sipp-registrar-bench"};
    uint16_t port = 0;
    bool listening = false;
};

// Counts Registered reports; anything else is counted as a failure.
class CountingListener : public UserAgentListener {
public:
    void onRegistrationState(int, RegistrationState state, int, const std::string&) override {
        {
            std::lock_guard lock(mutex_);
            (state == RegistrationState::Registered ? registered_ : failed_)++;
        }
        changed_.notify_all();
    }
    // Waits (bounded) until n Registered reports have come in all.
    bool waitRegistered(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return registered_ >= n; });
    }
    size_t failed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t registered_ = 0;
    size_t failed_ = 0;
};

UserAgentConfig benchConfig() {
    UserAgentConfig config;
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.enableTcp = false;
    config.useDns = false;
    return config;
}

LineConfig benchLine(const std::string& domain, int n) {
    LineConfig line;
    line.user = "bench" + std::to_string(n);
    line.domain = domain;
    return line;
}

// Quiet while measuring: every registration would print an Info line.
struct QuietLog {
    QuietLog() : old(Logger::instance().level()) { Logger::instance().setLevel(LogLevel::Warn); }
    ~QuietLog() { Logger::instance().setLevel(old); }
    LogLevel old;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// A started user agent with `lines` lines registered at sipp; empty with a
// skip message when sipp is missing or does not come up.
struct RegisteredAgent {
    RegisteredAgent(benchmark::State& state, int lines) {
        if (!test::PeerProcess::installed(kSipp)) {
            state.SkipWithError("sipp is not installed: registration benchmarks skipped");
            return;
        }
        if (!sipp.ready()) {
            state.SkipWithError("sipp did not start");
            return;
        }
        ua = std::make_unique<UserAgent>(benchConfig());
        ua->setListener(listener);
        if (!ua->start()) {
            state.SkipWithError("the user agent did not start");
            return;
        }
        for (int i = 0; i < lines; ++i) ids.push_back(ua->addLine(benchLine(sipp.domain(), i)));
        if (!listener->waitRegistered(ids.size()) || listener->failed() != 0) {
            state.SkipWithError("the lines did not register");
            ua.reset();
        }
    }
    ~RegisteredAgent() {
        ua.reset();
        sipp.peer.stop();
    }
    bool ready() const { return ua != nullptr; }

    QuietLog quiet;
    SippRegistrar sipp;
    std::shared_ptr<CountingListener> listener = std::make_shared<CountingListener>();
    std::unique_ptr<UserAgent> ua;
    std::vector<int> ids;
};

// One line: registerLine from the caller's thread to the Registered report.
void BM_RegisterRoundTripAgainstSipp(benchmark::State& state) {
    RegisteredAgent agent(state, 1);
    if (!agent.ready()) return;
    constexpr int kPerIteration = 500;
    std::vector<double> roundTripsUs;
    size_t registered = 1;
    bool answered = true;
    for (auto _ : state) {
        for (int i = 0; i < kPerIteration && answered; ++i) {
            const auto start = Clock::now();
            agent.ua->registerLine(agent.ids[0]);
            answered = agent.listener->waitRegistered(++registered);
            roundTripsUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        if (!answered) {
            state.SkipWithError("a REGISTER was not answered");
            break;
        }
    }
    state.counters["p50_us"] = percentile(roundTripsUs, 0.50);
    state.counters["p99_us"] = percentile(roundTripsUs, 0.99);
    state.counters["failures"] = static_cast<double>(agent.listener->failed());
}
BENCHMARK(BM_RegisterRoundTripAgainstSipp)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);

// 100 lines re-register at once; the rate counts the Registered reports.
void BM_RegistrationsPerSecond100Lines(benchmark::State& state) {
    constexpr int kLines = 100;
    RegisteredAgent agent(state, kLines);
    if (!agent.ready()) return;
    size_t registered = kLines;
    for (auto _ : state) {
        for (int id : agent.ids) agent.ua->registerLine(id);
        registered += kLines;
        if (!agent.listener->waitRegistered(registered)) {
            state.SkipWithError("the lines did not register again");
            break;
        }
    }
    state.counters["registrations_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kLines), benchmark::Counter::kIsRate);
    state.counters["failures"] = static_cast<double>(agent.listener->failed());
}
BENCHMARK(BM_RegistrationsPerSecond100Lines)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Resident set size of this process in KiB (Linux), 0 when unknown.
double residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
}

// Heap bytes in use over all arenas, in KiB: unlike the resident size it
// does not depend on what earlier benchmarks left to reuse.
double heapInUseKiB() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / 1024.0;
}

double processCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// What a started user agent with one registered line adds to the process:
// resident size (exact only when run alone) and heap in use.
void BM_ResidentMemoryOneRegisteredLine(benchmark::State& state) {
    const double rssBefore = residentKiB();
    const double heapBefore = heapInUseKiB();
    RegisteredAgent agent(state, 1);
    if (!agent.ready()) return;
    for (auto _ : state) {
        state.counters["rss_kib"] = residentKiB();
        state.counters["rss_added_kib"] = residentKiB() - rssBefore;
        state.counters["heap_added_kib"] = heapInUseKiB() - heapBefore;
    }
}
BENCHMARK(BM_ResidentMemoryOneRegisteredLine)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// CPU time of the whole process while the user agent sits idle for 10 s with
// one registered line (its refresh is an hour away); the benchmark's own
// thread sleeps.
void BM_IdleCpuOneRegisteredLine10s(benchmark::State& state) {
    RegisteredAgent agent(state, 1);
    if (!agent.ready()) return;
    for (auto _ : state) {
        const double before = processCpuMs();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        state.counters["cpu_ms_per_10s"] = processCpuMs() - before;
    }
}
BENCHMARK(BM_IdleCpuOneRegisteredLine10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qvsip
