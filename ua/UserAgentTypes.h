#pragma once

#include <cstdint>
#include <string>

#include "media/IceConfig.h"

namespace qvsip {

enum class CallState : int32_t {
    Calling = 0,
    Proceeding = 1,
    Ringing = 2,
    Incoming = 3,
    Connected = 4,
    Disconnecting = 5,
    Terminated = 6,
};

enum class DtmfMethod : int32_t {
    Auto = 0,
    Rfc4733 = 1,
    SipInfo = 2,
    InBand = 3,
};

enum class RegistrationState : int32_t {
    Unregistered = 0,
    Registering = 1,
    Registered = 2,
    Unregistering = 3,
    Failed = 4,
};

enum class SubscriptionState : int32_t {
    Pending = 0,
    Active = 1,
    Terminated = 2,
};

// Log names; values outside the enumeration print as the last state.
const char* toString(CallState state);
const char* toString(RegistrationState state);
const char* toString(SubscriptionState state);

// The snapshot of one call handed to listeners and callers.
struct CallInfo {
    int32_t id = -1;
    int32_t lineId = -1;
    CallState state = CallState::Terminated;
    bool incoming = false;
    std::string callId;
    std::string localUri;
    std::string remoteUri;
    std::string remoteDisplayName;
    std::string codec;
    int32_t statusCode = 0;
    std::string transport;
    bool localHold = false;
    bool remoteHold = false;
    bool srtp = false;
    bool ice = false;
    IceState iceState = IceState::New;
    int32_t replacesCallId = -1;
    int32_t referCallId = -1;
    int32_t sessionExpires = 0;
    bool sessionRefresher = false;
    int32_t sessionRefreshCount = 0;
    // A ringing call the caller cancelled with Reason "SIP;cause=200": the
    // person took it on another of their phones (RFC 3326).
    bool completedElsewhere = false;
    // An incoming call whose INVITE came from its line's own servers (its
    // registrar or proxy), not straight from a sender anyone could be.
    bool fromOwnServer = false;

    bool operator==(const CallInfo&) const = default;
};

struct SubscriptionInfo {
    int32_t id = -1;
    int32_t lineId = -1;
    std::string event;
    std::string target;
    SubscriptionState state = SubscriptionState::Pending;
    int32_t expires = 0;
    std::string reason;
    int32_t statusCode = 0;

    bool operator==(const SubscriptionInfo&) const = default;
};

// Why an ended subscription ended, in the user's words ("" while it goes on);
// the status code follows in brackets when a server's answer ended it.
std::string subscriptionEndText(const SubscriptionInfo& subscription);

struct PresenceStatus {
    bool open = true;
    std::string note;
    std::string activity;
    std::string entity;
    std::string contact;

    bool operator==(const PresenceStatus&) const = default;
};

struct MessageInfo {
    int32_t lineId = -1;
    int32_t callId = -1;
    std::string from;
    std::string fromName;
    std::string to;
    std::string contentType;
    std::string body;

    bool operator==(const MessageInfo&) const = default;
};

struct MessageSummary {
    bool messagesWaiting = false;
    std::string messageAccount;
    int32_t newMessages = 0;
    int32_t oldMessages = 0;
    int32_t newUrgent = 0;
    int32_t oldUrgent = 0;

    bool operator==(const MessageSummary&) const = default;
};

// RFC 8599 push parameters of a line.
struct PushParams {
    std::string provider;
    std::string prid;
    std::string param;
    bool pnsreg = false;

    bool operator==(const PushParams&) const = default;
};

// What the registrar announced about push in its last 2xx to REGISTER.
struct PushSupport {
    bool supported = false;
    int32_t refreshSeconds = 0;

    bool operator==(const PushSupport&) const = default;
};

}  // namespace qvsip
