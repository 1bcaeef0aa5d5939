// Two and three engines in one process, each on its own virtual device,
// calling each other over loopback: what one microphone takes the other
// speaker plays, at its frequency and level, both ways; mute, hold and resume
// change what is heard; DTMF crosses both ways; the tones the callers hear;
// auto-hold with a second call; operations on calls that do not exist change
// nothing; a call that fails at once is not left current.

#include <gtest/gtest.h>

#include <tuple>

#include "EngineTestSupport.h"
#include "RecordingTestUtil.h"

namespace qvsoftphone {
namespace {
namespace two_engine_call_test {

using namespace test;
using qvsip::SipMessage;

struct Phone {
    AudioTap tap;
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    SoftphoneEngine engine{tap.device()};
    std::string user;
    bool started = false;

    explicit Phone(std::string name, SoftphoneConfig config = loopbackConfig()) : user(std::move(name)) {
        engine.setListener(events);
        config.line.user = user;
        started = engine.start(config);
    }
    std::string uri() { return "sip:" + user + "@127.0.0.1:" + std::to_string(sipPort(engine)); }
    // The id of the n-th incoming call, once it was reported; -1 when it did not come.
    int incoming(size_t n = 1) {
        if (!events->waitFor("incoming", n)) return -1;
        return events->of("incoming")[n - 1].call.id;
    }
    // Half a second of what this phone's speaker plays, once the far end is
    // heard louder than `level`.
    std::vector<short> hear(double level) { return heardAbove(tap, level); }
};

// `from` calls `to`, which answers; both call ids, or -1 on failure.
std::pair<int, int> connect(Phone& from, Phone& to, size_t nth = 1) {
    const int out = from.engine.makeCall(to.uri());
    if (out < 1) return {-1, -1};
    const int in = to.incoming(nth);
    if (in < 1 || !to.engine.answerCall(in)) return {-1, -1};
    if (!from.events->waitForState(out, CallState::Connected) || !to.events->waitForState(in, CallState::Connected))
        return {-1, -1};
    return {out, in};
}

// Alice and Bob started; tests that need Carol make her.
class TwoEngines : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(alice.started && bob.started);
    }
    // Alice calls Bob, who answers: out is Alice's call, in is Bob's.
    bool aliceCallsBob() {
        std::tie(out, in) = connect(alice, bob);
        return out > 0;
    }

