#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NameAddr.h"
#include "foundation/SipUri.h"
#include "sip/DigestAuthenticator.h"
#include "sip/SipTarget.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {

// A line accepts at most this many presence watchers; a further SUBSCRIBE
// gets 503 with Retry-After, so a flood of subscriptions can neither grow
// memory nor multiply the NOTIFY requests a change of presence sends.
inline constexpr size_t kMaxWatchersPerLine = 200;
inline constexpr int32_t kWatcherRetryAfterSeconds = 120;
// At most one notification of a change of presence per watcher every five
// seconds (RFC 3856 section 6.4); the first NOTIFY of a subscription, the one
// a refresh asks for and the terminating one are not held back by it.
inline constexpr int64_t kWatcherNotifyIntervalMs = 5000;

// One peer subscribed to the presence of one of our lines: the dialog our
// NOTIFY requests go out in and the expiry of the subscription.
// Thread: the core's EventLoop thread only.
// Owner: the core's watchers map; the expiry timer and NOTIFY callbacks carry
// the id and look the record up again.
struct UserAgent::Impl::Watcher {
    int32_t id = 0;
    int32_t lineId = -1;
    std::string event;
    std::string callId;
    std::string localTag;
    std::string remoteTag;
    NameAddr local;
    NameAddr remote;
    SipUri remoteTarget;
    std::vector<std::string> routeSet;
    uint32_t cseq = 0;
    // The CSeq of the watcher's last SUBSCRIBE in the dialog.
    std::optional<uint32_t> remoteCSeq;
    SipTarget dialogTarget;
    // The challenges our NOTIFYs answered in this dialog.
    DigestAuthenticator auth;
    uint64_t expiryTimer = 0;
    // Steady-clock nanoseconds.
    int64_t expiresAt = 0;
    // One NOTIFY of the dialog is under way at a time (RFC 3261 section
    // 12.2.2: a later CSeq overtaking an earlier one makes the watcher refuse
    // that one); what is due meanwhile goes after its answer, with the line's
    // newest document.
    bool notifyInFlight = false;
    // An active NOTIFY is due: for a refresh as soon as none is under way,
    // for a change also not before the interval since the last one.
    bool refreshNotifyDue = false;
    bool changeNotifyDue = false;
    // When the last NOTIFY went, steady-clock nanoseconds; the timer that
    // sends a held-back change.
    int64_t lastNotifyAt = 0;
    uint64_t notifyTimer = 0;
};

}  // namespace qvsip
