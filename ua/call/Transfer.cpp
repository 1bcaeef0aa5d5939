// Call transfer with REFER (RFC 3515) in both roles: the REFER we send and
// the NOTIFYs of its subscription (which may outlive the call), the REFER we
// accept with the call it makes and the progress NOTIFYs of that call, and
// the texts of Replaces (RFC 3891).
#include "ua/call/Transfer.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/NameAddr.h"
#include "foundation/SipParam.h"
#include "foundation/SipUri.h"
#include "foundation/TextUtil.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"
#include "ua/messaging/Subscription.h"

namespace qvsip {
namespace {

// The longest a subscription of our REFER is kept past its call, whatever
// expiry the transferee names: a transfer target rings for minutes at most.
// The same bound serves a NOTIFY that names no expiry.
constexpr int64_t kMaxEndedReferMs = 300'000;

// The status reported when the subscription ends without a final one: the
// transfer's outcome is unknown, as with a fragment that names no status.
constexpr int kUnknownOutcome = 0;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The status of a sipfrag body: the three characters after "SIP/2.0 " at its
// very start, 0 when they are not there or not a number.
int sipfragStatus(const std::string& body) {
    constexpr std::string_view prefix = "SIP/2.0 ";
    if (!startsWith(body, prefix) || body.size() < prefix.size() + 3) return 0;
    int status = 0;
    for (char c : std::string_view(body).substr(prefix.size(), 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

// RFC 3515 section 2.4.6: a NOTIFY of a later REFER on the same dialog names
// that REFER's CSeq in the "id" parameter; one without it is read as the
// subscription of our last REFER.
bool notifiesRefer(std::string_view event, uint32_t referCSeq) {
    const auto pieces = split(event, ';');
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string_view piece = trim(pieces[i]);
        if (!istartsWith(piece, "id=")) continue;
        const auto id = toUInt32(trim(piece.substr(3)));
        return id && *id == referCSeq;
    }
    return true;
}

// What a refer NOTIFY does to our subscription, given whether its final
// status was reported already: the status and finality to report (none once
// the final one was), and whether the subscription ends. Only
// Subscription-State "terminated" ends it (RFC 6665 section 4.1.3); a final
// status in the fragment ends what is reported of the transfer.
struct ReferStep {
    bool report = false;
    int status = 0;
    bool final = false;
    bool ends = false;
    bool finalReported = false;
};

ReferStep referStep(const SipMessage& notify, bool finalReported) {
    ReferStep step;
    step.ends = istartsWith(trim(notify.header("Subscription-State").value_or(std::string())), "terminated");
    step.report = !finalReported;
    step.status = sipfragStatus(notify.body);
    step.final = step.ends || step.status >= 200;
    step.finalReported = finalReported || step.final;
    return step;
}

// How long the subscription lasts after a NOTIFY that keeps it: its expires
// (RFC 6665 section 4.1.2.3), our bound when it names none.
std::chrono::milliseconds referLifetime(const SipMessage& notify) {
    const int32_t expires = parseSubscriptionState(notify.header("Subscription-State").value_or(std::string())).expires;
    return std::chrono::milliseconds(expires < 0 ? kMaxEndedReferMs : int64_t{expires} * 1000);
}

}  // namespace

std::optional<ReplacesInfo> parseReplaces(std::string_view value) {
    const auto pieces = split(value, ';');
    ReplacesInfo info;
    info.callId = std::string(trim(pieces[0]));
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string_view piece = trim(pieces[i]);
        if (istartsWith(piece, "to-tag=")) {
            info.toTag = std::string(piece.substr(7));
        } else if (istartsWith(piece, "from-tag=")) {
            info.fromTag = std::string(piece.substr(9));
        } else if (iequals(piece, "early-only")) {
            info.earlyOnly = true;
        }
    }
    if (info.callId.empty() || info.toTag.empty() || info.fromTag.empty()) return std::nullopt;
    return info;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string escapeUriHeader(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 16);
    for (char c : value) {
        switch (c) {
            case '%': out += "%25"; break;
            case '&': out += "%26"; break;
            case ';': out += "%3B"; break;
            case '=': out += "%3D"; break;
            case '?': out += "%3F"; break;
            case '@': out += "%40"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// ---- transferor ----

bool UserAgent::Impl::transferToTarget(Call& call, const std::string& target) {
    std::string text = target;
    const bool written =
        istartsWith(target, "sip:") || istartsWith(target, "sips:") || istartsWith(target, "tel:");
    // An address typed without its scheme names its own host.
    std::optional<SipUri> address;
    if (!written && target.find('@') != std::string::npos) address = SipUri::parse("sip:" + target);
    if (address) {
        address->user = escapeUriUser(address->user);
        address->headers.clear();
        text = address->toString();
    } else if (!written) {
        SipUri uri = call.remoteAddr.uri;
        uri.user = escapeUriUser(target);
        uri.params.clear();
        uri.headers.clear();
        if (const Line* line = findLine(call.lineId); line && !line->config.domain.empty()) {
            const SipUri record = lineUri(*line);
            uri.host = record.host;
            uri.port = record.port;
        }
        text = uri.toString();
    }
    return transfer(call, "<" + text + ">");
}

bool UserAgent::Impl::transferToCall(Call& call, const Call& other) {
    if (other.state != CallState::Connected) return false;
    const std::string replaces = other.callId + ";to-tag=" + other.remoteTag + ";from-tag=" + other.localTag;
    SipUri uri = other.remoteTarget.uri;
    uri.headers = "Replaces=" + escapeUriHeader(replaces);
    return transfer(call, "<" + uri.toString() + ">");
}

bool UserAgent::Impl::transfer(Call& call, const std::string& referTo) {
    if (call.state != CallState::Connected || !transactions) return false;
    const uint32_t cseq = ++call.localCSeq;
    SipMessage refer;
    newDialogRequest(refer, call, "REFER", cseq);
    refer.addHeader("Refer-To", referTo);
    refer.addHeader("Referred-By", "<" + call.localAddr.uri.toString() + ">");
    call.referCSeq = cseq;
    call.referFinalReported = false;
    // RFC 6665 Timer N: the first NOTIFY is awaited for 64 x T1.
    call.referExpiry = std::chrono::steady_clock::now() + 64 * config.t1;
    logUa(LogLevel::Info, "call " + std::to_string(call.id) + ": REFER to " + referTo);
    sendCallRequest(
        call, std::move(refer),
        [this, id = call.id](const SipMessage* response, uint32_t sent) { onReferResponse(id, sent, response); },
        [](Call& call, uint32_t previous, const SipMessage& copy) {
            // The NOTIFYs name the subscription by the REFER's CSeq (RFC 3515
            // section 2.4.6), and may come before its 2xx.
            const std::optional<SipCSeq> cseq = copy.cseq();
            if (previous != 0 && cseq && call.referCSeq == previous) call.referCSeq = cseq->number;
        });
    return true;
}

void UserAgent::Impl::onReferResponse(int callId, uint32_t cseq, const SipMessage* response) {
    if (response && response->statusCode < 200) return;
    const int status = response ? response->statusCode : 408;
    Call* call = findCall(callId);
    if (!call) {
        // The call ended before the answer: a refused REFER leaves no
        // subscription to wait for.
        const auto ended = endedRefers.find(callId);
        if (status >= 300 && ended != endedRefers.end() && ended->second->referCSeq == cseq) {
            forgetEndedRefer(callId);
        }
        return;
    }
    // A refused REFER makes no subscription: no NOTIFY may end the call later.
    if (status >= 300 && call->referCSeq == cseq) endReferSubscription(*call);
    // Accepted before any NOTIFY came: the first one is awaited from here
    // (RFC 6665 Timer N), so that the REFER's own time-out tells its end.
    if (status < 300 && call->referCSeq == cseq && call->referExpiryTimer == 0) armReferExpiry(*call, 64 * config.t1);
    if (const auto current = listener) current->onTransferStatus(makeCallInfo(*call), status, status >= 300);
}

UserAgent::Impl::Call* UserAgent::Impl::findDialogCallOr481(const SipMessage& request, const std::string& txKey) {
    Call* call = findDialogCall(request);
    if (!call) {
        const auto to = request.to();
        respond(txKey, request, 481, to ? tagParam(*to) : std::string());
    }
    return call;
}

void UserAgent::Impl::onReferNotify(const SipMessage& request, const std::string& txKey) {
    Call* call = findDialogCall(request);
    if (!call) {
        onEndedReferNotify(request, txKey);
        return;
    }
    const std::optional<NameAddr> from = request.from();
    const std::string fromTag = from ? tagParam(*from) : std::string();
    // Out of order, it is neither a target refresh nor a report.
    if (CallDialog* dialog = call->dialogOf(fromTag); dialog && !takeRemoteCSeq(*dialog, request)) {
        respond(txKey, request, 500, call->localTag);
        return;
    }
    respond(txKey, request, 200, call->localTag);
    // A NOTIFY is a target refresh request of the dialog it comes in (RFC
    // 6665); another fork's early dialog is left as it is.
    if (!fromTag.empty() && fromTag == call->remoteTag) refreshTarget(*call, *call, request);
    const std::string event = request.header("Event").value_or(std::string());
    if (!istartsWith(trim(event), "refer")) return;
    // Only the subscription our own REFER made may report a transfer or end
    // the call; a NOTIFY nobody asked for is answered and ignored.
    if (call->referCSeq == 0 || !notifiesRefer(event, call->referCSeq)) {
        logUa(LogLevel::Info, "call " + std::to_string(call->id) + ": refer NOTIFY without our REFER ignored");
        return;
    }
    // A final status with the subscription still active leaves it to run on
    // past a BYE, so that its terminated NOTIFY finds it.
    const ReferStep step = referStep(request, call->referFinalReported);
    call->referFinalReported = step.finalReported;
    if (step.ends) {
        endReferSubscription(*call);
    } else {
        armReferExpiry(*call, referLifetime(request));
    }
    if (!step.report) return;
    const int32_t id = call->id;
    if (const auto current = listener) current->onTransferStatus(makeCallInfo(*call), step.status, step.final);
    if (!step.final || step.status < 200 || step.status > 299 || !config.hangupAfterTransfer) return;
    if (Call* again = findCall(id); again && again->state == CallState::Connected) hangupCall(*again);
}

void UserAgent::Impl::keepEndedRefer(const Call& call) {
    if (call.referCSeq == 0 || config.maxCalls == 0) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(call.referExpiry - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    while (endedRefers.size() >= config.maxCalls) forgetEndedRefer(endedRefers.begin()->first);
    auto ended = std::make_unique<EndedRefer>();
    ended->id = call.id;
    ended->callId = call.callId;
    ended->localTag = call.localTag;
    ended->remoteTag = call.remoteTag;
    ended->referCSeq = call.referCSeq;
    ended->finalReported = call.referFinalReported;
    ended->info = makeCallInfo(call);
    EndedRefer& kept = *(endedRefers[call.id] = std::move(ended));
    armEndedRefer(kept, std::min<int64_t>(left.count(), kMaxEndedReferMs));
    logUa(LogLevel::Info, "call " + std::to_string(call.id) + ": transfer subscription outlives the call");
}

void UserAgent::Impl::onEndedReferNotify(const SipMessage& request, const std::string& txKey) {
    EndedRefer* ended = findEndedRefer(request);
    const std::string event = request.header("Event").value_or(std::string());
    // The dialog is gone but for this subscription: a NOTIFY of anything
    // else has nothing to belong to.
    if (!ended || !istartsWith(trim(event), "refer") || !notifiesRefer(event, ended->referCSeq)) {
        const auto to = request.to();
        respond(txKey, request, 481, to ? tagParam(*to) : std::string());
        return;
    }
    respond(txKey, request, 200, ended->localTag);
    const ReferStep step = referStep(request, ended->finalReported);
    const CallInfo info = ended->info;
    if (step.ends) {
        forgetEndedRefer(ended->id);
    } else {
        ended->finalReported = step.finalReported;
        armEndedRefer(*ended, std::min<int64_t>(referLifetime(request).count(), kMaxEndedReferMs));
    }
    if (!step.report) return;
    if (const auto current = listener) current->onTransferStatus(info, step.status, step.final);
}

void UserAgent::Impl::armReferExpiry(Call& call, std::chrono::milliseconds lifetime) {
    call.referExpiry = std::chrono::steady_clock::now() + lifetime;
    if (call.referExpiryTimer != 0) loop.cancel(call.referExpiryTimer);
    call.referExpiryTimer = loop.schedule(lifetime, inRun([this, id = call.id] { onReferExpiry(id); }));
}

void UserAgent::Impl::endReferSubscription(Call& call) {
    call.referCSeq = 0;
    if (call.referExpiryTimer != 0) loop.cancel(call.referExpiryTimer);
    call.referExpiryTimer = 0;
}

void UserAgent::Impl::onReferExpiry(int callId) {
    Call* call = findCall(callId);
    if (!call) return;
    call->referExpiryTimer = 0;
    if (call->referCSeq == 0) return;
    // RFC 6665 section 4.1.2.3: unrefreshed, the subscription ends at its
    // expiry; a NOTIFY after it is answered and ignored.
    endReferSubscription(*call);
    logUa(LogLevel::Info, "call " + std::to_string(callId) + ": transfer subscription expired");
    if (call->referFinalReported) return;
    call->referFinalReported = true;
    if (const auto current = listener) current->onTransferStatus(makeCallInfo(*call), kUnknownOutcome, true);
}

void UserAgent::Impl::armEndedRefer(EndedRefer& ended, int64_t delayMs) {
    if (ended.expiryTimer != 0) loop.cancel(ended.expiryTimer);
    ended.expiryTimer = loop.schedule(delayMs, inRun([this, id = ended.id] { onEndedReferExpiry(id); }));
}

void UserAgent::Impl::onEndedReferExpiry(int callId) {
    const auto found = endedRefers.find(callId);
    if (found == endedRefers.end()) return;
    found->second->expiryTimer = 0;
    const bool unknown = !found->second->finalReported;
    const CallInfo info = found->second->info;
    logUa(LogLevel::Info, "call " + std::to_string(callId) + ": transfer subscription expired");
    forgetEndedRefer(callId);
    if (unknown) {
        if (const auto current = listener) current->onTransferStatus(info, kUnknownOutcome, true);
    }
}

void UserAgent::Impl::forgetEndedRefer(int callId) {
    const auto found = endedRefers.find(callId);
    if (found == endedRefers.end()) return;
    if (found->second->expiryTimer != 0) loop.cancel(found->second->expiryTimer);
    endedRefers.erase(found);
}

// ---- transferee ----

void UserAgent::Impl::onRefer(const SipMessage& request, const std::string& txKey) {
    Call* call = findDialogCallOr481(request, txKey);
    if (!call) return;
    if (call->state == CallState::Disconnecting || call->state == CallState::Terminated) {
        respond(txKey, request, 481, call->localTag);
        return;
    }
    // An early dialog has no call to transfer yet: refused, nothing placed.
    if (!config.acceptRefer || call->state != CallState::Connected) {
        respond(txKey, request, 603, call->localTag);
        return;
    }
    const auto referTo = request.headers("Refer-To");
    std::optional<NameAddr> target;
    if (referTo.size() == 1) target = NameAddr::parse(referTo.front());
    if (!target || (target->uri.scheme != "sip" && target->uri.scheme != "sips")) {
        respond(txKey, request, 400, call->localTag);
        return;
    }
    respond(txKey, request, 202, call->localTag);
    call->referSubscriptionActive = true;
    sendReferNotify(*call, 100, "Trying", false);

    std::vector<std::pair<std::string, std::string>> headers;
    for (std::string_view piece : split(target->uri.headers, '&')) {
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        if (iequals(trim(piece.substr(0, equals)), "Replaces")) {
            headers.emplace_back("Replaces", percentDecode(piece.substr(equals + 1)));
        }
    }
    const auto referredBy = request.header("Referred-By");
    headers.emplace_back("Referred-By", referredBy ? *referredBy : "<" + call->remoteAddr.uri.toString() + ">");

    SipUri uri = target->uri;
    uri.headers.clear();
    const std::string text = uri.toString();
    const int32_t id = call->id;
    const int newCallId = makeCall(call->lineId, text, std::move(headers), id);
    Call* transferred = findCall(id);
    if (!transferred) return;
    if (newCallId == -1) {
        sendReferNotify(*transferred, 503, "Service Unavailable", true);
        return;
    }
    if (const auto current = listener) current->onTransferRequested(makeCallInfo(*transferred), text, newCallId);
}

void UserAgent::Impl::reportTransferProgress(const Call& newCall) {
    Call* transferred = findCall(newCall.referCallId);
    if (!transferred || !transferred->referSubscriptionActive) return;
    switch (newCall.state) {
        case CallState::Ringing: sendReferNotify(*transferred, 180, "Ringing", false); break;
        case CallState::Connected: sendReferNotify(*transferred, 200, "OK", true); break;
        case CallState::Terminated: {
            const int status = newCall.statusCode >= 300 ? newCall.statusCode : 487;
            sendReferNotify(*transferred, status, defaultReasonPhrase(status), true);
            break;
        }
        default: break;
    }
}

void UserAgent::Impl::sendReferNotify(Call& call, int status, const std::string& reason, bool final) {
    if (!call.referSubscriptionActive || call.state == CallState::Terminated) return;
    if (final) call.referSubscriptionActive = false;
    if (!transactions) return;
    SipMessage notify;
    newDialogRequest(notify, call, "NOTIFY", ++call.localCSeq);
    notify.addHeader("Event", "refer");
    notify.addHeader("Subscription-State", final ? "terminated;reason=noresource" : "active;expires=60");
    const std::string phrase = reason.empty() ? std::string(defaultReasonPhrase(status)) : reason;
    notify.setBody("SIP/2.0 " + std::to_string(status) + " " + phrase + "\r\n", "message/sipfrag;version=2.0");
    sendCallRequest(call, std::move(notify), [](const SipMessage*, uint32_t) {});
}

}  // namespace qvsip
