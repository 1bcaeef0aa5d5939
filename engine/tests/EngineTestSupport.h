#pragma once

// What the engine tests share: a listener that records every event, a virtual
// device wired to a signal source and a recorder of what is played, call
// snapshots to feed the engine as the user agent would, and two media
// sessions joined over loopback.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/VirtualAudioDevice.h"
#include "engine/core/SoftphoneConfig.h"
#include "engine/core/SoftphoneEngine.h"
#include "engine/core/SoftphoneEngineImpl.h"
#include "engine/core/SoftphoneListener.h"
#include "engine/flat/Softphone.h"
#include "foundation/Logger.h"
#include "foundation/SocketAddress.h"
#include "media/MediaSession.h"
#include "media/RtpPortAllocator.h"
#include "media/RtpSession.h"
#include "media/SrtpKeys.h"
#include "media/SrtpSession.h"
#include "ua/UserAgent.h"
#include "ua/tests/ScriptedRegistrar.h"

#include "engine/tests/SignalAnalysis.h"
#include "media/tests/PlayoutJudge.h"

namespace qvsoftphone::test {

using namespace std::chrono_literals;
using qvsip::CallState;

// Generous for a loaded machine; every wait ends by then.
constexpr auto kBound = 10s;

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = kBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One engine event as a test reads it.
struct Event {
    Event(std::string k, CallInfo c = {}, std::string t = {})
        : kind(std::move(k)), call(std::move(c)), text(std::move(t)) {}

