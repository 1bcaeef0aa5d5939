#pragma once

// Helpers of the transfer and DTMF tests: a listener that also records
// transfer reports and digits, a call from the far phone answered and
// acknowledged, so that both sides hold a confirmed dialog, and the far
// end's RTP port that hears the tones of in-band digits.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IncomingTestSupport.h"
#include "foundation/SocketAddress.h"
#include "foundation/UdpSocket.h"
#include "media/DtmfDetector.h"
#include "media/G711Codec.h"
#include "media/MediaSession.h"
#include "media/RtpPacket.h"

namespace qvsip::transfertest {

using namespace std::chrono_literals;
using incomingtest::FarPhone;
using incomingtest::Rig;

class Listener : public incomingtest::CallListener {
public:
    struct Status {
        int callId = -1;
        int status = 0;
        bool final = false;
    };
    struct Requested {
        int callId = -1;
        std::string referTo;
        int newCallId = -1;
    };
    struct Digit {
        int callId = -1;
        char digit = '\0';
        int durationMs = 0;
    };

    void onTransferStatus(const CallInfo& info, int status, bool final) override {
        std::lock_guard lock(mutex_);
        statuses_.push_back({info.id, status, final});
    }
    void onTransferRequested(const CallInfo& info, const std::string& referTo, int newCallId) override {
        std::lock_guard lock(mutex_);
        requested_.push_back({info.id, referTo, newCallId});
    }
    void onDtmf(const CallInfo& info, char digit, int durationMs) override {
        std::lock_guard lock(mutex_);
        digits_.push_back({info.id, digit, durationMs});
    }

    std::vector<Status> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::vector<Requested> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }
    std::vector<Digit> digits() const {
        std::lock_guard lock(mutex_);
        return digits_;
    }
    std::string digitText() const {
        std::string text;
        for (const auto& d : digits()) text.push_back(d.digit);
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Status> statuses_;
    std::vector<Requested> requested_;
    std::vector<Digit> digits_;
};

// A rig whose listener is the one above.
struct TransferRig : Rig {
    explicit TransferRig(UserAgentConfig config = incomingtest::loopbackConfig()) : Rig(std::move(config)) {
        listener = events;
        ua.setListener(events);
    }
    std::shared_ptr<Listener> events = std::make_shared<Listener>();
};

// A call from the far phone, answered by us and acknowledged: id -1 when it
// did not get there.
struct Confirmed {
    FarPhone::Dialog dialog;
    int id = -1;
};

inline Confirmed confirmedCall(TransferRig& rig, const std::string& offer,
                               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Confirmed call;
    const size_t before = rig.phone->responses("INVITE", 200).size();
    SipMessage invite = rig.phone->invite(call.dialog, offer);
    for (const auto& [name, value] : headers) invite.addHeader(name, value);
    std::optional<CallInfo> info;
    const size_t wanted = rig.ua.calls().size() + 1;
    for (int attempt = 0; attempt < 7 && !info; ++attempt) {
        rig.phone->send(invite);
        calltest::eventually([&] { return rig.ua.calls().size() >= wanted; }, 2s);
        for (const CallInfo& c : rig.ua.calls()) {
            if (c.callId == call.dialog.callId) info = c;
        }
    }
    if (!info || !rig.ua.answerCall(info->id)) return call;
    if (!rig.phone->waitFor([&] { return rig.phone->responses("INVITE", 200).size() > before; })) return call;
    for (const auto& r : rig.phone->responses("INVITE", 200)) {
        if (r.message.callId() == call.dialog.callId) call.dialog.toTag = incomingtest::toTag(r.message);
    }
    rig.phone->send(rig.phone->ack(call.dialog));
    if (!calltest::eventually([&] {
            const auto now = rig.ua.callInfo(info->id);
            return now && now->state == CallState::Connected &&
                   rig.onLoop([&](UserAgent::Impl& core) {
                       const auto* c = core.findCall(info->id);
                       return c && c->retransmitTimer == 0;
                   });
        })) {
        return call;
    }
    call.id = info->id;
    return call;
}

// Answers a request the far phone received.
inline void answer(FarPhone& phone, const SipMessage& request, int status, const std::string& toTag = "far2",
                   const std::string& contact = std::string()) {
    SipMessage response = SipMessage::createResponse(request, status, std::string(), toTag);
    if (!contact.empty()) response.addHeader("Contact", contact);
    phone.send(response);
}

// The requests of that method the far phone received, one per Via branch
// (our retransmissions left out); only those of the Call-ID when one is given.
inline std::vector<SipMessage> distinct(const FarPhone& phone, const std::string& method,
                                        const std::string& callId = std::string()) {
    std::vector<SipMessage> out;
    std::vector<std::string> branches;
    for (const auto& r : phone.requests(method)) {
        if (!callId.empty() && r.message.callId() != callId) continue;
        const auto via = r.message.topVia();
        const std::string branch = via ? findParam(via->params, "branch").value_or("") : std::string();
        if (std::find(branches.begin(), branches.end(), branch) != branches.end()) continue;
        branches.push_back(branch);
        out.push_back(r.message);
    }
    return out;
}

// One of our agents on loopback with a line for the user (no
// registration), whose listener records calls, transfers and digits.
struct Agent {
    Agent(const std::string& user, UserAgentConfig settings = config(0)) : ua(std::move(settings)) {
        ua.setListener(events);
        started = ua.start();
        lineId = incomingtest::addPlainLine(ua, user);
    }
    static UserAgentConfig config(int inbandDetection) {
        UserAgentConfig config = incomingtest::loopbackConfig();
        config.inbandDtmfDetection = inbandDetection;
        return config;
    }
    std::string uri(const std::string& user) const {
        return "sip:" + user + "@127.0.0.1:" + std::to_string(ua.localAddress(TransportKind::UDP).port());
    }

