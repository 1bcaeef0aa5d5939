// IceAgent: the check list and our connectivity checks (RFC 8445 sections 6.1.2 and 7.2).
#include <algorithm>

#include "foundation/Logger.h"
#include "media/IceAgent.h"
#include "media/StunMessage.h"

namespace qvsip {

void IceAgent::addRemoteCandidate(const IceCandidate& candidate) {
    std::lock_guard lock(mutex_);
    if (candidate.componentId < 1 || candidate.componentId > components_) return;
    if (remote_.size() >= kMaxRemoteCandidates) return;
    if (findRemoteCandidate(candidate.componentId, candidate.address) != kNone) return;
    remote_.push_back(candidate);
    addPair(remote_.size() - 1);
}

size_t IceAgent::findRemoteCandidate(int componentId, const SocketAddress& address) const {
    for (size_t i = 0; i < remote_.size(); ++i) {
        if (remote_[i].componentId == componentId && remote_[i].address == address) return i;
    }
    return kNone;
}

void IceAgent::addPair(size_t remoteIndex) {
    const IceCandidate& remote = remote_[remoteIndex];
    const size_t localIndex = findLocalHostCandidate(remote.componentId, remote.address);
    if (localIndex == kNone) return;
    for (const auto& pair : pairs_) {
        if (pair.localIndex == localIndex && pair.remoteIndex == remoteIndex) return;
    }
    IceCandidatePair pair;
    pair.localIndex = localIndex;
    pair.remoteIndex = remoteIndex;
    pair.priority = icePairPriority(controlling_, local_[localIndex], remote);
    const size_t limit = static_cast<size_t>(std::max(config_.maxCandidatePairs, 1));
    if (pairs_.size() < limit) {
        pairs_.push_back(pair);
        return;
    }
    // RFC 8445 section 6.1.2.5: the lowest priority pair goes. Only a pair no
    // check has touched may, so that its index is nowhere else; it is
    // replaced in place, so that no other index moves.
    size_t lowest = kNone;
    for (size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].state != IcePairState::Waiting || pairs_[i].useCandidateReceived) continue;
        if (std::find(triggered_.begin(), triggered_.end(), i) != triggered_.end()) continue;
        if (lowest == kNone || pairs_[i].priority < pairs_[lowest].priority) lowest = i;
    }
    if (lowest != kNone && pairs_[lowest].priority < pair.priority) pairs_[lowest] = pair;
}

void IceAgent::recomputePairPriorities() {
    for (auto& pair : pairs_) pair.priority = icePairPriority(controlling_, local_[pair.localIndex], remote_[pair.remoteIndex]);
}

void IceAgent::startChecks() {
    DeferredList deferred(pending_);
    {
        std::lock_guard lock(mutex_);
        if (checksStarted_) return;
        if (remoteIceLite_) controlling_ = true;
        checksStarted_ = true;
        checkStart_ = clock_();
        lastKeepalive_ = checkStart_;
        for (size_t r = 0; r < remote_.size(); ++r) addPair(r);
        recomputePairPriorities();
        setState(IceState::Checking, deferred);
        auto& log = Logger::instance();
        if (log.shouldLog(LogLevel::Debug)) {
            log.write(LogLevel::Debug, "ICE",
                      std::string(controlling_ ? "controlling" : "controlled") + " agent: " +
                          std::to_string(pairs_.size()) + " pair(s)");
        }
        replayEarlyChecks();
    }
    deliverPending();
}

void IceAgent::forgetRemote() {
    DeferredList deferred(pending_);
    {
        std::lock_guard lock(mutex_);
        controlling_ = controllingAtStart_;
        forgetPeerLocked();
        if (gatheringDone_) setState(IceState::New, deferred);
    }
    deliverPending();
}

void IceAgent::sendCheck(size_t pairIndex, bool useCandidate, TimePoint now) {
    IceCandidatePair& pair = pairs_[pairIndex];
    const IceCandidate& local = local_[pair.localIndex];
    const IceCandidate& remote = remote_[pair.remoteIndex];

    StunMessage request(StunClass::Request, kStunMethodBinding);
    request.addBytes(kStunUsername, remoteUfrag_ + ":" + localUfrag_);
    // RFC 8445 section 7.1.1: the priority a peer-reflexive candidate of ours would get.
    request.addUint32(kStunPriority,
                      (110u << 24) | (local.priority & 0x00FFFF00u) | static_cast<uint32_t>(256 - local.componentId));
    request.addUint64(controlling_ ? kStunIceControlling : kStunIceControlled, tieBreaker_);
    if (useCandidate) request.addAttribute(kStunUseCandidate, {});

    CheckTransaction transaction;
    transaction.transactionId = request.transactionId;
    transaction.pairIndex = pairIndex;
    transaction.useCandidate = useCandidate;
    transaction.controlling = controlling_;
    transaction.lastSent = now;
    transaction.request = request.serialize(remotePassword_, true);
    transaction.componentId = local.componentId;
    transaction.destination = remote.address;
    send_(transaction.componentId, transaction.request.data(), transaction.request.size(), transaction.destination);

    if (pair.state != IcePairState::Succeeded) pair.state = IcePairState::InProgress;
    if (useCandidate) pair.nominating = true;
    checks_.push_back(std::move(transaction));
}