    std::string kind;
    CallInfo call;
    std::string text;
    int number = 0;
    bool flag = false;
    char digit = 0;
    RegistrationState state = RegistrationState::Unregistered;
};

// Records every event; events arrive on engine threads.
class EventLog : public SoftphoneListener {
public:
    void onRegistrationState(RegistrationState state, int statusCode, const std::string& reason) override {
        Event e{"registration"};
        e.state = state;
        e.number = statusCode;
        e.text = reason;
        add(e);
    }
    void onIncomingCall(const CallInfo& call) override { add({"incoming", call}); }
    void onCallState(const CallInfo& call, const std::string& reason) override {
        Event e{"state", call, reason};
        add(e);
    }
    void onCallUpdated(const CallInfo& call) override { add({"updated", call}); }
    void onDtmf(const CallInfo& call, char digit) override {
        Event e{"dtmf", call};
        e.digit = digit;
        add(e);
    }
    void onMessageResult(int messageId, int statusCode) override {
        Event e{"messageResult"};
        e.number = statusCode;
        add(e);
    }
    void onTransferStatus(const CallInfo& call, int statusCode, bool final) override {
        Event e{"transfer", call};
        e.number = statusCode;
        e.flag = final;
        add(e);
    }
    void onAudioError(const std::string& message) override { add({"audioError", {}, message}); }
    void onAudioStarted(const std::string& description) override { add({"audioStarted", {}, description}); }
    void onRecording(const std::string& path, bool active, RecordingEnd end) override {
        Event e{"recording", {}, path};
        e.flag = active;
        e.number = static_cast<int>(end);
        add(e);
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> of(const std::string& kind) const {
        std::vector<Event> out;
        for (const Event& e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    size_t count(const std::string& kind) const { return of(kind).size(); }
    // Waits (bounded) until n events of that kind have come.
    bool waitFor(const std::string& kind, size_t n = 1, std::chrono::milliseconds bound = kBound) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                                     [&](const Event& e) { return e.kind == kind; })) >= n;
        });
    }
    // Waits (bounded) until the call has been reported in that state.
    bool waitForState(int callId, CallState state, std::chrono::milliseconds bound = kBound) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            return std::any_of(events_.begin(), events_.end(), [&](const Event& e) {
                return e.kind == "state" && e.call.id == callId && e.call.state == state;
            });
        });
    }
    // The last snapshot of the call that any event carried.
    CallInfo lastOf(int callId) const {
        std::lock_guard lock(mutex_);
        CallInfo last;
        for (const Event& e : events_)
            if (e.call.id == callId) last = e.call;
        return last;
    }
    // Runs on every event, on the thread that raised it.
    void setHook(std::function<void(const Event&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

private:
    void add(const Event& e) {
        std::function<void(const Event&)> hook;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            hook = hook_;
        }
        changed_.notify_all();
        if (hook) hook(e);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::function<void(const Event&)> hook_;
};

// A SoftphoneCallback that records a flat handle's audio events into the
// EventLog given as its context.
inline void recordAudioEvents(void* context, const SoftphoneEvent* event) {
    auto* log = static_cast<EventLog*>(context);
    if (event->type == SoftphoneEventAudioStarted) log->onAudioStarted(event->text1);
    if (event->type == SoftphoneEventAudioError) log->onAudioError(event->text1);
}

// Every log line written while it lives (at Info and above unless told).
class LogCapture {
public:
    explicit LogCapture(qvsip::LogLevel level = qvsip::LogLevel::Info) : previous_(qvsip::Logger::instance().level()) {
        auto& log = qvsip::Logger::instance();
        log.setLevel(level);
        log.setCallback([this](qvsip::LogLevel, const std::string& component, const std::string& message) {
            std::lock_guard lock(mutex_);
            lines_.push_back("[" + component + "] " + message);
        });
    }
    ~LogCapture() {
        auto& log = qvsip::Logger::instance();
        log.setCallback(nullptr);
        log.setLevel(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) const {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    qvsip::LogLevel previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The two ends of a virtual device: a generator of captured samples (by
// sample index from 0) and a record of every played sample, with the blocks
// the playing media session excuses as starved when a probe of its counts is
// set.
class AudioTap {
public:
    using Generator = std::function<short(uint64_t index)>;
    // The media session that just played and its counts (none: nullptr).
    using Probe = std::function<std::pair<const void*, qvsip::PlayoutCounts>()>;

    void setGenerator(Generator generator) {
        std::lock_guard lock(mutex_);
        generator_ = std::move(generator);
    }
    VirtualAudioDevice::Source source() {
        return [this](short* block, size_t n) {
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < n; ++i) block[i] = generator_ ? generator_(captured_ + i) : short{0};
            captured_ += n;
        };
    }
    // Read on the device's thread right after each block is played, so the
    // counts are those of that very block.
    void setProbe(Probe probe) {
        std::lock_guard lock(mutex_);
        probe_ = std::move(probe);
    }
    VirtualAudioDevice::Sink sink() {
        return [this](const short* block, size_t n) {
            Probe probe;
            {
                std::lock_guard lock(mutex_);
                probe = probe_;
            }
            // Outside the tap's lock: the probe takes the session's locks,
            // under which a DTMF handler may ask the tap for its count.
            std::pair<const void*, qvsip::PlayoutCounts> probed;
            if (probe) probed = probe();
            {
                std::lock_guard lock(mutex_);
                played_.insert(played_.end(), block, block + n);
                if (probe) {
                    while (excused_.flags().size() + 1 < played_.size() / qvsip::test::kBlock)
                        excused_.add(nullptr, {});
                    excused_.add(probed.first, probed.second);
                }
            }
            changed_.notify_all();
        };
    }
    std::unique_ptr<VirtualAudioDevice> device() { return std::make_unique<VirtualAudioDevice>(source(), sink()); }

    uint64_t captured() const {
        std::lock_guard lock(mutex_);
        return captured_;
    }
    size_t playedCount() const {
        std::lock_guard lock(mutex_);
        return played_.size();
    }
    std::vector<short> played() const {
        std::lock_guard lock(mutex_);
        return played_;
    }
    // The samples played from index `from` on, once at least n of them came.
    std::vector<short> playedFrom(size_t from, size_t n, std::chrono::milliseconds bound = kBound) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return played_.size() >= from + n; })) return {};
        return std::vector<short>(played_.begin() + static_cast<std::ptrdiff_t>(from),
                                  played_.begin() + static_cast<std::ptrdiff_t>(from + n));
    }
    // The next n samples played after now.
    std::vector<short> nextPlayed(size_t n, std::chrono::milliseconds bound = kBound) const {
        return playedFrom(playedCount(), n, bound);
    }
    size_t playedBlocks() const { return playedCount() / qvsip::test::kBlock; }
    // Every sample played and what the probe said of each block.
    std::pair<std::vector<short>, qvsip::test::ExcusedBlocks> record() const {
        std::lock_guard lock(mutex_);
        return {played_, excused_};
    }
    // Waits (bounded) until the whole played record satisfies the condition.
    using Condition = std::function<bool(const std::vector<short>&, const qvsip::test::ExcusedBlocks&)>;
    bool waitFor(const Condition& condition, std::chrono::milliseconds bound = kBound) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return condition(played_, excused_); });
    }
    // Waits (bounded) until n blocks were played in all; false when they did not come.
    bool waitForBlocks(size_t n, std::chrono::milliseconds bound = kBound) const {
        return waitFor([n](const std::vector<short>& played, const qvsip::test::ExcusedBlocks&) {
            return played.size() >= n * qvsip::test::kBlock;
        }, bound);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Generator generator_;
    Probe probe_;
    uint64_t captured_ = 0;
    std::vector<short> played_;
    qvsip::test::ExcusedBlocks excused_;
};

