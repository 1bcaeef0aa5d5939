#include "foundation/TcpSocket.h"

#include "foundation/NativeSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/SocketAddressNative.h"
#include "foundation/SocketStartup.h"

namespace qvsip {

bool TcpSocket::open(bool ipv6) {
    ensureWinsock();
    close();
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (ipv6) {
        // Windows sockets are IPv6-only by default; keep both builds alike.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    handle_ = fd;
    return true;
}

bool TcpSocket::listen(int backlog) {
    if (!isOpen()) return false;
    return ::listen(fdOf(handle_), backlog) == 0;
}

std::unique_ptr<TcpSocket> TcpSocket::accept(SocketAddress& peer) {
    if (!isOpen()) return nullptr;
    for (;;) {
        sockaddr_storage native{};
        socklen_t length = sizeof native;
        const int fd = ::accept4(fdOf(handle_), reinterpret_cast<sockaddr*>(&native), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        peer = native::fromSockaddr(&native, length);
        std::unique_ptr<TcpSocket> connection(new TcpSocket(fd));
        connection->setNonBlocking(true);
        connection->setNoDelay(true);
        return connection;
    }
}

int TcpSocket::startConnect(const SocketAddress& address) {
    if (!isOpen() || address.empty()) return 2;
    sockaddr_storage native{};
    std::memcpy(&native, address.storage, sizeof native);
    if (::connect(fdOf(handle_), reinterpret_cast<sockaddr*>(&native), static_cast<socklen_t>(address.length)) == 0)
        return 0;
    // An interrupted connect goes on in the background, like one in progress.
    if (errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR || errno == EALREADY)
        return 1;
    return 2;
}

bool TcpSocket::connectSucceeded() const {
    if (!isOpen()) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fdOf(handle_), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0;
}

int TcpSocket::recv(void* buffer, size_t size) {
    if (!isOpen()) return -1;
    if (size > INT_MAX) size = INT_MAX;
    for (;;) {
        const ssize_t n = ::recv(fdOf(handle_), buffer, size, 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) return -2;
        return -1;
    }
}

int TcpSocket::send(const void* data, size_t size) {
    if (!isOpen()) return -1;
    if (size > INT_MAX) size = INT_MAX;
    for (;;) {
        // MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE.
        const ssize_t n = ::send(fdOf(handle_), data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

void TcpSocket::setNoDelay(bool on) {
    if (!isOpen()) return;
    const int value = on ? 1 : 0;
    ::setsockopt(fdOf(handle_), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

bool TcpSocket::setNonBlocking(bool on) {
    if (!isOpen()) return false;
    const int flags = ::fcntl(fdOf(handle_), F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fdOf(handle_), F_SETFL, wanted) == 0;
}

}  // namespace qvsip
