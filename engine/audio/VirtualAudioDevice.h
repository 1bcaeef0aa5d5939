#pragma once

#include "engine/audio/AudioDevice.h"

#include <atomic>
#include <thread>

namespace qvsoftphone {

// An audio device without hardware: one pacing thread keeps the 10 ms rhythm
// on an absolute schedule (PacingSchedule: a few late rounds are caught up, a
// long stall is not), taking captured blocks from the source (silence when
// empty) and handing played blocks to the sink (dropped when empty). Hosts
// without sound hardware use it, and so do the tests.
// Thread: as AudioDevice. Capture and playout run one after the other on the
// pacing thread, as do source and sink.
// Owner: the engine. Destroying it stops the pacing thread before the source
// and sink are released.
class VirtualAudioDevice final : public AudioDevice {
public:
    using Source = std::function<void(short*, size_t)>;
    using Sink = std::function<void(const short*, size_t)>;

    VirtualAudioDevice(Source source, Sink sink);
    ~VirtualAudioDevice() override;

    VirtualAudioDevice(const VirtualAudioDevice&) = delete;
    VirtualAudioDevice& operator=(const VirtualAudioDevice&) = delete;

    // Stops a previous run, then starts a new pacing thread; always true.
    bool start(int sampleRate, CaptureCallback capture, PlayoutCallback playout) override;
    void stop() override;
    bool isRunning() const override;
    std::string name() const override;

private:
    void run(int sampleRate, CaptureCallback capture, PlayoutCallback playout);

    Source source_;
    Sink sink_;
    std::atomic<bool> running_{false};
    std::thread pacing_;
};

} // namespace qvsoftphone
