// Outgoing calls: the call record for a dialled target, its preparation, the
// INVITE with its offer, and the client side of the INVITE to its end.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/Random.h"
#include "foundation/TextUtil.h"
#include "sip/LogRedaction.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"
#include "ua/call/SessionTimer.h"

namespace qvsip {
namespace {

// Early dialogs of one INVITE: forks a proxy may really make, and no more.
constexpr size_t kMaxForks = 16;
// The 2xx windows kept per call of config.maxCalls: its INVITE and the
// copies it sent again.
constexpr size_t kWindowsPerCall = 4;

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

// The credentials of an INVITE, which the ACK of its 2xx carries too (RFC
// 3261 section 13.2.2.4): one per realm answered.
std::vector<std::pair<std::string, std::string>> inviteCredentials(const SipMessage& invite) {
    std::vector<std::pair<std::string, std::string>> credentials;
    for (const char* name : {"Authorization", "Proxy-Authorization"}) {
        for (const std::string& value : invite.headers(name)) credentials.emplace_back(name, value);
    }
    return credentials;
}

// Drops one 2xx window with its timer; the next one in the map.
template <typename Windows>
typename Windows::iterator dropWindow(EventLoop& loop, Windows& windows, typename Windows::iterator found) {
    if (found->second->expiryTimer != 0) loop.cancel(found->second->expiryTimer);
    return windows.erase(found);
}

void addCredentials(SipMessage& ack, const std::vector<std::pair<std::string, std::string>>& credentials) {
    for (const auto& [name, value] : credentials) ack.addHeader(name, value);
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

// A retried INVITE starts afresh (RFC 3261 section 8.1.3.5): the dialog as
// the INVITE left it, no fork and no early media of the one it repeats, and
// a CSeq above every request sent in any of its dialogs. A fork may still
// answer the copy it repeats: that 2xx makes a dialog of its own, which the
// copy's window ACKs and ends (RFC 3261 section 13.2.2.4).
void restartInvite(UserAgent::Impl& core, UserAgent::Impl::Call& call) {
    if (call.remoteSdp) core.leaveEarlyMedia(call);
    uint32_t cseq = call.localCSeq;
    for (const CallDialog& fork : call.forks) cseq = std::max(cseq, fork.localCSeq);
    std::unique_ptr<const CallDialog> offered = std::move(call.offered);
    core.keepAnsweredInvite(call, false);
    call.offered = std::move(offered);
    if (call.offered) call.dialog() = *call.offered;
    call.forks.clear();
    call.localCSeq = cseq + 1;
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
    call.remoteTarget.uri = *uri;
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
        call->inviteTarget = call->targets.front();
        setRemoteTarget(*call, *call, call->remoteTarget.uri);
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
    call->finalAnswerPending = true;
    sendInvite(*call);
}

void UserAgent::Impl::sendInvite(Call& call) {
    const Line* line = findLine(call.lineId);
    SipMessage invite = newRequest("INVITE", call.remoteTarget.uri, call.inviteTarget);
    if (line && !line->config.proxy.empty()) {
        invite.addHeader("Route", "<" + outboundUri(*line, call.remoteTarget.uri).toString() + ">");
    }
    invite.addHeader("From", call.localAddr.toString());
    invite.addHeader("To", call.remoteAddr.toString());
    invite.addHeader("Call-ID", call.callId);
    call.inviteCSeq = call.localCSeq;
    invite.addHeader("CSeq", std::to_string(call.inviteCSeq) + " INVITE");
    invite.addHeader("Contact", contactUri(line ? line->config.user : std::string("qvsip"), call.inviteTarget));
    invite.addHeader("Allow", kAllowedMethods);
    invite.addHeader("Supported", config.enable100rel ? "100rel, replaces, timer" : "replaces, timer");
    invite.addHeader("User-Agent", config.userAgent);
    addSessionTimerHeaders(call, invite);
    for (const auto& [name, value] : call.extraHeaders) invite.addHeader(name, value);
    authorize(call.lineId, call.auth, invite, call.inviteTarget);
    call.inviteThroughOwnServer = line && throughOwnServer(*line, invite, call.inviteTarget);
    if (call.localSdp) invite.setBody(call.localSdp->toString(), "application/sdp");

    call.invite = invite;
    call.offered = std::make_unique<const CallDialog>(call.dialog());
    call.provisionalReceived = false;
    if (!transactions) return;
    transactions->sendRequest(invite, call.inviteTarget,
                              [this, id = call.id, runAtSend = run](const SipMessage* response) {
                                  if (currentRun(runAtSend)) onInviteResponse(id, response);
                              });
}

void UserAgent::Impl::onInviteResponse(int callId, const SipMessage* response) {
    Call* call = findCall(callId);
    if (!call) {
        // The call ended before its INVITE's transaction (an unanswered
        // CANCEL, say): a 2xx still reaches the core (RFC 6026), which ACKs
        // it and ends its dialog as any late 2xx.
        if (response && response->statusCode >= 200 && response->statusCode < 300) {
            onStrayResponse(*response, SipTarget());
        }
        return;
    }
    // Until the server has said anything, a time-out or 503 is its failure.
    if (!call->provisionalReceived) noteServerOutcome(call->inviteTarget, response);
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
        // A response without a tag makes no dialog (RFC 3261 section 12.1).
        CallDialog* dialog = tag.empty() ? nullptr : forkDialog(*call, tag, *response);
        if (dialog && reliableOutOfOrder(*dialog, *response)) return;
        if (dialog) {
            refreshTarget(*call, *dialog, *response);
            takePeerAllow(*dialog, *response);
            if (headerListsItem(*response, "Require", "100rel")) dialog->peer100rel = true;
        }
        if (hasSdpBody(*response)) {
            if (!call->remoteSdp && (!dialog || !dialog->remoteSdp)) {
                // The first early answer: the media follows its fork.
                if (std::optional<SdpSession> sdp = parseSdp(response->body, nullptr)) {
                    if (dialog && dialog != &call->dialog()) followFork(*call, *dialog);
                    if (applyAnswer(*call, *sdp)) {
                        startMedia(*call);
                        // The media report may have ended or hung up the call.
                        call = findCall(callId);
                        if (!call || call->state == CallState::Disconnecting) return;
                    } else {
                        // Answered all the same, if with nothing we can play.
                        call->answer = std::move(sdp);
                    }
                }
            } else if (dialog && dialog != &call->dialog() && !dialog->remoteSdp && !dialog->answer) {
                // Another fork's answer: its media waits until that fork
                // answers the call, if it does.
                dialog->answer = parseSdp(response->body, nullptr);
            }
            dialog = tag.empty() ? nullptr : call->dialogOf(tag);
        }
        if (dialog) prackIfNew(*call, *dialog, *response);
        const CallState next = status == 180 || status == 183 ? CallState::Ringing : CallState::Proceeding;
        setCallState(*call, next, status, response->reason);
        return;
    }

    if (status < 300) {
        if (call->noAnswerTimer != 0) loop.cancel(call->noAnswerTimer);
        call->noAnswerTimer = 0;
        std::string tag;
        if (std::optional<NameAddr> to = response->to()) {
            tag = tagParam(*to);
            call->remoteAddr = *to;
        }
        // The 2xx confirms the early dialog of its tag, or a new one (RFC
        // 3261 section 13.2.2.4): the call follows that dialog from now on,
        // whole, with the session it negotiated.
        const bool mediaElsewhere = call->remoteSdp && call->remoteTag != tag;
        const std::string earlyTag = call->remoteTag;
        if (call->remoteTag != tag) {
            if (mediaElsewhere) leaveEarlyMedia(*call);
            CallDialog* fork = call->dialogOf(tag);
            if (!fork) {
                fork = &call->forks.emplace_back(call->offered ? *call->offered : CallDialog());
                fork->remoteTag = tag;
            }
            followFork(*call, *fork);
        }
        call->routeSet = reversedRecordRoute(*response);
        refreshTarget(*call, *call, *response);
        takePeerAllow(*call, *response);
        sendAck(*call, call->inviteCSeq);
        keepAnsweredInvite(*call, true);

        // The dialog's answer is the one it gave early, unless the 2xx brings
        // another; the answer of another fork serves nothing here.
        call->finalAnswerPending = false;
        bool usable = false;
        if (hasSdpBody(*response)) {
            if (std::optional<SdpSession> sdp = parseSdp(response->body, nullptr)) {
                usable = call->remoteSdp && sameOrigin(*call->remoteSdp, *sdp);
                if (usable) {
                    confirmEarlyAnswer(*call, &*sdp);
                } else {
                    usable = applyAnswer(*call, *sdp);
                }
            }
        } else if (call->remoteSdp) {
            usable = true;
            confirmEarlyAnswer(*call, nullptr);
        } else if (call->answer) {
            usable = applyAnswer(*call, *call->answer);
        } else if (mediaElsewhere) {
            logUa(LogLevel::Info, callPrefix(callId) + ": the 2xx of fork " + escapeLogField(tag) +
                                      " has no answer; the early answer came from fork " + escapeLogField(earlyTag));
        }
        call->answer.reset();
        // An early answer without ICE kept the agent for another fork, and a
        // session settled apart in another fork went without it: no other
        // fork can answer now, so the agent goes.
        if (usable && call->iceAgent && !call->remoteIce) dropIce(*call);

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
            restartInvite(*this, *call);
            sendInvite(*call);
            return;
        }
    }

