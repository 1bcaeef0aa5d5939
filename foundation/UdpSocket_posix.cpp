#include "foundation/UdpSocket.h"

#include "foundation/NativeSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "foundation/SocketAddressNative.h"
#include "foundation/SocketStartup.h"

namespace qvsip {
namespace {

// poll rather than select: select cannot watch a descriptor above
// FD_SETSIZE, which a busy process reaches easily.
int waitReadable(int fd, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int rc = ::poll(&entry, 1, timeoutMs);
        if (rc >= 0 || errno != EINTR) return rc;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
}

}  // namespace

bool UdpSocket::open(bool ipv6) {
    ensureWinsock();
    close();
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (ipv6) {
        // Windows sockets are IPv6-only by default; keep both builds alike.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // An unconnected Linux UDP socket does not report ICMP port-unreachable,
    // so there is no connection-reset switch to turn off.
    handle_ = fd;
    ipv6_ = ipv6;
    return true;
}

int UdpSocket::recvFrom(void* buffer, size_t size, SocketAddress& from, int timeoutMs) {
    if (!isOpen()) return -1;
    const int ready = waitReadable(fdOf(handle_), timeoutMs < 0 ? 0 : timeoutMs);
    if (ready == 0) return 0;
    if (ready < 0) return -1;
    if (size > INT_MAX) size = INT_MAX;
    for (;;) {
        sockaddr_storage native{};
        socklen_t length = sizeof native;
        // MSG_TRUNC makes the call return the datagram's real length, so an
        // oversized datagram is seen and dropped, as Windows does with
        // WSAEMSGSIZE, instead of being delivered cut short.
        const ssize_t n = ::recvfrom(fdOf(handle_), buffer, size, MSG_TRUNC | MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&native), &length);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED || errno == EMSGSIZE) return 0;
            return -1;
        }
        if (static_cast<size_t>(n) > size) return 0;
        from = native::fromSockaddr(&native, length);
        return static_cast<int>(n);
    }
}

bool UdpSocket::sendTo(const void* data, size_t size, const SocketAddress& to) {
    if (!isOpen() || to.empty()) return false;
    sockaddr_storage native{};
    std::memcpy(&native, to.storage, sizeof native);
    for (;;) {
        const ssize_t n = ::sendto(fdOf(handle_), data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&native),
                                   static_cast<socklen_t>(to.length));
        if (n < 0 && errno == EINTR) continue;
        return n >= 0 && static_cast<size_t>(n) == size;
    }
}

void UdpSocket::setReceiveBufferSize(int bytes) {
    if (isOpen()) ::setsockopt(fdOf(handle_), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void UdpSocket::setSendBufferSize(int bytes) {
    if (isOpen()) ::setsockopt(fdOf(handle_), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void UdpSocket::setTrafficClass(int value) {
    if (!isOpen()) return;
    if (ipv6_)
        ::setsockopt(fdOf(handle_), IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value);
    else
        ::setsockopt(fdOf(handle_), IPPROTO_IP, IP_TOS, &value, sizeof value);
}

}  // namespace qvsip
