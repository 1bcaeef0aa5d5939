#include "foundation/TcpSocket.h"

#include "foundation/NativeSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstring>

#include "foundation/SocketAddressNative.h"
#include "foundation/SocketStartup.h"

namespace qvsip {

bool TcpSocket::open(bool ipv6) {
    ensureWinsock();
    close();
    const SOCKET s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    handle_ = static_cast<SocketHandle>(s);
    return true;
}

bool TcpSocket::listen(int backlog) {
    if (!isOpen()) return false;
    return ::listen(socketOf(handle_), backlog) == 0;
}

std::unique_ptr<TcpSocket> TcpSocket::accept(SocketAddress& peer) {
    if (!isOpen()) return nullptr;
    sockaddr_storage native{};
    int length = sizeof native;
    const SOCKET s = ::accept(socketOf(handle_), reinterpret_cast<sockaddr*>(&native), &length);
    if (s == INVALID_SOCKET) return nullptr;
    peer = native::fromSockaddr(&native, length);
    std::unique_ptr<TcpSocket> connection(new TcpSocket(static_cast<SocketHandle>(s)));
    connection->setNonBlocking(true);
    connection->setNoDelay(true);
    return connection;
}

int TcpSocket::startConnect(const SocketAddress& address) {
    if (!isOpen() || address.empty()) return 2;
    sockaddr_storage native{};
    std::memcpy(&native, address.storage, sizeof native);
    if (::connect(socketOf(handle_), reinterpret_cast<sockaddr*>(&native), address.length) == 0) return 0;
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) return 1;
    return 2;
}

bool TcpSocket::connectSucceeded() const {
    if (!isOpen()) return false;
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socketOf(handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return false;
    return error == 0;
}

int TcpSocket::recv(void* buffer, size_t size) {
    if (!isOpen()) return -1;
    const int n = ::recv(socketOf(handle_), static_cast<char*>(buffer), size > INT_MAX ? INT_MAX : static_cast<int>(size), 0);
    if (n != SOCKET_ERROR) return n;
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) return -2;
    return -1;
}

int TcpSocket::send(const void* data, size_t size) {
    if (!isOpen()) return -1;
    const int n = ::send(socketOf(handle_), static_cast<const char*>(data), size > INT_MAX ? INT_MAX : static_cast<int>(size), 0);
    if (n != SOCKET_ERROR) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

void TcpSocket::setNoDelay(bool on) {
    if (!isOpen()) return;
    const BOOL value = on ? TRUE : FALSE;
    ::setsockopt(socketOf(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value), sizeof value);
}

bool TcpSocket::setNonBlocking(bool on) {
    if (!isOpen()) return false;
    u_long mode = on ? 1 : 0;
    return ::ioctlsocket(socketOf(handle_), FIONBIO, &mode) == 0;
}

}  // namespace qvsip
