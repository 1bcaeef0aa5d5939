// The facade: what runs inline, what is carried onto the loop, and the
// answers for unknown ids and for operations a stopped agent cannot do.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "ScriptedRegistrar.h"
#include "sip/SipTransport.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {
namespace {
namespace facade_test {

using namespace std::chrono_literals;
using test::LoopGate;

// makeCall, sendMessage and subscribe test the started flag on the caller's
// thread: with the loop running but held busy they still answer at once.
TEST(UserAgentFacade, CallMessageAndSubscribeFailAtOnceWhenNotStarted) {
    UserAgent ua(test::loopbackConfig());
    ua.core()->loop.start();
    {
        LoopGate gate(ua.core()->loop);
        auto answers = std::async(std::launch::async, [&] {
            return std::vector<int>{ua.makeCall(1, "sip:bob@127.0.0.1"),
                                    ua.sendMessage(1, "sip:bob@127.0.0.1", "hi", "text/plain"),
                                    ua.subscribe(1, "sip:bob@127.0.0.1", "presence", 600)};
        });
        ASSERT_EQ(answers.wait_for(10s), std::future_status::ready) << "an answer waited for the loop";
        EXPECT_EQ(answers.get(), (std::vector<int>{-1, -1, -1}));
    }
    ua.core()->loop.stop();
}

TEST(UserAgentFacade, StoppedAgentKeepsLinesButSendsNothing) {
    test::ScriptedRegistrar registrar([](const SipMessage& request, int) {
        return std::vector<SipMessage>{test::accept(request)};
    });
    UserAgent ua(test::loopbackConfig());
    EXPECT_FALSE(ua.running());
    EXPECT_TRUE(ua.localAddress(TransportKind::UDP).empty());

    EXPECT_EQ(ua.addLine(test::lineTo(registrar.hostPort())), 1);
    LineConfig noDomain = test::lineTo("");
    EXPECT_EQ(ua.addLine(noDomain), 2);
    EXPECT_EQ(ua.lines(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(ua.registerLine(1)); // not started
    EXPECT_FALSE(ua.unregisterLine(1));
    EXPECT_EQ(ua.registrationState(1), RegistrationState::Unregistered);
    EXPECT_EQ(registrar.count(), 0u);

    // start registers the line added before it; the line without a domain is left alone.
    auto listener = std::make_shared<test::RecordingListener>();
    ua.setListener(listener);
    ASSERT_TRUE(ua.start());
    EXPECT_TRUE(ua.running());
    EXPECT_EQ(ua.localAddress(TransportKind::UDP).port(), ua.core()->localPort(TransportKind::UDP));
    EXPECT_TRUE(ua.localAddress(TransportKind::TCP).empty());
    EXPECT_EQ(listener->waitFor(1).state, RegistrationState::Registered);
    EXPECT_EQ(registrar.count(), 1u);
    EXPECT_FALSE(ua.registerLine(2)); // no domain
    EXPECT_EQ(ua.registrationState(2), RegistrationState::Unregistered);

    ua.stop();
    EXPECT_FALSE(ua.running());
    EXPECT_TRUE(ua.localAddress(TransportKind::UDP).empty());
    EXPECT_FALSE(ua.unregisterLine(1));
    EXPECT_EQ(ua.lines(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(ua.removeLine(2));
    EXPECT_EQ(ua.lines(), (std::vector<int>{1}));
    EXPECT_EQ(ua.addLine(noDomain), 3); // ids are never reused
}

// Every operation on an id that names nothing, on a started agent, and the
// operations whose work this build does not do yet: each gives its failure
// value through the loop.
TEST(UserAgentFacade, UnknownIdsGiveTheFailureValues) {
    UserAgent ua(test::loopbackConfig());
    ASSERT_TRUE(ua.start());
    const int unknown = 99;
    struct Case {
        const char* operation;
        std::function<bool()> failed;
    };
    const Case cases[] = {
        {"removeLine", [&] { return !ua.removeLine(unknown); }},
        {"registerLine", [&] { return !ua.registerLine(unknown); }},
        {"unregisterLine", [&] { return !ua.unregisterLine(unknown); }},
        {"registrationState", [&] { return ua.registrationState(unknown) == RegistrationState::Unregistered; }},
        {"setPush", [&] { return !ua.setPush(unknown, PushParams{"apns", "id", "", false}); }},
        {"pushSupport", [&] { return ua.pushSupport(unknown) == PushSupport{}; }},
        {"makeCall", [&] { return ua.makeCall(unknown, "sip:bob@127.0.0.1") == -1; }},
        {"answerCall", [&] { return !ua.answerCall(unknown); }},
        {"rejectCall", [&] { return !ua.rejectCall(unknown, 486); }},
        {"hangupCall", [&] { return !ua.hangupCall(unknown); }},
        {"holdCall", [&] { return !ua.holdCall(unknown); }},
        {"unholdCall", [&] { return !ua.unholdCall(unknown); }},
        {"transferCall", [&] { return !ua.transferCall(unknown, "alice"); }},
        {"transferCallAttended", [&] { return !ua.transferCallAttended(unknown, unknown + 1); }},
        {"sendDtmf", [&] { return !ua.sendDtmf(unknown, "1", DtmfMethod::Auto); }},
        {"callInfo", [&] { return !ua.callInfo(unknown).has_value(); }},
        {"calls", [&] { return ua.calls().empty(); }},
        {"callMedia", [&] { return ua.callMedia(unknown) == nullptr; }},
        {"sendMessage", [&] { return ua.sendMessage(unknown, "sip:bob@127.0.0.1", "x", "text/plain") == -1; }},
        {"subscribe", [&] { return ua.subscribe(unknown, "sip:bob@127.0.0.1", "presence", 60) == -1; }},
        {"unsubscribe", [&] { return !ua.unsubscribe(unknown); }},
        {"subscriptionInfo", [&] { return !ua.subscriptionInfo(unknown).has_value(); }},
        {"setPresence", [&] { return !ua.setPresence(unknown, PresenceStatus{}); }},
        {"presenceWatchers", [&] { return ua.presenceWatchers(unknown).empty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_TRUE(c.failed());
    }
}

// The operations run on the loop thread, and a second thread's calls wait
// their turn behind a busy loop instead of running beside it.
TEST(UserAgentFacade, OperationsRunOnTheLoopThread) {
    UserAgent ua(test::loopbackConfig());
    ASSERT_TRUE(ua.start());
    UserAgent::Impl& core = *ua.core();
    std::atomic<bool> onLoop{false};
    core.loop.invoke([&] { onLoop = core.loop.isLoopThread(); });
    EXPECT_TRUE(onLoop.load());

    std::future<int> added;
    {
        LoopGate gate(core.loop);
        added = std::async(std::launch::async, [&] { return ua.addLine(test::lineTo("")); });
        EXPECT_EQ(added.wait_for(50ms), std::future_status::timeout);
        gate.open();
        ASSERT_EQ(added.wait_for(10s), std::future_status::ready);
    }
    EXPECT_EQ(added.get(), 1);
}

// A listener calling back into the facade runs inline on the loop thread.
class QueryingListener : public test::RecordingListener {
public:
    explicit QueryingListener(UserAgent& ua) : ua_(ua) {}
    void onRegistrationState(int lineId, RegistrationState state, int statusCode, const std::string& reason) override {
        seenCallInfo = ua_.callInfo(1).has_value();
        seenState = ua_.registrationState(lineId);
        seenLines = ua_.lines().size();
        test::RecordingListener::onRegistrationState(lineId, state, statusCode, reason);
    }
    std::atomic<bool> seenCallInfo{true};
    std::atomic<RegistrationState> seenState{RegistrationState::Unregistered};
    std::atomic<size_t> seenLines{0};

private:
    UserAgent& ua_;
};

TEST(UserAgentFacade, ListenerCallingTheFacadeGetsItsAnswerAtOnce) {
    test::ScriptedRegistrar registrar([](const SipMessage& request, int) {
        return std::vector<SipMessage>{test::accept(request)};
    });
    UserAgent ua(test::loopbackConfig());
    auto listener = std::make_shared<QueryingListener>(ua);
    ua.setListener(listener);
    ASSERT_TRUE(ua.start());
    ASSERT_EQ(ua.addLine(test::lineTo(registrar.hostPort())), 1);
    const test::Report report = listener->waitFor(1);
    EXPECT_EQ(report.state, RegistrationState::Registered);
    EXPECT_FALSE(listener->seenCallInfo.load());
    EXPECT_EQ(listener->seenState.load(), RegistrationState::Registered);
    EXPECT_EQ(listener->seenLines.load(), 1u);
}

TEST(UserAgentFacade, CallsAreSnapshotsInAscendingId) {
    UserAgent ua(test::loopbackConfig());
    UserAgent::Impl& core = *ua.core();
    for (int id : {3, 1, 2}) {
        auto call = std::make_unique<UserAgent::Impl::Call>();
        call->id = id;
        call->state = CallState::Ringing;
        core.calls[id] = std::move(call);
    }
    core.calls[4] = nullptr; // an empty entry counts as no call
    std::vector<int> ids;
    for (const CallInfo& info : ua.calls()) ids.push_back(info.id);
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(ua.callInfo(2).has_value());
    EXPECT_EQ(ua.callInfo(2)->state, CallState::Ringing);
    EXPECT_FALSE(ua.callInfo(4).has_value());
}

// The destructor of a started agent shuts it down on the calling thread; the
// sanitizers see that no thread or record outlives it.
TEST(UserAgentFacade, DestroyingAStartedAgentShutsItDown) {
    test::ScriptedRegistrar registrar([](const SipMessage& request, int) {
        return std::vector<SipMessage>{test::accept(request)};
    });
    std::weak_ptr<UserAgent::Impl> core;
    {
        UserAgent ua(test::loopbackConfig());
        core = ua.core();
        ASSERT_TRUE(ua.start());
        ua.addLine(test::lineTo(registrar.hostPort()));
        ASSERT_TRUE(registrar.waitForRequests(1));
    }
    EXPECT_TRUE(core.expired());
    EXPECT_EQ(registrar.count(), 1u); // no un-REGISTER: shutdown sends none for lines
}

}  // namespace facade_test
}  // namespace
}  // namespace qvsip
