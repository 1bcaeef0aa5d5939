#pragma once

// Helpers of the outgoing-call and ending tests: a far end on a loopback UDP
// port that answers as each test says, and a started user agent with one line
// pointing at it. Both run under Wine as natively.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CallTestSupport.h"
#include "ua/call/Call.h"
#include "ScriptedRegistrar.h"
#include "foundation/Random.h"
#include "foundation/SipMessage.h"
#include "foundation/SipParam.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip::outtest {

using namespace std::chrono_literals;

// An SDP answer on loopback that the user agent accepts (PCMU), with the
// given o= version and RTP port.
inline std::string answerSdp(uint64_t version = 1, uint16_t port = 40000) {
    return "v=0\r\no=far 1 " + std::to_string(version) +
           " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
}

inline std::string headerOf(const SipMessage& message, const char* name) { return message.header(name).value_or(""); }

// The values of a list header, which arrive split one per header, joined
// again as they were written.
inline std::string listOf(const SipMessage& message, const char* name) {
    std::string joined;
    for (const std::string& value : message.headers(name)) joined += (joined.empty() ? "" : ", ") + value;
    return joined;
}

inline std::string branchOf(const SipMessage& message) {
    const auto via = message.topVia();
    return via ? findParam(via->params, "branch").value_or("") : std::string();
}

using qvsip::toTagOf;

// The far end of our calls. Every new request (a Via branch and method not
// seen before) goes to the script, which may answer at once; the test may
// answer later with respond(). A retransmitted request gets the last answers
// sent for it again. Thread: its own receive thread runs the script; every
// accessor locks.
class FarEnd {
public:
    using Script = std::function<void(FarEnd& far, const SipMessage& request)>;

    explicit FarEnd(Script script = nullptr) : script_(std::move(script)) {}
    ~FarEnd() { stop(); }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    // Ends the receive thread: the script runs no more. A test whose scripts
    // reach other peers stops them all before any is destroyed.
    void stop() { socket_.stop(); }

    uint16_t port() const { return socket_.port(); }
    std::string hostPort() const { return socket_.hostPort(); }

    void setScript(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }

    // Answers the request (as received) with the given status, To tag, headers
    // and SDP body; the Record-Route of a request is copied as a UAS does.
    void respond(const SipMessage& request, int status, const std::string& toTag = "far1",
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 const std::string& sdp = std::string()) {
        SipMessage response = SipMessage::createResponse(request, status, "", status == 100 ? "" : toTag);
        if (status > 100 && status < 300) response.addHeader("Contact", "<sip:bob@" + hostPort() + ">");
        for (const auto& [name, value] : headers) response.addHeader(name, value);
        if (!sdp.empty()) response.setBody(sdp, "application/sdp");
        send(response, keyOf(request));
    }

    // Sends a message as it is to the agent that last sent here; a response
    // is kept for the request it answers.
    void send(const SipMessage& message, const std::string& key = std::string()) {
        SocketAddress to;
        {
            std::lock_guard lock(mutex_);
            to = agent_;
            if (!key.empty()) answers_[key].push_back(message);
        }
        sendTo(message, to);
    }
    void sendTo(const SipMessage& message, const SocketAddress& to) { socket_.send(message, to); }

    std::vector<SipMessage> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<SipMessage> requests(const std::string& method) const {
        std::lock_guard lock(mutex_);
        std::vector<SipMessage> found;
        for (const auto& request : requests_) {
            if (request.method == method) found.push_back(request);
        }
        return found;
    }
    // The responses sent to the far end, in order.
    std::vector<SipMessage> responses() const {
        std::lock_guard lock(mutex_);
        return responses_;
    }
    size_t count(const std::string& method) const { return requests(method).size(); }
    size_t retransmissions() const { return retransmissions_.load(); }
    // Every copy of a request of that method that came, retransmissions included.
    size_t arrivals(const std::string& method) const {
        std::lock_guard lock(mutex_);
        const auto found = arrivals_.find(method);
        return found == arrivals_.end() ? 0 : found->second;
    }

