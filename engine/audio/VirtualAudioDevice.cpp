#include "engine/audio/VirtualAudioDevice.h"

#include "engine/audio/PacingSchedule.h"
#include "media/MediaTimerResolution.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace qvsoftphone {

VirtualAudioDevice::VirtualAudioDevice(Source source, Sink sink)
    : source_(std::move(source)), sink_(std::move(sink)) {}

VirtualAudioDevice::~VirtualAudioDevice() {
    stop();
}

bool VirtualAudioDevice::start(int sampleRate, CaptureCallback capture, PlayoutCallback playout) {
    stop();
    running_ = true;
    pacing_ = std::thread([this, sampleRate, capture = std::move(capture), playout = std::move(playout)] {
        run(sampleRate, capture, playout);
    });
    return true;
}

void VirtualAudioDevice::stop() {
    running_ = false;
    if (!pacing_.joinable()) return;
    if (pacing_.get_id() == std::this_thread::get_id())
        pacing_.detach();
    else
        pacing_.join();
}

bool VirtualAudioDevice::isRunning() const {
    return running_;
}

std::string VirtualAudioDevice::name() const {
    return "virtual (no hardware)";
}

void VirtualAudioDevice::run(int sampleRate, CaptureCallback capture, PlayoutCallback playout) {
    using Clock = std::chrono::steady_clock;
    // Windows sleeps on a 15.6 ms tick unless asked for finer timers.
    const qvsip::MediaTimerResolution timerResolution;
    const size_t frames = static_cast<size_t>(std::max(sampleRate / 100, 0));
    std::vector<short> captured(frames, 0);
    std::vector<short> played(frames, 0);
    PacingSchedule schedule(std::chrono::milliseconds(10), Clock::now());
    while (running_) {
        if (source_)
            source_(captured.data(), frames);
        else
            std::fill(captured.begin(), captured.end(), short{0});
        if (capture) capture(captured.data(), frames);
        if (playout) playout(played.data(), frames);
        if (sink_) sink_(played.data(), frames);

        const auto now = Clock::now();
        const auto left = schedule.next(now) - now;
        if (left > Clock::duration::zero())
            std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(left));
    }
}

} // namespace qvsoftphone
