#pragma once

#include <vector>

#include "foundation/SocketHandle.h"

namespace qvsip {

class UdpSocket;

// One socket of a wait: the caller sets socket and the wants, pollSockets
// sets the rest. `error` covers an error, a hang-up or an invalid socket, so a
// peer's close may show either as error or as readable (then recv gives 0).
struct PollEntry {
    SocketHandle socket = kInvalidSocket;
    bool wantRead = false;
    bool wantWrite = false;
    bool readable = false;
    bool writable = false;
    bool error = false;
};

// The system poll (WSAPoll / poll) over the entries: the number of ready
// sockets, 0 on time-out, negative on error. No entries: 0 at once.
// Thread: any; uses only its arguments.
int pollSockets(std::vector<PollEntry>& entries, int timeoutMs);

// Waits for any of the open UDP sockets to become readable (null and closed
// ones are skipped; with none left it returns 0 at once, without waiting).
// ready gets one flag per socket; a socket in error counts as ready. Returns
// the number marked, or the poll result when that is 0 or negative.
int pollReadable(const std::vector<UdpSocket*>& sockets, int timeoutMs, std::vector<bool>& ready);

}  // namespace qvsip
