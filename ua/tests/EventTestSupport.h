/*
 * Gives subscription, watcher and publication tests both ends of a SIP exchange on loopback plus a
 * record of what the agent reported. A test builds EventAgent, checks `ready`, scripts the server
 * or a PeerPhone, triggers traffic and then waits for the outcome. Messages and reports arrive
 * through callbacks, are stored under a mutex and are handed back as copies. The waiting accessors
 * poll those copies through `eventually` rather than being signalled. Callbacks use state of the
 * object that owns the socket or server, so member order in PeerPhone and EventAgent matters.
 */
#pragma once

// Helpers of the subscription, watcher and publication tests: a peer phone on
// a loopback UDP port that sends hand-made requests, answers the requests it
// receives as the test says and keeps everything; a listener that records the
// event reports; and a started agent whose line 1 registered with a scripted
// server. All of it runs under Wine as natively; every wait is bounded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ScriptedRegistrar.h"
#include "foundation/Random.h"
#include "foundation/SipMessage.h"
#include "foundation/SipParam.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"
#include "ua/messaging/Subscription.h"
#include "ua/presence/Watcher.h"

namespace qvsip::eventtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until the condition holds, polling every 5 ms.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
    // The deadline is fixed once and the condition is tested before the clock, so even a bound of
    // 0 ms tests it once. The condition runs on the calling thread and its own run time can
    // stretch the wait past the bound.
    const auto end = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// An absent address and an address without a tag both give "", so callers can't tell the two
// apart.
inline std::string tagOf(const std::optional<NameAddr>& addr) {
    return addr ? findParam(addr->params, "tag").value_or("") : std::string();
}

// A phone on a loopback address (127.0.0.1 unless given). Requests it receives are answered with the status
// `answerStatus` gives (0: no answer); responses and requests are kept.
// Thread: its receive thread answers and stores; the accessors lock.
class PeerPhone {
public:
    using Answer = std::function<int(const SipMessage& request)>;

    // The callback captures `this`, which ties the socket to this one object; that is why copying
    // is deleted below.
    explicit PeerPhone(std::string host = "127.0.0.1") : socket_(
        [this](SipMessage m, const SocketAddress& from) { onMessage(std::move(m), from); }, std::move(host)) {}
    // Stops the socket while the mutex and the stored messages that its callback uses still exist.
    ~PeerPhone() { socket_.stop(); }
    PeerPhone(const PeerPhone&) = delete;
    PeerPhone& operator=(const PeerPhone&) = delete;

    uint16_t port() const { return socket_.port(); }
    std::string hostPort() const { return socket_.hostPort(); }
    // The answer is called with mutex_ held, so it must not call setAnswer, requests or responses
    // on the same phone: the mutex isn't recursive and the call would deadlock.
    void setAnswer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

    void send(const SipMessage& message, const SocketAddress& to) { socket_.send(message, to); }

