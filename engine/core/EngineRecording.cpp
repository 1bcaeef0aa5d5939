#include "engine/core/SoftphoneEngine.h"
#include "engine/core/SoftphoneEngineImpl.h"

#include "engine/recording/WavRecorder.h"
#include "foundation/Logger.h"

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
    {
        std::lock_guard lock(callMutex_);
        if (calls_.empty()) return false;
    }
    std::weak_ptr<Impl> self = weak_from_this();
    auto recorder = WavRecorder::create(path, [self](const WavRecorder& ended) {
        if (auto engine = self.lock()) engine->onRecorderEnded(ended);
    });
    if (!recorder) {
        logEngine(qvsip::LogLevel::Warn, "cannot create recording " + path);
        return false;
    }
    stopRecording();
    {
        std::lock_guard lock(recorderMutex_);
        recorder_ = recorder;
    }
    // The file actually made: an existing file is never replaced, so a taken
    // name gets a number.
    const std::string& made = recorder->path();
    logEngine(qvsip::LogLevel::Info, "recording to " + made);
    forward([&](SoftphoneListener& l) { l.onRecording(made, true); });
    return true;
}

void Impl::stopRecording() {
    std::shared_ptr<WavRecorder> recorder;
    {
        std::lock_guard lock(recorderMutex_);
        recorder.swap(recorder_);
    }
    if (!recorder) return;
    recorder->finish();
    logEngine(qvsip::LogLevel::Info, "recording finished: " + recorder->path());
    forward([&](SoftphoneListener& l) { l.onRecording(recorder->path(), false); });
}

// A recording that ended by itself (the disk refused a write, or the file
// reached the format's size limit) is over for the host too.
void Impl::onRecorderEnded(const WavRecorder& ended) {
    std::shared_ptr<WavRecorder> recorder;
    {
        std::lock_guard lock(recorderMutex_);
        if (recorder_.get() != &ended) return;
        recorder.swap(recorder_);
    }
    logEngine(qvsip::LogLevel::Info, "recording finished: " + recorder->path());
    forward([&](SoftphoneListener& l) { l.onRecording(recorder->path(), false); });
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
