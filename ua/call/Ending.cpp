// Ending calls from our side: hang-up, CANCEL, BYE and its completion, and
// the calls' part of the user agent's shutdown.
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {
namespace {

// An outgoing call whose INVITE has had a provisional response and no final
// one: the only INVITE a CANCEL may go to. A call already Disconnecting has
// sent its CANCEL or, after a 2xx, its BYE.
bool cancellable(const UserAgent::Impl::Call& call) {
    return !call.incoming && call.provisionalReceived &&
           (call.state == CallState::Calling || call.state == CallState::Proceeding ||
            call.state == CallState::Ringing);
}

}  // namespace

bool UserAgent::Impl::hangupCall(Call& call) {
    switch (call.state) {
        case CallState::Terminated: return false;
        case CallState::Disconnecting: return true;
        case CallState::Connected: sendBye(call); return true;
        case CallState::Incoming: return rejectCall(call, 603);
        case CallState::Calling:
        case CallState::Proceeding:
        case CallState::Ringing: break;
    }
    if (call.incoming) return rejectCall(call, 603);
    if (call.provisionalReceived) {
        sendCancel(call);
    } else {
        call.cancelPending = true;
        setCallState(call, CallState::Disconnecting, 0, std::string());
    }
    return true;
}

void UserAgent::Impl::sendCancel(Call& call) {
    const SipMessage& invite = call.invite;
    SipMessage cancel = SipMessage::makeRequest("CANCEL", invite.requestUri);
    if (std::optional<std::string> via = invite.header("Via")) cancel.addHeader("Via", *via);
    cancel.addHeader("Max-Forwards", "70");
    for (const std::string& route : invite.headers("Route")) cancel.addHeader("Route", route);
    if (std::optional<std::string> from = invite.header("From")) cancel.addHeader("From", *from);
    if (std::optional<std::string> to = invite.header("To")) cancel.addHeader("To", *to);
    cancel.addHeader("Call-ID", call.callId);
    cancel.addHeader("CSeq", std::to_string(call.inviteCSeq) + " CANCEL");
    cancel.addHeader("User-Agent", config.userAgent);
    if (transactions) transactions->sendRequest(cancel, call.inviteTarget, [](const SipMessage*) {});

    // The INVITE normally ends with 487; one that never gets its final response
    // ends the call 64 x T1 after the CANCEL (RFC 3261 section 9.1).
    if (call.noAnswerTimer != 0) loop.cancel(call.noAnswerTimer);
    call.noAnswerTimer = loop.schedule(64 * config.t1.count(), inRun([this, id = call.id] { onNoAnswer(id); }));
    setCallState(call, CallState::Disconnecting, 0, std::string());
}

void UserAgent::Impl::sendBye(Call& call) {
    ++call.localCSeq;
    SipMessage bye;
    newDialogRequest(bye, call, "BYE", call.localCSeq);
    sendCallRequest(call, std::move(bye),
                    [this, id = call.id](const SipMessage* response, uint32_t) { onByeResponse(id, response); });
    stopMedia(call);
    setCallState(call, CallState::Disconnecting, 0, std::string());
}

void UserAgent::Impl::onByeResponse(int callId, const SipMessage* response) {
    Call* call = findCall(callId);
    if (!call || (response && response->statusCode < 200)) return;
    const int status = response ? response->statusCode : 408;
    // A challenge left here was not answered (a stranger's, or one refused
    // again): the far end never took the BYE and may keep the call up.
    if (status == 401 || status == 407) {
        logUa(LogLevel::Warn, "call " + std::to_string(callId) + ": BYE refused by a " + std::to_string(status) +
                                  " challenge that was not answered; the far end may keep the call");
        endCall(*call, status, "BYE not completed");
        return;
    }
    const std::string reason = call->endReason.empty() ? std::string("BYE completed") : call->endReason;
    endCall(*call, status, reason);
}

void UserAgent::Impl::shutdownCalls() {
    // By id: the reports of BYE and CANCEL reach the listener, which may call in.
    std::vector<int> ids;
    for (const auto& [id, call] : calls) ids.push_back(id);
    for (int id : ids) {
        Call* call = findCall(id);
        if (!call) continue;
        if (call->state == CallState::Connected) {
            sendBye(*call);
        } else if (call->incoming && transactions && transactions->serverPending(call->serverTxKey)) {
            transactions->sendResponse(call->serverTxKey,
                                       SipMessage::createResponse(call->invite, 480, std::string(), call->localTag));
        } else if (cancellable(*call)) {
            sendCancel(*call);
        } else if (!call->incoming && call->state != CallState::Disconnecting) {
            // No CANCEL before a provisional response (RFC 3261 section 9.1):
            // it goes when one comes, a 2xx gets its ACK and BYE, while a
            // waiting stop lasts. The listener hears of it no more than before.
            call->cancelPending = true;
            call->state = CallState::Disconnecting;
        }
        // The engine may still hold the media session.
        if (Call* again = findCall(id)) stopMedia(*again);
    }
    while (!endedRefers.empty()) forgetEndedRefer(endedRefers.begin()->first);
    while (!referSubscriptions.empty()) {
        const auto [callId, referCSeq] = referSubscriptions.begin()->first;
        forgetReferSubscription(callId, referCSeq);
    }
    referDialogs.clear();
    while (!answeredInvites.empty()) forgetAnsweredInvite(answeredInvites.begin()->first.first);
}

}  // namespace qvsip
