#include "foundation/SocketStartup.h"

#include <csignal>
#include <mutex>

namespace qvsip {

void ensureWinsock() {
    // POSIX sockets need no start; a write to a stream the peer has closed
    // must give EPIPE, not end the process.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace qvsip