void IceAgent::retransmitChecks(TimePoint now) {
    for (auto it = checks_.begin(); it != checks_.end();) {
        if (now - it->lastSent < std::chrono::milliseconds(config_.checkRetransmitMs)) {
            ++it;
            continue;
        }
        if (it->retransmits < config_.maxCheckRetransmits) {
            ++it->retransmits;
            it->lastSent = now;
            send_(it->componentId, it->request.data(), it->request.size(), it->destination);
            ++it;
            continue;
        }
        IceCandidatePair& pair = pairs_[it->pairIndex];
        if (pair.state != IcePairState::Succeeded) pair.state = IcePairState::Failed;
        pair.nominating = false;
        it = checks_.erase(it);
    }
}

void IceAgent::paceChecks(TimePoint now) {
    if (remotePassword_.empty() || now - lastCheck_ < std::chrono::milliseconds(config_.checkPacingMs)) return;
    size_t chosen = kNone;
    while (!triggered_.empty()) {
        const size_t index = triggered_.front();
        triggered_.pop_front();
        if (pairs_[index].state != IcePairState::InProgress) {
            chosen = index;
            break;
        }
    }
    if (chosen == kNone) {
        for (size_t i = 0; i < pairs_.size(); ++i) {
            if (pairs_[i].state != IcePairState::Waiting) continue;
            if (chosen == kNone || pairs_[i].priority > pairs_[chosen].priority) chosen = i;
        }
    }
    if (chosen == kNone) return;
    lastCheck_ = now;
    sendCheck(chosen, false, now);
}

void IceAgent::handleResponse(int componentId, const StunMessage& message, const uint8_t* data, size_t size,
                              const SocketAddress& from, DeferredList& deferred) {
    if (handleGatherResponse(message, deferred)) return;

    auto match = std::find_if(checks_.begin(), checks_.end(),
                              [&](const CheckTransaction& t) { return t.transactionId == message.transactionId; });
    if (match == checks_.end()) return;
    if (!verifyStunIntegrity(data, size, remotePassword_)) return;
    const CheckTransaction transaction = std::move(*match);
    checks_.erase(match);

    const size_t pairIndex = transaction.pairIndex;
    IceCandidatePair& pair = pairs_[pairIndex];
    const int component = transaction.componentId;
    // Every final answer ends the nomination attempt on this pair, so that a
    // refused nomination does not block the component for good.
    pair.nominating = false;

    if (message.messageClass == StunClass::ErrorResponse) {
        const auto code = message.errorCode();
        if (code && *code == 487) {
            // RFC 8445 section 7.2.5.1: take the role opposite to the one
            // the request claimed, unless already taken (a second 487, or a
            // peer's check that switched us meanwhile), and check the pair again.
            if (controlling_ == transaction.controlling) {
                controlling_ = !transaction.controlling;
                auto& log = Logger::instance();
                if (log.shouldLog(LogLevel::Debug)) {
                    log.write(LogLevel::Debug, "ICE",
                              std::string("role conflict: now ") + (controlling_ ? "controlling" : "controlled"));
                }
            }
            recomputePairPriorities();
            pair.state = IcePairState::Waiting;
            triggered_.push_back(pairIndex);
            return;
        }
        if (pair.state != IcePairState::Succeeded) pair.state = IcePairState::Failed;
        if (transaction.useCandidate) {
            nominationRetryAt_[component] = clock_() + std::chrono::milliseconds(config_.checkRetransmitMs);
        }
        return;
    }

    // RFC 8445 section 7.2.5.2.1: a non-symmetric answer fails the check.
    if (!(from == remote_[pair.remoteIndex].address) || componentId != component) {
        if (pair.state != IcePairState::Succeeded) pair.state = IcePairState::Failed;
        return;
    }

    size_t validLocal = pairs_[pairIndex].localIndex;
    if (const auto mapped = message.xorMappedAddress()) {
        const auto known = std::find_if(local_.begin(), local_.end(), [&](const IceCandidate& c) {
            return c.componentId == component && c.address == *mapped;
        });
        validLocal = static_cast<size_t>(known - local_.begin());
        if (known == local_.end()) {
            IceCandidate candidate;
            candidate.componentId = component;
            candidate.transport = "UDP";
            candidate.address = *mapped;
            candidate.type = IceCandidateType::PeerReflexive;
            candidate.relatedAddress = local_[pair.localIndex].address;
            candidate.foundation = iceFoundation("prflx", mapped->ipString(), {});
            candidate.priority = candidatePriority(IceCandidateType::PeerReflexive, 65535, component);
            local_.push_back(std::move(candidate));
        }
    }

    // local_ may have grown: refer to the pair by index from here on.
    pairs_[pairIndex].state = IcePairState::Succeeded;
    pairs_[pairIndex].validLocalIndex = validLocal;
    if (firstSuccess_.count(component) == 0) firstSuccess_[component] = clock_();
    if ((transaction.useCandidate && controlling_) || pairs_[pairIndex].useCandidateReceived) {
        onPairNominated(pairIndex, deferred);
    } else {
        updateCompletion(deferred);
    }
}

}  // namespace qvsip
