#pragma once

// Test access to RtpSession internals: a manual clock for the peer's silence.

#include <functional>
#include <mutex>
#include <utility>

#include "media/RtpSession.h"

namespace qvsip {

struct RtpSessionTestPeer {
    static void setClock(RtpSession& session, std::function<RtpSession::Clock::time_point()> clock) {
        std::lock_guard lock(session.mutex_);
        session.clock_ = std::move(clock);
    }
};

}  // namespace qvsip
