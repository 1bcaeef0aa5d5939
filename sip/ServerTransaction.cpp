// The server half of SipTransactionLayer: RFC 3261 sections 17.2.1 and 17.2.2.
#include "sip/SipTransactionLayer.h"

#include "foundation/Logger.h"
#include "sip/TransportTable.h"
#include "sip/UdpTransport.h"

#include <algorithm>

namespace qvsip {

void SipTransactionLayer::handleRequest(const SipMessage& request, const SipTarget& source) {
    const std::string key = serverKey(request);
    const auto found = servers_.find(key);

    if (request.method == "ACK") {
        if (found != servers_.end() && found->second->isInvite) {
            ServerTransaction& t = *found->second;
            if (t.state == TransactionState::Completed) {
                t.state = TransactionState::Confirmed;
                cancelTimer(t.timerG);
                cancelTimer(t.timerH);
                t.endTimer = scheduleEnd(t.source, timers_.t4, [this, key] { removeServer(key); });
            }
            return; // absorbed
        }
        // The ACK of a 2xx: its INVITE transaction ended with the 2xx.
        if (requestHandler) requestHandler(request, source, std::string());
        return;
    }

    if (found != servers_.end()) {
        // A retransmission never goes up again (RFC 3261 section 17.2).
        const ServerTransaction& t = *found->second;
        if (t.hasResponse) transports_.send(t.lastResponse, t.responseTarget);
        return;
    }

    auto transaction = std::make_unique<ServerTransaction>();
    transaction->key = key;
    transaction->isInvite = request.method == "INVITE";
    transaction->request = request;
    transaction->source = source;
    transaction->responseTarget = source;
    if (const auto via = request.topVia()) {
        if (const auto address = viaResponseAddress(*via, source.address)) {
            transaction->responseTarget.address = *address;
        }
    }
    transaction->state = transaction->isInvite ? TransactionState::Proceeding : TransactionState::Trying;
    transaction->interval = timers_.t1;
    transaction->backstopTimer = schedule(kServerAnswerBackstopMs, [this, key] { serverBackstop(key); });
    const bool isInvite = transaction->isInvite;
    servers_.emplace(key, std::move(transaction));

    if (isInvite) {
        // RFC 3261 section 17.2.1: 100 (Trying) at once, before the user sees it.
        sendResponse(key, SipMessage::createResponse(request, 100, std::string(), std::string()));
    }
    if (requestHandler) requestHandler(request, source, key);
}

bool SipTransactionLayer::sendResponse(const std::string& key, const SipMessage& response) {
    const auto found = servers_.find(key);
    if (found == servers_.end()) {
        logTransaction(LogLevel::Warn, "sendResponse: no server transaction " + key);
        return false;
    }
    ServerTransaction& t = *found->second;
    if (t.state >= TransactionState::Completed) {
        logTransaction(LogLevel::Warn, "sendResponse: transaction already completed " + key);
        return false;
    }

    t.lastResponse = response;
    t.hasResponse = true;
    const bool sent = transports_.send(response, t.responseTarget);
    const int status = response.statusCode;

    if (status < 200) {
        if (!t.isInvite) t.state = TransactionState::Proceeding;
        return sent;
    }
    cancelTimer(t.backstopTimer);
    if (!t.isInvite) {
        t.state = TransactionState::Completed;
        t.endTimer = scheduleEnd(t.source, 64 * timers_.t1, [this, key] { removeServer(key); });
    } else if (status < 300) {
        // Call control retransmits its 2xx itself (RFC 3261 section 13.3.1.4).
        removeServer(key);
    } else {
        t.state = TransactionState::Completed;
        if (!isReliable(t.source)) t.timerG = schedule(t.interval, [this, key] { serverRetransmit(key); });
        t.timerH = schedule(64 * timers_.t1, [this, key] { serverNoAck(key); });
    }
    return sent;
}

void SipTransactionLayer::serverRetransmit(const std::string& key) {
    const auto found = servers_.find(key);
    if (found == servers_.end()) return;
    ServerTransaction& t = *found->second;
    t.timerG = 0;
    if (t.state != TransactionState::Completed) return;
    transports_.send(t.lastResponse, t.responseTarget);
    t.interval = std::min(t.interval * 2, timers_.t2);
    t.timerG = schedule(t.interval, [this, key] { serverRetransmit(key); });
}

void SipTransactionLayer::serverNoAck(const std::string& key) {
    logTransaction(LogLevel::Warn, "no ACK received for final response " + key);
    removeServer(key);
}

void SipTransactionLayer::serverBackstop(const std::string& key) {
    const auto found = servers_.find(key);
    if (found == servers_.end()) return;
    found->second->backstopTimer = 0;
    if (found->second->state >= TransactionState::Completed) return;
    logTransaction(LogLevel::Warn, "no final response given for " + key);
    removeServer(key);
}

void SipTransactionLayer::removeServer(const std::string& key) {
    const auto found = servers_.find(key);
    if (found == servers_.end()) return;
    cancelTimers(*found->second);
    servers_.erase(found);
}

std::string SipTransactionLayer::findInviteForCancel(const SipMessage& cancel) const {
    std::string key = serverKey(cancel, "INVITE");
    if (key.empty() || servers_.count(key) == 0) return {};
    return key;
}

bool SipTransactionLayer::serverPending(const std::string& key) const {
    const auto found = servers_.find(key);
    return found != servers_.end() && found->second->state < TransactionState::Completed;
}

std::optional<SipTarget> SipTransactionLayer::serverTarget(const std::string& key) const {
    const auto found = servers_.find(key);
    if (found == servers_.end()) return std::nullopt;
    return found->second->responseTarget;
}

const SipMessage* SipTransactionLayer::serverRequest(const std::string& key) const {
    const auto found = servers_.find(key);
    return found == servers_.end() ? nullptr : &found->second->request;
}

} // namespace qvsip
