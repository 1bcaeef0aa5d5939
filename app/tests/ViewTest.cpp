// The texts and the snapshot the window draws: the notice's 4000 ms, the
// registration status line, the state text of a line, the detail with both
// lines, the number field, the badges and the key flags.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreTestHost.h"

namespace velphone {
namespace {
namespace view_test {

using namespace test;
using namespace line_state;

class View : public testing::Test {
protected:
    void event(int type, int callId, int value1 = 0, int value2 = 0, int flags = 0, std::string text1 = {},
               std::string text2 = {}) {
        core().onEvent(engineEvent(type, callId, value1, value2, flags, 0, std::move(text1), std::move(text2)));
    }
    void state(int callId, int callState, const std::string& uri = "sip:300@example.org") {
        event(SoftphoneEventCallState, callId, callState, 0, 0, {}, uri);
    }
    void registration(int regState, int status = 0, const std::string& reason = {}) {
        event(SoftphoneEventRegistration, -1, regState, status, 0, reason);
    }
    void running(const std::string& user, const std::string& domain) {
        Account account;
        account.user = user;
        account.domain = domain;
        core().running = std::make_unique<Account>(account);
    }
    PhoneCore& core() { return rig.core; }
    void advance(int64_t ms) { rig.clock.now += ms; }

    CoreRig rig;
};

TEST_F(View, NoticeLastsFourThousandMilliseconds) {
    core().showNotice("hello");
    advance(3999);
    EXPECT_EQ(core().currentNotice(), "hello");
    advance(1);
    EXPECT_EQ(core().currentNotice(), "");
    core().showNotice("again");
    core().showNotice("newer");
    EXPECT_EQ(core().currentNotice(), "newer");
}

TEST_F(View, StatusLine) {
    EXPECT_EQ(core().statusLine(), "Not started: click Options");
    running("alice", "example.org");
    EXPECT_EQ(core().statusLine(), "Registering alice@example.org...");
    struct Case { int state; int status; const char* reason; const char* text; };
    const Case cases[] = {
        {0, 0, "", "Not registered"},
        {1, 0, "", "Registering alice@example.org..."},
        {2, 200, "OK", "\xE2\x97\x8F Registered alice@example.org"},
        {3, 0, "", "Un-registering..."},
        {4, 403, "Forbidden", "Registration failed: 403 Forbidden"},
        {-1, 0, "", "Registering alice@example.org..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        registration(c.state, c.status, c.reason);
        EXPECT_EQ(core().statusLine(), c.text);
        EXPECT_EQ(core().viewState().status, c.text);
    }
    running("bob", "");
    for (int regState : {-1, 0, 2, 4}) {
        registration(regState, 500, "x");
        EXPECT_EQ(core().statusLine(), "Ready (peer to peer): bob");
    }
}

TEST_F(View, LineStateTextsAndBadges) {
    struct Case { int state; int flags; const char* text; int badge; bool blinks; };
    const Case cases[] = {
        {kCalling, 0, "Calling", LineBadgeCalling, true},
        {kProceeding, 0, "Calling", LineBadgeCalling, true},
        {kRinging, 0, "Ringing", LineBadgeCalling, true},
        {kIncoming, 0, "Incoming call from", LineBadgeIncoming, true},
        {kConnected, 0, "Talking 00:42", LineBadgeTalking, false},
        {kConnected, 1, "On hold 00:42", LineBadgeOnHold, true},
        {kConnected, 2, "Held by peer 00:42", LineBadgeHeldByPeer, false},
        {kConnected, 3, "On hold 00:42", LineBadgeOnHold, true},
        {kConnected, 4, "Talking 00:42 SRTP", LineBadgeTalking, false},
        {kDisconnecting, 0, "Ending", LineBadgeIdle, false},
    };
    int id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        state(id, kConnected);
        advance(42'000);
        state(id, c.state);
        event(SoftphoneEventCallUpdated, id, 0, 0, c.flags);
        ASSERT_NE(core().line(0), nullptr);
        EXPECT_EQ(core().lineStateText(*core().line(0)), c.text);
        const PhoneViewState view = core().viewState();
        EXPECT_EQ(view.lineBadges[0], c.badge);
        EXPECT_EQ(lineBadgeBlinks(view.lineBadges[0]), c.blinks);
        state(id, kTerminated);
        ++id;
    }
    EXPECT_EQ(core().viewState().lineBadges[0], LineBadgeIdle);
    EXPECT_FALSE(lineBadgeBlinks(LineBadgeIdle));
}

TEST_F(View, TalkTimeFromAnHourUp) {
    state(1, kConnected);
    advance(3'723'000);
    EXPECT_EQ(core().lineStateText(*core().line(0)), "Talking 1:02:03");
}

TEST_F(View, DetailWithBothLinesAndTheNotice) {
    EXPECT_EQ(core().viewState().detail, "Line 1: idle");
    state(1, kConnected, "sip:300@example.org");
    event(SoftphoneEventIncomingCall, 2, 0, 0, 0, "sip:301@example.org", "Zoe");
    core().showNotice("");
    EXPECT_EQ(core().viewState().detail,
              "Line 1: Talking 00:00  300\nLine 2: Incoming call from  Zoe  (click 2)");
    core().showNotice("Hi");
    EXPECT_EQ(core().viewState().detail,
              "Line 1: Talking 00:00  300\nLine 2: Incoming call from  Zoe  (click 2)\nHi");
    core().selectLine(1);
    core().showNotice("");
    EXPECT_EQ(core().viewState().detail, "Line 2: Incoming call from  Zoe\nLine 1: Talking 00:00  300");
}

// The view cuts a long caller inside its row: each line's row names the caller
// between its fixed lead and tail, and the snapshot keeps the caller whole.
TEST_F(View, RowsNameEachCallerBetweenTheRowsLeadAndTail) {
    const std::string company(95, 'C');
    event(SoftphoneEventIncomingCall, 1, 0, 0, 0, "sip:300@example.org", company);
    state(1, kConnected, "sip:300@example.org");
    event(SoftphoneEventIncomingCall, 2, 0, 0, 0, "sip:301@example.org", "Zoe");
    core().showNotice("Hi");
    const PhoneViewState view = core().viewState();
    const std::vector<DetailRow> rows = {
        {"Line 1: Talking 00:00  ", company, "", true},
        {"Line 2: Incoming call from  ", "Zoe", "  (click 2)", true},
        {"Hi", "", "", false},
    };
    EXPECT_EQ(view.rows, rows);
    EXPECT_EQ(view.detail, joinRows(rows));
    EXPECT_EQ(view.detail, "Line 1: Talking 00:00  " + company + "\nLine 2: Incoming call from  Zoe  (click 2)\nHi");

    core().selectLine(1);
    core().showNotice("");
    const std::vector<DetailRow> swapped = {
        {"Line 2: Incoming call from  ", "Zoe", "", true},
        {"Line 1: Talking 00:00  ", company, "", true},
    };
    EXPECT_EQ(core().viewState().rows, swapped);
}

TEST_F(View, RowsOfAnIdlePhoneAndTheRedialHint) {
    core().settings.lastDialed = "555";
    const std::vector<DetailRow> rows = {{"Line 1: idle", "", "", true}, {"Dial key redials 555", "", "", false}};
    EXPECT_EQ(core().viewState().rows, rows);
}

TEST_F(View, RedialHintOnlyWithoutNoticeCallAndDialString) {
    core().settings.lastDialed = "555";
    EXPECT_EQ(core().viewState().detail, "Line 1: idle\nDial key redials 555");
    core().showNotice("Notice");
    EXPECT_EQ(core().viewState().detail, "Line 1: idle\nNotice");
    advance(4000);
    core().setDialString("7");
    EXPECT_EQ(core().viewState().detail, "Line 1: idle");
}

TEST_F(View, DisplayShowsTransferArrowDialStringOrDtmf) {
    EXPECT_EQ(core().viewState().display, "");
    state(1, kConnected);
    core().pressDigit('4');  // sent as DTMF: the engine refuses, the digit still shows
    EXPECT_EQ(core().viewState().display, "4");
    core().transfer();
    ASSERT_TRUE(core().inTransferMode());
    EXPECT_EQ(core().viewState().display, "\xE2\x86\x92");
    core().pressDigit('9');
    EXPECT_EQ(core().viewState().display, "\xE2\x86\x92" "9");
    core().hangUp();
    EXPECT_EQ(core().viewState().display, "4");
}

TEST_F(View, BadgesAndFlags) {
    core().settings.dnd = true;
    core().settings.autoAnswer = true;
    core().setMicMuted(true);
    PhoneViewState view = core().viewState();
    EXPECT_EQ(view.badges, "DND AA MIC OFF");
    EXPECT_TRUE(view.autoAnswerOrDnd);
    EXPECT_TRUE(view.micMuted);
    core().setSpeakerMuted(true);
    event(SoftphoneEventRecording, -1, 1, 0, 0, "/r.wav");
    core().settings.dnd = false;
    core().settings.autoAnswer = false;
    core().setMicMuted(false);
    view = core().viewState();
    EXPECT_EQ(view.badges, "REC SPK OFF");
    EXPECT_TRUE(view.recording);
    EXPECT_FALSE(view.autoAnswerOrDnd);

    EXPECT_TRUE(view.canCall);
    EXPECT_FALSE(view.hasCall);
    EXPECT_FALSE(view.canHold);
    event(SoftphoneEventIncomingCall, 1, 0, 0, 0, "sip:1@x");
    view = core().viewState();
    EXPECT_TRUE(view.canCall);
    EXPECT_TRUE(view.hasCall);
    EXPECT_FALSE(view.canTransfer);
    state(1, kConnected);
    view = core().viewState();
    EXPECT_FALSE(view.canCall);
    EXPECT_TRUE(view.canHold);
    EXPECT_TRUE(view.canTransfer);
    EXPECT_EQ(view.micLevel, 50);
    core().setMicLevel(80);
    EXPECT_EQ(core().viewState().micLevel, 80);
}

TEST_F(View, TickBlinks) {
    EXPECT_TRUE(core().viewState().blinkOn);
    core().tick();
    EXPECT_FALSE(core().viewState().blinkOn);
    core().tick();
    EXPECT_TRUE(core().viewState().blinkOn);
}

// The window repaints on a tick only when the page would look different.
TEST_F(View, TicksRepaintOnlyWhatMoves) {
    auto afterTick = [&](int64_t ms) {
        const PhoneViewState before = core().viewState();
        advance(ms);
        core().tick();
        return looksAlike(before, core().viewState());
    };
    EXPECT_TRUE(afterTick(500)) << "an idle phone";
    state(1, kConnected);
    EXPECT_TRUE(afterTick(400)) << "a call within its second";
    EXPECT_FALSE(afterTick(700)) << "the talk time moved on";
    core().showNotice("Hi");
    advance(600);
    EXPECT_FALSE(afterTick(4000)) << "the notice went";
    event(SoftphoneEventCallUpdated, 1, 0, 0, 1);
    EXPECT_FALSE(afterTick(0)) << "a held line blinks";
    event(SoftphoneEventCallUpdated, 1, 0, 0, 0);
    EXPECT_TRUE(afterTick(0)) << "taken off hold, within its second";

    PhoneViewState a;
    PhoneViewState b = a;
    b.blinkOn = !a.blinkOn;
    EXPECT_TRUE(looksAlike(a, b));
    a.recording = b.recording = true;
    EXPECT_FALSE(looksAlike(a, b)) << "the record key blinks";
    b = a;
    b.micLevel = a.micLevel + 1;
    EXPECT_FALSE(looksAlike(a, b));
}

}  // namespace view_test
} // namespace
} // namespace velphone
