#include "engine/core/SoftphoneEngineImpl.h"

#include "engine/recording/WavRecorder.h"
#include "foundation/Logger.h"
#include "ua/UserAgent.h"

#include <optional>

namespace qvsoftphone {

namespace {

// The innermost event of any engine that the calling thread is delivering.
thread_local const void* tlsInnermostScope = nullptr;

} // namespace

void logEngine(qvsip::LogLevel level, const std::string& text) {
    auto& logger = qvsip::Logger::instance();
    if (logger.shouldLog(level)) logger.write(level, "Softphone", text);
}

SoftphoneEngine::Impl::EventScope::EventScope(const Impl* engine)
    : engine_(engine), outer_(static_cast<const EventScope*>(tlsInnermostScope)) {
    tlsInnermostScope = this;
}

SoftphoneEngine::Impl::EventScope::~EventScope() {
    tlsInnermostScope = outer_;
}

SoftphoneEngine::Impl::Impl(std::unique_ptr<AudioDevice> device) : device_(std::move(device)) {
    audioThread_ = std::thread([this] { audioControlLoop(); });
}

SoftphoneEngine::Impl::~Impl() {
    {
        std::lock_guard lock(audioMutex_);
        quit_ = true;
    }
    audioChanged_.notify_all();
    // Destruction on the audio thread itself cannot happen: the lifecycle
    // calls that could lead here are refused there.
    if (audioThread_.joinable()) audioThread_.join();
}

// ---- configuration ----

void SoftphoneEngine::Impl::setConfig(const SoftphoneConfig& config) {
    {
        std::lock_guard lock(configMutex_);
        config_ = config;
    }
    autoAnswer = config.autoAnswer;
    tones = config.tones;
    autoHold = config.autoHold;
}

SoftphoneConfig SoftphoneEngine::Impl::configCopy() const {
    std::lock_guard lock(configMutex_);
    return config_;
}

void SoftphoneEngine::Impl::setLinePush(const qvsip::PushParams& params) {
    std::lock_guard lock(configMutex_);
    config_.line.push = params;
}

// ---- the user agent of the run ----

SoftphoneEngine::Impl::UserAgentLease::~UserAgentLease() {
    if (ua_) owner_->endLease();
}

SoftphoneEngine::Impl::UserAgentLease SoftphoneEngine::Impl::leaseUserAgent() {
    std::lock_guard lock(userAgentMutex_);
    if (!userAgent_) return {};
    ++leases_;
    return UserAgentLease(this, userAgent_);
}

void SoftphoneEngine::Impl::endLease() {
    bool last = false;
    {
        std::lock_guard lock(userAgentMutex_);
        last = --leases_ == 0;
    }
    if (last) leasesEnded_.notify_all();
}

void SoftphoneEngine::Impl::publishUserAgent(UserAgent* ua) {
    std::lock_guard lock(userAgentMutex_);
    userAgent_ = ua;
}

void SoftphoneEngine::Impl::withdrawUserAgent() {
    std::unique_lock lock(userAgentMutex_);
    userAgent_ = nullptr;
    // Every lease belongs to a call the running loop completes; none waits
    // for the thread withdrawing.
    leasesEnded_.wait(lock, [this] { return leases_ == 0; });
}

// ---- own threads and events ----

bool SoftphoneEngine::Impl::onOwnThread() const {
    if (std::this_thread::get_id() == audioThread_.get_id()) return true;
    for (auto* scope = static_cast<const EventScope*>(tlsInnermostScope); scope; scope = scope->outer_) {
        if (scope->engine_ == this) return true;
    }
    return false;
}

void SoftphoneEngine::Impl::setListener(std::shared_ptr<SoftphoneListener> listener) {
    {
        std::lock_guard lock(listenerMutex_);
        listener_.swap(listener);
    }
    // The old listener goes here, outside the lock.
}

void SoftphoneEngine::Impl::deliveryEnded() {
    bool last = false;
    {
        std::lock_guard lock(listenerMutex_);
        last = --deliveries_ == 0;
    }
    if (last) deliveriesEnded_.notify_all();
}

void SoftphoneEngine::Impl::awaitDeliveries() {
    // A delivery on this very thread would wait for itself.
    if (onOwnThread()) return;
    std::unique_lock lock(listenerMutex_);
    deliveriesEnded_.wait(lock, [this] { return deliveries_ == 0; });
}

void SoftphoneEngine::Impl::listenerThrew() const {
    logEngine(qvsip::LogLevel::Warn, "an event handler of the host threw; the event is dropped");
}

// ---- registration ----

void SoftphoneEngine::Impl::onRegistrationState(int line, RegistrationState state, int statusCode,
                                                const std::string& reason) {
    // The event's own line: the answer to the first REGISTER may come before
    // addLine has returned the id to the starting thread.
    std::optional<qvsip::PushSupport> learnt;
    if (state == RegistrationState::Registered) {
        UserAgent* ua = loopUserAgent.load();
        if (ua) learnt = ua->pushSupport(line);
    }
    {
        std::lock_guard lock(registrationMutex_);
        registration = state;
        if (learnt) {
            pushSupport_ = *learnt;
        } else if (state != RegistrationState::Registering && state != RegistrationState::Registered) {
            pushSupport_ = {};
        }
    }
    registrationChanged_.notify_all();
    forward([&](SoftphoneListener& l) { l.onRegistrationState(state, statusCode, reason); });
    if (state == RegistrationState::Registered) {
        if (UserAgent* ua = loopUserAgent.load()) subscribeVoicemail(*ua, line);
    }
}

qvsip::PushSupport SoftphoneEngine::Impl::pushSupport() const {
    std::lock_guard lock(registrationMutex_);
    return pushSupport_;
}

bool SoftphoneEngine::Impl::waitUnregistered(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(registrationMutex_);
    return registrationChanged_.wait_until(lock, deadline, [this] {
        const RegistrationState state = registration.load();
        return state != RegistrationState::Registered && state != RegistrationState::Unregistering;
    });
}

} // namespace qvsoftphone
