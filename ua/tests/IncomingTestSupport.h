#pragma once

// Helpers of the incoming-call and dispatch tests: a far phone on a loopback
// UDP port that sends hand-made requests to a started user agent and keeps
// everything it receives, and a listener that records incoming calls and
// state reports. Both run under Wine as natively; every wait is bounded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CallTestSupport.h"
#include "LoopbackSipSocket.h"
#include "foundation/Random.h"
#include "foundation/SipMessage.h"
#include "foundation/SipParam.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"
#include "ua/UserAgentListener.h"
#include "ua/call/Call.h"

namespace qvsip::incomingtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One message received by the far phone, with its arrival time.
struct Received {
    SipMessage message;
    Clock::time_point at;
};

// A phone on 127.0.0.1 (or another loopback host) that talks to the user
// agent at `ua`.
// Thread: its receive thread stores what arrives; the accessors lock.
class FarPhone {
public:
    explicit FarPhone(SocketAddress ua, std::string host = "127.0.0.1")
        : ua_(std::move(ua)), socket_([this](SipMessage m, const SocketAddress&) { onMessage(std::move(m)); },
                                      std::move(host)) {}
    ~FarPhone() { socket_.stop(); }
    FarPhone(const FarPhone&) = delete;
    FarPhone& operator=(const FarPhone&) = delete;

    uint16_t port() const { return socket_.port(); }
    std::string hostPort() const { return socket_.hostPort(); }

    void send(const SipMessage& message) { sendText(message.toString()); }
    void sendText(const std::string& text) { socket_.sendText(text, ua_); }

    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // The responses with that CSeq method (and status, when not 0), in order.
    std::vector<Received> responses(const std::string& method, int status = 0) const {
        std::vector<Received> out;
        for (const auto& r : received()) {
            const auto cseq = r.message.cseq();
            if (!r.message.isRequest && cseq && cseq->method == method && (status == 0 || r.message.statusCode == status))
                out.push_back(r);
        }
        return out;
    }
    std::vector<Received> requests(const std::string& method) const {
        std::vector<Received> out;
        for (const auto& r : received()) {
            if (r.message.isRequest && r.message.method == method) out.push_back(r);
        }
        return out;
    }
    // Waits (bounded) until the condition on what arrived holds.
    // The count of messages is taken before each look, so one that arrives
    // between the look and the wait is not missed.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = 15s) {
        const auto end = Clock::now() + bound;
        while (true) {
            size_t seen = 0;
            {
                std::lock_guard lock(mutex_);
                seen = received_.size();
            }
            if (condition()) return true;
            std::unique_lock lock(mutex_);
            if (!arrived_.wait_until(lock, end, [&] { return received_.size() != seen; })) {
                lock.unlock();
                return condition();
            }
        }
    }
    // The first response of that method and status, waiting for it.
    std::optional<SipMessage> response(const std::string& method, int status, std::chrono::milliseconds bound = 15s) {
        if (!waitFor([&] { return !responses(method, status).empty(); }, bound)) return std::nullopt;
        return responses(method, status).front().message;
    }
    std::optional<SipMessage> request(const std::string& method, std::chrono::milliseconds bound = 15s) {
        if (!waitFor([&] { return !requests(method).empty(); }, bound)) return std::nullopt;
        return requests(method).front().message;
    }

    // ---- requests of one dialog, built the way a plain phone writes them ----

    struct Dialog {
        std::string callId = randomToken(16) + "@far";
        std::string fromTag = randomToken(8);
        std::string toTag;  // ours, once a response gave it
        uint32_t cseq = 1;
        std::string inviteBranch;
    };

    SipMessage newRequest(const std::string& method, const Dialog& dialog, uint32_t cseq,
                          const std::string& branch = "z9hG4bK" + randomToken(16)) const {
        SipMessage m = SipMessage::makeRequest(
            method, *SipUri::parse("sip:alice@" + ua_.hostString() + ":" + std::to_string(ua_.port())));
        m.addHeader("Via", "SIP/2.0/UDP " + hostPort() + ";branch=" + branch + ";rport");
        m.addHeader("Max-Forwards", "70");
        m.addHeader("From", "\"Bob\" <sip:bob@" + hostPort() + ">;tag=" + dialog.fromTag);
        std::string to = "<sip:alice@" + ua_.hostString() + ":" + std::to_string(ua_.port()) + ">";
        if (!dialog.toTag.empty()) to += ";tag=" + dialog.toTag;
        m.addHeader("To", to);
        m.addHeader("Call-ID", dialog.callId);
        m.addHeader("CSeq", std::to_string(cseq) + " " + method);
        return m;
    }

    SipMessage invite(Dialog& dialog, const std::string& sdp = {}) const {
        dialog.inviteBranch = "z9hG4bK" + randomToken(16);
        SipMessage m = newRequest("INVITE", dialog, dialog.cseq, dialog.inviteBranch);
        m.addHeader("Contact", "<sip:bob@" + hostPort() + ">");
        if (!sdp.empty()) m.setBody(sdp, "application/sdp");
        return m;
    }
    // The CANCEL of the dialog's INVITE: its branch and CSeq number.
    SipMessage cancel(const Dialog& dialog) const {
        Dialog first = dialog;
        first.toTag.clear();
        return newRequest("CANCEL", first, dialog.cseq, dialog.inviteBranch);
    }
    SipMessage ack(const Dialog& dialog, const std::string& sdp = {}) const {
        SipMessage m = newRequest("ACK", dialog, dialog.cseq);
        if (!sdp.empty()) m.setBody(sdp, "application/sdp");
        return m;
    }
    SipMessage bye(Dialog& dialog) const { return newRequest("BYE", dialog, ++dialog.cseq); }

