// A PhoneCore driven by its test host over a real engine on a virtual
// device, with far phones (engines of their own) calling and being called on
// loopback: placing, answering, rejecting, do not disturb, both lines busy,
// automatic answer, missed calls, hold, transfer, DTMF, recording, the call
// log, and restarts and exits that leave no ghost lines behind.

#include <gtest/gtest.h>

#include <ctime>

#include "CoreTestHost.h"

namespace velphone {
namespace {
namespace core_two_engine_test {

using namespace test;
using namespace line_state;
using qvsip::CallState;
using qvsoftphone::test::readBytes;

class CoreCalls : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(bob.started);
    }
    PhoneCore& core() { return rig.core; }
    TestHost& host() { return rig.host; }
    bool pumpUntil(const std::function<bool()>& condition) { return host().pumpUntil(condition); }
    bool lineInState(int slot, int state) {
        return pumpUntil([&] { return core().line(slot) && core().line(slot)->state == state; });
    }
    bool slotEmpty(int slot) {
        return pumpUntil([&] { return core().line(slot) == nullptr; });
    }
    // The far phone calls the core; the far call's id.
    int farCalls(FarPhone& far) {
        const int id = far.engine.makeCall(rig.uri());
        return id > 0 && pumpUntil([&] {
                   for (int slot : {0, 1})
                       if (core().line(slot) && core().line(slot)->number == far.user) return true;
                   return false;
               })
                   ? id
                   : -1;
    }
    // The core calls Bob, who answers; Bob's call id.
    int callBob() {
        core().setDialString(bob.uri());
        core().callOrAnswer();
        const int in = bob.incoming();
        if (in < 1 || !bob.engine.answerCall(in)) return -1;
        return lineInState(core().currentLineIndex(), kConnected) ? in : -1;
    }