    std::vector<SipMessage> requests(const std::string& method) const {
        std::lock_guard lock(mutex_);
        std::vector<SipMessage> out;
        for (const auto& m : received_)
            if (m.isRequest && m.method == method) out.push_back(m);
        return out;
    }
    std::vector<SipMessage> responses(const std::string& method) const {
        std::lock_guard lock(mutex_);
        std::vector<SipMessage> out;
        for (const auto& m : received_) {
            // A SIP response has no method of its own; the CSeq header names the method of the
            // request it answers. A response without a readable CSeq is never returned.
            const auto cseq = m.cseq();
            if (!m.isRequest && cseq && cseq->method == method) out.push_back(m);
        }
        return out;
    }
    // The n-th request of the method (from 1), waiting for it.
    std::optional<SipMessage> request(const std::string& method, size_t n = 1, std::chrono::milliseconds bound = 10s) {
        // The list is read again after the wait, which is sound because received_ only grows: once
        // n messages of the method are there, index n - 1 stays valid. n must be at least 1.
        if (!eventually([&] { return requests(method).size() >= n; }, bound)) return std::nullopt;
        return requests(method)[n - 1];
    }
    std::optional<SipMessage> response(const std::string& method, size_t n = 1, std::chrono::milliseconds bound = 10s) {
        if (!eventually([&] { return responses(method).size() >= n; }, bound)) return std::nullopt;
        return responses(method)[n - 1];
    }

private:
    void onMessage(SipMessage message, const SocketAddress& from) {
        // Stays 0, meaning no reply, for responses and for ACK, which SIP never answers.
        int status = 0;
        {
            std::lock_guard lock(mutex_);
            // A retransmitted request carries the same Via branch as the first copy. It is kept
            // once but still answered, so a NOTIFY arriving twice with one branch gives
            // requests("NOTIFY").size() == 1 and two responses. Only the branch is compared, and a
            // missing one counts as "". Responses are kept every time.
            bool repeat = false;
            if (message.isRequest) {
                const auto via = message.topVia();
                const std::string branch = via ? findParam(via->params, "branch").value_or("") : std::string();
                for (const auto& seen : seenBranches_) repeat = repeat || seen == branch;
                if (!repeat) seenBranches_.push_back(branch);
            }
            if (!repeat) received_.push_back(message);
            // Runs for repeats too, so an answer that counts its calls counts retransmissions as
            // well. With no answer set, the status is 200.
            if (message.isRequest && message.method != "ACK") status = answer_ ? answer_(message) : 200;
        }
        // Sent after the lock is released, so sending doesn't hold up the accessors.
        if (status != 0) send(SipMessage::createResponse(message, status, "", "peer1"), from);
    }

    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<SipMessage> received_;
    std::vector<std::string> seenBranches_;
    // Declared last so that the mutex, the answer and the lists are constructed before the socket
    // can deliver a message, and are destroyed after it.
    test::LoopbackSipSocket socket_;
};

struct NotifyReport {
    SubscriptionInfo info;
    std::string contentType;
    std::string body;
};
// Carries the line and event name instead of a SubscriptionInfo, as its callback supplies none.
struct UnsolicitedReport {
    int lineId;
    std::string event;
    std::string contentType;
    std::string body;
};

// Records the event reports (and, as its base, registration reports).
class EventListener : public test::RecordingListener {
public:
    void onSubscriptionState(const SubscriptionInfo& info) override {
        std::lock_guard lock(mutex_);
        states.push_back(info);
    }
    void onNotify(const SubscriptionInfo& info, const std::string& contentType, const std::string& body) override {
        std::lock_guard lock(mutex_);
        notifies.push_back({info, contentType, body});
    }
    void onPresence(const SubscriptionInfo& info, const PresenceStatus& status) override {
        std::lock_guard lock(mutex_);
        presences.emplace_back(info, status);
    }
    void onUnsolicitedNotify(int lineId, const std::string& event, const std::string& contentType,
                             const std::string& body) override {
        std::lock_guard lock(mutex_);
        unsolicited.push_back({lineId, event, contentType, body});
    }
    // The return value is the decision on the watcher; the URI is recorded whether it is accepted
    // or not.
    bool onWatcherRequest(int lineId, const std::string& uri) override {
        std::lock_guard lock(mutex_);
        watcherRequests.push_back(uri);
        return acceptWatchers;
    }

    // Runs f with the lock held and returns its result by value, so a returned list is a copy. f
    // must not call stateCount or lastState, which take the same lock.
    template <typename F>
    auto read(F&& f) {
        std::lock_guard lock(mutex_);
        return f(*this);
    }
    size_t stateCount() {
        return read([](EventListener& l) { return l.states.size(); });
    }
    std::optional<SubscriptionInfo> lastState() {
        // The return type is spelled out because nullopt and a SubscriptionInfo would otherwise
        // deduce to different types.
        return read([](EventListener& l) -> std::optional<SubscriptionInfo> {
            if (l.states.empty()) return std::nullopt;
            return l.states.back();
        });
    }

