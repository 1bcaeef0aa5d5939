#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qvsoftphone {

// The engine's only view of sound hardware. Once started, a device calls the
// capture callback with each recorded block and the playout callback for each
// block to play, from threads of its own, with mono 16-bit samples at the
// rate given to start in blocks of rate/100 samples (10 ms). Either callback
// may be empty: captured blocks are then dropped, playout plays silence.
// Thread: start, stop, name and latencyMs are called by one controlling
// thread (the engine's audio control thread); isRunning from any thread;
// messageHandler may be called from the device's own threads.
// Owner: the engine (std::unique_ptr). Destroying a device stops it.
class AudioDevice {
public:
    using CaptureCallback = std::function<void(const short*, size_t)>;
    using PlayoutCallback = std::function<void(short*, size_t)>;

    virtual ~AudioDevice() = default;

    // Starts streaming; false when the device cannot start (the reason has
    // gone to messageHandler).
    virtual bool start(int sampleRate, CaptureCallback capture, PlayoutCallback playout) = 0;
    // Stops streaming and joins the device's threads: no callback runs after
    // it returns.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // A description for logs and for the host's AudioStarted event.
    virtual std::string name() const = 0;
    // Total latency in milliseconds.
    virtual int latencyMs() const { return 0; }
    // Kept for the layout of the interface; not overridden and not called.
    virtual void reserved() {}

    // Errors and notices of the device (empty = dropped). Set before start.
    std::function<void(const std::string&)> messageHandler;
};

} // namespace qvsoftphone
