// Digest challenges (RFC 3261 section 22): every request we send, in a dialog
// or not, goes again with credentials the same way. Runs on the core's loop
// thread only.
#include <memory>
#include <string>
#include <utility>

#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {
namespace {

// One request in a call's dialog and what its copies share: the answers
// made so far.
struct PendingCallRequest {
    int32_t callId = -1;
    uint64_t run = 0;
    SipMessage request;
    DigestAttempt attempt;
    UserAgent::Impl::DialogResponse onResponse;
    UserAgent::Impl::DialogSent onSent;
};

void sendCallRequestCopy(UserAgent::Impl& core, std::shared_ptr<PendingCallRequest> pending,
                         const SipTarget& target) {
    const std::optional<SipCSeq> sent = pending->request.cseq();
    const uint32_t cseq = sent ? sent->number : 0;
    // Each copy has a callback of its own: a late response to one sent
    // before a challenge answers for that copy only.
    core.transactions->sendRequest(pending->request, target, [&core, pending, cseq](const SipMessage* response) {
        if (!core.currentRun(pending->run)) return;
        UserAgent::Impl::Call* call = core.findCall(pending->callId);
        // Once our BYE is out, only the BYE itself goes again.
        const bool ending = call && call->state == CallState::Disconnecting && pending->request.method != "BYE";
        if (call && !ending && response && (response->statusCode == 401 || response->statusCode == 407)) {
            const uint32_t next = call->localCSeq + 1;
            if (core.answerChallenge(call->lineId, call->auth, pending->attempt, *response, pending->request, next,
                                     call->remoteTarget.hop)) {
                call->localCSeq = next;
                if (pending->onSent) pending->onSent(*call, cseq, pending->request);
                sendCallRequestCopy(core, pending, call->remoteTarget.hop);
                return;
            }
        }
        pending->onResponse(response, cseq);
    });
}

}  // namespace

void UserAgent::Impl::authorize(int lineId, DigestAuthenticator& auth, SipMessage& request) {
    const Line* line = findLine(lineId);
    if (!line || auth.empty()) return;
    auth.authorize(request, line->config.authUser.empty() ? line->config.user : line->config.authUser,
                   line->config.password);
}

bool UserAgent::Impl::answerChallenge(int lineId, DigestAuthenticator& auth, DigestAttempt& attempt,
                                      const SipMessage& response, SipMessage& request, uint32_t cseq,
                                      const SipTarget& target) {
    const std::optional<SipCSeq> sent = request.cseq();
    if (!findLine(lineId) || !sent || !auth.takeChallenges(response, attempt)) return false;
    // A new request of the same dialog or registration: new CSeq and branch,
    // the same Call-ID and tags (RFC 3261 section 8.1.3.5).
    request.setHeader("CSeq", std::to_string(cseq) + " " + sent->method);
    request.removeHeader("Via");
    request.prependHeader("Via", viaValue(target));
    authorize(lineId, auth, request);
    return true;
}

void UserAgent::Impl::sendCallRequest(Call& call, SipMessage request, DialogResponse onResponse,
                                      DialogSent onSent) {
    if (!transactions) return;
    authorize(call.lineId, call.auth, request);
    auto pending = std::make_shared<PendingCallRequest>();
    pending->callId = call.id;
    pending->run = run;
    pending->request = std::move(request);
    pending->onResponse = std::move(onResponse);
    pending->onSent = std::move(onSent);
    if (pending->onSent) pending->onSent(call, 0, pending->request);
    sendCallRequestCopy(*this, pending, call.remoteTarget.hop);
}

}  // namespace qvsip
