// The WASAPI device against real Windows audio endpoints. Under Wine these
// come from a sound server: the WasapiAudioDevice tests run with a PulseAudio
// null sink (its monitor is the capture endpoint, so what is played comes
// back), the WasapiNoEndpoint tests with no server at all.

#include "engine/audio/WasapiAudioDevice.h"

#include "SignalAnalysis.h"
#include "WineHost_win.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qvsoftphone {
namespace {
namespace wasapi_audio_device_test_win {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::runOnHost;
using test::runOnHostAndWait;
using test::underWine;

// What one run of the device delivered.
class Recorder {
public:
    AudioDevice::CaptureCallback capture() {
        return [this](const short* pcm, size_t n) {
            std::lock_guard lock(mutex_);
            if (stopped_) ++afterStop_;
            if (n != 80) ++wrongSize_;
            if (captureBlocks_++ == 0) firstCapture_ = Clock::now();
            captureTimes_.push_back(Clock::now());
            captured_.insert(captured_.end(), pcm, pcm + n);
            changed_.notify_all();
        };
    }
    AudioDevice::PlayoutCallback playout(double frequency) {
        return [this, frequency](short* out, size_t n) {
            std::lock_guard lock(mutex_);
            if (stopped_) ++afterStop_;
            if (n != 80) ++wrongSize_;
            if (playoutBlocks_++ == 0) firstPlayout_ = Clock::now();
            playoutTimes_.push_back(Clock::now());
            for (size_t i = 0; i < n; ++i, ++played_)
                out[i] = frequency > 0 ? static_cast<short>(16000 * std::sin(2 * 3.141592653589793 * frequency *
                                                                              static_cast<double>(played_) / 8000))
                                       : 0;
            changed_.notify_all();
        };
    }
    bool waitForBlocks(int capture, int playout, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return captureBlocks_ >= capture && playoutBlocks_ >= playout; });
    }
    void markStopped() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    int captureBlocks() {
        std::lock_guard lock(mutex_);
        return captureBlocks_;
    }
    int playoutBlocks() {
        std::lock_guard lock(mutex_);
        return playoutBlocks_;
    }
    int afterStop() {
        std::lock_guard lock(mutex_);
        return afterStop_;
    }
    int wrongSize() {
        std::lock_guard lock(mutex_);
        return wrongSize_;
    }
    std::vector<short> captured() {
        std::lock_guard lock(mutex_);
        return captured_;
    }
    std::vector<Clock::time_point> captureTimes() {
        std::lock_guard lock(mutex_);
        return captureTimes_;
    }
    std::vector<Clock::time_point> playoutTimes() {
        std::lock_guard lock(mutex_);
        return playoutTimes_;
    }
    Clock::time_point firstCapture() {
        std::lock_guard lock(mutex_);
        return firstCapture_;
    }
    Clock::time_point firstPlayout() {
        std::lock_guard lock(mutex_);
        return firstPlayout_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    int captureBlocks_ = 0;
    int playoutBlocks_ = 0;
    int afterStop_ = 0;
    int wrongSize_ = 0;
    uint64_t played_ = 0;
    std::vector<short> captured_;
    std::vector<Clock::time_point> captureTimes_;
    std::vector<Clock::time_point> playoutTimes_;
    Clock::time_point firstCapture_{};
    Clock::time_point firstPlayout_{};
};

struct Messages {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> handler() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            lines.push_back(text);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST(WasapiAudioDevice, ListsTheEndpointsOfTheSoundServer) {
    const auto lines = listAudioDevices();
    for (const auto& line : lines) std::printf("endpoint: %s\n", line.c_str());
    auto hasDefault = [&](const char* prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(prefix, 0) == 0 && line.find("  [default communications]") != std::string::npos;
        });
    };
    EXPECT_TRUE(hasDefault("capture: "));
    EXPECT_TRUE(hasDefault("playout: "));
}

