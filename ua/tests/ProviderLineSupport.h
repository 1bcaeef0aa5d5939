#pragma once

// A phone whose line 1 is alice's account at a provider, as the challenge
// tests and the named-provider peer test set it up, and the waits they share
// on a call the provider brings: its hold and its end.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "CallTestSupport.h"
#include "ScriptedRegistrar.h"
#include "sip/tests/TransportTestSupport.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentConfig.h"
#include "ua/UserAgentListener.h"

namespace qvsip::providertest {

// Records what it is told, and the id of the last incoming call.
class IncomingListener : public calltest::RecordingListener {
public:
    void onIncomingCall(const CallInfo& info) override { incomingId = info.id; }
    std::atomic<int> incomingId{-1};
};

// alice's account at `domain` ("s3cret-pw"), through `proxy` when not empty.
inline LineConfig providerLine(const std::string& domain, const std::string& proxy, bool registers) {
    LineConfig line = test::lineTo(domain);
    line.proxy = proxy;
    line.registerEnabled = registers;
    return line;
}

// A started user agent with the line as line 1; ready once a line that
// registers is registered (bounded).
struct ProviderPhone {
    ProviderPhone(UserAgentConfig config, const LineConfig& line)
        : ua(std::move(config)), listener(std::make_shared<IncomingListener>()) {
        ua.setListener(listener);
        ready = ua.start() && ua.addLine(line) == 1 &&
                (!line.registerEnabled ||
                 test::waitUntil([&] { return ua.registrationState(1) == RegistrationState::Registered; },
                                 std::chrono::seconds(10)));
    }

    UserAgent ua;
    std::shared_ptr<IncomingListener> listener;
    bool ready = false;
};

// How the call's hold ended, once it is told: held, or (refused) undone. It
// may wait for the ACK of our 200 before it goes. None within the limit.
inline std::optional<bool> holdOutcome(calltest::RecordingListener& listener, int id,
                                       std::chrono::milliseconds limit) {
    std::optional<bool> held;
    listener.waitFor(
        [&] {
            for (const CallInfo& info : listener.updated) {
                if (info.id == id) held = info.localHold;
            }
            return held.has_value();
        },
        limit);
    return held;
}

// The call's report of its end; none within the limit.
inline std::optional<calltest::RecordingListener::StateReport> endOf(calltest::RecordingListener& listener, int id,
                                                                     std::chrono::milliseconds limit) {
    std::optional<calltest::RecordingListener::StateReport> end;
    listener.waitFor(
        [&] {
            for (const auto& report : listener.states) {
                if (report.info.id == id && report.info.state == CallState::Terminated) end = report;
            }
            return end.has_value();
        },
        limit);
    return end;
}

}  // namespace qvsip::providertest
