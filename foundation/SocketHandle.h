#pragma once

#include <cstdint>

namespace qvsip {

// A platform socket handle held in a type both builds share: a Winsock SOCKET
// (an unsigned pointer-sized value whose INVALID_SOCKET is all ones) and a
// POSIX descriptor (where -1 is invalid) both fit, and both invalid values
// map to -1.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

}  // namespace qvsip