TEST(WasapiAudioDevice, StartsBothStreamsAndKeepsTheTenMillisecondRhythm) {
    // Declared before the device, which calls into them until it is gone.
    Messages messages;
    Recorder recorder;
    auto device = createDefaultAudioDevice(AudioDeviceConfig{});
    device->messageHandler = messages.handler();
    ASSERT_TRUE(device->start(8000, recorder.capture(), recorder.playout(0)));
    EXPECT_TRUE(device->isRunning());
    const std::string name = device->name();
    std::printf("device: %s, latency %d ms\n", name.c_str(), device->latencyMs());
    EXPECT_EQ(name.rfind("WASAPI; capture \"", 0), 0u) << name;
    EXPECT_NE(name.find("; playout \""), std::string::npos) << name;
    EXPECT_NE(name.find(" ms, buffer "), std::string::npos) << name;
    EXPECT_GT(device->latencyMs(), 0);

    ASSERT_TRUE(recorder.waitForBlocks(250, 250));
    device->stop();
    recorder.markStopped();
    EXPECT_FALSE(device->isRunning());
    EXPECT_EQ(recorder.wrongSize(), 0);
    EXPECT_EQ(recorder.afterStop(), 0);
    EXPECT_EQ(device->name(), "WASAPI");
    EXPECT_TRUE(messages.all().empty());
    // The endpoints pace the blocks: once running, 200 blocks of 10 ms take
    // about 2 s of real time, never a burst far faster.
    for (const auto& [what, times] : {std::pair{"capture", recorder.captureTimes()},
                                      std::pair{"playout", recorder.playoutTimes()}}) {
        SCOPED_TRACE(what);
        const double span = std::chrono::duration<double>(times[250 - 1] - times[50 - 1]).count();
        double longestGap = 0;
        for (size_t i = 50; i < 250; ++i)
            longestGap = std::max(longestGap, std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
        std::printf("%s: 200 blocks in %.3f s, longest gap %.1f ms\n", what, span, longestGap);
        EXPECT_GT(span, 1.5);
    }
}

// The null sink's monitor hands back what was played, so a tone goes through
// both conversions (8 kHz mono -> the mix format -> 8 kHz mono). The sound
// server's loopback drops blocks, many of them on a loaded machine; the tone
// is judged on 50 ms windows after the first 75 blocks, 15 of which have to
// be clean within 600 blocks.
TEST(WasapiAudioDevice, PlayedToneComesBackThroughTheMonitor) {
    Recorder recorder;
    auto device = createDefaultAudioDevice(AudioDeviceConfig{});
    ASSERT_TRUE(device->start(8000, recorder.capture(), recorder.playout(1000)));
    std::vector<double> snr;
    int clean = 0;
    for (int blocks = 150; blocks <= 600 && clean < 15; blocks += 150) {
        ASSERT_TRUE(recorder.waitForBlocks(blocks, blocks));
        const auto pcm = recorder.captured();
        snr.clear();
        clean = 0;
        for (size_t from = 75 * 80; from + 400 <= pcm.size(); from += 400) {
            const auto fit = test::fitSine(pcm, from, from + 400, 1000, 8000);
            snr.push_back(fit.snrDb());
            if (fit.snrDb() > 60 && std::abs(fit.amplitude - 16000) < 160) ++clean;
        }
    }
    device->stop();
    std::sort(snr.begin(), snr.end());
    std::printf("tone back: %d of %zu windows clean, median SNR %.1f dB\n", clean, snr.size(), snr[snr.size() / 2]);
    EXPECT_GE(clean, 15);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
    const auto deadline = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        Sleep(20);
    }
    return true;
}

bool playoutEndpointListed(const std::string& name) {
    const auto lines = listAudioDevices();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind("playout: " + name, 0) == 0;
    });
}