    CoreRig rig;
    FarPhone bob{"bob"};
};

TEST_F(CoreCalls, OutgoingCallIsConnectedEndedAndLogged) {
    const int in = callBob();
    ASSERT_GT(in, 0);
    EXPECT_EQ(core().line(0)->number, "bob");
    EXPECT_FALSE(core().line(0)->incoming);
    EXPECT_EQ(core().settings.lastDialed, bob.uri());
    EXPECT_EQ(core().store.loadSettings().lastDialed, bob.uri());
    EXPECT_EQ(core().dialText(), "");
    rig.clock.now += 12'500;
    EXPECT_EQ(core().viewState().detail.rfind("Line 1: Talking 00:12  bob", 0), 0u) << core().viewState().detail;

    ASSERT_TRUE(bob.engine.hangupCall(in));
    ASSERT_TRUE(slotEmpty(0));
    ASSERT_EQ(core().callLog.entries.size(), 1u);
    const CallLogEntry& entry = core().callLog.entries[0];
    EXPECT_EQ(entry.kind, CallLogOutgoing);
    EXPECT_EQ(entry.number, "bob");
    EXPECT_EQ(entry.duration, 12);
    EXPECT_EQ(core().currentNotice(), "Call ended");
    // The file holds it too.
    EXPECT_EQ(core().store.loadCallLog().size(), 1u);
}

TEST_F(CoreCalls, IncomingCallIsAlertedAnsweredAndHungUp) {
    const int out = farCalls(bob);
    ASSERT_GT(out, 0);
    ASSERT_TRUE(lineInState(0, kIncoming));
    ASSERT_EQ(host().alerts.size(), 1u);
    EXPECT_EQ(host().alerts[0].rfind("incoming ", 0), 0u);
    core().callOrAnswer();
    ASSERT_TRUE(bob.reached(out, CallState::Connected));
    ASSERT_TRUE(lineInState(0, kConnected));
    EXPECT_EQ(host().alerts.back(), "stop");
    core().hangUp();
    ASSERT_TRUE(bob.reached(out, CallState::Terminated));
    ASSERT_TRUE(slotEmpty(0));
    ASSERT_EQ(core().callLog.entries.size(), 1u);
    EXPECT_EQ(core().callLog.entries[0].kind, CallLogIncoming);
    EXPECT_TRUE(host().missed.empty());
}

TEST_F(CoreCalls, HangUpOnARingingCallRejectsWithBusyHere) {
    const int out = farCalls(bob);
    ASSERT_TRUE(lineInState(0, kIncoming));
    core().hangUp();
    ASSERT_TRUE(bob.reached(out, CallState::Terminated));
    EXPECT_EQ(bob.events->lastOf(out).statusCode, 486);
    ASSERT_TRUE(slotEmpty(0));
    EXPECT_EQ(core().callLog.entries.at(0).kind, CallLogMissed);
}

TEST_F(CoreCalls, DoNotDisturbAnswersBusyHere) {
    core().settings.dnd = true;
    const int out = bob.engine.makeCall(rig.uri());
    ASSERT_GT(out, 0);
    ASSERT_TRUE(pumpUntil([&] { return core().callLog.entries.size() == 1; }));
    ASSERT_TRUE(bob.reached(out, CallState::Terminated));
    EXPECT_EQ(bob.events->lastOf(out).statusCode, 486);
    EXPECT_EQ(core().currentNotice(), "Do not disturb: rejected bob");
    EXPECT_EQ(core().line(0), nullptr);
    EXPECT_TRUE(host().alerts.empty());
}

TEST_F(CoreCalls, ThirdCallerHearsBusyWhileBothLinesAreTaken) {
    FarPhone carol("carol");
    FarPhone dave("dave");
    ASSERT_TRUE(carol.started && dave.started);
    ASSERT_GT(callBob(), 0);
    ASSERT_GT(farCalls(carol), 0);
    EXPECT_EQ(core().line(1)->state, kIncoming);
    EXPECT_EQ(core().currentLineIndex(), 0);  // the talk stays current
    const int third = dave.engine.makeCall(rig.uri());
    ASSERT_GT(third, 0);
    // The core rejects on its UI thread, so pump while waiting.
    ASSERT_TRUE(pumpUntil([&] { return dave.events->lastOf(third).state == CallState::Terminated; }));
    EXPECT_EQ(dave.events->lastOf(third).statusCode, 486);
    ASSERT_TRUE(pumpUntil([&] { return core().currentNotice() == "Both lines busy: rejected dave"; }));
}

TEST_F(CoreCalls, AutoAnswerAfterFifteenHundredMilliseconds) {
    core().settings.autoAnswer = true;
    const int out = farCalls(bob);
    ASSERT_TRUE(lineInState(0, kIncoming));
    rig.clock.now += 1499;
    core().tick();
    host().pump();
    EXPECT_EQ(core().line(0)->state, kIncoming);
    rig.clock.now += 1;
    core().tick();
    ASSERT_TRUE(bob.reached(out, CallState::Connected));
    ASSERT_TRUE(lineInState(0, kConnected));
}

TEST_F(CoreCalls, CallerGivingUpLeavesAMissedCall) {
    const int out = farCalls(bob);
    ASSERT_TRUE(lineInState(0, kIncoming));
    ASSERT_TRUE(bob.engine.hangupCall(out));
    ASSERT_TRUE(slotEmpty(0));
    EXPECT_EQ(host().missed, (std::vector<std::string>{"bob"}));
    EXPECT_EQ(core().callLog.entries.at(0).kind, CallLogMissed);
    EXPECT_EQ(host().alerts.back(), "stop");
}

TEST_F(CoreCalls, HoldAndResume) {
    const int in = callBob();
    ASSERT_GT(in, 0);
    core().toggleHold();
    ASSERT_TRUE(pumpUntil([&] { return core().line(0)->onHold; }));
    EXPECT_EQ(core().viewState().lineBadges[0], LineBadgeOnHold);
    EXPECT_TRUE(qvsoftphone::test::waitUntil([&] { return bob.events->lastOf(in).remoteHold; }));
    // Selecting the line of a held call resumes it.
    core().selectLine(0);
    ASSERT_TRUE(pumpUntil([&] { return !core().line(0)->onHold; }));
    EXPECT_EQ(core().viewState().lineBadges[0], LineBadgeTalking);
}

TEST_F(CoreCalls, BlindTransferOrItsRefusal) {
    FarPhone carol("carol");
    ASSERT_TRUE(carol.started);
    ASSERT_GT(callBob(), 0);
    core().transfer();
    ASSERT_TRUE(core().inTransferMode());
    for (char c : carol.uri()) core().pressDigit(c);
    core().transfer();
    ASSERT_FALSE(core().inTransferMode()) << core().currentNotice();
    EXPECT_EQ(core().currentNotice(), "Transferring to " + carol.uri() + "...");
    EXPECT_EQ(core().dialText(), "");
    // Bob is sent on to Carol; the core hears how it went.
    EXPECT_GT(carol.incoming(), 0);
    EXPECT_TRUE(pumpUntil([&] { return core().currentNotice().rfind("Transfer", 0) == 0; }));
}

TEST_F(CoreCalls, DigitsDuringACallReachTheFarEnd) {
    ASSERT_GT(callBob(), 0);
    core().pressDigit('4');
    core().pressDigit('2');
    EXPECT_EQ(core().viewState().display, "42");
    EXPECT_TRUE(qvsoftphone::test::waitUntil([&] { return bob.events->count("dtmf") == 2; }));
}

TEST_F(CoreCalls, RecordingIsNamedAfterTheTimeAndTheNumberAndLogged) {
    // A caller whose number holds characters a file name must not.
    FarPhone odd("+49~30!1");
    ASSERT_TRUE(odd.started);
    const int out = farCalls(odd);
    ASSERT_GT(out, 0);
    core().callOrAnswer();
    ASSERT_TRUE(lineInState(0, kConnected));
    core().toggleRecording();
    ASSERT_TRUE(pumpUntil([&] { return core().isRecording(); })) << core().currentNotice();

    const std::tm t = qvsip::detail::localTime(static_cast<std::time_t>(rig.clock.now / 1000));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &t);
    const auto expected = rig.recordings.path() / (std::string("call_") + stamp + "_+49_30_1.wav");
    const std::string path = core().line(0)->recordingPath;
    EXPECT_EQ(std::filesystem::path(path), expected);
    EXPECT_TRUE(core().viewState().recording);

