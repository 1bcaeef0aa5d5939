// Outgoing calls: the call record for a dialled target, its preparation, the
// INVITE with its offer, and the client side of the INVITE to its end.
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {

int UserAgent::Impl::makeCall(int lineId, const std::string& target,
                              std::vector<std::pair<std::string, std::string>> extraHeaders, int referCallId) {
    return -1;
}

void UserAgent::Impl::sendInviteWhenReady(int callId) {}

void UserAgent::Impl::sendInvite(Call& call) {}

void UserAgent::Impl::onInviteResponse(int callId, const SipMessage* response) {}

void UserAgent::Impl::tryNextServer(Call& call, int statusCode, const std::string& reason) {}

void UserAgent::Impl::updateDialogTarget(Call& call) {
    call.target = dialogTarget(call.lineId, call.remoteTarget, call.routeSet, call.target);
}

void UserAgent::Impl::sendAck(Call& call, uint32_t cseq) {}

void UserAgent::Impl::sendPrack(Call& call, const SipMessage& response) {}

void UserAgent::Impl::onNoAnswer(int callId) {}

void UserAgent::Impl::endForkedDialog(Call& call, const SipMessage& response) {}

}  // namespace qvsip
