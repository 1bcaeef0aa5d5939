#pragma once

#include <memory>
#include <string>

#include "ua/UserAgentTypes.h"

namespace qvsip {

class MediaSession;

// The user agent's events.
// Thread: every operation is called on the user agent's EventLoop thread, one at
// a time and under no lock of the user agent; calls back into the UserAgent run
// inline. Implementations must return quickly: the whole SIP stack waits.
class UserAgentListener {
public:
    virtual ~UserAgentListener() = default;
    virtual void onRegistrationState(int lineId, RegistrationState state, int statusCode, const std::string& reason) {}
    virtual void onIncomingCall(const CallInfo& call) {}
    virtual void onCallState(const CallInfo& call, int statusCode, const std::string& reason) {}
    virtual void onCallMedia(const CallInfo& call, std::shared_ptr<MediaSession> media) {}
    virtual void onCallUpdated(const CallInfo& call) {}
    virtual void onDtmf(const CallInfo& call, char digit, int durationMs) {}
    virtual void onTransferStatus(const CallInfo& call, int statusCode, bool final) {}
    virtual void onTransferRequested(const CallInfo& transferredCall, const std::string& referTo, int newCallId) {}
    virtual void onSubscriptionState(const SubscriptionInfo& subscription) {}
    virtual void onNotify(const SubscriptionInfo& subscription, const std::string& contentType,
                          const std::string& body) {}
    virtual void onPresence(const SubscriptionInfo& subscription, const PresenceStatus& status) {}
    virtual void onUnsolicitedNotify(int lineId, const std::string& event, const std::string& contentType,
                                     const std::string& body) {}
    virtual bool onWatcherRequest(int lineId, const std::string& watcherUri) { return true; }
    virtual void onMessage(const MessageInfo& message) {}
    virtual void onMessageResult(int messageId, int statusCode, const std::string& reason) {}
};

}  // namespace qvsip
