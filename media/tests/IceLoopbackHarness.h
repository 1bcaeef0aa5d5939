#pragma once

// Two ICE agents on real UDP sockets over loopback. One pump thread plays the
// RTP I/O worker (packets and ticks); the test thread plays call control.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/SocketPoll.h"
#include "foundation/UdpSocket.h"
#include "media/IceAgent.h"
#include "media/StunMessage.h"

namespace qvsip::icetest {

class LoopbackEndpoint {
public:
    // Returns true to drop the datagram instead of sending it.
    using DropFunction = std::function<bool(int component, const StunMessage& message)>;

    LoopbackEndpoint(bool controlling, int components, IceConfig config = {}) {
        for (int c = 0; c < components; ++c) {
            auto socket = std::make_unique<UdpSocket>();
            socket->open(false);
            socket->bind(*SocketAddress::parse("127.0.0.1", 0));
            sockets.push_back(std::move(socket));
        }
        agent = std::make_shared<IceAgent>(std::move(config), components, controlling,
                                           [this](int component, const uint8_t* data, size_t size,
                                                  const SocketAddress& to) { return send(component, data, size, to); });
        agent->setOnStateChange([this](IceState s) {
            std::lock_guard lock(mutex_);
            state_ = s;
            changed_.notify_all();
        });
        agent->setOnSelected([this](int component, const SocketAddress&, const SocketAddress& remote) {
            std::lock_guard lock(mutex_);
            selected_.push_back({component, remote});
        });
    }

    std::vector<SocketAddress> bases() const {
        std::vector<SocketAddress> out;
        for (const auto& s : sockets) out.push_back(s->localAddress());
        return out;
    }

    void setDrop(DropFunction drop) {
        std::lock_guard lock(sendMutex_);
        drop_ = std::move(drop);
    }

    // Bounded wait for a state; true when it was reached.
    bool waitFor(IceState wanted, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return state_ == wanted || state_ == IceState::Failed; }) &&
               state_ == wanted;
    }

    std::vector<std::pair<int, SocketAddress>> selections() {
        std::lock_guard lock(mutex_);
        return selected_;
    }

    int dropped() const { return dropped_; }
    int sent() const { return sent_; }

    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::shared_ptr<IceAgent> agent;

private:
    bool send(int component, const uint8_t* data, size_t size, const SocketAddress& to) {
        std::lock_guard lock(sendMutex_);
        if (drop_) {
            const auto message = StunMessage::parse(data, size);
            if (message && drop_(component, *message)) {
                ++dropped_;
                return true;
            }
        }
        ++sent_;
        return sockets[static_cast<size_t>(component - 1)]->sendTo(data, size, to);
    }

    std::mutex sendMutex_;
    DropFunction drop_;
    std::atomic<int> dropped_{0};
    std::atomic<int> sent_{0};

    std::mutex mutex_;
    std::condition_variable changed_;
    IceState state_ = IceState::New;
    std::vector<std::pair<int, SocketAddress>> selected_;
};

// Polls the sockets of both endpoints, hands datagrams to their agents and
// ticks them, like an RTP I/O worker with a 10 ms poll interval.
class LoopbackPump {
public:
    LoopbackPump(LoopbackEndpoint& a, LoopbackEndpoint& b) : LoopbackPump({&a, &b}) {}
    explicit LoopbackPump(std::vector<LoopbackEndpoint*> endpoints) : endpoints_(std::move(endpoints)) {
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackPump() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        std::vector<UdpSocket*> sockets;
        std::vector<std::pair<LoopbackEndpoint*, int>> owners;
        for (auto* e : endpoints_) {
            for (size_t i = 0; i < e->sockets.size(); ++i) {
                sockets.push_back(e->sockets[i].get());
                owners.push_back({e, static_cast<int>(i + 1)});
            }
        }
        std::vector<bool> ready;
        uint8_t buffer[1500];
        while (!stop_) {
            if (pollReadable(sockets, 10, ready) > 0) {
                for (size_t i = 0; i < sockets.size(); ++i) {
                    if (!ready[i]) continue;
                    SocketAddress from;
                    const int n = sockets[i]->recvFrom(buffer, sizeof buffer, from, 0);
                    if (n > 0) owners[i].first->agent->handlePacket(owners[i].second, buffer, size_t(n), from);
                }
            }
            const auto now = std::chrono::steady_clock::now();
            for (auto* e : endpoints_) e->agent->tick(now);
        }
    }

    std::vector<LoopbackEndpoint*> endpoints_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Gives each agent the other's credentials and candidates as call control
// would: through the text of the a=candidate lines.
inline void exchangeDescriptions(LoopbackEndpoint& from, LoopbackEndpoint& to) {
    to.agent->setRemoteCredentials(from.agent->localUfrag(), from.agent->localPassword());
    for (const auto& c : from.agent->localCandidates()) {
        if (auto parsed = parseIceCandidate("a=candidate:" + formatIceCandidate(c))) to.agent->addRemoteCandidate(*parsed);
    }
}

// Gathers both agents' host candidates, gives each the other's description
// and starts both agents' checks.
inline void gatherExchangeAndStart(LoopbackEndpoint& a, LoopbackEndpoint& b) {
    a.agent->gather(a.bases());
    b.agent->gather(b.bases());
    exchangeDescriptions(a, b);
    exchangeDescriptions(b, a);
    a.agent->startChecks();
    b.agent->startChecks();
}

}  // namespace qvsip::icetest