    // Waits (bounded) for the n-th new request of that method and returns it;
    // an empty message when it did not come.
    SipMessage waitFor(const std::string& method, size_t n = 1, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mutex_);
        SipMessage found;
        arrived_.wait_for(lock, bound, [&] {
            size_t seen = 0;
            for (const auto& request : requests_) {
                if (request.method == method && ++seen == n) {
                    found = request;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Waits (bounded) for a response with that status sent to the far end.
    SipMessage waitForResponse(int status, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mutex_);
        SipMessage found;
        arrived_.wait_for(lock, bound, [&] {
            for (const auto& response : responses_) {
                if (response.statusCode == status) {
                    found = response;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Waits (bounded) for the final response to a request this far end sent
    // (its branch and CSeq); an empty message when it did not come.
    SipMessage waitForResponseTo(const SipMessage& request, std::chrono::milliseconds bound = 10s) {
        const auto cseq = request.cseq();
        std::unique_lock lock(mutex_);
        SipMessage found;
        arrived_.wait_for(lock, bound, [&] {
            for (const auto& response : responses_) {
                const auto answered = response.cseq();
                if (response.statusCode >= 200 && branchOf(response) == branchOf(request) && answered && cseq &&
                    answered->number == cseq->number && answered->method == cseq->method) {
                    found = response;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    static std::string keyOf(const SipMessage& request) {
        const auto cseq = request.cseq();
        return branchOf(request) + "|" + request.method + "|" + (cseq ? cseq->method : std::string());
    }

    void onMessage(SipMessage message, const SocketAddress& from) {
        if (!message.isRequest) {
            {
                std::lock_guard lock(mutex_);
                responses_.push_back(message);
            }
            arrived_.notify_all();
            return;
        }
        const std::string key = keyOf(message);
        std::vector<SipMessage> again;
        Script script;
        {
            std::lock_guard lock(mutex_);
            agent_ = from;
            ++arrivals_[message.method];
            auto seen = answers_.find(key);
            if (seen != answers_.end()) {
                again = seen->second;
                ++retransmissions_;
            } else {
                answers_[key];
                requests_.push_back(message);
                script = script_;
            }
        }
        arrived_.notify_all();
        for (const SipMessage& response : again) sendTo(response, from);
        if (script) script(*this, message);
    }

    Script script_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    SocketAddress agent_;
    std::vector<SipMessage> requests_;
    std::vector<SipMessage> responses_;
    std::map<std::string, std::vector<SipMessage>> answers_;
    std::map<std::string, size_t> arrivals_;
    std::atomic<size_t> retransmissions_{0};
    test::LoopbackSipSocket socket_{[this](SipMessage m, const SocketAddress& from) { onMessage(std::move(m), from); }};
};

// Settings of the call tests: loopback, UDP, no DNS, T1 of 30 ms (64 x T1 is
// 1.92 s) and no registration.
inline UserAgentConfig callConfig() {
    UserAgentConfig config = test::loopbackConfig();
    config.ice.includeLoopback = true;
    return config;
}

inline LineConfig lineFor(const std::string& domain) {
    LineConfig line = test::lineTo(domain);
    line.registerEnabled = false;
    return line;
}

// A started user agent whose line 1 has the far end as its domain.
struct Caller {
    explicit Caller(const std::string& domain, UserAgentConfig config = callConfig())
        : ua(std::move(config)), listener(std::make_shared<calltest::RecordingListener>()) {
        ua.setListener(listener);
        ready = ua.start() && ua.addLine(lineFor(domain)) == 1;
    }

    UserAgent::Impl& core() { return *ua.core(); }

    // Runs on the loop with the call (null when it is gone).
    template <typename F>
    auto onCall(int id, F&& read) {
        return core().loop.invoke([&] { return read(core().findCall(id)); });
    }

    // The reports of one call, in order.
    std::vector<calltest::RecordingListener::StateReport> reports(int id) {
        // Reports are written on the loop thread only.
        std::vector<calltest::RecordingListener::StateReport> found;
        return core().loop.invoke([&] {
            for (const auto& report : listener->states) {
                if (report.info.id == id) found.push_back(report);
            }
            return found;
        });
    }

    // Waits (bounded) until the call reported that state.
    bool waitState(int id, CallState state, std::chrono::milliseconds bound = 10s) {
        return listener->waitFor(
            [&] {
                for (const auto& report : listener->states) {
                    if (report.info.id == id && report.info.state == state) return true;
                }
                return false;
            },
            bound);
    }

    // The last report of that state, or an empty one.
    calltest::RecordingListener::StateReport last(int id, CallState state) {
        calltest::RecordingListener::StateReport found;
        for (const auto& report : reports(id)) {
            if (report.info.state == state) found = report;
        }
        return found;
    }

    UserAgent ua;
    std::shared_ptr<calltest::RecordingListener> listener;
    bool ready = false;
};

// An OPTIONS from the far end to the user agent at that address, out of any
// dialog: its answer tells that the agent handled what the far end sent it
// before, and that the far end read what the agent sent before answering
// (one socket each, read in order).
inline SipMessage sendFence(FarEnd& far, const SipUri& ua) {
    SipMessage m = SipMessage::makeRequest("OPTIONS", ua);
    m.addHeader("Via", "SIP/2.0/UDP " + far.hostPort() + ";branch=z9hG4bK" + randomToken(16) + ";rport");
    m.addHeader("Max-Forwards", "70");
    m.addHeader("From", "<sip:fence@" + far.hostPort() + ">;tag=" + randomToken(8));
    m.addHeader("To", "<" + ua.toString() + ">");
    m.addHeader("Call-ID", randomToken(16));
    m.addHeader("CSeq", "1 OPTIONS");
    far.sendTo(m, *SocketAddress::parse(ua.host, ua.port));
    return m;
}

// A request of the far end in its dialog of that tag with us (our INVITE's
// To with the tag as its From), sent to the INVITE's Contact; its Contact is
// the far end's own unless one is given.
inline SipMessage dialogRequest(FarEnd& far, const SipMessage& invite, const std::string& tag,
                                const std::string& method, uint32_t cseq, const std::string& sdp = {},
                                const std::string& contact = {},
                                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    const SipUri ua = invite.contacts().front().uri;
    SipMessage m = SipMessage::makeRequest(method, ua);
    m.addHeader("Via", "SIP/2.0/UDP " + far.hostPort() + ";branch=z9hG4bK" + randomToken(16) + ";rport");
    m.addHeader("Max-Forwards", "70");
    NameAddr from = *invite.to();
    setParam(from.params, "tag", tag);
    m.addHeader("From", from.toString());
    m.addHeader("To", headerOf(invite, "From"));
    m.addHeader("Call-ID", invite.callId());
    m.addHeader("CSeq", std::to_string(cseq) + " " + method);
    m.addHeader("Contact", contact.empty() ? "<sip:bob@" + far.hostPort() + ">" : contact);
    for (const auto& [name, value] : headers) m.addHeader(name, value);
    if (!sdp.empty()) m.setBody(sdp, "application/sdp");
    far.sendTo(m, *SocketAddress::parse(ua.host, ua.port));
    return m;
}

}  // namespace qvsip::outtest
