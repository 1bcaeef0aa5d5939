#include "engine/core/SoftphoneEngine.h"
#include "engine/core/SoftphoneEngineImpl.h"

#include <limits>

#include "foundation/Logger.h"
#include "ua/UserAgent.h"

namespace qvsoftphone {

namespace {

void refused(const char* what) {
    logEngine(qvsip::LogLevel::Warn,
        std::string(what) + " refused: called from one of the engine's own threads (inside one of its events)");
}

std::chrono::steady_clock::time_point deadlineAfter(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(timeoutMs));
    if (wait > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + wait;
}

} // namespace

SoftphoneEngine::SoftphoneEngine(std::unique_ptr<AudioDevice> device)
    : impl_(std::make_shared<Impl>(std::move(device))) {}

SoftphoneEngine::~SoftphoneEngine() {
    {
        std::lock_guard lock(laterMutex_);
        closing_ = true;
    }
    joinShutdownLater();
    {
        std::lock_guard lock(lifecycleMutex_);
        shutdownLocked(3000);
    }
    userAgent_.reset();
    // No event may reach the host once its handle is gone: a recording that
    // ends by itself just now reports from its writer thread.
    impl_->setListener(nullptr);
    impl_->awaitDeliveries();
    // The Impl goes with the last owner; the user agent held it only while it ran.
}

bool SoftphoneEngine::isStarted() const {
    return static_cast<bool>(impl_->leaseUserAgent());
}

bool SoftphoneEngine::onOwnThread() const {
    return impl_->onOwnThread();
}

bool SoftphoneEngine::start(const SoftphoneConfig& config) {
    if (impl_->onOwnThread()) {
        refused("engine start");
        return false;
    }
    std::lock_guard lock(lifecycleMutex_);
    shutdownLocked(3000);
    ++run_;
    impl_->setConfig(config);

    auto ua = std::make_unique<qvsip::UserAgent>(config.ua);
    ua->setListener(impl_);
    impl_->loopUserAgent = ua.get();
    if (!ua->start()) {
        impl_->loopUserAgent = nullptr;
        return false;
    }
    userAgent_ = std::move(ua);
    impl_->publishUserAgent(userAgent_.get());
    impl_->lineId = userAgent_->addLine(config.line);
    logEngine(qvsip::LogLevel::Info, "softphone started, account " + config.line.user + "@" + config.line.domain);
    return true;
}

bool SoftphoneEngine::shutdown(int timeoutMs) {
    if (impl_->onOwnThread()) {
        refused("engine shutdown");
        return false;
    }
    std::lock_guard lock(lifecycleMutex_);
    return shutdownLocked(timeoutMs);
}

void SoftphoneEngine::shutdownLater(int timeoutMs) {
    std::lock_guard lock(laterMutex_);
    if (laterDue_ || closing_) return;
    // One that ran before has finished its work: laterDue_ is false.
    if (later_.joinable()) later_.join();
    laterDue_ = true;
    logEngine(qvsip::LogLevel::Info, "shutdown asked for inside an event: the run ends on a thread of its own");
    later_ = std::thread([this, run = run_.load(), timeoutMs] {
        {
            std::lock_guard lifecycle(lifecycleMutex_);
            if (run_.load() == run && userAgent_) {
                shutdownLocked(timeoutMs);
            } else {
                logEngine(qvsip::LogLevel::Debug, "the shutdown asked for inside an event finds its run over");
            }
        }
        std::lock_guard done(laterMutex_);
        laterDue_ = false;
    });
}

void SoftphoneEngine::joinShutdownLater() {
    std::thread later;
    {
        std::lock_guard lock(laterMutex_);
        later.swap(later_);
    }
    if (later.joinable()) later.join();
}

bool SoftphoneEngine::shutdownLocked(int timeoutMs) {
    if (!userAgent_) return true;
    // A recording started from here on would outlive the run.
    impl_->beginShutdown();

    if (impl_->registrationState() == RegistrationState::Registered && timeoutMs >= 1) {
        logEngine(qvsip::LogLevel::Info, "un-registering before shutdown");
        if (userAgent_->unregisterLine(impl_->lineId.load())) {
            if (!impl_->waitUnregistered(deadlineAfter(timeoutMs)))
                logEngine(qvsip::LogLevel::Warn,
                    "no answer to the un-REGISTER within " + std::to_string(timeoutMs) + " ms");
        }
    }

    // From here on the host's calls find the engine stopped; the ones under
    // way finish first.
    impl_->withdrawUserAgent();
    userAgent_->stop();
    impl_->loopUserAgent = nullptr;
    userAgent_.reset();

    impl_->endCalls();
    impl_->endShutdown();
    impl_->mwiSubscriptionId = -1;
    impl_->resetVoicemail();
    impl_->setAudioTest(false, 0);
    impl_->setAudioWanted(false);
    return true;
}

} // namespace qvsoftphone
