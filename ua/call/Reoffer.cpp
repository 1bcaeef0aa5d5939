// Hold and re-offers: our re-INVITEs and UPDATEs for hold, resume and
// session refresh with their outcome (glare back-off, session-interval
// retry), and the peer's re-INVITEs and UPDATEs answered.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/Random.h"
#include "foundation/TextUtil.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"
#include "ua/call/SessionTimer.h"
#include "ua/messaging/Subscription.h"

namespace qvsip {
namespace {

constexpr const char* kSupported = "100rel, replaces, timer";
// 491 answers to one re-offer before it counts as failed: two phones that
// keep offering at once must not go on for ever.
constexpr int32_t kMaxGlareRetries = 3;
// A far end whose offer crossed ours asks for a pause of 0 to 10 s (RFC 3311
// section 5.2); a longer one is not waited for, the re-offer fails.
constexpr int32_t kMaxCrossedRetryAfterSeconds = 10;
// Answers to a re-offer that say the dialog is gone (RFC 3261 section 14.1,
// RFC 5057 section 5.1): the peer no longer knows it, or the remote target
// it leads to cannot be reached.
constexpr int kDialogGoneStatuses[] = {404, 408, 410, 416, 481, 482, 483, 484, 485, 502, 604};

// What the session-timer negotiation of a request writes into the call,
// kept so that a request refused afterwards leaves the call as it was.
struct SessionFields {
    int32_t sessionExpires;
    bool sessionRefresher;
    bool peerSupportsTimer;

