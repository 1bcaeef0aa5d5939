// Reliable provisional responses (RFC 3262). Server side: our 180 is resent
// until the caller's PRACK and the call is refused when none comes. Client
// side: each reliable response to our INVITE gets its PRACK in the early
// dialog of the fork that sent it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/Logger.h"
#include "foundation/Random.h"
#include "foundation/SipCSeq.h"
#include "foundation/TextUtil.h"
#include "media/SdpSession.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {
namespace {

// RFC 3262 section 3: the first RSeq is from 1 to 2**31 - 1; keeping it
// below 2**30 leaves room to count up without wrapping.
constexpr uint32_t kRSeqRange = 0x3FFFFFFF;

}  // namespace

std::optional<RAckValue> parseRAck(std::string_view text) {
    // The RSeq, then the CSeq number and method of the request, as a CSeq
    // header writes them.
    const std::string_view value = trim(text);
    const size_t blank = value.find_first_of(" \t");
    if (blank == std::string_view::npos) return std::nullopt;
    const std::optional<uint32_t> rseq = toUInt32(value.substr(0, blank));
    const std::optional<SipCSeq> cseq = SipCSeq::parse(value.substr(blank));
    if (!rseq || !cseq) return std::nullopt;
    return RAckValue{*rseq, *cseq};
}

void UserAgent::Impl::sendReliableRinging(Call& call, SipMessage& ringing) {
    call.localRSeq = random32() % kRSeqRange + 1;
    ringing.addHeader("Require", "100rel");
    ringing.addHeader("RSeq", std::to_string(call.localRSeq));
    call.reliable1xx = ringing;
    call.reliable1xxPending = true;
    call.reliable1xxIntervalMs = static_cast<uint64_t>(config.t1.count());
    for (uint64_t* timer : {&call.reliable1xxTimer, &call.prackTimer}) {
        if (*timer != 0) loop.cancel(*timer);
    }
    const int32_t id = call.id;
    call.reliable1xxTimer = loop.schedule(config.t1, inRun([this, id] { retransmitReliable1xx(id); }));
    call.prackTimer = loop.schedule(64 * config.t1, inRun([this, id] { onPrackTimeout(id); }));
}

void UserAgent::Impl::retransmitReliable1xx(int callId) {
    Call* call = findCall(callId);
    if (!call) return;
    call->reliable1xxTimer = 0;
    if (!call->reliable1xxPending || !transactions || !transactions->serverPending(call->serverTxKey)) return;
    transactions->sendResponse(call->serverTxKey, call->reliable1xx);
    // RFC 3262 section 3: the interval doubles without the T2 cap of other
    // retransmissions; the PRACK wait bounds the whole run.
    call->reliable1xxIntervalMs *= 2;
    call->reliable1xxTimer = loop.schedule(static_cast<int64_t>(call->reliable1xxIntervalMs),
                                           inRun([this, callId] { retransmitReliable1xx(callId); }));
}

void UserAgent::Impl::onPrackTimeout(int callId) {
    Call* call = findCall(callId);
    if (!call || !call->reliable1xxPending) return;
    call->prackTimer = 0;
    logWarn("call " + std::to_string(callId) + ": no PRACK received");
    if (call->state == CallState::Incoming) rejectCall(*call, 500);
}

void UserAgent::Impl::onPrack(const SipMessage& prack, const std::string& txKey) {
    const auto to = prack.to();
    const std::string toTag = to ? tagParam(*to) : std::string();
    Call* call = findCallByDialog(prack.callId(), toTag);

    // The dialog is the Call-ID with both tags (RFC 3261 section 12.2.2);
    // RAck names our 180 by its RSeq and the CSeq of the INVITE it answers
    // (RFC 3262 section 7.2).
    const auto from = prack.from();
    const std::optional<RAckValue> rack = parseRAck(prack.header("RAck").value_or(""));
    if (!call || !call->incoming || !from || tagParam(*from) != call->remoteTag || call->localRSeq == 0 || !rack ||
        rack->rseq != call->localRSeq || call->invite.cseq() != rack->cseq) {
        respond(txKey, prack, 481, toTag);
        return;
    }
    const bool first = call->reliable1xxPending;
    if (first) {
        call->reliable1xxPending = false;
        for (uint64_t* timer : {&call->reliable1xxTimer, &call->prackTimer}) {
            if (*timer != 0) loop.cancel(*timer);
            *timer = 0;
        }
    }
    respond(txKey, prack, 200, call->localTag);
    if (first && call->offerInRinging && call->offerPending) takeRingingAnswer(*call, prack);
}

void UserAgent::Impl::takeRingingAnswer(Call& call, const SipMessage& prack) {
    call.offerPending = false;
    std::optional<SdpSession> answer;
    if (!prack.body.empty() && prack.contentType() == "application/sdp") answer = parseSdp(prack.body, nullptr);
    if (!answer || !applyAnswer(call, *answer)) {
        // Without an answer the session cannot start, and no other
        // exchange may make one before our final response.
        logWarn("call " + std::to_string(call.id) + ": PRACK without a usable answer, refusing the call");
        if (call.state == CallState::Incoming) rejectCall(call, 488);
        return;
    }
    // The media starts with our 2xx, sent now if the call was answered
    // meanwhile.
    if (call.answerPending) sendInviteOk(call);
}

bool reliableOutOfOrder(const CallDialog& dialog, const SipMessage& response) {
    if (!dialog.rseqSeen || !headerListsItem(response, "Require", "100rel")) return false;
    const std::optional<uint32_t> rseq = toUInt32(trim(response.header("RSeq").value_or("")));
    return rseq && *rseq != dialog.lastRSeq + 1;
}

void UserAgent::Impl::prackIfNew(Call& call, CallDialog& dialog, const SipMessage& response) {
    if (!headerListsItem(response, "Require", "100rel")) return;
    // Each fork counts its RSeq from its own random start, its first one
    // setting the base; after that only the next number is acknowledged.
    const std::optional<uint32_t> rseq = toUInt32(trim(response.header("RSeq").value_or("")));
    if (!rseq || reliableOutOfOrder(dialog, response)) return;
    dialog.rseqSeen = true;
    dialog.lastRSeq = *rseq;
    sendPrack(call, dialog, response);
}

void UserAgent::Impl::sendPrack(Call& call, CallDialog& dialog, const SipMessage& response) {
    const std::optional<uint32_t> rseq = toUInt32(trim(response.header("RSeq").value_or("")));
    if (!rseq) return;
    // The PRACK belongs to the early dialog of this response's fork: its
    // target, route set and CSeq space.
    SipMessage prack;
    newDialogRequest(prack, call, dialog, "PRACK", ++dialog.localCSeq);
    prack.addHeader("RAck", std::to_string(*rseq) + " " + std::to_string(call.inviteCSeq) + " INVITE");
    // A challenge sends it again in the same dialog with the same RAck.
    sendEarlyDialogRequest(call, dialog, std::move(prack), [](const SipMessage*, uint32_t) {});
}

}  // namespace qvsip