// A probe of whichever media session the engine plays as its current call.
inline AudioTap::Probe currentMediaProbe(SoftphoneEngine::Impl& impl) {
    return [&impl]() -> std::pair<const void*, qvsip::PlayoutCounts> {
        const auto media = impl.currentMedia();
        if (!media) return {nullptr, {}};
        return {media.get(), media->playoutCounts()};
    };
}

inline AudioTap::Generator sineGenerator(double frequency, double amplitude) {
    return [=](uint64_t i) {
        return static_cast<short>(std::lround(amplitude * 32767 *
                                              std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 8000)));
    };
}

// A call snapshot as the user agent reports it.
inline CallInfo callInfo(int id, CallState state, bool incoming = false, bool localHold = false) {
    CallInfo call;
    call.id = id;
    call.lineId = 1;
    call.state = state;
    call.incoming = incoming;
    call.localHold = localHold;
    call.callId = "call-" + std::to_string(id) + "@test";
    call.remoteUri = "sip:peer" + std::to_string(id) + "@127.0.0.1";
    return call;
}

// The engine's configuration for tests: loopback, UDP only, no DNS, no
// registration, short SIP timers.
inline SoftphoneConfig loopbackConfig() {
    SoftphoneConfig config;
    config.ua = qvsip::test::loopbackConfig();
    config.line.user = "alice";
    return config;
}

// The SIP port the engine's user agent bound on UDP.
inline uint16_t sipPort(SoftphoneEngine& engine) {
    auto ua = engine.impl()->leaseUserAgent();
    return ua ? ua->localAddress(qvsip::TransportKind::UDP).port() : 0;
}

inline qvsip::RtpPortAllocator& testPorts() {
    static qvsip::RtpPortAllocator ports(42000, 42998);
    return ports;
}

// Two started media sessions sending to each other over loopback.
struct MediaPair {
    std::shared_ptr<qvsip::MediaSession> a;
    std::shared_ptr<qvsip::MediaSession> b;

