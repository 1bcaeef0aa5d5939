#pragma once

#include <cstddef>

#include "foundation/SocketAddress.h"
#include "foundation/SocketHandle.h"

namespace qvsip {

// An owning UDP socket: SIP over UDP, DNS queries, RTP and RTCP (and STUN on
// them). Never logs, never throws; operations on a closed socket do nothing
// and return their failure value.
// Thread: one at a time, or one receiving and one sending where the owner
// arranges it. Owner: whoever holds it; destroying it closes the socket.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Closes any open socket and opens one of that family. ICMP
    // port-unreachable never surfaces as a receive error afterwards.
    bool open(bool ipv6);
    bool bind(const SocketAddress& address);
    void close();
    bool isOpen() const { return handle_ != kInvalidSocket; }
    SocketAddress localAddress() const;

    // Waits up to timeoutMs (0 only tests) for one datagram. Returns its size
    // (an empty datagram also gives 0), 0 on time-out or when the datagram was
    // larger than the buffer (it is dropped), -1 on a broken or closed socket.
    int recvFrom(void* buffer, size_t size, SocketAddress& from, int timeoutMs);
    // True only when the system took the whole datagram.
    bool sendTo(const void* data, size_t size, const SocketAddress& to);

    void setReceiveBufferSize(int bytes);
    void setSendBufferSize(int bytes);
    // IP_TOS on IPv4, IPV6_TCLASS on IPv6.
    void setTrafficClass(int value);

    SocketHandle handle() const { return handle_; }
    bool isIpv6() const { return ipv6_; }

private:
    SocketHandle handle_ = kInvalidSocket;
    bool ipv6_ = false;
};

}  // namespace qvsip
