// Request dispatch: every request the transaction layer hands up goes to its
// handler or gets its standard answer here, a CANCEL ends the INVITE it names,
// and a 2xx our INVITE transaction no longer tracks gets its ACK again.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/NameAddr.h"
#include "foundation/SipHeaderItem.h"
#include "foundation/SipParam.h"
#include "foundation/Random.h"
#include "foundation/TextUtil.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"
#include "ua/messaging/Subscription.h"
#include "ua/presence/EventPackage.h"
#include "ua/presence/Watcher.h"

namespace qvsip {
namespace {

// RFC 3261 section 12.2.2: the dialog is the Call-ID with both tags. A
// request without a To tag belongs to no dialog, whatever its Call-ID.
template <typename Records>
auto findDialogRecord(Records& records, const SipMessage& request) -> decltype(records.begin()->second.get()) {
    const std::string localTag = toTagOf(request);
    const std::string callId = request.callId();
    if (localTag.empty() || callId.empty()) return nullptr;
    const std::string remoteTag = fromTagOf(request);
    for (auto& [id, record] : records) {
        if (record && record->callId == callId && record->localTag == localTag && record->remoteTag == remoteTag) {
            return record.get();
        }
    }
    return nullptr;
}

constexpr std::string_view kUnderstoodOptions[] = {"100rel", "replaces", "timer"};

// The bodies each request may carry that we read, by method. The handlers
// of MESSAGE and NOTIFY judge their own bodies by the message or the event;
// whatever a BYE or PRACK carries, it ends or confirms the call all the same.
struct ReadableBodies {
    std::string_view method;
    // The Accept of a refusal; empty: no body is taken (RFC 3261 section 20.1).
    std::string_view types;
};

constexpr ReadableBodies kReadableBodies[] = {
    {"INVITE", "application/sdp"},
    {"UPDATE", "application/sdp"},
    {"OPTIONS", "application/sdp"},
    {"INFO", "application/dtmf-relay, application/dtmf"},
    {"SUBSCRIBE", ""},
    {"REFER", ""},
};

// The methods the dispatcher takes; any other gets 405 before any check.
constexpr std::string_view kTakenMethods[] = {"INVITE", "BYE",    "OPTIONS", "MESSAGE", "SUBSCRIBE",
                                              "NOTIFY", "PRACK",  "UPDATE",  "INFO",    "REFER"};

bool taken(const std::string& method) {
    return std::find(std::begin(kTakenMethods), std::end(kTakenMethods), method) != std::end(kTakenMethods);
}

}  // namespace

std::optional<SipMessage> UserAgent::Impl::unsupportedRequire(const SipMessage& request,
                                                              const std::string& toTag) const {
    // Every tag we do not understand, so that one retry is enough.
    std::vector<std::string> unsupported;
    for (const std::string& item : headerItems(request, "Require")) {
        auto same = [&](std::string_view option) { return iequals(item, option); };
        if (std::any_of(std::begin(kUnderstoodOptions), std::end(kUnderstoodOptions), same) ||
            std::any_of(unsupported.begin(), unsupported.end(), same)) {
            continue;
        }
        unsupported.push_back(item);
    }
    if (unsupported.empty()) return std::nullopt;
    std::string list;
    for (const std::string& item : unsupported) list += (list.empty() ? "" : ", ") + item;
    SipMessage response = SipMessage::createResponse(request, 420, std::string(), toTag);
    response.addHeader("Unsupported", list);
    return response;
}

std::optional<SipMessage> UserAgent::Impl::unreadableBody(const SipMessage& request, const std::string& toTag) const {
    if (request.body.empty()) return std::nullopt;
    const auto rule = std::find_if(std::begin(kReadableBodies), std::end(kReadableBodies),
                                   [&](const ReadableBodies& r) { return r.method == request.method; });
    if (rule == std::end(kReadableBodies)) return std::nullopt;
    // No encoding but identity is read.
    for (const std::string& coding : headerItems(request, "Content-Encoding")) {
        if (!iequals(coding, "identity")) {
            SipMessage response = standardAnswer(request, 415, toTag);
            response.addHeader("Accept-Encoding", "identity");
            return response;
        }
    }
    const std::string type = request.contentType();
    for (std::string_view listed : split(rule->types, ',')) {
        if (!type.empty() && iequals(trim(listed), type)) return std::nullopt;
    }
    SipMessage response = standardAnswer(request, 415, toTag);
    response.addHeader("Accept", std::string(rule->types));
    return response;
}

UserAgent::Impl::Call* UserAgent::Impl::findDialogCall(const SipMessage& request) {
    if (Call* call = findDialogRecord(calls, request)) return call;
    // Before the 2xx, a request of another fork belongs to its own early
    // dialog of the call.
    const std::string localTag = toTagOf(request);
    const std::string remoteTag = fromTagOf(request);
    if (localTag.empty() || remoteTag.empty()) return nullptr;
    Call* call = findCallByDialog(request.callId(), localTag);
    return call && call->dialogOf(remoteTag) ? call : nullptr;
}

UserAgent::Impl::EndedRefer* UserAgent::Impl::findEndedRefer(const SipMessage& request) {
    return findDialogRecord(endedRefers, request);
}

bool UserAgent::Impl::isKnownDialog(const SipMessage& request) const {
    const std::string localTag = toTagOf(request);
    const std::string callId = request.callId();
    if (localTag.empty() || callId.empty()) return false;
    const auto ours = [&](const auto& entry) {
        return entry.second && entry.second->callId == callId && entry.second->localTag == localTag;
    };
    return std::any_of(calls.begin(), calls.end(), ours) ||
           std::any_of(endedRefers.begin(), endedRefers.end(), ours) ||
           std::any_of(referDialogs.begin(), referDialogs.end(), ours) ||
           std::any_of(subscriptions.begin(), subscriptions.end(), ours) ||
           std::any_of(watchers.begin(), watchers.end(), ours);
}

void UserAgent::Impl::onRequest(const SipMessage& request, const SipTarget& source, const std::string& key) {
    if (!transactions) return;
    const std::string toTag = toTagOf(request);
    const std::string& method = request.method;

    if (method == "ACK") {
        // An ACK that matches no dialog (a stray one, or the ACK of a 503 the
        // transaction layer sent at its cap) is dropped; no ACK is answered.
        Call* call = findDialogCall(request);
        if (!call) return;
        // Only the ACK of the 2xx still awaited may carry the answer to an
        // offer in it; any other ACK (a late copy, one of a refused
        // re-INVITE) must not take the answer our own re-offer waits for.
        const auto ackCSeq = request.cseq();
        const auto okCSeq = call->final2xx.cseq();
        const bool awaited = call->ackWaitTimer != 0 && call->state != CallState::Incoming && ackCSeq && okCSeq &&
                             ackCSeq->number == okCSeq->number;
        if (!awaited) return;
        for (uint64_t* timer : {&call->retransmitTimer, &call->ackWaitTimer}) {
            if (*timer != 0) loop.cancel(*timer);
            *timer = 0;
        }
        if (call->reofferAfterAck && !call->offerPending) {
            call->reofferAfterAck = false;
            if (call->state == CallState::Connected) sendReoffer(*call, true, false);
            return;
        }
        if (!call->offerPending) return;
        // Our 2xx carried the offer, so this ACK must carry the answer
        // (RFC 3261 section 13.3.1.4); without a usable one the session
        // cannot start and is ended.
        call->offerPending = false;
        const bool remoteHoldBefore = call->remoteHold;
        bool answered = false;
        if (!request.body.empty()) {
            if (auto sdp = parseSdp(request.body, nullptr); sdp && applyAnswer(*call, *sdp)) answered = true;
        }
        if (answered) {
            const int32_t id = call->id;
            startMedia(*call);
            call = findCall(id);
            if (!call) return;
            applyHoldDirection(*call);
            if (call->remoteHold != remoteHoldBefore) notifyCallUpdated(*call);
        } else {
            logWarn("call " + std::to_string(call->id) + ": ACK without a usable answer, hanging up");
            sendBye(*call);
        }
        return;
    }

    if (const auto maxForwards = request.maxForwards(); maxForwards && *maxForwards < 1) {
        respond(key, request, 483, std::string());
        return;
    }

    // RFC 3261 sections 8.2.2.3 and 8.2.3, for every request but a CANCEL; a
    // new INVITE is checked in its own order, an OPTIONS by its stateless
    // answer.
    if (taken(method) && method != "OPTIONS" && !(method == "INVITE" && toTag.empty())) {
        const std::string tag = toTag.empty() ? randomToken(10) : toTag;
        std::optional<SipMessage> refusal = unsupportedRequire(request, tag);
        if (!refusal) refusal = unreadableBody(request, tag);
        if (refusal) {
            transactions->sendResponse(key, *refusal);
            return;
        }
    }

    // RFC 3261 section 20.5: the Allow of the peer's request in a dialog
    // names what it takes from now on (the DTMF method follows it).
    if (!toTag.empty() && request.hasHeader("Allow")) {
        Call* call = findDialogCall(request);
        if (CallDialog* dialog = call ? call->dialogOf(fromTagOf(request)) : nullptr) takePeerAllow(*dialog, request);
    }

    // Once the shutdown sent its requests, nothing new starts.
    if (closing && toTag.empty() && (method == "INVITE" || method == "SUBSCRIBE")) {
        respond(key, request, 480, std::string());
        return;
    }

    if (method == "INVITE") {
        if (toTag.empty()) {
            onInvite(request, source, key);
        } else {
            onReinvite(request, key);
        }
    } else if (method == "CANCEL") {
        onCancel(request, key);
    } else if (method == "BYE") {
        Call* call = findDialogCall(request);
        if (!call) {
            respond(key, request, 481, toTag);
            return;
        }
        respond(key, request, 200, toTag);
        // Before a 2xx, a BYE ends one fork's early dialog (RFC 3261 section
        // 15); the INVITE goes on for the others.
        const std::string fromTag = fromTagOf(request);
        if (fromTag != call->remoteTag) {
            if (CallDialog* fork = call->dialogOf(fromTag)) {
                call->forks.erase(call->forks.begin() + (fork - call->forks.data()));
            }
            return;
        }
        if (!call->incoming && call->finalAnswerPending && call->offered) {
            if (call->remoteSdp) leaveEarlyMedia(*call);
            const uint32_t cseq = call->localCSeq;
            call->dialog() = *call->offered;
            call->localCSeq = cseq;
            return;
        }
        if (call->incoming && transactions->serverPending(call->serverTxKey)) {
            transactions->sendResponse(call->serverTxKey,
                                       SipMessage::createResponse(call->invite, 487, std::string(), call->localTag));
        }
        endCall(*call, 200, "Remote hangup");
    } else if (method == "OPTIONS") {
        // Only where the transaction layer was not asked for it first.
        transactions->sendResponse(key, *statelessAnswer(request, toTag.empty() ? randomToken(10) : toTag));
    } else if (method == "MESSAGE") {
        onMessage(request, key);
    } else if (method == "SUBSCRIBE") {
        // A refresh of the subscription a REFER of the peer made.
        if (!toTag.empty() && eventPackage(request) == "refer") {
            onReferSubscribe(request, source, key);
        } else {
            onSubscribe(request, source, key);
        }
    } else if (method == "NOTIFY") {
        if (!onSubscriptionNotify(request, key) && !onUnsolicitedNotify(request, source, key)) {
            onReferNotify(request, key);
        }
    } else if (method == "PRACK") {
        onPrack(request, key);
    } else if (method == "UPDATE") {
        onUpdate(request, key);
    } else if (method == "INFO") {
        onInfo(request, key);
    } else if (method == "REFER") {
        onRefer(request, key);
    } else {
        respond(key, request, 405, toTag);
    }
}

std::optional<SipMessage> UserAgent::Impl::statelessAnswer(const SipMessage& request,
                                                           const std::string& toTag) const {
    if (request.method != "OPTIONS") return std::nullopt;
    if (const auto maxForwards = request.maxForwards(); maxForwards && *maxForwards < 1) {
        return standardAnswer(request, 483, toTag);
    }
    // RFC 3261 section 11.2: refused as an INVITE would be.
    if (std::optional<SipMessage> refusal = unsupportedRequire(request, toTag)) return refusal;
    if (std::optional<SipMessage> refusal = unreadableBody(request, toTag)) return refusal;
    SipMessage response = SipMessage::createResponse(request, 200, std::string(), toTag);
    response.addHeader("Allow", kAllowedMethods);
    response.addHeader("Accept", "application/sdp");
    response.addHeader("Supported", "100rel, replaces, timer");
    response.addHeader("Allow-Events", "presence, refer");
    response.addHeader("User-Agent", config.userAgent);
    return response;
}

namespace {

// RFC 3326: a forking proxy cancels the other branches of a call one device
// answered with "Reason: SIP;cause=200".
bool cancelsAnsweredElsewhere(const SipMessage& cancel) {
    for (const SipHeaderItem& reason : headerItemList(cancel, "Reason")) {
        if (iequals(reason.value, "SIP") && findParam(reason.params, "cause") == "200") return true;
    }
    return false;
}

}  // namespace

void UserAgent::Impl::onCancel(const SipMessage& cancel, const std::string& txKey) {
    const std::string inviteKey = transactions->findInviteForCancel(cancel);
    const std::string toTag = toTagOf(cancel);
    if (inviteKey.empty()) {
        respond(txKey, cancel, 481, toTag);
        return;
    }
    respond(txKey, cancel, 200, toTag);
    for (auto& [id, call] : calls) {
        if (!call || call->serverTxKey != inviteKey || !transactions->serverPending(inviteKey)) continue;
        transactions->sendResponse(inviteKey,
                                   SipMessage::createResponse(call->invite, 487, std::string(), call->localTag));
        call->completedElsewhere = cancelsAnsweredElsewhere(cancel);
        endCall(*call, 487, "Cancelled");
        return;
    }
}

void UserAgent::Impl::onStrayResponse(const SipMessage& response, const SipTarget& source) {
    const auto cseq = response.cseq();
    if (!cseq || cseq->method != "INVITE" || response.statusCode < 200 || response.statusCode > 299) return;
    const std::string fromTag = fromTagOf(response);
    if (fromTag.empty()) return;
    // A 2xx of our INVITE, or of a copy of it sent before a challenge, from
    // any fork, whatever became of the call.
    if (AnsweredInvite* answered = findAnsweredInvite(response.callId(), fromTag, cseq->number)) {
        onAnswered2xx(*answered, response);
        return;
    }
    Call* call = findCallByDialog(response.callId(), fromTag);
    if (!call || (!call->remoteTag.empty() && toTagOf(response) != call->remoteTag)) return;
    if (call->ack.isRequest && !call->ack.method.empty() && transactions) {
        transactions->sendStateless(call->ack, call->remoteTarget.hop);
    }
}

}  // namespace qvsip