    explicit SessionFields(const UserAgent::Impl::Call& call)
        : sessionExpires(call.sessionExpires),
          sessionRefresher(call.sessionRefresher),
          peerSupportsTimer(call.peerSupportsTimer) {}
    void restore(UserAgent::Impl::Call& call) const {
        call.sessionExpires = sessionExpires;
        call.sessionRefresher = sessionRefresher;
        call.peerSupportsTimer = peerSupportsTimer;
    }
};

bool earlyState(CallState state) {
    return state == CallState::Calling || state == CallState::Proceeding || state == CallState::Ringing ||
           state == CallState::Incoming;
}

// Where the offer/answer exchanges of a dialog stand when the peer starts a
// new one (RFC 3264 section 4, RFC 3311 section 5.2). For a re-INVITE the
// INVITE transactions of the dialog count as exchanges too (RFC 3261
// section 14.2).
enum class Exchange {
    Settled,
    // An offer of ours, or our INVITE, waits for the peer's answer.
    OursPending,
    // The peer's offer, or its INVITE, waits for our answer.
    TheirsPending,
};

// What the peer's new offer gets in each state; 0 takes it.
struct OfferRule {
    Exchange state;
    int status;
};

constexpr OfferRule kOfferRules[] = {
    {Exchange::Settled, 0},
    // The two offers cross: both back off and try again (491).
    {Exchange::OursPending, 491},
    // Ours is owed: the peer tries again after a Retry-After of 0 to 10 s.
    {Exchange::TheirsPending, 500},
};

int offerRefusal(Exchange state) {
    for (const OfferRule& rule : kOfferRules) {
        if (rule.state == state) return rule.status;
    }
    return 0;
}

// The state the peer's new offer meets in that dialog of the call: an
// UPDATE with a body, or a re-INVITE with or without one.
Exchange exchangeState(const UserAgent::Impl::Call& call, const CallDialog& dialog, bool reinvite) {
    if (call.offerPending) return Exchange::OursPending;
    if (call.state == CallState::Connected) return Exchange::Settled;
    if (call.incoming && call.state == CallState::Incoming) {
        // Our final answer to the INVITE is still to come; an INVITE
        // without offer leaves UPDATE free to make one.
        return reinvite || !call.invite.body.empty() ? Exchange::TheirsPending : Exchange::Settled;
    }
    // Our INVITE is in progress, or the call is on its way out: no re-INVITE
    // now. An UPDATE waits only for the answer to our INVITE's offer in its
    // own fork.
    if (reinvite) return Exchange::OursPending;
    return !dialog.remoteSdp && !dialog.answer ? Exchange::OursPending : Exchange::Settled;
}

// Refuses the peer's offer with that status of the table.
void refuseOffer(UserAgent::Impl& core, const UserAgent::Impl::Call& call, const SipMessage& request,
                 const std::string& txKey, int status) {
    SipMessage response = SipMessage::createResponse(request, status, std::string(), call.localTag);
    response.addHeader("User-Agent", core.config.userAgent);
    if (status == 500) response.addHeader("Retry-After", std::to_string(random32() % 11));
    if (core.transactions) core.transactions->sendResponse(txKey, response);
}

// The peer's offer in the body of a re-INVITE or UPDATE: 0 when it is
// taken, else the status that refuses it (the call is then untouched).
int takeOffer(UserAgent::Impl& core, UserAgent::Impl::Call& call, const SipMessage& request) {
    std::string error;
    const std::optional<SdpSession> offer = parseSdp(request.body, &error);
    return !offer ? unreadableOfferStatus(error) : core.acceptOffer(call, *offer);
}

// Our 200 to a re-INVITE or UPDATE in that dialog, without its body.
SipMessage okFor(UserAgent::Impl& core, UserAgent::Impl::Call& call, const CallDialog& dialog, const SipMessage& request,
                 bool sessionHeaders) {
    SipMessage ok = SipMessage::createResponse(request, 200, std::string(), call.localTag);
    const UserAgent::Impl::Line* line = core.findLine(call.lineId);
    ok.addHeader("Contact", core.contactUri(line ? line->config.user : std::string("qvsip"), dialog.remoteTarget.hop));
    ok.addHeader("Allow", UserAgent::Impl::kAllowedMethods);
    ok.addHeader("Supported", kSupported);
    if (sessionHeaders) core.addSessionTimerResponseHeaders(call, ok);
    return ok;
}

// The answer to the offer just taken becomes our SDP and the 200's body.
void setAnswer(UserAgent::Impl& core, UserAgent::Impl::Call& call, SipMessage& ok) {
    call.localSdp = core.buildAnswer(call, answerDirection(call.offeredDirection, call.localHold));
    ok.setBody(call.localSdp->toString(), "application/sdp");
}

// The peer's offer in an UPDATE of an early dialog the media does not
// follow, answered in that dialog's own session; the call's session and
// media stay as they are. Returns 0 or the refusing status.
int answerApart(UserAgent::Impl& core, UserAgent::Impl::Call& call, CallDialog& fork, const SipMessage& request,
                SipMessage& ok) {
    // The ICE agent serves the media in use; this dialog's answer goes
    // without ICE.
    std::shared_ptr<IceAgent> agent = std::move(call.iceAgent);
    std::swap(call.dialog(), fork);
    const CallDialog before = call.dialog();
    // The dialog's session as its answer to our INVITE's offer left it.
    if (!call.remoteSdp && call.answer && core.applyAnswer(call, *call.answer)) call.answer.reset();
    const int refusal = takeOffer(core, call, request);
    if (refusal == 0) {
        setAnswer(core, call, ok);
    } else {
        call.dialog() = before;
    }
    std::swap(call.dialog(), fork);
    call.iceAgent = std::move(agent);
    return refusal;
}

// An UPDATE in an early dialog of our INVITE.
void updateEarlyDialog(UserAgent::Impl& core, UserAgent::Impl::Call& call, CallDialog& dialog,
                       const SipMessage& request, const std::string& txKey) {
    // RFC 3311 section 5.1: a target refresh of that dialog alone, undone
    // when its offer is refused (RFC 6141 section 5).
    const SipUri before = dialog.remoteTarget.uri;
    core.refreshTarget(call, dialog, request);
    SipMessage ok = okFor(core, call, dialog, request, false);
    if (request.body.empty()) {
        if (core.transactions) core.transactions->sendResponse(txKey, ok);
        return;
    }
    if (&dialog != &call.dialog()) {
        // The media follows the fork whose answer it plays; another fork's
        // offer changes only that fork's session, which its 2xx may take up.
        if (call.remoteSdp) {
            if (const int refusal = answerApart(core, call, dialog, request, ok); refusal != 0) {
                core.setRemoteTarget(call, dialog, before);
                core.respond(txKey, request, refusal, call.localTag);
                return;
            }
            if (core.transactions) core.transactions->sendResponse(txKey, ok);
            return;
        }
        // No fork's answer plays yet: the media follows this one.
        core.followFork(call, dialog);
    }
    const bool remoteHoldBefore = call.remoteHold;
    if (const int refusal = takeOffer(core, call, request); refusal != 0) {
        // The dialog is the call's now, whether it was or it became so.
        core.setRemoteTarget(call, call.dialog(), before);
        core.respond(txKey, request, refusal, call.localTag);
        return;
    }
    setAnswer(core, call, ok);
    call.answer.reset();
    if (core.transactions) core.transactions->sendResponse(txKey, ok);
    const int32_t id = call.id;
    core.startMedia(call);
    UserAgent::Impl::Call* again = core.findCall(id);
    if (!again) return;
    core.applyHoldDirection(*again);
    if (again->remoteHold != remoteHoldBefore) core.notifyCallUpdated(*again);
}

}  // namespace

bool takeRemoteCSeq(CallDialog& dialog, const SipMessage& request) {
    // One ordering rule for every dialog; a call dialog keeps 0 for none.
    std::optional<uint32_t> remote;
    if (dialog.remoteCSeq != 0) remote = dialog.remoteCSeq;
    if (!takeEventCSeq(remote, request)) return false;
    dialog.remoteCSeq = remote.value_or(0);
    return true;
}

bool listContains(const std::vector<std::string>& values, std::string_view item) {
    for (const std::string& value : values) {
        for (std::string_view listed : split(value, ',')) {
            if (iequals(trim(listed), item)) return true;
        }
    }
    return false;
}

bool UserAgent::Impl::setHold(Call& call, bool on) {
    if (call.state != CallState::Connected) return false;
    if (call.localHold == on) return true;
    if (call.offerPending) return false;
    call.localHold = on;
    call.reofferGlareRetries = 0;
    // No new INVITE transaction while the last one still waits for its ACK
    // (RFC 3261 section 14.1): the ACK would be taken for an answer.
    if (call.ackWaitTimer != 0) {
        call.reofferAfterAck = true;
        return true;
    }
    sendReoffer(call, true, false);
    return true;
}

void UserAgent::Impl::sendReoffer(Call& call, bool withSdp, bool wantUpdate) {
    // A newer re-offer replaces a 491 retry still waiting.
    if (call.reofferRetryTimer != 0) loop.cancel(call.reofferRetryTimer);
    call.reofferRetryTimer = 0;

    call.reofferWithSdp = withSdp;
    const bool useUpdate =
        listContains(call.peerAllow, "UPDATE") && !call.updateRefused && (config.preferUpdate || wantUpdate);
    call.reofferUsesUpdate = useUpdate;
    const bool withOffer = withSdp || !useUpdate;

    ++call.localCSeq;
    SipMessage request;
    newDialogRequest(request, call, useUpdate ? "UPDATE" : "INVITE", call.localCSeq);
    if (!useUpdate) call.reofferCSeq = call.localCSeq;
    request.addHeader("Allow", kAllowedMethods);
    request.addHeader("Supported", kSupported);
    addSessionTimerHeaders(call, request);
    if (withOffer) {
        call.offerPending = true;
        call.localSdp = buildOffer(call);
        request.setBody(call.localSdp->toString(), "application/sdp");
    } else {
        call.refreshPending = true;
    }
    sendCallRequest(
        call, std::move(request), [this, id = call.id](const SipMessage* response, uint32_t) { onReofferResponse(id, response); },
        [](Call& call, uint32_t previous, const SipMessage& copy) {
            // The ACK of the 2xx goes with the CSeq and the credentials of
            // the copy it answers (RFC 3261 section 13.2.2.4).
            const std::optional<SipCSeq> cseq = copy.cseq();
            if (!cseq || cseq->method != "INVITE" || (previous != 0 && call.reofferCSeq != previous)) return;
            call.reofferCSeq = cseq->number;
            call.reinvite = copy;
        });
}

void UserAgent::Impl::onReofferResponse(int callId, const SipMessage* response) {
    Call* call = findCall(callId);
    if (!call) return;
    if (!response) {
        call->offerPending = false;
        call->refreshPending = false;
        if (call->state == CallState::Connected) {
            logWarn("call " + std::to_string(callId) + ": no answer to the re-offer, hanging up");
            sendBye(*call);
        }
        return;
    }
    const int status = response->statusCode;
    if (status < 200) return;
    call->offerPending = false;
    call->refreshPending = false;

    if (status < 300) {
        call->reofferGlareRetries = 0;
        call->addressRefreshSent = false;
        // The 2xx refreshes the target before its ACK goes (RFC 3261 section
        // 12.2.1.2): the ACK goes where its Contact says.
        refreshTarget(*call, *call, *response);
        takePeerAllow(*call, *response);
        if (!call->reofferUsesUpdate) sendAck(*call, call->reofferCSeq);
        // The user hung up meanwhile: the BYE is out, nothing else matters.
        if (call->state != CallState::Connected) return;
        // A refresh's answer may hold us too, so the phone hears of that
        // whatever the re-offer was for.
        const bool remoteHoldBefore = call->remoteHold;
        if (!response->body.empty()) {
            if (std::optional<SdpSession> sdp = parseSdp(response->body, nullptr); sdp && applyAnswer(*call, *sdp)) {
                startMedia(*call);
            }
        }
        applyHoldDirection(*call);
        const bool hadInterval = call->sessionExpires >= 1;
        applySessionTimerResponse(*call, *response);
        if (hadInterval && call->sessionExpires >= 1) ++call->sessionRefreshCount;
        if (call->reofferWithSdp || call->remoteHold != remoteHoldBefore) notifyCallUpdated(*call);
        return;
    }

    if (call->state != CallState::Connected) return;
    if (std::ranges::find(kDialogGoneStatuses, status) != std::end(kDialogGoneStatuses)) {
        sendBye(*call);
        return;
    }
    if (status == 491 && call->reofferGlareRetries < kMaxGlareRetries) {
        ++call->reofferGlareRetries;
        // RFC 3261 section 14.1: the owner of the Call-ID waits 2.1 to 4 s,
        // the other side up to 2 s, so the two retries do not cross again.
        const int64_t delayMs = call->incoming ? random32() % 2000 : 2100 + random32() % 1900;
        call->reofferRetryTimer = loop.schedule(delayMs, inRun([this, callId] { onReofferRetry(callId, false); }));
        return;
    }
    // RFC 3311 section 5.2, RFC 3261 section 14.2: the far end's own offer
    // crossed ours; it named when ours may go again.
    if (const std::optional<int32_t> pause = status == 500 ? retryAfterSeconds(response) : std::nullopt;
        pause && *pause <= kMaxCrossedRetryAfterSeconds && call->reofferGlareRetries < kMaxGlareRetries) {
        ++call->reofferGlareRetries;
        call->reofferRetryTimer =
            loop.schedule(int64_t{*pause} * 1000, inRun([this, callId, update = call->reofferUsesUpdate] {
                              onReofferRetry(callId, update);
                          }));
        return;
    }
    if (status == 422 && call->sessionRetries < kMaxSessionRetries) {
        if (const std::optional<int32_t> minSe = parseMinSe(*response)) {
            ++call->sessionRetries;
            call->minSE = std::max(call->minSE, *minSe);
            call->sessionExpires = std::max(call->sessionExpires, *minSe);
            sendReoffer(*call, call->reofferWithSdp, call->reofferUsesUpdate);
            return;
        }
    }

    // The peer takes no UPDATE after all, whatever its Allow said: the same
    // re-offer goes again at once as a re-INVITE, and so do later ones.
    if ((status == 405 || status == 501) && call->reofferUsesUpdate) {
        call->updateRefused = true;
        sendReoffer(*call, call->reofferWithSdp, false);
        return;
    }

    call->reofferGlareRetries = 0;
    logWarn("call " + std::to_string(callId) + ": re-offer rejected with " + std::to_string(status));
    if (!call->reofferWithSdp) {
        // A refused refresh leaves the session to run out: we try again in
        // time, if we refresh it.
        if (call->sessionRefresher && call->sessionExpires > 0) {
            retryRefusedRefresh(*call, *response);
        } else {
            armSessionTimer(*call);
        }
        return;
    }
    // RFC 3261 section 14.1: the session stays as it was. Told of our new
    // address or not, the dialog lives on (RFC 5057 section 5.1).
    if (call->addressRefreshSent) {
        call->addressRefreshSent = false;
        return;
    }
    // The media changes only with an answer, so only the wish is undone.
    call->localHold = !call->localHold;
    notifyCallUpdated(*call);
}

void UserAgent::Impl::onReofferRetry(int callId, bool wantUpdate) {
    Call* call = findCall(callId);
    if (!call) return;
    call->reofferRetryTimer = 0;
    if (call->state != CallState::Connected || call->offerPending) return;
    const int32_t retries = call->reofferGlareRetries;
    sendReoffer(*call, call->reofferWithSdp, wantUpdate);
    call->reofferGlareRetries = retries;
}

void UserAgent::Impl::onReinvite(const SipMessage& request, const std::string& txKey) {
    const std::string toTag = toTagOf(request);
    Call* call = findCallByDialog(request.callId(), toTag);
    // Only the dialog the 2xx confirmed is the call's: another fork of our
    // INVITE has none with us.
    if (!call || fromTagOf(request) != call->remoteTag) {
        respond(txKey, request, 481, toTag);
        return;
    }
    const std::optional<SipCSeq> cseq = request.cseq();
    // Our 2xx ended the re-INVITE's transaction, so its retransmission comes
    // here again: it gets the same 2xx, not a second negotiation, whatever
    // the dialog took since (an UPDATE or NOTIFY raised its remote CSeq).
    if (const auto answered = call->final2xx.cseq(); cseq && answered && answered->method == "INVITE" &&
                                                      answered->number == cseq->number &&
                                                      topViaBranch(call->final2xx) == topViaBranch(request)) {
        if (transactions) transactions->sendResponse(txKey, call->final2xx);
        return;
    }
    // In order or not decides before anything else (RFC 3261 section
    // 12.2.2): a refused request raises the remote CSeq too.
    if (!takeRemoteCSeq(*call, request)) {
        respond(txKey, request, 500, call->localTag);
        return;
    }
    if (const int refusal = offerRefusal(exchangeState(*call, *call, true)); refusal != 0) {
        refuseOffer(*this, *call, request, txKey, refusal);
        return;
    }

    // Nothing of the call changes until the request is accepted: a refused
    // re-INVITE leaves the session as it was (RFC 3261 section 14.2).
    const SessionFields before(*call);
    if (refuseBriefSession(*call, request, txKey)) return;
    const bool remoteHoldBefore = call->remoteHold;
    if (!request.body.empty()) {
        if (const int refusal = takeOffer(*this, *call, request); refusal != 0) {
            before.restore(*call);
            respond(txKey, request, refusal, call->localTag);
            return;
        }
    }

    refreshTarget(*call, *call, request);
    SipMessage ok = okFor(*this, *call, *call, request, true);
    if (!request.body.empty()) {
        setAnswer(*this, *call, ok);
    } else {
        // RFC 3261 section 14.2: an empty re-INVITE asks us to offer; the
        // answer comes in the ACK. The offer says what we want whatever the
        // far end last held (RFC 6337 section 5.1): a PBX that connects the
        // held phone to another party this way can then resume it.
        call->localSdp = buildOffer(*call);
        for (SdpMedia& media : call->localSdp->media) {
            if (media.mediaType == "audio" && media.port != 0) media.setDirection(holdDirection(call->localHold, false));
        }
        call->offerPending = true;
        ok.setBody(call->localSdp->toString(), "application/sdp");
    }
    if (!transactions) return;
    if (const std::optional<SipTarget> responseTarget = transactions->serverTarget(txKey)) {
        call->retransmitTarget = *responseTarget;
    }
    transactions->sendResponse(txKey, ok);
    startUas2xxRetransmit(*call, ok);

    const int32_t id = call->id;
    startMedia(*call);
    call = findCall(id);
    if (!call) return;
    applyHoldDirection(*call);
    if (call->sessionExpires > 0) ++call->sessionRefreshCount;
    armSessionTimer(*call);
    if (call->remoteHold != remoteHoldBefore || call->remoteIce) notifyCallUpdated(*call);
}

void UserAgent::Impl::onUpdate(const SipMessage& request, const std::string& txKey) {
    const std::string toTag = toTagOf(request);
    Call* call = findCallByDialog(request.callId(), toTag);
    if (!call || !(call->state == CallState::Connected || earlyState(call->state))) {
        respond(txKey, request, 481, toTag);
        return;
    }
    // The dialog is the Call-ID with both tags (RFC 3261 section 12.2.2): an
    // UPDATE of our INVITE belongs to the confirmed dialog or, before the
    // 2xx, to the early dialog of its fork; one of an incoming call, to its
    // only dialog.
    const bool connected = call->state == CallState::Connected;
    CallDialog* early = nullptr;
    if (const std::string fromTag = fromTagOf(request); !call->incoming && !connected && !fromTag.empty()) {
        early = call->dialogOf(fromTag);
    }
    if ((call->incoming || connected) ? fromTagOf(request) != call->remoteTag : !early) {
        respond(txKey, request, 481, toTag);
        return;
    }
    if (!takeRemoteCSeq(early ? *early : call->dialog(), request)) {
        respond(txKey, request, 500, call->localTag);
        return;
    }
    const bool withBody = !request.body.empty();
    if (const int refusal = withBody ? offerRefusal(exchangeState(*call, early ? *early : *call, false)) : 0;
        refusal != 0) {
        refuseOffer(*this, *call, request, txKey, refusal);
        return;
    }
    if (early) {
        updateEarlyDialog(*this, *call, *early, request, txKey);
        return;
    }
    const SessionFields before(*call);
    if (connected && refuseBriefSession(*call, request, txKey)) return;
    const bool remoteHoldBefore = call->remoteHold;
    if (withBody) {
        if (const int refusal = takeOffer(*this, *call, request); refusal != 0) {
            before.restore(*call);
            respond(txKey, request, refusal, call->localTag);
            return;
        }
    }

    refreshTarget(*call, *call, request);
    SipMessage ok = okFor(*this, *call, *call, request, connected);
    if (withBody) setAnswer(*this, *call, ok);
    if (transactions) transactions->sendResponse(txKey, ok);

    if (connected) {
        if (call->sessionExpires > 0) ++call->sessionRefreshCount;
        armSessionTimer(*call);
    }
    // An unanswered incoming call starts its media with our 200 to the
    // INVITE, not before: nothing of the microphone goes out while it rings.
    if (!withBody || call->state == CallState::Incoming) return;
    const int32_t id = call->id;
    startMedia(*call);
    call = findCall(id);
    if (!call) return;
    applyHoldDirection(*call);
    if (call->remoteHold != remoteHoldBefore) notifyCallUpdated(*call);
}

}  // namespace qvsip
