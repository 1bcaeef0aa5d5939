// Calls that follow the host to another network: each confirmed call whose
// Contact or media named an address the host no longer has tells its peer
// the new one with a target refresh that carries a new offer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/SocketAddress.h"
#include "ua/AddressWatch.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {
namespace {

// How long a refresh waits for an exchange of the dialog still under way, as
// a session refresh does.
constexpr int64_t kBusyRetryMs = 1000;

// Whether the call named an address that is no longer the host's. Loopback
// and a configured public address stay ours wherever the host goes.
bool namesLostAddress(const UserAgentConfig& config, const UserAgent::Impl::Call& call,
                      const std::vector<SocketAddress>& gone, const std::vector<SocketAddress>& current) {
    const std::optional<SocketAddress> address = SocketAddress::parse(call.advertisedHost, 0);
    if (!address) return false;
    const std::optional<SocketAddress> configured = SocketAddress::parse(config.publicAddress, 0);
    if (configured && *configured == *address && !AddressWatch::holds(gone, *address)) return false;
    return AddressWatch::hasLeft(*address, gone, current);
}

// Another offer/answer exchange or INVITE transaction of the dialog is under
// way: a second offer now would be refused 491 or 500 (RFC 3261 section
// 14.1, RFC 3311 section 5.1), and the ACK of a 2xx still owed would be
// taken for it.
bool exchangeUnderWay(const UserAgent::Impl::Call& call) {
    return call.offerPending || call.refreshPending || call.ackWaitTimer != 0 || call.reofferRetryTimer != 0 ||
           call.reofferAfterAck || (call.iceAgent && !call.iceGatheringDone);
}

}  // namespace

void UserAgent::Impl::refreshCallsAfterAddressChange(const std::vector<SocketAddress>& gone,
                                                     const std::vector<SocketAddress>& current) {
    noLocalAddress = current.empty();
    std::vector<int32_t> due;
    for (const auto& [id, call] : calls) {
        if (call->state != CallState::Connected) continue;
        if (namesLostAddress(config, *call, gone, current)) call->addressRefreshDue = true;
        if (call->addressRefreshDue) due.push_back(id);
    }
    // With no address the peer could not answer; the calls wait for the next one.
    if (noLocalAddress) {
        if (!due.empty()) logUa(LogLevel::Info, std::to_string(due.size()) + " call(s) wait for a usable address");
        return;
    }
    for (const int32_t id : due) refreshCallAddress(id, false);
}

void UserAgent::Impl::refreshCallAddress(int callId, bool gathered) {
    Call* call = findCall(callId);
    if (!call) return;
    if (call->addressRefreshTimer != 0) loop.cancel(call->addressRefreshTimer);
    call->addressRefreshTimer = 0;
    if (!call->addressRefreshDue || call->state != CallState::Connected || noLocalAddress) return;
    if (exchangeUnderWay(*call)) {
        call->addressRefreshTimer =
            loop.schedule(kBusyRetryMs, inRun([this, callId, gathered] { refreshCallAddress(callId, gathered); }));
        return;
    }
    if (config.iceEnabled && !gathered) {
        // The host candidates of the old address are gone, and so is any
        // mapping a NAT made for it: a new agent gathers on the same sockets,
        // and its new credentials restart ICE with the peer (RFC 8445 section
        // 9, RFC 8839 section 4.4.1.1.1). A peer without ICE gets the new
        // mapping in c= and the agent goes once it is known.
        const bool controlling = call->iceAgent ? call->iceAgent->isControlling() : !call->incoming;
        const bool peerIce = call->remoteIce;
        call->iceGatheringDone = false;
        call->iceChecksStarted = false;
        call->iceState = IceState::New;
        call->mappedRtp.reset();
        call->mappedRtcp.reset();
        setupIce(*call, controlling, [this, callId] { refreshCallAddress(callId, true); });
        if (call->iceAgent) {
            call->dropIceWhenGathered = !peerIce;
            return;
        }
    }
    call->addressRefreshDue = false;
    call->addressRefreshSent = true;
    call->reofferGlareRetries = 0;
    logUa(LogLevel::Info, "call " + std::to_string(callId) + ": local address moved to " +
                              localHost(call->remoteTarget.hop.address) + ", refreshing the dialog");
    // UPDATE where the peer takes it: its answer comes at once, with no ACK
    // to route (RFC 3311 section 5.1); else a re-INVITE. Either is a target
    // refresh, and our offer keeps the session's hold direction and keys.
    sendReoffer(*call, true, listContains(call->peerAllow, "UPDATE"));
}

}  // namespace qvsip
