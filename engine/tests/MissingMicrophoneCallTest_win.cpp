// Calls on a Windows machine whose microphone is missing, under Wine with a
// sound server: one without a microphone from the start, where the far end is
// still heard on the speakers, and one whose microphone goes away in the
// call, where the call's packets keep their pace until it is back. The far
// phone is a media session on a virtual device of its own; its rounds are the
// call's media time.

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "WineHost_win.h"
#include "engine/audio/WasapiAudioDevice.h"

#include <cstdio>

namespace qvsoftphone {
namespace {
namespace missing_microphone_call_test_win {

using namespace test;

constexpr size_t kRound = 80;  // samples of one 10 ms round

// The far phone: sends a tone (silence at frequency 0) and plays what it
// receives into its tap.
struct FarPhone {
    MediaPair media = MediaPair::make();
    AudioTap tap;
    VirtualAudioDevice device{tap.source(), tap.sink()};

    explicit FarPhone(double frequency) {
        if (frequency > 0) tap.setGenerator(sineGenerator(frequency, 0.25));
        auto session = media.b;
        device.start(
            8000, [session](const short* pcm, size_t n) { session->writeAudio(pcm, n); },
            [session](short* out, size_t n) { session->readAudio(out, n); });
    }
    ~FarPhone() { device.stop(); }

    // Makes the near session the engine's connected current call.
    void connect(SoftphoneEngine& engine) {
        engine.impl()->onCallState(callInfo(1, CallState::Connected), 200, "OK");
        engine.impl()->onCallMedia(callInfo(1, CallState::Connected), media.a);
    }
    // The RTP packets the phone sent to the far phone while the far phone
    // played `rounds` rounds; -1 when it did not get that far (bounded).
    // Sent, not received: under load Wine's sockets hold received packets
    // back for seconds, while both ends' pacers catch up on their own.
    long packetsOver(size_t rounds) {
        const uint64_t before = media.a->rtpSession().stats().packetsSent;
        if (tap.playedFrom(tap.playedCount(), rounds * kRound, 60s).empty()) return -1;
        return static_cast<long>(media.a->rtpSession().stats().packetsSent - before);
    }
    // Whether a tone of that frequency is heard within 16 s of its playout,
    // half a second at a time (an idle null sink starts with a 2 s block,
    // and a loaded machine holds packets back).
    bool hears(double frequency) {
        for (int i = 0; i < 32; ++i) {
            const ToneMeasure m = steadyTone(tap.nextPlayed(4000), frequency);
            if (m.snrDb > 20 && m.amplitude > 0.02) return true;
        }
        return false;
    }
};

// A connected call of an engine on a WASAPI device of its own with the far
// phone.
struct Call {
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    SoftphoneEngine engine;
    FarPhone peer;

    Call(const AudioDeviceConfig& config, double farTone) : engine(createWasapiAudioDevice(config)), peer(farTone) {
        engine.setListener(events);
        peer.connect(engine);
    }
};

// Packets of 20 ms while the far phone plays 300 rounds: 150, give or take
// a second of a loaded machine; none and twice as many are both faults.
constexpr size_t kRounds = 300;
constexpr long kPackets = 150;
constexpr long kSlack = 50;

// A machine with speakers and no microphone: the sound server has a sink and
// none of the microphone the phone is set to. The far end's tone reaches the
// sink, heard through the sink's monitor by a device of the test's own.
TEST(WasapiNoMicrophone, TheFarEndIsPlayedAndTheCallKeepsItsPace) {
    std::mutex mutex;
    std::vector<short> monitored;
    AudioDeviceConfig monitorConfig;
    monitorConfig.captureDevice = "Monitor of Null Output";
    auto monitor = createWasapiAudioDevice(monitorConfig);
    ASSERT_TRUE(monitor->start(
        8000,
        [&](const short* pcm, size_t n) {
            std::lock_guard lock(mutex);
            monitored.insert(monitored.end(), pcm, pcm + n);
        },
        {}));

    AudioDeviceConfig config;
    config.captureDevice = "Headset Microphone";
    Call call(config, 1000);
    auto& events = call.events;

    ASSERT_TRUE(events->waitFor("audioStarted"));
    const std::string description = events->of("audioStarted")[0].text;
    EXPECT_EQ(description.rfind("WASAPI; playout \"", 0), 0u) << description;
    ASSERT_TRUE(events->waitFor("audioError"));
    EXPECT_EQ(events->of("audioError")[0].text, "WASAPI: no capture device");

    const long packets = call.peer.packetsOver(kRounds);
    std::printf("no microphone: %ld packets sent while the far phone played %zu rounds\n", packets, kRounds);
    EXPECT_GE(packets, kPackets - kSlack);
    EXPECT_LE(packets, kPackets + kSlack);

    // The monitor's own blocks are its media time: 50 ms windows of the far
    // end's tone, 20 of them within 30 s of it (a loaded machine holds
    // packets back and the sound server's loopback drops blocks).
    int clean = 0;
    size_t judged = 0;
    for (size_t blocks = 100; blocks <= 3000 && clean < 20; blocks += 100) {
        ASSERT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(mutex);
                return monitored.size() >= blocks * kRound;
            },
            30s));
        std::lock_guard lock(mutex);
        for (; judged + 400 <= monitored.size(); judged += 400) {
            const auto fit = fitSine(monitored, judged, judged + 400, 1000, 8000, 1.0 / 32768);
            if (fit.snrDb() > 20 && fit.amplitude > 0.15 && fit.amplitude < 0.35) ++clean;
        }
    }
    monitor->stop();
    std::printf("no microphone: %d windows of 50 ms carried the far end's tone to the sink\n", clean);
    EXPECT_GE(clean, 20);
    EXPECT_EQ(events->count("audioError"), 1u);
}

