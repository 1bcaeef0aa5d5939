#pragma once

#include <mutex>

namespace qvsip {

class RtpSession;

// The way from a call's ICE agent to the call's RTP session.
// Thread: the ICE send function reads `session` on RTP worker or TaskPool
// threads, and the loop thread clears it when media stops; both hold `mutex`.
// Owner: shared (std::make_shared) by the call and the send function, so a
// send racing with the end of the call finds no session rather than a freed one.
struct RtpRef {
    std::mutex mutex;
    RtpSession* session = nullptr;  // not owned
};

}  // namespace qvsip
