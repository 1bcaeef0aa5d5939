// The user's keys against a core whose engine is not started, with the lines
// made by engine events handed straight to the UI-thread handler: the
// refusals and their notices, the dial string, DTMF routing, transfer mode,
// the voicemail key's slot choice, the microphone level and line selection.

#include <gtest/gtest.h>

#include "CoreTestHost.h"

namespace velphone {
namespace {
namespace actions_test {

using namespace test;
using namespace line_state;

// Each test gets its own fixture and with it a new CoreRig. The helpers play the engine's part by
// passing events to onEvent, so a test can put a line in a given state without placing a call.
class Actions : public testing::Test {
protected:
    // The call id ties events together: a later state with the same id moves the same call on,
    // while a new id takes another line.
    void state(int callId, int callState, const std::string& uri = "sip:300@example.org") {
        core().onEvent(engineEvent(SoftphoneEventCallState, callId, callState, 0, 0, 0, {}, uri));
    }
    void held(int callId) { core().onEvent(engineEvent(SoftphoneEventCallUpdated, callId, 0, 0, 1)); }
    PhoneCore& core() { return rig.core; }
    TestHost& host() { return rig.host; }

    CoreRig rig;
};

TEST_F(Actions, CallKeyWithNothingToDial) {
    core().callOrAnswer();
    EXPECT_EQ(core().currentNotice(), "Type a number first");
}

TEST_F(Actions, CallKeyWhileNotStarted) {
    // The last dialled number stands in for the empty dial string, so the key gets past "Type a
    // number first" and meets the next refusal.
    core().settings.lastDialed = "123";
    core().callOrAnswer();
    EXPECT_EQ(core().currentNotice(), "Not started: click Options and Start");
    // A refused call must not leave a line occupied.
    EXPECT_EQ(core().line(0), nullptr);
}

TEST_F(Actions, CallKeyDoesNothingOnACallingOrConnectedLine) {
    for (int s : {kCalling, kConnected}) {
        state(1, s);
        // Cleared so that the check below can only see a notice raised by the key itself.
        core().showNotice("");
        core().setDialString("9");
        core().callOrAnswer();
        EXPECT_EQ(core().currentNotice(), "");
        EXPECT_EQ(core().dialText(), "9");
        EXPECT_EQ(core().line(0)->callId, 1);
    }
}

TEST_F(Actions, DigitsGoToDtmfOnlyOnATalkingLine) {
    core().pressDigit('1');
    EXPECT_EQ(core().dialText(), "1");
    state(1, kConnected);
    core().pressDigit('2');
    core().pressDigit('+');  // dropped during a call
    core().pressDigit('#');
    EXPECT_EQ(core().dialText(), "1");
    EXPECT_EQ(core().dtmfText(), "2#");
    // On hold the digits go to the dial string again, so the 3 joins the 1 typed before the call,
    // and the digits already sent stay as shown.
    held(1);
    core().pressDigit('3');
    EXPECT_EQ(core().dialText(), "13");
    EXPECT_EQ(core().dtmfText(), "2#");
}

TEST_F(Actions, TheDialStringAndTheShownDigitsStopAtTheirCap) {
    for (size_t i = 0; i < kMaxDialLength + 10; ++i) core().pressDigit('7');
    EXPECT_EQ(core().dialText(), std::string(kMaxDialLength, '7'));
    // A paste over the cap is cut, and never inside a character.
    core().setDialString(std::string(kMaxDialLength - 1, '1') + "\xC3\xA9" + "2");
    // The accented letter takes two bytes and only one is left under the cap, so it is dropped
    // whole. The 2 behind it must not move up into the gap.
    EXPECT_EQ(core().dialText(), std::string(kMaxDialLength - 1, '1'));
    state(1, kConnected);
    // Alternating digits let back() tell which end was cut. The last index is kMaxDialLength + 9,
    // so expecting a 1 relies on an even cap.
    for (size_t i = 0; i < kMaxDialLength + 10; ++i) core().pressDigit(i % 2 ? '1' : '2');
    EXPECT_EQ(core().dtmfText().size(), kMaxDialLength);
    EXPECT_EQ(core().dtmfText().back(), '1');  // the latest digit is the last shown
}

TEST_F(Actions, EditingTheDialString) {
    const int before = host().stateChanges;
    core().pressDigit('+');
    core().pressDigit('4');
    core().pressDigit('9');
    core().backspace();
    EXPECT_EQ(core().dialText(), "+4");
    core().clearDialString();
    EXPECT_EQ(core().dialText(), "");
    core().backspace();
    core().setDialString("bob@example.org");
    EXPECT_EQ(core().dialText(), "bob@example.org");
    // Seven edits, seven redraws: three digits, two backspaces, one clear and one paste. The
    // backspace on an empty string counts too.
    EXPECT_EQ(host().stateChanges, before + 7);
    core().hangUp();  // no call: clears the dial string
    EXPECT_EQ(core().dialText(), "");
}

TEST_F(Actions, APastedTextLosesTheBlanksAroundItOnly) {
    struct Case { std::string pasted; std::string kept; };
    // The blanks trimmed at the ends include Unicode spaces such as no-break, thin and ideographic
    // ones. Blanks between characters stay, an en dash is no blank, and a paste of blanks alone
    // leaves nothing.
    const Case cases[] = {
        {"\u00A0+44 20 7946 0958\u202F", "+44 20 7946 0958"},
        {"\u2009 \u00A0bob@example.org\u00A0 \t", "bob@example.org"},
        {"\u3000tel:+44-20-7946-0958\u2007", "tel:+44-20-7946-0958"},
        {"\u200A+353 1 234 5678\u200A", "+353 1 234 5678"},
        {"Anna\u00A0Berg", "Anna\u00A0Berg"},
        {"\u2013 12 \u2013", "\u2013 12 \u2013"},
        {"\u00A0\u202F", ""},
    };
    for (const Case& c : cases) {
        // All cases share one assertion, so the trace is what names the failing input.
        SCOPED_TRACE(c.pasted);
        core().setDialString(c.pasted);
        EXPECT_EQ(core().dialText(), c.kept);
    }
}

TEST_F(Actions, HoldOnlyDuringACall) {
    core().toggleHold();
    EXPECT_EQ(core().currentNotice(), "Hold works during a call");
    // A ringing line is not yet a call that can be held, so the same refusal must come again.
    state(1, kRinging);
    core().showNotice("");
    core().toggleHold();
    EXPECT_EQ(core().currentNotice(), "Hold works during a call");
}

TEST_F(Actions, TransferInTwoPresses) {
    core().transfer();
    EXPECT_EQ(core().currentNotice(), "Transfer works during a call");
    EXPECT_FALSE(core().inTransferMode());

    state(1, kConnected);
    // Text typed before the first press is dropped, so an old number cannot become the transfer
    // target by accident.
    core().setDialString("12");
    core().transfer();
    EXPECT_TRUE(core().inTransferMode());
    EXPECT_EQ(core().dialText(), "");
    EXPECT_EQ(core().currentNotice(), "Type the number, then press Transfer again (Hang up cancels)");
    // Pressing again with no number asks for one and stays in the mode.
    core().transfer();
    EXPECT_EQ(core().currentNotice(), "Type the number to transfer to");
    EXPECT_TRUE(core().inTransferMode());
    // Hang up cancels the transfer, not the call.
    core().pressDigit('7');
    core().hangUp();
    EXPECT_FALSE(core().inTransferMode());
    EXPECT_EQ(core().dialText(), "");
    ASSERT_NE(core().line(0), nullptr);
}

TEST_F(Actions, TransferTheEngineRefusesKeepsTheModeAndTheNumber) {
    // The engine is not started: it refuses, and no REFER goes out.
    state(1, kConnected);
    core().transfer();
    core().pressDigit('7');
    core().pressDigit('7');
    core().transfer();
    // The refusal leaves mode and number in place, so the person can correct the number or press
    // again.
    EXPECT_EQ(core().currentNotice(), "Transfer failed: cannot transfer to 77");
    EXPECT_TRUE(core().inTransferMode());
    EXPECT_EQ(core().dialText(), "77");
    // Transfer mode puts an arrow before the number. The literal is split because the 7s would
    // otherwise be read as more hex digits of the last escape.
    EXPECT_EQ(core().viewState().display, "\xE2\x86\x92" "77");
}

TEST_F(Actions, TransferModeEndsWithTheCallOrAnotherLine) {
    state(1, kConnected);
    core().transfer();
    core().selectLine(1);
    EXPECT_FALSE(core().inTransferMode());
    core().selectLine(0);
    core().transfer();
    // Setting the whole dial string ends the mode, unlike pressDigit, which types the transfer
    // number.
    core().setDialString("5");
    EXPECT_FALSE(core().inTransferMode());
    core().transfer();
    state(1, kTerminated);
    EXPECT_FALSE(core().inTransferMode());
}

TEST_F(Actions, RecordingNeedsAConnectedCall) {
    state(1, kRinging);
    core().toggleRecording();
    EXPECT_EQ(core().currentNotice(), "Recording works during a call");
    state(1, kConnected);
    // Removing the folder first shows that toggleRecording creates it before the engine is asked
    // to record.
    std::filesystem::remove_all(rig.recordings.path());
    core().toggleRecording();
    // The engine is not started, so it cannot record; the folder was made.
    EXPECT_EQ(core().currentNotice(), "Cannot start recording");
    EXPECT_TRUE(std::filesystem::is_directory(rig.recordings.path()));
}

TEST_F(Actions, RecordingWithoutAFolderStartsNothing) {
    TestHost noFolder;
    // This local core hides the fixture's core() and uses a host given no recordings folder; only
    // the data folder comes from the rig.
    PhoneCore core(noFolder, utf8Of(rig.data.path()), softphoneCreateVirtual);
    core.onEvent(engineEvent(SoftphoneEventCallState, 1, kConnected));
    core.toggleRecording();
    EXPECT_EQ(core.currentNotice(), "Cannot start recording");
}

TEST_F(Actions, VoicemailKey) {
    core().callVoicemail();
    EXPECT_EQ(core().currentNotice(), "Set the voicemail number under Options");

    // The number the server announced serves when none is set.
    core().onEvent(engineEvent(SoftphoneEventVoicemail, -1, 0, 0, 0, 0, "sip:*97@example.org"));
    state(1, kConnected);
    core().callVoicemail();
    EXPECT_EQ(core().currentLineIndex(), 1);
    EXPECT_EQ(core().currentNotice(), "Not started: click Options and Start");

    // The stored account's number counts, and with both lines taken nothing is dialled.
    Account account;
    account.user = "alice";
    account.voicemail = "800";
    core().store.saveAccount(account);
    // Call 2 takes the remaining line. The engine is still not started, so the busy notice below
    // also shows that a free line is sought before that is checked.
    state(2, kConnected);
    core().callVoicemail();
    EXPECT_EQ(core().currentNotice(), "Both lines are busy");
}

TEST_F(Actions, MicLevelIsClampedAndSaved) {
    const int before = host().stateChanges;
    core().setMicLevel(150);
    EXPECT_EQ(core().settings.micLevel, 100);
    // Reading the file again shows that the clamped value was stored, not the 150 passed in.
    EXPECT_EQ(core().store.loadSettings().micLevel, 100);
    core().setMicLevel(-5);
    EXPECT_EQ(core().settings.micLevel, 0);
    EXPECT_EQ(core().store.loadSettings().micLevel, 0);
    EXPECT_EQ(host().stateChanges, before);  // the slider redraws itself
}

TEST_F(Actions, SelectLine) {
    const int before = host().stateChanges;
    // The lines are 0 and 1; an index outside them is ignored without a redraw.
    core().selectLine(2);
    core().selectLine(-1);
    EXPECT_EQ(host().stateChanges, before);
    state(1, kConnected);
    core().pressDigit('5');
    core().selectLine(1);
    EXPECT_EQ(core().currentLineIndex(), 1);
    EXPECT_EQ(core().dtmfText(), "");
    core().selectLine(1);
    EXPECT_EQ(host().stateChanges, before + 4);
}

TEST_F(Actions, AnswerAndDeclineByCallId) {
    core().setDialString("12");
    core().answerCall(77);  // no such call: nothing
    EXPECT_EQ(core().dialText(), "12");
    state(1, kConnected);
    core().onEvent(engineEvent(SoftphoneEventIncomingCall, 5, 0, 0, 0, 0, "sip:200@example.org"));
    // Call 1 holds slot 0, so the incoming call gets slot 1. The assertion stops the test here
    // because line(1) is dereferenced below.
    ASSERT_EQ(core().slotOf(5), 1);
    core().answerCall(5);
    EXPECT_EQ(core().currentLineIndex(), 1);
    EXPECT_EQ(core().dialText(), "");
    core().declineCall(1);  // not ringing: nothing
    EXPECT_FALSE(core().line(0)->declined);
    // No event has moved call 5 past ringing, so it can still be declined after answerCall.
    core().declineCall(5);
    EXPECT_TRUE(core().line(1)->declined);
}

TEST_F(Actions, AudioTestNotices) {
    core().toggleAudioTest();
    // Unlike a call, the audio test switches on although the engine is not started.
    EXPECT_TRUE(core().audioTestOn());
    EXPECT_EQ(core().currentNotice(), "Audio test: speak to hear yourself");
    core().toggleAudioTest();
    EXPECT_FALSE(core().audioTestOn());
    EXPECT_EQ(core().currentNotice(), "Audio test off");
}

}  // namespace actions_test
} // namespace
} // namespace velphone
