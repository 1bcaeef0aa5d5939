#include "foundation/SocketHandle.h"

#include "foundation/NativeSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "foundation/SocketAddressNative.h"

namespace qvsip {

bool bindSocket(SocketHandle handle, const SocketAddress& address) {
    sockaddr_storage native{};
    std::memcpy(&native, address.storage, sizeof native);
    return ::bind(socketOf(handle), reinterpret_cast<sockaddr*>(&native), address.length) == 0;
}

SocketAddress socketLocalAddress(SocketHandle handle) {
    sockaddr_storage native{};
    int length = sizeof native;
    if (::getsockname(socketOf(handle), reinterpret_cast<sockaddr*>(&native), &length) != 0) return {};
    return native::fromSockaddr(&native, length);
}

SocketAddress socketPeerAddress(SocketHandle handle) {
    sockaddr_storage native{};
    int length = sizeof native;
    if (::getpeername(socketOf(handle), reinterpret_cast<sockaddr*>(&native), &length) != 0) return {};
    return native::fromSockaddr(&native, length);
}

void closeSocket(SocketHandle handle) { ::closesocket(socketOf(handle)); }

}  // namespace qvsip
