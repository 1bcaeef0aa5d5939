// The notifier side of presence (RFC 6665, RFC 3856): SUBSCRIBE requests for
// a line's presence are answered, each accepted one gets its NOTIFY requests
// with the line's document until it expires, un-subscribes or the user agent
// stops. Runs on the core's loop thread only.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/NameAddr.h"
#include "foundation/Random.h"
#include "foundation/SipHeaderItem.h"
#include "foundation/TextUtil.h"
#include "sip/LogRedaction.h"
#include "ua/call/Call.h"
#include "ua/messaging/Subscription.h"
#include "ua/presence/EventPackage.h"
#include "ua/presence/Pidf.h"
#include "ua/presence/Watcher.h"

namespace qvsip {

namespace {

constexpr int32_t kDefaultWatcherExpires = 3600;

using Watcher = UserAgent::Impl::Watcher;

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// No Accept header at all means PIDF (RFC 3856 section 6.7); otherwise one of
// its media ranges must take it.
bool acceptsPidf(const SipMessage& request) {
    if (!request.hasHeader("Accept")) return true;
    return acceptsMediaType(headerItemList(request, "Accept"), "application/pidf+xml");
}

// The Expires of a SUBSCRIBE; 3600 when it has none or one that is no count of
// seconds (a negative value included).
int32_t requestedExpires(const SipMessage& request) {
    const auto header = request.header("Expires");
    const auto value = header ? peerDuration(*header) : std::nullopt;
    return value ? *value : kDefaultWatcherExpires;
}

}  // namespace

void UserAgent::Impl::onSubscribe(const SipMessage& request, const SipTarget& source, const std::string& serverTxKey) {
    if (!transactions) return;
    const auto to = request.to();
    const std::string toTag = to ? tagParam(*to) : std::string();
    const auto from = request.from();
    const std::string package = eventPackage(request);
    const int32_t requested = requestedExpires(request);
    const int32_t granted = std::min(requested, config.maxWatcherExpires);

    auto tooShort = [&](const std::string& tag) {
        SipMessage response = SipMessage::createResponse(request, 423, std::string(), tag);
        response.addHeader("Min-Expires", std::to_string(config.minWatcherExpires));
        transactions->sendResponse(serverTxKey, response);
    };
    auto accepted = [&](const std::string& tag) {
        SipMessage response = SipMessage::createResponse(request, 200, std::string(), tag);
        response.addHeader("Expires", std::to_string(granted));
        const Line* requestLine = findLineForRequest(request);
        response.addHeader("Contact", contactUri(requestLine ? requestLine->config.user : std::string("qvsip"), source));
        response.addHeader("User-Agent", config.userAgent);
        transactions->sendResponse(serverTxKey, response);
    };

    if (!toTag.empty()) {
        Watcher* watcher = nullptr;
        for (auto& [id, record] : watchers) {
            // The dialog is the Call-ID with both tags (RFC 3261 section 12.2.2).
            if (record->callId == request.callId() && record->localTag == toTag &&
                record->remoteTag == (from ? tagParam(*from) : std::string())) {
                watcher = record.get();
                break;
            }
        }
        if (!watcher) {
            respond(serverTxKey, request, 481, toTag);
            return;
        }
        if (!takeEventCSeq(watcher->remoteCSeq, request)) {
            respond(serverTxKey, request, 500, toTag);
            return;
        }
        if (granted >= 1 && granted < config.minWatcherExpires) {
            tooShort(toTag);
            return;
        }
        // A refreshing SUBSCRIBE is a target refresh request (RFC 6665):
        // our NOTIFYs follow its Contact.
        if (const std::vector<NameAddr> contacts = request.contacts(); !contacts.empty()) {
            watcher->remoteTarget = contacts.front().uri;
            watcher->dialogTarget = refreshedTarget(watcher->lineId, watcher->remoteTarget, watcher->routeSet,
                                                    source, watcher->dialogTarget);
        }
        accepted(toTag);
        if (granted == 0) {
            const int id = watcher->id;
            sendWatcherNotify(*watcher, "timeout");
            removeWatcher(id);
        } else {
            armWatcherExpiry(*watcher, granted);
            queueWatcherNotify(*watcher, false);
        }
        return;
    }

    if (!config.presenceServer || package != "presence") {
        SipMessage response = SipMessage::createResponse(request, 489, std::string(), randomToken(10));
        if (config.presenceServer) response.addHeader("Allow-Events", "presence");
        transactions->sendResponse(serverTxKey, response);
        return;
    }
    if (!acceptsPidf(request)) {
        respond(serverTxKey, request, 406, std::string());
        return;
    }
    Line* line = findLineForRequest(request);
    if (!line) {
        respond(serverTxKey, request, 404, std::string());
        return;
    }
    if (granted >= 1 && granted < config.minWatcherExpires) {
        tooShort(randomToken(10));
        return;
    }
    const size_t lineWatchers = static_cast<size_t>(std::count_if(
        watchers.begin(), watchers.end(), [&](const auto& entry) { return entry.second->lineId == line->id; }));
    if (lineWatchers >= kMaxWatchersPerLine) {
        SipMessage response = SipMessage::createResponse(request, 503, std::string(), randomToken(10));
        response.addHeader("Retry-After", std::to_string(kWatcherRetryAfterSeconds));
        response.addHeader("User-Agent", config.userAgent);
        transactions->sendResponse(serverTxKey, response);
        return;
    }
    const std::string watcherUri = from ? from->uri.toString() : std::string();
    const int lineId = line->id;
    if (const std::shared_ptr<UserAgentListener> asked = listener; asked && !asked->onWatcherRequest(lineId, watcherUri)) {
        respond(serverTxKey, request, 403, std::string());
        return;
    }

    auto record = std::make_unique<Watcher>();
    Watcher& watcher = *record;
    watcher.id = nextWatcherId++;
    watcher.lineId = lineId;
    watcher.event = package;
    watcher.callId = request.callId();
    watcher.localTag = randomToken(10);
    watcher.remoteTag = from ? tagParam(*from) : std::string();
    if (to) watcher.local = *to;
    setTagParam(watcher.local, watcher.localTag);
    if (from) watcher.remote = *from;
    const std::vector<NameAddr> contacts = request.contacts();
    watcher.remoteTarget = !contacts.empty() ? contacts.front().uri : watcher.remote.uri;
    watcher.routeSet = recordRouteValues(request);
    if (const std::optional<SipCSeq> cseq = request.cseq()) watcher.remoteCSeq = cseq->number;
    watcher.cseq = random32() % 10000 + 1;
    watcher.dialogTarget = dialogTarget(lineId, watcher.remoteTarget, watcher.routeSet, source);

    accepted(watcher.localTag);
    watchers[watcher.id] = std::move(record);
    if (Logger::instance().shouldLog(LogLevel::Info)) {
        Logger::instance().write(LogLevel::Info, "UA",
                                 "line " + std::to_string(lineId) + ": presence watcher " + escapeLogField(watcherUri) + " (" +
                                     std::to_string(granted) + " s)");
    }
    if (granted > 0) {
        armWatcherExpiry(watcher, granted);
        sendWatcherNotify(watcher, std::string());
    } else {
        const int id = watcher.id;
        watcher.expiresAt = steadyNowNs();
        sendWatcherNotify(watcher, "timeout");
        removeWatcher(id);
    }
}

void UserAgent::Impl::armWatcherExpiry(Watcher& watcher, int seconds) {
    if (watcher.expiryTimer != 0) loop.cancel(watcher.expiryTimer);
    watcher.expiresAt = steadyNowNs() + int64_t{seconds} * 1'000'000'000;
    watcher.expiryTimer = loop.schedule(int64_t{seconds} * 1000, inRun([this, id = watcher.id] {
        auto entry = watchers.find(id);
        if (entry == watchers.end()) return;
        entry->second->expiryTimer = 0;
        sendWatcherNotify(*entry->second, "timeout");
        removeWatcher(id);
    }));
}

void UserAgent::Impl::sendWatcherNotify(Watcher& watcher, const std::string& reason) {
    if (!transactions) return;
    const Line* line = findLine(watcher.lineId);
    SipMessage request = newRequest("NOTIFY", watcher.remoteTarget, watcher.dialogTarget);
    for (const std::string& route : watcher.routeSet) request.addHeader("Route", route);
    request.addHeader("From", watcher.local.toString());
    request.addHeader("To", watcher.remote.toString());
    request.addHeader("Call-ID", watcher.callId);
    request.addHeader("CSeq", std::to_string(++watcher.cseq) + " NOTIFY");
    request.addHeader("Contact", contactUri(line ? line->config.user : std::string("qvsip"), watcher.dialogTarget));
    request.addHeader("Event", watcher.event);
    if (!reason.empty()) {
        request.addHeader("Subscription-State", "terminated;reason=" + reason);
    } else {
        const int64_t remaining = std::max<int64_t>((watcher.expiresAt - steadyNowNs()) / 1'000'000'000, 0);
        request.addHeader("Subscription-State", "active;expires=" + std::to_string(remaining));
    }
    request.addHeader("User-Agent", config.userAgent);
    if (line) request.setBody(buildPidf(line->presence, lineUri(*line).toString()), "application/pidf+xml");
    watcher.lastNotifyAt = steadyNowNs();
    // The terminating NOTIFY goes at once: nothing follows it in the dialog.
    if (reason.empty()) watcher.notifyInFlight = true;

    // The watcher opened the dialog: its first hop is the watcher's own.
    const DialogOrigin origin{watcher.dialogTarget, false};
    authorize(watcher.lineId, watcher.auth, request, watcher.dialogTarget, &origin);
    // A challenge sends it again in the watcher's dialog; the NOTIFY that
    // ends the subscription outlives the record, with what it had answered.
    std::shared_ptr<Watcher> ending = reason.empty() ? nullptr : std::make_shared<Watcher>(watcher);
    ScopeOf scope = [this, id = watcher.id, ending]() -> std::optional<ChallengeScope> {
        const auto found = watchers.find(id);
        Watcher* current = found != watchers.end() ? found->second.get() : ending.get();
        if (!current) return std::nullopt;
        return ChallengeScope{current->lineId, &current->auth, &current->cseq, current->dialogTarget, std::nullopt,
                              DialogOrigin{current->dialogTarget, false}};
    };
    sendDialogRequest(std::move(request), watcher.dialogTarget, std::move(scope),
                      [this, id = watcher.id](const SipMessage* response, uint32_t) {
                          const int status = response ? response->statusCode : 408;
                          if (status < 200) return;
                          if (!response || status == 481 || status == 408 || status == 489 || status >= 500) {
                              removeWatcher(id);
                              return;
                          }
                          auto entry = watchers.find(id);
                          if (entry == watchers.end()) return;
                          entry->second->notifyInFlight = false;
                          sendDueWatcherNotify(*entry->second);
                      });
}

void UserAgent::Impl::queueWatcherNotify(Watcher& watcher, bool change) {
    (change ? watcher.changeNotifyDue : watcher.refreshNotifyDue) = true;
    sendDueWatcherNotify(watcher);
}

void UserAgent::Impl::sendDueWatcherNotify(Watcher& watcher) {
    if (watcher.notifyInFlight || (!watcher.refreshNotifyDue && !watcher.changeNotifyDue)) return;
    if (!watcher.refreshNotifyDue) {
        const int64_t dueNs = watcher.lastNotifyAt + kWatcherNotifyIntervalMs * 1'000'000;
        const int64_t waitMs = (dueNs - steadyNowNs() + 999'999) / 1'000'000;
        if (waitMs > 0) {
            if (watcher.notifyTimer == 0) {
                watcher.notifyTimer = loop.schedule(waitMs, inRun([this, id = watcher.id] {
                    auto entry = watchers.find(id);
                    if (entry == watchers.end()) return;
                    entry->second->notifyTimer = 0;
                    sendDueWatcherNotify(*entry->second);
                }));
            }
            return;
        }
    }
    if (watcher.notifyTimer != 0) loop.cancel(watcher.notifyTimer);
    watcher.notifyTimer = 0;
    watcher.refreshNotifyDue = false;
    watcher.changeNotifyDue = false;
    sendWatcherNotify(watcher, std::string());
}

void UserAgent::Impl::removeWatcher(int watcherId) {
    auto entry = watchers.find(watcherId);
    if (entry == watchers.end()) return;
    if (entry->second->expiryTimer != 0) loop.cancel(entry->second->expiryTimer);
    if (entry->second->notifyTimer != 0) loop.cancel(entry->second->notifyTimer);
    watchers.erase(entry);
}

void UserAgent::Impl::shutdownWatchers() {
    for (auto& [id, watcher] : watchers) {
        sendWatcherNotify(*watcher, "noresource");
        if (watcher->expiryTimer != 0) loop.cancel(watcher->expiryTimer);
        watcher->expiryTimer = 0;
    }
    watchers.clear();
}

}  // namespace qvsip
