#pragma once

// What the PhoneCore tests share: a host of the test's own (the test thread
// is its UI thread and runs the posted tasks when it pumps), a data folder
// made for each test, a manual clock, and far phones: engines on virtual
// devices that call and are called over loopback.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/PhoneCore.h"
#include "engine/flat/SoftphoneHandle.h"
#include "engine/tests/EngineTestSupport.h"
#include "engine/tests/RecordingTestUtil.h"
#include "foundation/Logger.h"
#include "ua/UserAgentTypes.h"

namespace velphone::test {

using namespace std::chrono_literals;
using qvsoftphone::test::kBound;

// The host: post() queues, pump() runs the queue on the test thread.
class TestHost : public PhonePlatform {
public:
    explicit TestHost(std::string recordings = {}) : recordings_(std::move(recordings)) {}

    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        changed_.notify_all();
    }
    void stateChanged() override { ++stateChanges; }
    void incomingCall(int callId, const std::string& caller) override {
        alerts.push_back("incoming " + std::to_string(callId) + " " + caller);
    }
    void stopAlerting() override { alerts.push_back("stop"); }
    void missedCall(const std::string& caller) override { missed.push_back(caller); }
    void messageReceived(const std::string& from, const std::string& text) override {
        messages.push_back(from + ": " + text);
    }
    std::string recordingsFolder() override { return recordings_; }

    // Runs what is queued now and what those tasks queue; the number run.
    size_t pump() {
        size_t ran = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) return ran;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
            ++ran;
        }
    }
    // Pumps until the condition holds on the UI thread; false after the bound.
    bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = kBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            pump();
            if (condition()) return true;
            std::unique_lock lock(mutex_);
            if (std::chrono::steady_clock::now() > deadline) return false;
            changed_.wait_for(lock, 20ms, [&] { return !tasks_.empty(); });
        }
    }

    int stateChanges = 0;
    std::vector<std::string> alerts;
    std::vector<std::string> missed;
    std::vector<std::string> messages;

private:
    std::string recordings_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
};

using qvsoftphone::test::TempFolder;

// A path as the core's UTF-8 text.
inline std::string utf8Of(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// One engine event as the core's UI-thread handler takes it.
inline EngineEvent engineEvent(int type, int callId, int value1 = 0, int value2 = 0, int flags = 0, char digit = 0,
                               std::string text1 = {}, std::string text2 = {}) {
    EngineEvent e;
    e.type = type;
    e.callId = callId;
    e.value1 = value1;
    e.value2 = value2;
    e.flags = flags;
    e.digit = digit;
    e.text1 = std::move(text1);
    e.text2 = std::move(text2);
    return e;
}

// A clock the test moves by hand, starting at a fixed moment.
struct ManualClock {
    int64_t now = 1'765'000'000'000;
    PhoneCore::Clock function() {
        return [this] { return now; };
    }
};

inline Account peerAccount(const std::string& user) {
    Account account;
    account.user = user;
    return account;
}

// The SIP port a core's engine bound on UDP; 0 when not started.
inline uint16_t sipPortOf(const PhoneCore& core) {
    SoftphoneHandle* handle = core.engineHandle();
    return handle ? qvsoftphone::test::sipPort(handle->engine) : 0;
}

inline std::string uriOf(const PhoneCore& core, const std::string& user) {
    return "sip:" + user + "@127.0.0.1:" + std::to_string(sipPortOf(core));
}

// A phone at the far end: an engine of its own on a virtual device, bound
// to loopback, recording every event.
struct FarPhone {
    qvsoftphone::test::AudioTap tap;
    std::shared_ptr<qvsoftphone::test::EventLog> events = std::make_shared<qvsoftphone::test::EventLog>();
    qvsoftphone::SoftphoneEngine engine{tap.device()};
    std::string user;
    bool started = false;

    // adjust changes what a test needs beyond the loopback settings (an
    // address of its own, a registrar).
    explicit FarPhone(std::string name, const std::function<void(qvsoftphone::SoftphoneConfig&)>& adjust = {})
        : user(std::move(name)) {
        engine.setListener(events);
        auto config = qvsoftphone::test::loopbackConfig();
        config.line.user = user;
        if (adjust) adjust(config);
        started = engine.start(config);
    }
    std::string uri() { return "sip:" + user + "@127.0.0.1:" + std::to_string(qvsoftphone::test::sipPort(engine)); }
    // The id of the n-th incoming call, once reported; -1 when it did not come.
    int incoming(size_t n = 1) {
        if (!events->waitFor("incoming", n)) return -1;
        return events->of("incoming")[n - 1].call.id;
    }
    bool reached(int callId, qvsip::CallState state) { return events->waitForState(callId, state); }
};

// A PhoneCore in its own data folder on a virtual device, with the host, the
// recordings folder and a manual clock.
struct CoreRig {
    explicit CoreRig(PhoneCore::EngineFactory factory = softphoneCreateVirtual)
        : host(utf8Of(recordings.path())), core(host, utf8Of(data.path()), factory) {
        qvsip::Logger::instance().setEchoToStderr(false);
        core.setClock(clock.function());
    }
    // Starts peer to peer and waits for the start's result.
    bool start(const std::string& user = "alice") {
        core.start(peerAccount(user));
        return host.pumpUntil([&] { return core.currentNotice() != "Starting..." && core.running != nullptr; }) &&
               sipPortOf(core) != 0;
    }
    // Starts as alice at a registrar over UDP and waits until registered.
    bool startRegisteredAt(const std::string& registrar) {
        Account account = peerAccount("alice");
        account.domain = registrar;
        account.transport = "udp";
        core.start(account);
        return host.pumpUntil(
            [&] { return core.registrationState() == static_cast<int>(qvsip::RegistrationState::Registered); });
    }
    std::string uri(const std::string& user = "alice") const { return uriOf(core, user); }

    TempFolder data;
    TempFolder recordings;
    TestHost host;
    ManualClock clock;
    PhoneCore core;
};

} // namespace velphone::test
