// IceAgent: what our offers and answers say about ICE, and what the peer's
// later offers change (RFC 8839 section 4.4).
#include <algorithm>

#include "foundation/Logger.h"
#include "foundation/Random.h"
#include "media/IceAgent.h"

namespace qvsip {

IceAgent::Description IceAgent::describe() const {
    std::lock_guard lock(mutex_);
    Description description;
    description.ufrag = localUfrag_;
    description.password = localPassword_;
    description.controlling = controlling_;

    // Concluded once component 1 and every component the peer gave
    // candidates for have a selected pair.
    bool concluded = selected_.count(1) != 0;
    for (int c = 2; c <= components_ && concluded; ++c) {
        const bool offered = std::any_of(remote_.begin(), remote_.end(),
                                         [c](const IceCandidate& candidate) { return candidate.componentId == c; });
        concluded = selected_.count(c) != 0 || !offered;
    }
    if (concluded) {
        description.concluded = true;
        for (const auto& [component, pairIndex] : selected_) {
            const IceCandidatePair& pair = pairs_[pairIndex];
            const IceCandidate& local = validLocal(pair);
            description.candidates.push_back(local);
            description.remoteSelected.push_back(remote_[pair.remoteIndex]);
            (component == 1 ? description.rtp : description.rtcp) = local;
        }
        return description;
    }

    for (const auto& c : local_) {
        if (c.type != IceCandidateType::PeerReflexive) description.candidates.push_back(c);
    }
    for (int c = 1; c <= components_; ++c) {
        auto first = [&](IceCandidateType type) -> std::optional<IceCandidate> {
            for (const auto& candidate : local_) {
                if (candidate.componentId == c && candidate.type == type) return candidate;
            }
            return std::nullopt;
        };
        auto chosen = first(IceCandidateType::ServerReflexive);
        if (!chosen) chosen = first(IceCandidateType::Host);
        (c == 1 ? description.rtp : description.rtcp) = chosen;
    }
    return description;
}

void IceAgent::restart() {
    DeferredList deferred(pending_);
    {
        std::lock_guard lock(mutex_);
        localUfrag_ = randomToken(8);
        localPassword_ = randomToken(24);
        auto& log = Logger::instance();
        if (log.shouldLog(LogLevel::Info)) log.write(LogLevel::Info, "ICE", "restart");
        forgetPeerLocked();
        setState(IceState::New, deferred);
    }
    deliverPending();
}

void IceAgent::forgetPeerLocked() {
    remoteUfrag_.clear();
    remotePassword_.clear();
    remoteIceLite_ = false;
    // Learnt in checks: they belong to the old pairs.
    std::erase_if(local_, [](const IceCandidate& c) { return c.type == IceCandidateType::PeerReflexive; });
    remote_.clear();
    pairs_.clear();
    triggered_.clear();
    checks_.clear();
    earlyChecks_.clear();
    firstSuccess_.clear();
    selected_.clear();
    nominationRetryAt_.clear();
    checksStarted_ = false;
    checkStart_ = {};
    lastCheck_ = {};
    lastKeepalive_ = {};
}

void IceAgent::adoptPeerSelection(int componentId, const SocketAddress& local, const SocketAddress& remote) {
    DeferredList deferred(pending_);
    {
        std::lock_guard lock(mutex_);
        if (controlling_ || !checksStarted_ || componentId < 1 || componentId > components_ ||
            selected_.count(componentId) != 0) {
            return;
        }
        const auto named = std::find_if(local_.begin(), local_.end(), [&](const IceCandidate& c) {
            return c.componentId == componentId && c.address == local;
        });
        if (named == local_.end()) return;
        const size_t namedIndex = static_cast<size_t>(named - local_.begin());
        // Checks go from host candidates: a reflexive one stands for its base.
        size_t hostIndex = namedIndex;
        if (named->type != IceCandidateType::Host) {
            hostIndex = kNone;
            for (size_t i = 0; i < local_.size() && named->relatedAddress; ++i) {
                if (local_[i].type == IceCandidateType::Host && local_[i].componentId == componentId &&
                    local_[i].address == *named->relatedAddress) {
                    hostIndex = i;
                }
            }
            if (hostIndex == kNone) return;
        }
        size_t remoteIndex = findRemoteCandidate(componentId, remote);
        if (remoteIndex == kNone) remoteIndex = addRemotePeerReflexive(componentId, remote, 0);

        size_t pairIndex = kNone;
        for (size_t i = 0; i < pairs_.size(); ++i) {
            if (pairs_[i].localIndex == hostIndex && pairs_[i].remoteIndex == remoteIndex) pairIndex = i;
        }
        if (pairIndex == kNone) {
            IceCandidatePair pair;
            pair.localIndex = hostIndex;
            pair.remoteIndex = remoteIndex;
            pair.priority = icePairPriority(controlling_, local_[hostIndex], remote_[remoteIndex]);
            pairs_.push_back(pair);
            pairIndex = pairs_.size() - 1;
        }
        pairs_[pairIndex].validLocalIndex = namedIndex;
        onPairNominated(pairIndex, deferred);
    }
    deliverPending();
}

}  // namespace qvsip
