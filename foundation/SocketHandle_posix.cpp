#include "foundation/SocketHandle.h"

#include "foundation/NativeSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "foundation/SocketAddressNative.h"

namespace qvsip {

bool bindSocket(SocketHandle handle, const SocketAddress& address) {
    sockaddr_storage native{};
    std::memcpy(&native, address.storage, sizeof native);
    return ::bind(fdOf(handle), reinterpret_cast<sockaddr*>(&native), static_cast<socklen_t>(address.length)) == 0;
}

SocketAddress socketLocalAddress(SocketHandle handle) {
    sockaddr_storage native{};
    socklen_t length = sizeof native;
    if (::getsockname(fdOf(handle), reinterpret_cast<sockaddr*>(&native), &length) != 0) return {};
    return native::fromSockaddr(&native, length);
}

SocketAddress socketPeerAddress(SocketHandle handle) {
    sockaddr_storage native{};
    socklen_t length = sizeof native;
    if (::getpeername(fdOf(handle), reinterpret_cast<sockaddr*>(&native), &length) != 0) return {};
    return native::fromSockaddr(&native, length);
}

void closeSocket(SocketHandle handle) { ::close(fdOf(handle)); }

}  // namespace qvsip
