#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/SocketAddress.h"
#include "sip/TransportKind.h"
#include "ua/UserAgentConfig.h"
#include "ua/UserAgentListener.h"
#include "ua/UserAgentTypes.h"

namespace qvsip {

class MediaSession;

// The public face of the SIP user agent. Ids are positive integers from 1;
// -1 means failure.
// Thread: any. Every operation but start, stop, running and localAddress runs
// on the core's EventLoop thread and blocks its caller until the result is
// ready (inline when called on that thread or while the loop is stopped, when
// only one thread may use it). start and stop must not overlap other calls.
// Owner: the softphone engine. Destroying it shuts a started core down on the
// calling thread, then releases the core.
class UserAgent {
public:
    class Impl;

    explicit UserAgent(UserAgentConfig config);
    ~UserAgent();

    UserAgent(const UserAgent&) = delete;
    UserAgent& operator=(const UserAgent&) = delete;

    bool start();
    void stop();
    // The same, but the requests that end the run (BYE, CANCEL, un-SUBSCRIBE,
    // the PUBLISH that removes, the watchers' last NOTIFYs) and those still
    // under way (an un-REGISTER among them, not a REGISTER that registers)
    // are repeated and their challenges answered until each has its answer,
    // and the refusal of a call still ringing until its ACK, for at most
    // `wait`; nothing is waited for when none is under way.
    void stop(std::chrono::milliseconds wait);
    bool running() const;
    SocketAddress localAddress(TransportKind kind) const;

    void setListener(std::shared_ptr<UserAgentListener> listener);

    int addLine(const LineConfig& config);
    bool removeLine(int lineId);
    bool registerLine(int lineId);
    bool unregisterLine(int lineId);
    RegistrationState registrationState(int lineId) const;
    std::vector<int> lines() const;
    bool setPush(int lineId, const PushParams& params);
    PushSupport pushSupport(int lineId) const;

    int makeCall(int lineId, const std::string& target);
    bool answerCall(int callId);
    bool rejectCall(int callId, int status);
    bool hangupCall(int callId);
    bool holdCall(int callId);
    bool unholdCall(int callId);
    bool transferCall(int callId, const std::string& target);
    bool transferCallAttended(int callId, int otherCallId);
    bool sendDtmf(int callId, const std::string& digits, DtmfMethod method);
    std::optional<CallInfo> callInfo(int callId) const;
    std::vector<CallInfo> calls() const;
    std::shared_ptr<MediaSession> callMedia(int callId) const;

    int sendMessage(int lineId, const std::string& to, const std::string& text, const std::string& contentType);
    int subscribe(int lineId, const std::string& target, const std::string& event, int expires);
    bool unsubscribe(int id);
    std::optional<SubscriptionInfo> subscriptionInfo(int id) const;
    bool setPresence(int lineId, const PresenceStatus& status);
    std::vector<std::string> presenceWatchers(int lineId) const;

    // Runs task on the core's loop thread after delayMs, unless the agent has
    // stopped or restarted by then. False when the agent is not running.
    bool runLater(int64_t delayMs, std::function<void()> task);

    // The core, for tests that drive it directly on its loop.
    const std::shared_ptr<Impl>& core() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qvsip