    Phone alice{"alice"};
    Phone bob{"bob"};
    int out = -1;
    int in = -1;
};

TEST_F(TwoEngines, ToneCrossesAtItsFrequencyAndLevelBothWays) {
    alice.tap.setGenerator(sineGenerator(1000, 0.5));
    bob.tap.setGenerator(sineGenerator(440, 0.25));
    ASSERT_TRUE(aliceCallsBob());
    EXPECT_EQ(alice.engine.currentCall(), out);
    EXPECT_EQ(bob.engine.currentCall(), in);

    const auto atBob = steadyTone(bob.hear(0.3), 1000);
    EXPECT_NEAR(atBob.amplitude, 0.5, 0.05);
    EXPECT_GT(atBob.snrDb, 25);
    const auto atAlice = steadyTone(alice.hear(0.15), 440);
    EXPECT_NEAR(atAlice.amplitude, 0.25, 0.03);
    EXPECT_GT(atAlice.snrDb, 25);

    EXPECT_TRUE(alice.engine.hangupCall(-1));
    EXPECT_TRUE(bob.events->waitForState(in, CallState::Terminated));
    EXPECT_TRUE(alice.events->waitForState(out, CallState::Terminated));
    EXPECT_EQ(alice.engine.currentCall(), -1);
    EXPECT_EQ(bob.engine.currentCall(), -1);
    // The last call gone, both devices close.
    EXPECT_TRUE(waitUntil([&] { return alice.engine.audioDeviceDescription().empty(); }));
    EXPECT_TRUE(waitUntil([&] { return bob.engine.audioDeviceDescription().empty(); }));
}

TEST_F(TwoEngines, MuteHoldAndResumeChangeWhatIsHeard) {
    alice.tap.setGenerator(sineGenerator(1000, 0.5));
    bob.tap.setGenerator(sineGenerator(440, 0.25));
    ASSERT_TRUE(aliceCallsBob());
    ASSERT_GT(steadyLevel(bob.hear(0.3)), 0.3);

    alice.engine.setMicMuted(true);
    EXPECT_LT(rmsOf(quietPlayed(bob.tap)), 0.001);
    EXPECT_GT(steadyLevel(alice.hear(0.1)), 0.1);  // muting is one way
    alice.engine.setMicMuted(false);
    EXPECT_GT(steadyLevel(bob.hear(0.3)), 0.3);

    // Held: neither side hears the other.
    ASSERT_TRUE(alice.engine.holdCall(-1));
    ASSERT_TRUE(waitUntil([&] { return alice.events->lastOf(out).localHold && bob.events->lastOf(in).remoteHold; }));
    EXPECT_LT(rmsOf(quietPlayed(bob.tap)), 0.001);
    EXPECT_LT(rmsOf(quietPlayed(alice.tap)), 0.001);
    EXPECT_EQ(alice.engine.currentCall(), out);

    ASSERT_TRUE(alice.engine.resumeCall(out));
    ASSERT_TRUE(waitUntil([&] { return !alice.events->lastOf(out).localHold && !bob.events->lastOf(in).remoteHold; }));
    EXPECT_GT(steadyLevel(bob.hear(0.3)), 0.3);
    EXPECT_GT(steadyLevel(alice.hear(0.1)), 0.1);

    bob.engine.setSpeakerMuted(true);
    EXPECT_EQ(rmsOf(quietPlayed(bob.tap)), 0.0);
}

TEST_F(TwoEngines, DtmfBothWays) {
    ASSERT_TRUE(aliceCallsBob());
    auto digits = [](const EventLog& log) {
        std::string text;
        for (const Event& e : log.of("dtmf")) text.push_back(e.digit);
        return text;
    };
    ASSERT_TRUE(alice.engine.sendDtmf("159", -1));
    EXPECT_TRUE(waitUntil([&] { return digits(*bob.events) == "159"; }));
    ASSERT_TRUE(bob.engine.sendDtmf("*0#", in));
    EXPECT_TRUE(waitUntil([&] { return digits(*alice.events) == "*0#"; }));
}

// Goertzel power per 10 ms block at one frequency, as '1' (tone) and '0'.
std::string cadenceAt(const std::vector<short>& x, double frequency) {
    std::string pattern;
    for (size_t i = 0; i + 80 <= x.size(); i += 80) {
        const std::vector<short> block(x.begin() + static_cast<std::ptrdiff_t>(i),
                                       x.begin() + static_cast<std::ptrdiff_t>(i + 80));
        pattern.push_back(goertzel(block, frequency) > 0.001 ? '1' : '0');
    }
    return pattern;
}

TEST_F(TwoEngines, RingbackAtTheCallerRingAtTheCalleeCallWaitingOverACall) {
    Phone carol("carol");
    ASSERT_TRUE(carol.started);
    const int out = alice.engine.makeCall(bob.uri());
    ASSERT_GT(out, 0);
    ASSERT_GT(bob.incoming(), 0);
    ASSERT_TRUE(alice.events->waitForState(out, CallState::Ringing));
    // The ringback's first burst (two seconds from the 180 on); four and a
    // half seconds of the ring hold one pair of bursts whole, with silence
    // around it.
    const auto atAlice = alice.tap.nextPlayed(8000);
    const auto atBob = bob.tap.nextPlayed(36000);
    // The tone starts at a block's start, so its bursts fill whole blocks.
    const std::string ring = "0" + std::string(40, '1') + std::string(20, '0') + std::string(40, '1') + "0";
    EXPECT_NE(cadenceAt(atBob, 400).find(ring), std::string::npos) << cadenceAt(atBob, 400);
    EXPECT_NE(cadenceAt(atAlice, 440).find(std::string(50, '1')), std::string::npos);
    EXPECT_NE(cadenceAt(atAlice, 480).find(std::string(50, '1')), std::string::npos);

    ASSERT_TRUE(bob.engine.answerCall(-1));
    ASSERT_TRUE(alice.events->waitForState(out, CallState::Connected));
    // Carol calls Bob during the call: Bob hears one 300 ms beep over it.
    const int second = carol.engine.makeCall(bob.uri());
    ASSERT_GT(second, 0);
    ASSERT_GT(bob.incoming(2), 0);
    const std::string beep = cadenceAt(bob.tap.nextPlayed(16000), 440);
    const size_t start = beep.find(std::string(28, '1'));
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(beep.find('1', start + 31), std::string::npos);
}

TEST_F(TwoEngines, AnsweringASecondCallHoldsTheFirstResumingSwapsBack) {
    Phone carol("carol");
    ASSERT_TRUE(carol.started);
    alice.tap.setGenerator(sineGenerator(1000, 0.5));
    ASSERT_TRUE(aliceCallsBob());
    const int withBob = out;
    const int withCarol = connect(carol, alice).second;
    ASSERT_GT(withCarol, 0);
    // Answering Carol held Bob's call and made Carol's current.
    EXPECT_TRUE(waitUntil([&] { return alice.events->lastOf(withBob).localHold; }));
    EXPECT_EQ(alice.engine.currentCall(), withCarol);
    EXPECT_LT(rmsOf(quietPlayed(bob.tap)), 0.001);
    EXPECT_GT(steadyLevel(carol.hear(0.3)), 0.3);

    ASSERT_TRUE(alice.engine.resumeCall(withBob));
    EXPECT_TRUE(waitUntil([&] { return alice.events->lastOf(withCarol).localHold; }));
    EXPECT_TRUE(waitUntil([&] { return !alice.events->lastOf(withBob).localHold; }));
    EXPECT_EQ(alice.engine.currentCall(), withBob);
    EXPECT_GT(steadyLevel(bob.hear(0.3)), 0.3);
    EXPECT_LT(rmsOf(quietPlayed(carol.tap)), 0.001);
}

TEST_F(TwoEngines, UnknownCallIdsHoldNothing) {
    ASSERT_TRUE(aliceCallsBob());
    EXPECT_FALSE(alice.engine.answerCall(out + 100));
    EXPECT_FALSE(alice.engine.resumeCall(out + 100));
    EXPECT_EQ(alice.engine.currentCall(), out);
    // Give a wrongly sent hold the time to be reported; none was.
    bob.tap.nextPlayed(4000);
    EXPECT_FALSE(alice.events->lastOf(out).localHold);
    EXPECT_FALSE(bob.events->lastOf(in).remoteHold);
}

TEST_F(TwoEngines, ACallThatFailsAtOnceIsNotLeftCurrent) {
    qvsip::test::ScriptedRegistrar busy([](const SipMessage& request, int) {
        if (request.method != "INVITE") return std::vector<SipMessage>{};
        return std::vector<SipMessage>{qvsip::test::answer(request, 503)};
    });
    const int id = alice.engine.makeCall("sip:bob@" + busy.hostPort());
    ASSERT_GT(id, 0);
    ASSERT_TRUE(alice.events->waitForState(id, CallState::Terminated));
    EXPECT_TRUE(waitUntil([&] { return alice.engine.currentCall() == -1; }));
    // Nor one whose target has no address.
    const int lost = alice.engine.makeCall("sip:bob@no-such-host.invalid");
    if (lost > 0) {
        ASSERT_TRUE(alice.events->waitForState(lost, CallState::Terminated));
        EXPECT_TRUE(waitUntil([&] { return alice.engine.currentCall() == -1; }));
    }
    EXPECT_TRUE(waitUntil([&] { return alice.engine.audioDeviceDescription().empty(); }));
}

TEST_F(TwoEngines, RecordingHoldsBothSides) {
    TempFolder folder;
    alice.tap.setGenerator(sineGenerator(1000, 0.25));
    bob.tap.setGenerator(sineGenerator(440, 0.25));
    ASSERT_TRUE(aliceCallsBob());
    alice.hear(0.15);  // both directions flowing
    const std::string path = folder.file("call.wav");
    ASSERT_TRUE(alice.engine.startRecording(path));
    alice.tap.nextPlayed(8000);
    alice.hear(0.15);  // Bob's side in it too, however loaded the machine
    ASSERT_TRUE(alice.engine.hangupCall(-1));
    // The end of the last call ends the recording.
    ASSERT_TRUE(alice.events->waitFor("recording", 2));
    const WavContent wav = readWav(path);
    ASSERT_GE(wav.samples.size(), 6000u);
    EXPECT_NEAR(toneInRecording(wav.samples, 1000).amplitude, 0.25, 0.03);
    EXPECT_NEAR(toneInRecording(wav.samples, 440).amplitude, 0.25, 0.03);
}

TEST_F(TwoEngines, ShutdownEndsTheCallAtThePeer) {
    ASSERT_TRUE(aliceCallsBob());
    ASSERT_TRUE(alice.engine.shutdown(3000));
    EXPECT_EQ(alice.engine.currentCall(), -1);
    EXPECT_TRUE(bob.events->waitForState(in, CallState::Terminated));
}

}  // namespace two_engine_call_test
} // namespace
} // namespace qvsoftphone