    // sendInvite builds the new INVITE, CSeq and credentials included.
    const Line* line = findLine(call->lineId);
    if ((status == 401 || status == 407) && retryable && line && throughOwnServer(*line, call->invite, call->inviteTarget) &&
        call->auth.takeChallenges(*response, call->inviteAttempt)) {
        restartInvite(*this, *call);
        sendInvite(*call);
        return;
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
        call.inviteTarget = call.targets[call.targetIndex];
        setRemoteTarget(call, call, call.remoteTarget.uri);
        // Another server: its challenges are its own.
        call.inviteAttempt = {};
        logUa(LogLevel::Info, callPrefix(call.id) + ": trying next server " + call.inviteTarget.toString());
        sendInvite(call);
        return;
    }
    endCall(call, statusCode, reason);
}

void UserAgent::Impl::sendAck(Call& call, uint32_t cseq) {
    SipMessage ack;
    newDialogRequest(ack, call, "ACK", cseq);
    if (cseq == call.inviteCSeq) addCredentials(ack, inviteCredentials(call.invite));
    if (cseq != call.inviteCSeq && cseq == call.reofferCSeq) addCredentials(ack, inviteCredentials(call.reinvite));
    call.ack = ack;
    if (transactions) transactions->sendStateless(ack, call.remoteTarget.hop);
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

CallDialog* UserAgent::Impl::forkDialog(Call& call, const std::string& tag, const SipMessage& response) {
    if (CallDialog* known = call.dialogOf(tag)) return known;
    if (call.forks.size() >= kMaxForks || !call.offered) return nullptr;
    // Its route set is that of its first response, none when that has no
    // Record-Route (RFC 3261 section 12.1.2).
    CallDialog& dialog = call.forks.emplace_back(*call.offered);
    dialog.remoteTag = tag;
    dialog.routeSet = reversedRecordRoute(response);
    setRemoteTarget(call, dialog, dialog.remoteTarget.uri);
    return &dialog;
}

void UserAgent::Impl::followFork(Call& call, CallDialog& fork) {
    const auto index = &fork - call.forks.data();
    CallDialog next = std::move(fork);
    call.forks.erase(call.forks.begin() + index);
    if (!call.remoteTag.empty()) call.forks.push_back(std::move(call.dialog()));
    call.dialog() = std::move(next);
}

void UserAgent::Impl::keepAnsweredInvite(Call& call, bool answered2xx) {
    if (call.incoming) return;
    auto answered = std::make_unique<AnsweredInvite>();
    static_cast<DialogEnds&>(*answered) = call;
    answered->id = call.id;
    answered->requestUri = call.invite.requestUri;
    answered->credentials = inviteCredentials(call.invite);
    answered->inviteCSeq = call.inviteCSeq;
    answered->auth = call.auth;
    // Before its 2xx the dialog the call follows is one more early fork.
    answered->answered = answered2xx;
    if (answered2xx) {
        answered->confirmedTag = call.remoteTag;
        answered->ack = call.ack;
        answered->ackTarget = call.remoteTarget.hop;
    } else if (!call.remoteTag.empty()) {
        answered->forks.push_back(call.dialog());
    }
    for (const CallDialog& fork : call.forks) answered->forks.push_back(fork);
    // No fork starts after the 2xx, and no retry of this INVITE follows.
    call.forks.clear();
    call.offered.reset();
    const std::pair<int32_t, uint32_t> key{call.id, call.inviteCSeq};
    if (const auto found = answeredInvites.find(key); found != answeredInvites.end()) {
        dropWindow(loop, answeredInvites, found);
    }
    while (!answeredInvites.empty() &&
           answeredInvites.size() >= std::max<size_t>(config.maxCalls, 1) * kWindowsPerCall) {
        dropWindow(loop, answeredInvites, answeredInvites.begin());
    }
    armAnsweredInvite(*answered);
    answeredInvites[key] = std::move(answered);
}

void UserAgent::Impl::armAnsweredInvite(AnsweredInvite& answered) {
    if (answered.expiryTimer != 0) loop.cancel(answered.expiryTimer);
    const std::pair<int32_t, uint32_t> key{answered.id, answered.inviteCSeq};
    answered.expiryTimer = loop.schedule(64 * config.t1.count(), inRun([this, key] { answeredInvites.erase(key); }));
}

void UserAgent::Impl::forgetAnsweredInvite(int callId) {
    auto found = answeredInvites.lower_bound({callId, 0});
    while (found != answeredInvites.end() && found->first.first == callId) {
        found = dropWindow(loop, answeredInvites, found);
    }
}

UserAgent::Impl::AnsweredInvite* UserAgent::Impl::findAnsweredInvite(const std::string& callId,
                                                                     const std::string& localTag,
                                                                     std::optional<uint32_t> inviteCSeq) {
    AnsweredInvite* last = nullptr;
    for (auto& [key, answered] : answeredInvites) {
        if (answered->callId != callId || answered->localTag != localTag) continue;
        if (inviteCSeq && answered->inviteCSeq == *inviteCSeq) return answered.get();
        if (!inviteCSeq && (!last || answered->inviteCSeq > last->inviteCSeq)) last = answered.get();
    }
    return last;
}

void UserAgent::Impl::onAnswered2xx(AnsweredInvite& answered, const SipMessage& response) {
    if (!transactions) return;
    const std::optional<NameAddr> to = response.to();
    const std::string tag = to ? tagParam(*to) : std::string();
    if (tag.empty()) return;
    if (answered.answered && tag == answered.confirmedTag) {
        transactions->sendStateless(answered.ack, answered.ackTarget);
        return;
    }
    // The call ended before any 2xx: the window starts with this one.
    if (!answered.answered) {
        answered.answered = true;
        armAnsweredInvite(answered);
    }

    // The fork's own dialog as its 2xx makes it (RFC 3261 section 13.2.2.4),
    // after what its early dialog sent: the BYE comes after its PRACKs.
    DialogRoute fork;
    fork.remoteTag = tag;
    fork.remoteTarget.uri = answered.requestUri;
    fork.localCSeq = answered.inviteCSeq;
    for (const DialogRoute& early : answered.forks) {
        if (early.remoteTag != tag) continue;
        fork.remoteTarget.uri = early.remoteTarget.uri;
        fork.localCSeq = std::max(fork.localCSeq, early.localCSeq);
    }
    fork.routeSet = reversedRecordRoute(response);
    refreshTarget(answered, fork, response);

    SipMessage ack;
    newDialogRequest(ack, answered, fork, "ACK", answered.inviteCSeq);
    addCredentials(ack, answered.credentials);
    transactions->sendStateless(ack, fork.remoteTarget.hop);

    // A retransmission of a 2xx already ended needs its ACK only.
    if (std::find(answered.endedForks.begin(), answered.endedForks.end(), tag) != answered.endedForks.end()) return;
    if (answered.endedForks.size() >= kMaxForks) return;
    answered.endedForks.push_back(tag);
    logUa(LogLevel::Info, callPrefix(answered.id) + ": ending the dialog of another fork (tag " + escapeLogField(tag) + ")");
    SipMessage bye;
    newDialogRequest(bye, answered, fork, "BYE", ++fork.localCSeq);
    // A challenge sends it again once per realm. The answers are the call's
    // while it lives, then its window's, so that a nonce has one count
    // (RFC 7616 section 3.4); a copy stands in once both are gone.
    struct Ending {
        DigestAuthenticator auth;
        uint32_t cseq;
    };
    auto ending = std::make_shared<Ending>(Ending{answered.auth, fork.localCSeq});
    auto answersOf = [this, ending, id = answered.id, key = std::pair{answered.id, answered.inviteCSeq}] {
        if (Call* call = findCall(id)) return &call->auth;
        const auto found = answeredInvites.find(key);
        return found != answeredInvites.end() ? &found->second->auth : &ending->auth;
    };
    const DialogOrigin origin = answered.origin();
    authorize(answered.lineId, *answersOf(), bye, fork.remoteTarget.hop, &origin);
    ScopeOf scope = [ending, answersOf, lineId = answered.lineId, hop = fork.remoteTarget.hop, origin] {
        return std::optional<ChallengeScope>(
            ChallengeScope{lineId, answersOf(), &ending->cseq, hop, std::nullopt, origin});
    };
    sendDialogRequest(std::move(bye), fork.remoteTarget.hop, std::move(scope), [](const SipMessage*, uint32_t) {});
}

}  // namespace qvsip
