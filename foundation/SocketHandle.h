#pragma once

#include <cstdint>

#include "foundation/SocketAddress.h"

namespace qvsip {

// A platform socket handle held in a type both builds share: a Winsock SOCKET
// (an unsigned pointer-sized value whose INVALID_SOCKET is all ones) and a
// POSIX descriptor (where -1 is invalid) both fit, and both invalid values
// map to -1.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// The plain calls every socket kind makes alike; the socket classes keep
// their own checks of open state and address. Thread: any.
bool bindSocket(SocketHandle handle, const SocketAddress& address);
// getsockname / getpeername; empty on failure.
SocketAddress socketLocalAddress(SocketHandle handle);
SocketAddress socketPeerAddress(SocketHandle handle);
void closeSocket(SocketHandle handle);

}  // namespace qvsip