// An endpoint that goes away while the device runs: the sound server drops a
// sink of its own, then brings it back. The stream reports the loss once,
// retries quietly while the named endpoint is missing, and plays again on it
// once it is back. Run in a process of its own: Wine lists the endpoints once
// per process, so the sink has to exist before the first listing: the test
// waits for the sound server to have loaded it before anything lists.
TEST(WasapiEndpointLoss, LostPlayoutEndpointIsReportedOnceAndReopened) {
    const std::wstring load =
        L"/usr/bin/pactl load-module module-null-sink sink_name=lossy sink_properties=device.description=Lossy";
    const std::wstring unload =
        L"/bin/sh -c \"pactl list short modules | grep sink_name=lossy | cut -f1 | xargs -r -n1 pactl unload-module\"";
    if (!underWine()) GTEST_SKIP() << "needs Wine's sound server";
    ASSERT_TRUE(runOnHostAndWait(load + L" >/dev/null"));
    ASSERT_TRUE(eventually([] { return playoutEndpointListed("Lossy"); }));

    Messages messages;
    Recorder recorder;
    AudioDeviceConfig config;
    config.playoutDevice = "Lossy";
    auto device = createWasapiAudioDevice(config);
    device->messageHandler = messages.handler();
    ASSERT_TRUE(device->start(8000, recorder.capture(), recorder.playout(440)));
    EXPECT_NE(device->name().find("playout \"Lossy\""), std::string::npos) << device->name();
    ASSERT_TRUE(recorder.waitForBlocks(0, 20));

    ASSERT_TRUE(runOnHost(unload));
    ASSERT_TRUE(eventually([&] { return !messages.all().empty(); }));
    EXPECT_EQ(messages.all(), std::vector<std::string>{"playout device removed"});
    // Reopen attempts fail quietly while the endpoint is gone (Wine may
    // still list it; opening it fails).
    Sleep(1200);
    const int beforeReturn = recorder.playoutBlocks();

    ASSERT_TRUE(runOnHost(load));
    ASSERT_TRUE(eventually([&] { return recorder.playoutBlocks() >= beforeReturn + 20; }));
    EXPECT_TRUE(device->isRunning());
    EXPECT_NE(device->name().find("playout \"Lossy\""), std::string::npos) << device->name();
    device->stop();
    EXPECT_EQ(messages.all(), std::vector<std::string>{"playout device removed"});
    runOnHost(unload);
}

TEST(WasapiAudioDevice, EndpointChosenByPartOfItsName) {
    std::string captureName;
    for (const auto& line : listAudioDevices())
        if (line.rfind("capture: ", 0) == 0) captureName = line.substr(9, line.find("  [") - 9);
    ASSERT_GE(captureName.size(), 4u);
    AudioDeviceConfig config;
    config.captureDevice = captureName.substr(1, captureName.size() - 2);  // a part of the name only
    Recorder recorder;
    auto device = createWasapiAudioDevice(config);
    ASSERT_TRUE(device->start(8000, recorder.capture(), recorder.playout(0)));
    EXPECT_NE(device->name().find("capture \"" + captureName + "\""), std::string::npos) << device->name();
    device->stop();
}

struct MissingCase {
    const char* name;
    std::string captureDevice;
    std::string playoutDevice;
    std::string message;
};

TEST(WasapiAudioDevice, NamedPlayoutEndpointThatIsNotThereFailsTheStart) {
    const MissingCase cases[] = {
        // The capture stream opens; start still fails and leaves no thread.
        {"playout", "", "No Such Speakers", "WASAPI: no playout device"},
        {"both", "No Such Microphone", "No Such Speakers", "WASAPI: no capture device; no playout device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioDeviceConfig config;
        config.captureDevice = c.captureDevice;
        config.playoutDevice = c.playoutDevice;
        Messages messages;
        Recorder recorder;
        auto device = createWasapiAudioDevice(config);
        device->messageHandler = messages.handler();
        EXPECT_FALSE(device->start(8000, recorder.capture(), recorder.playout(0)));
        recorder.markStopped();
        EXPECT_FALSE(device->isRunning());
        EXPECT_EQ(messages.all(), std::vector<std::string>{c.message});
        EXPECT_EQ(device->name(), "WASAPI");
        EXPECT_EQ(recorder.afterStop(), 0);
    }
}

// A machine with speakers and no microphone: playout runs, and capture hands
// over silence, keeping up with the speakers, so a call still sends its
// packets. Judged in the render endpoint's media time: 300 blocks played
// (under load playout falls behind, never the silence, which catches up).
TEST(WasapiAudioDevice, MissingMicrophoneLeavesPlayoutRunningAndSilenceAtThePace) {
    Messages messages;
    Recorder recorder;
    AudioDeviceConfig config;
    config.captureDevice = "No Such Microphone";
    auto device = createWasapiAudioDevice(config);
    device->messageHandler = messages.handler();
    ASSERT_TRUE(device->start(8000, recorder.capture(), recorder.playout(0)));
    EXPECT_TRUE(device->isRunning());
    EXPECT_EQ(messages.all(), std::vector<std::string>{"WASAPI: no capture device"});
    EXPECT_EQ(device->name().rfind("WASAPI; playout \"", 0), 0u) << device->name();

    ASSERT_TRUE(recorder.waitForBlocks(0, 50));
    const int from = recorder.captureBlocks();
    ASSERT_TRUE(recorder.waitForBlocks(0, 350, 30s));
    const int captured = recorder.captureBlocks() - from;
    device->stop();
    recorder.markStopped();
    std::printf("no microphone: %d silent capture blocks while 300 were played\n", captured);
    EXPECT_GE(captured, 300 - 30);
    const auto pcm = recorder.captured();
    EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](short v) { return v == 0; }));
    EXPECT_EQ(recorder.wrongSize(), 0);
    EXPECT_EQ(recorder.afterStop(), 0);
    EXPECT_EQ(messages.all(), std::vector<std::string>{"WASAPI: no capture device"});
}

