// The client half of SipTransactionLayer: RFC 3261 sections 17.1.1 and 17.1.2.
#include "sip/SipTransactionLayer.h"

#include "foundation/Logger.h"
#include "sip/TransportBySize.h"
#include "sip/TransportTable.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

namespace qvsip {

namespace {

// The CANCEL carries the INVITE's branch: "C|branch|CANCEL" names "C|branch|INVITE".
std::string inviteKeyOf(const std::string& cancelKey) {
    return cancelKey.substr(0, cancelKey.rfind('|') + 1) + "INVITE";
}

}  // namespace

std::string SipTransactionLayer::sendRequest(const SipMessage& request, const SipTarget& target,
                                             ResponseCallback callback) {
    SourcedCallback sourced;
    if (callback) {
        sourced = [callback = std::move(callback)](const SipMessage* response, const SipTarget&) {
            callback(response);
        };
    }
    return sendRequestWithSource(request, target, std::move(sourced));
}

std::string SipTransactionLayer::sendRequestWithSource(const SipMessage& request, const SipTarget& target,
                                                       SourcedCallback callback) {
    const std::string key = clientKey(request);
    if (key.empty() || request.method == "ACK") {
        logTransaction(LogLevel::Error, "sendRequest: request needs Via/CSeq and must not be ACK");
        refuse(std::move(callback));
        return {};
    }
    if (clients_.count(key) != 0) {
        logTransaction(LogLevel::Error, "sendRequest: duplicate transaction " + key);
        refuse(std::move(callback));
        return {};
    }

    auto transaction = std::make_unique<ClientTransaction>();
    transaction->key = key;
    transaction->isInvite = request.method == "INVITE";
    transaction->request = request;
    transaction->target = target;
    transaction->callback = std::move(callback);
    transaction->state = transaction->isInvite ? TransactionState::Calling : TransactionState::Trying;
    transaction->interval = timers_.t1;
    chooseTransport(*transaction);

    transaction->sentAt = std::chrono::steady_clock::now();
    if (!sendClient(*transaction)) {
        logTransaction(LogLevel::Warn,
                       "transport error sending " + request.method + " to " + transaction->target.toString());
        refuse(std::move(transaction->callback));
        return {};
    }

    if (!isReliable(transaction->target)) {
        transaction->retransmitTimer = schedule(transaction->interval, [this, key] { clientRetransmit(key); });
    }
    transaction->timeoutTimer = schedule(64 * timers_.t1, [this, key] { clientTimeout(key); });
    clients_.emplace(key, std::move(transaction));
    if (request.method == "CANCEL") watchCancelledInvite(key);
    return key;
}

void SipTransactionLayer::chooseTransport(ClientTransaction& t) {
    if (t.request.method != "CANCEL") {
        std::optional<SipMessage> moved = movedForSize(t.request, t.target);
        if (!moved) return;
        t.udpRequest = std::move(t.request);
        t.udpTarget = t.target;
        t.request = std::move(*moved);
        t.target.transport = TransportKind::TCP;
        t.target.connectionId = 0;
        return;
    }
    const auto found = clients_.find(inviteKeyOf(t.key));
    if (found == clients_.end()) return;
    const ClientTransaction& invite = *found->second;
    if (const auto via = invite.request.header("Via")) replaceTopVia(t.request, *via);
    t.target = invite.target;
    if (invite.udpRequest) {
        t.udpRequest = t.request;
        if (const auto via = invite.udpRequest->header("Via")) replaceTopVia(*t.udpRequest, *via);
        t.udpTarget = invite.udpTarget;
    }
}

std::optional<SipMessage> SipTransactionLayer::movedForSize(const SipMessage& request, const SipTarget& target) const {
    const SipTransport* tcp = transports_.get(TransportKind::TCP);
    if (!tcp || !tooLargeForUdp(request, target)) return std::nullopt;
    const auto known = sizeMoves_.find(target.address.toString());
    if (known != sizeMoves_.end() && known->second.refused) return std::nullopt;
    return withViaTransport(request, TransportKind::TCP, tcp->localAddress().port());
}

bool SipTransactionLayer::sendClient(ClientTransaction& t) {
    if (transports_.send(t.request, t.target)) {
        if (t.udpRequest) noteSizeMove(t.target.address, false);
        return true;
    }
    if (!t.udpRequest) return false;
    fallBackToUdp(t);
    return transports_.send(t.request, t.target);
}

void SipTransactionLayer::fallBackToUdp(ClientTransaction& t) {
    logTransaction(LogLevel::Info, "TCP to " + t.target.address.toString() + " refused, " + t.key + " goes over UDP");
    noteSizeMove(t.target.address, true);
    t.request = std::move(*t.udpRequest);
    t.udpRequest.reset();
    t.target = t.udpTarget;
}

void SipTransactionLayer::noteSizeMove(const SocketAddress& address, bool refused) {
    const std::string key = address.toString();
    auto found = sizeMoves_.find(key);
    if (found == sizeMoves_.end()) {
        if (sizeMoves_.size() >= kMaxSizeMoveAddresses) return;
        found = sizeMoves_.emplace(key, SizeMove{}).first;
    }
    found->second.refused = found->second.refused || refused;
    cancelTimer(found->second.expiryTimer);
    found->second.expiryTimer = schedule(64 * timers_.t1, [this, key] { sizeMoves_.erase(key); });
}

void SipTransactionLayer::watchCancelledInvite(const std::string& cancelKey) {
    const std::string inviteKey = inviteKeyOf(cancelKey);
    const auto found = clients_.find(inviteKey);
    if (found == clients_.end()) return;
    ClientTransaction& invite = *found->second;
    if (invite.state >= TransactionState::Completed || invite.cancelledTimer != 0) return;
    invite.cancelledTimer = schedule(64 * timers_.t1, [this, inviteKey] {
        const auto it = clients_.find(inviteKey);
        if (it == clients_.end()) return;
        it->second->cancelledTimer = 0;
        if (it->second->state >= TransactionState::Completed) return;
        logTransaction(LogLevel::Info, "no final response 64 x T1 after CANCEL, dropping " + inviteKey);
        removeClient(inviteKey);
    });
}

void SipTransactionLayer::refuse(SourcedCallback callback) {
    // Never inside sendRequest, and not tied to the layer: the caller learns
    // of the refusal even when the layer is gone by then, and no caller waits
    // for an answer that will never come.
    if (!callback) return;
    loopPost([callback = std::move(callback)] { callback(nullptr, SipTarget{}); });
}

void SipTransactionLayer::clientRetransmit(const std::string& key) {
    const auto found = clients_.find(key);
    if (found == clients_.end()) return;
    ClientTransaction& t = *found->second;
    t.retransmitTimer = 0;
    if (t.state >= TransactionState::Completed) return;
    if (t.isInvite && t.state != TransactionState::Calling) return;

    transports_.send(t.request, t.target);
    if (t.isInvite) {
        t.interval *= 2; // Timer A doubles without a cap
    } else if (t.state == TransactionState::Proceeding) {
        t.interval = timers_.t2;
    } else {
        t.interval = std::min(t.interval * 2, timers_.t2);
    }
    t.retransmitTimer = schedule(t.interval, [this, key] { clientRetransmit(key); });
}

void SipTransactionLayer::handleResponse(const SipMessage& response, const SipTarget& source) {
    const std::string key = clientKey(response);
    const auto found = clients_.find(key);
    if (found == clients_.end()) {
        if (strayResponseHandler) strayResponseHandler(response, source);
        return;
    }
    ClientTransaction& t = *found->second;
    // The callback may do anything, erasing this transaction included.
    const SourcedCallback callback = t.callback;
    const int status = response.statusCode;
    if (t.udpRequest && source.transport == TransportKind::TCP) {
        if (const auto move = sizeMoves_.find(t.target.address.toString()); move != sizeMoves_.end())
            move->second.answeredConnection = source.connectionId;
    }

    if (status < 200) {
        if (t.state >= TransactionState::Completed) return;
        if (t.isInvite) {
            // RFC 3261 section 17.1.1.2: a provisional stops Timers A and B; how
            // long it may ring is decided above the layer.
            cancelTimer(t.retransmitTimer);
            cancelTimer(t.timeoutTimer);
        }
        t.state = TransactionState::Proceeding;
        if (callback) callback(&response, source);
        return;
    }

    if (t.state >= TransactionState::Completed) {
        // A retransmitted non-2xx final: our ACK was lost, send it again.
        if (t.isInvite && status >= 300) transports_.send(t.ack, t.target);
        // A fork's 2xx after the final we took (a proxy forwards every 2xx,
        // RFC 3261 section 16.7): the core ACKs it and ends its dialog
        // (RFC 6026).
        if (t.isInvite && status < 300 && strayResponseHandler) strayResponseHandler(response, source);
        return;
    }

    if (!t.isInvite) {
        cancelTimers(t);
        t.state = TransactionState::Completed;
        t.endTimer = scheduleEnd(t.target, timers_.t4, [this, key] { removeClient(key); });
        if (callback) callback(&response, source);
        return;
    }

    if (status < 300) {
        // The 2xx ends the transaction; its retransmissions reach call control
        // through the stray-response handler (RFC 3261 section 13.2.2.4).
        removeClient(key);
        if (callback) callback(&response, source);
        return;
    }

    t.ack = makeAck(t.request, response);
    transports_.send(t.ack, t.target);
    cancelTimers(t);
    t.state = TransactionState::Completed;
    t.endTimer = scheduleEnd(t.target, kTimerDUnreliableMs, [this, key] { removeClient(key); });
    if (callback) callback(&response, source);
}

SipMessage SipTransactionLayer::makeAck(const SipMessage& invite, const SipMessage& response) {
    // RFC 3261 section 17.1.1.3.
    SipMessage ack = SipMessage::makeRequest("ACK", invite.requestUri);
    if (const auto via = invite.header("Via")) ack.addHeader("Via", *via);
    for (const std::string& route : invite.headers("Route")) ack.addHeader("Route", route);
    if (const auto from = invite.header("From")) ack.addHeader("From", *from);
    if (const auto to = response.header("To")) ack.addHeader("To", *to);
    ack.addHeader("Call-ID", invite.callId());
    const auto cseq = invite.cseq();
    ack.addHeader("CSeq", std::to_string(cseq ? cseq->number : 0u) + " ACK");
    ack.addHeader("Max-Forwards", "70");
    return ack;
}

void SipTransactionLayer::clientTimeout(const std::string& key) {
    const auto found = clients_.find(key);
    if (found == clients_.end()) return;
    ClientTransaction& t = *found->second;
    t.timeoutTimer = 0;
    if (t.state >= TransactionState::Completed) return;
    logTransaction(LogLevel::Info, "client transaction timeout " + key);
    // A connection that carried the request and nothing back may be dead
    // however willingly it takes bytes; what goes next takes a new one.
    if (isReliable(t.target)) transports_.abandonConnection(t.target, t.sentAt);
    const SourcedCallback callback = t.callback;
    removeClient(key);
    if (callback) callback(nullptr, SipTarget{});
}

void SipTransactionLayer::onTransportFailure(const SipTarget& failed) {
    if (failed.transport == TransportKind::TCP) {
        const auto move = sizeMoves_.find(failed.address.toString());
        const bool answered = move != sizeMoves_.end() && failed.connectionId != 0 &&
                              move->second.answeredConnection == failed.connectionId;
        if (move != sizeMoves_.end() && !answered) noteSizeMove(failed.address, true);
    }
    std::vector<std::string> keys;
    for (const auto& [key, t] : clients_) {
        if (t->state >= TransactionState::Completed) continue;
        const bool sameConnection = failed.connectionId != 0 && failed.connectionId == t->target.connectionId &&
                                    failed.transport == t->target.transport;
        const bool sameAddress = failed.transport == t->target.transport && failed.address == t->target.address;
        if (!sameConnection && !sameAddress) continue;
        // Moved for its size and not answered yet: the connection was refused
        // (or lost before any answer), so the request goes over UDP after all.
        const bool unanswered = t->state == TransactionState::Trying || t->state == TransactionState::Calling;
        if (t->udpRequest && unanswered) {
            fallBackToUdp(*t);
            if (transports_.send(t->request, t->target)) {
                t->interval = timers_.t1;
                cancelTimer(t->retransmitTimer);
                t->retransmitTimer = schedule(t->interval, [this, key = key] { clientRetransmit(key); });
                continue;
            }
        }
        keys.push_back(key);
    }
    // Collected first: a callback may start a retry on another target.
    for (const std::string& key : keys) {
        const auto found = clients_.find(key);
        if (found == clients_.end()) continue;
        logTransaction(LogLevel::Info, "transport failure for " + key + " (" + failed.toString() + ")");
        const SourcedCallback callback = found->second->callback;
        removeClient(key);
        if (callback) callback(nullptr, SipTarget{});
    }
}

void SipTransactionLayer::resendOverNewConnections(const std::vector<SipTarget>& closed, const Restate& restate) {
    auto rodeClosed = [&closed](const SipTarget& target) {
        return std::any_of(closed.begin(), closed.end(), [&target](const SipTarget& gone) {
            if (gone.transport != target.transport) return false;
            // Without a connection of its own it went on the first open
            // one to its address.
            return target.connectionId != 0 ? target.connectionId == gone.connectionId
                                            : target.address == gone.address;
        });
    };
    std::vector<std::string> keys;
    for (const auto& [key, t] : clients_) {
        const bool waiting = t->isInvite ? t->state == TransactionState::Calling
                                         : t->state < TransactionState::Completed;
        if (waiting && rodeClosed(t->target)) keys.push_back(key);
    }
    std::vector<std::string> ended;
    for (const std::string& key : keys) {
        const auto found = clients_.find(key);
        if (found == clients_.end()) continue;
        ClientTransaction& t = *found->second;
        t.target.connectionId = 0;
        if (!restate(t.request, t.target) || (t.udpRequest && !restate(*t.udpRequest, t.udpTarget))) {
            logTransaction(LogLevel::Info, "its connection closed, " + key + " is sent anew by its owner");
            removeClient(key);
            continue;
        }
        logTransaction(LogLevel::Info, "its connection closed, " + key + " goes again to " + t.target.toString());
        t.sentAt = std::chrono::steady_clock::now();
        if (!sendClient(t)) {
            ended.push_back(key);
            continue;
        }
        cancelTimer(t.timeoutTimer);
        t.timeoutTimer = schedule(64 * timers_.t1, [this, key] { clientTimeout(key); });
        if (!isReliable(t.target) && t.retransmitTimer == 0) {
            t.interval = timers_.t1;
            t.retransmitTimer = schedule(t.interval, [this, key] { clientRetransmit(key); });
        }
    }
    // Last: a callback may send anew, over the connections opened above.
    for (const std::string& key : ended) {
        const auto found = clients_.find(key);
        if (found == clients_.end()) continue;
        const SourcedCallback callback = found->second->callback;
        removeClient(key);
        if (callback) callback(nullptr, SipTarget{});
    }
}

std::size_t SipTransactionLayer::unansweredClients(std::string_view skipping) const {
    return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [&](const auto& entry) {
        const auto& t = entry.second;
        return !t->isInvite && t->state < TransactionState::Completed && t->request.method != skipping;
    }));
}

void SipTransactionLayer::removeClient(const std::string& key) {
    const auto found = clients_.find(key);
    if (found == clients_.end()) return;
    cancelTimers(*found->second);
    // Out of the map before it is destroyed: its callback's captures may call in.
    std::unique_ptr<ClientTransaction> record = std::move(found->second);
    clients_.erase(found);
}

} // namespace qvsip
