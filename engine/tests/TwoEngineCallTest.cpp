// Two and three engines in one process, each on its own virtual device,
// calling each other over loopback: what one microphone takes the other
// speaker plays, at its frequency and level, both ways; mute, hold and resume
// change what is heard; DTMF crosses both ways; the tones the callers hear;
// auto-hold with a second call; turning from a held call to a live one;
// operations on calls that do not exist change nothing; a call that fails at
// once is not left current.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "ChangeJudge.h"
#include "EngineTestSupport.h"
#include "RecordingTestUtil.h"
#include "foundation/tests/UnresolvableHost.h"
#include "ua/UserAgentImpl.h"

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
        tap.setProbe(currentMediaProbe(*engine.impl()));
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

    // Both directions at once; three seconds of each, every block.
    std::string atAlice;
    std::thread judgeAlice([&] { atAlice = toneHeard(alice.tap, 440, 0.25); });
    EXPECT_EQ(toneHeard(bob.tap, 1000, 0.5), "");
    judgeAlice.join();
    EXPECT_EQ(atAlice, "");

    EXPECT_TRUE(alice.engine.hangupCall(-1));
    EXPECT_TRUE(bob.events->waitForState(in, CallState::Terminated));
    EXPECT_TRUE(alice.events->waitForState(out, CallState::Terminated));
    EXPECT_EQ(alice.engine.currentCall(), -1);
    EXPECT_EQ(bob.engine.currentCall(), -1);
    // The last call gone, both devices close.
    EXPECT_TRUE(waitUntil([&] { return alice.engine.audioDeviceDescription().empty(); }));
    EXPECT_TRUE(waitUntil([&] { return bob.engine.audioDeviceDescription().empty(); }));
}

// Both phones' captured samples once each end of Alice's call reported it
// held (or resumed): its offer and answer completed. Raised after the engine
// changed its audio path, so the later of the two reports is the completion.
class HoldCompletion {
public:
    HoldCompletion(Phone& alice, Phone& bob, int out, int in, bool held) : alice_(alice), bob_(bob) {
        auto state = state_;
        auto note = [state, &alice, &bob](bool& side) {
            std::lock_guard lock(state->mutex);
            side = true;
            state->alice = std::max(state->alice, alice.tap.captured());
            state->bob = std::max(state->bob, bob.tap.captured());
        };
        alice.events->setHook([=](const Event& e) mutable {
            if (e.call.id == out && e.call.localHold == held) note(state->aliceSaw);
        });
        bob.events->setHook([=](const Event& e) mutable {
            if (e.call.id == in && e.call.remoteHold == held) note(state->bobSaw);
        });
    }
    ~HoldCompletion() {
        alice_.events->setHook(nullptr);
        bob_.events->setHook(nullptr);
    }
    // Waits (bounded) for both reports; false when one did not come.
    bool wait(uint64_t& alice, uint64_t& bob) const {
        const bool both = waitUntil([&] {
            std::lock_guard lock(state_->mutex);
            return state_->aliceSaw && state_->bobSaw;
        });
        std::lock_guard lock(state_->mutex);
        alice = state_->alice;
        bob = state_->bob;
        return both;
    }

private:
    struct State {
        std::mutex mutex;
        bool aliceSaw = false;
        bool bobSaw = false;
        uint64_t alice = 0;
        uint64_t bob = 0;
    };
    Phone& alice_;
    Phone& bob_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Judged in what each phone captured: a mute within 100 ms of media after
// the call that asked for it, a hold or resume within 100 ms after its offer
// and answer completed, and silence or sound in every block from then on.
TEST_F(TwoEngines, MuteHoldAndResumeChangeWhatIsHeard) {
    alice.tap.setGenerator(numberedBlocks(0.5));
    bob.tap.setGenerator(numberedBlocks(0.25));
    ASSERT_TRUE(aliceCallsBob());
    ASSERT_TRUE(awaitChange(bob.tap, {Heard::Sound}));
    ASSERT_TRUE(awaitChange(alice.tap, {Heard::Sound}));

    std::vector<Change> atBob, atAlice;
    // Muting is one way: Bob's sound goes on at Alice.
    atAlice.push_back({Heard::Sound, 0, bob.tap.captured(), alice.tap.playedBlocks()});
    atBob.push_back(askFor(Heard::Silence, alice.tap, bob.tap, [&] { alice.engine.setMicMuted(true); }));
    ASSERT_TRUE(awaitChange(bob.tap, atBob.back()));
    atBob.push_back(askFor(Heard::Sound, alice.tap, bob.tap, [&] { alice.engine.setMicMuted(false); }));
    ASSERT_TRUE(awaitChange(bob.tap, atBob.back()));

    // Held: neither side hears the other; resumed: both again.
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "hold" : "resume");
        const Heard to = held ? Heard::Silence : Heard::Sound;
        HoldCompletion completion(alice, bob, out, in, held);
        const size_t aliceFrom = alice.tap.playedBlocks();
        const uint64_t bobBefore = bob.tap.captured();
        atBob.push_back(askFor(to, alice.tap, bob.tap, [&] {
            ASSERT_TRUE(held ? alice.engine.holdCall(-1) : alice.engine.resumeCall(out));
        }));
        atAlice.push_back({to, bobBefore, 0, aliceFrom});
        ASSERT_TRUE(completion.wait(atBob.back().after, atAlice.back().after));
        ASSERT_TRUE(awaitChange(bob.tap, atBob.back()));
        ASSERT_TRUE(awaitChange(alice.tap, atAlice.back()));
    }
    EXPECT_EQ(alice.engine.currentCall(), out);
    EXPECT_EQ(judgeChanges(bob.tap, atBob, bob.tap.playedBlocks()), "");
    EXPECT_EQ(judgeChanges(alice.tap, atAlice, alice.tap.playedBlocks()), "");

    // The speaker mute silences every sample Bob plays from then on.
    const size_t from = bob.tap.playedCount();
    bob.engine.setSpeakerMuted(true);
    EXPECT_EQ(bob.tap.playedFrom(from + 800, 4000), std::vector<short>(4000, 0));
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

