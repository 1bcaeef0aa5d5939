// The host's addresses change under the user agent (a laptop moves to another
// network, its link goes down and comes back, it wakes from sleep elsewhere):
// connections from an address that left are closed, what waited on them goes
// again over new ones, and the lines and subscriptions that named a gone
// address say where the host is now. Runs on the core's loop thread, but for
// the watch's start and stop.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/SipMessage.h"
#include "foundation/SocketAddress.h"
#include "foundation/SipVia.h"
#include "sip/SipTarget.h"
#include "sip/TransportBySize.h"
#include "ua/AddressWatch.h"
#include "ua/UserAgentImpl.h"
#include "ua/messaging/Subscription.h"

namespace qvsip {

namespace {

std::string listText(const std::vector<SocketAddress>& addresses) {
    if (addresses.empty()) return "none";
    std::string text;
    for (const SocketAddress& address : addresses) text += (text.empty() ? "" : " ") + address.ipString();
    return text;
}

bool rodeClosed(const SipTarget& flow, const std::vector<SipTarget>& closed) {
    return flow.connectionId != 0 && std::any_of(closed.begin(), closed.end(), [&flow](const SipTarget& target) {
               return flow.sameConnection(target);
           });
}

}  // namespace

void UserAgent::Impl::startAddressWatch() {
    stopAddressWatch();
    std::weak_ptr<Impl> weak = weak_from_this();
    EventLoop* target = &loop;
    const uint64_t runAtStart = run;
    // The loop outlives the watch: the watch is stopped before the loop.
    addressWatch = std::make_unique<AddressWatch>(
        addressSource, addressWatchPeriod,
        [weak, target, runAtStart](std::vector<SocketAddress> gone, std::vector<SocketAddress> current) {
            if (weak.expired()) return;
            target->postWhileRunning([weak, runAtStart, gone = std::move(gone), current = std::move(current)] {
                std::shared_ptr<Impl> self = weak.lock();
                if (self && self->currentRun(runAtStart)) self->onLocalAddressesChanged(gone, current);
            });
        });
    addressWatch->start();
}

void UserAgent::Impl::stopAddressWatch() {
    if (addressWatch) addressWatch->stop();
    addressWatch.reset();
}

void UserAgent::Impl::onLocalAddressesChanged(const std::vector<SocketAddress>& gone,
                                              const std::vector<SocketAddress>& current) {
    logUa(LogLevel::Info, "the host's addresses changed: " + listText(gone) + " left, now " + listText(current));
    std::vector<SipTarget> closed;
    const auto left = [&gone, &current](const SocketAddress& local) {
        return AddressWatch::hasLeft(local, gone, current);
    };
    for (const auto& slot : transports.slots) {
        if (!slot) continue;
        std::vector<SipTarget> some = slot->closeConnectionsFrom(left);
        closed.insert(closed.end(), some.begin(), some.end());
    }
    const std::vector<int> moving = linesToMove(gone, current, closed);
    if (transactions && !closed.empty()) resendAfterClose(closed, moving);
    for (int id : moving) {
        if (Line* line = findLine(id)) registerFromNewAddress(*line);
    }
    // A subscription in the dialog of a line that moved names the old
    // address in its Contact: a refresh gives the notifier the new one
    // (RFC 6665 section 4.1.2.1), and goes over a new connection.
    if (!current.empty() && !closing) {
        std::vector<int> refreshed;
        for (const auto& [id, subscription] : subscriptions) {
            if (!subscription || !subscription->dialogEstablished || subscription->unsubscribing) continue;
            const bool lineMoved = std::find(moving.begin(), moving.end(), subscription->lineId) != moving.end();
            if (lineMoved || rodeClosed(subscription->dialogTarget, closed)) refreshed.push_back(id);
        }
        for (int id : refreshed) {
            const auto found = subscriptions.find(id);
            if (found != subscriptions.end() && found->second) sendSubscribe(*found->second, found->second->expires);
        }
    }
    refreshCallsAfterAddressChange(gone, current);
}

std::vector<int> UserAgent::Impl::linesToMove(const std::vector<SocketAddress>& gone,
                                              const std::vector<SocketAddress>& current,
                                              const std::vector<SipTarget>& closed) {
    std::vector<int> moving;
    for (auto& [id, line] : lines) {
        const bool lostFlow = rodeClosed(line.flow, closed);
        if (lostFlow) line.flow = {};
        const bool wanted = !closing && line.config.registerEnabled && !line.removing && !line.config.domain.empty() &&
                            line.pendingExpires > 0 &&
                            (line.state == RegistrationState::Registered ||
                             line.state == RegistrationState::Registering || line.state == RegistrationState::Failed);
        if (!wanted) continue;
        // A public address in the Contact stays; where the REGISTER went
        // from is what the host may have lost.
        const std::optional<SocketAddress> source = SocketAddress::parse(line.sentFrom, 0);
        const bool sourceGone = source && AddressWatch::hasLeft(*source, gone, current);
        // The way to the registrar leaves from another address now (the link
        // came back elsewhere, a better route came up).
        const SipTarget* toward = line.targetIndex < line.targets.size() ? &line.targets[line.targetIndex]
                                  : !line.registeredTarget.address.empty() ? &line.registeredTarget
                                                                           : nullptr;
        const bool elsewhere = !current.empty() && toward && !line.sentFrom.empty() &&
                               sourceHost(toward->address) != line.sentFrom;
        if (!lostFlow && !sourceGone && !elsewhere && !line.moveDue) continue;
        // With no address the REGISTER could only fail: it goes once the host
        // has one again.
        line.moveDue = current.empty();
        if (!line.moveDue) moving.push_back(id);
    }
    return moving;
}

void UserAgent::Impl::resendAfterClose(const std::vector<SipTarget>& closed, const std::vector<int>& moving) {
    std::set<std::string> movingRegistrations;
    for (int id : moving) {
        if (const Line* line = findLine(id)) movingRegistrations.insert(line->regCallId);
    }
    transactions->resendOverNewConnections(closed, [&](SipMessage& request, const SipTarget& target) {
        if (request.method == "REGISTER" && movingRegistrations.count(request.callId()) != 0) return false;
        // A new sent-by makes it a new transaction to the server too, which
        // answers over the connection it now comes on (RFC 3261 section
        // 17.2.3); the branch keeps it ours.
        std::optional<SipVia> via = request.topVia();
        if (!via) return true;
        via->host = localHost(target.address);
        replaceTopVia(request, via->toString());
        return true;
    });
}

}  // namespace qvsip
