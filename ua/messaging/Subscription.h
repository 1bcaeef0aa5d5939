#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NameAddr.h"
#include "foundation/SipUri.h"
#include "sip/SipTarget.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {

// A peer's duration (subscription or publication expiry, retry-after) above
// this is taken as this: no grant keeps us silent for more than a day.
inline constexpr int32_t kMaxEventSeconds = 86400;

// One client subscription (RFC 6665): the dialog of its SUBSCRIBE and NOTIFY
// requests, its state and its timers.
// Thread: the core's EventLoop thread only.
// Owner: the core's subscriptions map; timers and completions carry the id and
// look the record up again, so destroying it only needs its timers cancelled.
struct UserAgent::Impl::Subscription {
    int32_t id = -1;
    int32_t lineId = -1;
    std::string event;
    SipUri target;
    int32_t expires = 3600;
    SubscriptionState state = SubscriptionState::Pending;
    std::string reason;
    int32_t lastStatus = 0;
    int32_t grantedExpires = 0;
    bool unsubscribing = false;
    bool dialogEstablished = false;
    std::string callId;
    std::string localTag;
    std::string remoteTag;
    NameAddr local;
    NameAddr remote;
    SipUri remoteTarget;
    std::vector<std::string> routeSet;
    // Where our first SUBSCRIBE went, and whether through the account's
    // servers: the dialog's first hop when no address of its own leads
    // elsewhere.
    DialogOrigin origin;
    uint32_t cseq = 0;
    // The CSeq of the notifier's last NOTIFY in the dialog; none before one.
    std::optional<uint32_t> remoteCSeq;
    SipTarget dialogTarget;
    std::vector<SipTarget> targets;
    uint64_t refreshTimer = 0;
    uint64_t terminationTimer = 0;
    // Timer N (RFC 6665 4.1.2.4): armed by the 2xx of a new dialog, stopped
    // by its first NOTIFY.
    uint64_t notifyTimer = 0;
    bool notified = false;
    // Restarts and retries of the current failing stretch.
    int32_t retries = 0;
    // The delay the refresh or restart timer was armed with (0 when none), so
    // tests can tell when the subscription acts next without waiting.
    int64_t refreshDelayMs = 0;
    // When the timer fires: a new subscription instead of a refresh.
    bool restartDue = false;
    // The end of the expiry last agreed; a failed refresh leaves it standing.
    std::chrono::steady_clock::time_point validUntil{};
    // The notifier accepted the watch once: a new SUBSCRIBE for it is a
    // restart, whose passing failures are retried as a refresh's are.
    bool accepted = false;
    // The moment the notifier's last Retry-After allows the next request.
    std::chrono::steady_clock::time_point retryNotBefore{};
};

// A parsed Subscription-State value. Numbers that are not durations (text,
// negative) read as -1; larger ones than kMaxEventSeconds as kMaxEventSeconds.
struct SubscriptionStateHeader {
    std::string state;
    std::string reason;
    int32_t expires = -1;
    int32_t retryAfter = -1;

    bool operator==(const SubscriptionStateHeader&) const = default;
};

SubscriptionStateHeader parseSubscriptionState(const std::string& value);

// "Pending", "Active", and "Terminated" for any other value.
const char* subscriptionStateName(SubscriptionState state);

// When to refresh a grant of `seconds`: half a minute before it runs out, or
// at four fifths of a grant of a minute or less (at least 500 ms); 0 for no
// grant.
int64_t eventRefreshDelayMs(int64_t seconds);

// The Record-Route values of a message in their order, one per route even when
// a header lists several.
std::vector<std::string> recordRouteValues(const SipMessage& message);

// RFC 3261 section 12.2.2 for a request in a subscription's dialog: false
// when its CSeq is below the dialog's remote CSeq (it gets 500 and changes
// nothing); otherwise it becomes the remote CSeq. An equal one that reached
// the core is a new request: the transaction layer absorbed retransmissions.
bool takeEventCSeq(std::optional<uint32_t>& remoteCSeq, const SipMessage& request);

// A duration a peer sent (Expires, Min-Expires): a decimal count of seconds,
// capped at kMaxEventSeconds; empty for text or a negative number.
std::optional<int32_t> peerDuration(std::string_view text);

// The Retry-After of a response in seconds (RFC 3261 section 20.33: a count,
// then maybe a comment and parameters); empty when it has none we can read.
std::optional<int32_t> retryAfterSeconds(const SipMessage* response);

// A failure that says nothing of the request: the server, or the way to it,
// is down for a while (408, or 5xx: RFC 3261 section 21.5).
bool isPassingFailure(int status);

}  // namespace qvsip