private:
    void onMessage(SipMessage message) {
        {
            std::lock_guard lock(mutex_);
            received_.push_back({std::move(message), Clock::now()});
        }
        arrived_.notify_all();
    }

    SocketAddress ua_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Received> received_;
    test::LoopbackSipSocket socket_;
};

// Every value of a header joined by ", ", as it was written before the
// parser split the list.
inline std::string joined(const SipMessage& message, std::string_view name) {
    std::string out;
    for (const auto& value : message.headers(name)) out += (out.empty() ? "" : ", ") + value;
    return out;
}

inline std::string toTag(const SipMessage& message) {
    const auto to = message.to();
    return to ? findParam(to->params, "tag").value_or("") : std::string();
}

// Records incoming calls and state reports.
class CallListener : public UserAgentListener {
public:
    struct State {
        CallInfo info;
        int status = 0;
        std::string reason;
    };

    void onIncomingCall(const CallInfo& info) override {
        std::function<void(const CallInfo&)> hook;
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(info);
            hook = onIncoming_;
        }
        changed_.notify_all();
        if (hook) hook(info);
    }
    void onCallState(const CallInfo& info, int status, const std::string& reason) override {
        {
            std::lock_guard lock(mutex_);
            states_.push_back({info, status, reason});
        }
        changed_.notify_all();
    }
    void onCallMedia(const CallInfo& info, std::shared_ptr<MediaSession> session) override {
        {
            std::lock_guard lock(mutex_);
            media_.push_back(std::move(session));
        }
        changed_.notify_all();
    }

    std::vector<CallInfo> incoming() const {
        std::lock_guard lock(mutex_);
        return incoming_;
    }
    std::vector<State> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    std::vector<std::shared_ptr<MediaSession>> media() const {
        std::lock_guard lock(mutex_);
        return media_;
    }
    // The last report of the call in that state, waiting (bounded) for it.
    std::optional<State> waitState(int callId, CallState state, std::chrono::milliseconds bound = 15s) {
        std::unique_lock lock(mutex_);
        std::optional<State> found;
        changed_.wait_for(lock, bound, [&] {
            for (const auto& s : states_) {
                if (s.info.id == callId && s.info.state == state) found = s;
            }
            return found.has_value();
        });
        return found;
    }
    std::optional<CallInfo> waitIncoming(size_t n = 1, std::chrono::milliseconds bound = 15s) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return incoming_.size() >= n; })) return std::nullopt;
        return incoming_[n - 1];
    }
    // The report of the call with that Call-ID: the 180 leaves before the
    // report, and other calls may be reported in between.
    std::optional<CallInfo> waitIncoming(const std::string& callId, std::chrono::milliseconds bound = 15s) {
        std::unique_lock lock(mutex_);
        std::optional<CallInfo> found;
        changed_.wait_for(lock, bound, [&] {
            for (const auto& call : incoming_) {
                if (call.callId == callId) found = call;
            }
            return found.has_value();
        });
        return found;
    }

    // Runs for every later report, on the loop thread outside the lock; it
    // may call back into the user agent.
    void setOnIncoming(std::function<void(const CallInfo&)> hook) {
        std::lock_guard lock(mutex_);
        onIncoming_ = std::move(hook);
    }

