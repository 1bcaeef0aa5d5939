#pragma once

#include "engine/recording/RecordingEnd.h"
#include "engine/recording/RecordingFile.h"
#include "engine/recording/WavHeader.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvsoftphone {

// One call recording: the microphone side and the peer side are summed into
// one 16-bit 8000 Hz mono WAV file, kept in step by time: where one side did
// not deliver (a stalled stream, a slower clock) the other is written alone.
// The audio threads append samples under a short lock; a writer thread
// appends the mixed samples every 250 ms and rewrites the header after each
// batch, so the file is a valid WAV at every moment while it grows. A recording ends when finish is called, or by itself
// when the file cannot be written or reaches the WAV format's 4 GB limit:
// then the recorder logs a warning and calls its end handler once.
// Thread: write from the capture and playout threads, finish from any thread
// (also twice, also from the end handler); one mutex guards the queues, the
// mixed samples and the stopped flag; the file is touched only by the writer
// thread and, after it has ended, by finish.
// Owner: shared (std::shared_ptr) by the engine and the audio paths. The last
// owner's release finishes the recording; this may happen on the writer thread
// when the end handler drops the engine's reference.
class WavRecorder : public std::enable_shared_from_this<WavRecorder> {
public:
    // Called once, on the writer thread, with the cause when the recording
    // ended by itself; not called for an end that finish brought.
    using EndHandler = std::function<void(const WavRecorder&, RecordingEnd)>;

    // Creates the file at the UTF-8 path without ever replacing an existing
    // one: when the name is taken, "-2", "-3" ... go before the extension.
    // Writes the header with no data and starts the writer. Empty when no
    // file could be created. maxDataBytes is the WAV limit except in tests.
    static std::shared_ptr<WavRecorder> create(const std::string& path, EndHandler onEnded = {},
                                               uint32_t maxDataBytes = kWavMaxDataBytes);

    ~WavRecorder();
    WavRecorder(const WavRecorder&) = delete;
    WavRecorder& operator=(const WavRecorder&) = delete;

    // The file actually written (the asked path, or it with a suffix).
    const std::string& path() const { return path_; }

    // Samples of the capture path (local) or the playout path (remote);
    // ignored once the recording has ended.
    void write(const short* pcm, size_t n, bool local);

    // Ends the recording: the unmatched samples of both sides are written
    // (local first), the final header too, the writer is joined and the file
    // closed. Later calls do nothing.
    void finish();

    // Ends a recording nobody has written to and deletes its file.
    void discard();

    // True once the recording ended, by finish or by itself.
    bool stopped() const;

private:
    WavRecorder(EndHandler onEnded, uint32_t maxDataBytes);

    // Moves samples from the two queues into mixed_; with flush, everything.
    void mix(bool flush);
    // Moves the first count samples of one queue into mixed_ unpaired.
    void writeAlone(std::deque<short>& queue, size_t count);
    void writerLoop();
    // Appends one batch and rewrites the header; the warning to end the
    // recording with (write error or size limit, with cause set), else empty.
    std::string writeBatch(const std::vector<short>& batch, RecordingEnd& cause);
    bool writeHeader(std::string& error);
    // Once the last header is written: the file to the disk.
    void syncToDisk();
    // Ends the recording from the writer thread; true when the end handler
    // is due (the end was not brought by finish).
    bool endOnWriter(const std::string& warning);

    std::string path_;  // set once by create
    RecordingFile file_;
    uint32_t dataBytes_ = 0;
    const uint32_t maxDataBytes_;
    const EndHandler onEnded_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<short> local_;
    std::deque<short> remote_;
    std::vector<short> mixed_;
    // Samples each side wrote since the other side last wrote.
    size_t localAlone_ = 0;
    size_t remoteAlone_ = 0;
    // The least each queue held in the current stretch of kLeadWindow samples
    // written, and how many have been written in it.
    size_t leadLocal_ = 0;
    size_t leadRemote_ = 0;
    size_t leadWritten_ = 0;
    bool stopped_ = false;
    std::thread::id writerId_;  // set by the writer as it starts

    std::mutex finishMutex_;  // one finisher joins and closes
    std::thread writer_;
    std::vector<uint8_t> bytes_;  // writer's scratch
};

} // namespace qvsoftphone
