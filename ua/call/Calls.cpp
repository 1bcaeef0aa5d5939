// Call records: the state changes and their reports, the lookups of the line
// for a request, the in-dialog request builder, the common response sender and
// the end of a call.
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/Random.h"
#include "foundation/SipHeaderItem.h"
#include "foundation/SipParam.h"
#include "foundation/TextUtil.h"
#include "media/SdpSession.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {

void setTagParam(NameAddr& addr, const std::string& tag) { setParam(addr.params, "tag", tag); }

// A missing tag and an empty one look the same to the caller: both come back as an empty string.
std::string tagParam(const NameAddr& addr) { return findParam(addr.params, "tag").value_or(std::string()); }

// Empty both when there is no To to read and when it has no tag; standardAnswer() takes an empty
// tag as a request for a fresh one.
std::string toTagOf(const SipMessage& message) {
    const auto to = message.to();
    return to ? tagParam(*to) : std::string();
}

std::string fromTagOf(const SipMessage& message) {
    const auto from = message.from();
    return from ? tagParam(*from) : std::string();
}

// The caller has built the text before the level is looked at, so a line that is costly to build
// should ask shouldLog() first, as setCallState() does.
void logWarn(const std::string& text) {
    Logger& log = Logger::instance();
    if (log.shouldLog(LogLevel::Warn)) log.write(LogLevel::Warn, "UA", text);
}

// The choice rests on the parser's error text alone: one that pastSdpBounds() accepts gives 488
// (Not Acceptable Here), any other 400 (Bad Request).
int unreadableOfferStatus(const std::string& parseError) { return pastSdpBounds(parseError) ? 488 : 400; }

std::vector<std::string> headerItems(const SipMessage& message, std::string_view name) {
    std::vector<std::string> items;
    for (SipHeaderItem& item : headerItemList(message, name)) items.push_back(std::move(item.value));
    return items;
}

// Whole items are compared without regard to case: "100rel" matches a listed "100REL" but not
// "100rel2".
bool headerListsItem(const SipMessage& message, std::string_view name, std::string_view item) {
    for (const std::string& listed : headerItems(message, name)) {
        if (iequals(listed, item)) return true;
    }
    return false;
}

// A new list replaces the old one whole, and a message that lists nothing leaves the known methods
// standing.
void takePeerAllow(CallDialog& dialog, const SipMessage& message) {
    if (std::vector<std::string> allow = headerItems(message, "Allow"); !allow.empty()) dialog.peerAllow = std::move(allow);
}

// A repeated state is dropped, except Terminated, whose report must still go out. Status 0 keeps
// the call's stored code, though the listener is given the 0. The listener may end the call, so
// the reference may be dead on return: look the call up again by id, as endCall() does.
void UserAgent::Impl::setCallState(Call& call, CallState state, int statusCode, const std::string& reason) {
    if (state == call.state && state != CallState::Terminated) return;
    call.state = state;
    if (statusCode != 0) call.statusCode = statusCode;

    auto& log = Logger::instance();
    if (log.shouldLog(LogLevel::Info)) {
        std::string line = "call " + std::to_string(call.id) + " -> " + toString(state);
        if (statusCode != 0) line += " (" + std::to_string(statusCode) + ")";
        log.write(LogLevel::Info, "UA", line);
    }

    // The calls that end after the user agent's shutdown sent their BYE or
    // CANCEL are gone for the listener already.
    if (closing) return;
    // The listener may call back in, end the call or replace itself: it is
    // held by a copy, and only copies of the call's fields are used after it.
    const int32_t referCallId = call.referCallId;
    const int32_t id = call.id;
    if (const auto current = listener) current->onCallState(makeCallInfo(call), statusCode, reason);
    // -1 marks a call with no transfer to report on.
    if (referCallId != -1) {
        if (Call* again = findCall(id)) reportTransferProgress(*again);
    }
}

// A request that names no known user falls to the first line of the map, so null means that there
// are no lines at all.
UserAgent::Impl::Line* UserAgent::Impl::findLineForRequest(const SipMessage& request) {
    if (Line* line = findLineOfUser(request)) return line;
    return lines.empty() ? nullptr : &lines.begin()->second;
}

// Each line is tried against both addresses before the next one, so map order beats the
// Request-URI: with lines "bob" then "alice", a request for alice whose To names bob gets bob's
// line.
UserAgent::Impl::Line* UserAgent::Impl::findLineOfUser(const SipMessage& request) {
    const auto to = request.to();
    for (auto& [id, line] : lines) {
        if (line.config.user == request.requestUri.user) return &line;
        if (to && line.config.user == to->uri.user) return &line;
    }
    return nullptr;
}

// The call serves as both the dialog's ends and its route.
SipMessage& UserAgent::Impl::newDialogRequest(SipMessage& out, Call& call, const std::string& method, uint32_t cseq) {
    return newDialogRequest(out, call, call, method, cseq);
}

