// IceAgent: host and server-reflexive candidate gathering (RFC 8445 section 5.1.1).
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/HostLookupCache.h"
#include "foundation/Logger.h"
#include "foundation/NetworkInterface.h"
#include "foundation/TextUtil.h"
#include "media/IceAgent.h"
#include "media/StunMessage.h"

namespace qvsip {

namespace {

bool isWildcardAddress(const SocketAddress& address) {
    const auto ip = address.ipString();
    return ip == "0.0.0.0" || ip == "::";
}

struct ResolvedServer {
    std::string entry;
    SocketAddress address;
};

}  // namespace

IceAgent::ServerEntry IceAgent::splitStunServer(std::string_view entry) {
    ServerEntry result{std::string(entry), 3478};
    auto portOf = [](std::string_view text) -> uint16_t {
        const auto value = toInt64(text);
        return value ? static_cast<uint16_t>(*value & 0xFFFF) : uint16_t(3478);
    };
    if (entry.find(']') != std::string_view::npos) {
        // "[v6]" or "[v6]:port" (RFC 3986 section 3.2.2): the brackets are
        // left on the host, SocketAddress::parse removes them.
        const size_t close = entry.rfind(']');
        if (!entry.empty() && entry.front() == '[' && close + 1 < entry.size() && entry[close + 1] == ':') {
            result.host = std::string(entry.substr(0, close + 1));
            result.port = portOf(entry.substr(close + 2));
        }
        return result;
    }
    const size_t colon = entry.find(':');
    if (colon != std::string_view::npos && colon == entry.rfind(':')) {
        result.host = std::string(entry.substr(0, colon));
        result.port = portOf(entry.substr(colon + 1));
    }
    return result;
}

void IceAgent::gather(const std::vector<SocketAddress>& bases) {
    auto& log = Logger::instance();
    const size_t used = std::min(bases.size(), static_cast<size_t>(components_));
    // A name is asked for in the family of the call's sockets alone: no other
    // answer could be used, and a resolver that drops the other family's
    // questions would hold this one up for its whole time-out.
    const AddressFamily family = !bases.empty() && bases[0].isIpv6() ? AddressFamily::Ipv6 : AddressFamily::Ipv4;

    std::vector<ResolvedServer> servers;
    std::vector<PendingServer> pending;
    for (const auto& entry : config_.stunServers) {
        const auto split = splitStunServer(entry);
        std::optional<SocketAddress> address = SocketAddress::parse(split.host, split.port);
        if (!address) {
            if (used == 0) continue;  // nothing to ask it for
            if (!names_) names_ = std::make_shared<HostLookupCache>();
            auto lookup = names_->lookup(split.host, family);
            if (!lookup->done()) {
                pending.push_back({entry, split.port, std::move(lookup)});
                continue;
            }
            address = lookup->address();
            if (address) address->setPort(split.port);
        }
        if (!address) {
            if (log.shouldLog(LogLevel::Warn)) log.write(LogLevel::Warn, "ICE", "cannot resolve STUN server " + entry);
            continue;
        }
        servers.push_back({entry, *address});
    }

    DeferredList deferred(pending_);
    {
        std::lock_guard lock(mutex_);
        gathering_ = true;
        gatheringStart_ = clock_();
        setState(IceState::Gathering, deferred);
        gatherBases_.assign(bases.begin(), bases.begin() + static_cast<std::ptrdiff_t>(used));
        pendingServers_ = std::move(pending);

        for (int c = 1; static_cast<size_t>(c) <= used; ++c) {
            const SocketAddress& base = bases[c - 1];
            std::vector<SocketAddress> addresses;
            if (isWildcardAddress(base)) {
                auto pick = [&](bool includeLoopback) {
                    for (auto& a : localInterfaceAddresses(includeLoopback, config_.useIpv6)) {
                        if (a.isIpv6() == base.isIpv6()) addresses.push_back(a);
                    }
                };
                pick(config_.includeLoopback);
                if (addresses.empty()) pick(true);
            } else {
                addresses.push_back(base);
            }

            uint16_t localPreference = 65535;
            for (auto address : addresses) {
                address.setPort(base.port());
                IceCandidate candidate;
                candidate.componentId = c;
                candidate.transport = "UDP";
                candidate.address = address;
                candidate.type = IceCandidateType::Host;
                candidate.foundation = iceFoundation("host", address.ipString(), {});
                candidate.priority = candidatePriority(IceCandidateType::Host, localPreference, c);
                local_.push_back(std::move(candidate));
                if (localPreference > 256) localPreference = static_cast<uint16_t>(localPreference - 256);
            }

            for (const auto& server : servers) requestServer(c, server.entry, server.address, gatheringStart_);
        }

        if (log.shouldLog(LogLevel::Debug)) {
            std::ostringstream text;
            text << "gathered " << local_.size() << " host candidate(s), " << gatherTransactions_.size()
                 << " STUN request(s) outstanding";
            log.write(LogLevel::Debug, "ICE", text.str());
        }
        // A name answered meanwhile is asked at once.
        takeResolvedServers(gatheringStart_, deferred);
        finishGatheringIfAnswered(deferred);
    }
    deliverPending();
}

void IceAgent::requestServer(int componentId, const std::string& entry, const SocketAddress& server, TimePoint now) {
    const auto& base = gatherBases_.at(static_cast<size_t>(componentId - 1));
    if (server.isIpv6() != base.isIpv6()) return;
    const StunMessage request(StunClass::Request, kStunMethodBinding);
    GatherTransaction transaction;
    transaction.transactionId = request.transactionId;
    transaction.componentId = componentId;
    transaction.server = server;
    transaction.serverText = entry;
    transaction.lastSent = now;
    transaction.request = request.serialize({}, true);
    send_(componentId, transaction.request.data(), transaction.request.size(), server);
    gatherTransactions_.push_back(std::move(transaction));
}

void IceAgent::takeResolvedServers(TimePoint now, DeferredList& deferred) {
    bool taken = false;
    for (auto it = pendingServers_.begin(); it != pendingServers_.end();) {
        if (!it->lookup->done()) {
            ++it;
            continue;
        }
        if (auto address = it->lookup->address()) {
            address->setPort(it->port);
            for (int c = 1; static_cast<size_t>(c) <= gatherBases_.size(); ++c) {
                requestServer(c, it->entry, *address, now);
            }
        } else if (auto& log = Logger::instance(); log.shouldLog(LogLevel::Warn)) {
            log.write(LogLevel::Warn, "ICE", "cannot resolve STUN server " + it->entry);
        }
        it = pendingServers_.erase(it);
        taken = true;
    }
    if (taken) finishGatheringIfAnswered(deferred);
}

void IceAgent::finishGatheringIfAnswered(DeferredList& deferred) {
    const bool allDone =
        std::all_of(gatherTransactions_.begin(), gatherTransactions_.end(), [](const auto& t) { return t.done; });
    if (allDone && pendingServers_.empty()) finishGathering(deferred);
}

void IceAgent::gatherTick(TimePoint now, DeferredList& deferred) {
    takeResolvedServers(now, deferred);
    for (auto& transaction : gatherTransactions_) {
        if (transaction.done) continue;
        // RFC 5389 section 7.2.1 back-off from 100 ms, capped at 1.6 s.
        const int n = transaction.sendCount;
        if (now - transaction.lastSent >= std::chrono::milliseconds(100 << std::min(n, 4))) {
            transaction.lastSent = now;
            transaction.sendCount = n + 1;
            send_(transaction.componentId, transaction.request.data(), transaction.request.size(), transaction.server);
        }
    }
    if (now - gatheringStart_ >= std::chrono::milliseconds(config_.gatheringTimeoutMs) && !gatheringDone_) {
        // The call goes on without a server whose name has not come yet;
        // the lookup goes on for the calls that follow.
        auto& log = Logger::instance();
        for (const auto& server : pendingServers_) {
            if (log.shouldLog(LogLevel::Warn)) {
                log.write(LogLevel::Warn, "ICE", "cannot resolve STUN server " + server.entry);
            }
        }
        pendingServers_.clear();
        finishGathering(deferred);
    }
}

bool IceAgent::handleGatherResponse(const StunMessage& message, DeferredList& deferred) {
    auto match = std::find_if(gatherTransactions_.begin(), gatherTransactions_.end(), [&](const auto& t) {
        return !t.done && t.transactionId == message.transactionId;
    });
    if (match == gatherTransactions_.end()) return false;
    match->done = true;

    std::optional<SocketAddress> mapped;
    if (message.messageClass == StunClass::SuccessResponse) {
        mapped = message.xorMappedAddress();
        if (!mapped) mapped = message.mappedAddress();
    }
    if (mapped) {
        const bool known = std::any_of(local_.begin(), local_.end(),
                                       [&](const IceCandidate& c) { return c.address == *mapped; });
        const size_t base = findLocalHostCandidate(match->componentId, *mapped);
        if (!known && base != kNone) {
            IceCandidate candidate;
            candidate.componentId = match->componentId;
            candidate.transport = "UDP";
            candidate.address = *mapped;
            candidate.type = IceCandidateType::ServerReflexive;
            candidate.relatedAddress = local_[base].address;
            candidate.foundation = iceFoundation("srflx", local_[base].address.ipString(), match->serverText);
            candidate.priority = candidatePriority(IceCandidateType::ServerReflexive, 65535, match->componentId);
            auto& log = Logger::instance();
            if (log.shouldLog(LogLevel::Info)) {
                log.write(LogLevel::Info, "ICE",
                          "server reflexive candidate " + mapped->toString() + " via " + match->serverText);
            }
            local_.push_back(std::move(candidate));
        }
    }

    finishGatheringIfAnswered(deferred);
    return true;
}

void IceAgent::finishGathering(DeferredList& deferred) {
    if (gatheringDone_) return;
    gathering_ = false;
    gatheringDone_ = true;
    if (state_ == IceState::Gathering) setState(IceState::New, deferred);
    if (onGatheringDone_) deferred.push_back(onGatheringDone_);
}

bool IceAgent::gatheringDone() const {
    std::lock_guard lock(mutex_);
    return gatheringDone_;
}

size_t IceAgent::findLocalHostCandidate(int componentId, const SocketAddress& address) const {
    for (size_t i = 0; i < local_.size(); ++i) {
        const auto& c = local_[i];
        if (c.type == IceCandidateType::Host && c.componentId == componentId &&
            c.address.isIpv6() == address.isIpv6()) {
            return i;
        }
    }
    return kNone;
}

std::vector<IceCandidate> IceAgent::localCandidates() const {
    std::lock_guard lock(mutex_);
    std::vector<IceCandidate> result;
    for (const auto& c : local_) {
        if (c.type != IceCandidateType::PeerReflexive) result.push_back(c);
    }
    return result;
}

std::optional<IceCandidate> IceAgent::defaultCandidate(int componentId) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : local_) {
        if (c.componentId == componentId && c.type == IceCandidateType::ServerReflexive) return c;
    }
    for (const auto& c : local_) {
        if (c.componentId == componentId && c.type == IceCandidateType::Host) return c;
    }
    return std::nullopt;
}

}  // namespace qvsip
