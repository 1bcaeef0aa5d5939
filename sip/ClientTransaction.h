#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/SipMessage.h"
#include "sip/SipTarget.h"
#include "sip/TransactionState.h"

namespace qvsip {

// The client side of one SIP transaction (RFC 3261 section 17.1): the request
// it retransmits and the callback that gets every response.
// Thread: EventLoop only, through SipTransactionLayer; takes no locks.
// Owner: SipTransactionLayer's client map. Destroying it destroys the callback
// unrun; the layer cancels its timers first.
struct ClientTransaction {
    std::string key;
    bool isInvite = false;
    SipMessage request;
    SipTarget target;
    // When the request first went out.
    std::chrono::steady_clock::time_point sentAt;
    // Every response with its source; null with an empty source for none.
    std::function<void(const SipMessage*, const SipTarget&)> callback;
    TransactionState state = TransactionState::Trying;
    std::int64_t interval = 0;
    // Timer A (INVITE) or E.
    std::uint64_t retransmitTimer = 0;
    // Timer B (INVITE) or F.
    std::uint64_t timeoutTimer = 0;
    // Timer D (INVITE) or K.
    std::uint64_t endTimer = 0;
    // An INVITE that was cancelled: dropped when no final response came in
    // 64 x T1 (RFC 3261 section 9.1).
    std::uint64_t cancelledTimer = 0;
    // The ACK of a non-2xx final response, resent for each retransmitted final.
    SipMessage ack;
    // Sent over TCP for its size where it was meant for UDP: the request and
    // target it had then, taken again should the connection be refused (RFC
    // 3261 section 18.1.1). Empty once taken, and for every other request.
    std::optional<SipMessage> udpRequest;
    SipTarget udpTarget;
};

} // namespace qvsip