    // Reports may arrive while a test looks at these fields, so access them through `read`,
    // including when changing acceptWatchers.
    std::vector<SubscriptionInfo> states;
    std::vector<NotifyReport> notifies;
    std::vector<std::pair<SubscriptionInfo, PresenceStatus>> presences;
    std::vector<UnsolicitedReport> unsolicited;
    std::vector<std::string> watcherRequests;
    bool acceptWatchers = true;

private:
    std::mutex mutex_;
};

// A server that accepts every REGISTER and answers other requests with
// `script` (none: silent), and a started agent whose line 1 registered there.
struct EventAgent {
    explicit EventAgent(std::function<void(LineConfig&)> adjust = nullptr,
                        std::function<void(UserAgentConfig&)> adjustConfig = nullptr)
        : server([this](const SipMessage& request, int index) {
              // Handled before the script is consulted, so a script never sees a REGISTER and
              // registration works while none is set.
              if (request.method == "REGISTER") return std::vector<SipMessage>{test::accept(request)};
              std::function<std::vector<SipMessage>(const SipMessage&)> current;
              {
                  // Copied under the lock and run outside it, so a script may itself call
                  // setScript; the replacement applies from the next request.
                  std::lock_guard lock(scriptMutex);
                  current = script;
              }
              return current ? current(request) : std::vector<SipMessage>{};
          }),
          ua(configWith(adjustConfig)),
          listener(std::make_shared<EventListener>()) {
        // Set before the start so that the registration report awaited below has somewhere to go.
        ua.setListener(listener);
        LineConfig line = test::lineTo(server.hostPort());
        if (adjust) adjust(line);
        // Each step runs only if the one before succeeded. A failure doesn't throw but leaves
        // `ready` false, so tests must check it first.
        ready = ua.start() && ua.addLine(line) == 1 && listener->waitFor(1).state == RegistrationState::Registered;
        uaAddress = ua.localAddress(TransportKind::UDP);
    }

    // Static because it runs in the initializer list, before `ua` is constructed. The adjustment
    // comes after the loopback defaults and can override them.
    static UserAgentConfig configWith(const std::function<void(UserAgentConfig&)>& adjust) {
        UserAgentConfig config = test::loopbackConfig();
        if (adjust) adjust(config);
        return config;
    }

    void setScript(std::function<std::vector<SipMessage>(const SipMessage&)> s) {
        std::lock_guard lock(scriptMutex);
        script = std::move(s);
    }
    // The server's requests of that method, in order.
    std::vector<SipMessage> serverRequests(const std::string& method) const {
        std::vector<SipMessage> out;
        for (auto& r : server.requests())
            if (r.method == method) out.push_back(r);
        return out;
    }
    // Waits up to the 10 s default of `eventually`; n counts from 1.
    std::optional<SipMessage> serverRequest(const std::string& method, size_t n = 1) {
        if (!eventually([&] { return serverRequests(method).size() >= n; })) return std::nullopt;
        return serverRequests(method)[n - 1];
    }

    // Hands f to the core's loop, so a test can inspect the agent's internals there instead of
    // from its own thread.
    template <typename F>
    auto onCore(F&& f) {
        auto& core = *ua.core();
        return core.loop.invoke([&] { return f(core); });
    }

    // The mutex and script come before the server, whose callback uses them, and the server before
    // the agent. Destruction runs in reverse, so the agent goes while its server still exists.
    std::mutex scriptMutex;
    std::function<std::vector<SipMessage>(const SipMessage&)> script;
    test::ScriptedRegistrar server;
    UserAgent ua;
    std::shared_ptr<EventListener> listener;
    SocketAddress uaAddress;
    bool ready = false;
};

}  // namespace qvsip::eventtest
