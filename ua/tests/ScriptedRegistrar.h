#pragma once

// A registrar on a loopback UDP port that answers each new request as the
// test's script says, and a listener that records registration reports. Both
// run under Wine as natively.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSipSocket.h"
#include "foundation/SipMessage.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"

namespace qvsip::test {

using namespace std::chrono_literals;

// Answers on 127.0.0.1. The script sees each new request with its index from
// 0 and returns the responses to send (none: the registrar stays silent). A
// retransmission (a Via branch seen before) gets the same responses again.
// Thread: its own receive thread runs the script; the accessors lock.
class ScriptedRegistrar {
public:
    using Script = std::function<std::vector<SipMessage>(const SipMessage& request, int index)>;

    explicit ScriptedRegistrar(Script script = nullptr) : script_(std::move(script)) {}
    ~ScriptedRegistrar() { socket_.stop(); }
    ScriptedRegistrar(const ScriptedRegistrar&) = delete;
    ScriptedRegistrar& operator=(const ScriptedRegistrar&) = delete;

    uint16_t port() const { return socket_.port(); }
    std::string hostPort() const { return socket_.hostPort(); }

    void setScript(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    std::vector<SipMessage> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    // Waits (bounded) until n new requests have arrived.
    bool waitForRequests(size_t n, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
    }

private:
    void onMessage(SipMessage request, const SocketAddress& from) {
        if (!request.isRequest) return;
        const auto via = request.topVia();
        const std::string branch = via ? findParam(via->params, "branch").value_or("") : std::string();
        std::vector<SipMessage> responses;
        {
            std::unique_lock lock(mutex_);
            auto seen = answered_.find(branch);
            if (seen != answered_.end()) {
                responses = seen->second;
            } else {
                const int index = static_cast<int>(requests_.size());
                requests_.push_back(request);
                Script script = script_;
                lock.unlock();
                if (script) responses = script(request, index);
                lock.lock();
                answered_[branch] = responses;
            }
        }
        arrived_.notify_all();
        for (const SipMessage& response : responses) socket_.send(response, from);
    }

    Script script_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<SipMessage> requests_;
    std::map<std::string, std::vector<SipMessage>> answered_;
    LoopbackSipSocket socket_{[this](SipMessage m, const SocketAddress& from) { onMessage(std::move(m), from); }};
};

// A response to the request with a To tag and the given extra headers.
inline SipMessage answer(const SipMessage& request, int status,
                         const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    SipMessage response = SipMessage::createResponse(request, status, "", "reg1");
    for (const auto& [name, value] : headers) response.addHeader(name, value);
    return response;
}

// A 2xx that lists the request's own Contact, with the Expires header of the
// request unless the caller adds its own headers.
inline SipMessage accept(const SipMessage& request) {
    return answer(request, 200,
                  {{"Contact", request.header("Contact").value_or("")},
                   {"Expires", request.header("Expires").value_or("")}});
}

struct Report {
    int lineId;
    RegistrationState state;
    int status;
    std::string reason;
};

// Records every registration report; reports arrive on the loop thread.
class RecordingListener : public UserAgentListener {
public:
    void onRegistrationState(int lineId, RegistrationState state, int statusCode, const std::string& reason) override {
        {
            std::lock_guard lock(mutex_);
            reports_.push_back({lineId, state, statusCode, reason});
        }
        changed_.notify_all();
    }
    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }
    // Waits (bounded) for the n-th report and returns it; a report with line
    // id -1 when it did not come.
    Report waitFor(size_t n, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return reports_.size() >= n; }))
            return {-1, RegistrationState::Unregistered, 0, "no report"};
        return reports_[n - 1];
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

// A configuration for tests: loopback, UDP only, no DNS, T1 of 30 ms (so a
// silent server times out after 1.92 s, long enough for a loaded machine to
// answer on loopback).
inline UserAgentConfig loopbackConfig() {
    UserAgentConfig config;
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.enableTcp = false;
    config.useDns = false;
    config.t1 = 30ms;
    config.t2 = 240ms;
    config.t4 = 300ms;
    return config;
}

inline LineConfig lineTo(const std::string& domain, int expires = 3600) {
    LineConfig line;
    line.user = "alice";
    line.password = "s3cret-pw";
    line.domain = domain;
    line.expires = expires;
    return line;
}

// Reads a line's record on the loop.
template <typename F>
auto onLine(UserAgent& ua, int lineId, F&& read) {
    auto& core = *ua.core();
    return core.loop.invoke([&] { return read(*core.findLine(lineId)); });
}

inline int64_t armedDelayMs(UserAgent& ua, int lineId) {
    return onLine(ua, lineId, [](const UserAgent::Impl::Line& line) { return line.refreshDelayMs; });
}

// Runs the line's refresh or retry now instead of after its delay.
inline void fireLineTimer(UserAgent& ua, int lineId) {
    auto& core = *ua.core();
    core.loop.invoke([&] { core.scheduleReRegister(*core.findLine(lineId), 0); });
}

}  // namespace qvsip::test
