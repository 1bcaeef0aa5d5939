// Calls on the wire: the time from makeCall to the INVITE on the network and
// to Connected against sipp answering at once (p50 and p99 over 1000 calls),
// the calls per second the core sustains against sipp, and the CPU one
// connected call costs with 50 RTP packets a second each way, plain and SRTP.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tests/PeerProcess.h"
#include "media/RtpPacket.h"
#include "media/SdesCrypto.h"
#include "media/SrtpKeys.h"
#include "media/SrtpSession.h"
#include "ua/tests/OutgoingTestSupport.h"

namespace qvsip {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* kSipp = "/usr/bin/sipp";

UserAgentConfig wireConfig() {
    Logger::instance().setLevel(LogLevel::Warn);
    UserAgentConfig config = outtest::callConfig();
    config.t1 = 500ms;
    config.t2 = 4000ms;
    config.maxCalls = 4096;
    return config;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// p50 and p99 of the samples, in microseconds, as counters.
void percentiles(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["calls"] = static_cast<double>(samples.size());
}

// The state reports of every call, by id, with the time they came.
class CallTimes : public UserAgentListener {
public:
    void onCallState(const CallInfo& info, int, const std::string&) override {
        {
            std::lock_guard lock(mutex_);
            reached_[info.id].insert(info.state);
            if (info.state == CallState::Connected) {
                connectedAt_[info.id] = Clock::now();
                connected_.push_back(info.id);
            }
            if (info.state == CallState::Terminated) ++terminated_;
        }
        changed_.notify_all();
    }

    bool waitState(int id, CallState state, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return reached_[id].count(state) != 0; });
    }
    Clock::time_point connectedAt(int id) {
        std::lock_guard lock(mutex_);
        return connectedAt_[id];
    }
    // The calls that connected since the last call, waiting (bounded) for one
    // to connect or another to end.
    std::vector<int> takeConnected(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound, [&] { return !connected_.empty() || terminated_ != seenTerminated_; });
        seenTerminated_ = terminated_;
        std::vector<int> taken;
        taken.swap(connected_);
        return taken;
    }
    size_t terminated() {
        std::lock_guard lock(mutex_);
        return terminated_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, std::set<CallState>> reached_;
    std::map<int, Clock::time_point> connectedAt_;
    std::vector<int> connected_;
    size_t terminated_ = 0;
    size_t seenTerminated_ = 0;
};

// sipp answering every INVITE at once with an SDP answer, until stopped.
struct SippAnswering {
    SippAnswering() : process("velmora-sipp-bench") {
        if (!test::PeerProcess::installed(kSipp)) return;
        const std::string scenario =
            (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/peer/call_out_answer_uas.xml")
                .string();
        port = test::freeLoopbackPort();
        const uint16_t media = test::freeLoopbackPort();
        process.start(kSipp, {"-sf", scenario, "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(port), "-mi",
                              "127.0.0.1", "-mp", std::to_string(media), "-timeout", "600s", "-nostdin",
                              "-max_recv_loops", "10000"});
        for (int i = 0; i < 500 && !test::udpPortListed(port); ++i) std::this_thread::sleep_for(10ms);
        ready = test::udpPortListed(port);
    }
    ~SippAnswering() { process.stop(); }

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port); }

    test::PeerProcess process;
    uint16_t port = 0;
    bool ready = false;
};

struct Agent {
    explicit Agent(const std::string& domain, UserAgentConfig config = wireConfig())
        : ua(std::move(config)), times(std::make_shared<CallTimes>()) {
        ua.setListener(times);
        ready = ua.start() && ua.addLine(outtest::lineFor(domain)) == 1;
    }
    UserAgent ua;
    std::shared_ptr<CallTimes> times;
    bool ready = false;
};

// ---- makeCall to the INVITE on the wire ----

// A bare socket takes each INVITE, notes when it arrived and refuses the
// call with 486, so the next one starts from an idle core.
void BM_MakeCallToInviteOnWire(benchmark::State& state) {
    constexpr int kCalls = 1000;
    UdpSocket wire;
    wire.open(false);
    wire.bind(*SocketAddress::parse("127.0.0.1", 0));
    Agent agent("127.0.0.1:" + std::to_string(wire.localAddress().port()));
    if (!agent.ready) {
        state.SkipWithError("user agent did not start");
        return;
    }
    std::vector<double> samples;
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        samples.clear();
        for (int i = 0; i < kCalls; ++i) {
            const auto start = Clock::now();
            const int id = agent.ua.makeCall(1, "bob");
            std::optional<SipMessage> invite;
            SocketAddress from;
            while (!invite && Clock::now() - start < 5s) {
                const int n = wire.recvFrom(buffer.data(), buffer.size(), from, 100);
                if (n <= 0) continue;
                auto message = SipMessage::parse(std::string_view(buffer.data(), static_cast<size_t>(n)));
                if (message && message->isRequest && message->method == "INVITE") invite = std::move(message);
            }
            const auto arrived = Clock::now();
            if (!invite) {
                state.SkipWithError("no INVITE");
                return;
            }
            samples.push_back(micros(arrived - start));
            const std::string refusal = SipMessage::createResponse(*invite, 486, "", "wire1").toString();
            wire.sendTo(refusal.data(), refusal.size(), from);
            agent.times->waitState(id, CallState::Terminated);
        }
        state.SetIterationTime(0);
    }
    percentiles(state, samples);
}
BENCHMARK(BM_MakeCallToInviteOnWire)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- makeCall to Connected against sipp ----