    // With srtp, both directions are protected with AES_CM_128_HMAC_SHA1_80.
    static MediaPair make(qvsip::MediaSessionConfig config = {}, bool srtp = false) {
        auto open = [&] {
            qvsip::RtpSessionConfig rtp;
            rtp.rtcpEnabled = false;
            auto session = std::make_unique<qvsip::RtpSession>(std::move(rtp));
            session->open(testPorts(), "127.0.0.1");
            return session;
        };
        auto rtpA = open();
        auto rtpB = open();
        const qvsip::SocketAddress addressA = rtpA->rtpSocket().localAddress();
        const qvsip::SocketAddress addressB = rtpB->rtpSocket().localAddress();
        MediaPair pair;
        pair.a = std::make_shared<qvsip::MediaSession>(config, std::move(rtpA));
        pair.b = std::make_shared<qvsip::MediaSession>(config, std::move(rtpB));
        pair.a->setRemoteAddress(addressB);
        pair.b->setRemoteAddress(addressA);
        if (srtp) {
            const auto keysA = qvsip::makeSrtpKeys(qvsip::SrtpSuite::AesCm128HmacSha1_80);
            const auto keysB = qvsip::makeSrtpKeys(qvsip::SrtpSuite::AesCm128HmacSha1_80);
            auto srtpA = std::make_shared<qvsip::SrtpSession>();
            auto srtpB = std::make_shared<qvsip::SrtpSession>();
            srtpA->start(keysA, keysB);
            srtpB->start(keysB, keysA);
            pair.a->rtpSession().setSrtp(srtpA);
            pair.b->rtpSession().setSrtp(srtpB);
        }
        pair.a->start();
        pair.b->start();
        return pair;
    }
};

// Makes the pair's near session the engine's current call 1 and waits until
// the far session has decoded a second of what the engine sends; false when
// it did not come, or was not silence.
inline bool farEndHearsSilence(SoftphoneEngine& engine, MediaPair& media) {
    engine.impl()->onCallState(callInfo(1, CallState::Connected), 200, "OK");
    engine.impl()->onCallMedia(callInfo(1, CallState::Connected), media.a);
    size_t decoded = 0;
    bool silent = true;
    std::vector<int16_t> block(80);
    const bool heard = waitUntil([&] {
        const size_t n = media.b->readAudio(block.data(), block.size());
        decoded += n;
        for (size_t i = 0; i < n; ++i) silent = silent && block[i] == 0;
        return decoded >= 8000;
    });
    return heard && silent;
}

// The level and purity of a sine of known frequency in 8000 Hz samples.
struct ToneMeasure {
    double amplitude = 0;  // as a fraction of full scale
    double snrDb = 0;
};

inline ToneMeasure measureTone(const std::vector<short>& x, double frequency) {
    if (x.empty()) return {};
    const SineFit fit = fitSine(x, 0, x.size(), frequency, 8000, 1.0 / 32768);
    return {fit.amplitude, fit.residual > 0 ? fit.snrDb() : 200.0};
}

// Goertzel power of one frequency, normalised so a full-scale sine gives 1.
inline double goertzel(const std::vector<short>& x, double frequency) {
    const double w = 2 * std::numbers::pi * frequency / 8000;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (short v : x) {
        const double s0 = v / 32768.0 + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    const double n = static_cast<double>(x.size());
    return 4 * power / (n * n);
}

inline double rmsOf(const std::vector<short>& x) {
    double sum = 0;
    for (short v : x) sum += static_cast<double>(v) * v;
    return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size())) / 32768.0;
}

