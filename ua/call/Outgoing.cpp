// Outgoing calls: the call record for a dialled target, its preparation, the
// INVITE with its offer, and the client side of the INVITE to its end.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/Random.h"
#include "foundation/TextUtil.h"
#include "sip/Digest.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"
#include "ua/call/SessionTimer.h"

namespace qvsip {
namespace {

// Other forks of one INVITE whose 2xx are ended; beyond this a peer that
// keeps inventing tags gets ACKs but no more BYEs.
constexpr size_t kMaxEndedForks = 16;
// Early dialogs of one INVITE: forks a proxy may really make, and no more.
constexpr size_t kMaxEarlyDialogs = 16;
constexpr int kMaxAuthRetries = 2;
constexpr int kMaxSessionRetries = 2;

std::string callPrefix(int id) { return "call " + std::to_string(id); }

std::vector<std::string> reversedRecordRoute(const SipMessage& response) {
    std::vector<std::string> routes;
    for (const std::string& value : response.headers("Record-Route")) {
        // One header may carry several routes.
        for (std::string_view route : splitTopLevel(value, ',')) {
            route = trim(route);
            if (!route.empty()) routes.emplace_back(route);
        }
    }
    std::reverse(routes.begin(), routes.end());
    return routes;
}

bool hasSdpBody(const SipMessage& message) {
    return !message.body.empty() && message.contentType() == "application/sdp";
}

// One answer repeated: the whole o= line names the same description and
// version (RFC 3264 section 8); forks may share a version number.
bool sameOrigin(const SdpSession& a, const SdpSession& b) {
    return a.originUser == b.originUser && a.sessionId == b.sessionId && a.sessionVersion == b.sessionVersion &&
           a.originAddrType == b.originAddrType && a.originAddr == b.originAddr;
}

using EarlyDialog = UserAgent::Impl::Call::EarlyDialog;

// The early dialog of a provisional response's To tag, made on its first
// response, whose route set it keeps (RFC 3261 section 12.1.2: none when
// that response has no Record-Route); null beyond the bound.
EarlyDialog* earlyDialogOf(UserAgent::Impl::Call& call, const std::string& tag, const SipMessage& response) {
    if (EarlyDialog* known = call.earlyDialog(tag)) return known;
    if (call.earlyDialogs.size() >= kMaxEarlyDialogs) return nullptr;
    EarlyDialog& dialog = call.earlyDialogs.emplace_back();
    dialog.tag = tag;
    dialog.remoteTarget = call.invite.requestUri;
    dialog.routeSet = reversedRecordRoute(response);
    return &dialog;
}

// A retried INVITE starts afresh: no early dialog, and the Request-URI of the
// INVITE it repeats (RFC 3261 section 8.1.3.5), even when a provisional
// response had named another target.
void forgetEarlyDialog(UserAgent::Impl::Call& call) {
    call.remoteTag.clear();
    call.earlyDialogs.clear();
    call.remoteTarget = call.invite.requestUri;
    call.routeSet.clear();
}

}  // namespace

int UserAgent::Impl::makeCall(int lineId, const std::string& target,
                              std::vector<std::pair<std::string, std::string>> extraHeaders, int referCallId) {
    Line* line = findLine(lineId);
    if (!line) return -1;
    if (calls.size() >= config.maxCalls) {
        logUa(LogLevel::Warn, "maxCalls reached");
        return -1;
    }
    const std::optional<SipUri> uri = targetUri(*line, target);
    if (!uri) return -1;

    auto record = std::make_unique<Call>();
    Call& call = *record;
    call.id = nextCallId++;
    call.lineId = lineId;
    call.incoming = false;
    call.callId = randomToken(24);
    call.localTag = randomToken(10);
    call.localAddr.displayName = line->config.displayName;
    call.localAddr.uri = lineUri(*line);
    setTagParam(call.localAddr, call.localTag);
    call.remoteAddr.uri = *uri;
    call.remoteTarget = *uri;
    call.extraHeaders = std::move(extraHeaders);
    call.referCallId = referCallId;
    call.localCSeq = 1;
    call.minSE = std::max<int32_t>(config.minSE, 1);
    if (!openRtpSession(call)) {
        logUa(LogLevel::Error, "no RTP port available");
        return -1;
    }

    const int32_t id = call.id;
    const SipUri firstHop = outboundUri(*line, *uri);
    calls.emplace(id, std::move(record));
    // A new record already holds Calling, which a change to the same state
    // would not report; the call's first report must still go out.
    call.state = CallState::Terminated;
    setCallState(call, CallState::Calling, 0, std::string());
    // The listener may have hung up meanwhile; preparation goes on either way
    // and the INVITE is then never sent.
    Call* made = findCall(id);
    if (!made) return id;

    made->pendingPreparations = config.iceEnabled ? 2 : 1;
    if (config.iceEnabled) setupIce(*made, true, [this, id] { sendInviteWhenReady(id); });
    resolveAsync(firstHop, [this, id](std::vector<SipTarget> targets) {
        Call* call = findCall(id);
        if (!call) return;
        if (targets.empty()) {
            endCall(*call, 503, "Cannot resolve destination");
            return;
        }
        call->targets = std::move(targets);
        call->targetIndex = 0;
        call->target = call->targets.front();
        sendInviteWhenReady(id);
    });
    made->noAnswerTimer = loop.schedule(static_cast<int64_t>(config.noAnswerTimeoutSec) * 1000,
                                        inRun([this, id] { onNoAnswer(id); }));
    return id;
}

void UserAgent::Impl::sendInviteWhenReady(int callId) {
    Call* call = findCall(callId);
    if (!call) return;
    if (--call->pendingPreparations >= 1) return;
    if (call->state == CallState::Disconnecting) {
        endCall(*call, 487, "Cancelled");
        return;
    }
    call->localSdp = buildOffer(*call);
    call->offeredCrypto = call->cryptoOffers;
    call->finalAnswerPending = true;
    sendInvite(*call);
}

void UserAgent::Impl::sendInvite(Call& call) {
    const Line* line = findLine(call.lineId);
    SipMessage invite = newRequest("INVITE", call.remoteTarget, call.target);
    if (line && !line->config.proxy.empty()) {
        invite.addHeader("Route", "<" + outboundUri(*line, call.remoteTarget).toString() + ">");
    }
    invite.addHeader("From", call.localAddr.toString());
    invite.addHeader("To", call.remoteAddr.toString());
    invite.addHeader("Call-ID", call.callId);
    call.inviteCSeq = call.localCSeq;
    invite.addHeader("CSeq", std::to_string(call.inviteCSeq) + " INVITE");
    invite.addHeader("Contact", contactUri(line ? line->config.user : std::string("qvsip"), call.target));
    invite.addHeader("Allow", kAllowedMethods);
    invite.addHeader("Supported", config.enable100rel ? "100rel, replaces, timer" : "replaces, timer");
    invite.addHeader("User-Agent", config.userAgent);
    addSessionTimerHeaders(call, invite);
    for (const auto& [name, value] : call.extraHeaders) invite.addHeader(name, value);
    if (!call.authHeaderName.empty()) invite.addHeader(call.authHeaderName, call.authHeaderValue);
    if (call.localSdp) invite.setBody(call.localSdp->toString(), "application/sdp");

    call.invite = invite;
    call.provisionalReceived = false;
    if (!transactions) return;
    transactions->sendRequest(invite, call.target,
                              [this, id = call.id, runAtSend = run](const SipMessage* response) {
                                  if (currentRun(runAtSend)) onInviteResponse(id, response);
                              });
}

void UserAgent::Impl::onInviteResponse(int callId, const SipMessage* response) {
    Call* call = findCall(callId);
    if (!call) return;
    if (!response) {
        tryNextServer(*call, 408, "Request Timeout");
        return;
    }
    const int status = response->statusCode;

    if (status < 200) {
        call->provisionalReceived = true;
        if (call->cancelPending) {
            call->cancelPending = false;
            sendCancel(*call);
            return;
        }
        // The CANCEL is out: what the peer still says before its final
        // response changes nothing.
        if (call->state == CallState::Disconnecting || status == 100) return;

        std::string tag;
        if (std::optional<NameAddr> to = response->to()) tag = tagParam(*to);
        Call::EarlyDialog* dialog = earlyDialogOf(*call, tag, *response);
        if (!tag.empty()) call->remoteTag = tag;
        if (dialog) {
            // The call's own target and route set wait for the 2xx: each fork
            // keeps its own until then.
            if (std::vector<NameAddr> contacts = response->contacts(); !contacts.empty()) {
                dialog->remoteTarget = contacts.front().uri;
            }
            dialog->target = dialogTarget(call->lineId, dialog->remoteTarget, dialog->routeSet, call->target);
        }
        if (std::vector<std::string> allow = headerItems(*response, "Allow"); !allow.empty()) {
            call->peerAllow = std::move(allow);
        }
        if (hasSdpBody(*response) && !call->remoteSdp) {
            std::optional<SdpSession> sdp = parseSdp(response->body, nullptr);
            if (sdp && applyAnswer(*call, *sdp)) {
                call->earlyAnswerTag = tag;
                if (dialog) dialog->answer = std::move(sdp);
                startMedia(*call);
                // The media report may have ended or hung up the call.
                call = findCall(callId);
                if (!call || call->state == CallState::Disconnecting) return;
                dialog = call->earlyDialog(tag);
            }
        } else if (hasSdpBody(*response) && dialog && !dialog->answer && tag != call->earlyAnswerTag) {
            // Another fork's answer: its media waits until that fork answers
            // the call, if it does.
            dialog->answer = parseSdp(response->body, nullptr);
        }
        if (dialog) prackIfNew(*call, dialog->lastRSeq, dialog->rseqSeen, *response);
        const CallState next = status == 180 || status == 183 ? CallState::Ringing : CallState::Proceeding;
        setCallState(*call, next, status, response->reason);
        return;
    }

    if (status < 300) {
        if (call->noAnswerTimer != 0) loop.cancel(call->noAnswerTimer);
        call->noAnswerTimer = 0;
        if (std::optional<NameAddr> to = response->to()) {
            call->remoteTag = tagParam(*to);
            call->remoteAddr = *to;
        }
        // The 2xx confirms the early dialog of its tag, if there was one
        // (RFC 3261 13.2.2.4): the dialog as the 2xx describes it, with the
        // peer's CSeq and the session that dialog negotiated.
        const Call::EarlyDialog* dialog = call->earlyDialog(call->remoteTag);
        if (std::vector<NameAddr> contacts = response->contacts(); !contacts.empty()) {
            call->remoteTarget = contacts.front().uri;
        } else if (dialog) {
            call->remoteTarget = dialog->remoteTarget;
        }
        if (dialog) call->remoteCSeq = dialog->remoteCSeq;
        call->routeSet = reversedRecordRoute(*response);
        if (std::vector<std::string> allow = headerItems(*response, "Allow"); !allow.empty()) {
            call->peerAllow = std::move(allow);
        }
        updateDialogTarget(*call);
        sendAck(*call, call->inviteCSeq);

        // The 2xx confirms one early dialog (RFC 3261 13.2.2.4): its answer is
        // the one that dialog gave, unless the 2xx brings one; the answer of
        // another fork serves nothing here.
        call->finalAnswerPending = false;
        const bool mediaHere =
            call->remoteSdp && (call->earlyAnswerTag.empty() || call->earlyAnswerTag == call->remoteTag);
        const SdpSession* given = mediaHere ? &*call->remoteSdp : dialog && dialog->answer ? &*dialog->answer : nullptr;
        std::optional<SdpSession> answer;  // to apply; none: the answer in place stands
        // The session the dialog negotiated apart by UPDATE, taken whole.
        const Call::Negotiated* session = !mediaHere && dialog && dialog->session ? &*dialog->session : nullptr;
        bool usable = false;
        if (hasSdpBody(*response)) {
            if (std::optional<SdpSession> sdp = parseSdp(response->body, nullptr)) {
                usable = true;
                if (!given || !sameOrigin(*given, *sdp)) {
                    answer = std::move(sdp);
                    session = nullptr;
                } else if (!mediaHere && !session) {
                    answer = *given;
                }
            }
        } else if (given) {
            usable = true;
            if (!mediaHere && !session) answer = *given;
        } else if (call->remoteSdp) {
            logUa(LogLevel::Info, callPrefix(callId) + ": the 2xx of fork " + call->remoteTag +
                                      " has no answer; the early answer came from fork " + call->earlyAnswerTag);
        }
        // An early answer without ICE kept the agent for another fork; taking
        // it again ends the agent now that no other fork can answer.
        if (usable && !answer && !session && call->iceAgent && !call->remoteIce) answer = *call->remoteSdp;
        if (session) {
            if (call->remoteSdp) leaveEarlyMedia(*call);
            setNegotiated(*call, *session);
            // That session was answered without ICE: no pair of ours carries it.
            if (call->iceAgent) {
                if (RtpSession* rtp = call->media ? &call->media->rtpSession() : call->rtpSession.get()) {
                    rtp->setIceHandlers({}, {});
                    rtp->setSymmetricRtp(true);
                }
                call->iceAgent.reset();
            }
        } else if (answer) {
            if (call->remoteSdp && !mediaHere) leaveEarlyMedia(*call);
            usable = applyAnswer(*call, *answer);
        }

        if (call->cancelPending || call->state == CallState::Disconnecting) {
            call->cancelPending = false;
            if (!usable) logUa(LogLevel::Warn, callPrefix(callId) + ": unusable answer SDP, hanging up");
            sendBye(*call);
            return;
        }
        if (!usable) {
            logUa(LogLevel::Warn, callPrefix(callId) + ": unusable answer SDP, hanging up");
            sendBye(*call);
            return;
        }
        setCallState(*call, CallState::Connected, status, response->reason);
        // The listener may have hung up already.
        call = findCall(callId);
        if (call && call->state == CallState::Connected) {
            startMedia(*call);
            applySessionTimerResponse(*call, *response);
        }
        return;
    }

    const bool retryable = call->state != CallState::Disconnecting;
    if (status == 422 && retryable && call->sessionRetries < kMaxSessionRetries) {
        if (const std::optional<int32_t> minSE = parseMinSe(*response)) {
            ++call->sessionRetries;
            call->minSE = std::max(*minSE, call->minSE);
            ++call->localCSeq;
            forgetEarlyDialog(*call);
            sendInvite(*call);
            return;
        }
    }

    if ((status == 401 || status == 407) && retryable && call->authAttempts < kMaxAuthRetries) {
        const Line* line = findLine(call->lineId);
        std::optional<DigestChallenge> challenge;
        for (const std::string& value : response->headers(status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate")) {
            challenge = parseDigestChallenge(value, status == 407);
            if (challenge) break;
        }
        if (line && challenge) {
            ++call->authAttempts;
            ++call->localCSeq;
            forgetEarlyDialog(*call);
            DigestCredentials credentials;
            credentials.username = line->config.authUser.empty() ? line->config.user : line->config.authUser;
            credentials.password = line->config.password;
            credentials.method = "INVITE";
            credentials.uri = call->remoteTarget.toString();
            credentials.nonceCount = ++call->nonceCount;
            call->authHeaderName = challenge->proxy ? "Proxy-Authorization" : "Authorization";
            call->authHeaderValue = buildDigestAuthorization(*challenge, credentials);
            sendInvite(*call);
            return;
        }
    }

    if (status == 503) {
        tryNextServer(*call, 503, response->reason);
        return;
    }
    endCall(*call, status, response->reason);
}

void UserAgent::Impl::tryNextServer(Call& call, int statusCode, const std::string& reason) {
    if (!call.provisionalReceived && call.state != CallState::Disconnecting &&
        call.targetIndex + 1 < call.targets.size()) {
        ++call.targetIndex;
        call.target = call.targets[call.targetIndex];
        logUa(LogLevel::Info, callPrefix(call.id) + ": trying next server " + call.target.toString());
        sendInvite(call);
        return;
    }
    endCall(call, statusCode, reason);
}

void UserAgent::Impl::updateDialogTarget(Call& call) {
    call.target = dialogTarget(call.lineId, call.remoteTarget, call.routeSet, call.target);
}

void UserAgent::Impl::sendAck(Call& call, uint32_t cseq) {
    SipMessage ack;
    newDialogRequest(ack, call, "ACK", cseq);
    if (cseq == call.inviteCSeq) {
        for (const char* name : {"Authorization", "Proxy-Authorization"}) {
            if (std::optional<std::string> value = call.invite.header(name)) ack.addHeader(name, *value);
        }
    }
    call.ack = ack;
    if (transactions) transactions->sendStateless(ack, call.target);
}

void UserAgent::Impl::onNoAnswer(int callId) {
    Call* call = findCall(callId);
    if (!call || call->incoming || call->state == CallState::Connected) return;
    call->noAnswerTimer = 0;
    if (call->state == CallState::Disconnecting) {
        // A deferred CANCEL: the INVITE's own time-out ends the call.
        if (call->cancelPending) return;
        // The CANCEL went out and the INVITE never got its final response
        // (RFC 3261 section 9.1): the call is over all the same.
        logUa(LogLevel::Warn, callPrefix(callId) + ": no final response after CANCEL, terminating");
        endCall(*call, 408, "Request Timeout");
        return;
    }
    logUa(LogLevel::Info, callPrefix(callId) + " not answered in time, cancelling");
    hangupCall(*call);
}

void UserAgent::Impl::endForkedDialog(Call& call, const SipMessage& response) {
    const std::optional<NameAddr> to = response.to();
    const std::optional<SipCSeq> cseq = response.cseq();
    if (call.incoming || !to || !cseq || cseq->number != call.inviteCSeq) return;
    const std::string tag = tagParam(*to);
    if (tag.empty() || tag == call.remoteTag) return;

    // The fork's own dialog (RFC 3261 section 13.2.2.4): its tag, Contact and
    // route set, with our identity and the INVITE's CSeq.
    Call fork;
    fork.id = call.id;
    fork.lineId = call.lineId;
    fork.callId = call.callId;
    fork.localTag = call.localTag;
    fork.localAddr = call.localAddr;
    fork.remoteAddr = *to;
    fork.remoteTag = tag;
    fork.remoteTarget = call.invite.requestUri;
    if (std::vector<NameAddr> contacts = response.contacts(); !contacts.empty()) {
        fork.remoteTarget = contacts.front().uri;
    }
    fork.routeSet = reversedRecordRoute(response);
    fork.target = call.targets.empty() ? call.target : call.targets[call.targetIndex];
    fork.invite = call.invite;
    fork.inviteCSeq = call.inviteCSeq;
    fork.localCSeq = call.inviteCSeq;
    // Its early dialog may have seen our PRACKs: the BYE comes after them.
    if (const Call::EarlyDialog* early = call.earlyDialog(tag)) {
        fork.localCSeq = std::max(fork.localCSeq, early->localCSeq);
        if (response.contacts().empty()) fork.remoteTarget = early->remoteTarget;
    }
    updateDialogTarget(fork);
    sendAck(fork, fork.inviteCSeq);

    // A retransmission of a 2xx already ended needs its ACK only.
    if (std::find(call.endedForks.begin(), call.endedForks.end(), tag) != call.endedForks.end()) return;
    if (call.endedForks.size() >= kMaxEndedForks) return;
    call.endedForks.push_back(tag);
    logUa(LogLevel::Info, callPrefix(call.id) + ": ending the dialog of another fork (tag " + tag + ")");
    ++fork.localCSeq;
    SipMessage bye;
    newDialogRequest(bye, fork, "BYE", fork.localCSeq);
    if (transactions) transactions->sendRequest(bye, fork.target, [](const SipMessage*) {});
}

}  // namespace qvsip
