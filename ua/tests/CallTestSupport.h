#pragma once

// Helpers of the call-control tests: calls put straight into a core, a
// listener that records what it is told, captured log lines and the SDP
// fixtures written by baresip.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/Random.h"
#include "media/IceCandidate.h"
#include "media/SdpSession.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"
#include "ua/UserAgentListener.h"
#include "ua/call/Call.h"

namespace qvsip::calltest {

using Call = UserAgent::Impl::Call;

// The SDP files of fixtures/baresip, by file name.
struct SdpFixture {
    std::string_view name;
    std::string_view text;
};
inline constexpr SdpFixture kBaresipSdp[] = {
#include "fixtures/baresip/BaresipSdp.inc"
};

inline std::string fixtureText(std::string_view name) {
    for (const auto& fixture : kBaresipSdp) {
        if (fixture.name == name) return std::string(fixture.text);
    }
    return {};
}

inline SdpSession fixture(std::string_view name) {
    std::string error;
    auto sdp = parseSdp(fixtureText(name), &error);
    return sdp ? *sdp : SdpSession{};
}

inline SdpSession parsed(const std::string& text) {
    auto sdp = parseSdp(text, nullptr);
    return sdp ? *sdp : SdpSession{};
}

// The ICE candidates an m-line names, those that parse.
inline std::vector<IceCandidate> sdpCandidates(const SdpMedia& media) {
    std::vector<IceCandidate> out;
    for (const auto& value : media.attributes("candidate")) {
        if (auto candidate = parseIceCandidate(value)) out.push_back(*candidate);
    }
    return out;
}

// A new call in the core's map, as the making of a call leaves it before the
// offer: an id, dialog identifiers and a UDP target on loopback.
inline Call& addCall(UserAgent::Impl& core, int lineId = -1) {
    auto call = std::make_unique<Call>();
    call->id = core.nextCallId++;
    call->lineId = lineId;
    call->callId = randomToken(24);
    call->localTag = randomToken(10);
    call->remoteTarget.hop.address = *SocketAddress::parse("127.0.0.1", 5060);
    Call& ref = *call;
    core.calls.emplace(ref.id, std::move(call));
    return ref;
}

// Loopback settings with the system's choice of SIP port and no DNS.
inline UserAgentConfig loopbackConfig() {
    UserAgentConfig config;
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.enableTcp = false;
    config.useDns = false;
    config.ice.includeLoopback = true;
    return config;
}

// Records every event; waits are bounded.
class RecordingListener : public UserAgentListener {
public:
    struct StateReport {
        CallInfo info;
        int statusCode = 0;
        std::string reason;
    };

    // onState runs outside the lock: it may call back into the core.
    void onCallState(const CallInfo& info, int statusCode, const std::string& reason) override {
        std::function<void(const CallInfo&)> hook;
        {
            std::lock_guard lock(mutex_);
            states.push_back({info, statusCode, reason});
            hook = onState;
            changed_.notify_all();
        }
        if (hook) hook(info);
    }
    void onCallMedia(const CallInfo& info, std::shared_ptr<MediaSession> session) override {
        std::lock_guard lock(mutex_);
        media.push_back(info);
        sessions.push_back(std::move(session));
        changed_.notify_all();
    }
    void onCallUpdated(const CallInfo& info) override {
        std::lock_guard lock(mutex_);
        updated.push_back(info);
        changed_.notify_all();
    }
    void onDtmf(const CallInfo& info, char digit, int durationMs) override {
        std::lock_guard lock(mutex_);
        digits.push_back({info.id, digit});
        changed_.notify_all();
    }

    // True when the condition held within the time.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, condition);
    }

    std::vector<StateReport> states;
    std::vector<CallInfo> media;
    std::vector<std::shared_ptr<MediaSession>> sessions;
    std::vector<CallInfo> updated;
    std::vector<std::pair<int, char>> digits;
    std::function<void(const CallInfo&)> onState;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// The "UA" lines logged while it lives, at Debug and above.
class LogCapture {
public:
    LogCapture() : previous_(Logger::instance().level()) {
        Logger::instance().setLevel(LogLevel::Debug);
        Logger::instance().setCallback([this](LogLevel level, const std::string& component, const std::string& text) {
            if (component != "UA") return;
            std::lock_guard lock(mutex_);
            lines_.push_back(text);
        });
    }
    ~LogCapture() {
        Logger::instance().setCallback({});
        Logger::instance().setLevel(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(std::string_view text) {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    LogLevel previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Polls a condition every few milliseconds; true when it held within the time.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace qvsip::calltest
