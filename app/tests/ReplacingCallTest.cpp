// A call that replaces one of the person's calls (an attended transfer's INVITE
// with Replaces, which the engine answers by itself), driven by engine events
// handed to the UI-thread handler: it takes the replaced call's line, is never
// refused, alerted or missed as a new call, and the replaced call is logged as
// it ended.

#include <gtest/gtest.h>

#include "CoreTestHost.h"

namespace velphone {
namespace {
namespace replacing_call_test {

using namespace test;
using namespace line_state;

class ReplacingCall : public testing::Test {
protected:
    void event(int type, int callId, int value1 = 0, int value2 = 0, int flags = 0) {
        core().onEvent(engineEvent(type, callId, value1, value2, flags));
    }
    void incoming(int callId, const std::string& uri, int replaces = -1) {
        EngineEvent e = engineEvent(SoftphoneEventIncomingCall, callId, 0, 0, 0, 0, uri);
        e.replacesCallId = replaces;
        core().onEvent(e);
    }
    void state(int callId, int callState, int status = 0, const std::string& uri = "sip:300@example.org") {
        core().onEvent(engineEvent(SoftphoneEventCallState, callId, callState, status, 0, 0, {}, uri));
    }
    void hold(int callId) { event(SoftphoneEventCallUpdated, callId, 0, 0, 1); }
    // An incoming call the person answered.
    void talk(int callId, const std::string& uri) {
        incoming(callId, uri);
        state(callId, kConnected);
    }
    bool alerted(int callId) const {
        const std::string prefix = "incoming " + std::to_string(callId) + " ";
        for (const auto& alert : rig.host.alerts)
            if (alert.rfind(prefix, 0) == 0) return true;
        return false;
    }
    PhoneCore& core() { return rig.core; }
    void advance(int64_t ms) { rig.clock.now += ms; }

