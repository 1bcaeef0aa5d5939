#pragma once

#include "foundation/SocketHandle.h"

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace qvsip {

// The platform's own socket behind a handle.
#ifdef _WIN32
inline SOCKET socketOf(SocketHandle handle) { return static_cast<SOCKET>(handle); }
#else
inline int fdOf(SocketHandle handle) { return static_cast<int>(handle); }
#endif

}  // namespace qvsip