// The cadence at frequency of what tap played from sample `from` on, once
// it shows `tone` and `after` blocks more were played (bounded; what was
// played by then otherwise). Judged in media time: a test thread that wakes
// late on a loaded machine misses no part of a tone.
std::string cadenceOnceShown(const AudioTap& tap, size_t from, double frequency, const std::string& tone,
                             size_t after) {
    std::string cadence;
    tap.waitFor([&](const std::vector<short>& played, const qvsip::test::ExcusedBlocks&) {
        // Only the blocks new since the last look: this runs under the tap's lock.
        const size_t done = from + cadence.size() * 80;
        if (played.size() < done + 80) return false;
        const size_t whole = (played.size() - done) / 80 * 80;
        cadence += cadenceAt(std::vector<short>(played.begin() + static_cast<std::ptrdiff_t>(done),
                                                played.begin() + static_cast<std::ptrdiff_t>(done + whole)),
                             frequency);
        const size_t at = cadence.find(tone);
        return at != std::string::npos && cadence.size() >= at + tone.size() + after;
    });
    return cadence;
}

TEST_F(TwoEngines, RingbackAtTheCallerRingAtTheCalleeCallWaitingOverACall) {
    Phone carol("carol");
    ASSERT_TRUE(carol.started);
    const size_t aliceFrom = alice.tap.playedCount();
    const int out = alice.engine.makeCall(bob.uri());
    ASSERT_GT(out, 0);
    ASSERT_GT(bob.incoming(), 0);
    ASSERT_TRUE(alice.events->waitForState(out, CallState::Ringing));
    // The ringback's first burst (two seconds from the 180 on); four and a
    // half seconds of the ring hold one pair of bursts whole, with silence
    // around it.
    const auto atBob = bob.tap.nextPlayed(36000);
    // The tone starts at a block's start, so its bursts fill whole blocks.
    const std::string ring = "0" + std::string(40, '1') + std::string(20, '0') + std::string(40, '1') + "0";
    EXPECT_NE(cadenceAt(atBob, 400).find(ring), std::string::npos) << cadenceAt(atBob, 400);
    for (const double frequency : {440.0, 480.0}) {
        const std::string ringback = cadenceOnceShown(alice.tap, aliceFrom, frequency, std::string(50, '1'), 0);
        EXPECT_NE(ringback.find(std::string(50, '1')), std::string::npos) << frequency << " Hz: " << ringback;
    }

    ASSERT_TRUE(bob.engine.answerCall(-1));
    ASSERT_TRUE(alice.events->waitForState(out, CallState::Connected));
    // Carol calls Bob during the call: Bob hears one 300 ms beep over it and
    // nothing more at that pitch for the next two seconds.
    const size_t bobFrom = bob.tap.playedCount();
    const int second = carol.engine.makeCall(bob.uri());
    ASSERT_GT(second, 0);
    ASSERT_GT(bob.incoming(2), 0);
    const std::string beep = cadenceOnceShown(bob.tap, bobFrom, 440, std::string(28, '1'), 172);
    const size_t start = beep.find(std::string(28, '1'));
    ASSERT_NE(start, std::string::npos) << beep;
    EXPECT_EQ(beep.substr(0, start + 200).find('1', start + 31), std::string::npos) << beep;
}

