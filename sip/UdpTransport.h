#pragma once

#include <atomic>
#include <optional>
#include <thread>

#include "foundation/SocketAddress.h"
#include "foundation/UdpSocket.h"
#include "sip/SipTransport.h"

namespace qvsip {

struct SipVia;

// SIP over UDP: one socket, one receive thread that parses every datagram,
// stamps the top Via of requests and hands the message to the handler.
// Thread: start, stop and the destructor on the owner's thread (never the
// receive thread); send from one sending thread beside the receive thread.
// Owner: the TransportTable. Destroying it stops and joins the receive thread;
// the handler never runs afterwards.
class UdpTransport final : public SipTransport {
public:
    // SO_RCVBUF, so bursts wait in the kernel while the thread parses.
    static constexpr int kKernelReceiveBufferBytes = 262144;
    // The largest UDP payload; allocated once per receive thread.
    static constexpr size_t kReceiveBufferBytes = 65536;
    // Bounds how long stop waits for the receive thread.
    static constexpr int kReceiveWaitMs = 100;

    UdpTransport() = default;
    ~UdpTransport() override;

    // Binds and starts the receive thread; an earlier run is stopped first.
    // On failure the handler given is dropped and the earlier one stays.
    bool start(const SocketAddress& bind, MessageHandler onMessage);

    TransportKind transport() const override { return TransportKind::UDP; }
    // One datagram per message to target.address; the connection id and host are ignored.
    bool send(const SipMessage& message, const SipTarget& target) override;
    SocketAddress localAddress() const override { return localAddress_; }
    void stop() override;

private:
    void receiveLoop();

    UdpSocket socket_;
    SocketAddress localAddress_;
    MessageHandler messageHandler_;
    std::atomic<bool> running_{false};
    std::thread receiveThread_;
};

// RFC 3261 section 18.2.1 with RFC 3581: writes "received" (and the value of a
// bare "rport") into the top Via of a received request when its sent-by host
// is not the source address. A request that needs no change is not touched.
void addViaReceived(SipMessage& request, const SocketAddress& source);

// RFC 3261 section 18.2.2 with RFC 3581: where the responses to a request with
// this top Via go. Never looks a name up: when "received" (or, without it, the
// sent-by host) is not an IP literal, the fallback (the source address) is the
// answer, or none when it is empty.
std::optional<SocketAddress> viaResponseAddress(const SipVia& topVia, const SocketAddress& fallback);

} // namespace qvsip
