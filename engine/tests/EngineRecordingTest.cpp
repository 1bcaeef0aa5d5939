// Recording the current call from the engine: when a recording may start,
// the events of starting, replacing and ending one, the end of the last call,
// paths with letters outside ASCII, and what the file holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include "EngineTestSupport.h"
#include "RecordingTestUtil.h"

namespace qvsoftphone {
namespace {
namespace engine_recording_test {

using namespace test;
using qvsip::test::kBlock;

std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path fromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

struct Recording {
    TempFolder folder;
    AudioTap tap;
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    SoftphoneEngine engine{tap.device()};
    SoftphoneEngine::Impl& impl = *engine.impl();

    Recording() {
        engine.setListener(events);
        engine.start(loopbackConfig());
    }
    std::string path(const std::string& name) const { return utf8(folder.path() / fromUtf8(name)); }
};

// A's call 1 and B's call 2, connected and current, joined by the pair.
void joinCalls(SoftphoneEngine::Impl& a, SoftphoneEngine::Impl& b, const MediaPair& media) {
    a.onCallState(callInfo(1, CallState::Connected), 200, "OK");
    a.onCallMedia(callInfo(1, CallState::Connected), media.a);
    b.onCallState(callInfo(2, CallState::Connected, true), 200, "OK");
    b.onCallMedia(callInfo(2, CallState::Connected, true), media.b);
}

TEST(EngineRecording, NeedsAStartedEngineAndACall) {
    Recording r;
    EXPECT_FALSE(r.engine.startRecording(r.path("none.wav")));
    EXPECT_FALSE(std::filesystem::exists(fromUtf8(r.path("none.wav"))));
    EXPECT_EQ(r.events->count("recording"), 0u);
    r.engine.shutdown(0);
    r.impl.onCallState(callInfo(1, CallState::Connected), 200, "OK");
    EXPECT_FALSE(r.engine.startRecording(r.path("stopped.wav")));
}

TEST(EngineRecording, StartReplaceAndTheEndOfTheLastCall) {
    LogCapture log;
    Recording r;
    r.impl.onCallState(callInfo(1, CallState::Connected), 200, "OK");
    r.impl.onCallState(callInfo(2, CallState::Connected), 200, "OK");
    const std::string first = r.path("first.wav");
    const std::string second = r.path("second.wav");
    ASSERT_TRUE(r.engine.startRecording(first));
    EXPECT_TRUE(r.engine.isRecording());
    ASSERT_TRUE(r.engine.startRecording(second));

    r.impl.onCallState(callInfo(1, CallState::Terminated), 200, "BYE completed");
    EXPECT_TRUE(r.engine.isRecording());
    r.impl.onCallState(callInfo(2, CallState::Terminated), 200, "BYE completed");
    EXPECT_FALSE(r.engine.isRecording());

    const auto recordings = r.events->of("recording");
    ASSERT_EQ(recordings.size(), 4u);
    EXPECT_EQ(recordings[0].text, first);
    EXPECT_TRUE(recordings[0].flag);
    EXPECT_EQ(recordings[1].text, first);
    EXPECT_FALSE(recordings[1].flag);
    EXPECT_EQ(recordings[2].text, second);
    EXPECT_TRUE(recordings[2].flag);
    EXPECT_EQ(recordings[3].text, second);
    EXPECT_FALSE(recordings[3].flag);
    EXPECT_TRUE(log.contains("[Softphone] recording to " + first));
    EXPECT_TRUE(log.contains("[Softphone] recording finished: " + second));
    for (const auto& file : {first, second}) {
        const WavContent wav = readWav(file);
        EXPECT_TRUE(wav.hasHeader);
        EXPECT_EQ(wav.riffSize, wav.dataBytes + 36);
        EXPECT_EQ(wav.fileSize, 44u + wav.dataBytes);
    }
}

TEST(EngineRecording, ATakenNameGetsANumberAndTheEventSaysWhich) {
    Recording r;
    const std::string taken = r.path("call.wav");
    { std::ofstream(fromUtf8(taken)) << "keep me"; }
    r.impl.onCallState(callInfo(1, CallState::Connected), 200, "OK");
    ASSERT_TRUE(r.engine.startRecording(taken));
    ASSERT_EQ(r.events->count("recording"), 1u);
    EXPECT_EQ(r.events->of("recording")[0].text, r.path("call-2.wav"));
    EXPECT_EQ(readBytes(taken), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST(EngineRecording, AFileThatCannotBeMadeLeavesTheRunningRecordingAlone) {
    LogCapture log;
    Recording r;
    r.impl.onCallState(callInfo(1, CallState::Connected), 200, "OK");
    ASSERT_TRUE(r.engine.startRecording(r.path("running.wav")));
    const std::string nowhere = r.path("no-such-folder/x.wav");
    EXPECT_FALSE(r.engine.startRecording(nowhere));
    EXPECT_TRUE(log.contains("[Softphone] cannot create recording " + nowhere));
    EXPECT_TRUE(r.engine.isRecording());
    EXPECT_EQ(r.events->count("recording"), 1u);
}

TEST(EngineRecording, PathsWithLettersOutsideAscii) {
    Recording r;
    r.impl.onCallState(callInfo(1, CallState::Connected), 200, "OK");
    const std::string path = r.path("Grüße 日本 Ωmega.wav");
    ASSERT_TRUE(r.engine.startRecording(path));
    r.engine.stopRecording();
    EXPECT_TRUE(std::filesystem::exists(fromUtf8(path)));
    EXPECT_EQ(r.events->of("recording")[1].text, path);
}

TEST(EngineRecording, HoldsBothDirectionsOfTheCall) {
    Recording a;
    AudioTap tapB;
    SoftphoneEngine b(tapB.device());
    MediaPair media = MediaPair::make();
    a.tap.setProbe(currentMediaProbe(a.impl));
    joinCalls(a.impl, *b.impl(), media);
    const auto aSays = sineGenerator(1000, 0.25);
    a.tap.setGenerator(aSays);
    tapB.setGenerator(sineGenerator(440, 0.25));
    ASSERT_TRUE(firstToneBlock(a.tap, 440, 0.25));  // both directions flowing

    const std::string path = a.path("both.wav");
    const uint64_t capturedFrom = a.tap.captured();
    const size_t playedFrom = a.tap.playedCount();
    ASSERT_TRUE(a.engine.startRecording(path));
    const uint64_t capturedTo = a.tap.captured();
    const size_t playedTo = a.tap.playedCount();
    const size_t end = awaitJudged(a.tap, playedTo / kBlock + 1);
    a.engine.stopRecording();
    const auto [played, excused] = a.tap.record();
    // Every block A played while recording is B's tone ...
    EXPECT_EQ(qvsip::test::judgeTone(played, excused.flags(), playedTo / kBlock + 1, end, 440,
                                     0.25),
              "");
    // ... and the recording holds that and A's own, every sample.
    const WavContent wav = readWav(path);
    ASSERT_GE(wav.samples.size(), 300 * kBlock);
    EXPECT_EQ(recordingHolds(wav.samples, aSays, played, capturedFrom, capturedTo, playedFrom, playedTo), "");
}

// A virtual device whose speaker stream stalls on request, as a reopened
// WASAPI stream does: for that many rounds the engine is not asked to play
// and the tap plays silence, so that a round's played and captured samples
// keep one index.
class StallingDevice final : public AudioDevice {
public:
    explicit StallingDevice(std::unique_ptr<VirtualAudioDevice> device) : device_(std::move(device)) {}
    bool start(int rate, CaptureCallback capture, PlayoutCallback playout) override {
        return device_->start(rate, std::move(capture), [this, playout = std::move(playout)](short* out, size_t n) {
            if (stalledRounds > 0) {
                --stalledRounds;
                std::fill(out, out + n, short{0});
                return;
            }
            playout(out, n);
        });
    }
    void stop() override { device_->stop(); }
    bool isRunning() const override { return device_->isRunning(); }
    std::string name() const override { return device_->name(); }
    std::atomic<int> stalledRounds{0};

private:
    std::unique_ptr<VirtualAudioDevice> device_;
};

TEST(EngineRecording, StaysInStepAfterTheSpeakerStalls) {
    TempFolder folder;
    AudioTap tapA;
    auto device = std::make_unique<StallingDevice>(tapA.device());
    StallingDevice* stalling = device.get();
    SoftphoneEngine a(std::move(device));
    a.start(loopbackConfig());
    AudioTap tapB;
    SoftphoneEngine b(tapB.device());
    MediaPair media = MediaPair::make();
    joinCalls(*a.impl(), *b.impl(), media);
    const auto aSays = sineGenerator(1000, 0.25);
    tapA.setGenerator(aSays);
    // 300 ms of 523 Hz are no whole number of periods: a far end held late
    // by the stall differs from the one in step.
    tapB.setGenerator(sineGenerator(523, 0.25));
    ASSERT_TRUE(waitUntil([&] { return measureTone(tapA.nextPlayed(800), 523).amplitude > 0.2; }));

    const std::string path = utf8(folder.path() / "stall.wav");
    const uint64_t capturedFrom = tapA.captured();
    const size_t playedFrom = tapA.playedCount();
    ASSERT_TRUE(a.startRecording(path));
    const uint64_t capturedTo = tapA.captured();
    const size_t playedTo = tapA.playedCount();
    ASSERT_TRUE(tapA.waitForBlocks(playedTo / kBlock + 50));
    stalling->stalledRounds = 30;
    ASSERT_TRUE(waitUntil([&] { return stalling->stalledRounds.load() == 0; }));
    ASSERT_TRUE(tapA.waitForBlocks(tapA.playedBlocks() + 150));
    a.stopRecording();

    const WavContent wav = readWav(path);
    ASSERT_GE(wav.samples.size(), 200 * kBlock);
    // Every sample is A's microphone and A's speaker of one moment, the
    // stall's silence included.
    EXPECT_EQ(recordingHolds(wav.samples, aSays, tapA.played(), capturedFrom, capturedTo, playedFrom, playedTo), "");
}

// The last call ends while a new recording replaces the running one (here:
// from inside the old recording's end event, which comes in between): no
// recorder may be left running without a call.
class EndCallOnRecordingEnd : public EventLog {
public:
    void onRecording(const std::string& path, bool active, RecordingEnd end) override {
        EventLog::onRecording(path, active, end);
        if (!active && engine && !ended.exchange(true)) engine->onCallState(callInfo(1, CallState::Terminated), 200, "");
    }
    SoftphoneEngine::Impl* engine = nullptr;
    std::atomic<bool> ended{false};
};

TEST(EngineRecording, TheLastCallEndingWhileARecordingStartsLeavesNoneRunning) {
    Recording r;
    auto events = std::make_shared<EndCallOnRecordingEnd>();
    events->engine = &r.impl;
    r.engine.setListener(events);
    r.impl.onCallState(callInfo(1, CallState::Connected), 200, "OK");
    ASSERT_TRUE(r.engine.startRecording(r.path("first.wav")));
    r.engine.startRecording(r.path("second.wav"));
    ASSERT_TRUE(events->ended.load());
    EXPECT_TRUE(r.impl.callTable().empty());
    EXPECT_FALSE(r.engine.isRecording());
    // Every recording reported as started is reported as finished.
    const auto recordings = events->of("recording");
    size_t started = 0, finished = 0;
    for (const auto& e : recordings) (e.flag ? started : finished) += 1;
    EXPECT_EQ(started, finished);
    ASSERT_FALSE(recordings.empty());
    EXPECT_FALSE(recordings.back().flag);
}

TEST(EngineRecording, ARecordingThatEndsByItselfSaysWhy) {
    Recording r;
    AudioTap tapB;
    SoftphoneEngine b(tapB.device());
    MediaPair media = MediaPair::make();
    joinCalls(r.impl, *b.impl(), media);
    r.impl.recordingLimitBytes = 2000;
    const std::string path = r.path("full.wav");
    ASSERT_TRUE(r.engine.startRecording(path));
    ASSERT_TRUE(r.events->waitFor("recording", 2));
    const auto ended = r.events->of("recording")[1];
    EXPECT_EQ(ended.text, path);
    EXPECT_FALSE(ended.flag);
    EXPECT_EQ(ended.number, static_cast<int>(RecordingEnd::SizeLimit));
    EXPECT_FALSE(r.engine.isRecording());
    EXPECT_EQ(readWav(path).dataBytes, 2000u);

    // A recording the host stops ends plainly.
    ASSERT_TRUE(r.engine.startRecording(r.path("plain.wav")));
    r.engine.stopRecording();
    ASSERT_EQ(r.events->count("recording"), 4u);
    EXPECT_EQ(r.events->of("recording")[3].number, static_cast<int>(RecordingEnd::Stopped));
}

TEST(EngineRecording, ShutdownFinishesTheRecording) {
    Recording r;
    r.impl.onCallState(callInfo(1, CallState::Connected), 200, "OK");
    ASSERT_TRUE(r.engine.startRecording(r.path("end.wav")));
    r.engine.shutdown(0);
    EXPECT_FALSE(r.engine.isRecording());
    ASSERT_EQ(r.events->count("recording"), 2u);
    EXPECT_FALSE(r.events->of("recording")[1].flag);
}

}  // namespace engine_recording_test
} // namespace
} // namespace qvsoftphone