    core().toggleRecording();
    ASSERT_TRUE(pumpUntil([&] { return !core().isRecording(); }));
    EXPECT_EQ(core().currentNotice(), "Recording saved");
    EXPECT_TRUE(std::filesystem::exists(expected));
    ASSERT_TRUE(odd.engine.hangupCall(out));
    ASSERT_TRUE(slotEmpty(0));
    EXPECT_EQ(core().callLog.entries.at(0).recordingPath, path);
    EXPECT_EQ(core().callLog.entries.at(0).number, "+49~30!1");
}

TEST_F(CoreCalls, RestartLeavesNoGhostLineFromTheEarlierRun) {
    const int in = callBob();
    ASSERT_GT(in, 0);
    // A new account: the lines are logged and dropped, the old run shuts
    // down on the worker and reports its call Disconnecting meanwhile.
    core().start(peerAccount("alice2"));
    EXPECT_EQ(core().line(0), nullptr);
    EXPECT_EQ(core().currentNotice(), "Restarting with the new account...");
    ASSERT_TRUE(bob.reached(in, CallState::Terminated));
    ASSERT_TRUE(pumpUntil([&] { return core().currentNotice().empty(); }));
    host().pump();
    EXPECT_EQ(core().line(0), nullptr);
    EXPECT_EQ(core().line(1), nullptr);
    EXPECT_EQ(core().callLog.entries.size(), 1u);
    EXPECT_EQ(core().statusLine(), "Ready (peer to peer): alice2");
    // The new run's calls count again.
    ASSERT_GT(farCalls(bob), 0);
}

TEST_F(CoreCalls, ExitEndsTheCallsWithoutGhostLinesAndStopsBeforeDestruction) {
    const int in = callBob();
    ASSERT_GT(in, 0);
    core().exit();
    EXPECT_EQ(core().running, nullptr);
    EXPECT_EQ(core().line(0), nullptr);
    EXPECT_EQ(core().statusLine(), "Not started: click Options");
    EXPECT_FALSE(core().store.loadSettings().phoneOn);
    ASSERT_TRUE(bob.reached(in, CallState::Terminated));
    host().pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(core().line(0), nullptr);
    EXPECT_EQ(core().callLog.entries.size(), 1u);
}

TEST(CoreLifecycle, DestroyingRightAfterExitStillEndsTheCall) {
    FarPhone bob("bob");
    ASSERT_TRUE(bob.started);
    int in = -1;
    {
        CoreRig rig;
        ASSERT_TRUE(rig.start());
        rig.core.setDialString(bob.uri());
        rig.core.callOrAnswer();
        in = bob.incoming();
        ASSERT_GT(in, 0);
        ASSERT_TRUE(bob.engine.answerCall(in));
        ASSERT_TRUE(bob.reached(in, CallState::Connected));
        rig.core.exit();
    }
    EXPECT_TRUE(bob.reached(in, CallState::Terminated));
}

TEST(CoreLifecycle, SameAccountTwiceSavesAndDoesNothingElse) {
    CoreRig rig;
    ASSERT_TRUE(rig.start());
    const int changes = rig.host.stateChanges;
    rig.core.showNotice("");
    rig.core.start(peerAccount("alice"));
    rig.host.pump();
    EXPECT_EQ(rig.host.stateChanges, changes);
    EXPECT_EQ(rig.core.currentNotice(), "");
    EXPECT_TRUE(rig.core.store.loadSettings().phoneOn);
    EXPECT_EQ(rig.core.store.loadAccount().user, "alice");
}

