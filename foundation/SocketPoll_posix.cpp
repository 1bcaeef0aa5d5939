#include "foundation/SocketPoll.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace qvsip {

int pollSockets(std::vector<PollEntry>& entries, int timeoutMs) {
    std::vector<pollfd> records(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        PollEntry& entry = entries[i];
        records[i].fd = static_cast<int>(entry.socket);
        records[i].events = static_cast<short>((entry.wantRead ? (POLLIN | POLLPRI) : 0) | (entry.wantWrite ? POLLOUT : 0));
        records[i].revents = 0;
        entry.readable = entry.writable = entry.error = false;
    }
    if (entries.empty()) return 0;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int rc;
    for (;;) {
        rc = ::poll(records.data(), records.size(), timeoutMs);
        if (rc >= 0 || errno != EINTR) break;
        // A signal cut the wait short: wait for what is left of it.
        if (timeoutMs > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
    }
    if (rc > 0) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const short events = records[i].revents;
            entries[i].readable = (events & (POLLIN | POLLPRI)) != 0;
            entries[i].writable = (events & POLLOUT) != 0;
            entries[i].error = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        }
    }
    return rc;
}

}  // namespace qvsip