// What a working path always delivers, judged on 50 ms windows: a loaded
// machine starves playout now and then, which leaves a few windows short of
// sound; the median window is the steady part of the call.
inline double medianOf(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

inline ToneMeasure steadyTone(const std::vector<short>& x, double frequency) {
    std::vector<double> amplitudes, snrs;
    for (size_t from = 0; from + 400 <= x.size(); from += 400) {
        const ToneMeasure m = measureTone(std::vector<short>(x.begin() + static_cast<std::ptrdiff_t>(from),
                                                             x.begin() + static_cast<std::ptrdiff_t>(from + 400)),
                                          frequency);
        amplitudes.push_back(m.amplitude);
        snrs.push_back(m.snrDb);
    }
    return {medianOf(std::move(amplitudes)), medianOf(std::move(snrs))};
}

// The first block `farTap` played from `fromBlock` on that its session did not
// excuse and that carries the tone at its level; waits (bounded) for it.
inline std::optional<size_t> firstToneBlock(const AudioTap& farTap, double frequency, double amplitude,
                                            size_t fromBlock = 0) {
    std::optional<size_t> first;
    size_t next = fromBlock;
    farTap.waitFor([&](const std::vector<short>& played, const qvsip::test::ExcusedBlocks& excused) {
        const size_t blocks = std::min(played.size() / qvsip::test::kBlock, excused.size());
        for (; next < blocks; ++next) {
            if (excused.flags()[next]) continue;
            const auto fit = qvsip::test::fitTone(played, next * qvsip::test::kBlock,
                                                  (next + 1) * qvsip::test::kBlock, frequency);
            if (std::abs(db(fit.amplitude / amplitude)) < 1.0 && fit.snrDb() > 30) {
                first = next;
                return true;
            }
        }
        return false;
    });
    return first;
}

// Waits (bounded) until `farTap` has played `blocks` blocks from `fromBlock` on
// and, however many its session excused, `judged` it did not; the blocks
// played by then.
inline size_t awaitJudged(const AudioTap& farTap, size_t fromBlock, size_t blocks = 300,
                          size_t judged = qvsip::test::kJudgedToneBlocks) {
    size_t end = fromBlock;
    farTap.waitFor([&](const std::vector<short>& played, const qvsip::test::ExcusedBlocks& excused) {
        end = std::min(played.size() / qvsip::test::kBlock, excused.size());
        if (end < fromBlock + blocks) return false;
        return end - fromBlock - qvsip::test::countExcused(excused.flags(), fromBlock, end) >= judged;
    }, 3 * kBound);
    return end;
}

// Judges at least three seconds of what `farTap` played, from the block after
// the near end's tone was first heard on: every block, as judgeTone does.
inline std::string toneHeard(const AudioTap& farTap, double frequency, double amplitude) {
    const auto first = firstToneBlock(farTap, frequency, amplitude);
    if (!first) return "the tone was never heard";
    const size_t end = awaitJudged(farTap, *first + 1);
    const auto [played, excused] = farTap.record();
    return qvsip::test::judgeTone(played, excused.flags(), *first + 1, end, frequency, amplitude);
}

// A recording holds the sum of what the microphone took (the generator's
// samples) and what was played, sample by sample. Finds where it began in
// each, a whole block within [capturedFrom, capturedTo] and [playedFrom,
// playedTo], and compares every sample but the last two blocks, which
// stopping may leave unpaired. Empty when it holds, else the first difference.
inline std::string recordingHolds(const std::vector<short>& recording, const AudioTap::Generator& generator,
                                  const std::vector<short>& played, uint64_t capturedFrom, uint64_t capturedTo,
                                  size_t playedFrom, size_t playedTo) {
    constexpr size_t kBlock = qvsip::test::kBlock;
    if (recording.size() < 3 * kBlock) return "recording too short";
    const size_t judged = recording.size() - 2 * kBlock;
    auto expected = [&](uint64_t captured, size_t at, size_t k) {
        const int sum = generator(captured + k) + (at + k < played.size() ? played[at + k] : 0);
        return static_cast<short>(std::clamp(sum, -32768, 32767));
    };
    // Steady tones repeat: a start some periods off matches for a while and
    // parts at the first glitch of what was played. Only a start that holds
    // to the end counts; else the one that held longest is reported.
    std::string why = "no start matches";
    size_t longest = kBlock - 1;
    for (uint64_t c = capturedFrom / kBlock * kBlock; c <= capturedTo; c += kBlock) {
        for (size_t p = playedFrom / kBlock * kBlock; p <= playedTo; p += kBlock) {
            size_t k = 0;
            while (k < judged && recording[k] == expected(c, p, k)) ++k;
            if (k == judged) return "";
            if (k > longest) {
                longest = k;
                why = "sample " + std::to_string(k) + " of " + std::to_string(judged) + " is " +
                      std::to_string(recording[k]) + ", not " + std::to_string(expected(c, p, k));
            }
        }
    }
    return why;
}

} // namespace qvsoftphone::test