    CoreRig rig;
};

// Anna (call 1) on hold on one line, Xavier (call 2) talking on the other;
// Xavier hands the person over to Yvonne (call 3).
TEST_F(ReplacingCall, TakesTheReplacedCallsLineConnectedAndLogsTheReplacedCallAsAnswered) {
    struct Case {
        const char* name;
        int xavierSlot;  // 0: line 1, 1: line 2
        bool annaOnOtherLine;
        bool dnd;
    };
    const Case cases[] = {
        {"line 2 with line 1 held", 1, true, false},
        {"line 2 with line 1 held, do not disturb", 1, true, true},
        {"line 2 with line 1 free", 1, false, false},
        {"line 1 with line 2 held", 0, true, false},
        {"line 1 with line 2 held, do not disturb", 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreRig fresh;
        PhoneCore& phone = fresh.core;
        const auto send = [&](EngineEvent e) { phone.onEvent(e); };
        const auto callState = [&](int id, int s, int status = 0) {
            send(engineEvent(SoftphoneEventCallState, id, s, status, 0, 0, {}, "sip:x@example.org"));
        };
        const auto ringIn = [&](int id, const std::string& uri, int replaces = -1, const std::string& display = {}) {
            EngineEvent e = engineEvent(SoftphoneEventIncomingCall, id, 0, 0, 0, 0, uri, display);
            e.replacesCallId = replaces;
            send(e);
        };
        // Xavier comes in on his slot: with Anna there the other slot is
        // hers; without her, a first call on slot 0 that ends moves him on.
        if (c.xavierSlot == 1) {
            ringIn(1, "sip:anna@example.org");
            callState(1, kConnected);
            ringIn(2, "sip:xavier@example.org");
            callState(2, kConnected);
            if (!c.annaOnOtherLine) callState(1, kTerminated, 200);
        } else {
            ringIn(2, "sip:xavier@example.org");
            callState(2, kConnected);
            ringIn(1, "sip:anna@example.org");
            callState(1, kConnected);
        }
        if (c.annaOnOtherLine) send(engineEvent(SoftphoneEventCallUpdated, 1, 0, 0, 1));
        phone.selectLine(c.xavierSlot);
        const int annaSlot = 1 - c.xavierSlot;
        ASSERT_EQ(phone.slotOf(2), c.xavierSlot);
        ASSERT_EQ(phone.slotOf(1), c.annaOnOtherLine ? annaSlot : -1);
        const size_t logged = phone.callLog.entries.size();
        const size_t alerts = fresh.host.alerts.size();
        phone.settings.dnd = c.dnd;
        fresh.clock.now += 30'000;

        ringIn(3, "\"Yvonne\" <sip:yvonne@example.org>", 2, "Yvonne");
        callState(3, kConnected);
        callState(2, kDisconnecting);
        callState(2, kTerminated, 200);

        const CallLine* yvonne = phone.line(c.xavierSlot);
        ASSERT_NE(yvonne, nullptr);
        EXPECT_EQ(yvonne->callId, 3);
        EXPECT_EQ(yvonne->state, kConnected);
        EXPECT_TRUE(yvonne->incoming);
        EXPECT_EQ(yvonne->number, "yvonne");
        EXPECT_EQ(yvonne->name, "Yvonne");
        EXPECT_EQ(yvonne->answeredAt, fresh.clock.now);
        EXPECT_EQ(phone.currentLineIndex(), c.xavierSlot);
        if (c.annaOnOtherLine) {
            ASSERT_NE(phone.line(annaSlot), nullptr);
            EXPECT_EQ(phone.line(annaSlot)->callId, 1);
        } else {
            EXPECT_EQ(phone.line(annaSlot), nullptr);
        }
        // Xavier's call is logged as the answered call it was; Yvonne's is
        // neither refused, alerted nor missed.
        ASSERT_EQ(phone.callLog.entries.size(), logged + 1);
        const CallLogEntry& xavier = phone.callLog.entries[0];
        EXPECT_EQ(xavier.number, "xavier");
        EXPECT_EQ(xavier.kind, CallLogIncoming);
        EXPECT_EQ(xavier.duration, 30);
        EXPECT_EQ(fresh.host.alerts.size(), alerts);
        EXPECT_TRUE(fresh.host.missed.empty());
        EXPECT_EQ(phone.currentNotice().find("rejected"), std::string::npos) << phone.currentNotice();

        // Yvonne's call ends as an answered call of its own.
        fresh.clock.now += 12'000;
        callState(3, kTerminated, 200);
        EXPECT_EQ(phone.line(c.xavierSlot), nullptr);
        ASSERT_EQ(phone.callLog.entries.size(), logged + 2);
        EXPECT_EQ(phone.callLog.entries[0].number, "yvonne");
        EXPECT_EQ(phone.callLog.entries[0].kind, CallLogIncoming);
        EXPECT_EQ(phone.callLog.entries[0].duration, 12);
        EXPECT_TRUE(fresh.host.missed.empty());
    }
}

// The person's own call, still ringing at the far end, picked up from
// elsewhere (RFC 3891 allows replacing an early dialog we started).
TEST_F(ReplacingCall, ACallReplacingOurRingingCallTakesItsLine) {
    state(5, kCalling, 0, "sip:400@example.org");
    state(5, kRinging, 180, "sip:400@example.org");
    incoming(6, "sip:401@example.org", 5);
    EXPECT_EQ(core().line(0)->callId, 5);  // until the new call connects
    state(6, kConnected);
    state(5, kTerminated, 487);
    ASSERT_NE(core().line(0), nullptr);
    EXPECT_EQ(core().line(0)->callId, 6);
    EXPECT_EQ(core().line(0)->state, kConnected);
    EXPECT_EQ(core().line(1), nullptr);
    ASSERT_EQ(core().callLog.entries.size(), 1u);
    EXPECT_EQ(core().callLog.entries[0].number, "400");
    EXPECT_EQ(core().callLog.entries[0].kind, CallLogOutgoing);
    EXPECT_EQ(core().callLog.entries[0].duration, 0);
    EXPECT_FALSE(alerted(6));
}

// The replaced call ends before its replacement connected (the far end hung
// up, or the person did, while the answer waited): the user agent declines
// the replacement, which has nothing left to take over. The line ends as the
// call did, and the declined call leaves no line, entry, alert or notice.
TEST_F(ReplacingCall, AReplacedCallThatEndsFirstEndsItsLineAsAnyCall) {
    const bool personHangsUp[] = {false, true};
    for (const bool byPerson : personHangsUp) {
        SCOPED_TRACE(byPerson ? "the person hangs up" : "the far end hangs up");
        CoreRig fresh;
        PhoneCore& phone = fresh.core;
        const auto callState = [&](int id, int s, int status = 0, const std::string& reason = {}) {
            phone.onEvent(engineEvent(SoftphoneEventCallState, id, s, status, 0, 0, reason, "sip:x@example.org"));
        };
        EngineEvent anna = engineEvent(SoftphoneEventIncomingCall, 1, 0, 0, 0, 0, "sip:anna@example.org");
        phone.onEvent(anna);
        callState(1, kConnected);
        phone.onEvent(engineEvent(SoftphoneEventCallUpdated, 1, 0, 0, 1));
        EngineEvent xavier = engineEvent(SoftphoneEventIncomingCall, 2, 0, 0, 0, 0, "sip:xavier@example.org");
        phone.onEvent(xavier);
        callState(2, kConnected);
        phone.selectLine(1);
        EngineEvent yvonne = engineEvent(SoftphoneEventIncomingCall, 3, 0, 0, 0, 0, "sip:yvonne@example.org");
        yvonne.replacesCallId = 2;
        const size_t alerts = fresh.host.alerts.size();
        phone.onEvent(yvonne);

        if (byPerson) callState(2, kDisconnecting);
        callState(2, kTerminated, 200);
        EXPECT_EQ(phone.line(1), nullptr);
        EXPECT_EQ(phone.currentLineIndex(), 0);
        EXPECT_EQ(phone.currentNotice(), "Call ended");
        ASSERT_EQ(phone.callLog.entries.size(), 1u);
        EXPECT_EQ(phone.callLog.entries[0].number, "xavier");
        EXPECT_EQ(phone.callLog.entries[0].kind, CallLogIncoming);

        callState(3, kTerminated, 603, "Decline");
        EXPECT_EQ(phone.line(1), nullptr);
        ASSERT_NE(phone.line(0), nullptr);
        EXPECT_EQ(phone.line(0)->callId, 1);
        EXPECT_EQ(phone.callLog.entries.size(), 1u);
        EXPECT_EQ(phone.currentNotice(), "Call ended");
        EXPECT_TRUE(fresh.host.missed.empty());
        EXPECT_EQ(fresh.host.alerts.size(), alerts);
    }
}

// The user agent gives up on the replacing call before it connects (no
// answer could be sent, the caller cancelled): the call it was to replace
// keeps its line, and nothing is logged for the one that never came.
TEST_F(ReplacingCall, AReplacementThatNeverConnectsLeavesTheReplacedCallOnItsLine) {
    talk(2, "sip:xavier@example.org");
    incoming(3, "sip:yvonne@example.org", 2);
    state(3, kTerminated, 487);
    ASSERT_NE(core().line(0), nullptr);
    EXPECT_EQ(core().line(0)->callId, 2);
    EXPECT_EQ(core().line(0)->state, kConnected);
    EXPECT_TRUE(core().callLog.entries.empty());
    EXPECT_TRUE(rig.host.missed.empty());
    // Xavier's own end still empties the line.
    state(2, kTerminated, 200);
    EXPECT_EQ(core().line(0), nullptr);
    EXPECT_EQ(core().callLog.entries.size(), 1u);
}

// A replaced call that has ended (or never had a line) leaves a free slot:
// the replacing call takes it without ringing, and with both lines taken by
// other calls it is ended, not left talking on no line.
TEST_F(ReplacingCall, AReplacedCallWithoutALine) {
    talk(1, "sip:anna@example.org");
    hold(1);
    incoming(3, "sip:yvonne@example.org", 9);
    ASSERT_NE(core().line(1), nullptr);
    EXPECT_EQ(core().line(1)->callId, 3);
    EXPECT_EQ(core().currentLineIndex(), 1);
    EXPECT_FALSE(alerted(3));
    state(3, kConnected);
    EXPECT_EQ(core().line(1)->state, kConnected);
    // A later report of call 9 is no line's.
    state(9, kDisconnecting);
    EXPECT_EQ(core().slotOf(9), -1);
    EXPECT_TRUE(core().callLog.entries.empty());

    incoming(4, "sip:zoe@example.org", 8);
    EXPECT_EQ(core().slotOf(4), -1);
    EXPECT_EQ(core().currentNotice(), "Both lines busy: rejected zoe");
    EXPECT_TRUE(core().callLog.entries.empty());
    state(4, kTerminated, 200);
    EXPECT_TRUE(core().callLog.entries.empty());
    EXPECT_TRUE(rig.host.missed.empty());
}

// A replacing call that took a free line and ended before it connected (the
// caller gave up, the engine's answer was never acknowledged) rang nowhere
// and was no call of the person's: no recent call, no missed-call notice, no
// alert, and its line is free again.
TEST_F(ReplacingCall, AReplacementOnAFreeLineThatNeverConnectedIsNoMissedCall) {
    struct Case { const char* name; bool besideHeldCall; bool disconnectingFirst; int status; };
    const Case cases[] = {
        {"no other call, the caller cancels", false, false, 487},
        {"no other call, the answer is never acknowledged", false, true, 408},
        {"beside a held call, the caller cancels", true, false, 487},
        {"beside a held call, ended while disconnecting", true, true, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreRig fresh;
        PhoneCore& phone = fresh.core;
        const auto callState = [&](int id, int s, int status = 0) {
            phone.onEvent(engineEvent(SoftphoneEventCallState, id, s, status, 0, 0, {}, "sip:yvonne@example.org"));
        };
        if (c.besideHeldCall) {
            phone.onEvent(engineEvent(SoftphoneEventIncomingCall, 1, 0, 0, 0, 0, "sip:anna@example.org"));
            callState(1, kConnected);
            phone.onEvent(engineEvent(SoftphoneEventCallUpdated, 1, 0, 0, 1));
        }
        const size_t alerts = fresh.host.alerts.size();
        EngineEvent yvonne = engineEvent(SoftphoneEventIncomingCall, 3, 0, 0, 0, 0, "sip:yvonne@example.org");
        yvonne.replacesCallId = 9;  // ended already: it has no line
        phone.onEvent(yvonne);
        const int slot = phone.slotOf(3);
        ASSERT_EQ(slot, c.besideHeldCall ? 1 : 0);

        if (c.disconnectingFirst) callState(3, kDisconnecting);
        callState(3, kTerminated, c.status);
        EXPECT_EQ(phone.line(slot), nullptr);
        EXPECT_TRUE(phone.callLog.entries.empty());
        EXPECT_TRUE(fresh.host.missed.empty());
        EXPECT_EQ(fresh.host.alerts.size(), alerts);
        if (c.besideHeldCall) {
            ASSERT_NE(phone.line(0), nullptr);
            EXPECT_EQ(phone.line(0)->callId, 1);
        }
    }
}

// An INVITE whose Replaces names no call of ours is refused by the user agent
// and never reported; a call reported without one is a new call as before.
TEST_F(ReplacingCall, ANewCallIsStillRefusedWhenBothLinesAreTaken) {
    talk(1, "sip:anna@example.org");
    talk(2, "sip:xavier@example.org");
    incoming(3, "sip:yvonne@example.org");
    EXPECT_EQ(core().currentNotice(), "Both lines busy: rejected yvonne");
    ASSERT_EQ(core().callLog.entries.size(), 1u);
    EXPECT_EQ(core().callLog.entries[0].kind, CallLogMissed);
}

}  // namespace replacing_call_test
} // namespace
} // namespace velphone
