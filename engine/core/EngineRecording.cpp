#include "engine/core/SoftphoneEngine.h"
#include "engine/core/SoftphoneEngineImpl.h"

#include "engine/recording/WavRecorder.h"
#include "foundation/Logger.h"

#include <optional>
#include <utility>

namespace qvsoftphone {

using Impl = SoftphoneEngine::Impl;

std::shared_ptr<WavRecorder> Impl::recorderCopy() const {
    std::lock_guard lock(recorderMutex_);
    return recorder_;
}

bool Impl::isRecording() const {
    return recorderCopy() != nullptr;
}

bool Impl::startRecording(const std::string& path) {
    if (callTable().empty()) return false;
    {
        std::lock_guard lock(recorderMutex_);
        if (shuttingDown_) {
            logEngine(qvsip::LogLevel::Warn, "no recording while the engine shuts down: " + path);
            return false;
        }
    }
    std::weak_ptr<Impl> self = weak_from_this();
    auto recorder = WavRecorder::create(
        path,
        [self](const WavRecorder& ended, RecordingEnd cause) {
            if (auto engine = self.lock()) engine->onRecorderEnded(ended, cause);
        },
        recordingLimitBytes.load());
    if (!recorder) {
        logEngine(qvsip::LogLevel::Warn, "cannot create recording " + path);
        return false;
    }
    std::shared_ptr<WavRecorder> previous;
    bool installed = false;
    {
        // Installed only while a call exists and no shutdown has begun, in one
        // step with those checks: the end of the last call and the shutdown
        // stop whatever recorder they find.
        std::scoped_lock lock(callMutex_, recorderMutex_);
        if (!calls_.empty() && !shuttingDown_) {
            previous = std::exchange(recorder_, recorder);
            unannounced_ = recorder.get();
            unannouncedEnd_.reset();
            installed = true;
        }
    }
    if (!installed) {
        recorder->discard();
        return false;
    }
    endRecording(previous, RecordingEnd::Stopped);
    // The file actually made: an existing file is never replaced, so a taken
    // name gets a number.
    const std::string& made = recorder->path();
    logEngine(qvsip::LogLevel::Info, "recording to " + made);
    forward([&](SoftphoneListener& l) { l.onRecording(made, true, RecordingEnd::Stopped); });
    std::optional<RecordingEnd> endedMeanwhile;
    {
        std::lock_guard lock(recorderMutex_);
        if (unannounced_ == recorder.get()) unannounced_ = nullptr;
        endedMeanwhile = std::exchange(unannouncedEnd_, std::nullopt);
    }
    if (endedMeanwhile) forward([&](SoftphoneListener& l) { l.onRecording(made, false, *endedMeanwhile); });
    return true;
}

void Impl::stopRecording() {
    std::shared_ptr<WavRecorder> recorder;
    {
        std::lock_guard lock(recorderMutex_);
        recorder.swap(recorder_);
    }
    endRecording(recorder, RecordingEnd::Stopped);
}

void Impl::beginShutdown() {
    {
        std::lock_guard lock(recorderMutex_);
        shuttingDown_ = true;
    }
    stopRecording();
}

void Impl::endShutdown() {
    std::lock_guard lock(recorderMutex_);
    shuttingDown_ = false;
}

void Impl::stopRecordingWithoutCalls() {
    std::shared_ptr<WavRecorder> recorder;
    {
        std::scoped_lock lock(callMutex_, recorderMutex_);
        if (calls_.empty()) recorder.swap(recorder_);
    }
    endRecording(recorder, RecordingEnd::Stopped);
}

void Impl::endRecording(const std::shared_ptr<WavRecorder>& recorder, RecordingEnd cause) {
    if (!recorder) return;
    recorder->finish();
    logEngine(qvsip::LogLevel::Info, "recording finished: " + recorder->path());
    {
        // Its start is not reported yet: the starter reports the end after it.
        std::lock_guard lock(recorderMutex_);
        if (unannounced_ == recorder.get()) {
            unannouncedEnd_ = cause;
            unannounced_ = nullptr;
            return;
        }
    }
    forward([&](SoftphoneListener& l) { l.onRecording(recorder->path(), false, cause); });
}

// A recording that ended by itself (the disk refused a write, or the file
// reached the format's size limit) is over for the host too, which hears why.
void Impl::onRecorderEnded(const WavRecorder& ended, RecordingEnd cause) {
    std::shared_ptr<WavRecorder> recorder;
    {
        std::lock_guard lock(recorderMutex_);
        if (recorder_.get() != &ended) return;
        recorder.swap(recorder_);
    }
    endRecording(recorder, cause);
}

bool SoftphoneEngine::startRecording(const std::string& path) {
    if (!isStarted()) return false;
    return impl_->startRecording(path);
}

void SoftphoneEngine::stopRecording() {
    impl_->stopRecording();
}

bool SoftphoneEngine::isRecording() const {
    return impl_->isRecording();
}

} // namespace qvsoftphone
