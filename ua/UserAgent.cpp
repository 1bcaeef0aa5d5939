#include "ua/UserAgent.h"

#include "media/MediaSession.h"
#include "sip/SipTransport.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"
#include "ua/messaging/Subscription.h"
#include "ua/presence/Watcher.h"

namespace qvsip {

// Every marshalled operation hands invoke a callable that captures its
// arguments by reference: the caller blocks until it has run, so they stay
// valid. Operations whose work does not exist in this build still go through
// the loop, so they keep the facade's order and failure rules.

UserAgent::UserAgent(UserAgentConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

UserAgent::~UserAgent() {
    if (impl_) impl_->shutdown();
}

bool UserAgent::start() { return impl_->start(); }

void UserAgent::stop() { impl_->shutdown(); }

void UserAgent::stop(std::chrono::milliseconds wait) { impl_->shutdown(wait); }

bool UserAgent::running() const { return impl_->started.load(); }

SocketAddress UserAgent::localAddress(TransportKind kind) const {
    if (!impl_->started.load()) return {};
    SipTransport* transport = impl_->transports.get(kind);
    return transport ? transport->localAddress() : SocketAddress{};
}

void UserAgent::setListener(std::shared_ptr<UserAgentListener> listener) {
    impl_->loop.invoke([&] { impl_->listener = std::move(listener); });
}

int UserAgent::addLine(const LineConfig& config) {
    return impl_->loop.invoke([&] { return impl_->addLine(config); });
}

bool UserAgent::removeLine(int lineId) {
    return impl_->loop.invoke([&] { return impl_->removeLine(lineId); });
}

bool UserAgent::registerLine(int lineId) {
    return impl_->loop.invoke([&] { return impl_->registerLine(lineId); });
}

bool UserAgent::unregisterLine(int lineId) {
    return impl_->loop.invoke([&] { return impl_->unregisterLine(lineId); });
}

RegistrationState UserAgent::registrationState(int lineId) const {
    return impl_->loop.invoke([&] {
        const Impl::Line* line = impl_->findLine(lineId);
        return line ? line->state : RegistrationState::Unregistered;
    });
}

std::vector<int> UserAgent::lines() const {
    return impl_->loop.invoke([&] {
        std::vector<int> ids;
        ids.reserve(impl_->lines.size());
        for (const auto& entry : impl_->lines) ids.push_back(entry.first);
        return ids;
    });
}

bool UserAgent::setPush(int lineId, const PushParams& params) {
    return impl_->loop.invoke([&] { return impl_->setPush(lineId, params); });
}

PushSupport UserAgent::pushSupport(int lineId) const {
    return impl_->loop.invoke([&] {
        const Impl::Line* line = impl_->findLine(lineId);
        return line ? line->pushSupport : PushSupport{};
    });
}

int UserAgent::makeCall(int lineId, const std::string& target) {
    if (!impl_->started.load()) return -1;
    return impl_->loop.invoke([&] { return impl_->makeCall(lineId, target, {}, -1); });
}

bool UserAgent::answerCall(int callId) {
    return impl_->loop.invoke([&] {
        Impl::Call* call = impl_->findCall(callId);
        return call != nullptr && impl_->answerCall(*call);
    });
}

bool UserAgent::rejectCall(int callId, int status) {
    return impl_->loop.invoke([&] {
        Impl::Call* call = impl_->findCall(callId);
        return call != nullptr && impl_->rejectCall(*call, status);
    });
}

bool UserAgent::hangupCall(int callId) {
    return impl_->loop.invoke([&] {
        Impl::Call* call = impl_->findCall(callId);
        return call != nullptr && impl_->hangupCall(*call);
    });
}

bool UserAgent::holdCall(int callId) {
    return impl_->loop.invoke([&] {
        Impl::Call* call = impl_->findCall(callId);
        return call != nullptr && impl_->setHold(*call, true);
    });
}

bool UserAgent::unholdCall(int callId) {
    return impl_->loop.invoke([&] {
        Impl::Call* call = impl_->findCall(callId);
        return call != nullptr && impl_->setHold(*call, false);
    });
}

bool UserAgent::transferCall(int callId, const std::string& target) {
    return impl_->loop.invoke([&] {
        Impl::Call* call = impl_->findCall(callId);
        return call != nullptr && impl_->transferToTarget(*call, target);
    });
}

bool UserAgent::transferCallAttended(int callId, int otherCallId) {
    return impl_->loop.invoke([&] {
        Impl::Call* call = impl_->findCall(callId);
        const Impl::Call* other = impl_->findCall(otherCallId);
        return call != nullptr && other != nullptr && impl_->transferToCall(*call, *other);
    });
}

bool UserAgent::sendDtmf(int callId, const std::string& digits, DtmfMethod method) {
    return impl_->loop.invoke([&] {
        Impl::Call* call = impl_->findCall(callId);
        return call != nullptr && impl_->sendDtmf(*call, digits, method);
    });
}

std::optional<CallInfo> UserAgent::callInfo(int callId) const {
    return impl_->loop.invoke([&]() -> std::optional<CallInfo> {
        const Impl::Call* call = impl_->findCall(callId);
        if (!call) return std::nullopt;
        return impl_->makeCallInfo(*call);
    });
}

std::vector<CallInfo> UserAgent::calls() const {
    return impl_->loop.invoke([&] {
        std::vector<CallInfo> infos;
        for (const auto& entry : impl_->calls) {
            if (entry.second) infos.push_back(impl_->makeCallInfo(*entry.second));
        }
        return infos;
    });
}

std::shared_ptr<MediaSession> UserAgent::callMedia(int callId) const {
    return impl_->loop.invoke([&] {
        const Impl::Call* call = impl_->findCall(callId);
        return call ? call->media : std::shared_ptr<MediaSession>();
    });
}

int UserAgent::sendMessage(int lineId, const std::string& to, const std::string& text,
                           const std::string& contentType) {
    if (!impl_->started.load()) return -1;
    return impl_->loop.invoke([&] { return impl_->sendMessage(lineId, to, text, contentType); });
}

int UserAgent::subscribe(int lineId, const std::string& target, const std::string& event, int expires) {
    if (!impl_->started.load()) return -1;
    return impl_->loop.invoke([&] { return impl_->subscribe(lineId, target, event, expires); });
}

bool UserAgent::runLater(int64_t delayMs, std::function<void()> task) {
    if (!impl_->started.load()) return false;
    return impl_->loop.invoke([&] {
        impl_->loop.schedule(delayMs, impl_->inRun(std::move(task)));
        return true;
    });
}

bool UserAgent::unsubscribe(int id) {
    return impl_->loop.invoke([&] {
        auto found = impl_->subscriptions.find(id);
        return found != impl_->subscriptions.end() && impl_->unsubscribe(*found->second);
    });
}

std::optional<SubscriptionInfo> UserAgent::subscriptionInfo(int id) const {
    return impl_->loop.invoke([&]() -> std::optional<SubscriptionInfo> {
        auto found = impl_->subscriptions.find(id);
        if (found == impl_->subscriptions.end()) return std::nullopt;
        return impl_->makeSubscriptionInfo(*found->second);
    });
}

bool UserAgent::setPresence(int lineId, const PresenceStatus& status) {
    return impl_->loop.invoke([&] {
        Impl::Line* line = impl_->findLine(lineId);
        return line != nullptr && impl_->setPresence(*line, status);
    });
}

std::vector<std::string> UserAgent::presenceWatchers(int lineId) const {
    return impl_->loop.invoke([&] {
        std::vector<std::string> uris;
        for (const auto& [id, watcher] : impl_->watchers) {
            if (watcher->lineId == lineId) uris.push_back(watcher->remote.uri.toString());
        }
        return uris;
    });
}

}  // namespace qvsip
