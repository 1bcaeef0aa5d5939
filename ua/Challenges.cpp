// Digest challenges (RFC 3261 section 22): every request we send, in a dialog
// or not, goes again with credentials the same way. Runs on the core's loop
// thread only.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/Logger.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {
namespace {

// One request in a dialog and what its copies share: the answers made so
// far and the owner it asks again at each challenge.
struct PendingRequest {
    uint64_t run = 0;
    SipMessage request;
    DigestAttempt attempt;
    UserAgent::Impl::ScopeOf scope;
    UserAgent::Impl::DialogResponse onResponse;
    UserAgent::Impl::CopySent onSent;
};

void sendCopy(UserAgent::Impl& core, std::shared_ptr<PendingRequest> pending, const SipTarget& hop);

// A response to the copy numbered `cseq`. `judged`: the line's servers were
// resolved for this challenge already, it is not waited for again.
void onCopyResponse(UserAgent::Impl& core, const std::shared_ptr<PendingRequest>& pending, uint32_t cseq,
                    const SipMessage* response, bool judged) {
    if (response && (response->statusCode == 401 || response->statusCode == 407)) {
        const std::optional<UserAgent::Impl::ChallengeScope> scope = pending->scope();
        if (scope && scope->auth && scope->localCSeq) {
            const UserAgent::Impl::DialogOrigin* dialog = scope->dialog ? &*scope->dialog : nullptr;
            // A challenge that may be the line's own server's, by a name not
            // resolved yet, is judged once it is.
            if (!judged && core.awaitLineServers(scope->lineId, pending->request, scope->hop, dialog,
                                                 [&core, pending, cseq, challenge = *response] {
                                                     onCopyResponse(core, pending, cseq, &challenge, true);
                                                 })) {
                return;
            }
            const uint32_t next = *scope->localCSeq + 1;
            // A target refresh may have moved the dialog meanwhile.
            if (scope->target) pending->request.requestUri = *scope->target;
            if (core.answerChallenge(scope->lineId, *scope->auth, pending->attempt, *response, pending->request, next,
                                     scope->hop, dialog)) {
                *scope->localCSeq = next;
                if (pending->onSent) pending->onSent(cseq, pending->request);
                sendCopy(core, pending, scope->hop);
                return;
            }
        }
    }
    pending->onResponse(response, cseq);
}

void sendCopy(UserAgent::Impl& core, std::shared_ptr<PendingRequest> pending, const SipTarget& hop) {
    const std::optional<SipCSeq> sent = pending->request.cseq();
    const uint32_t cseq = sent ? sent->number : 0;
    // Each copy has a callback of its own: a late response to one sent
    // before a challenge answers for that copy only.
    core.transactions->sendRequest(pending->request, hop, [&core, pending, cseq](const SipMessage* response) {
        if (!core.currentRun(pending->run)) return;
        onCopyResponse(core, pending, cseq, response, false);
    });
}

}  // namespace

void UserAgent::Impl::authorize(int lineId, DigestAuthenticator& auth, SipMessage& request, const SipTarget& hop,
                                const DialogOrigin* dialog) {
    const Line* line = findLine(lineId);
    if (!line || auth.empty()) return;
    if (!throughOwnServer(*line, request, hop, dialog)) {
        request.removeHeaders("Authorization");
        request.removeHeaders("Proxy-Authorization");
        return;
    }
    auth.authorize(request, line->config.authUser.empty() ? line->config.user : line->config.authUser,
                   line->config.password);
}

bool UserAgent::Impl::answerChallenge(int lineId, DigestAuthenticator& auth, DigestAttempt& attempt,
                                      const SipMessage& response, SipMessage& request, uint32_t cseq,
                                      const SipTarget& target, const DialogOrigin* dialog) {
    const std::optional<SipCSeq> sent = request.cseq();
    const Line* line = findLine(lineId);
    if (!line || !sent) return false;
    if (!throughOwnServer(*line, request, target, dialog)) {
        logUa(LogLevel::Info, "line " + std::to_string(lineId) + ": a challenge to " + sent->method +
                                  " sent outside the account's servers is not answered");
        return false;
    }
    if (!auth.takeChallenges(response, attempt)) return false;
    // A new request of the same dialog or registration: new CSeq and branch,
    // the same Call-ID and tags (RFC 3261 section 8.1.3.5).
    request.setHeader("CSeq", std::to_string(cseq) + " " + sent->method);
    request.removeHeader("Via");
    request.prependHeader("Via", viaValue(target));
    authorize(lineId, auth, request, target, dialog);
    return true;
}

void UserAgent::Impl::sendDialogRequest(SipMessage request, const SipTarget& hop, ScopeOf scope,
                                        DialogResponse onResponse, CopySent onSent) {
    if (!transactions) return;
    auto pending = std::make_shared<PendingRequest>();
    pending->run = run;
    pending->request = std::move(request);
    pending->scope = std::move(scope);
    pending->onResponse = std::move(onResponse);
    pending->onSent = std::move(onSent);
    sendCopy(*this, pending, hop);
}

void UserAgent::Impl::sendCallRequest(Call& call, SipMessage request, DialogResponse onResponse,
                                      DialogSent onSent) {
    const DialogOrigin origin = call.origin();
    authorize(call.lineId, call.auth, request, call.remoteTarget.hop, &origin);
    if (onSent) onSent(call, 0, request);
    const bool bye = request.method == "BYE";
    ScopeOf scope = [this, id = call.id, bye]() -> std::optional<ChallengeScope> {
        Call* call = findCall(id);
        // Once our BYE is out, only the BYE itself goes again.
        if (!call || (call->state == CallState::Disconnecting && !bye)) return std::nullopt;
        return ChallengeScope{call->lineId, &call->auth, &call->localCSeq, call->remoteTarget.hop,
                              call->remoteTarget.uri, call->origin()};
    };
    CopySent copySent;
    if (onSent) {
        copySent = [this, id = call.id, onSent = std::move(onSent)](uint32_t previous, const SipMessage& copy) {
            if (Call* call = findCall(id)) onSent(*call, previous, copy);
        };
    }
    sendDialogRequest(std::move(request), call.remoteTarget.hop, std::move(scope), std::move(onResponse),
                      std::move(copySent));
}

void UserAgent::Impl::sendEarlyDialogRequest(Call& call, const CallDialog& dialog, SipMessage request,
                                             DialogResponse onResponse) {
    const DialogOrigin origin = call.origin();
    authorize(call.lineId, call.auth, request, dialog.remoteTarget.hop, &origin);
    // The dialog is found again by its tag: the call's forks move as the
    // call follows one or another.
    ScopeOf scope = [this, id = call.id, tag = dialog.remoteTag]() -> std::optional<ChallengeScope> {
        Call* call = findCall(id);
        CallDialog* dialog = call && call->state != CallState::Disconnecting ? call->dialogOf(tag) : nullptr;
        if (!dialog) return std::nullopt;
        return ChallengeScope{call->lineId, &call->auth, &dialog->localCSeq, dialog->remoteTarget.hop,
                              dialog->remoteTarget.uri, call->origin()};
    };
    sendDialogRequest(std::move(request), dialog.remoteTarget.hop, std::move(scope), std::move(onResponse));
}

}  // namespace qvsip
