#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sip/SipTarget.h"

namespace qvsip {

// Servers that failed lately (no answer in time, a transport failure, a 503),
// put behind the others in the targets of every new request for a while, as
// RFC 3263 section 4.3 lets a client remember: registration, calls, messages
// and subscriptions then go straight to a server that works instead of each
// waiting out its time-out on the one that just failed. A held server is
// still tried when nothing else is left; it comes back in its place when its
// time is up or it answers.
// Thread: the core's loop thread only.
// Owner: UserAgent::Impl.
class ServerHoldOff {
public:
    using Clock = std::chrono::steady_clock;

    // Long enough that calls are not taxed one after the other by a dead
    // server, short enough that a restarted primary gets its load back soon.
    static constexpr std::chrono::seconds kDefaultHoldOff{300};
    // A server's Retry-After may lengthen the hold-off up to this.
    static constexpr std::chrono::seconds kMaxHoldOff{3600};
    // Held servers remembered at most; past it the one due back first goes.
    static constexpr size_t kMaxHeld = 256;

    explicit ServerHoldOff(std::chrono::seconds holdOff = kDefaultHoldOff);

    // The server failed at `now`; its Retry-After, when longer than the
    // hold-off, holds it until then. The transport and address name the
    // server; a connection or host name does not. Returns how long it is held.
    std::chrono::seconds failed(const SipTarget& server, Clock::time_point now, std::optional<int32_t> retryAfterSeconds);
    void answered(const SipTarget& server);
    bool held(const SipTarget& server, Clock::time_point now) const;
    // Held servers moved behind the others; each part keeps its own order.
    void order(std::vector<SipTarget>& targets, Clock::time_point now) const;
    size_t size() const { return until_.size(); }
    std::chrono::seconds holdOff() const { return holdOff_; }

private:
    std::chrono::seconds holdOff_;
    std::map<std::string, Clock::time_point> until_;
};

}  // namespace qvsip
