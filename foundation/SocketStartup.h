#pragma once

namespace qvsip {

// Starts the socket library once per process and never shuts it down. On
// Windows this is WSAStartup 2.2 under a one-time initialisation; on POSIX
// there is nothing to start, but SIGPIPE is ignored once so that a write to a
// closed stream can never kill the process (sends also use MSG_NOSIGNAL).
// Thread: any; concurrent first calls are safe.
void ensureWinsock();

}  // namespace qvsip