TEST(CoreLifecycle, ExitWhileNotStartedOnlyClearsPhoneOn) {
    CoreRig rig;
    rig.core.settings.phoneOn = true;
    const int changes = rig.host.stateChanges;
    rig.core.exit();
    EXPECT_FALSE(rig.core.store.loadSettings().phoneOn);
    EXPECT_EQ(rig.host.stateChanges, changes);
    EXPECT_EQ(rig.core.currentNotice(), "");
}

TEST(CoreLifecycle, ExitWithTheAudioTestOnTurnsItOff) {
    CoreRig rig;
    ASSERT_TRUE(rig.start());
    rig.core.toggleAudioTest();
    rig.core.exit();
    EXPECT_FALSE(rig.core.audioTestOn());
    EXPECT_EQ(rig.core.currentNotice(), "Audio test off");
}

TEST(CoreLifecycle, WithoutAnEngineTheStartSaysSoAndLeavesThePhoneNotStarted) {
    CoreRig rig([](SoftphoneCallback, void*) -> SoftphoneHandle* { return nullptr; });
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        rig.core.start(peerAccount("alice"));
        EXPECT_EQ(rig.core.running, nullptr);
        rig.host.pump();
        EXPECT_EQ(rig.core.currentNotice(), "Start failed: the phone engine could not be created");
        EXPECT_EQ(rig.core.statusLine(), "Not started: click Options");
    }
    // The account and the intent to run stay for the next launch.
    EXPECT_EQ(rig.core.store.loadAccount().user, "alice");
    EXPECT_TRUE(rig.core.store.loadSettings().phoneOn);
}

TEST(CoreLifecycle, PasswordThatCannotBeProtectedIsNotStoredAndTheUserIsTold) {
    CoreRig rig;
    rig.core.store.protect = [](const std::string&) { return std::string(); };
    Account account = peerAccount("alice");
    account.password = "secret";
    rig.core.start(account);
    const std::string notice = "Cannot protect the password: the stored one was kept";
    EXPECT_EQ(rig.core.currentNotice(), notice);
    // The phone still starts with the typed password; the start's result
    // does not wipe the notice.
    ASSERT_TRUE(rig.host.pumpUntil([&] { return sipPortOf(rig.core) != 0; }));
    rig.host.pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(rig.core.currentNotice(), notice);
    EXPECT_NE(rig.core.running, nullptr);
    const auto stored = readBytes(utf8Of(rig.data.path() / "account.txt"));
    EXPECT_EQ(std::string(stored.begin(), stored.end()).find("secret"), std::string::npos);
    // Pressing Start again with the same account tells it again.
    rig.core.showNotice("");
    rig.core.start(account);
    EXPECT_EQ(rig.core.currentNotice(), notice);
}

TEST(CoreLifecycle, LateEventsOfAnEarlierRunAreDropped) {
    CoreRig rig;
    ASSERT_TRUE(rig.start());
    // Raised by the first run, handled after the restart began.
    rig.core.deliverEvent(SoftphoneEventCallState, 1, kDisconnecting, 0, 0, 0, "", "sip:ghost@127.0.0.1", nullptr);
    rig.core.deliverEvent(SoftphoneEventIncomingCall, 2, 0, 0, 0, 0, "sip:ghost@127.0.0.1", nullptr, nullptr);
    rig.core.deliverEvent(SoftphoneEventRegistration, -1, 3, 0, 0, 0, nullptr, nullptr, nullptr);
    rig.core.start(peerAccount("carol"));
    rig.host.pump();
    EXPECT_EQ(rig.core.line(0), nullptr);
    EXPECT_EQ(rig.core.line(1), nullptr);
    EXPECT_TRUE(rig.host.alerts.empty());
    EXPECT_EQ(rig.core.registrationState(), -1);
    // Events of the current run still count, once it is marked.
    ASSERT_TRUE(rig.host.pumpUntil([&] { return rig.core.currentNotice().empty(); }));
    rig.core.deliverEvent(SoftphoneEventCallState, 1, kCalling, 0, 0, 0, "", "sip:real@127.0.0.1", nullptr);
    ASSERT_TRUE(rig.host.pumpUntil([&] { return rig.core.line(0) != nullptr; }));
    EXPECT_EQ(rig.core.line(0)->number, "real");
}

TEST(CoreLifecycle, EventsAfterTheCoreIsGoneAreDropped) {
    TestHost host;
    TempFolder data;
    {
        PhoneCore core(host, utf8Of(data.path()), softphoneCreateVirtual);
        core.deliverEvent(SoftphoneEventDtmf, 1, 0, 0, 0, '5', nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(host.pump(), 1u);
    EXPECT_EQ(host.stateChanges, 0);
}

}  // namespace core_two_engine_test
} // namespace
} // namespace velphone