// The microphone of the call is the monitor of a sound server's sink that a
// 440 Hz sine plays into; the sink is unloaded in the call and loaded again.
// Run in a process of its own: Wine lists the endpoints once per process, so
// the sink has to be there before the first listing.
TEST(WasapiMicrophoneLoss, PacketsKeepTheirPaceUntilTheMicrophoneIsBack) {
    if (!underWine()) GTEST_SKIP() << "needs Wine's sound server";
    const std::wstring load =
        L"pactl load-module module-null-sink sink_name=headset sink_properties=device.description=Headset "
        L">/dev/null && pactl load-module module-sine sink=headset frequency=440 >/dev/null";
    const std::wstring unload =
        L"pactl list short modules | grep =headset | cut -f1 | xargs -r -n1 pactl unload-module";
    // Whatever the outcome, the sink goes: other tests take the server's
    // default endpoints, which it or its monitor may have become.
    struct Unload {
        const std::wstring& command;
        ~Unload() { runOnHostAndWait(command); }
    } unloadAtEnd{unload};
    ASSERT_TRUE(runOnHostAndWait(load));
    ASSERT_TRUE(waitUntil([] {
        const auto lines = listAudioDevices();
        return std::find(lines.begin(), lines.end(), "capture: Monitor of Headset") != lines.end();
    }));

    AudioDeviceConfig config;
    config.captureDevice = "Monitor of Headset";
    // Not the server's default sink, which the new sink might become.
    config.playoutDevice = "Null Output";
    Call call(config, 0);
    auto& events = call.events;
    auto& peer = call.peer;
    ASSERT_TRUE(events->waitFor("audioStarted"));
    EXPECT_NE(events->of("audioStarted")[0].text.find("capture \"Monitor of Headset\""), std::string::npos);
    ASSERT_TRUE(peer.hears(440));

    ASSERT_TRUE(runOnHostAndWait(unload));
    ASSERT_TRUE(events->waitFor("audioError"));
    EXPECT_EQ(events->of("audioError")[0].text, "capture device removed");
    const long whileMissing = peer.packetsOver(kRounds);
    const bool quiet = rmsOf(peer.tap.nextPlayed(4000)) == 0;

    // Back in the call: the microphone takes over from the silence, which
    // must not go on beside it.
    ASSERT_TRUE(runOnHostAndWait(load));
    EXPECT_TRUE(peer.hears(440));
    const long afterReturn = peer.packetsOver(kRounds);
    call.engine.impl()->onCallState(callInfo(1, CallState::Terminated), 200, "");
    ASSERT_TRUE(events->waitFor("audioStarted", 2));

    std::printf("microphone lost: %ld packets sent while the far phone played %zu rounds; %ld once it was back\n",
                whileMissing, kRounds, afterReturn);
    EXPECT_GE(whileMissing, kPackets - kSlack);
    EXPECT_LE(whileMissing, kPackets + kSlack);
    EXPECT_TRUE(quiet);
    EXPECT_GE(afterReturn, kPackets - kSlack);
    EXPECT_LE(afterReturn, kPackets + kSlack);
    EXPECT_EQ(events->count("audioError"), 1u);
}

}  // namespace missing_microphone_call_test_win
} // namespace
} // namespace qvsoftphone
