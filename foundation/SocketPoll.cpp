#include "foundation/SocketPoll.h"

#include "foundation/UdpSocket.h"

namespace qvsip {

int pollReadable(const std::vector<UdpSocket*>& sockets, int timeoutMs, std::vector<bool>& ready) {
    ready.assign(sockets.size(), false);
    std::vector<PollEntry> entries;
    std::vector<size_t> indices;
    entries.reserve(sockets.size());
    indices.reserve(sockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (!sockets[i] || !sockets[i]->isOpen()) continue;
        PollEntry entry;
        entry.socket = sockets[i]->handle();
        entry.wantRead = true;
        entries.push_back(entry);
        indices.push_back(i);
    }
    // Nothing to wait on: return at once; a caller that loops pauses itself.
    if (entries.empty()) return 0;
    const int rc = pollSockets(entries, timeoutMs);
    if (rc <= 0) return rc;
    int marked = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
        if (entries[k].readable || entries[k].error) {
            ready[indices[k]] = true;
            ++marked;
        }
    }
    return marked;
}

}  // namespace qvsip
