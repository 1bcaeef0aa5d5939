#pragma once

// Test access to IceAgent internals, a manual clock and a recording network.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media/IceAgent.h"
#include "media/StunMessage.h"

namespace qvsip {

struct IceAgentTestPeer {
    static void setClock(IceAgent& agent, std::function<IceAgent::TimePoint()> clock) {
        std::lock_guard lock(agent.mutex_);
        agent.clock_ = std::move(clock);
    }
    static std::vector<IceCandidatePair> pairs(const IceAgent& agent) {
        std::lock_guard lock(agent.mutex_);
        return agent.pairs_;
    }
    static std::vector<IceCandidate> local(const IceAgent& agent) {
        std::lock_guard lock(agent.mutex_);
        return agent.local_;
    }
    static std::vector<IceCandidate> remote(const IceAgent& agent) {
        std::lock_guard lock(agent.mutex_);
        return agent.remote_;
    }
    static std::deque<size_t> triggered(const IceAgent& agent) {
        std::lock_guard lock(agent.mutex_);
        return agent.triggered_;
    }
    static std::vector<IceAgent::CheckTransaction> checks(const IceAgent& agent) {
        std::lock_guard lock(agent.mutex_);
        return agent.checks_;
    }
    static std::vector<IceAgent::GatherTransaction> gatherTransactions(const IceAgent& agent) {
        std::lock_guard lock(agent.mutex_);
        return agent.gatherTransactions_;
    }
    static std::vector<IceAgent::EarlyCheck> earlyChecks(const IceAgent& agent) {
        std::lock_guard lock(agent.mutex_);
        return agent.earlyChecks_;
    }
    static uint64_t tieBreaker(const IceAgent& agent) {
        std::lock_guard lock(agent.mutex_);
        return agent.tieBreaker_;
    }
    static void setTieBreaker(IceAgent& agent, uint64_t value) {
        std::lock_guard lock(agent.mutex_);
        agent.tieBreaker_ = value;
    }
    static std::optional<size_t> selectedPair(const IceAgent& agent, int component) {
        std::lock_guard lock(agent.mutex_);
        const auto it = agent.selected_.find(component);
        if (it == agent.selected_.end()) return std::nullopt;
        return it->second;
    }
    // Nominates the pair of the component whose remote end is at `remote`, as
    // though our check on it had been answered with `seenAs` as the mapped
    // address (a peer-reflexive candidate when no local one is there); false
    // when there is no such pair.
    static bool nominate(IceAgent& agent, int component, const SocketAddress& remote,
                         std::optional<SocketAddress> seenAs = std::nullopt) {
        IceAgent::DeferredList deferred(agent.pending_);
        {
            std::lock_guard lock(agent.mutex_);
            size_t index = IceAgent::kNone;
            for (size_t i = 0; i < agent.pairs_.size(); ++i) {
                const auto& pair = agent.pairs_[i];
                if (agent.pairComponent(pair) == component && agent.remote_[pair.remoteIndex].address == remote) index = i;
            }
            if (index == IceAgent::kNone) return false;
            auto& pair = agent.pairs_[index];
            pair.state = IcePairState::Succeeded;
            if (seenAs) {
                IceCandidate candidate;
                candidate.componentId = component;
                candidate.address = *seenAs;
                candidate.type = IceCandidateType::PeerReflexive;
                candidate.relatedAddress = agent.local_[pair.localIndex].address;
                candidate.foundation = iceFoundation("prflx", seenAs->ipString(), {});
                candidate.priority = candidatePriority(IceCandidateType::PeerReflexive, 65535, component);
                agent.local_.push_back(candidate);
                agent.pairs_[index].validLocalIndex = agent.local_.size() - 1;
            }
            agent.onPairNominated(index, deferred);
        }
        agent.deliverPending();
        return true;
    }
    static void setPairState(IceAgent& agent, size_t index, IcePairState state) {
        std::lock_guard lock(agent.mutex_);
        agent.pairs_[index].state = state;
    }
    static void setState(IceAgent& agent, IceState state) {
        IceAgent::DeferredList deferred(agent.pending_);
        {
            std::lock_guard lock(agent.mutex_);
            agent.setState(state, deferred);
        }
        agent.deliverPending();
    }
    static std::pair<std::string, uint16_t> splitStunServer(std::string_view entry) {
        const auto e = IceAgent::splitStunServer(entry);
        return {e.host, e.port};
    }
};

namespace icetest {

using TimePoint = IceAgent::TimePoint;
using std::chrono::milliseconds;

inline const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);

struct Datagram {
    int component = 1;
    std::vector<uint8_t> bytes;
    SocketAddress to;

    std::optional<StunMessage> message() const { return StunMessage::parse(bytes.data(), bytes.size()); }
};

// Records what an agent sends. Thread: any.
class SendLog {
public:
    IceAgent::SendFunction function() {
        return [this](int component, const uint8_t* data, size_t size, const SocketAddress& to) {
            std::lock_guard lock(mutex_);
            sent_.push_back(Datagram{component, std::vector<uint8_t>(data, data + size), to});
            return true;
        };
    }
    std::vector<Datagram> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return sent_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Datagram> sent_;
};

inline SocketAddress addr(const char* ip, uint16_t port) { return *SocketAddress::parse(ip, port); }

inline IceCandidate hostCandidate(const char* ip, uint16_t port, int component = 1, uint16_t localPreference = 65535) {
    IceCandidate c;
    c.foundation = iceFoundation("host", ip, "");
    c.componentId = component;
    c.address = addr(ip, port);
    c.type = IceCandidateType::Host;
    c.priority = candidatePriority(IceCandidateType::Host, localPreference, component);
    return c;
}

}  // namespace icetest
}  // namespace qvsip
