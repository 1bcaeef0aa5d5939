// IceAgent: the peer's checks, role conflicts and nomination (RFC 8445 sections 7.3 and 8).
#include <algorithm>

#include "foundation/Logger.h"
#include "media/IceAgent.h"
#include "media/StunMessage.h"

namespace qvsip {

void IceAgent::handleRequest(int componentId, const StunMessage& request, const uint8_t* data, size_t size,
                             const SocketAddress& from, DeferredList& deferred) {
    // RFC 8445 section 7.3: short-term credentials, USERNAME "ours:theirs".
    const auto username = request.attributeString(kStunUsername);
    if (!username || username->size() <= localUfrag_.size() || username->compare(0, localUfrag_.size(), localUfrag_) != 0 ||
        (*username)[localUfrag_.size()] != ':') {
        return;
    }
    if (!verifyStunIntegrity(data, size, localPassword_)) return;

    // RFC 8445 section 7.3.1.1.
    if (controlling_ && request.findAttribute(kStunIceControlling) != nullptr) {
        const uint64_t theirs = request.attributeUint64(kStunIceControlling).value_or(0);
        if (tieBreaker_ >= theirs) {
            sendErrorResponse(request, componentId, from, 487, "Role Conflict");
            return;
        }
        controlling_ = false;
    } else if (!controlling_ && request.findAttribute(kStunIceControlled) != nullptr) {
        const uint64_t theirs = request.attributeUint64(kStunIceControlled).value_or(0);
        if (tieBreaker_ < theirs) {
            sendErrorResponse(request, componentId, from, 487, "Role Conflict");
            return;
        }
        controlling_ = true;
    }

    StunMessage response;
    response.method = kStunMethodBinding;
    response.messageClass = StunClass::SuccessResponse;
    response.transactionId = request.transactionId;
    response.addXorMappedAddress(from);
    const auto bytes = response.serialize(localPassword_, true);
    send_(componentId, bytes.data(), bytes.size(), from);

    const bool useCandidate = request.findAttribute(kStunUseCandidate) != nullptr;
    const uint32_t priority = request.attributeUint32(kStunPriority).value_or(0);

    if (!checksStarted_ || remotePassword_.empty()) {
        rememberEarlyCheck(componentId, from, priority, useCandidate);
        return;
    }

    size_t remoteIndex = findRemoteCandidate(componentId, from);
    if (remoteIndex == kNone) {
        remoteIndex = addRemotePeerReflexive(componentId, from, priority);
        if (remoteIndex == kNone) return;
        auto& log = Logger::instance();
        if (log.shouldLog(LogLevel::Debug)) {
            log.write(LogLevel::Debug, "ICE", "peer reflexive remote candidate " + from.toString());
        }
    }

    for (size_t i = 0; i < pairs_.size(); ++i) {
        IceCandidatePair& pair = pairs_[i];
        if (pair.remoteIndex != remoteIndex) continue;
        if (useCandidate && !controlling_) {
            pair.useCandidateReceived = true;
            if (pair.state == IcePairState::Succeeded) onPairNominated(i, deferred);
        }
        if (pair.state == IcePairState::Waiting || pair.state == IcePairState::Failed) {
            pair.state = IcePairState::Waiting;
            if (std::find(triggered_.begin(), triggered_.end(), i) == triggered_.end()) triggered_.push_back(i);
        }
    }
}

void IceAgent::sendErrorResponse(const StunMessage& request, int componentId, const SocketAddress& from, int code,
                                 const std::string& reason) {
    StunMessage response;
    response.method = kStunMethodBinding;
    response.messageClass = StunClass::ErrorResponse;
    response.transactionId = request.transactionId;
    response.addErrorCode(code, reason);
    const auto bytes = response.serialize(localPassword_, true);
    send_(componentId, bytes.data(), bytes.size(), from);
}

void IceAgent::rememberEarlyCheck(int componentId, const SocketAddress& from, uint32_t priority, bool useCandidate) {
    // A retransmitted or repeated check from the same source adds nothing new
    // to replay; keeping one record per source bounds the list.
    for (auto& early : earlyChecks_) {
        if (early.componentId == componentId && early.source == from) {
            early.priority = priority;
            early.useCandidate = early.useCandidate || useCandidate;
            return;
        }
    }
    if (earlyChecks_.size() >= kMaxEarlyChecks) return;
    earlyChecks_.push_back(EarlyCheck{componentId, from, priority, useCandidate});
}

size_t IceAgent::addRemotePeerReflexive(int componentId, const SocketAddress& address, uint32_t priority) {
    // RFC 8445 section 7.3.1.3.
    if (remote_.size() >= kMaxRemoteCandidates) return kNone;
    IceCandidate candidate;
    candidate.componentId = componentId;
    candidate.transport = "UDP";
    candidate.address = address;
    candidate.type = IceCandidateType::PeerReflexive;
    candidate.priority = priority;
    candidate.foundation = iceFoundation("prflx", address.ipString(), {});
    remote_.push_back(std::move(candidate));
    addPair(remote_.size() - 1);
    return remote_.size() - 1;
}

void IceAgent::replayEarlyChecks() {
    const std::vector<EarlyCheck> early = std::move(earlyChecks_);
    earlyChecks_.clear();
    for (const auto& check : early) {
        size_t remoteIndex = findRemoteCandidate(check.componentId, check.source);
        if (remoteIndex == kNone) remoteIndex = addRemotePeerReflexive(check.componentId, check.source, check.priority);
        for (size_t i = 0; i < pairs_.size(); ++i) {
            if (pairs_[i].remoteIndex != remoteIndex) continue;
            if (check.useCandidate && !controlling_) pairs_[i].useCandidateReceived = true;
            triggered_.push_back(i);
        }
    }
}

void IceAgent::nominate(TimePoint now) {
    for (int c = 1; c <= components_; ++c) {
        if (selected_.count(c) != 0) continue;
        size_t top = kNone;
        bool busy = false;
        for (size_t i = 0; i < pairs_.size(); ++i) {
            const auto& pair = pairs_[i];
            if (pairComponent(pair) != c) continue;
            busy = busy || pair.nominating;
            if (pair.state == IcePairState::Succeeded && (top == kNone || pair.priority > pairs_[top].priority)) top = i;
        }
        if (top == kNone || busy) continue;
        const auto retry = nominationRetryAt_.find(c);
        if (retry != nominationRetryAt_.end() && now < retry->second) continue;

        const bool betterPending = std::any_of(pairs_.begin(), pairs_.end(), [&](const IceCandidatePair& pair) {
            return pairComponent(pair) == c && pair.priority > pairs_[top].priority &&
                   (pair.state == IcePairState::Waiting || pair.state == IcePairState::InProgress);
        });
        const auto first = firstSuccess_.find(c);
        if (betterPending && first != firstSuccess_.end() &&
            now - first->second < std::chrono::milliseconds(config_.nominationWaitMs)) {
            continue;
        }
        sendCheck(top, true, now);
    }
}

void IceAgent::onPairNominated(size_t pairIndex, DeferredList& deferred) {
    IceCandidatePair& pair = pairs_[pairIndex];
    pair.nominated = true;
    const int c = pairComponent(pair);
    const auto current = selected_.find(c);
    if (current == selected_.end() || pairs_[current->second].priority < pair.priority) {
        selected_[c] = pairIndex;
        const SocketAddress local = local_[pair.localIndex].address;
        const SocketAddress remote = remote_[pair.remoteIndex].address;
        auto& log = Logger::instance();
        if (log.shouldLog(LogLevel::Info)) {
            log.write(LogLevel::Info, "ICE",
                      "component " + std::to_string(c) + " selected " + local.toString() + " -> " + remote.toString());
        }
        if (onSelected_) deferred.push_back([listener = onSelected_, c, local, remote] { listener(c, local, remote); });
    }
    updateCompletion(deferred);
}

void IceAgent::updateCompletion(DeferredList& deferred) {
    if (state_ == IceState::Failed) return;
    bool all = true;
    for (int c = 1; c <= components_; ++c) all = all && selected_.count(c) != 0;
    if (all) {
        setState(IceState::Completed, deferred);
    } else if (selected_.count(1) != 0) {
        setState(IceState::Connected, deferred);
    }
}

std::optional<SocketAddress> IceAgent::selectedRemoteAddress(int componentId) const {
    std::lock_guard lock(mutex_);
    const auto it = selected_.find(componentId);
    if (it == selected_.end()) return std::nullopt;
    return remote_[pairs_[it->second].remoteIndex].address;
}

}  // namespace qvsip
