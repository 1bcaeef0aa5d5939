// A line's own presence: every watcher hears of a change, and a line that asks
// for it publishes its document to the presence server with PUBLISH (RFC
// 3903), refreshed by entity tag before it runs out. Runs on the core's loop
// thread only.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/NameAddr.h"
#include "foundation/Random.h"
#include "ua/messaging/Outgoing.h"
#include "ua/messaging/Subscription.h"
#include "ua/presence/Pidf.h"
#include "ua/presence/Watcher.h"

namespace qvsip {

namespace {

constexpr int kPublishExpires = 3600;

}  // namespace

bool UserAgent::Impl::setPresence(Line& line, const PresenceStatus& status) {
    line.presence = status;
    const int lineId = line.id;
    std::vector<int> ids;
    for (const auto& [id, watcher] : watchers) {
        if (watcher->lineId == lineId) ids.push_back(id);
    }
    for (const int id : ids) {
        auto entry = watchers.find(id);
        if (entry != watchers.end()) sendWatcherNotify(*entry->second, std::string());
    }
    // A NOTIFY answered at once cannot remove the line, but stay on the safe side.
    if (Line* current = findLine(lineId); current && current->config.publishPresence)
        publishPresence(*current, true, kPublishExpires);
    return true;
}

void UserAgent::Impl::publishPresence(Line& line, bool withBody, int expires) {
    // A stopped core keeps the presence and publishes nothing: no answer could come.
    if (!started.load()) return;
    if (line.publishInFlight) {
        line.publishPending = true;
        return;
    }
    if (line.publishTimer != 0) loop.cancel(line.publishTimer);
    line.publishTimer = 0;

    const SipUri aor = lineUri(line);
    if (line.targets.empty()) {
        SipUri domain = aor;
        domain.user.clear();
        line.publishInFlight = true;
        resolveAsync(outboundUri(line, domain),
                     [this, lineId = line.id, withBody, expires](std::vector<SipTarget> found) {
                         Line* resolved = findLine(lineId);
                         if (!resolved) return;
                         resolved->publishInFlight = false;
                         if (found.empty()) {
                             logUa(LogLevel::Warn, "line " + std::to_string(lineId) + ": cannot resolve the presence server");
                             return;
                         }
                         resolved->targets = std::move(found);
                         resolved->targetIndex = 0;
                         publishPresence(*resolved, withBody, expires);
                     });
        return;
    }

    SipMessage request =
        newLineRequest("PUBLISH", aor, line.targets.front(), line, aor, randomToken(10), aor, randomToken(24), 1);
    request.addHeader("Event", "presence");
    request.addHeader("Expires", std::to_string(expires));
    if (!line.etag.empty()) request.addHeader("SIP-If-Match", line.etag);
    request.addHeader("User-Agent", config.userAgent);
    if (withBody || line.etag.empty())
        request.setBody(buildPidf(line.presence, aor.toString()), "application/pidf+xml");

    auto outgoing = std::make_shared<Outgoing>();
    outgoing->lineId = line.id;
    outgoing->request = std::move(request);
    outgoing->targets = line.targets;
    outgoing->callback = [this, lineId = line.id, expires](const SipMessage* response, const SipMessage&,
                                                          const SipTarget&) {
        onPublishResponse(lineId, expires, response);
    };
    line.publishInFlight = true;
    sendOutgoing(std::move(outgoing));
}

void UserAgent::Impl::onPublishResponse(int lineId, int expires, const SipMessage* response) {
    Line* line = findLine(lineId);
    if (!line) return;
    line->publishInFlight = false;
    const int status = response ? response->statusCode : 408;

    if (status >= 200 && status < 300) {
        line->etag = response->header("SIP-ETag").value_or(std::string());
        const auto header = response->header("Expires");
        const auto value = header ? peerDuration(*header) : std::nullopt;
        const int32_t granted = value ? *value : expires;
        if (expires == 0) {
            line->etag.clear();
        } else if (granted > 0) {
            line->publishTimer = loop.schedule(eventRefreshDelayMs(granted), inRun([this, lineId] {
                Line* due = findLine(lineId);
                if (!due) return;
                due->publishTimer = 0;
                publishPresence(*due, false, kPublishExpires);
            }));
        }
        if (line->publishPending) {
            line->publishPending = false;
            publishPresence(*line, true, kPublishExpires);
        }
        return;
    }

    if (status == 412 && !line->etag.empty()) {
        line->etag.clear();
        publishPresence(*line, true, expires);
        return;
    }

    logUa(LogLevel::Warn, "line " + std::to_string(lineId) + ": PUBLISH failed with " + std::to_string(status));
    if (line->publishPending) {
        line->publishPending = false;
        publishPresence(*line, true, kPublishExpires);
    }
}

void UserAgent::Impl::shutdownPublications() {
    for (auto& [id, line] : lines) {
        if (line.publishTimer != 0) loop.cancel(line.publishTimer);
        line.publishTimer = 0;
        if (!line.etag.empty() && !line.publishInFlight) publishPresence(line, false, 0);
    }
}

}  // namespace qvsip
