#include "foundation/SocketPoll.h"

#include <winsock2.h>

namespace qvsip {

int pollSockets(std::vector<PollEntry>& entries, int timeoutMs) {
    std::vector<WSAPOLLFD> records(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        PollEntry& entry = entries[i];
        records[i].fd = static_cast<SOCKET>(entry.socket);
        // WSAPoll rejects POLLPRI; normal and band read are what it accepts.
        records[i].events = static_cast<SHORT>((entry.wantRead ? (POLLRDNORM | POLLRDBAND) : 0) |
                                               (entry.wantWrite ? POLLWRNORM : 0));
        records[i].revents = 0;
        entry.readable = entry.writable = entry.error = false;
    }
    if (entries.empty()) return 0;
    const int rc = WSAPoll(records.data(), static_cast<ULONG>(records.size()), timeoutMs);
    if (rc > 0) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const SHORT events = records[i].revents;
            entries[i].readable = (events & (POLLRDNORM | POLLRDBAND)) != 0;
            entries[i].writable = (events & POLLWRNORM) != 0;
            entries[i].error = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        }
    }
    return rc;
}

}  // namespace qvsip
