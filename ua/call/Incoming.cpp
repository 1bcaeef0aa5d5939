// Incoming calls: the checks of a new INVITE, ringing, the answer with its
// 2xx repeated until the ACK, and rejection.
#include "ua/UserAgentImpl.h"

#include "ua/call/Call.h"

namespace qvsip {

void UserAgent::Impl::onInvite(const SipMessage& request, const SipTarget& source, const std::string& txKey) {
    respond(txKey, request, 480, std::string());
}

bool UserAgent::Impl::answerCall(Call& call) { return false; }

bool UserAgent::Impl::sendInviteOk(Call& call) { return false; }

bool UserAgent::Impl::rejectCall(Call& call, int status) { return false; }

void UserAgent::Impl::startUas2xxRetransmit(Call& call, const SipMessage& response) {}

void UserAgent::Impl::retransmit2xx(int callId) {}

void UserAgent::Impl::onAckTimeout(int callId) {}

void UserAgent::Impl::onIncomingGathered(int callId) {}

void UserAgent::Impl::endUnanswerable(Call& call, int statusCode) {}

void UserAgent::Impl::checkInviteTransaction(int callId) {}

}  // namespace qvsip