void BM_MakeCallToConnected(benchmark::State& state) {
    constexpr int kCalls = 1000;
    SippAnswering sipp;
    if (!sipp.ready) {
        state.SkipWithError("sipp is not available");
        return;
    }
    Agent agent(sipp.hostPort());
    std::vector<double> samples;
    for (auto _ : state) {
        samples.clear();
        for (int i = 0; i < kCalls; ++i) {
            const auto start = Clock::now();
            const int id = agent.ua.makeCall(1, "bob");
            if (id < 0 || !agent.times->waitState(id, CallState::Connected)) {
                state.SkipWithError("call did not connect");
                return;
            }
            samples.push_back(micros(agent.times->connectedAt(id) - start));
            agent.ua.hangupCall(id);
            agent.times->waitState(id, CallState::Terminated);
        }
        state.SetIterationTime(0);
    }
    percentiles(state, samples);
}
BENCHMARK(BM_MakeCallToConnected)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- calls per second ----

// Up to 32 calls at a time: each is hung up as soon as it connects (its media
// started), and a new one is made for every call that ends. The figure holds
// the whole life of a call: INVITE, 200, ACK, media start, BYE, media stop.
void BM_CallsPerSecond(benchmark::State& state) {
    constexpr size_t kCalls = 2000;
    constexpr size_t kWindow = 32;
    SippAnswering sipp;
    if (!sipp.ready) {
        state.SkipWithError("sipp is not available");
        return;
    }
    Agent agent(sipp.hostPort());
    double rate = 0;
    for (auto _ : state) {
        const size_t before = agent.times->terminated();
        size_t made = 0;
        const auto start = Clock::now();
        while (agent.times->terminated() - before < kCalls) {
            while (made < kCalls && made - (agent.times->terminated() - before) < kWindow) {
                if (agent.ua.makeCall(1, "bob") < 0) {
                    state.SkipWithError("makeCall refused");
                    return;
                }
                ++made;
            }
            for (int id : agent.times->takeConnected(100ms)) agent.ua.hangupCall(id);
            if (Clock::now() - start > 120s) {
                state.SkipWithError("calls did not end in time");
                return;
            }
        }
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        rate = static_cast<double>(kCalls) / std::chrono::duration<double>(elapsed).count();
    }
    state.counters["calls_per_second"] = rate;
}
BENCHMARK(BM_CallsPerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- CPU per connected call ----

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The far phone's media of one call: its RTP socket, where our RTP goes, and
// its SRTP when the call uses it.
struct FarMedia {
    UdpSocket socket;
    SocketAddress ours;
    std::shared_ptr<SrtpSession> srtp;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint64_t received = 0;
};

// The far phone of the CPU measurement, in this process: it answers our
// INVITEs (taking our SDES key and giving its own), sends 50 packets a
// second to each call and takes ours. Its own CPU is measured and left out.
class FarPhone {
public:
    explicit FarPhone(bool srtp)
        : srtp_(srtp), sip_([this](outtest::FarEnd& far, const SipMessage& request) { onRequest(far, request); }) {}
    ~FarPhone() { stopPump(); }

    std::string hostPort() const { return sip_.hostPort(); }

    void startPump() {
        pump_ = std::thread([this] {
            auto next = Clock::now();
            std::vector<uint8_t> payload(160, 0x55);
            std::vector<uint8_t> buffer(2048);
            while (!stop_) {
                {
                    std::lock_guard lock(mutex_);
                    if (measuring_ && markAt_ == 0) markAt_ = threadCpuSeconds();
                    for (auto& media : calls_) {
                        RtpPacket packet;
                        packet.payloadType = 0;
                        packet.sequence = media->sequence++;
                        packet.timestamp = media->timestamp += 160;
                        packet.ssrc = media->ssrc;
                        packet.payload = payload;
                        std::vector<uint8_t> bytes = packet.serialize();
                        if (media->srtp) media->srtp->protectRtp(bytes);
                        media->socket.sendTo(bytes.data(), bytes.size(), media->ours);
                        SocketAddress from;
                        while (media->socket.recvFrom(buffer.data(), buffer.size(), from, 0) > 0) ++media->received;
                    }
                    if (!measuring_ && markAt_ != 0) {
                        spent_ = threadCpuSeconds() - markAt_;
                        markAt_ = -1;
                    }
                }
                next += 20ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stopPump() {
        stop_ = true;
        if (pump_.joinable()) pump_.join();
    }
    void measure(bool on) {
        std::lock_guard lock(mutex_);
        measuring_ = on;
    }
    // The pump's CPU over the measured window, once it has closed.
    double pumpSeconds() {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (markAt_ < 0) return spent_;
            }
            std::this_thread::sleep_for(5ms);
        }
        return 0;
    }
    uint64_t receivedPackets() {
        std::lock_guard lock(mutex_);
        uint64_t total = 0;
        for (const auto& media : calls_) total += media->received;
        return total;
    }

private:
    void onRequest(outtest::FarEnd& far, const SipMessage& request) {
        if (request.method == "BYE") far.respond(request, 200);
        if (request.method != "INVITE") return;
        const std::optional<SdpSession> offer = parseSdp(request.body, nullptr);
        if (!offer || offer->media.empty()) return;
        const SdpMedia& audio = offer->media.front();
        auto media = std::make_unique<FarMedia>();
        media->socket.open(false);
        media->socket.bind(*SocketAddress::parse("127.0.0.1", 0));
        media->ours = *SocketAddress::parse(offer->connectionAddress(audio), audio.port);
        media->ssrc = random32();
        std::string crypto;
        if (srtp_) {
            const auto offered = parseCryptoAttribute(audio.attribute("crypto").value_or(""));
            if (!offered) return;
            SdesCrypto mine{offered->tag, makeSrtpKeys(offered->keys.suite), std::string()};
            media->srtp = std::make_shared<SrtpSession>();
            media->srtp->start(mine.keys, offered->keys);
            crypto = "a=crypto:" + formatCryptoAttribute(mine) + "\r\n";
        }
        const std::string sdp = "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                                std::to_string(media->socket.localAddress().port()) + " " + audio.proto +
                                " 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\n" + crypto;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(media));
        }
        far.respond(request, 200, "far1", {}, sdp);
    }

    const bool srtp_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<FarMedia>> calls_;
    bool measuring_ = false;
    double markAt_ = 0;
    double spent_ = 0;
    std::atomic<bool> stop_{false};
    std::thread pump_;
    outtest::FarEnd sip_;
};

// 20 connected calls; a 10 ms tick writes and reads one block of audio per
// call, as the engine's audio threads do, so each call sends 50 packets a
// second and plays out the 50 it receives. CPU of the process over 5 s,
// less the far phone's, per call.
void BM_CpuPerConnectedCall(benchmark::State& state) {
    constexpr int kCalls = 20;
    constexpr auto kWindow = 5s;
    const bool srtp = state.range(0) != 0;
    FarPhone far(srtp);
    UserAgentConfig config = wireConfig();
    config.srtpMode = srtp ? 1 : 0;
    Agent agent(far.hostPort(), config);
    std::vector<std::shared_ptr<MediaSession>> sessions;
    for (int i = 0; i < kCalls; ++i) {
        const int id = agent.ua.makeCall(1, "bob");
        if (id < 0 || !agent.times->waitState(id, CallState::Connected)) {
            state.SkipWithError("call did not connect");
            return;
        }
        sessions.push_back(agent.ua.callMedia(id));
        const auto info = agent.ua.callInfo(id);
        if (!sessions.back() || !info || info->srtp != srtp) {
            state.SkipWithError("media not as asked");
            return;
        }
    }
    far.startPump();

    std::atomic<bool> stop{false};
    std::thread tick([&] {
        std::vector<int16_t> pcm(80);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(0.785 * i));
        std::vector<int16_t> out(80);
        auto next = Clock::now();
        while (!stop) {
            for (const auto& session : sessions) {
                session->writeAudio(pcm.data(), pcm.size());
                session->readAudio(out.data(), out.size());
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });

    std::this_thread::sleep_for(1s);  // warm-up: jitter buffers filled, RTCP under way
    double perCall = 0;
    double farPps = 0;
    for (auto _ : state) {
        const uint64_t farBefore = far.receivedPackets();
        far.measure(true);
        const double cpuBefore = processCpuSeconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(kWindow);
        far.measure(false);
        const double cpu = processCpuSeconds() - cpuBefore;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double ours = cpu - far.pumpSeconds();
        perCall = ours / kCalls / seconds * 100.0;
        farPps = static_cast<double>(far.receivedPackets() - farBefore) / kCalls / seconds;
        state.SetIterationTime(seconds);
    }
    stop = true;
    tick.join();
    far.stopPump();
    state.SetLabel(srtp ? "SRTP" : "plain RTP");
    state.counters["cpu_percent_per_call"] = perCall;
    state.counters["sent_pps_per_call"] = farPps;
}
BENCHMARK(BM_CpuPerConnectedCall)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qvsip
