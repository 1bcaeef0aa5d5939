#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/SocketAddress.h"
#include "foundation/SipMessage.h"
#include "sip/SipTarget.h"
#include "sip/TransportKind.h"

namespace qvsip {

// One SIP transport (UDP, TCP or TLS) as the transaction layer sees it.
// Thread: send from one sending thread (the user agent's EventLoop); the
// transport calls its handlers on its own receive or I/O thread.
// Owner: the TransportTable. Destroying a concrete transport first stops its
// thread, so no handler runs afterwards.
class SipTransport {
public:
    // Called on the transport's thread for every received and parsed message.
    using MessageHandler = std::function<void(SipMessage message, const SipTarget& source)>;
    // Called on a stream transport's I/O thread for a connection that failed or
    // died; the target names that connection (kind, peer address, connection id).
    using FailureHandler = std::function<void(const SipTarget& target)>;

    SipTransport() = default;
    SipTransport(const SipTransport&) = delete;
    SipTransport& operator=(const SipTransport&) = delete;
    virtual ~SipTransport() = default;

    virtual TransportKind transport() const = 0;
    // True when the message was handed to the network (UDP) or queued on a
    // connection (stream); a later failure reaches only the failure handler.
    virtual bool send(const SipMessage& message, const SipTarget& target) = 0;
    // The bound address, with the port the system chose when 0 was asked for;
    // empty before the first successful start, unchanged by stop.
    virtual SocketAddress localAddress() const = 0;
    // Ends the transport's thread and closes its sockets; harmless when not
    // started or already stopped. Must not run on the transport's own thread.
    virtual void stop() = 0;
    // Ends the stream connection a message to the target would take, as dead,
    // unless anything came from the peer over it since quietSince: the failure
    // handler hears of it, and the next message opens a new one. For a request
    // sent at quietSince that timed out over it (a request a proxy forwards to
    // a silent end times out over a sound connection). Nothing on a datagram
    // transport.
    virtual void abandonConnection(const SipTarget& target, std::chrono::steady_clock::time_point quietSince)
    {
        (void)target;
        (void)quietSince;
    }

    // Whether a local address (port 0) has left the host.
    using AddressLeft = std::function<bool(const SocketAddress& local)>;
    // Closes, without a failure report, every stream connection whose local
    // address has left, and names them (kind, peer, connection id). Nothing
    // on a datagram transport.
    virtual std::vector<SipTarget> closeConnectionsFrom(const AddressLeft& left)
    {
        (void)left;
        return {};
    }

    // Replaces failureHandler under a lock: a transport's thread may already be
    // running (and a connection failing) when the user agent installs it.
    void setFailureHandler(FailureHandler handler)
    {
        std::lock_guard lock(failureMutex_);
        failureHandler = std::move(handler);
    }
    // A copy of failureHandler taken under the same lock, for the transport's thread.
    FailureHandler currentFailureHandler() const
    {
        std::lock_guard lock(failureMutex_);
        return failureHandler;
    }

    // Filled by TransportTable::setFailureHandler; set it through setFailureHandler
    // once the transport runs.
    FailureHandler failureHandler;

private:
    mutable std::mutex failureMutex_;
};

} // namespace qvsip