    UserAgent ua;
    std::shared_ptr<Listener> events = std::make_shared<Listener>();
    int lineId = -1;
    bool started = false;
};

// A far end's RTP port on 127.0.0.1: the PCMU that reaches it is decoded
// and run through the DTMF detector, so that in-band digits are judged by
// the audio that arrived.
// Thread: the test's own; nothing runs in the background.
class ToneEar {
public:
    ToneEar() {
        open_ = socket_.open(false) && socket_.bind(*SocketAddress::parse("127.0.0.1", 0));
        detector_.onDigit = [this](char digit, int) { heard_.push_back(digit); };
    }
    bool open() const { return open_; }
    uint16_t port() const { return socket_.localAddress().port(); }
    // The digits heard in what arrived so far.
    const std::string& heard() {
        uint8_t buffer[2048];
        SocketAddress from;
        for (int got; (got = socket_.recvFrom(buffer, sizeof buffer, from, 0)) > 0;) {
            const auto packet = RtpPacket::parse(buffer, static_cast<size_t>(got));
            if (!packet || packet->payloadType != 0) continue;
            std::vector<int16_t> pcm;
            ulaw_.decode(packet->payload.data(), packet->payload.size(), pcm);
            detector_.feed(pcm.data(), pcm.size());
            samples_ += pcm.size();
        }
        return heard_;
    }
    // The samples of PCMU that arrived.
    size_t samples() const { return samples_; }

private:
    UdpSocket socket_;
    bool open_ = false;
    G711Codec ulaw_{true};
    DtmfDetector detector_;
    std::string heard_;
    size_t samples_ = 0;
};

// The call's captured audio as silence in 10 ms blocks, as a sound device
// would give it, until the condition holds or the bound passes: pending
// tones replace the silence sent.
inline bool sendSilenceUntil(MediaSession& media, const std::function<bool()>& done,
                             std::chrono::milliseconds bound = 10s) {
    const std::vector<int16_t> silence(80, 0);
    const auto end = std::chrono::steady_clock::now() + bound;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        media.writeAudio(silence.data(), silence.size());
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    return done();
}

}  // namespace qvsip::transfertest
