#pragma once

// A manual-clock loop, a transaction layer that runs on it, and a fake
// transport that records every send with the loop's time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/EventLoop.h"
#include "foundation/SipMessage.h"
#include "sip/SipTransactionLayer.h"
#include "sip/SipTransport.h"
#include "sip/TransportTable.h"

namespace qvsip::test {

// Runs tasks and one-shot timers the way EventLoop does (every queued task
// before any timer; timers by due time, then id), but on a clock that only
// advance() moves.
class ManualLoop {
public:
    std::int64_t now() const { return now_; }

    std::uint64_t schedule(std::int64_t delayMs, std::function<void()> function) {
        const std::uint64_t id = nextId_++;
        timers_.emplace(std::make_pair(now_ + delayMs, id), std::move(function));
        due_.emplace(id, now_ + delayMs);
        return id;
    }
    bool cancel(std::uint64_t id) {
        const auto found = due_.find(id);
        if (found == due_.end()) return false;
        timers_.erase(std::make_pair(found->second, id));
        due_.erase(found);
        return true;
    }
    void post(std::function<void()> task) { tasks_.push_back(std::move(task)); }

    // Runs everything due up to and including `until`, moving the clock to
    // each timer's due time as it runs.
    void advanceTo(std::int64_t until) {
        for (;;) {
            runTasks();
            if (timers_.empty() || timers_.begin()->first.first > until) break;
            auto first = timers_.begin();
            if (first->first.first > now_) now_ = first->first.first;
            auto function = std::move(first->second);
            due_.erase(first->first.second);
            timers_.erase(first);
            function();
        }
        if (until > now_) now_ = until;
        runTasks();
    }
    void advanceBy(std::int64_t ms) { advanceTo(now_ + ms); }
    void runTasks() {
        while (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            task();
        }
    }
    std::size_t pendingTimers() const { return timers_.size(); }

private:
    std::int64_t now_ = 0;
    std::uint64_t nextId_ = 1;
    std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> timers_;
    std::map<std::uint64_t, std::int64_t> due_;
    std::deque<std::function<void()>> tasks_;
};

class ManualClockLayer : public SipTransactionLayer {
public:
    ManualClockLayer(EventLoop& unused, TransportTable& table, const SipTimers& timers, ManualLoop& loop)
        : SipTransactionLayer(unused, table, timers), manual_(loop) {}
    ~ManualClockLayer() override { clear(); }

protected:
    std::uint64_t loopSchedule(std::int64_t delayMs, std::function<void()> function) override {
        return manual_.schedule(delayMs, std::move(function));
    }
    void loopCancel(std::uint64_t id) override { manual_.cancel(id); }
    void loopPost(std::function<void()> task) override { manual_.post(std::move(task)); }

private:
    ManualLoop& manual_;
};

struct Sent {
    std::int64_t at;
    SipMessage message;
    SipTarget target;
};

class FakeTransport : public SipTransport {
public:
    FakeTransport(TransportKind kind, const ManualLoop& clock, std::vector<Sent>& log)
        : kind_(kind), clock_(clock), log_(log) {}
    TransportKind transport() const override { return kind_; }
    bool send(const SipMessage& message, const SipTarget& target) override {
        if (failSends) return false;
        log_.push_back({clock_.now(), message, target});
        return true;
    }
    SocketAddress localAddress() const override { return local; }
    void stop() override {}
    void abandonConnection(const SipTarget& target, std::chrono::steady_clock::time_point quietSince) override {
        abandoned.push_back(target);
        abandonedQuietSince.push_back(quietSince);
    }
    bool failSends = false;
    SocketAddress local;
    std::vector<SipTarget> abandoned;
    std::vector<std::chrono::steady_clock::time_point> abandonedQuietSince;

private:
    TransportKind kind_;
    const ManualLoop& clock_;
    std::vector<Sent>& log_;
};

// One layer on a manual clock with a fake UDP and TCP transport.
struct TransactionRig {
    explicit TransactionRig(SipTimers timers = SipTimers{}) : unusedLoop("unused") {
        auto udpTransport = std::make_unique<FakeTransport>(TransportKind::UDP, loop, sent);
        auto tcpTransport = std::make_unique<FakeTransport>(TransportKind::TCP, loop, sent);
        udp = udpTransport.get();
        tcp = tcpTransport.get();
        table.set(std::move(udpTransport));
        table.set(std::move(tcpTransport));
        layer = std::make_unique<ManualClockLayer>(unusedLoop, table, timers, loop);
    }
    std::vector<std::int64_t> sendTimes(const std::string& method = {}, int status = 0) const {
        std::vector<std::int64_t> times;
        for (const auto& s : sent) {
            if (!method.empty() && !(s.message.isRequest && s.message.method == method)) continue;
            if (status != 0 && !(!s.message.isRequest && s.message.statusCode == status)) continue;
            times.push_back(s.at);
        }
        return times;
    }

    ManualLoop loop;
    std::vector<Sent> sent;
    EventLoop unusedLoop;
    TransportTable table;
    FakeTransport* udp = nullptr;
    FakeTransport* tcp = nullptr;
    std::unique_ptr<ManualClockLayer> layer;
};

inline SipTarget target(TransportKind kind, const std::string& ip = "192.0.2.1", std::uint16_t port = 5060,
                        std::uint64_t connection = 0) {
    SipTarget t;
    t.transport = kind;
    t.address = *SocketAddress::parse(ip, port);
    t.connectionId = connection;
    return t;
}

inline SipMessage parseOrDie(const std::string& text) {
    std::string error;
    auto message = SipMessage::parse(text, &error);
    if (!message) throw std::runtime_error("test message does not parse: " + error + "\n" + text);
    return *message;
}

// A request as a peer or the user agent would write it.
inline SipMessage request(const std::string& method, const std::string& branch, std::uint32_t cseq = 1,
                          const std::string& via = "192.0.2.1:5060", const std::string& cseqMethod = {},
                          const std::string& viaTransport = "UDP") {
    return parseOrDie(method + " sip:bob@192.0.2.9 SIP/2.0\r\n"
                      "Via: SIP/2.0/" + viaTransport + " " + via + ";branch=" + branch + "\r\n"
                      "Max-Forwards: 70\r\n"
                      "From: <sip:alice@192.0.2.1>;tag=fromtag1\r\n"
                      "To: <sip:bob@192.0.2.9>\r\n"
                      "Call-ID: call-1@192.0.2.1\r\n"
                      "CSeq: " + std::to_string(cseq) + " " + (cseqMethod.empty() ? method : cseqMethod) + "\r\n"
                      "Content-Length: 0\r\n\r\n");
}

inline SipMessage response(const SipMessage& to, int status, const std::string& toTag = "totag9") {
    return SipMessage::createResponse(to, status, std::string(), status == 100 ? std::string() : toTag);
}

} // namespace qvsip::test
