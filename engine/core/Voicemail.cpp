// Message waiting: the engine subscribes to the message-summary package of
// its own account once the line is registered, and keeps and reports every
// summary a NOTIFY brings. Everything but voicemail() runs on the user agent's
// loop thread.

#include <algorithm>
#include <string>

#include "engine/core/SoftphoneEngineImpl.h"
#include "sip/LogRedaction.h"
#include "ua/UserAgent.h"
#include "ua/messaging/MessageSummary.h"

namespace qvsoftphone {

using Impl = SoftphoneEngine::Impl;

namespace {

constexpr const char* kMessageSummary = "message-summary";

}  // namespace

MessageSummary Impl::voicemail() const {
    std::lock_guard lock(voicemailMutex_);
    return voicemail_;
}

void Impl::resetVoicemail() {
    {
        std::lock_guard lock(voicemailMutex_);
        voicemail_ = {};
    }
    mwiEnds = 0;
    mwiRetryPending = false;
}

void Impl::subscribeVoicemail(UserAgent& ua, int line) {
    if (!configCopy().voicemailSubscribe || mwiSubscriptionId.load() != -1 || mwiRetryPending.load()) return;
    // The bare user name becomes the account's own address on the line's domain.
    mwiSubscriptionId = ua.subscribe(line, configCopy().line.user, kMessageSummary, 3600);
}

void Impl::onSubscriptionState(const qvsip::SubscriptionInfo& subscription) {
    if (subscription.id != mwiSubscriptionId.load()) {
        if (subscription.state == qvsip::SubscriptionState::Terminated)
            logEngine(qvsip::LogLevel::Info, "watch of " + qvsip::escapeLogField(subscription.target) + " ended: " +
                                                 qvsip::escapeLogField(qvsip::subscriptionEndText(subscription)));
        return;
    }
    if (subscription.state == qvsip::SubscriptionState::Active) {
        mwiEnds = 0;
        return;
    }
    if (subscription.state != qvsip::SubscriptionState::Terminated) return;

    // Without a new subscription the rest of the run would hear of waiting
    // messages only from unsolicited NOTIFYs; a pause that grows with every
    // end keeps a refusing server from being asked in a loop.
    mwiSubscriptionId = -1;
    UserAgent* ua = loopUserAgent.load();
    if (!ua) return;
    const int ends = mwiEnds.load();
    mwiEnds = ends + 1;
    const int64_t delayMs = std::min(mwiRetryBaseMs.load() << std::min(ends, 16), kMwiRetryMaxMs);
    logEngine(qvsip::LogLevel::Info, "voicemail subscription ended (" +
                                         qvsip::escapeLogField(qvsip::subscriptionEndText(subscription)) +
                                         "), again in " + std::to_string(delayMs / 1000) + " s");
    mwiRetryPending = true;
    const int line = subscription.lineId;
    std::weak_ptr<Impl> weak = weak_from_this();
    const bool scheduled = ua->runLater(delayMs, [weak, line] {
        std::shared_ptr<Impl> self = weak.lock();
        if (!self) return;
        self->mwiRetryPending = false;
        UserAgent* current = self->loopUserAgent.load();
        // Not registered now: the next Registered event subscribes.
        if (current && self->registrationState() == RegistrationState::Registered)
            self->subscribeVoicemail(*current, line);
    });
    if (!scheduled) mwiRetryPending = false;
}

void Impl::onNotify(const qvsip::SubscriptionInfo& subscription, const std::string& contentType,
                    const std::string& body) {
    if (subscription.event == kMessageSummary) onMessageSummary(body);
}

void Impl::onUnsolicitedNotify(int lineId, const std::string& event, const std::string& contentType,
                               const std::string& body) {
    if (event == kMessageSummary) onMessageSummary(body);
}

void Impl::onMessageSummary(const std::string& body) {
    const std::optional<MessageSummary> summary = qvsip::parseMessageSummary(body);
    if (!summary) return;
    {
        std::lock_guard lock(voicemailMutex_);
        voicemail_ = *summary;
    }
    logEngine(qvsip::LogLevel::Info, std::string("voicemail: ") + (summary->messagesWaiting ? "waiting" : "none") +
                                         ", " + std::to_string(summary->newMessages) + " new / " +
                                         std::to_string(summary->oldMessages) + " old");
    forward([&](SoftphoneListener& l) { l.onVoicemail(*summary); });
}

}  // namespace qvsoftphone
