#pragma once

// Helpers of the hold, re-offer, reliable-response and session-timer tests:
// a call the far phone placed and the user agent answered, the far phone's
// requests inside it and its answers to ours. Every wait is bounded.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "CallTestSupport.h"
#include "IncomingTestSupport.h"
#include "foundation/TextUtil.h"

namespace qvsip::reoffertest {

using namespace std::chrono_literals;
using incomingtest::FarPhone;
using incomingtest::Rig;
using Dialog = FarPhone::Dialog;

// The far phone's SDP: PCMU, PCMA and telephone-event 101 on loopback with
// the given direction, o= version and payload types.
inline std::string farSdp(const std::string& direction = "sendrecv", int version = 1,
                          const std::string& formats = "0 8 101", const std::string& rtpmaps = "") {
    std::string text = "v=0\r\no=far 7 " + std::to_string(version) +
                       " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40020 RTP/AVP " + formats +
                       "\r\n";
    text += rtpmaps.empty() ? "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
                            : rtpmaps;
    return text + "a=" + direction + "\r\n";
}

// A call the far phone placed and the user agent answered and got the ACK
// for; id -1 when it did not come about.
struct Connected {
    Dialog dialog;
    int id = -1;
};

inline Connected connect(Rig& rig, const std::string& offer = farSdp(),
                         const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Connected call;
    SipMessage invite = rig.phone->invite(call.dialog, offer);
    invite.addHeader("Allow", "INVITE, ACK, CANCEL, BYE, UPDATE");
    for (const auto& [name, value] : headers) invite.addHeader(name, value);
    std::optional<CallInfo> info;
    const size_t wanted = rig.listener->incoming().size() + 1;
    for (int attempt = 0; attempt < 7 && !info; ++attempt) {
        rig.phone->send(invite);
        info = rig.listener->waitIncoming(wanted, 2s);
    }
    if (!info || !rig.ua.answerCall(info->id)) return call;
    std::optional<SipMessage> ok;
    rig.phone->waitFor([&] {
        for (const auto& r : rig.phone->responses("INVITE", 200)) {
            if (r.message.callId() == call.dialog.callId) ok = r.message;
        }
        return ok.has_value();
    });
    if (!ok) return call;
    call.dialog.toTag = incomingtest::toTag(*ok);
    rig.phone->send(rig.phone->ack(call.dialog));
    const bool acked = calltest::eventually([&] {
        return rig.onLoop([&](UserAgent::Impl& core) {
            const auto* c = core.findCall(info->id);
            return c && c->ackWaitTimer == 0;
        });
    });
    if (acked) call.id = info->id;
    return call;
}

// A request of the far phone inside the call, with its next CSeq.
inline SipMessage inDialog(Rig& rig, Connected& call, const std::string& method, const std::string& sdp = {}) {
    SipMessage request = rig.phone->newRequest(method, call.dialog, ++call.dialog.cseq);
    request.addHeader("Contact", "<sip:bob@" + rig.phone->hostPort() + ">");
    if (!sdp.empty()) request.setBody(sdp, "application/sdp");
    return request;
}

// The far phone's answer to a request of ours.
inline SipMessage reply(const SipMessage& request, int status, const std::string& sdp = {}) {
    SipMessage response = SipMessage::createResponse(request, status, std::string(), "unused");
    if (!sdp.empty()) response.setBody(sdp, "application/sdp");
    return response;
}

// The responses to one request of the far phone (its CSeq number and method).
inline std::vector<SipMessage> answersTo(FarPhone& phone, const SipMessage& request) {
    std::vector<SipMessage> out;
    const auto cseq = request.cseq();
    for (const auto& r : phone.received()) {
        const auto got = r.message.cseq();
        if (!r.message.isRequest && got && cseq && got->number == cseq->number && got->method == cseq->method &&
            r.message.callId() == request.callId())
            out.push_back(r.message);
    }
    return out;
}

// The final answer to one request, waiting for it.
inline std::optional<SipMessage> finalAnswer(FarPhone& phone, const SipMessage& request,
                                             std::chrono::milliseconds bound = 10s) {
    std::optional<SipMessage> found;
    phone.waitFor(
        [&] {
            for (const auto& m : answersTo(phone, request)) {
                if (m.statusCode >= 200) found = m;
            }
            return found.has_value();
        },
        bound);
    return found;
}

// The requests of that method, each once: retransmissions (same CSeq) left out.
inline std::vector<incomingtest::Received> distinct(const FarPhone& phone, const std::string& method) {
    std::vector<incomingtest::Received> out;
    for (const auto& r : phone.requests(method)) {
        const auto cseq = r.message.cseq();
        bool seen = false;
        for (const auto& o : out) seen = seen || (cseq && o.message.cseq()->number == cseq->number);
        if (!seen && cseq) out.push_back(r);
    }
    return out;
}

// The distinct requests of that method, waiting until there are n.
inline std::vector<SipMessage> requestsOf(FarPhone& phone, const std::string& method, size_t n,
                                          std::chrono::milliseconds bound = 10s) {
    phone.waitFor([&] { return distinct(phone, method).size() >= n; }, bound);
    std::vector<SipMessage> out;
    for (const auto& r : distinct(phone, method)) out.push_back(r.message);
    return out;
}

inline std::optional<SdpDirection> directionOf(const std::string& sdpText) {
    const auto sdp = parseSdp(sdpText, nullptr);
    if (!sdp) return std::nullopt;
    const SdpMedia* audio = firstAudioMedia(*sdp);
    if (!audio) return std::nullopt;
    return audio->direction();
}

// The incoming-call listener that also keeps the call updates.
class UpdateListener : public incomingtest::CallListener {
public:
    void onCallUpdated(const CallInfo& info) override {
        std::lock_guard lock(mutex_);
        updates_.push_back(info);
    }
    std::vector<CallInfo> updates() const {
        std::lock_guard lock(mutex_);
        return updates_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<CallInfo> updates_;
};

// A rig whose listener keeps call updates too.
struct HoldRig : Rig {
    explicit HoldRig(UserAgentConfig config = incomingtest::loopbackConfig()) : Rig(std::move(config)) {
        updates = std::make_shared<UpdateListener>();
        listener = updates;
        ua.setListener(updates);
    }
    std::shared_ptr<UpdateListener> updates;
};

}  // namespace qvsip::reoffertest
