// A line's own presence: every watcher hears of a change, and a line that asks
// for it publishes its document to the presence server with PUBLISH (RFC
// 3903), refreshed by entity tag before it runs out. Runs on the core's loop
// thread only.

#include <algorithm>
#include <chrono>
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
// 423s and failed refreshes one failing stretch of a publication retries.
constexpr int32_t kMaxPublishRetries = 3;
// The longest pause before a failed refresh is tried again without Retry-After.
constexpr int64_t kPublishRetryPauseMs = 30000;

int publishInterval(const UserAgent::Impl::Line& line) {
    return line.publishExpires > 0 ? line.publishExpires : kPublishExpires;
}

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
        if (entry != watchers.end()) queueWatcherNotify(*entry->second, true);
    }
    // A NOTIFY answered at once cannot remove the line, but stay on the safe side.
    if (Line* current = findLine(lineId); current && current->config.publishPresence)
        publishPresence(*current, true, publishInterval(*current));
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
    line.publishDelayMs = 0;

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
    outgoing->callback = [this, lineId = line.id, expires, withBody](const SipMessage* response, const SipMessage&,
                                                                    const SipTarget&) {
        onPublishResponse(lineId, expires, withBody, response);
    };
    line.publishInFlight = true;
    sendOutgoing(std::move(outgoing));
}

void UserAgent::Impl::onPublishResponse(int lineId, int expires, bool withBody, const SipMessage* response) {
    Line* line = findLine(lineId);
    if (!line) return;
    line->publishInFlight = false;
    const int status = response ? response->statusCode : 408;

    if (status >= 200 && status < 300) {
        line->publishRetries = 0;
        line->etag = response->header("SIP-ETag").value_or(std::string());
        const auto header = response->header("Expires");
        const auto value = header ? peerDuration(*header) : std::nullopt;
        const int32_t granted = value ? *value : expires;
        if (expires == 0) {
            line->etag.clear();
        } else if (granted > 0) {
            line->publishValidUntil = std::chrono::steady_clock::now() + std::chrono::seconds(granted);
            armPublishTimer(*line, eventRefreshDelayMs(granted), false);
        }
        if (line->publishPending) {
            line->publishPending = false;
            publishPresence(*line, true, publishInterval(*line));
        }
        return;
    }

    if (status == 412 && !line->etag.empty()) {
        line->etag.clear();
        publishPresence(*line, true, expires);
        return;
    }

    // RFC 3903 section 4.1: asked again with the server's minimum.
    if (status == 423 && expires > 0 && line->publishRetries < kMaxPublishRetries) {
        const auto header = response->header("Min-Expires");
        const auto minimum = header ? peerDuration(*header) : std::nullopt;
        if (minimum && *minimum > expires) {
            ++line->publishRetries;
            line->publishExpires = *minimum;
            publishPresence(*line, withBody, *minimum);
            return;
        }
    }

    logUa(LogLevel::Warn, "line " + std::to_string(lineId) + ": PUBLISH failed with " + std::to_string(status));
    if (line->publishPending) {
        line->publishPending = false;
        publishPresence(*line, true, publishInterval(*line));
        return;
    }
    // A time-out or a server's trouble: the entity tag still holds until the
    // granted expiry, so it is tried again before then. A refusal is not.
    if (isPassingFailure(status) && expires > 0 && !line->etag.empty() && line->publishRetries < kMaxPublishRetries) {
        ++line->publishRetries;
        const int64_t remainingMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        line->publishValidUntil - std::chrono::steady_clock::now())
                                        .count();
        const auto retryAfter = retryAfterSeconds(response);
        armPublishTimer(*line,
                        retryAfter ? int64_t{*retryAfter} * 1000
                                   : std::clamp<int64_t>(remainingMs / 2, 0, kPublishRetryPauseMs),
                        withBody);
    }
}

void UserAgent::Impl::armPublishTimer(Line& line, int64_t delayMs, bool withBody) {
    if (line.publishTimer != 0) loop.cancel(line.publishTimer);
    line.publishDelayMs = delayMs;
    line.publishTimer = loop.schedule(delayMs, inRun([this, lineId = line.id, withBody] {
        Line* due = findLine(lineId);
        if (!due) return;
        due->publishTimer = 0;
        due->publishDelayMs = 0;
        // Past the granted expiry the server has dropped it: a new publication.
        if (std::chrono::steady_clock::now() >= due->publishValidUntil) due->etag.clear();
        publishPresence(*due, withBody || due->etag.empty(), publishInterval(*due));
    }));
}

void UserAgent::Impl::shutdownPublications() {
    for (auto& [id, line] : lines) {
        if (line.publishTimer != 0) loop.cancel(line.publishTimer);
        line.publishTimer = 0;
        if (!line.etag.empty() && !line.publishInFlight) publishPresence(line, false, 0);
    }
}

}  // namespace qvsip
