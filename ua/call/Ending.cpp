// Ending calls from our side: hang-up, CANCEL, BYE and its completion, and
// the calls' part of the user agent's shutdown.
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {

bool UserAgent::Impl::hangupCall(Call& call) { return false; }

void UserAgent::Impl::sendCancel(Call& call) {}

void UserAgent::Impl::sendBye(Call& call) {}

void UserAgent::Impl::onByeResponse(int callId, const SipMessage* response) {}

// The core erases the calls afterwards; their media stops here first, since
// the engine may still hold a call's media session.
void UserAgent::Impl::shutdownCalls() {
    for (auto& [id, call] : calls) {
        if (call) stopMedia(*call);
    }
}

}  // namespace qvsip