// Overwrites whatever the message held. From is our end and To the peer's, whichever side sent the
// INVITE. The CSeq number is written as given, so the caller must advance it.
SipMessage& UserAgent::Impl::newDialogRequest(SipMessage& out, const DialogEnds& ends, const DialogRoute& route,
                                              const std::string& method, uint32_t cseq) {
    out = newRequest(method, route.remoteTarget.uri, route.remoteTarget.hop);
    for (const auto& hop : route.routeSet) out.addHeader("Route", hop);
    out.addHeader("From", ends.localAddr.toString());
    NameAddr to = ends.remoteAddr;
    if (!route.remoteTag.empty()) setTagParam(to, route.remoteTag);
    out.addHeader("To", to.toString());
    out.addHeader("Call-ID", ends.callId);
    out.addHeader("CSeq", std::to_string(cseq) + " " + method);
    // The peer takes from these requests where to reach us within the dialog; others, such as BYE,
    // go without a Contact. The line may no longer be found, hence the fixed user.
    if (method == "INVITE" || method == "UPDATE" || method == "REFER" || method == "NOTIFY") {
        const Line* line = findLine(ends.lineId);
        out.addHeader("Contact", contactUri(line ? line->config.user : std::string("qvsip"), route.remoteTarget.hop));
    }
    out.addHeader("User-Agent", config.userAgent);
    return out;
}

// The previous hop is an input to the new one, so it is passed in before the assignment replaces
// it.
void UserAgent::Impl::setRemoteTarget(const DialogEnds& ends, DialogRoute& route, const SipUri& uri) {
    route.remoteTarget.uri = uri;
    route.remoteTarget.hop =
        refreshedTarget(ends.lineId, uri, route.routeSet, ends.inviteTarget, route.remoteTarget.hop);
}

void UserAgent::Impl::refreshTarget(const DialogEnds& ends, DialogRoute& route, const SipMessage& message) {
    const std::vector<NameAddr> contacts = message.contacts();
    // Without a Contact the present URI is assigned to itself, but the hop is still worked out
    // afresh.
    setRemoteTarget(ends, route, contacts.empty() ? route.remoteTarget.uri : contacts.front().uri);
}

// Answers within one dialog must carry the same To tag, so pass the dialog's: with an empty one,
// two calls for the same request give two different random tags.
SipMessage UserAgent::Impl::standardAnswer(const SipMessage& request, int status, const std::string& toTag) const {
    const std::string tag = toTag.empty() ? randomToken(10) : toTag;
    SipMessage response = SipMessage::createResponse(request, status, std::string(), tag);
    response.addHeader("User-Agent", config.userAgent);
    // A 405 must list the methods that are allowed (RFC 3261).
    if (status == 405) response.addHeader("Allow", kAllowedMethods);
    return response;
}

// Without a transaction layer the answer is dropped silently.
void UserAgent::Impl::respond(const std::string& txKey, const SipMessage& request, int status,
                              const std::string& toTag) {
    if (transactions) transactions->sendResponse(txKey, standardAnswer(request, status, toTag));
}

// The order matters: media and timers stop first, the listener hears of the end while the record
// still exists, what outlives the call is then taken from the record, and the record goes last.
// The caller's reference is dead afterwards.
void UserAgent::Impl::endCall(Call& call, int statusCode, const std::string& reason) {
    stopMedia(call);
    for (uint64_t* timer : {&call.noAnswerTimer, &call.retransmitTimer, &call.ackWaitTimer, &call.reliable1xxTimer,
                            &call.prackTimer, &call.reofferRetryTimer, &call.sessionTimer, &call.referExpiryTimer,
                            &call.addressRefreshTimer}) {
        // 0 stands for no timer, so clearing the field keeps a cancelled one from being cancelled
        // again.
        if (*timer != 0) loop.cancel(*timer);
        *timer = 0;
    }
    // Copied first, because the listener may remove the call during the report; from there on each
    // step finds it anew by id.
    const int32_t id = call.id;
    setCallState(call, CallState::Terminated, statusCode, reason);
    // The subscriptions of REFERs, ours and the peer's, may outlive the
    // INVITE usage; one that still waits for this call's outcome is done.
    if (const Call* ended = findCall(id)) {
        keepEndedRefer(*ended);
        keepReferDialog(*ended);
    }
    if (ReferSubscription* reporting = findReferSubscriptionOf(id)) {
        forgetReferSubscription(reporting->callId, reporting->referCSeq);
    }
    // Our INVITE had no 2xx yet: a fork may still send one.
    if (Call* ended = findCall(id); ended && !ended->incoming && ended->offered) keepAnsweredInvite(*ended, false);
    // The windows' BYEs count on from the call's last nonce counts.
    if (const Call* ended = findCall(id)) {
        // Keys sort by call id first, so the walk starts at this call's first entry and stops at
        // another id: of (6,1), (7,0), (7,2), (8,0), call 7 visits the middle two.
        for (auto found = answeredInvites.lower_bound({id, 0}); found != answeredInvites.end() && found->first.first == id;
             ++found) {
            found->second->auth = ended->auth;
        }
    }
    calls.erase(id);
}

}  // namespace qvsip