private:
    std::function<void(const CallInfo&)> onIncoming_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CallInfo> incoming_;
    std::vector<State> states_;
    std::vector<std::shared_ptr<MediaSession>> media_;
};

// The call tests' loopback settings with a T1 of 30 ms: a 2xx is repeated
// at 30, 90, 210 ms ... and given up after 1.92 s.
inline UserAgentConfig loopbackConfig() {
    UserAgentConfig config = calltest::loopbackConfig();
    config.t1 = 30ms;
    config.t2 = 240ms;
    config.t4 = 300ms;
    config.rtpPortMin = 41000;
    config.rtpPortMax = 41999;
    return config;
}

// A line for the user that does not register; its id.
inline int addPlainLine(UserAgent& ua, const std::string& user) {
    LineConfig line;
    line.user = user;
    line.registerEnabled = false;
    return ua.addLine(line);
}

// A started user agent with one line for "alice" (no registration) and a
// far phone pointed at it.
struct Rig {
    explicit Rig(UserAgentConfig config = loopbackConfig(), bool withLine = true)
        : ua(std::move(config)), listener(std::make_shared<CallListener>()) {
        ua.setListener(listener);
        started = ua.start();
        if (withLine) addPlainLine(ua, "alice");
        phone = std::make_unique<FarPhone>(ua.localAddress(TransportKind::UDP));
    }

    // Runs f on the loop with the core and returns its result.
    template <typename F>
    auto onLoop(F&& f) {
        UserAgent::Impl& core = *ua.core();
        return core.loop.invoke([&] { return f(core); });
    }

    UserAgent ua;
    std::shared_ptr<CallListener> listener;
    std::unique_ptr<FarPhone> phone;
    bool started = false;
};

// A call the far phone placed and the user agent reported; its dialog holds
// our tag from the 180 when one came. Id -1 when no report came.
struct Ringing {
    FarPhone::Dialog dialog;
    int id = -1;
};

inline Ringing ring(Rig& rig, const std::string& offer, bool expectRinging = true) {
    Ringing ringing;
    // Sent again unchanged, as a UAC retransmits over UDP: Wine now and then
    // loses a datagram sent to a socket it has just bound.
    const SipMessage invite = rig.phone->invite(ringing.dialog, offer);
    const size_t wanted = rig.listener->incoming().size() + 1;
    std::optional<CallInfo> info;
    for (int attempt = 0; attempt < 7 && !info; ++attempt) {
        rig.phone->send(invite);
        info = rig.listener->waitIncoming(wanted, 2s);
    }
    if (!info) return ringing;
    ringing.id = info->id;
    if (!expectRinging) return ringing;
    rig.phone->waitFor([&] {
        for (const auto& r : rig.phone->responses("INVITE", 180)) {
            if (r.message.callId() == ringing.dialog.callId) ringing.dialog.toTag = toTag(r.message);
        }
        return !ringing.dialog.toTag.empty();
    });
    return ringing;
}

}  // namespace qvsip::incomingtest