TEST(WasapiAudioDevice, StartStopStartAndDestroyWhileRunning) {
    Recorder recorders[5];
    auto device = createDefaultAudioDevice(AudioDeviceConfig{});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Recorder& recorder = recorders[round];
        ASSERT_TRUE(device->start(8000, recorder.capture(), recorder.playout(440)));
        ASSERT_TRUE(recorder.waitForBlocks(5, 5));
        if (round == 1) {
            // start while running stops the previous run first.
            Recorder& next = recorders[3];
            ASSERT_TRUE(device->start(8000, next.capture(), next.playout(0)));
            recorder.markStopped();
            ASSERT_TRUE(next.waitForBlocks(5, 5));
            EXPECT_EQ(recorder.afterStop(), 0);
        }
        device->stop();
        recorder.markStopped();
        EXPECT_EQ(recorder.afterStop(), 0);
    }
    Recorder& last = recorders[4];
    ASSERT_TRUE(device->start(8000, last.capture(), last.playout(0)));
    ASSERT_TRUE(last.waitForBlocks(2, 2));
    device.reset();  // destroying a running device stops it
    last.markStopped();
    EXPECT_EQ(last.afterStop(), 0);
}

// Not an assertion: the figure the start-up costs under this sound server.
TEST(WasapiAudioDevice, StartToFirstCallbackFigures) {
    Recorder recorders[10];
    auto device = createDefaultAudioDevice(AudioDeviceConfig{});
    std::vector<double> startMs, captureMs, playoutMs;
    for (int round = 0; round < 10; ++round) {
        Recorder& recorder = recorders[round];
        const auto begin = Clock::now();
        ASSERT_TRUE(device->start(8000, recorder.capture(), recorder.playout(0)));
        const auto returned = Clock::now();
        ASSERT_TRUE(recorder.waitForBlocks(1, 1));
        device->stop();
        auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - begin).count(); };
        startMs.push_back(ms(returned));
        captureMs.push_back(ms(recorder.firstCapture()));
        playoutMs.push_back(ms(recorder.firstPlayout()));
    }
    auto line = [](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("WASAPI start-to-%s under Wine: min %.1f ms, median %.1f ms, max %.1f ms (10 starts)\n", what,
                    v.front(), v[v.size() / 2], v.back());
    };
    line("start returned", startMs);
    line("first capture block", captureMs);
    line("first playout block", playoutMs);
}

// Run with no sound server: Wine then has no audio endpoint at all.
TEST(WasapiNoEndpoint, StartFailsWithAClearError) {
    EXPECT_TRUE(listAudioDevices().empty());
    Messages messages;
    Recorder recorder;
    auto device = createDefaultAudioDevice(AudioDeviceConfig{});
    device->messageHandler = messages.handler();
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(device->start(8000, recorder.capture(), recorder.playout(0)));
        EXPECT_FALSE(device->isRunning());
        EXPECT_EQ(device->name(), "WASAPI");
    }
    recorder.markStopped();
    const std::string both = "WASAPI: no capture device; no playout device";
    EXPECT_EQ(messages.all(), (std::vector<std::string>{both, both}));
    EXPECT_EQ(recorder.captureBlocks() + recorder.playoutBlocks(), 0);
    device->stop();
}

}  // namespace wasapi_audio_device_test_win
} // namespace
} // namespace qvsoftphone
