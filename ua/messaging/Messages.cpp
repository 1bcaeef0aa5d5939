// Instant messages (RFC 3428) outside dialogs, and the sender that MESSAGE,
// SUBSCRIBE and PUBLISH share: failover across the resolved addresses and
// digest answers.
#include <chrono>
#include <memory>
#include <string>

#include "foundation/Logger.h"
#include "foundation/NameAddr.h"
#include "foundation/Random.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"
#include "ua/messaging/Outgoing.h"

namespace qvsip {
namespace {

// The only body an incoming message may carry: the phone shows text.
constexpr const char* kShownMessageType = "text/plain";

}  // namespace

int UserAgent::Impl::sendMessage(int lineId, const std::string& destination, const std::string& text,
                                 const std::string& contentType) {
    Line* line = findLine(lineId);
    if (!line) return -1;
    const std::optional<SipUri> target = targetUri(*line, destination);
    if (!target) return -1;
    const int32_t messageId = nextMessageId++;

    auto report = [this, messageId](int status, const std::string& reason) {
        logUa(LogLevel::Debug, "MESSAGE " + std::to_string(messageId) + " -> " + std::to_string(status));
        // A copy: the listener may replace itself from inside the call.
        const std::shared_ptr<UserAgentListener> current = listener;
        if (current) current->onMessageResult(messageId, status, reason);
    };

    resolveAsync(outboundUri(*line, *target), [this, lineId, uri = *target, text, contentType,
                                               report](std::vector<SipTarget> targets) {
        const Line* current = findLine(lineId);
        if (!current || targets.empty()) {
            report(503, "Cannot resolve destination");
            return;
        }
        SipMessage request = newLineRequest("MESSAGE", uri, targets.front(), *current, lineUri(*current),
                                            randomToken(10), uri, randomToken(24), 1);
        request.addHeader("User-Agent", config.userAgent);
        request.setBody(text, contentType.empty() ? std::string("text/plain") : contentType);

        auto outgoing = std::make_shared<Outgoing>();
        outgoing->lineId = lineId;
        outgoing->request = std::move(request);
        outgoing->targets = std::move(targets);
        outgoing->callback = [report](const SipMessage* response, const SipMessage&, const SipTarget&) {
            if (response) {
                report(response->statusCode, response->reason);
            } else {
                report(408, "Request Timeout");
            }
        };
        sendOutgoing(std::move(outgoing));
    });
    return messageId;
}

void UserAgent::Impl::sendOutgoing(std::shared_ptr<Outgoing> outgoing) {
    if (!outgoing || !transactions) return;
    // The callback runs once: it is taken out of the record before it runs.
    auto finish = [](Outgoing& record, const SipMessage* response, const SipTarget& target) {
        Outgoing::Callback callback = std::move(record.callback);
        record.callback = nullptr;
        if (callback) callback(response, record.request, target);
    };
    if (outgoing->targetIndex >= outgoing->targets.size()) {
        finish(*outgoing, nullptr, SipTarget());
        return;
    }
    // A list kept from an earlier resolution is put in order when it is
    // first used, so a server that failed meanwhile comes last.
    if (!outgoing->ordered) {
        outgoing->ordered = true;
        serverHoldOff.order(outgoing->targets, std::chrono::steady_clock::now());
    }
    const SipTarget target = outgoing->targets[outgoing->targetIndex];
    SipMessage& request = outgoing->request;
    request.removeHeader("Via");
    request.prependHeader("Via", viaValue(target));
    if (request.hasHeader("Contact")) {
        const Line* line = findLine(outgoing->lineId);
        request.setHeader("Contact", contactUri(line ? line->config.user : std::string("qvsip"), target));
    }

    outgoing->provisionalReceived = false;
    transactions->sendRequest(request, target, [this, outgoing, target, finish](const SipMessage* response) {
        // Until the server has said anything, a time-out or 503 is its failure.
        if (!outgoing->provisionalReceived) noteServerOutcome(target, response);
        if (response && response->statusCode < 200) {
            outgoing->provisionalReceived = true;
            return;
        }
        const int status = response ? response->statusCode : 408;
        // Silence (taken as 408) and 503 move on to the next address with the
        // same request; RFC 3263 section 4.3.
        if (!response || status == 503) {
            if (outgoing->targetIndex + 1 < outgoing->targets.size()) {
                ++outgoing->targetIndex;
                // Another server: its challenges are its own.
                outgoing->attempt = {};
                sendOutgoing(outgoing);
                return;
            }
        } else if (status == 401 || status == 407) {
            // sendOutgoing writes the Via of the address it goes to.
            const std::optional<SipCSeq> cseq = outgoing->request.cseq();
            if (cseq && answerChallenge(outgoing->lineId, outgoing->auth, outgoing->attempt, *response,
                                        outgoing->request, cseq->number + 1, target,
                                        outgoing->dialog ? &*outgoing->dialog : nullptr)) {
                sendOutgoing(outgoing);
                return;
            }
        }
        finish(*outgoing, response, target);
    });
}

void UserAgent::Impl::onMessage(const SipMessage& request, const std::string& key) {
    const std::optional<NameAddr> to = request.to();
    const std::string toTag = to ? tagParam(*to) : std::string();
    const Line* line = nullptr;
    int32_t callId = -1;
    if (!toTag.empty()) {
        const Call* call = findCallByDialog(request.callId(), toTag);
        if (!call) {
            respond(key, request, 481, toTag);
            return;
        }
        callId = call->id;
        line = findLine(call->lineId);
    } else {
        line = findLineForRequest(request);
    }
    if (!line) {
        respond(key, request, 404, toTag);
        return;
    }
    // RFC 3428 section 7: a body the phone cannot show is refused with what it
    // takes, so the sender learns it was not read (an is-composing note or a
    // file among them). No Content-Type is taken as plain text.
    const std::string type = request.contentType();
    if (!type.empty() && type != kShownMessageType) {
        SipMessage response =
            SipMessage::createResponse(request, 415, std::string(), toTag.empty() ? randomToken(10) : toTag);
        response.addHeader("Accept", kShownMessageType);
        response.addHeader("User-Agent", config.userAgent);
        if (transactions) transactions->sendResponse(key, response);
        return;
    }
    respond(key, request, 200, toTag);

    MessageInfo message;
    message.lineId = line->id;
    message.callId = callId;
    if (const std::optional<NameAddr> from = request.from()) {
        message.from = from->uri.toString();
        message.fromName = from->displayName;
    }
    if (to) message.to = to->uri.toString();
    message.contentType = request.header("Content-Type").value_or("text/plain");
    message.body = request.body;
    const std::shared_ptr<UserAgentListener> current = listener;
    if (current) current->onMessage(message);
}

}  // namespace qvsip
