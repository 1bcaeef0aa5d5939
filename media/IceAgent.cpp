#include "media/IceAgent.h"

#include <algorithm>
#include <utility>

#include "foundation/Logger.h"
#include "foundation/RandomBytes.h"
#include "foundation/Random.h"
#include "media/StunMessage.h"

namespace qvsip {

namespace {

uint64_t randomTieBreaker() {
    uint8_t bytes[8];
    randomBytes(bytes, sizeof bytes);
    uint64_t value = 0;
    for (uint8_t b : bytes) value = (value << 8) | b;
    return value;
}

std::chrono::nanoseconds millis(int32_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

const char* toString(IceState state) {
    switch (state) {
        case IceState::Gathering: return "Gathering";
        case IceState::Checking: return "Checking";
        case IceState::Connected: return "Connected";
        case IceState::Completed: return "Completed";
        case IceState::Failed: return "Failed";
        default: return "New";
    }
}

IceAgent::IceAgent(IceConfig config, int components, bool controlling, SendFunction send,
                   std::shared_ptr<HostLookupCache> names)
    : config_(std::move(config)),
      components_(std::clamp(components, 1, 2)),
      send_(std::move(send)),
      names_(std::move(names)),
      localUfrag_(randomToken(8)),
      localPassword_(randomToken(24)),
      controlling_(controlling),
      controllingAtStart_(controlling),
      tieBreaker_(randomTieBreaker()) {}

IceAgent::~IceAgent() = default;

std::string IceAgent::localUfrag() const {
    std::lock_guard lock(mutex_);
    return localUfrag_;
}

std::string IceAgent::localPassword() const {
    std::lock_guard lock(mutex_);
    return localPassword_;
}

void IceAgent::setOnSelected(SelectedListener listener) {
    SelectedListener old;
    std::lock_guard lock(mutex_);
    old = std::exchange(onSelected_, std::move(listener));
}

void IceAgent::setOnStateChange(StateListener listener) {
    StateListener old;
    std::lock_guard lock(mutex_);
    old = std::exchange(onStateChange_, std::move(listener));
}

void IceAgent::setOnGatheringDone(GatheringDoneListener listener) {
    GatheringDoneListener old;
    std::lock_guard lock(mutex_);
    old = std::exchange(onGatheringDone_, std::move(listener));
}

void IceAgent::setRemoteCredentials(const std::string& ufrag, const std::string& password) {
    std::lock_guard lock(mutex_);
    remoteUfrag_ = ufrag;
    remotePassword_ = password;
}

void IceAgent::setRemoteIceLite(bool lite) {
    std::lock_guard lock(mutex_);
    remoteIceLite_ = lite;
    if (lite) controlling_ = true;
}

void IceAgent::setControlling(bool controlling) {
    std::lock_guard lock(mutex_);
    controlling_ = controlling;
    controllingAtStart_ = controlling;
}

bool IceAgent::isControlling() const {
    std::lock_guard lock(mutex_);
    return controlling_;
}

IceState IceAgent::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void IceAgent::setState(IceState state, DeferredList& deferred) {
    if (state == state_) return;
    state_ = state;
    auto& log = Logger::instance();
    if (log.shouldLog(LogLevel::Debug)) log.write(LogLevel::Debug, "ICE", std::string("state -> ") + toString(state));
    if (onStateChange_) deferred.push_back([listener = onStateChange_, state] { listener(state); });
}

void IceAgent::deliverPending() {
    std::unique_lock lock(mutex_);
    if (delivering_) return;
    delivering_ = true;
    while (!pending_.empty()) {
        auto call = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        try {
            call();
        } catch (...) {
            // Whoever delivers next runs what is still queued.
            lock.lock();
            delivering_ = false;
            throw;
        }
        lock.lock();
    }
    delivering_ = false;
}

bool IceAgent::handlePacket(int componentId, const uint8_t* data, size_t size, const SocketAddress& from) {
    if (!isStunPacket(data, size)) return false;
    const auto message = StunMessage::parse(data, size);
    if (!message || !verifyStunFingerprint(data, size, false)) return true;

    DeferredList deferred(pending_);
    {
        std::lock_guard lock(mutex_);
        switch (message->messageClass) {
            case StunClass::Request:
                handleRequest(componentId, *message, data, size, from, deferred);
                break;
            case StunClass::SuccessResponse:
            case StunClass::ErrorResponse:
                handleResponse(componentId, *message, data, size, from, deferred);
                break;
            case StunClass::Indication:
                break;  // the peer's keepalives
        }
    }
    deliverPending();
    return true;
}

void IceAgent::tick(TimePoint now) {
    DeferredList deferred(pending_);
    {
        std::lock_guard lock(mutex_);
        if (gathering_ && !gatheringDone_) gatherTick(now, deferred);
        if (checksStarted_ && state_ != IceState::Failed) {
            retransmitChecks(now);
            paceChecks(now);
            if (controlling_) nominate(now);
            checkTimeout(now, deferred);
            sendKeepalives(now);
        }
    }
    deliverPending();
}

void IceAgent::checkTimeout(TimePoint now, DeferredList& deferred) {
    if (selected_.count(1) != 0 || now - checkStart_ < millis(config_.checkingTimeoutMs)) return;
    auto& log = Logger::instance();
    if (log.shouldLog(LogLevel::Warn)) log.write(LogLevel::Warn, "ICE", "ICE failed: no working candidate pair");
    setState(IceState::Failed, deferred);
}

void IceAgent::sendKeepalives(TimePoint now) {
    // RFC 8445 section 11: Binding indications keep the NAT bindings of the
    // selected pairs open whether or not media flows.
    if (state_ == IceState::Failed || selected_.empty()) return;
    if (now - lastKeepalive_ < millis(config_.keepaliveIntervalMs)) return;
    lastKeepalive_ = now;
    for (const auto& [component, pairIndex] : selected_) {
        const StunMessage indication(StunClass::Indication, kStunMethodBinding);
        const auto bytes = indication.serialize({}, true);
        send_(component, bytes.data(), bytes.size(), remote_[pairs_[pairIndex].remoteIndex].address);
    }
}

}  // namespace qvsip
