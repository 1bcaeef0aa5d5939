#include "foundation/UdpSocket.h"

#include "foundation/NativeSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <climits>
#include <cstring>

#include "foundation/SocketAddressNative.h"
#include "foundation/SocketStartup.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace qvsip {

bool UdpSocket::open(bool ipv6) {
    ensureWinsock();
    close();
    const SOCKET s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return false;
    // Without this an ICMP port-unreachable for an earlier send fails the
    // next recvfrom with WSAECONNRESET.
    BOOL off = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
    handle_ = static_cast<SocketHandle>(s);
    ipv6_ = ipv6;
    return true;
}

int UdpSocket::recvFrom(void* buffer, size_t size, SocketAddress& from, int timeoutMs) {
    if (!isOpen()) return -1;
    if (timeoutMs < 0) timeoutMs = 0;
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(socketOf(handle_), &readSet);
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = ::select(0, &readSet, nullptr, nullptr, &timeout);
    if (ready == 0) return 0;
    if (ready < 0) return -1;
    sockaddr_storage native{};
    int length = sizeof native;
    const int n = ::recvfrom(socketOf(handle_), static_cast<char*>(buffer), size > INT_MAX ? INT_MAX : static_cast<int>(size),
                             0, reinterpret_cast<sockaddr*>(&native), &length);
    if (n == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (error == WSAEMSGSIZE || error == WSAECONNRESET || error == WSAEWOULDBLOCK) return 0;
        return -1;
    }
    from = native::fromSockaddr(&native, length);
    return n;
}

bool UdpSocket::sendTo(const void* data, size_t size, const SocketAddress& to) {
    if (!isOpen() || to.empty() || size > INT_MAX) return false;
    sockaddr_storage native{};
    std::memcpy(&native, to.storage, sizeof native);
    const int n = ::sendto(socketOf(handle_), static_cast<const char*>(data), static_cast<int>(size), 0,
                           reinterpret_cast<sockaddr*>(&native), to.length);
    return n != SOCKET_ERROR && static_cast<size_t>(n) == size;
}

void UdpSocket::setReceiveBufferSize(int bytes) {
    if (isOpen())
        ::setsockopt(socketOf(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void UdpSocket::setSendBufferSize(int bytes) {
    if (isOpen())
        ::setsockopt(socketOf(handle_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void UdpSocket::setTrafficClass(int value) {
    if (!isOpen()) return;
    if (ipv6_)
        ::setsockopt(socketOf(handle_), IPPROTO_IPV6, IPV6_TCLASS, reinterpret_cast<const char*>(&value), sizeof value);
    else
        ::setsockopt(socketOf(handle_), IPPROTO_IP, IP_TOS, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace qvsip
