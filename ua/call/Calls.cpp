// Call records: the state changes and their reports, the lookups of the line
// for a request, the in-dialog request builder, the common response sender and
// the end of a call.
#include <string>

#include "foundation/Logger.h"
#include "foundation/Random.h"
#include "foundation/SipParam.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {

void setTagParam(NameAddr& addr, const std::string& tag) { setParam(addr.params, "tag", tag); }

std::string tagParam(const NameAddr& addr) { return findParam(addr.params, "tag").value_or(std::string()); }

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

    // The listener may call back in and end the call: only copies are used
    // after it returns.
    const int32_t referCallId = call.referCallId;
    const int32_t id = call.id;
    if (listener) listener->onCallState(makeCallInfo(call), statusCode, reason);
    if (referCallId != -1) {
        if (Call* again = findCall(id)) reportTransferProgress(*again);
    }
}

UserAgent::Impl::Line* UserAgent::Impl::findLineForRequest(const SipMessage& request) {
    if (lines.empty()) return nullptr;
    const auto to = request.to();
    for (auto& [id, line] : lines) {
        if (line.config.user == request.requestUri.user) return &line;
        if (to && line.config.user == to->uri.user) return &line;
    }
    return &lines.begin()->second;
}

SipMessage& UserAgent::Impl::newDialogRequest(SipMessage& out, Call& call, const std::string& method, uint32_t cseq) {
    out = newRequest(method, call.remoteTarget, call.target);
    for (const auto& route : call.routeSet) out.addHeader("Route", route);
    out.addHeader("From", call.localAddr.toString());
    NameAddr to = call.remoteAddr;
    if (!call.remoteTag.empty()) setTagParam(to, call.remoteTag);
    out.addHeader("To", to.toString());
    out.addHeader("Call-ID", call.callId);
    out.addHeader("CSeq", std::to_string(cseq) + " " + method);
    if (method == "INVITE" || method == "UPDATE" || method == "REFER" || method == "NOTIFY") {
        const Line* line = findLine(call.lineId);
        out.addHeader("Contact", contactUri(line ? line->config.user : std::string("qvsip"), call.target));
    }
    out.addHeader("User-Agent", config.userAgent);
    return out;
}

void UserAgent::Impl::respond(const std::string& txKey, const SipMessage& request, int status,
                              const std::string& toTag) {
    const std::string tag = toTag.empty() ? randomToken(10) : toTag;
    SipMessage response = SipMessage::createResponse(request, status, std::string(), tag);
    response.addHeader("User-Agent", config.userAgent);
    if (status == 405) response.addHeader("Allow", kAllowedMethods);
    if (transactions) transactions->sendResponse(txKey, response);
}

void UserAgent::Impl::endCall(Call& call, int statusCode, const std::string& reason) {
    stopMedia(call);
    for (uint64_t* timer : {&call.noAnswerTimer, &call.retransmitTimer, &call.ackWaitTimer, &call.reliable1xxTimer,
                            &call.prackTimer, &call.reofferRetryTimer, &call.sessionTimer}) {
        if (*timer != 0) loop.cancel(*timer);
        *timer = 0;
    }
    const int32_t id = call.id;
    setCallState(call, CallState::Terminated, statusCode, reason);
    calls.erase(id);
}

}  // namespace qvsip