// A held call that is not current sends nothing, so its far end is left
// with nothing to play rather than silence it received.
TEST_F(TwoEngines, AnsweringASecondCallHoldsTheFirstResumingSwapsBack) {
    Phone carol("carol");
    ASSERT_TRUE(carol.started);
    alice.tap.setGenerator(numberedBlocks(0.5));
    ASSERT_TRUE(aliceCallsBob());
    const int withBob = out;
    ASSERT_TRUE(awaitChange(bob.tap, {Heard::Sound}));
    // Answering Carol holds Bob's call and makes Carol's current.
    Change bobHeld = askFor(Heard::Silence, alice.tap, bob.tap, [&] { ASSERT_GT(connect(carol, alice).second, 0); });
    const int withCarol = alice.engine.currentCall();
    ASSERT_NE(withCarol, withBob);
    EXPECT_TRUE(waitUntil([&] { return alice.events->lastOf(withBob).localHold; }));
    bobHeld.after = alice.tap.captured();
    // From the block after the call connected: Carol's ringback has ended.
    const Change carolHears{Heard::Sound, 0, alice.tap.captured(), carol.tap.playedBlocks() + 1};
    EXPECT_EQ(judgeNothingAfter(bob.tap, bobHeld), "");
    ASSERT_TRUE(awaitChange(carol.tap, carolHears));

    Change bobResumed =
        askFor(Heard::Sound, alice.tap, bob.tap, [&] { ASSERT_TRUE(alice.engine.resumeCall(withBob)); });
    Change carolHeld{Heard::Silence, bobResumed.before, 0, carol.tap.playedBlocks()};
    EXPECT_TRUE(waitUntil([&] { return alice.events->lastOf(withCarol).localHold; }));
    EXPECT_TRUE(waitUntil([&] { return !alice.events->lastOf(withBob).localHold; }));
    bobResumed.after = carolHeld.after = alice.tap.captured();
    EXPECT_EQ(alice.engine.currentCall(), withBob);
    ASSERT_TRUE(awaitChange(bob.tap, bobResumed));
    EXPECT_EQ(judgeChanges(bob.tap, {bobResumed}, bob.tap.playedBlocks()), "");
    EXPECT_EQ(judgeChanges(carol.tap, {carolHears}, carolHeld.fromBlock), "");
    EXPECT_EQ(judgeNothingAfter(carol.tap, carolHeld), "");
}

// Keeps a phone's user agent loop busy until released, in turns that each
// last `blocks` blocks of the phone's capture: an operation that waits for
// the loop twice waits out a whole turn between the two, as it would behind
// a slow loop.
class BusyLoop {
public:
    BusyLoop(SoftphoneEngine& engine, const AudioTap& tap, uint64_t blocks) {
        auto ua = engine.impl()->leaseUserAgent();
        if (ua) turn(ua->core(), gate_, &tap, blocks * kBlock);
    }
    ~BusyLoop() { release(); }
    BusyLoop(const BusyLoop&) = delete;
    BusyLoop& operator=(const BusyLoop&) = delete;

