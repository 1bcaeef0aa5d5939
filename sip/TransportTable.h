#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "sip/SipTransport.h"

namespace qvsip {

// The started transports of one user agent, one slot per TransportKind.
// Thread: set and setFailureHandler during the user agent's start; send on its
// EventLoop thread; stopAll on the thread that stops it. Takes no lock.
// Owner: the user agent. Destroying it destroys (and so stops) every transport.
class TransportTable {
public:
    // Puts the transport into the slot of its kind; one already there is destroyed.
    void set(std::unique_ptr<SipTransport> transport);
    // Every installed transport gets its own copy; transports installed later get none.
    void setFailureHandler(SipTransport::FailureHandler handler);
    // Sends through the transport of target.transport; no fallback to another kind.
    bool send(const SipMessage& message, const SipTarget& target);
    // SipTransport::abandonConnection on the transport of target.transport.
    void abandonConnection(const SipTarget& target, std::chrono::steady_clock::time_point quietSince);
    // Stops every installed transport in slot order UDP, TCP, TLS; they stay installed.
    void stopAll();

    // The transport of a kind, or null when that kind does not run.
    SipTransport* get(TransportKind kind) const;
    // The kinds whose slot holds a transport, in slot order.
    std::vector<TransportKind> kinds() const;

    // Slots indexed by TransportKind; any component of the user agent may read them.
    std::array<std::unique_ptr<SipTransport>, 3> slots;
};

} // namespace qvsip
