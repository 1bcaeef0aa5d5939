// Starting and shutting the engine down against a scripted registrar: the
// account line, registration events and push support, the un-REGISTER wait,
// restarts, and lifecycle calls from the engine's own threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "EngineTestSupport.h"

namespace qvsoftphone {
namespace {
namespace engine_lifecycle_test {

using namespace test;
using qvsip::SipMessage;
using qvsip::test::ScriptedRegistrar;

struct Engine {
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    SoftphoneEngine engine{std::make_unique<VirtualAudioDevice>(nullptr, nullptr)};
    SoftphoneEngine::Impl& impl = *engine.impl();

    Engine() { engine.setListener(events); }
};

SoftphoneConfig registeringTo(const ScriptedRegistrar& registrar) {
    SoftphoneConfig config = loopbackConfig();
    config.line.domain = registrar.hostPort();
    config.line.password = "s3cret-pw";
    // These tests count the registrar's requests: no message-summary SUBSCRIBE.
    config.voicemailSubscribe = false;
    return config;
}

int expiresOf(const SipMessage& request) {
    return request.expires().value_or(-1);
}

TEST(EngineLifecycle, NeverStartedShutdownDoesNothing) {
    Engine e;
    EXPECT_TRUE(e.engine.shutdown(3000));
    EXPECT_FALSE(e.engine.isStarted());
    EXPECT_TRUE(e.events->events().empty());
}

TEST(EngineLifecycle, StartAddsTheLineAndLogsTheAccountWithoutThePassword) {
    LogCapture log;
    Engine e;
    SoftphoneConfig config = loopbackConfig();
    config.line.domain = "example.test";
    config.line.password = "never-in-the-log";
    config.line.registerEnabled = false;
    ASSERT_TRUE(e.engine.start(config));
    EXPECT_TRUE(e.engine.isStarted());
    EXPECT_GT(sipPort(e.engine), 0);
    EXPECT_EQ(e.impl.lineId.load(), 1);
    EXPECT_TRUE(log.contains("[Softphone] softphone started, account alice@example.test"));
    EXPECT_FALSE(log.contains("never-in-the-log"));
    EXPECT_TRUE(e.engine.shutdown(3000));
    EXPECT_FALSE(e.engine.isStarted());
}

TEST(EngineLifecycle, FailedStartLeavesTheEngineStoppedAndUsable) {
    Engine e;
    SoftphoneConfig config = loopbackConfig();
    config.ua.bindAddress = "not-an-address";
    EXPECT_FALSE(e.engine.start(config));
    EXPECT_FALSE(e.engine.isStarted());
    EXPECT_EQ(e.engine.makeCall("sip:bob@127.0.0.1"), -1);
    EXPECT_TRUE(e.engine.start(loopbackConfig()));
    EXPECT_TRUE(e.engine.isStarted());
}

TEST(EngineLifecycle, RegistrationEventsCarryThePushSupport) {
    ScriptedRegistrar registrar([](const SipMessage& request, int) {
        SipMessage ok = qvsip::test::accept(request);
        ok.addHeader("Feature-Caps", "*;+sip.pns=\"apns\";+sip.pnsreg=\"121\"");
        return std::vector<SipMessage>{ok};
    });
    Engine e;
    SoftphoneConfig config = registeringTo(registrar);
    config.line.push = {"apns", "device-token", "", true};
    ASSERT_TRUE(e.engine.start(config));
    ASSERT_TRUE(e.events->waitFor("registration"));
    const Event registered = e.events->of("registration")[0];
    EXPECT_EQ(registered.state, RegistrationState::Registered);
    EXPECT_EQ(registered.number, 200);
    EXPECT_EQ(e.engine.registrationState(), RegistrationState::Registered);
    EXPECT_EQ(e.engine.pushSupport(), (qvsip::PushSupport{true, 121}));
}

struct UnregisterCase {
    const char* name;
    int answer;  // 0: silence
    RegistrationState after;
    bool warned;
};

TEST(EngineLifecycle, ShutdownWaitsForTheUnregisterAnswer) {
    const UnregisterCase cases[] = {
        {"answered 200", 200, RegistrationState::Unregistered, false},
        {"answered with an error", 500, RegistrationState::Failed, false},
        {"no answer", 0, RegistrationState::Registered, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRegistrar registrar([&](const SipMessage& request, int index) {
            if (index == 0) return std::vector<SipMessage>{qvsip::test::accept(request)};
            if (c.answer == 0) return std::vector<SipMessage>{};
            if (c.answer == 200) return std::vector<SipMessage>{qvsip::test::answer(request, 200)};
            return std::vector<SipMessage>{qvsip::test::answer(request, c.answer)};
        });
        LogCapture log;
        Engine e;
        ASSERT_TRUE(e.engine.start(registeringTo(registrar)));
        ASSERT_TRUE(e.events->waitFor("registration"));
        ASSERT_EQ(e.engine.registrationState(), RegistrationState::Registered);

        const int timeoutMs = c.answer == 0 ? 300 : 10000;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(e.engine.shutdown(timeoutMs));
        const auto waited = std::chrono::steady_clock::now() - before;
        ASSERT_EQ(registrar.count(), 2u);
        EXPECT_EQ(expiresOf(registrar.requests()[1]), 0);
        EXPECT_TRUE(log.contains("[Softphone] un-registering before shutdown"));
        EXPECT_EQ(log.contains("[Softphone] no answer to the un-REGISTER within 300 ms"), c.warned);
        EXPECT_EQ(e.engine.registrationState(), c.after);
        if (c.answer != 0) {
            EXPECT_LT(waited, std::chrono::milliseconds(timeoutMs));
        }
        EXPECT_FALSE(e.engine.isStarted());
    }
}

// No call, no registration: the shutdown does not wait out its bound.
TEST(EngineLifecycle, ShutdownWithNothingUnderWayDoesNotWait) {
    Engine e;
    ASSERT_TRUE(e.engine.start(loopbackConfig()));
    auto done = std::async(std::launch::async, [&] { return e.engine.shutdown(600000); });
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_FALSE(e.engine.isStarted());
}

TEST(EngineLifecycle, ShutdownWithoutWaitSendsNoUnregister) {
    ScriptedRegistrar registrar([](const SipMessage& request, int) {
        return std::vector<SipMessage>{qvsip::test::accept(request)};
    });
    Engine e;
    ASSERT_TRUE(e.engine.start(registeringTo(registrar)));
    ASSERT_TRUE(e.events->waitFor("registration"));
    EXPECT_TRUE(e.engine.shutdown(0));
    EXPECT_FALSE(registrar.waitForRequests(2, 300ms));
}

TEST(EngineLifecycle, SecondStartShutsTheFirstRunDownFirst) {
    ScriptedRegistrar registrar([](const SipMessage& request, int) {
        return std::vector<SipMessage>{qvsip::test::accept(request)};
    });
    Engine e;
    ASSERT_TRUE(e.engine.start(registeringTo(registrar)));
    ASSERT_TRUE(e.events->waitFor("registration"));
    e.impl.onCallState(callInfo(1, CallState::Connected), 200, "OK");
    ASSERT_TRUE(e.engine.start(registeringTo(registrar)));
    ASSERT_TRUE(registrar.waitForRequests(3));
    const auto requests = registrar.requests();
    EXPECT_EQ(expiresOf(requests[0]), 3600);
    EXPECT_EQ(expiresOf(requests[1]), 0);
    EXPECT_EQ(expiresOf(requests[2]), 3600);
    // The new run starts with no calls of the old one.
    EXPECT_EQ(e.engine.currentCall(), -1);
    EXPECT_TRUE(e.impl.callTable().empty());
}

TEST(EngineLifecycle, ShutdownFromTheUserAgentLoopIsRefused) {
    ScriptedRegistrar registrar([](const SipMessage& request, int) {
        return std::vector<SipMessage>{qvsip::test::accept(request)};
    });
    LogCapture log;
    Engine e;
    std::atomic<int> result{-1};
    std::atomic<int> restart{-1};
    e.events->setHook([&](const Event& ev) {
        if (ev.kind != "registration") return;
        result = e.engine.shutdown(3000) ? 1 : 0;
        restart = e.engine.start(loopbackConfig()) ? 1 : 0;
    });
    ASSERT_TRUE(e.engine.start(registeringTo(registrar)));
    ASSERT_TRUE(waitUntil([&] { return result != -1 && restart != -1; }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(restart.load(), 0);
    EXPECT_TRUE(e.engine.isStarted());
    EXPECT_TRUE(log.contains("engine shutdown refused"));
    e.events->setHook(nullptr);
    EXPECT_TRUE(e.engine.shutdown(3000));
    EXPECT_FALSE(e.engine.isStarted());
}

TEST(EngineLifecycle, ShutdownFromTheAudioControlThreadIsRefused) {
    // Before the engine: its audio thread may still run the hook while it is destroyed.
    std::atomic<int> result{-1};
    Engine e;
    ASSERT_TRUE(e.engine.start(loopbackConfig()));
    e.events->setHook([&](const Event& ev) {
        if (ev.kind == "audioStarted" && result == -1) result = e.engine.shutdown(0) ? 1 : 0;
    });
    ASSERT_TRUE(e.engine.startAudioTest(0));
    ASSERT_TRUE(waitUntil([&] { return result != -1; }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(e.engine.isStarted());
}

TEST(EngineLifecycle, ShutdownEndsTheRun) {
    Engine e;
    ASSERT_TRUE(e.engine.start(loopbackConfig()));
    e.impl.onCallState(callInfo(1, CallState::Connected), 200, "OK");
    e.impl.onCallMedia(callInfo(1, CallState::Connected), MediaPair::make().a);
    ASSERT_TRUE(e.engine.startAudioTest(100));
    e.engine.setMicGain(2.0f);
    e.engine.setMicMuted(true);
    ASSERT_TRUE(e.engine.shutdown(3000));
    EXPECT_EQ(e.engine.currentCall(), -1);
    EXPECT_TRUE(e.impl.callTable().empty());
    EXPECT_EQ(e.impl.currentMedia(), nullptr);
    EXPECT_FALSE(e.impl.audioTest.load());
    EXPECT_EQ(e.impl.mwiSubscriptionId.load(), -1);
    EXPECT_EQ(e.engine.voicemail(), MessageSummary{});
    // Settings of the engine itself survive.
    EXPECT_EQ(e.engine.micGain(), 2.0f);
    EXPECT_TRUE(e.engine.micMuted());
    EXPECT_TRUE(waitUntil([&] { return e.engine.audioDeviceDescription().empty(); }));
}

}  // namespace engine_lifecycle_test
} // namespace
} // namespace qvsoftphone