    void release() {
        {
            std::lock_guard lock(gate_->mutex);
            gate_->released = true;
        }
        gate_->changed.notify_all();
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    using Core = std::weak_ptr<qvsip::UserAgent::Impl>;

    // Queues the next turn before this one ends, so that it is ahead of
    // whatever is posted once this turn has let the loop go.
    static void turn(const Core& weak, std::shared_ptr<Gate> gate, const AudioTap* tap, uint64_t samples) {
        const auto core = weak.lock();
        if (!core) return;
        core->loop.post([weak, gate, tap, samples] {
            std::unique_lock lock(gate->mutex);
            if (gate->released) return;
            const uint64_t until = tap->captured() + samples;
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            while (!gate->released && tap->captured() < until && std::chrono::steady_clock::now() < deadline)
                gate->changed.wait_for(lock, 2ms);
            if (!gate->released) turn(weak, gate, tap, samples);
        });
    }

    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Without auto-hold Alice keeps Bob's call live while she takes Carol's, then
// holds Carol and turns back to Bob. From the moment Bob's call is current the
// room goes to Bob, however long the user agent takes over the resume (its
// loop kept busy meanwhile), and nothing of it reaches Carol.
TEST(CurrentCall, TurningFromAHeldCallToALiveOneSendsTheRoomToTheLiveOne) {
    SoftphoneConfig config = loopbackConfig();
    config.autoHold = false;
    Phone alice("alice", config);
    Phone bob("bob");
    Phone carol("carol");
    ASSERT_TRUE(alice.started && bob.started && carol.started);
    alice.tap.setGenerator(numberedBlocks(0.5));
    const int withBob = connect(alice, bob).first;
    ASSERT_GT(withBob, 0);
    ASSERT_TRUE(awaitChange(bob.tap, {Heard::Sound}));
    const int withCarol = connect(carol, alice).second;
    ASSERT_GT(withCarol, 0);
    ASSERT_EQ(alice.engine.currentCall(), withCarol);
    EXPECT_FALSE(alice.events->lastOf(withBob).localHold);
    ASSERT_TRUE(awaitChange(carol.tap, {Heard::Sound, 0, alice.tap.captured(), carol.tap.playedBlocks()}));

    Change carolHeld = askFor(Heard::Silence, alice.tap, carol.tap, [&] { ASSERT_TRUE(alice.engine.holdCall(-1)); });
    ASSERT_TRUE(waitUntil([&] { return alice.events->lastOf(withCarol).localHold; }));
    carolHeld.after = alice.tap.captured();
    ASSERT_TRUE(awaitChange(carol.tap, carolHeld));
    ASSERT_EQ(alice.engine.currentCall(), withCarol);

    // The resume asks the loop whether the call exists, makes it current and
    // asks the loop again to resume it: a turn of 30 blocks lies between.
    BusyLoop busy(alice.engine, alice.tap, 30);
    Change bobHears{Heard::Sound, alice.tap.captured(), 0, bob.tap.playedBlocks()};
    bool resumed = false;
    std::thread turn([&] { resumed = alice.engine.resumeCall(withBob); });
    const bool current = waitUntil([&] { return alice.engine.currentCall() == withBob; });
    bobHears.after = alice.tap.captured();
    const bool captured = waitUntil([&] { return alice.tap.captured() >= bobHears.after + 30 * kBlock; });
    busy.release();
    turn.join();
    ASSERT_TRUE(current && captured);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(alice.engine.currentCall(), withBob);
    EXPECT_TRUE(alice.events->lastOf(withCarol).localHold);

    ASSERT_TRUE(awaitChange(bob.tap, bobHears));
    EXPECT_EQ(judgeChanges(bob.tap, {bobHears}, bob.tap.playedBlocks()), "");
    EXPECT_EQ(judgeNothingAfter(carol.tap, carolHeld), "");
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
    const int lost = alice.engine.makeCall(std::string("sip:bob@") + qvsip::test::kUnresolvableHost);
    if (lost > 0) {
        ASSERT_TRUE(alice.events->waitForState(lost, CallState::Terminated));
        EXPECT_TRUE(waitUntil([&] { return alice.engine.currentCall() == -1; }));
    }
    EXPECT_TRUE(waitUntil([&] { return alice.engine.audioDeviceDescription().empty(); }));
}

TEST_F(TwoEngines, RecordingHoldsBothSides) {
    TempFolder folder;
    const auto aliceSays = sineGenerator(1000, 0.25);
    alice.tap.setGenerator(aliceSays);
    bob.tap.setGenerator(sineGenerator(440, 0.25));
    ASSERT_TRUE(aliceCallsBob());
    ASSERT_TRUE(firstToneBlock(alice.tap, 440, 0.25));  // both directions flowing
    const std::string path = folder.file("call.wav");
    const uint64_t capturedFrom = alice.tap.captured();
    const size_t playedFrom = alice.tap.playedCount();
    ASSERT_TRUE(alice.engine.startRecording(path));
    const uint64_t capturedTo = alice.tap.captured();
    const size_t playedTo = alice.tap.playedCount();
    const size_t end = awaitJudged(alice.tap, playedTo / kBlock + 1);
    ASSERT_TRUE(alice.engine.hangupCall(-1));
    // The end of the last call ends the recording.
    ASSERT_TRUE(alice.events->waitFor("recording", 2));
    const auto [played, excused] = alice.tap.record();
    // Every block Alice played while recording is Bob's tone ...
    EXPECT_EQ(qvsip::test::judgeTone(played, excused.flags(), playedTo / kBlock + 1, end, 440,
                                     0.25),
              "");
    // ... and the recording holds that and Alice's own, every sample.
    const WavContent wav = readWav(path);
    ASSERT_GE(wav.samples.size(), 300 * kBlock);
    EXPECT_EQ(recordingHolds(wav.samples, aliceSays, played, capturedFrom, capturedTo, playedFrom, playedTo), "");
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
